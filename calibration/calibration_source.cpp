#include "calibration/calibration_source.hpp"

#include <cmath>
#include <utility>

#include "calibration/calibration_text.hpp"
#include "calibration/small_file.hpp"
#include "geometry/calibration_check.hpp"

namespace rectify {

void fail_file(const std::string& file, const std::string& what) {
    throw CalibrationError("Cannot read calibration file " + file + ": " + what + ".");
}

void fail_key(const KeyOrigin& origin, const std::string& what) {
    fail_file(origin.file, "key " + origin.key + " " + what);
}

std::string read_calibration_text(const std::string& path) {
    SmallFile file = read_small_file(path, MAX_CALIBRATION_FILE_BYTES, true);
    if (file.status == SmallFileStatus::too_large) {
        fail_file(path, (file.regular ? "it is " + std::to_string(file.size) + " bytes"
                                      : std::string("it holds more than 4 MiB")) +
                            ", larger than any calibration file (at most 4 MiB)");
    }
    if (file.status != SmallFileStatus::ok) {
        throw CalibrationError("Cannot open calibration file " + path + ".");
    }
    return std::move(file.text);
}

bool image_size_fits(double width, double height) {
    return width <= MAX_IMAGE_SIDE && height <= MAX_IMAGE_SIDE &&
           width * height <= static_cast<double>(MAX_IMAGE_AREA);
}

bool all_elements_finite(const cv::Mat& m) {
    cv::Mat d;
    m.convertTo(d, CV_64F);
    return cv::checkRange(d);
}

cv::Mat rotation_from_vector(double x, double y, double z) {
    const double angle = std::sqrt(x * x + y * y + z * z);
    if (angle < 1e-300) {
        return cv::Mat::eye(3, 3, CV_64F);
    }
    const cv::Matx31d k(x / angle, y / angle, z / angle);
    const cv::Matx33d cross(0, -k(2), k(1), k(2), 0, -k(0), -k(1), k(0), 0);
    const cv::Matx33d R = std::cos(angle) * cv::Matx33d::eye() +
                          (1.0 - std::cos(angle)) * (k * k.t()) + std::sin(angle) * cross;
    return cv::Mat(R, true);
}

namespace {

void check_distortion(const Distortion& distortion, const KeyOrigin& origin) {
    const std::size_t count = distortion.coefficients.size();
    if (!coefficient_count_fits(distortion.model, count)) {
        fail_key(origin, "has " + std::to_string(count) +
                             (distortion.model == DistortionModel::fisheye
                                  ? " elements (4 expected for the fisheye model)"
                                  : " elements (4, 5, 8, 12 or 14 expected)"));
    }
    for (const double c : distortion.coefficients) {
        if (!std::isfinite(c)) {
            fail_key(origin, "has a non-finite element");
        }
    }
}

}  // namespace

void check_loaded(const StereoCalibration& calibration, const CalibrationOrigins& origins) {
    check_distortion(calibration.D1, origins.D1);
    check_distortion(calibration.D2, origins.D2);
    const std::pair<const cv::Mat*, const KeyOrigin*> parts[] = {{&calibration.K1, &origins.K1},
                                                                 {&calibration.K2, &origins.K2},
                                                                 {&calibration.R, &origins.R},
                                                                 {&calibration.T, &origins.T}};
    for (const auto& [matrix, origin] : parts) {
        if (!all_elements_finite(*matrix)) {
            fail_key(*origin, "has a non-finite element");
        }
    }
    cv::Mat T = cv::Mat::eye(4, 4, CV_64F);
    calibration.R.copyTo(T(cv::Rect(0, 0, 3, 3)));
    calibration.T.reshape(1, 3).copyTo(T(cv::Rect(3, 0, 1, 3)));
    const CalibrationProblem problem = check_calibration(calibration.K1, calibration.K2, T);
    if (!problem) {
        return;
    }
    const KeyOrigin* origin = &origins.T;
    if (problem.input == CalibrationInput::left_intrinsics) {
        origin = &origins.K1;
    } else if (problem.input == CalibrationInput::right_intrinsics) {
        origin = &origins.K2;
    } else if (problem.reason.find("rotation") != std::string::npos ||
               problem.reason.find("optical axes") != std::string::npos) {
        origin = &origins.R;
    }
    fail_file(origin->file, "key " + origin->key + ": " + problem.reason);
}

}  // namespace rectify
