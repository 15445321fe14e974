/*
 * Loads a stereo calibration from one or more files and throws CalibrationError on any failure.
 * load_calibration_files reads and scans every file before parsing any of them. A camera chain or
 * an odometry JSON must come alone and goes to its own loader. Other files are treated as
 * FileStorage files: collect merges all their keys into one map from field id to Found, and
 * load_file_storage builds the StereoCalibration from that map and ends with check_loaded.
 * load_calibration_text takes another path: it reads the three text files through the tool's
 * readers, checks them with check_calibration and converts them to double.
 */
#include "calibration/calibration_files.hpp"

#include <cctype>
#include <climits>
#include <cmath>
#include <cstdio>
#include <map>
#include <new>
#include <optional>
#include <set>

#include "calibration/calibration_source.hpp"
#include "calibration/calibration_text.hpp"
#include "calibration/file_storage_values.hpp"
#include "calibration/readers.hpp"
#include "geometry/calibration_check.hpp"
#include "geometry/matrix.hpp"

namespace rectify {
namespace {

// One part of the calibration and the names a file may give it.
struct Field {
    const char* name;  // for messages about a missing part
    std::vector<const char*> keys;
};

// Indexes the table in field(), so the order of the entries there must follow this order;
// FIELD_COUNT sizes that table and bounds the loop in collect.
enum FieldId { K1, D1, K2, D2, ROTATION, T, WIDTH, HEIGHT, SIZE, MODEL, XI1, XI2, FIELD_COUNT };

const Field& field(int id) {
    // Built once, on the first call. Each entry lists the key names a file may use for one part,
    // so a rotation can be read from R or from a rotation vector under om or rvec.
    static const Field fields[FIELD_COUNT] = {
        {"K1", {"K1", "M1", "cameraMatrix1"}},
        {"D1", {"D1", "distCoeffs1"}},
        {"K2", {"K2", "M2", "cameraMatrix2"}},
        {"D2", {"D2", "distCoeffs2"}},
        {"R", {"R", "om", "rvec"}},
        {"T", {"T"}},
        {"image_width", {"image_width"}},
        {"image_height", {"image_height"}},
        {"image_size", {"image_size"}},
        {"distortion_model", {"distortion_model"}},
        {"xi1", {"xi1"}},
        {"xi2", {"xi2"}},
    };
    return fields[id];
}

// Formats both sides with %.15g, so a width of 70000 and a height of 480 give "70000 x 480
// pixels"; the 64-byte buffer holds two such numbers and the words.
std::string size_text(double width, double height) {
    char text[64];
    std::snprintf(text, sizeof text, "%.15g x %.15g pixels", width, height);
    return text;
}


using FoundFields = std::map<int, Found>;

// Visits every field and every alias of it, looking only at top-level keys. found is shared across
// all files, so the order of paths decides which key counts as the first. A second hit for the
// same field fails, whether it is another alias in this file or any key of an earlier file.
// distortion_model is read as a string, and every other field as a matrix whose elements must all
// be finite.
void collect(const std::string& path, const std::string& text, const CalibrationText& scan,
             FoundFields& found) {
    cv::FileStorage storage = open_storage(
        path, text, "it is not an OpenCV YAML, XML or JSON file, nor a camera chain");
    refuse_repeated_keys(storage.root(), {path, ""});
    for (int id = 0; id < FIELD_COUNT; ++id) {
        for (const char* key : field(id).keys) {
            const cv::FileNode node = storage[key];
            if (node.isNone()) {
                continue;
            }
            const KeyOrigin origin{path, key};
            // For example, a.yml giving M1 and b.yml giving K1 fails at b.yml's K1 with "repeats
            // M1 of a.yml"; the same two keys in one file leave out the " of" part.
            if (const auto earlier = found.find(id); earlier != found.end()) {
                const KeyOrigin& first = earlier->second.origin;
                fail_key(origin, std::string("repeats ") + first.key +
                                     (first.file == path ? "" : " of " + first.file) +
                                     " (each part of the calibration must be given once)");
            }
            // misread_numbers comes from the raw text, keyed by key name, because the node's value
            // is already the number OpenCV made of it. It is checked before the value is read, so
            // the message shows both what was written and what was read.
            if (const auto misread = scan.misread_numbers.find(key);
                misread != scan.misread_numbers.end()) {
                fail_key(origin, "has the number " + misread->second.written +
                                     ", which OpenCV reads as " +
                                     std::to_string(misread->second.read) +
                                     " (write it with a decimal point)");
            }
            Found value{origin, {}, {}};
            if (id == MODEL) {
                if (!node.isString())
                    fail_key(origin, "is not a name");
                value.text = static_cast<std::string>(node);
            } else {
                value.matrix = read_matrix(node, origin);
                if (!all_elements_finite(value.matrix))
                    fail_key(origin, "has a non-finite element");
            }
            found[id] = value;
        }
    }
}

// Joins the paths with ", " and puts no separator before the first; an empty list gives an empty
// string.
std::string joined(const std::vector<std::string>& paths) {
    std::string s;
    for (const std::string& p : paths)
        s += (s.empty() ? "" : ", ") + p;
    return s;
}

// The message names every alias of the missing part, e.g. "key R or om or rvec is missing.", and
// uses "files" when more than one path was given.
const Found& required(const FoundFields& found, int id, const std::vector<std::string>& paths) {
    const auto it = found.find(id);
    if (it == found.end()) {
        std::string names;
        for (const char* key : field(id).keys)
            names += (names.empty() ? "" : " or ") + std::string(key);
        throw CalibrationError(std::string("Cannot read calibration file") +
                               (paths.size() > 1 ? "s " : " ") + joined(paths) + ": key " + names +
                               " is missing.");
    }
    return it->second;
}

// The lens model a distortion_model value names: model_name()'s names and
// the names other tools give the same models.
std::optional<DistortionModel> file_model_named(const std::string& name) {
    static const std::pair<const char*, DistortionModel> aliases[] = {
        {"equidistant", DistortionModel::fisheye},
        {"radtan", DistortionModel::standard},
        {"plumb_bob", DistortionModel::standard},
        {"omni", DistortionModel::unified},
        {"ds", DistortionModel::double_sphere},
        {"eucm", DistortionModel::extended_unified},
        {"fov", DistortionModel::field_of_view},
    };
    for (const auto& [alias, model] : aliases) {
        if (name == alias) {
            return model;
        }
    }
    return model_named(name);
}

// D1 and D2 with distortion_model, or with xi1 and xi2: the unified model
// as OpenCV's omnidir module writes it (xi apart from D = k1 k2 p1 p2).
void read_lenses(const FoundFields& found, StereoCalibration& c, CalibrationOrigins& origins) {
    DistortionModel model = DistortionModel::standard;
    const auto named = found.find(MODEL);
    if (named != found.end()) {
        const std::optional<DistortionModel> known = file_model_named(named->second.text);
        if (!known) {
            fail_key(named->second.origin,
                     "is " + named->second.text +
                         " (standard, radtan, plumb_bob, fisheye, equidistant, unified, omni, "
                         "double_sphere, ds, extended_unified, eucm, field_of_view or fov "
                         "expected)");
        }
        model = *known;
    }
    const auto xi1 = found.find(XI1), xi2 = found.find(XI2);
    // One xi key alone is enough to switch to the unified path; the missing partner is then
    // reported by name.
    const bool omnidir = xi1 != found.end() || xi2 != found.end();
    if (omnidir) {
        const auto& given = xi1 != found.end() ? xi1->second : xi2->second;
        if (xi1 == found.end() || xi2 == found.end()) {
            fail_file(given.origin.file,
                      std::string("key ") + (xi1 == found.end() ? "xi1" : "xi2") +
                          " is missing (" + given.origin.key + " is given)");
        }
        // An explicit distortion_model may agree with the xi keys (unified or omni) but may not
        // contradict them.
        if (named != found.end() && model != DistortionModel::unified) {
            fail_key(named->second.origin, "is " + named->second.text +
                                               ", but xi1 and xi2 give the unified model");
        }
        model = DistortionModel::unified;
    }
    const std::pair<int, Distortion*> lenses[] = {{D1, &c.D1}, {D2, &c.D2}};
    for (const auto& [id, distortion] : lenses) {
        distortion->model = model;
        KeyOrigin& origin = id == D1 ? origins.D1 : origins.D2;
        const auto it = found.find(id);
        if (it != found.end()) {
            distortion->coefficients = as_vector(it->second);
            origin = it->second.origin;
        }
        if (omnidir) {
            const Found& xi = id == D1 ? xi1->second : xi2->second;
            // A missing D under the unified model means k1 k2 p1 p2 are all zero.
            std::vector<double> k(4, 0.0);
            if (it != found.end()) {
                k = distortion->coefficients;
                if (k.size() != 4) {
                    fail_key(origin, "has " + std::to_string(k.size()) + " elements (4 expected: "
                                     "k1 k2 p1 p2 beside " + xi.origin.key + ")");
                }
            }
            origin = xi.origin;  // what the check below can still find at fault
            // Puts xi first, e.g. xi1 = 1.2 with D1 = [0.1, 0.2, 0, 0] gives {1.2, 0.1, 0.2, 0,
            // 0}.
            distortion->coefficients = {as_vector(xi, 1)[0], k[0], k[1], k[2], k[3]};
        }
    }
}

// K1, K2, the rotation and T are required, and their absence throws before anything else is read.
// The lenses and the image size follow, and check_loaded runs last so it sees the whole
// calibration together with the key each value came from.
StereoCalibration load_file_storage(const std::vector<std::string>& paths,
                                    const std::vector<std::string>& texts,
                                    const std::vector<CalibrationText>& scans) {
    FoundFields found;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        collect(paths[i], texts[i], scans[i], found);
    }
    StereoCalibration c;
    CalibrationOrigins origins;
    const Found& k1 = required(found, K1, paths);
    const Found& k2 = required(found, K2, paths);
    const Found& rotation = required(found, ROTATION, paths);
    const Found& t = required(found, T, paths);
    // The clones give the calibration its own data, separate from the Found matrices that are
    // dropped when found goes out of scope.
    c.K1 = as_3x3(k1).clone();
    c.K2 = as_3x3(k2).clone();
    origins.K1 = k1.origin;
    origins.K2 = k2.origin;
    origins.R = rotation.origin;
    origins.T = t.origin;
    // The rotation's key is one of R, om or rvec; only R holds a matrix, and the other two hold a
    // three-element rotation vector.
    if (rotation.origin.key == std::string("R")) {
        c.R = as_3x3(rotation).clone();
    } else {
        const std::vector<double> v = as_vector(rotation, 3);
        c.R = rotation_from_vector(v[0], v[1], v[2]);
    }
    c.T = cv::Mat(as_vector(t, 3), true);

