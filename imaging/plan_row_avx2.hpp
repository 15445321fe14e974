#pragma once
// One row of a sampling plan from the maps' row, eight pixels at a time with
// AVX2 (chosen at run time): cv::convertMaps' fixed-point CV_16SC2 and
// CV_16UC1 entries, bit for bit, the outside flags and the mask.

#include <cstdint>

#include <opencv2/core.hpp>

namespace rectify {

bool plan_row_avx2_available();

// Pixels 0 .. 8 * floor(width / 8) - 1; returns how many it wrote. A pixel
// is inside when 0 <= u <= right and 0 <= v <= bottom. mask may be null.
int plan_row_avx2(const float* u, const float* v, int width, float right, float bottom,
                  cv::Vec2s* table, std::uint16_t* fractions, std::uint8_t* outside,
                  std::uint8_t* mask);

}  // namespace rectify
