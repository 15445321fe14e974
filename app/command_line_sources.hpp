#pragma once
// What a command line names to read: the calibration and the pairs.

#include "app/batch_command_line.hpp"
#include "geometry/stereo_calibration.hpp"
#include "recordings/pair_list.hpp"

namespace rectify {

// The calibration, and with camera_info files the rectification they give
// (into options.given). Throws CalibrationError.
StereoCalibration load_calibration(const BatchCommandLine& line, RectifyOptions& options);

// The pairs, read once: every pass over them sees the same list. Throws
// PairListError.
PairList pair_source(const BatchCommandLine& line);

}  // namespace rectify
