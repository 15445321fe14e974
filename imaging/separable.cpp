#include "imaging/separable.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define RECTIFY_SEPARABLE_X86 1
#endif

namespace rectify {
namespace {

// The image library's one-axis coefficients for the fraction x in [0, 1).
void cubic_coefficients(float x, float* w) {
    const float a = -0.75f;
    w[0] = ((a * (x + 1) - 5 * a) * (x + 1) + 8 * a) * (x + 1) - 4 * a;
    w[1] = ((a + 2) * x - (a + 3)) * x * x + 1;
    w[2] = ((a + 2) * (1 - x) - (a + 3)) * (1 - x) * (1 - x) + 1;
    w[3] = 1.f - w[0] - w[1] - w[2];
}

void lanczos_coefficients(float x, float* w) {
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
    sum = 1.f / sum;
    for (int i = 0; i < 8; ++i) {
        w[i] *= sum;
    }
}

// Per fraction, the N coefficients down the rows (y), and across (x) each
// repeated for the C channels of a tap and padded with zeros to whole
// vectors of eight.
template <int N, int C>
struct Weights {
    static constexpr int span = N * C;                 // samples of a row
    static constexpr int padded = (span + 7) / 8 * 8;  // the loads' width
    float y[32][N];
    alignas(32) float x[32][padded];
    Weights() {
        for (int f = 0; f < 32; ++f) {
            const float t = f * (1.0f / 32);
            N == 4 ? cubic_coefficients(t, y[f]) : lanczos_coefficients(t, y[f]);
            for (int k = 0; k < padded; ++k) {
                x[f][k] = k < span ? y[f][k / C] : 0.0f;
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

// The weighted sums across of column sums `column` (padded floats, zeros
// past the span), rounded and saturated: the end of both paths. Grey: the
// eight products summed as a tree, halves first, as the vector path does;
// colour: each channel's taps in turn.
template <typename T, int N, int C>
inline void finish(const float* column, const float* wx, T* out) {
    if constexpr (C == 1) {
        float p[8];
        for (int k = 0; k < 8; ++k) {
            p[k] = column[k] * wx[k];
        }
        float a[4];
        for (int k = 0; k < 4; ++k) {
            a[k] = p[k] + p[k + 4];
        }
        out[0] = saturate<T>((a[0] + a[2]) + (a[1] + a[3]));
    } else {
        for (int c = 0; c < C; ++c) {
            float sum = 0;
            for (int t = 0; t < N; ++t) {
                sum += column[t * C + c] * wx[t * C + c];
            }
            out[c] = saturate<T>(sum);
        }
    }
}

// One pixel, every sample clamped into the image. x0, y0: the top-left tap.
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

template <typename T, int N, int C>
void row_portable(const cv::Mat& source, const cv::Vec2s* xy, const std::uint16_t* fraction,
                  const std::uint8_t* outside, T* out, int width) {
    for (int x = 0; x < width; ++x) {
        if (!outside[x]) {
            pixel<T, N, C>(source, xy[x][0] - (N / 2 - 1), xy[x][1] - (N / 2 - 1), fraction[x],
                           out + C * x);
        }
    }
}

#ifdef RECTIFY_SEPARABLE_X86

bool processor_has_avx2() {
    return __builtin_cpu_supports("avx2");
}

// Eight samples from p as floats.
template <typename T>
__attribute__((target("avx2"))) inline __m256 load8(const T* p) {
    if constexpr (sizeof(T) == 1) {
        return _mm256_cvtepi32_ps(
            _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
    } else {
        return _mm256_cvtepi32_ps(
            _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))));
    }
}

// A pixel's rows as whole vectors of eight samples, each load wholly inside
// its row; the others go the portable way.
template <typename T, int N, int C>
__attribute__((target("avx2"))) void row_avx2(const cv::Mat& source, const cv::Vec2s* xy,
                                              const std::uint16_t* fraction,
                                              const std::uint8_t* outside, T* out, int width) {
    using W = Weights<N, C>;
    constexpr int vectors = W::padded / 8;
    const W& w = weights<N, C>();
    const int x_limit = (source.cols * C - W::padded) / C, y_limit = source.rows - N;
    const std::uint8_t* base = source.ptr<std::uint8_t>();
    const std::size_t step = source.step[0];
    for (int x = 0; x < width; ++x) {
        if (outside[x]) {
            continue;
        }
        const int x0 = xy[x][0] - (N / 2 - 1), y0 = xy[x][1] - (N / 2 - 1);
        if (x0 < 0 || y0 < 0 || x0 > x_limit || y0 > y_limit) {
            pixel<T, N, C>(source, x0, y0, fraction[x], out + C * x);
            continue;
        }
        const float* wy = w.y[fraction[x] >> 5];
        const T* row = reinterpret_cast<const T*>(base + y0 * step) + x0 * C;
        __m256 column[vectors];
        for (int v = 0; v < vectors; ++v) {
            column[v] = _mm256_setzero_ps();
        }
        for (int r = 0; r < N; ++r) {
            const __m256 weight = _mm256_set1_ps(wy[r]);
            for (int v = 0; v < vectors; ++v) {
                column[v] = _mm256_add_ps(column[v], _mm256_mul_ps(load8(row + 8 * v), weight));
            }
            row = reinterpret_cast<const T*>(reinterpret_cast<const std::uint8_t*>(row) + step);
        }
        if constexpr (C == 1) {
            // finish's tree: halves, then pairs two apart, then the last two.
            const __m256 p = _mm256_mul_ps(column[0], _mm256_load_ps(w.x[fraction[x] & 31]));
            const __m128 a = _mm_add_ps(_mm256_castps256_ps128(p), _mm256_extractf128_ps(p, 1));
            const __m128 b = _mm_add_ps(a, _mm_movehl_ps(a, a));
            const __m128 sum = _mm_add_ss(b, _mm_shuffle_ps(b, b, 1));
            out[x] = saturate<T>(_mm_cvtss_f32(sum));
        } else {
            alignas(32) float sums[W::padded];
            for (int v = 0; v < vectors; ++v) {
                _mm256_store_ps(sums + 8 * v, column[v]);
            }
            finish<T, N, C>(sums, w.x[fraction[x] & 31], out + C * x);
        }
    }
    _mm256_zeroupper();
}

#endif

template <typename T, int N, int C>
void rows(const cv::Mat& source, const cv::Mat& table, const cv::Mat& fractions,
          const cv::Mat& outside, cv::Mat& output, int y_begin, int y_end, bool vector_instructions) {
#ifdef RECTIFY_SEPARABLE_X86
    const bool vector = vector_instructions && processor_has_avx2();
#else
    const bool vector = false;
    (void)vector_instructions;
#endif
    for (int y = y_begin; y < y_end; ++y) {
        const auto* xy = table.ptr<cv::Vec2s>(y);
        const auto* fraction = fractions.ptr<std::uint16_t>(y);
        const auto* skip = outside.ptr<std::uint8_t>(y);
        T* out = output.ptr<T>(y);
#ifdef RECTIFY_SEPARABLE_X86
        if (vector) {
            row_avx2<T, N, C>(source, xy, fraction, skip, out, table.cols);
            continue;
        }
#endif
        row_portable<T, N, C>(source, xy, fraction, skip, out, table.cols);
    }
}

template <int N>
void rows_of(const cv::Mat& source, const cv::Mat& table, const cv::Mat& fractions,
             const cv::Mat& outside, cv::Mat& output, int y_begin, int y_end, bool vector) {
    switch (source.type()) {
        case CV_8UC1:
            return rows<std::uint8_t, N, 1>(source, table, fractions, outside, output, y_begin,
                                            y_end, vector);
        case CV_8UC3:
            return rows<std::uint8_t, N, 3>(source, table, fractions, outside, output, y_begin,
                                            y_end, vector);
        case CV_16UC1:
            return rows<std::uint16_t, N, 1>(source, table, fractions, outside, output, y_begin,
                                             y_end, vector);
        case CV_16UC3:
            return rows<std::uint16_t, N, 3>(source, table, fractions, outside, output, y_begin,
                                             y_end, vector);
        default:
            CV_Error(cv::Error::StsUnsupportedFormat,
                     "separable_rows: 8- or 16-bit, 1 or 3 channels");
    }
}

}  // namespace

void separable_rows(const cv::Mat& source, const cv::Mat& table, const cv::Mat& fractions,
                    const cv::Mat& outside, cv::Mat& output, int y_begin, int y_end, int taps,
                    bool vector_instructions) {
    CV_Assert(table.type() == CV_16SC2 && fractions.type() == CV_16UC1 &&
              output.type() == source.type() && (taps == 4 || taps == 8));
    if (taps == 4) {
        rows_of<4>(source, table, fractions, outside, output, y_begin, y_end, vector_instructions);
    } else {
        rows_of<8>(source, table, fractions, outside, output, y_begin, y_end, vector_instructions);
    }
}

}  // namespace rectify
