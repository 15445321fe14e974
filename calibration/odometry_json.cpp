// The JSON calibration of a common visual-inertial odometry toolkit: under a
// top-level "value0", per camera, its lens ("intrinsics"), its image size
// ("resolution") and its pose in the IMU's frame ("T_imu_cam"). OpenCV's JSON
// parser reads it; the IMU's keys and the rest are ignored.

#include <cmath>
#include <cstdio>

#include "calibration/calibration_source.hpp"
#include "calibration/calibration_text.hpp"
#include "calibration/file_storage_values.hpp"

namespace rectify {
namespace {

// Carries the file's path, which names keys in failures, and the text scan whose misread_numbers
// number() consults; both are references, so a Reader must not outlive the strings and scan it was
// built from.
struct Reader {
    const std::string& path;
    const CalibrationText& scan;
};

// Pairs the file path with a dotted key such as value0.intrinsics[0].intrinsics.fx, so each
// failure names where in the file it lies.
KeyOrigin origin(const Reader& reader, const std::string& key) {
    return {reader.path, key};
}

// Where camera i's entry of a list under value0 lies ("value0.intrinsics[1]").
std::string entry(const char* list, int i) {
    return std::string("value0.") + list + "[" + std::to_string(i) + "]";
}

// Looks key up under parent and fails with the dotted path at.key when it is absent; a present key
// of any type passes, leaving the type check to the caller.
cv::FileNode member(const Reader& reader, const cv::FileNode& parent, const std::string& at,
                    const char* key) {
    const cv::FileNode node = parent[key];
    if (node.isNone()) {
        fail_key(origin(reader, at + "." + key), "is missing");
    }
    return node;
}

// Like member, but it also requires a map and rejects a map that repeats a key.
cv::FileNode map_member(const Reader& reader, const cv::FileNode& parent, const std::string& at,
                        const char* key) {
    const cv::FileNode node = member(reader, parent, at, key);
    if (!node.isMap()) {
        fail_key(origin(reader, at + "." + key), "is not a map");
    }
    refuse_repeated_keys(node, origin(reader, at + "." + key));
    return node;
}

// Element i of a list under value0 (the first two are the stereo pair's).
cv::FileNode element(const Reader& reader, const cv::FileNode& list, const char* name, int i) {
    // Checked here rather than by the caller, so a list written as a map or a number is named as
    // value0.<name> instead of reported as a missing entry.
    if (!list.isSeq()) {
        fail_key(origin(reader, std::string("value0.") + name), "is not a list");
    }
    // With a one-element list and i 1, value0.<name>[1] is reported as missing.
    if (static_cast<int>(list.size()) <= i) {
        fail_key(origin(reader, entry(name, i)), "is missing");
    }
    return list[i];
}

// A number at key (within it, for a list of numbers); path is key without
// list indices, under which the text's scan records numbers OpenCV misreads.
double number(const Reader& reader, const cv::FileNode& node, const std::string& key,
              const std::string& path) {
    if (!is_number(node)) {
        fail_key(origin(reader, key), "is not a number");
    }
    // Only an integer node can be a misread. The scan records, per index-free path, the number as
    // written and the value OpenCV made of it, and the failure fires only when the recorded
    // location starts with this key. So a misread in value0.intrinsics[0].intrinsics.fx is not
    // blamed on value0.intrinsics[1].intrinsics.fx.
    if (node.isInt()) {
        if (const auto misread = reader.scan.misread_numbers.find(path);
            misread != reader.scan.misread_numbers.end() &&
            misread->second.where.starts_with(key)) {
            fail_key(origin(reader, key), "has the number " + misread->second.written +
                                              ", which OpenCV reads as " +
                                              std::to_string(misread->second.read) +
                                              " (write it with a decimal point)");
        }
    }
    const double value = static_cast<double>(node);
    if (!std::isfinite(value)) {
        fail_key(origin(reader, key), "is not finite");
    }
    return value;
}

// Reads parameters.name as a number, reporting it as at.name and looking up misreads under
// path.name, the same key without list indices.
double parameter(const Reader& reader, const cv::FileNode& parameters, const std::string& at,
                 const std::string& path, const char* name) {
    return number(reader, member(reader, parameters, at, name), at + "." + name,
                  path + "." + name);
}

// The toolkit's camera types: the parameters after fx fy cx cy, and the lens
// they make. Its unified camera model (ucm: x / (alpha |X| + (1 - alpha) z))
// is the extended unified model with beta 1.
struct CameraType {
    const char* name;
    // The coefficients in the order they are appended to the distortion after fx fy cx cy; pinhole
    // has none.
    std::vector<const char*> parameters;
    DistortionModel model;
};

// Built once on first call; read_lens takes the entry whose name equals camera_type, and any name
// not listed here is refused.
const std::vector<CameraType>& camera_types() {
    static const std::vector<CameraType> types = {
        {"pinhole", {}, DistortionModel::standard},
        {"kb4", {"k1", "k2", "k3", "k4"}, DistortionModel::fisheye},
        {"ds", {"xi", "alpha"}, DistortionModel::double_sphere},
        {"eucm", {"alpha", "beta"}, DistortionModel::extended_unified},
        {"ucm", {"alpha"}, DistortionModel::extended_unified},
        {"fov", {"w"}, DistortionModel::field_of_view},
    };
    return types;
}

// A 3x3 double camera matrix built from fx fy cx cy, and the distortion model with its
// coefficients.
struct Lens {
    cv::Mat K;
    Distortion distortion;
};

Lens read_lens(const Reader& reader, const cv::FileNode& cameras, int i) {
    const std::string at = entry("intrinsics", i);
    const cv::FileNode camera = element(reader, cameras, "intrinsics", i);
    if (!camera.isMap()) {
        fail_key(origin(reader, at), "is not a map of camera_type and intrinsics");
    }
    refuse_repeated_keys(camera, origin(reader, at));
    const cv::FileNode type_node = member(reader, camera, at, "camera_type");
    // A non-string type is read as empty, so the search below needs no conversion of it; the
    // not-a-name failure is reported afterwards.
    const std::string type = type_node.isString() ? static_cast<std::string>(type_node) : "";
    const CameraType* known = nullptr;
    for (const CameraType& candidate : camera_types()) {
        // The loop visits every entry and keeps the last whose name matches; the names are
        // distinct, so at most one matches.
        known = type == candidate.name ? &candidate : known;
    }
    if (!type_node.isString()) {
        fail_key(origin(reader, at + ".camera_type"), "is not a name");
    }
    if (!known) {
        fail_key(origin(reader, at + ".camera_type"),
                 "is " + type + " (ds, eucm, kb4, ucm, fov or pinhole expected)");
    }
    const cv::FileNode parameters = map_member(reader, camera, at, "intrinsics");
    // key names this camera's parameters in failures; path drops the index, since the scan records
    // misreads without list indices.
    const std::string key = at + ".intrinsics", path = "value0.intrinsics.intrinsics";
    const auto read = [&](const char* name) {
        return parameter(reader, parameters, key, path, name);
    };
    Lens lens;
    // Declarators are evaluated in order, so fx, fy, cx and cy are read in that order, then the
    // type's extras, and the first bad one is the one reported.
    const double fx = read("fx"), fy = read("fy"), cx = read("cx"), cy = read("cy");
    // Row-major: fx and cx on the first row, fy and cy on the second, no skew.
    lens.K = (cv::Mat_<double>(3, 3) << fx, 0, cx, 0, fy, cy, 0, 0, 1);
    lens.distortion.model = known->model;
    for (const char* name : known->parameters) {
        lens.distortion.coefficients.push_back(read(name));
    }
    // Appending beta 1 gives ucm's single alpha the two coefficients the extended unified model
    // takes.
    if (type == "ucm") {
        lens.distortion.coefficients.push_back(1.0);  // beta
    }
    return lens;
}

// Resolution is optional: an absent key yields nullopt and leaves image_size unset. When present,
// entries 0 and 1 must each be [width, height] of positive whole pixels within the size limit, and
// they must be equal.
std::optional<cv::Size> read_resolution(const Reader& reader, const cv::FileNode& value0) {
    const cv::FileNode resolutions = value0["resolution"];
    if (resolutions.isNone()) {
        return std::nullopt;
    }
    cv::Size sizes[2];
    for (int i = 0; i < 2; ++i) {
        const std::string at = entry("resolution", i);
        const cv::FileNode size = element(reader, resolutions, "resolution", i);
        // Exactly two elements: [640, 480, 1] or a bare number is refused.
        if (!size.isSeq() || size.size() != 2) {
            fail_key(origin(reader, at), "is not [width, height]");
        }
        // Both numbers are reported under the entry's key and share one misread path,
        // value0.resolution.
        const double w = number(reader, size[0], at, "value0.resolution");
        const double h = number(reader, size[1], at, "value0.resolution");
        // 640.5 and 0 fail while 640.0 passes, since only a whole value equals its floor.
        if (!(w >= 1 && h >= 1 && w == std::floor(w) && h == std::floor(h))) {
            fail_key(origin(reader, at), "is not a positive whole number of pixels");
        }
        // Checked before the int conversion below, which is reached only by sizes that pass.
        if (!image_size_fits(w, h)) {
            char text[64];
            // %.15g prints whole values with no decimal tail, e.g. 100000 x 480 pixels.
            std::snprintf(text, sizeof text, "%.15g x %.15g pixels", w, h);
            fail_key(origin(reader, at), "is " + std::string(text) +
                                             ", more than an image can have (" +
                                             IMAGE_SIZE_LIMITS + ")");
        }
        sizes[i] = cv::Size(static_cast<int>(w), static_cast<int>(h));
    }
    if (sizes[0] != sizes[1]) {
        fail_key(origin(reader, entry("resolution", 1)),
                 "differs from value0.resolution[0] (both images of a pair have one size)");
    }
    return sizes[0];
}

// Camera i's pose in the IMU's frame: X_imu = rotation X_cam + translation.
struct Pose {
    cv::Matx33d rotation;
    cv::Vec3d translation;
};

// Reads translation px py pz and quaternion qx qy qz qw; the quaternion must have a norm within
// 1e-3 of 1 and is normalised before it becomes a rotation matrix.
Pose read_pose(const Reader& reader, const cv::FileNode& poses, int i) {
    const std::string at = entry("T_imu_cam", i);
    const cv::FileNode pose = element(reader, poses, "T_imu_cam", i);
    if (!pose.isMap()) {
        fail_key(origin(reader, at), "is not a map of px py pz qx qy qz qw");
    }
    refuse_repeated_keys(pose, origin(reader, at));
    const auto read = [&](const char* name) {
        return parameter(reader, pose, at, "value0.T_imu_cam", name);
    };
    Pose result;
    result.translation = {read("px"), read("py"), read("pz")};
    double x = read("qx"), y = read("qy"), z = read("qz"), w = read("qw");
    const double norm = std::sqrt(x * x + y * y + z * z + w * w);
    // A norm of 0.9995 passes and is rescaled to exactly 1; a norm of 0.998 is refused.
    if (!(std::abs(norm - 1.0) <= 1e-3)) {
        char text[32];
        std::snprintf(text, sizeof text, "%.9g", norm);
        fail_key(origin(reader, at),
                 "has the quaternion qx qy qz qw of norm " + std::string(text) + " (1 expected)");
    }
    x /= norm, y /= norm, z /= norm, w /= norm;
    // The unit-quaternion rotation matrix with w as the scalar part; qw 1 with the rest 0 gives
    // the identity.
    result.rotation = cv::Matx33d(1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w),
                                  2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w),
                                  2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y));
    return result;
}

}  // namespace

