// Camera-chain YAML files of the common robotics calibration toolbox. These
// are plain YAML (no "%YAML:1.0" line, block sequences indented as the
// toolbox writes them), which cv::FileStorage rejects, so yaml-cpp reads them.

#include <yaml-cpp/yaml.h>
#if __has_include(<yaml-cpp/depthguard.h>)
#include <yaml-cpp/depthguard.h>  // yaml-cpp 0.7 and later: its own depth limit
// Defined only when yaml-cpp provides its depth guard header; it enables the DeepRecursion handler
// in load_camera_chain.
#define RECTIFY_YAML_DEPTH_GUARD 1
#endif

#include <cmath>
#include <cstdio>
#include <set>

#include "calibration/calibration_source.hpp"

namespace rectify {
namespace {

// Carries the file path so every failure can name it.
struct Chain {
    std::string path;
};

KeyOrigin origin(const Chain& chain, const std::string& key) {
    return {chain.path, key};
}

// A missing key is reported under its dotted path, e.g. cam0.intrinsics.
YAML::Node child(const Chain& chain, const YAML::Node& parent, const std::string& parent_key,
                 const char* key) {
    const YAML::Node node = parent[key];
    if (!node) {
        fail_key(origin(chain, parent_key + "." + key), "is missing");
    }
    return node;
}

double number(const Chain& chain, const YAML::Node& node, const std::string& key) {
    double value = 0.0;
    // Lists, maps and text that is not a number all fail here; YAML's .inf and .nan spellings do
    // decode, so finiteness is tested separately.
    if (!node.IsScalar() || !YAML::convert<double>::decode(node, value)) {
        fail_key(origin(chain, key), "has an element that is not a number");
    }
    if (!std::isfinite(value)) {
        fail_key(origin(chain, key), "has a non-finite element");
    }
    return value;
}

std::vector<double> numbers(const Chain& chain, const YAML::Node& node, const std::string& key) {
    // A scalar or map in place of a list fails. An empty list yields no values, and counts are
    // left to the callers or to check_loaded.
    if (!node.IsSequence()) {
        fail_key(origin(chain, key), "is not a list of numbers");
    }
    std::vector<double> values;
    for (const YAML::Node& element : node) {
        values.push_back(number(chain, element, key));
    }
    return values;
}

std::vector<double> numbers(const Chain& chain, const YAML::Node& node, const std::string& key,
                            std::size_t count) {
    std::vector<double> values = numbers(chain, node, key);
    // An exact count, e.g. 6 intrinsics for the ds model: 2 leading parameters plus fu fv pu pv.
    if (values.size() != count) {
        fail_key(origin(chain, key), "has " + std::to_string(values.size()) + " elements (" +
                                         std::to_string(count) + " expected)");
    }
    return values;
}

std::string name(const Chain& chain, const YAML::Node& node, const std::string& key) {
    std::string value;
    // Any scalar decodes as text, so a number given as a name passes here and is refused later as
    // an unknown model or lens.
    if (!node.IsScalar() || !YAML::convert<std::string>::decode(node, value)) {
        fail_key(origin(chain, key), "is not a name");
    }
    return value;
}

// Fails when a map gives a key more than once (yaml-cpp keeps both, and a
// lookup finds the first). prefix names the map ("cam0.", or "" for the top).
void refuse_repeated_keys(const Chain& chain, const YAML::Node& map, const std::string& prefix) {
    std::set<std::string> seen;
    for (const auto& item : map) {
        // Keys that are not scalars are not compared.
        if (item.first.IsScalar() && !seen.insert(item.first.Scalar()).second) {
            fail_key(origin(chain, prefix + item.first.Scalar()), "is given more than once");
        }
    }
}

struct Camera {
    cv::Mat K;
    Distortion distortion;
    // Count and range failures from check_loaded thus point at distortion_coeffs for pinhole
    // lenses and at intrinsics for the wide-angle models.
    std::string distortion_key;  // where the distortion's parameters come from
    // Unset when the camera gives no resolution.
    std::optional<cv::Size> resolution;
};

// The camera models a chain names, the parameters their intrinsics give
// before fu, fv, pu, pv, and the lens those make.
struct CameraModel {
    const char* name;
    std::size_t leading;  // parameters before fu fv pu pv
    DistortionModel model;
};

// read_camera looks entries up by exact name; leading sets how many intrinsics are expected beyond
// four and how many become distortion coefficients.
constexpr CameraModel kCameraModels[] = {
    {"pinhole", 0, DistortionModel::standard},
    {"omni", 1, DistortionModel::unified},  // xi
    {"ds", 2, DistortionModel::double_sphere},  // xi, alpha
    {"eucm", 2, DistortionModel::extended_unified},  // alpha, beta
};

// The pinhole camera's lens from distortion_model and distortion_coeffs.
void read_pinhole_lens(const Chain& chain, const YAML::Node& node, const std::string& cam,
                       Camera& camera) {
    const YAML::Node coefficients = node["distortion_coeffs"];
    const YAML::Node distortion_model = node["distortion_model"];
    const std::string coefficients_key = cam + ".distortion_coeffs";
    const std::string distortion_key = cam + ".distortion_model";
    // A file that gives distortion_coeffs without distortion_model is refused below; with neither,
    // the lens is taken as none.
    const std::string lens = distortion_model ? name(chain, distortion_model, distortion_key)
                             : coefficients   ? std::string()
                                              : std::string("none");
    if (lens.empty()) {
        fail_key(origin(chain, distortion_key), "is missing (" + coefficients_key + " is given)");
    }
    camera.distortion_key = coefficients_key;
    // The coefficient count is not checked here; check_distortion in check_loaded tests it against
    // the chosen model.
    if (lens == "radtan" || lens == "equidistant" || lens == "fov") {
        camera.distortion.model = lens == "radtan"        ? DistortionModel::standard
                                  : lens == "equidistant" ? DistortionModel::fisheye
                                                          : DistortionModel::field_of_view;
        if (!coefficients) {
            fail_key(origin(chain, coefficients_key), "is missing");
        }
        camera.distortion.coefficients = numbers(chain, coefficients, coefficients_key);
    } else if (lens != "none") {
        fail_key(origin(chain, distortion_key),
                 "is " + lens + " (radtan, equidistant, fov or none expected)");
    }
}

// The wide-angle camera models' lens: the intrinsics' leading parameters, and
// for omni the radial-tangential k1 k2 p1 p2 of distortion_model radtan.
void read_wide_lens(const Chain& chain, const YAML::Node& node, const std::string& cam,
                    const CameraModel& camera_model, const std::vector<double>& intrinsics,
                    Camera& camera) {
    const std::string distortion_key = cam + ".distortion_model";
    const std::string lens = node["distortion_model"]
                                 ? name(chain, node["distortion_model"], distortion_key)
                                 : std::string("none");
    const bool omni = camera_model.model == DistortionModel::unified;
    camera.distortion.model = camera_model.model;
    // The leading intrinsics, e.g. xi and alpha for ds, become the coefficients; check_loaded
    // range-checks them.
    camera.distortion.coefficients.assign(intrinsics.begin(),
                                          intrinsics.begin() + camera_model.leading);
    camera.distortion_key = cam + ".intrinsics";
    // Omni always ends with five coefficients, xi then k1 k2 p1 p2, with zeros for the last four
    // when the lens is none; the other models add nothing.
    std::vector<double> radtan(omni ? 4 : 0, 0.0);
    if (omni && lens == "radtan") {
        const std::string coefficients_key = cam + ".distortion_coeffs";
        // distortion_coeffs must then be present and hold exactly four numbers.
        radtan = numbers(chain, child(chain, node, cam, "distortion_coeffs"), coefficients_key, 4);
    } else if (lens != "none") {
        fail_key(origin(chain, distortion_key),
                 "is " + lens + (omni ? " (radtan or none expected for the omni camera model)"
                                      : " (none expected for the " +
                                            std::string(camera_model.name) + " camera model)"));
    }
    camera.distortion.coefficients.insert(camera.distortion.coefficients.end(), radtan.begin(),
                                          radtan.end());
}

Camera read_camera(const Chain& chain, const YAML::Node& root, const std::string& cam) {
    const YAML::Node node = root[cam];
    // A missing cam0 or cam1 also fails here, since its lookup yields no map.
    if (!node.IsMap()) {
        fail_key(origin(chain, cam), "is not a map of camera parameters");
    }
    refuse_repeated_keys(chain, node, cam + ".");
    const std::string model_key = cam + ".camera_model";
    const std::string model = name(chain, child(chain, node, cam, "camera_model"), model_key);
    const CameraModel* camera_model = nullptr;
    for (const CameraModel& known : kCameraModels) {
        // Names in the table are distinct, so at most one entry matches.
        camera_model = model == known.name ? &known : camera_model;
    }
    if (!camera_model) {
        fail_key(origin(chain, model_key), "is " + model + " (pinhole, omni, ds or eucm expected)");
    }
    Camera camera;
    const std::string intrinsics_key = cam + ".intrinsics";
    const std::vector<double> intrinsics = numbers(chain, child(chain, node, cam, "intrinsics"),
                                                   intrinsics_key, camera_model->leading + 4);
    // Skips the leading parameters; e.g. ds [xi, alpha, fu, fv, pu, pv] points i at fu, and K
    // becomes [fu 0 pu; 0 fv pv; 0 0 1].
    const double* i = intrinsics.data() + camera_model->leading;  // fu fv pu pv
    camera.K = (cv::Mat_<double>(3, 3) << i[0], 0, i[2], 0, i[1], i[3], 0, 0, 1);
    if (camera_model->leading == 0) {
        read_pinhole_lens(chain, node, cam, camera);
    } else {
        read_wide_lens(chain, node, cam, *camera_model, intrinsics, camera);
    }
    if (const YAML::Node resolution = node["resolution"]) {
        const std::vector<double> r = numbers(chain, resolution, cam + ".resolution", 2);
        // Both sides must be whole numbers of at least 1, so e.g. [752.5, 480] or [0, 480] fails
        // here.
        if (!(r[0] >= 1 && r[1] >= 1 && r[0] == std::floor(r[0]) && r[1] == std::floor(r[1]))) {
            fail_key(origin(chain, cam + ".resolution"),
                     "is not a positive whole number of pixels");
        }
        if (!image_size_fits(r[0], r[1])) {
            char size[64];
            std::snprintf(size, sizeof size, "%.15g x %.15g pixels", r[0], r[1]);
            fail_key(origin(chain, cam + ".resolution"), "is " + std::string(size) +
                                                             ", more than an image can have (" +
                                                             IMAGE_SIZE_LIMITS + ")");
        }
        // The casts are exact because image_size_fits limited each side to 65535.
        camera.resolution = cv::Size(static_cast<int>(r[0]), static_cast<int>(r[1]));
    }
    return camera;
}

}  // namespace

StereoCalibration load_camera_chain(const std::string& path, const std::string& text) {
    const Chain chain{path};
    YAML::Node root;
    try {
        root = YAML::Load(text);
#ifdef RECTIFY_YAML_DEPTH_GUARD
    } catch (const YAML::DeepRecursion&) {
        // This handler comes before the YAML::Exception one, so yaml-cpp's nesting limit gets its
        // own message rather than the generic one.
        fail_file(path, "it nests deeper than any calibration file");
#endif
    } catch (const YAML::Exception&) {
        fail_file(path, "it is not a YAML file");
    }
    // An empty file parses to a null node and fails here too.
    if (!root.IsMap()) {
        fail_file(path, "it is not a YAML map of cameras");
    }
    // Top-level keys are checked before cam0 and cam1 are looked up.
    refuse_repeated_keys(chain, root, "");
    const Camera cam0 = read_camera(chain, root, "cam0");
    const Camera cam1 = read_camera(chain, root, "cam1");
    const std::string transform_key = "cam1.T_cn_cnm1";
    // read_camera has already confirmed that cam1 is a map.
    const YAML::Node transform = child(chain, root["cam1"], "cam1", "T_cn_cnm1");
    // The outer list must hold four rows, and each row must then be a list of four numbers.
    if (!transform.IsSequence() || transform.size() != 4) {
        fail_key(origin(chain, transform_key), "is not 4 x 4");
    }
    cv::Mat T(4, 4, CV_64F);
    for (int r = 0; r < 4; ++r) {
        const std::vector<double> row = numbers(chain, transform[r], transform_key);
        if (row.size() != 4) {
            fail_key(origin(chain, transform_key), "is not 4 x 4");
        }
        for (int c = 0; c < 4; ++c) {
            T.at<double>(r, c) = row[static_cast<std::size_t>(c)];
        }
    }
    // A rigid transformation's last row is (0, 0, 0, 1). Only the first three
    // rows are taken below, so another last row would pass unseen.
    const double bottom[4] = {0, 0, 0, 1};
    for (int c = 0; c < 4; ++c) {
        // Each entry may differ by at most 1e-9, so a last row 0, 0, 0, 1.0000000001 passes while
        // 0, 0, 0, 2 fails.
        if (!(std::abs(T.at<double>(3, c) - bottom[c]) <= 1e-9)) {
            char row[160];
            std::snprintf(row, sizeof row, "[%.15g, %.15g, %.15g, %.15g]", T.at<double>(3, 0),
                          T.at<double>(3, 1), T.at<double>(3, 2), T.at<double>(3, 3));
            fail_key(origin(chain, transform_key),
                     "has the last row " + std::string(row) + " ([0, 0, 0, 1] expected)");
        }
    }
    // Resolutions are compared only when both cameras give one.
    if (cam0.resolution && cam1.resolution && *cam0.resolution != *cam1.resolution) {
        fail_key(origin(chain, "cam1.resolution"),
                 "differs from cam0.resolution (both images of a pair have one size)");
    }
    StereoCalibration c;
    c.K1 = cam0.K;
    c.K2 = cam1.K;
    c.D1 = cam0.distortion;
    c.D2 = cam1.distortion;
    // clone copies the rotation and translation out of the 4 x 4 so each owns its data.
    c.R = T(cv::Rect(0, 0, 3, 3)).clone();
    c.T = T(cv::Rect(3, 0, 1, 3)).clone();
    // The pair's size comes from cam0, else cam1, else stays unset.
    c.image_size = cam0.resolution ? cam0.resolution : cam1.resolution;
    // The order is K1, D1, K2, D2, R, T; rotation and translation both point at T_cn_cnm1, the one
    // key they come from.
    const CalibrationOrigins origins{
        origin(chain, "cam0.intrinsics"), origin(chain, cam0.distortion_key),
        origin(chain, "cam1.intrinsics"), origin(chain, cam1.distortion_key),
        origin(chain, transform_key),     origin(chain, transform_key)};
    // Runs last, after every key has been read and shape-checked, to test coefficient counts,
    // ranges, finiteness and check_calibration.
    check_loaded(c, origins);
    return c;
}

}  // namespace rectify
