#pragma once
// What both paths of the separable kernels (separable.cpp) share: the image
// library's coefficients per axis, tabulated once for the 32 fractions, and
// one pixel the portable way, whose order of operations the vector path
// keeps so that both give the same bytes.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>

#include <opencv2/core.hpp>

#include "imaging/kernel_rows.hpp"

#ifdef RECTIFY_KERNELS_X86
// GCC 12's AVX-512 intrinsics leave their unused pass-through operands
// uninitialised on purpose, and then warn about it once inlined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#endif

namespace rectify::separable_taps {

// The image library's one-axis coefficients for the fraction x in [0, 1):
// cubic (a = -0.75, 4 taps) and Lanczos (8 taps).
void cubic_coefficients(float x, float* w);
void lanczos_coefficients(float x, float* w);

// Per fraction, the N coefficients down the rows (y), and across (x): each
// tap's coefficient for its C channels, a colour tap's followed by a zero
// so that it fills four floats (one 128-bit lane), the whole padded with
// zeros to whole vectors of eight.
template <int N, int C>
struct Weights {
    static constexpr int span = N * C;                 // samples of a row
    static constexpr int padded = (span + 7) / 8 * 8;  // the loads' width
    static constexpr int lane = C == 1 ? 1 : 4;        // floats of a tap across
    static constexpr int across = (N * lane + 7) / 8 * 8;
    float y[32][N];
    alignas(32) float x[32][across];
    Weights() {
        for (int f = 0; f < 32; ++f) {
            const float t = f * (1.0f / 32);
            N == 4 ? cubic_coefficients(t, y[f]) : lanczos_coefficients(t, y[f]);
            for (int k = 0; k < across; ++k) {
                x[f][k] = k < N * lane && k % lane < C ? y[f][k / lane] : 0.0f;
            }
        }
    }
};

template <int N, int C>
const Weights<N, C>& weights() {
    static const Weights<N, C> table;
    return table;
}

template <typename T>
inline T saturate(float sum) {
    return static_cast<T>(std::clamp(cvRound(sum), 0, int{std::numeric_limits<T>::max()}));
}

// The weighted sums across of column sums `column` (tap t's channel c at
// t * C + c), rounded and saturated: the end of both paths. Each channel's
// N products are summed as a tree, halves first (tap t with tap t + N / 2,
// and so on), as the vector path does.
template <typename T, int N, int C>
inline void finish(const float* column, const float* wx, T* out) {
    constexpr int lane = Weights<N, C>::lane;
    for (int c = 0; c < C; ++c) {
        float p[N];
        for (int t = 0; t < N; ++t) {
            p[t] = column[t * C + c] * wx[t * lane + c];
        }
        for (int half = N / 2; half > 0; half /= 2) {
            for (int k = 0; k < half; ++k) {
                p[k] += p[k + half];
            }
        }
        out[c] = saturate<T>(p[0]);
    }
}

// One pixel, every sample clamped into the image. x0, y0: the top-left tap.
// The column sums start at zero, so the first row's products enter them
// exactly, as the vector path, which starts from those products, has them.
template <typename T, int N, int C>
void pixel(const cv::Mat& source, int x0, int y0, int fraction, T* out) {
    const Weights<N, C>& w = weights<N, C>();
    const float* wy = w.y[fraction >> 5];
    int xs[N];
    for (int t = 0; t < N; ++t) {
        xs[t] = std::clamp(x0 + t, 0, source.cols - 1) * C;
    }
    float column[Weights<N, C>::padded] = {};
    for (int r = 0; r < N; ++r) {
        const T* row = source.ptr<T>(std::clamp(y0 + r, 0, source.rows - 1));
        for (int t = 0; t < N; ++t) {
            for (int c = 0; c < C; ++c) {
                column[t * C + c] += static_cast<float>(row[xs[t] + c]) * wy[r];
            }
        }
    }
    finish<T, N, C>(column, w.x[fraction & 31], out);
}

#ifdef RECTIFY_KERNELS_X86
// The vector paths' end: the first C floats of sum rounded to the nearest
// (even) and saturated, as saturate() does, stored at out.
template <typename T, int C>
__attribute__((target("avx2"))) inline void store_rounded(__m128 sum, T* out) {
    __m128i i = _mm_cvtps_epi32(sum);
    i = sizeof(T) == 1 ? _mm_packus_epi16(_mm_packs_epi32(i, i), i) : _mm_packus_epi32(i, i);
    const auto low = static_cast<std::uint32_t>(_mm_cvtsi128_si32(i));
    if constexpr (C == 1) {
        out[0] = static_cast<T>(low);
    } else if constexpr (sizeof(T) == 1) {
        const auto two = static_cast<std::uint16_t>(low);
        std::memcpy(out, &two, sizeof two);
        out[2] = static_cast<T>(low >> 16);
    } else {
        std::memcpy(out, &low, sizeof low);
        out[2] = static_cast<T>(_mm_extract_epi16(i, 2));
    }
}
#endif

}  // namespace rectify::separable_taps
