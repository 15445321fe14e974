/*
 * Per-axis coefficients for the separable kernels: the cubic or the Lanczos taps for one fraction,
 * which Weights tabulates for the 32 fractions.
 */
#include "imaging/separable_taps.hpp"

#include <cfloat>
#include <cmath>

namespace rectify::separable_taps {

void cubic_coefficients(float x, float* w) {
    const float a = -0.75f;
    w[0] = ((a * (x + 1) - 5 * a) * (x + 1) + 8 * a) * (x + 1) - 4 * a;
    w[1] = ((a + 2) * x - (a + 3)) * x * x + 1;
    w[2] = ((a + 2) * (1 - x) - (a + 3)) * (1 - x) * (1 - x) + 1;
    // The last tap takes whatever the other three leave, so the four sum to one.
    w[3] = 1.f - w[0] - w[1] - w[2];
}

void lanczos_coefficients(float x, float* w) {
    // At a zero fraction, tap 3's y is zero and would divide by zero, so the taps become the
    // identity on tap 3.
    if (x < FLT_EPSILON) {
        std::fill(w, w + 8, 0.0f);
        w[3] = 1.0f;
        return;
    }
    // sin(pi (x + 3 - i) / 4) for tap i from one sine and cosine.
    constexpr double s45 = 0.70710678118654752440084436210485;
    constexpr double turn[8][2] = {{1, 0},   {-s45, -s45}, {0, 1},  {s45, -s45},
                                   {-1, 0},  {s45, s45},   {0, -1}, {-s45, s45}};
    const double y0 = -(x + 3) * CV_PI * 0.25, s0 = std::sin(y0), c0 = std::cos(y0);
    float sum = 0;
    for (int i = 0; i < 8; ++i) {
        const double y = -(x + 3 - i) * CV_PI * 0.25;
        w[i] = static_cast<float>((turn[i][0] * s0 + turn[i][1] * c0) / (y * y));
        sum += w[i];
    }
    // Normalised so the eight taps sum to one.
    sum = 1.f / sum;
    for (int i = 0; i < 8; ++i) {
        w[i] *= sum;
    }
}

}  // namespace rectify::separable_taps
