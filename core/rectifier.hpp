#pragma once
// The rectifier of a calibrated pair, at the heart of every front end: from
// the calibration, the options that shape the pixels and the image size it
// builds everything once (the fitted view, each side's sampling plan, the
// rectified cameras); then it rectifies any number of
// pairs in memory, from any number of threads at once. What becomes of the
// images afterwards (files, formats, reports) is the front ends' business.

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <opencv2/core.hpp>

#include "geometry/rectified_cameras.hpp"
#include "geometry/stereo_calibration.hpp"
#include "geometry/views.hpp"
#include "imaging/parallel.hpp"
#include "imaging/remap.hpp"
#include "imaging/thread_pool.hpp"

namespace rectify {

// The options that shape the outputs' pixels.
struct RectifyOptions {
    View view = View::full;
    Interpolation interpolation = Interpolation::linear;
    double scale = 1.0;                     // output size: image size times this, truncated
    int left_fill = 0, right_fill = 0;  // 8-bit levels; times 257 for 16-bit images
    // full and valid: both outputs share cx, so points at infinity have no
    // disparity (OpenCV's default); off, each image is placed on its own.
    bool zero_disparity = true;
    // A rectification given whole (ROS camera_info files): the view and zero
    // disparity then do not apply.
    std::optional<GivenRectification> given;
    // spherical: rows are planes through the baseline and columns angles
    // along it (spherical.hpp), for lenses a plane cannot hold; full and
    // valid views only, and the scale divides the angular step.
    Projection projection = Projection::planar;
};

// A rectifier that cannot be built, or a pair it cannot take; what() is the
// one line a front end prints, without a line end.
class RectifyError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class Rectifier {
  public:
    // calibration: checked already (as every loader checks it). Throws
    // RectifyError when the scale gives no output size, the view cannot be
    // fitted, an output would show no pixel of its image, or the images are
    // too large for the fixed-point maps (more than 32767 pixels a side,
    // except with nearest).
    Rectifier(StereoCalibration calibration, const RectifyOptions& options, cv::Size image_size);

    const StereoCalibration& calibration() const { return calibration_; }
    const RectifyOptions& options() const { return options_; }
    cv::Size image_size() const { return fit_.source_size; }
    cv::Size output_size() const { return fit_.output_size; }
    const ViewFit& fit() const { return fit_; }
    const SamplingPlan& plan(Side side) const { return side == Side::left ? left_ : right_; }
    // CV_8U, output size: 255 where the output pixel has a source; made
    // anew from the plan on each call (the plan keeps no mask).
    cv::Mat mask(Side side) const { return output_mask(plan(side)); }
    const RectifiedCameras& cameras() const { return cameras_; }

    // Why a pair of images of these sizes cannot be rectified ("the images
    // differ in size (640 x 480 and 320 x 240)"), or nothing.
    std::optional<std::string> mismatch(cv::Size left, cv::Size right) const;

    // One side's image (CV_8U or CV_16U, 1 or 3 channels, of image_size())
    // into a new image of output_size() and the image's type. threads: how
    // many may share its rows (0: threads_for_rows, imaging/remap.hpp: one
    // per megapixel, at most one per processor).
    cv::Mat rectify(Side side, const cv::Mat& image, int threads = 0) const;
    // Both images, after the mismatch check; throws RectifyError.
    std::pair<cv::Mat, cv::Mat> rectify(const cv::Mat& left, const cv::Mat& right,
                                        int threads = 0) const;

  private:
    // The plans, masks and cameras of the fitted view.
    void finish_building();

    StereoCalibration calibration_;
    RectifyOptions options_;
    // The threads that build the maps and share the rows of each image,
    // started once; copies of the rectifier share them, and the last one
    // joins them.
    std::shared_ptr<ThreadPool> pool_;
    ViewFit fit_;
    SamplingPlan left_, right_;
    RectifiedCameras cameras_;
};

// How one frame of a stereo camera holds both images: left | right, or left
// over right, halves of equal size.
enum class FrameLayout { side_by_side, stacked };

// The two halves of a frame, views of its memory (nothing is copied);
// nothing when the frame does not split into two halves of equal size.
std::optional<std::pair<cv::Mat, cv::Mat>> split_frame(const cv::Mat& frame, FrameLayout layout);

// The size of each image a frame of this size holds.
cv::Size half_of_frame(cv::Size frame, FrameLayout layout);

// The shortest text that reads back as this scale ("0.37", "1e-09").
std::string format_scale(double scale);

// "640 x 480".
std::string size_text(cv::Size size);

}  // namespace rectify
