#pragma once
// Bicubic (a = -0.75, 4 x 4) and Lanczos (8 x 8) resampling through the
// fixed-point maps that cv::convertMaps builds, with the replicated border:
// the image library's coefficients per axis, tabulated once for the 32
// fractions, applied down the rows and then across. Within one level of
// cv::remap, whose 2-D tables round each product of the same coefficients
// to 15 bits for 8-bit images. With AVX2 where the processor has it, one
// output pixel at a time (grey cubic: eight, one to a lane); a portable
// path otherwise, which gives the same bytes (the same float operations in
// the same order). Colour pixels and grey cubic take AVX-512 where the
// processor has it (separable_wide.hpp), unless widest_vectors is false.

#include <opencv2/core.hpp>

namespace rectify {

// taps: 4 (cubic) or 8 (Lanczos). Rows y_begin .. y_end - 1 of output (the
// maps' size, the source's type: CV_8U or CV_16U, 1 or 3 channels). Pixels
// whose outside byte is set are for the caller to fill afterwards.
void separable_rows(const cv::Mat& source, const cv::Mat& table, const cv::Mat& fractions,
                    const cv::Mat& outside, cv::Mat& output, int y_begin, int y_end, int taps,
                    bool vector_instructions = true, bool widest_vectors = true);

}  // namespace rectify
