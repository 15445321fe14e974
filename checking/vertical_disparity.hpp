#pragma once
// Is a rectification right? In correctly rectified pairs every match between
// the two outputs lies on one row, so the vertical disparity of feature
// matches, dy = y_right - y_left, measures the rectification error on the
// user's own images without any calibration target, and its pattern over
// the image tells which parameter drifted: a constant offset is a pitch of
// one camera against the other, dy growing with x a roll, dy growing with y
// a focal length mismatch.

#include <limits>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "core/rectifier.hpp"

namespace rectify {

struct CheckSettings {
    int features = 2000;     // keypoints sought per output
    int min_matches = 20;    // fewer kept matches: "too few matches"
};

// One kept match, in output pixels (sub-pixel).
struct DyMatch {
    cv::Point2d left, right;
    double dy = 0.0;  // right.y - left.y
};

struct DyStatistics {
    std::size_t matches = 0;
    double median_dy = std::numeric_limits<double>::quiet_NaN();      // signed
    double median_abs_dy = std::numeric_limits<double>::quiet_NaN();
    double p90_abs_dy = std::numeric_limits<double>::quiet_NaN();
};

DyStatistics dy_statistics(const std::vector<DyMatch>& matches);

struct PairCheck {
    std::vector<DyMatch> matches;  // the kept matches
    DyStatistics statistics;
    bool enough = false;           // at least min_matches kept
};

// The kept matches between two rectified outputs (8- or 16-bit, 1 or 3
// channels, one size) whose masks (CV_8U, 255 where a pixel has a source)
// say where they show their images: ORB features detected in both (the
// outputs converted to 8-bit grey, the masks eroded by 9 pixels), matched
// both ways within the band of row offsets their strongest unambiguous
// matches show, each match's right position refined to sub-pixel by
// Lucas-Kanade flow from the left feature (kept when the flow comes back
// within 0.2 pixel and the two patches correlate at 0.8 or better), and
// matches whose dy lies more than 4 scaled median absolute deviations from
// the pair's median dropped (never by assuming dy is small). Unrelated or
// textureless outputs come out with too few matches. Throws RectifyError
// for outputs or masks of another type or size.
PairCheck measure_vertical_disparity(const cv::Mat& left_output, const cv::Mat& right_output,
                                     const cv::Mat& left_mask, const cv::Mat& right_mask,
                                     const CheckSettings& settings = {});

// Rectifies a pair through the rectifier (its own pixels, one thread per
// image when threads is 1) and measures it.
PairCheck check_pair(const Rectifier& rectifier, const cv::Mat& left, const cv::Mat& right,
                     const CheckSettings& settings = {}, int threads = 0);

}  // namespace rectify