// Parses the text, then rejects repeated keys at the root and in value0. It reads both cameras'
// lenses and poses, derives the second camera's pose relative to the first, and adds the optional
// resolution before check_loaded.
StereoCalibration load_odometry_json(const std::string& path, const std::string& text,
                                     const CalibrationText& scan) {
    const Reader reader{path, scan};
    const cv::FileStorage storage = open_storage(path, text, "it is not a JSON file");
    // Each map level is checked for repeated keys on its own; deeper maps are checked where they
    // are read.
    refuse_repeated_keys(storage.root(), origin(reader, ""));
    const cv::FileNode value0 = storage["value0"];
    if (!value0.isMap()) {
        fail_key(origin(reader, "value0"), "is not a map");
    }
    refuse_repeated_keys(value0, origin(reader, "value0"));
    const cv::FileNode cameras = member(reader, value0, "value0", "intrinsics");
    // Only entries 0 and 1 are read; further cameras in the lists are ignored.
    const Lens left = read_lens(reader, cameras, 0), right = read_lens(reader, cameras, 1);
    const cv::FileNode poses = member(reader, value0, "value0", "T_imu_cam");
    const Pose cam0 = read_pose(reader, poses, 0), cam1 = read_pose(reader, poses, 1);

    StereoCalibration c;
    c.K1 = left.K;
    c.K2 = right.K;
    c.D1 = left.distortion;
    c.D2 = right.distortion;
    // X_cam1 = R1^T (X_imu - t1) with X_imu = R0 X_cam0 + t0.
    const cv::Matx33d R = cam1.rotation.t() * cam0.rotation;
    // With both rotations the identity and cam1 at +0.1 along x in the IMU frame, T is (-0.1, 0,
    // 0).
    const cv::Vec3d T = cam1.rotation.t() * (cam0.translation - cam1.translation);
    // The copy flag makes each Mat own its values instead of pointing at the local R and T.
    c.R = cv::Mat(R, true);
    c.T = cv::Mat(T, true);
    // Read after the lenses and poses, so their failures are reported first.
    c.image_size = read_resolution(reader, value0);
    const KeyOrigin lens0 = origin(reader, entry("intrinsics", 0) + ".intrinsics");
    const KeyOrigin lens1 = origin(reader, entry("intrinsics", 1) + ".intrinsics");
    const KeyOrigin pose = origin(reader, "value0.T_imu_cam");
    // Six origins, two per lens and two for the pose, so a fault check_loaded finds is blamed on a
    // key in the file.
    check_loaded(c, {lens0, lens0, lens1, lens1, pose, pose});
    return c;
}

}  // namespace rectify
