#pragma once
// The raw sample's calibration (data/raw/stereo.yml, 640 x 480), its
// intrinsics scaled to another image size of the same shape.

#include <string>

#include <opencv2/core.hpp>

#include "calibration/calibration_files.hpp"

inline rectify::StereoCalibration sample_rig_for(cv::Size size) {
    rectify::StereoCalibration c =
        rectify::load_calibration_files({std::string(RAW_DIR) + "/stereo.yml"});
    const double s = size.width / 640.0;
    c.K1.rowRange(0, 2) *= s;
    c.K2.rowRange(0, 2) *= s;
    return c;
}
