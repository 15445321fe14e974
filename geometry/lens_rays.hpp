#pragma once
// Lenses as rays: where a lens images a ray of any direction in its camera's
// frame, and which ray a stored point sees. The planar chain (a ray's point
// on the plane z = 1, then distort_point) cannot hold rays at 90 degrees or
// more off the axis, which fisheye, unified, double-sphere, extended unified
// and field-of-view lenses see; these functions can.
//
// Every model has a valid domain: the rays within max_angle of the optical
// axis. Beyond it a ray has no image (NaN), and a point whose ray would lie
// beyond it has no ray, so no pixel ever wraps onto a ray from the far side:
// - standard: the radial polynomial's first fold (monotonic_radius), below
//   90 degrees;
// - fisheye: where theta_d (theta) stops growing, up to 180 degrees;
// - unified (xi): z > -w |X| with w = xi for xi <= 1, 1 / xi above (Mei),
//   and below the fold of its k1 k2 p1 p2;
// - double sphere: z > -w2 |X|, w1 = alpha / (1 - alpha) for alpha <= 0.5,
//   (1 - alpha) / alpha above, w2 = (w1 + xi) / sqrt(2 w1 xi + xi^2 + 1);
// - extended unified: z > -w |X| with w as w1 above, rho in place of |X|;
// - field of view: every ray short of straight back.

#include <optional>

#include <opencv2/core.hpp>

#include "geometry/distortion.hpp"

namespace rectify {

struct Lens {
    Distortion distortion;
    DistortionTerms terms;
    // The radial-tangential part (the standard model's, or the unified
    // model's k1 k2 p1 p2) and its monotonic_radius, for its inverse.
    Distortion radial_tangential;
    double radius_limit = 0.0;
    double max_angle = 0.0;  // radians off the optical axis, below pi
    double cos_max_angle = 0.0;
};

Lens lens_of(const Distortion& distortion);

// The largest angle off the axis (radians) that the model images.
double max_angle(const Distortion& distortion);

// A ray in the camera's frame (any length) -> its distorted normalised image
// point (before the intrinsic matrix); NaN, NaN beyond the valid domain.
cv::Point2d project_ray(const Lens& lens, const cv::Vec3d& ray);

// A distorted normalised point -> the unit ray it images; empty when no ray
// of the valid domain has that image. guess: for the standard model, where
// the search for the ideal point may start (a neighbour's, extrapolated).
std::optional<cv::Vec3d> unproject_ray(const Lens& lens, cv::Point2d distorted,
                                       std::optional<cv::Point2d> guess = std::nullopt);

// The derivative of the normalised image radius by the ray's angle at the
// axis: 1 for the pinhole, standard and fisheye models, 1 / (1 + xi) for the
// unified and double-sphere ones, 2 tan(w / 2) / w for field of view. Times
// the focal length: the camera's pixels per radian at its principal point.
double axis_scale(const Distortion& distortion);

}  // namespace rectify
