/*
 * Computes quantiles by sorting a copy and interpolating linearly, the scaled MAD as 1.4826 times
 * the median absolute deviation, and Huber's weights.
 */
#include "checking/robust.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace rectify {

double quantile(std::vector<double> values, double q) {
    if (values.empty()) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    std::sort(values.begin(), values.end());
    // For example, five values with q = 0.9 give at = 3.6, so the result is v[3] + 0.6 (v[4] -
    // v[3]).
    const double at = std::clamp(q, 0.0, 1.0) * static_cast<double>(values.size() - 1);
    const auto below = static_cast<std::size_t>(std::floor(at));
    const std::size_t above = std::min(below + 1, values.size() - 1);
    const double t = at - static_cast<double>(below);
    return values[below] + t * (values[above] - values[below]);
}

double scaled_mad(const std::vector<double>& values, double centre) {
    std::vector<double> deviations;
    deviations.reserve(values.size());
    for (const double v : values) {
        deviations.push_back(std::abs(v - centre));
    }
    return 1.4826 * quantile(std::move(deviations), 0.5);
}

double huber_weight(double residual, double scale) {
    const double k = 1.345 * scale;
    const double a = std::abs(residual);
    // For example, with scale 1 the limit k is 1.345, so a residual of 2.69 gets weight 0.5.
    return a <= k ? 1.0 : k / a;
}

}  // namespace rectify
