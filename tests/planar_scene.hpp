#pragma once
// Photographs of flat posters rendered through a calibrated rig, lens
// distortion included, with the tests' own projection (OpenCV's
// undistortPoints and projectPoints, not the library), so the calibration
// is exact over the whole picture; and the true vertical disparity of a
// point of the left output under any rectifier of the rig.

#include <vector>

#include <opencv2/core.hpp>

#include "core/rectifier.hpp"
#include "geometry/stereo_calibration.hpp"

namespace rectify::testing {

// A textured plane in the left camera's frame: its centre, the directions
// of the texture's x and y axes (unit, orthogonal), and the width of the
// texture's columns (calibration units); the texture repeats, mirrored,
// beyond its edges.
struct Poster {
    cv::Mat texture;  // 8-bit grey
    cv::Vec3d centre, across, down;
    double width = 1.0;

    cv::Vec3d normal() const { return across.cross(down); }
};

// A poster `distance` in front of the left camera, turned by `yaw` and
// `pitch` radians, `width` wide.
Poster poster_at(const cv::Mat& texture, double distance, double yaw, double pitch, double width);

// Each pixel's ray (2 x 2 per pixel, at the quarter offsets) of both
// cameras, found once per rig.
class PlanarScene {
  public:
    explicit PlanarScene(const StereoCalibration& rig);

    // The 8-bit grey raw images of the two cameras.
    std::pair<cv::Mat, cv::Mat> render(const Poster& poster) const;

    // The true dy (right row minus left row) of the scene point a left
    // output pixel sees, through `rectifier` (any calibration of the rig
    // rendered here); NaN where it has none.
    double true_dy(const Rectifier& rectifier, const Poster& poster, cv::Point2d left_output) const;

  private:
    cv::Mat render_side(const Poster& poster, bool left) const;

    StereoCalibration rig_;
    cv::Size size_;
    std::vector<cv::Mat> left_rays_, right_rays_;  // CV_64FC3 per offset, camera frame, z = 1
};

}  // namespace rectify::testing
