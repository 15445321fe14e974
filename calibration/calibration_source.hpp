#pragma once
// What the calibration loaders share: reading a file whole, the wording of
// their one-line failures and the final check of a loaded calibration.

#include <optional>
#include <string>

#include "calibration/calibration_files.hpp"

namespace rectify {

// Where a part of the calibration came from, for the failure lines.
struct KeyOrigin {
    std::string file, key;
};

// "Cannot read calibration file <file>: <what>." as a CalibrationError.
[[noreturn]] void fail_file(const std::string& file, const std::string& what);
// "Cannot read calibration file <file>: key <key> <what>."
[[noreturn]] void fail_key(const KeyOrigin& origin, const std::string& what);

// The whole content of a calibration file (calibration/small_file.hpp): opens
// without blocking (a FIFO with no writer reads as empty), refuses folders and
// files over MAX_CALIBRATION_FILE_BYTES, the size named in the message.
std::string read_calibration_text(const std::string& path);

// Whether every element of a CV_64F matrix is finite.
bool all_elements_finite(const cv::Mat& m);

// Runs check_calibration on the loaded values and checks the distortion
// coefficients (count, finiteness, and the wide-angle models' parameters
// within their published ranges: double sphere xi in [-1, 1] and alpha in
// [0, 1], extended unified alpha in [0, 1] and beta > 0, unified xi >= 0,
// field of view w in (0, pi)); failures name the key at fault: origins of
// K1, D1, K2, D2, the rotation and the translation.
struct CalibrationOrigins {
    KeyOrigin K1, D1, K2, D2, R, T;
};
void check_loaded(const StereoCalibration& calibration, const CalibrationOrigins& origins);

// The lens model that model_name() calls name, if any.
std::optional<DistortionModel> model_named(const std::string& name);

// A 3 x 3 rotation matrix from a rotation vector (axis times angle).
cv::Mat rotation_from_vector(double x, double y, double z);

// The largest image a calibration may give: each side at most 65535 pixels
// (JPEG's limit) and at most 2^30 pixels in all (the image library's and the
// outputs' limit), so that width times height fits an int wherever it is
// computed later.
inline constexpr int MAX_IMAGE_SIDE = 65535;
inline constexpr long long MAX_IMAGE_AREA = 1LL << 30;
// Whether width x height (whole numbers of pixels, at least 1) is within them.
bool image_size_fits(double width, double height);
// What the failure lines say about an image size that does not fit.
inline constexpr const char* IMAGE_SIZE_LIMITS = "at most 65535 a side and 2^30 in all";

// A camera-chain file's calibration (camchain.cpp).
StereoCalibration load_camera_chain(const std::string& path, const std::string& text);

// The odometry toolkit's JSON calibration (odometry_json.cpp); scan is the
// text's scan for the odometry_json format.
struct CalibrationText;
StereoCalibration load_odometry_json(const std::string& path, const std::string& text,
                                     const CalibrationText& scan);

}  // namespace rectify
