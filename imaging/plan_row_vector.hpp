#pragma once
// One row of a sampling plan from the maps' row, eight pixels at a time with
// AVX2, or sixteen with AVX-512 where the processor has it (chosen at run
// time): cv::convertMaps' fixed-point CV_16SC2 and CV_16UC1 entries, bit for
// bit, the no-source bit set in the fractions of pixels without a source.

#include <cstdint>

#include <opencv2/core.hpp>

namespace rectify {

bool plan_row_avx2_available();

// Pixels 0 .. 8 * floor(width / 8) - 1; returns how many it wrote. A pixel
// has a source when 0 <= u <= right and 0 <= v <= bottom; `sourced` gains
// how many of the written pixels have one. no_source: the fractions' flag.
int plan_row_avx2(const float* u, const float* v, int width, float right, float bottom,
                  std::uint16_t no_source, cv::Vec2s* table, std::uint16_t* fractions,
                  long long& sourced);

// The same with AVX-512 (F, BW and VL): pixels 0 .. 16 * floor(width / 16) - 1.
bool plan_row_avx512_available();
int plan_row_avx512(const float* u, const float* v, int width, float right, float bottom,
                    std::uint16_t no_source, cv::Vec2s* table, std::uint16_t* fractions,
                    long long& sourced);

}  // namespace rectify
