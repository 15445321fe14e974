#pragma once
// What a plane can hold: the planar views' rectifying transforms before any
// fitting, and the refusal of an image that sees 90 degrees or more off the
// rectified axis.

#include <opencv2/core.hpp>

#include "geometry/stereo_calibration.hpp"

namespace rectify {

// The unfitted rectifying transforms, as the six-argument tool computes
// them (ideal source pixel -> rectified plane), and the left camera's focal
// scales on that plane.
struct UnfittedTransforms {
    cv::Mat T1, T2;
    double au = 1.0, av = 1.0;
};

UnfittedTransforms unfitted_transforms(const StereoCalibration& calibration);

// Throws ViewError ("Cannot rectify: the left image sees 187 degrees across;
// a planar view cannot hold it (try --projection spherical).") when a pixel
// of one image of this size (side 0: left, 1: right) has a ray 90 degrees
// or more off the rectified axis (transforms: unfitted_transforms of the
// calibration); the angle is the one its middle row sees, from its leftmost
// pixel with a ray to its rightmost.
void refuse_field_beyond_plane(const StereoCalibration& calibration, cv::Size size,
                               const UnfittedTransforms& transforms, int side);

}  // namespace rectify
