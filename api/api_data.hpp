#pragma once
// What the API's handles hold: the core's calibration and rectifier. Only
// the API's own files see this.

#include <stereo_rectify/stereo_rectify.hpp>

#include "core/rectifier.hpp"
#include "geometry/stereo_calibration.hpp"

namespace stereo_rectify {

struct Calibration::Data {
    rectify::StereoCalibration calibration;
    std::vector<std::string> files;  // the files it was read from, if any
};

struct Rectifier::Data {
    Calibration calibration;
    Options options;
    rectify::Rectifier rectifier;
    Cameras cameras;
    std::string cameras_yaml;
};

// The core's options for the API's.
rectify::RectifyOptions core_options(const Options& options);

}  // namespace stereo_rectify
