#pragma once
// Spherical (epipolar-equidistant) rectification: outputs whose rows are the
// planes through the baseline and whose columns are angles along it, so
// that a lens seeing 180 degrees or more keeps its whole field of view.
//
// The rectified frame: x along the baseline from the left camera's centre to
// the right one's, z the mean of the two optical axes made orthogonal to x,
// y = z x x (down for a horizontal rig). Output pixel (u, v) of either image
// stands for the direction
//     d = (sin theta, cos theta sin phi, cos theta cos phi),
//     theta = theta0 + u step,  phi = phi0 + v step,
// so a plane through the baseline (one phi) is one row of both outputs, and
// a point seen at theta_l and theta_r lies at the range
// B cos theta_r / sin(theta_l - theta_r) from the left camera's centre.
// Both images share theta0: points at infinity have no disparity.

#include <cmath>

#include <opencv2/core.hpp>

#include "geometry/stereo_calibration.hpp"

namespace rectify {

enum class Projection { planar, spherical };

// "planar" or "spherical".
const char* projection_name(Projection projection);

struct SphericalFit {
    cv::Matx33d R1 = cv::Matx33d::eye(), R2 = cv::Matx33d::eye();  // camera frame -> rectified
    double baseline = 0.0;  // |c_right - c_left|, calibration units
    double step = 0.0;      // radians per output pixel, in x and y
    double theta0 = 0.0;    // theta of column 0's centre, both images
    double phi0 = 0.0;      // phi of row 0's centre
    bool full_turn = false;  // the rows go once round the baseline

    // The unit direction of output pixel (u, v), in the rectified frame.
    cv::Vec3d direction(double u, double v) const {
        const double theta = theta0 + u * step, phi = phi0 + v * step;
        const double c = std::cos(theta);
        return {std::sin(theta), c * std::sin(phi), c * std::cos(phi)};
    }
    // The output pixel of a direction in the rectified frame (any length);
    // phi taken in [phi0 - step / 2, phi0 - step / 2 + 2 pi).
    cv::Point2d pixel(const cv::Vec3d& d) const;
};

// The rectified frame of a calibration: R1, R2 and the baseline (the rest
// left at zero). The calibration is assumed to have passed
// check_calibration (distinct optical centres).
SphericalFit spherical_frame(const StereoCalibration& calibration);

// Radians per output pixel at scale 1: one over the larger of the two
// cameras' pixels per radian at their principal points (the larger focal
// length times the lens's axis_scale), so no direction is sampled more
// coarsely than either camera samples its centre.
double spherical_step(const StereoCalibration& calibration);

}  // namespace rectify
