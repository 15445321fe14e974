#pragma once
// A bilinear resize that gives, byte for byte, what cv::resize gives with
// INTER_LINEAR for 8- and 16-bit images of one or three channels (OpenCV
// 4.6 on x86-64), but runs on the calling thread and threads of our own:
// nothing here depends on the image library's thread pool or changes its
// settings.
//
// The image library's arithmetic, reproduced:
//  - output pixel i reads source position f = float((i + 0.5) * s - 0.5), s
//    = 1 / (output / source) in double, between floor(f) and floor(f) + 1
//    with weights 1 - frac(f) and frac(f); columns left of the image or past
//    its last column take the edge pixel alone, rows are clamped to the image
//    but keep their weights;
//  - 8-bit: weights in 1/2048 steps (rounded half to even), a horizontal pass
//    in 32-bit integers and a vertical one in 16-bit steps on every column:
//    (((a >> 4) * b0 >> 16) + ((c >> 4) * b1 >> 16) + 2) >> 2;
//  - 16-bit: both passes in float, rounded half to even at the end;
//  - an exact halving in both directions is the 2 x 2 mean, (sum + 2) >> 2.
// It takes two to three times as long as cv::resize on one thread, so it is
// the fallback for when the image library cannot start its threads.

#include <opencv2/core.hpp>

namespace rectify {

// image (CV_8U or CV_16U, 1 or 3 channels, non-empty) resized to size (both
// sides positive), its rows spread over up to `threads` threads including the
// calling one (0: every processor available); a thread that cannot start
// leaves its share to the others.
cv::Mat resize_inter_linear(const cv::Mat& image, cv::Size size, int threads = 0);

}  // namespace rectify
