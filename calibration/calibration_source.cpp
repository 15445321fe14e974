/*
 * Shared helpers for the calibration loaders. Failures become a thrown CalibrationError whose
 * one-line message names the file and, where known, the key. The helpers also read a file's text
 * within a size bound, test image sizes and matrix finiteness, look up lens models by name and
 * turn a rotation vector into a matrix. check_loaded is the last step a loader runs. It checks the
 * distortions, then the matrices' finiteness, then passes K1, K2 and a 4 x 4 transform to
 * check_calibration, naming the key at fault for any problem it reports.
 */
#include "calibration/calibration_source.hpp"

#include <cmath>
#include <cstdio>
#include <limits>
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
        // file.regular tells whether the size is known: a regular file's message gives its byte
        // count, any other only that it exceeds the limit.
        fail_file(path, (file.regular ? "it is " + std::to_string(file.size) + " bytes"
                                      : std::string("it holds more than 4 MiB")) +
                            ", larger than any calibration file (at most 4 MiB)");
    }
    // Any status other than ok and too_large gets the plain open failure, with no reason.
    if (file.status != SmallFileStatus::ok) {
        throw CalibrationError("Cannot open calibration file " + path + ".");
    }
    return std::move(file.text);
}

bool image_size_fits(double width, double height) {
    // Comparisons with NaN are false, so a NaN side fails, and the product is taken in double so
    // it cannot overflow; e.g. 65535 x 16384 = 1073725440 fits under 2^30 = 1073741824, while
    // 65535 x 16385 does not.
    return width <= MAX_IMAGE_SIDE && height <= MAX_IMAGE_SIDE &&
           width * height <= static_cast<double>(MAX_IMAGE_AREA);
}

bool all_elements_finite(const cv::Mat& m) {
    cv::Mat d;
    // Converting to CV_64F first lets integer and float matrices be tested alike; cv::checkRange
    // with its defaults is false on any NaN or infinity.
    m.convertTo(d, CV_64F);
    return cv::checkRange(d);
}

std::optional<DistortionModel> model_named(const std::string& name) {
    for (const DistortionModel model :
         {DistortionModel::standard, DistortionModel::fisheye, DistortionModel::unified,
          DistortionModel::double_sphere, DistortionModel::extended_unified,
          DistortionModel::field_of_view}) {
        if (name == model_name(model)) {
            return model;
        }
    }
    return std::nullopt;
}

cv::Mat rotation_from_vector(double x, double y, double z) {
    const double angle = std::sqrt(x * x + y * y + z * z);
    // The axis is the vector divided by its length, so a zero or vanishingly short vector is taken
    // as no rotation instead of dividing by zero.
    if (angle < 1e-300) {
        return cv::Mat::eye(3, 3, CV_64F);
    }
    const cv::Matx31d k(x / angle, y / angle, z / angle);
    const cv::Matx33d cross(0, -k(2), k(1), k(2), 0, -k(0), -k(1), k(0), 0);
    // Rodrigues' formula; e.g. (0, 0, pi/2) gives k = (0, 0, 1), cos 0 and sin 1, so R has rows
    // (0, -1, 0), (1, 0, 0), (0, 0, 1): a quarter turn about z.
    const cv::Matx33d R = std::cos(angle) * cv::Matx33d::eye() +
                          (1.0 - std::cos(angle)) * (k * k.t()) + std::sin(angle) * cross;
    // The copy flag makes the returned Mat own its data instead of pointing into the local Matx.
    return cv::Mat(R, true);
}