    read_lenses(found, c, origins);

    const auto width = found.find(WIDTH), height = found.find(HEIGHT), size = found.find(SIZE);
    // This is true when exactly one of image_width and image_height is given.
    if ((width == found.end()) != (height == found.end())) {
        const Found& given = width != found.end() ? width->second : height->second;
        fail_file(given.origin.file, std::string("key ") +
                                         (width != found.end() ? "image_height" : "image_width") +
                                         " is missing (" + given.origin.key + " is given)");
    }
    if (width != found.end()) {
        const double w = as_side(width->second, as_vector(width->second, 1)[0]);
        const double h = as_side(height->second, as_vector(height->second, 1)[0]);
        if (!image_size_fits(w, h)) {
            fail_file(width->second.origin.file,
                      "keys " + width->second.origin.key + " and " + height->second.origin.key +
                          " give " + size_text(w, h) + ", more than an image can have (" +
                          IMAGE_SIZE_LIMITS + ")");
        }
        // The casts come only after image_size_fits has accepted the values.
        c.image_size = cv::Size(static_cast<int>(w), static_cast<int>(h));
    }
    if (size != found.end()) {
        const std::vector<double> v = as_vector(size->second, 2);
        const double w = as_side(size->second, v[0]), h = as_side(size->second, v[1]);
        if (!image_size_fits(w, h)) {
            fail_key(size->second.origin, "is " + size_text(w, h) +
                                              ", more than an image can have (" +
                                              IMAGE_SIZE_LIMITS + ")");
        }
        const cv::Size s(static_cast<int>(w), static_cast<int>(h));
        // image_width and image_height set the size first, so image_size may repeat them but must
        // match them exactly.
        if (c.image_size && *c.image_size != s) {
            fail_key(size->second.origin, "differs from image_width and image_height");
        }
        c.image_size = s;
    }
    check_loaded(c, origins);
    return c;
}

}  // namespace

