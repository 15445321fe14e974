#pragma once
// Nearest-neighbour resampling through a sampling plan's integer table
// (CV_16SC2, or CV_32SC2 for sources past 32767 pixels a side): each output
// pixel copies the source pixel its entry names, as cv::remap does with
// INTER_NEAREST on that table. Eight pixels at a time with AVX2 where the
// processor has it (16-bit tables); a portable path otherwise, which gives
// the same bytes.

#include <opencv2/core.hpp>

namespace rectify {

// Rows y_begin .. y_end - 1 of output (the table's size, the source's type:
// CV_8U or CV_16U, 1 or 3 channels). Pixels whose entry has x < 0 have no
// source and are for the caller to fill afterwards: what they hold here is
// unspecified.
void nearest_rows(const cv::Mat& source, const cv::Mat& table, cv::Mat& output, int y_begin,
                  int y_end, bool vector_instructions = true);

}  // namespace rectify
