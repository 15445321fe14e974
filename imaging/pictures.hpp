#pragma once
// Pictures of a rectified pair for a person to look at: the two outputs side
// by side with guide lines across both, and an anaglyph.

#include <opencv2/core.hpp>

namespace rectify {

// Preview: the two outputs side by side with a 1-pixel guide line on rows 16,
// 48, 80... across both, 8-bit BGR whatever the outputs' kind (grey made
// colour, 16 bits reduced to 8). Anaglyph: left in red, right in cyan.
inline constexpr int GUIDE_LINE_SPACING = 32;
inline const cv::Scalar GUIDE_LINE_COLOUR(0, 255, 0);  // BGR green
// An 8-bit BGR copy (or view) of an 8- or 16-bit, grey or colour image.
cv::Mat eight_bit_colour(const cv::Mat& image);
cv::Mat compose_preview(const cv::Mat& left, const cv::Mat& right);
cv::Mat compose_anaglyph(const cv::Mat& left, const cv::Mat& right);

}  // namespace rectify
