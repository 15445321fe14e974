#pragma once
// View fitting: where the rectified images land in the outputs.
//
// The rectifying transforms come from the intrinsic matrices and the
// transformation exactly as in the six-argument tool (rectify_projections);
// a view then orients, shifts and scales them:
// - nominal: the six-argument tool's fitting to the 640 x 480 nominal frame,
//   whatever the image size; the images are resampled at their own size and
//   then resized (bilinear) to the output size.
// - full: the whole rectified outline of both images (for a distorted image,
//   its border mapped densely through the inverse distortion) fits the
//   output, with one scale for x and y, so output pixels are square.
// - valid: the largest such fit in which every output pixel of both images
//   has a source pixel, rows still shared.
// In full and valid, the output size is the map size: the scale is part of
// the maps, and each image is resampled once. views.cpp tells how each view
// is fitted.
// Distortion plays no part in the transforms themselves: it enters where an
// ideal source pixel becomes a stored one (rectify_maps.hpp).

#include <functional>
#include <stdexcept>
#include <string>
#include <utility>

#include <opencv2/core.hpp>

#include "geometry/rectification.hpp"
#include "geometry/spherical.hpp"
#include "geometry/stereo_calibration.hpp"

namespace rectify {

enum class View { nominal, full, valid };

// "nominal", "full" or "valid".
const char* view_name(View view);

// A view that cannot be fitted (an image whose rectified outline is
// unbounded, a border beyond what its lens model describes); what() is one
// line without a line end.
class ViewError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct ViewFit {
    View view = View::full;
    cv::Size source_size;  // the size of both images
    cv::Size map_size;     // what the maps cover: source size for nominal, else output size
    cv::Size output_size;
    // Ideal (undistorted) source pixel -> map pixel, per side. Scaled so that
    // every source pixel (in the nominal view: the image centre) has a
    // positive third coordinate.
    cv::Matx33d to_map1, to_map2;
    // Map pixel -> output pixel: the bilinear resize of the nominal view
    // (x -> (x + 0.5) sx - 0.5), the identity for the other views.
    cv::Matx33d map_to_output = cv::Matx33d::eye();
    // The six-argument tool's geometry (nominal frame), for every view; its
    // H1, H2 are the nominal view's warp maps.
    Rectification geometry;

    // Spherical outputs: the directions of their pixels. to_map1, to_map2
    // then stay the identity, and geometry is not computed.
    Projection projection = Projection::planar;
    SphericalFit spherical;

    cv::Matx33d to_output1() const { return map_to_output * to_map1; }
    cv::Matx33d to_output2() const { return map_to_output * to_map2; }
};

// Runs task(0) .. task(bands - 1), each once, in any order or concurrently.
using BandRunner = std::function<void(int bands, const std::function<void(int)>& task)>;

// Fits the view for images of image_size and outputs of output_size (the
// left image size times the scale). The calibration is assumed to have passed
// check_calibration. zero_disparity (full and valid): both images share
// their placement in x, so a point at infinity has the same x in both
// outputs (cx1 = cx2), as OpenCV's default; else each image's outline is
// placed on its own. Throws ViewError. runner: shares the two images' work
// (their outlines through the lens) between threads; empty, this thread
// does both.
ViewFit fit_view(const StereoCalibration& calibration, View view, cv::Size image_size,
                 cv::Size output_size, bool zero_disparity = true,
                 const BandRunner& runner = {});

// The spherical projection's full view: theta and phi ranges that hold every
// pixel of both images that has a ray (one whole turn of phi when a lens
// sees the baseline's direction, the seam where both images see least), at
// spherical_step / scale. Throws ViewError when the output size would pass
// MAX_OUTPUT_PIXELS. spherical.cpp tells how.
ViewFit fit_spherical(const StereoCalibration& calibration, cv::Size image_size, double scale);

// The valid view within a full spherical fit: the largest-area window of
// it in which every output pixel of both images has a source inside
// valid_source_region. Throws ViewError when there is none.
ViewFit spherical_valid_window(const StereoCalibration& calibration, const ViewFit& full);

// A rectification given whole, as ROS's camera_info files give it: each
// camera's rotation to the rectified frame and its rectified projection, for
// images of `size` (the maps then apply them as initUndistortRectifyMap(K, D,
// R, P) does).
struct GivenRectification {
    cv::Matx33d R1, R2;
    cv::Matx34d P1, P2;
    cv::Size size;
};

// The fit of a given rectification: output pixels are P's pixels, scaled
// from its image size to output_size as a resize would.
ViewFit fit_given(const StereoCalibration& calibration, const GivenRectification& given,
                  cv::Size image_size, cv::Size output_size);

// The region of a source image that every interpolation can sample, the
// six-argument tool's nearest rule included (its last column and row count
// as outside): 0 <= u <= width - 1.5, likewise v. The valid view keeps every
// output pixel inside it.
inline cv::Rect2d valid_source_region(cv::Size size) {
    return {0.0, 0.0, size.width - 1.5, size.height - 1.5};
}

}  // namespace rectify
