#pragma once
// The pictures of stereo-rectify-check --report DIR, as PNG files: dy of
// every kept match against its x and its y with the fitted drift drawn
// (dy_vs_x.png, dy_vs_y.png), the median dy of each pair in list order
// (dy_per_pair.png: drift over a recording), dy over the output's area
// (dy_map.png: a region the calibration did not cover shows), and one
// picture per pair (pairs/NAME.png: both outputs side by side, every 40th
// row drawn, kept matches coloured by |dy|).

#include <optional>
#include <string>
#include <vector>

#include "checking/drift.hpp"
#include "recordings/check_run.hpp"

namespace rectify {

// DIR/pairs/NNNN_STEM.png: the pair's index, four digits at least, and its
// left input's name without folder and extension, so names never clash and
// sort in list order.
std::string pair_picture_path(const std::string& folder, std::size_t index,
                              const std::string& left_input);

// One pair's picture; max_dy: the |dy| shown red.
cv::Mat pair_picture(const cv::Mat& left_output, const cv::Mat& right_output,
                     const PairCheck& check, double max_dy);

// The four run pictures, written into folder; the path that could not be
// written, or nothing.
std::optional<std::string> write_run_pictures(const std::string& folder,
                                              const std::vector<CheckedPair>& pairs,
                                              const DriftModel& drift, cv::Size output_size,
                                              double max_dy);

// An image as a PNG file, written atomically; false when it cannot be.
bool write_png(const std::string& path, const cv::Mat& image);

}  // namespace rectify
