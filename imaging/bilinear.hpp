#pragma once
// Bilinear resampling of 8-bit grey images through the fixed-point maps that
// cv::convertMaps builds (CV_16SC2 top-left source pixels, CV_16UC1 fractions
// in 1/32 steps), giving exactly what cv::remap gives with INTER_LINEAR and
// BORDER_REPLICATE: (S00 w00 + S01 w01 + S10 w10 + S11 w11 + 512) >> 10 with
// w00 = (32 - fx)(32 - fy), w01 = fx (32 - fy), w10 = (32 - fx) fy, w11 = fx fy.
// Eight pixels at a time with AVX2 where the processor has it (sixteen with
// AVX-512, unless widest_vectors is false); a portable path otherwise,
// which gives the same bytes.

#include <opencv2/core.hpp>

namespace rectify {

// Rows y_begin .. y_end - 1 of output (CV_8UC1, the maps' size) from source
// (CV_8UC1). Pixels whose outside byte is set are for the caller to fill
// afterwards: what they hold here is unspecified.
void bilinear_grey_rows(const cv::Mat& source, const cv::Mat& table, const cv::Mat& fractions,
                        const cv::Mat& outside, cv::Mat& output, int y_begin, int y_end,
                        bool vector_instructions = true, bool widest_vectors = true);

// The same, per channel, for CV_8UC1, CV_8UC3, CV_16UC1 and CV_16UC3 (16-bit
// samples with the same integer arithmetic, which cv::remap does in float:
// at most one level apart, on a tie).
void bilinear_rows(const cv::Mat& source, const cv::Mat& table, const cv::Mat& fractions,
                   const cv::Mat& outside, cv::Mat& output, int y_begin, int y_end,
                   bool vector_instructions = true);

}  // namespace rectify
