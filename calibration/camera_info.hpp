#pragma once
// ROS's camera_info YAML files, as its camera calibrator writes them: one per
// camera, with the camera matrix, the distortion (plumb_bob,
// rational_polynomial or equidistant), the rectification rotation and the
// rectified projection. A pair of them is a stereo calibration whose
// rectification is given whole.

#include <string>

#include "geometry/stereo_calibration.hpp"
#include "geometry/views.hpp"

namespace rectify {

struct CameraInfoPair {
    StereoCalibration calibration;  // X_right = R X_left + T, from the R and P given
    GivenRectification rectification;
};

// Throws CalibrationError naming the file and the key.
CameraInfoPair load_camera_info(const std::string& left_path, const std::string& right_path);

// A camera_info file describing one rectified output: K the left block of P,
// no distortion (plumb_bob, zeros), R the identity, P.
std::string format_camera_info(const std::string& camera_name, cv::Size size, const cv::Mat& P);

}  // namespace rectify
