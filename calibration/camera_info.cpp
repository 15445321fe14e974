/*
 * Reads a pair of camera_info YAML files into a stereo calibration plus the rectification they
 * already give, and writes one such file for a rectified output. read_block pulls one {rows, cols,
 * data} matrix with its checks, and read_camera_info reads one file's image size, matrices and
 * distortion. load_camera_info reads both files, derives the right camera's pose relative to the
 * left from their R and P, and keeps R and P as given. format_camera_info goes the other way and
 * needs only a size and a projection matrix.
 */
#include "calibration/camera_info.hpp"

#include <cmath>
#include <cstdio>

#include "calibration/calibration_files.hpp"
#include "calibration/calibration_source.hpp"
#include "calibration/calibration_text.hpp"
#include "calibration/file_storage_values.hpp"
#include "geometry/matrix.hpp"

namespace rectify {
namespace {

// One file's values: K 3 x 3, R 3 x 3, P 3 x 4, the distortion and the image size.
struct CameraInfo {
    cv::Mat K, R, P;
    Distortion distortion;
    cv::Size size;
};

// A matrix as ROS writes it: {rows, cols, data}.
cv::Mat read_block(const cv::FileNode& root, const std::string& path, const char* key, int rows,
                   int cols) {
    const cv::FileNode node = root[key];
    const KeyOrigin origin{path, key};
    if (node.empty() || !node.isMap()) {
        fail_key(origin, "is missing or not a map of rows, cols and data");
    }
    const cv::FileNode data = node["data"];
    if (!data.isSeq()) {
        fail_key(origin, "has no data list");
    }
    std::vector<double> values;
    for (const cv::FileNode& value : data) {
        if (!value.isReal() && !value.isInt()) {
            fail_key(origin, "has an element that is not a number");
        }
        values.push_back(static_cast<double>(value));
        if (!std::isfinite(values.back())) {
            fail_key(origin, "has a non-finite element");
        }
    }
    // A rows of 0 accepts any element count, because the distortion's count depends on its model
    // and is checked by the caller.
    if (rows > 0 && values.size() != static_cast<std::size_t>(rows * cols)) {
        fail_key(origin, "has " + std::to_string(values.size()) + " elements (" +
                             std::to_string(rows * cols) + " expected)");
    }
    // With rows 0 every value goes into a single row, so D.total() in read_camera_info is the
    // coefficient count.
    return cv::Mat(values, true).reshape(1, rows > 0 ? rows : 1);
}

CameraInfo read_camera_info(const std::string& path) {
    std::string text = read_calibration_text(path);
    // The nesting depth is checked on the raw text before OpenCV parses it.
    if (scan_calibration_text(text, CalibrationFormat::yaml).too_deep) {
        fail_file(path, "it nests deeper than any calibration file");
    }
    const cv::FileStorage storage =
        open_storage(path, std::move(text), "it is not a camera_info YAML file");
    const cv::FileNode root = storage.root();
    CameraInfo info;
    // An absent or non-integer width becomes 0, which the size check below refuses.
    const double width = root["image_width"].isInt() ? static_cast<double>(root["image_width"]) : 0;
    const double height = root["image_height"].isInt() ? static_cast<double>(root["image_height"]) : 0;
    if (!(width >= 1 && height >= 1 && image_size_fits(width, height))) {
        fail_key({path, "image_width"}, "and image_height are not a possible image size (" +
                                            std::string(IMAGE_SIZE_LIMITS) + ")");
    }
    info.size = cv::Size(static_cast<int>(width), static_cast<int>(height));
    info.K = read_block(root, path, "camera_matrix", 3, 3);
    info.R = read_block(root, path, "rectification_matrix", 3, 3);
    info.P = read_block(root, path, "projection_matrix", 3, 4);
    const std::string model =
        root["distortion_model"].isString() ? static_cast<std::string>(root["distortion_model"]) : "";
    const cv::Mat D = read_block(root, path, "distortion_coefficients", 0, 0);
    const std::size_t count = D.total();
    // Only equidistant with 4 coefficients sets fisheye; plumb_bob with 5 and rational_polynomial
    // with 8 keep the model Distortion starts with.
    if (model == "equidistant" && count == 4) {
        info.distortion.model = DistortionModel::fisheye;
    } else if (!((model == "plumb_bob" && count == 5) ||
                 (model == "rational_polynomial" && count == 8))) {
        fail_key({path, "distortion_model"},
                 "is '" + model + "' with " + std::to_string(count) +
                     " coefficients (plumb_bob with 5, rational_polynomial with 8 or "
                     "equidistant with 4 expected)");
    }
    // D is one contiguous CV_64F row, so count doubles can be read from its first element.
    info.distortion.coefficients.assign(D.ptr<double>(), D.ptr<double>() + count);
    return info;
}

}  // namespace

CameraInfoPair load_camera_info(const std::string& left_path, const std::string& right_path) {
    const CameraInfo left = read_camera_info(left_path);
    const CameraInfo right = read_camera_info(right_path);
    // Both cameras must share one image size, and the error names the right file.
    if (left.size != right.size) {
        fail_key({right_path, "image_width"}, "and image_height differ from the left camera's");
    }
    CameraInfoPair pair;
    StereoCalibration& c = pair.calibration;
    c.K1 = left.K;
    c.K2 = right.K;
    c.D1 = left.distortion;
    c.D2 = right.distortion;
    // R2 X_right = R1 X_left + t, t the right camera's place in the rectified
    // frame as P2 = K2' [I | t] holds it (its baseline).
    const cv::Mat t = right.P.colRange(0, 3).inv() * right.P.col(3);
    // Multiplying the relation above by R2's transpose, taken as its inverse, gives X_right = R2^T
    // R1 X_left + R2^T t.
    c.R = right.R.t() * left.R;
    c.T = right.R.t() * t;
    c.image_size = left.size;
    // Each checked value is paired with the file and key it came from, so a failure can name them.
    check_loaded(c, {{left_path, "camera_matrix"},
                     {left_path, "distortion_coefficients"},
                     {right_path, "camera_matrix"},
                     {right_path, "distortion_coefficients"},
                     {right_path, "rectification_matrix"},
                     {right_path, "projection_matrix"}});
    // The rectification is the files' own R and P, not one recomputed from K, D, R and T.
    pair.rectification = {as_matx(left.R), as_matx(right.R), cv::Matx34d(left.P),
                          cv::Matx34d(right.P), left.size};
    return pair;
}

std::string format_camera_info(const std::string& camera_name, cv::Size size, const cv::Mat& P) {
    const auto list = [](const cv::Mat& m) {
        std::string text = "[";
        for (int i = 0; i < static_cast<int>(m.total()); ++i) {
            char number[32];
            // %.17g prints enough digits for a double to read back unchanged.
            std::snprintf(number, sizeof number, "%s%.17g", i == 0 ? "" : ", ", m.at<double>(i));
            text += number;
        }
        return text + "]";
    };
    const auto block = [&](const char* key, const cv::Mat& m) {
        return std::string(key) + ":\n  rows: " + std::to_string(m.rows) +
               "\n  cols: " + std::to_string(m.cols) + "\n  data: " + list(m) + "\n";
    };
    cv::Mat projection;
    // P may be of any depth; converting to CV_64F makes at<double> valid.
    P.convertTo(projection, CV_64F);
    // The clone makes K continuous, so the linear index in list walks its nine elements row by
    // row.
    const cv::Mat K = projection.colRange(0, 3).clone();
    return "image_width: " + std::to_string(size.width) + "\nimage_height: " +
           std::to_string(size.height) + "\ncamera_name: " + camera_name + "\n" +
           block("camera_matrix", K) + "distortion_model: plumb_bob\n" +
           block("distortion_coefficients", cv::Mat::zeros(1, 5, CV_64F)) +
           block("rectification_matrix", cv::Mat::eye(3, 3, CV_64F)) +
           block("projection_matrix", projection);
}

}  // namespace rectify