namespace {

// What a model's coefficient count must be, for the failure line.
std::string expected_count(DistortionModel model) {
    if (model == DistortionModel::standard) {
        return "4, 5, 8, 12 or 14 expected";
    }
    std::size_t count = 1;
    while (!coefficient_count_fits(model, count)) {
        ++count;
    }
    return std::to_string(count) + " expected for the " + model_name(model) + " model";
}

// A wide-angle model's parameter: its place in the coefficients, its name,
// and the range the model's authors give it.
struct ParameterRange {
    DistortionModel model;
    std::size_t index;
    const char* name;
    double low, high;
    bool open_low, open_high;
    const char* range;  // as the failure line gives it
};

constexpr double kPi = 3.14159265358979323846;
constexpr double kInfinity = std::numeric_limits<double>::infinity();
// check_distortion tests every entry whose model matches; open_low and open_high make a bound
// strict, e.g. field of view with w = 0 fails because 0 > 0 is false.
const ParameterRange kRanges[] = {
    {DistortionModel::unified, 0, "xi", 0.0, kInfinity, false, true, "xi >= 0"},
    {DistortionModel::double_sphere, 0, "xi", -1.0, 1.0, false, false, "-1 <= xi <= 1"},
    {DistortionModel::double_sphere, 1, "alpha", 0.0, 1.0, false, false, "0 <= alpha <= 1"},
    {DistortionModel::extended_unified, 0, "alpha", 0.0, 1.0, false, false, "0 <= alpha <= 1"},
    {DistortionModel::extended_unified, 1, "beta", 0.0, kInfinity, true, true, "beta > 0"},
    {DistortionModel::field_of_view, 0, "w", 0.0, kPi, true, true, "0 < w < pi"},
};

void check_distortion(const Distortion& distortion, const KeyOrigin& origin) {
    const std::size_t count = distortion.coefficients.size();
    // The count is checked first because the range test below reads coefficients directly at
    // range.index.
    if (!coefficient_count_fits(distortion.model, count)) {
        fail_key(origin, "has " + std::to_string(count) + " elements (" +
                             expected_count(distortion.model) + ")");
    }
    for (const double c : distortion.coefficients) {
        if (!std::isfinite(c)) {
            fail_key(origin, "has a non-finite element");
        }
    }
    if (count == 0) {
        return;
    }
    for (const ParameterRange& range : kRanges) {
        if (range.model != distortion.model) {
            continue;
        }
        const double value = distortion.coefficients[range.index];
        const bool above_low = range.open_low ? value > range.low : value >= range.low;
        const bool below_high = range.open_high ? value < range.high : value <= range.high;
        if (!above_low || !below_high) {
            char number[32];
            std::snprintf(number, sizeof number, "%.15g", value);
            fail_key(origin, std::string("has the ") + model_name(distortion.model) + " model's " +
                                 range.name + " " + number + " (" + range.range + " expected)");
        }
    }
}

}  // namespace

void check_loaded(const StereoCalibration& calibration, const CalibrationOrigins& origins) {
    // The matrices are tested for finiteness before check_calibration runs, so it only sees finite
    // values.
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
    // R goes in the top-left 3 x 3 and T in the last column's first three rows; reshape(1, 3)
    // makes a 1 x 3 or 3 x 1 translation a single-channel column.
    cv::Mat T = cv::Mat::eye(4, 4, CV_64F);
    calibration.R.copyTo(T(cv::Rect(0, 0, 3, 3)));
    calibration.T.reshape(1, 3).copyTo(T(cv::Rect(3, 0, 1, 3)));
    const CalibrationProblem problem = check_calibration(calibration.K1, calibration.K2, T);
    if (!problem) {
        return;
    }
    // The translation is blamed unless the problem names an intrinsics input or its reason
    // mentions rotation or optical axes, so this choice follows check_calibration's wording.
    const KeyOrigin* origin = &origins.T;
    if (problem.input == CalibrationInput::left_intrinsics) {
        origin = &origins.K1;
    } else if (problem.input == CalibrationInput::right_intrinsics) {
        origin = &origins.K2;
    } else if (problem.reason.find("rotation") != std::string::npos ||
               problem.reason.find("optical axes") != std::string::npos) {
        origin = &origins.R;
    }
    // The reason follows a colon here, unlike fail_key's "key <key> <what>".
    fail_file(origin->file, "key " + origin->key + ": " + problem.reason);
}

}  // namespace rectify
