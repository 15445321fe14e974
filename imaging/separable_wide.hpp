#pragma once
// The separable kernels' AVX-512 paths (F and BW), for the processors that
// have it. Colour: four taps of a row to a register, one tap to a 128-bit
// lane, where AVX2 takes two (separable.cpp). Grey cubic: sixteen pixels a
// step where AVX2 takes eight, the coefficients picked from registers
// instead of gathered. Each lane's floats go through the same operations in
// the same order as on AVX2, so the bytes are the same on either path and
// on the portable one. Built without contracting a product and a sum into
// one rounding, as the other paths never do.

#include <cstdint>

#include <opencv2/core.hpp>

namespace rectify {

// Both for processors with AVX-512 F, BW and VL (processor_has_avx512bw).

// Colour pixels x_begin .. x_end - 1 of a row of the tables (xy, fraction,
// outside), T std::uint8_t or std::uint16_t, N 4 (cubic) or 8 (Lanczos):
// those wholly inside the image by vector loads, those nearer its edges the
// portable way; outside ones are left for the caller to fill.
template <typename T, int N>
void colour_pixels_avx512(const cv::Mat& source, const cv::Vec2s* xy,
                          const std::uint16_t* fraction, const std::uint8_t* outside, T* out,
                          int x_begin, int x_end);

// Grey cubic from pixel x_begin on, sixteen pixels a step, for as long as
// every pixel of a step has a source and all its taps inside the image;
// returns where it stopped (the first pixel of the step it could not take,
// or of the last, short one). The source's rows must be addressable by
// 32-bit offsets and its step below 32768 bytes.
template <typename T>
int grey_cubic_avx512(const cv::Mat& source, const cv::Vec2s* xy, const std::uint16_t* fraction,
                      const std::uint8_t* outside, T* out, int x_begin, int width);

}  // namespace rectify
