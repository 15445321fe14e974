#pragma once
// Synthetic wide-angle scenes for the tests: rigs of two lenses, small blobs
// at known positions all around them, each image rendered through the lens
// formulas of lens_formulas.hpp (not through the library), and a finder of
// the blobs in rectified outputs.

#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "geometry/stereo_calibration.hpp"
#include "lens_formulas.hpp"

namespace rectify::testing {

// X_right = R X_left + T; positions in the left camera's frame, metres.
struct Rig {
    Camera left, right;
    cv::Matx33d R = cv::Matx33d::eye();
    cv::Vec3d T;

    cv::Vec3d in_right(const cv::Vec3d& x_left) const { return R * x_left + T; }
    cv::Vec3d right_centre() const { return -(R.t() * T); }
};

StereoCalibration calibration_of(const Rig& rig);

// The equidistant rig of data/wide/t265_like_chain.yaml, through the
// library's camera-chain loader.
Rig t265_rig(const std::string& chain_path);
// The double-sphere rig of data/wide/tumvi_512_ds_calib.json (its JSON read
// here with cv::FileStorage: camera to IMU transforms as quaternions).
Rig tumvi_rig(const std::string& json_path);

// Two copies of one lens: the right camera at `centre` in the left frame,
// turned by `yaw` radians about the left camera's y axis (positive: its axis
// towards +x).
Rig rig_of(const Camera& lens, const cv::Vec3d& centre, double yaw = 0.0);

// `count` blobs around the midpoint of the rig's centres, their directions
// spread evenly over the sphere (a Fibonacci lattice), their distances from
// near to far; positions in the left frame.
std::vector<cv::Vec3d> blob_scene(const Rig& rig, int count, double near, double far);

// One camera's 16-bit image of the blobs: each pixel's ray (the formulas'
// unprojection) against each blob's direction from that camera (X_camera =
// R X_left + T), 60000 exp(-angle^2 / (2 sigma^2)) summed.
cv::Mat render_blobs(const Camera& camera, const cv::Matx33d& R, const cv::Vec3d& T,
                     const std::vector<cv::Vec3d>& blobs, double sigma);

// Whether a camera images the blob whole: its centre projects more than
// `margin` pixels inside the image and the rays `reach` radians from it
// all project too.
bool sees_whole(const Camera& camera, const cv::Vec3d& in_camera, double reach, double margin);

struct FoundBlob {
    cv::Point2d centre;  // intensity-weighted, pixels
    double mass = 0;     // summed intensity above the floor
};

// Blobs of a (rectified) 16-bit image: connected pixels above `floor`, each
// blob's centroid weighted by intensity minus the floor. Components touching
// the image border or a zero of `mask` (when given) are left out: part of
// such a blob may be missing.
std::vector<FoundBlob> find_blobs(const cv::Mat& image, double floor, const cv::Mat& mask = {});

// The found blob nearest to `expected` within `radius`, or nothing.
std::optional<cv::Point2d> nearest(const std::vector<FoundBlob>& found, cv::Point2d expected,
                                   double radius);

}  // namespace rectify::testing