// Every file is read and scanned before any is parsed, so a file that is too large or nests too
// deep fails before another file's content errors can show up.
StereoCalibration load_calibration_files(const std::vector<std::string>& paths) {
    if (paths.empty()) {
        throw CalibrationError("No calibration file given.");
    }
    std::vector<std::string> texts;
    std::vector<CalibrationFormat> formats;
    std::vector<CalibrationText> scans;
    for (const std::string& path : paths) {
        texts.push_back(read_calibration_text(path));
        formats.push_back(calibration_format(texts.back()));
        // Only camera chains have the tighter byte limit; other formats rely on the limit inside
        // read_calibration_text.
        if (formats.back() == CalibrationFormat::camera_chain &&
            texts.back().size() > MAX_CAMERA_CHAIN_BYTES) {
            fail_file(path, "it is " + std::to_string(texts.back().size()) +
                                " bytes, larger than any camera chain (at most 256 KiB)");
        }
        scans.push_back(scan_calibration_text(texts.back(), formats.back()));
        if (scans.back().too_deep) {
            fail_file(path, "it nests deeper than any calibration file");
        }
    }
    // Returns at the first camera chain or odometry JSON. Since either one fails when there is
    // more than one path, such a return only happens for a single file.
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (formats[i] == CalibrationFormat::camera_chain) {
            if (paths.size() > 1) {
                fail_file(paths[i],
                          "a camera chain holds the whole calibration and cannot be "
                          "merged with other files");
            }
            return load_camera_chain(paths[i], texts[i]);
        }
        if (formats[i] == CalibrationFormat::odometry_json) {
            if (paths.size() > 1) {
                fail_file(paths[i],
                          "an odometry toolkit's calibration holds the whole calibration and "
                          "cannot be merged with other files");
            }
            return load_odometry_json(paths[i], texts[i], scans[i]);
        }
    }
    return load_file_storage(paths, texts, scans);
}

