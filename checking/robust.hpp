#pragma once
// Robust statistics the checks share: quantiles, the scaled median absolute
// deviation, and Huber's weights for iteratively reweighted least squares.

#include <vector>

namespace rectify {

// The q-quantile (0..1) of the values, linearly interpolated between order
// statistics (0.5: the median); NaN for no values.
double quantile(std::vector<double> values, double q);

// 1.4826 times the median of |v - centre|: the standard deviation for
// normally distributed values.
double scaled_mad(const std::vector<double>& values, double centre);

// The smallest scale (pixels) a robust step takes, so residuals that all
// agree to the last bit do not make every weight or limit zero.
inline constexpr double kMinScale = 0.01;

// Huber's weight of a residual on a scale: 1 within 1.345 scales, falling
// as 1 / |r| beyond.
double huber_weight(double residual, double scale);

}  // namespace rectify
