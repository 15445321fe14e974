#pragma once
// A rectifier's maps and points for code of the user's own: the dense map of
// each side (for cv::remap, a GPU remap or a pipeline of one's own), OpenCV's
// fixed-point form of it, and single points carried from the stored images
// into the outputs and back, lens distortion included.

#include <utility>

#include <opencv2/core.hpp>

#include "core/rectifier.hpp"

namespace rectify {

// One side's map: for each output pixel, the stored source pixel (x, y) it is
// taken from, CV_32FC2 of the output size; NO_SOURCE (far outside any image)
// where no pixel of the lens sees it. In the full and valid views these are
// the very maps the rectifier resamples through. In the nominal view, whose
// outputs are resampled at the image size and then resized, they are the
// chain at each output pixel's own position.
cv::Mat dense_map(const Rectifier& rectifier, Side side);

// The same map in OpenCV's fixed-point form (cv::convertMaps to CV_16SC2 and
// CV_16UC1): positions rounded to 1/32 pixel.
std::pair<cv::Mat, cv::Mat> fixed_map(const Rectifier& rectifier, Side side);

// Stored (raw) pixels of one side, N x 2 CV_64F, to output pixels: NaN for a
// point outside the stored image or beyond what its lens model describes.
cv::Mat rectify_points(const Rectifier& rectifier, Side side, const cv::Mat& raw);

// The inverse: output pixels, N x 2 CV_64F, to stored pixels; NaN where the
// output pixel (rounded) has no source or lies outside the output.
cv::Mat unrectify_points(const Rectifier& rectifier, Side side, const cv::Mat& output);

// The 3-D point of each pixel of the left output, in the rectified left
// frame (calibration units), from a disparity image of it (CV_32F, the
// output's size, u_left - u_right in output pixels): for planar outputs
// what cv::reprojectImageTo3D with Q gives, for spherical ones the range
// B cos theta_r / sin(theta_l - theta_r) along the pixel's direction.
// CV_32FC3; NaN where the disparity is not finite or puts the point at or
// beyond infinity (or behind the cameras). Throws RectifyError for another
// type or size.
cv::Mat points_from_disparity(const Rectifier& rectifier, const cv::Mat& disparity);

}  // namespace rectify