StereoCalibration load_calibration_text(const std::string& transformation_path,
                                        const std::string& left_intrinsics_path,
                                        const std::string& right_intrinsics_path) {
    // The readers fill these in this order: left intrinsics, right intrinsics, then the 4 x 4
    // transformation.
    cv::Mat K_left = new_matrix(3, 3), K_right = new_matrix(3, 3), T = new_matrix(4, 4);
    CollectingReporter reporter;
    // The collecting reporter may hold several lines, but only the first one goes into the
    // exception.
    const auto line = [&] {
        std::string text = reporter.text();
        const std::size_t end = text.find('\n');
        return end == std::string::npos ? text : text.substr(0, end);
    };
    // The order in which stereo-rectify reads them.
    if (read_intrinsics_file(left_intrinsics_path, K_left, reporter) != ReadStatus::ok ||
        read_intrinsics_file(right_intrinsics_path, K_right, reporter) != ReadStatus::ok ||
        read_transformation_file(transformation_path, T, reporter) != ReadStatus::ok) {
        throw CalibrationError(line());
    }
    // check_calibration names which input is at fault, and the message blames the matching path.
    if (const CalibrationProblem problem = check_calibration(K_left, K_right, T)) {
        const std::string& path =
            problem.input == CalibrationInput::left_intrinsics    ? left_intrinsics_path
            : problem.input == CalibrationInput::right_intrinsics ? right_intrinsics_path
                                                                  : transformation_path;
        throw CalibrationError("Cannot rectify with the calibration in " + path + ": " +
                               problem.reason + ".");
    }
    StereoCalibration c;
    // The readers keep float precision, so the conversion to CV_64F carries the same values over
    // and adds no precision of its own.
    K_left.convertTo(c.K1, CV_64F);
    K_right.convertTo(c.K2, CV_64F);
    // The top-left 3 x 3 block of T is R and the first three rows of its last column are the
    // translation, with X_right = R X_left + T.
    T(cv::Rect(0, 0, 3, 3)).convertTo(c.R, CV_64F);
    T(cv::Rect(3, 0, 1, 3)).convertTo(c.T, CV_64F);
    return c;
}

}  // namespace rectify
