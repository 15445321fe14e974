#include "imaging/separable.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "imaging/kernel_rows.hpp"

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

// Four samples from p as floats.
template <typename T>
__attribute__((target("avx2"))) inline __m128 load4(const T* p) {
    if constexpr (sizeof(T) == 1) {
        std::int32_t four;
        std::memcpy(&four, p, sizeof four);
        return _mm_cvtepi32_ps(_mm_cvtepu8_epi32(_mm_cvtsi32_si128(four)));
    } else {
        return _mm_cvtepi32_ps(
            _mm_cvtepu16_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
    }
}

template <typename T>
inline const T* next_row(const T* row, std::size_t step) {
    return reinterpret_cast<const T*>(reinterpret_cast<const std::uint8_t*>(row) + step);
}

// The first C floats of sum rounded to the nearest (even) and saturated, as
// saturate() does, stored at out.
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

// How a colour row's samples go into vectors: tap 2v + h of the row to lane
// h of vector v, its three channels in the lane's first three floats and a
// zero in the fourth. Each load is 16 bytes broadcast to both lanes, at
// `offset` bytes into the row (within the row's `padded` samples), then
// byte-shuffled by `mask`. 16-bit: one load per vector, each sample
// zero-extended to 32 bits. 8-bit: one load per two vectors, vector 2u's
// sample in the low 16 bits of a 32-bit element and 2u + 1's in the high.
template <typename T, int N>
struct Spread {
    static constexpr int vectors = N / 2;
    static constexpr int loads = sizeof(T) == 1 ? vectors / 2 : vectors;
    int offset[loads] = {};
    alignas(32) std::uint8_t mask[loads][32] = {};
    constexpr Spread() {
        constexpr int bytes = Weights<N, 3>::padded * int{sizeof(T)};
        constexpr int taps = sizeof(T) == 1 ? 4 : 2;  // per load
        for (int l = 0; l < loads; ++l) {
            offset[l] = std::min(3 * taps * l * int{sizeof(T)}, bytes - 16);
            for (int k = 0; k < 32; ++k) {
                const int h = k / 16, c = k / 4 % 4, b = k % 4;
                const int tap = taps * l + h + (b < 2 ? 0 : 2);
                const int byte = (3 * tap + c) * int{sizeof(T)} - offset[l];
                const bool used = c < 3 && (sizeof(T) == 1 ? b % 2 == 0 : b < 2);
                mask[l][k] = static_cast<std::uint8_t>(used ? byte + b % int{sizeof(T)} : 0x80);
            }
        }
    }
};

template <typename T, int N>
constexpr Spread<T, N> spread{};

template <typename T, int N>
__attribute__((target("avx2"))) inline void spread_row(const T* row, __m256* samples) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(row);
    for (int l = 0; l < Spread<T, N>::loads; ++l) {
        const __m256i loaded = _mm256_broadcastsi128_si256(
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + spread<T, N>.offset[l])));
        const __m256i i = _mm256_shuffle_epi8(
            loaded, _mm256_load_si256(reinterpret_cast<const __m256i*>(spread<T, N>.mask[l])));
        if constexpr (sizeof(T) == 1) {
            samples[2 * l] = _mm256_cvtepi32_ps(_mm256_and_si256(i, _mm256_set1_epi32(0xffff)));
            samples[2 * l + 1] = _mm256_cvtepi32_ps(_mm256_srli_epi32(i, 16));
        } else {
            samples[l] = _mm256_cvtepi32_ps(i);
        }
    }
}

// Colour: the column sums down the rows, one tap to a lane, multiplied by
// the coefficients across, then finish's tree: the vectors halves first,
// then the two lanes.
template <typename T, int N>
__attribute__((target("avx2"))) inline void colour_pixel(const T* row, std::size_t step,
                                                         const float* wy, const float* wx,
                                                         T* out) {
    constexpr int V = N / 2;
    __m256 column[V], samples[V];
    spread_row<T, N>(row, samples);
    for (int v = 0; v < V; ++v) {
        column[v] = _mm256_mul_ps(samples[v], _mm256_set1_ps(wy[0]));
    }
    for (int r = 1; r < N; ++r) {
        row = next_row(row, step);
        spread_row<T, N>(row, samples);
        const __m256 weight = _mm256_set1_ps(wy[r]);
        for (int v = 0; v < V; ++v) {
            column[v] = _mm256_add_ps(column[v], _mm256_mul_ps(samples[v], weight));
        }
    }
    for (int v = 0; v < V; ++v) {
        column[v] = _mm256_mul_ps(column[v], _mm256_load_ps(wx + 8 * v));
    }
    for (int half = V / 2; half > 0; half /= 2) {
        for (int k = 0; k < half; ++k) {
            column[k] = _mm256_add_ps(column[k], column[k + half]);
        }
    }
    store_rounded<T, 3>(
        _mm_add_ps(_mm256_castps256_ps128(column[0]), _mm256_extractf128_ps(column[0], 1)), out);
}

// Grey: the column sums down the rows in one vector, then finish's tree.
template <typename T, int N>
__attribute__((target("avx2"))) inline void grey_pixel(const T* row, std::size_t step,
                                                       const float* wy, const float* wx,
                                                       T* out) {
    __m128 a;
    if constexpr (N == 4) {
        __m128 column = _mm_mul_ps(load4(row), _mm_set1_ps(wy[0]));
        for (int r = 1; r < N; ++r) {
            row = next_row(row, step);
            column = _mm_add_ps(column, _mm_mul_ps(load4(row), _mm_set1_ps(wy[r])));
        }
        a = _mm_mul_ps(column, _mm_load_ps(wx));
    } else {
        __m256 column = _mm256_mul_ps(load8(row), _mm256_set1_ps(wy[0]));
        for (int r = 1; r < N; ++r) {
            row = next_row(row, step);
            column = _mm256_add_ps(column, _mm256_mul_ps(load8(row), _mm256_set1_ps(wy[r])));
        }
        const __m256 p = _mm256_mul_ps(column, _mm256_load_ps(wx));
        a = _mm_add_ps(_mm256_castps256_ps128(p), _mm256_extractf128_ps(p, 1));
    }
    const __m128 b = _mm_add_ps(a, _mm_movehl_ps(a, a));
    store_rounded<T, 1>(_mm_add_ss(b, _mm_shuffle_ps(b, b, 1)), out);
}

// A pixel's rows by vector loads, each wholly inside its row (within the
// `padded` samples from the pixel's first); pixels nearer the edges go the
// portable way.
template <typename T, int N, int C>
__attribute__((target("avx2"))) void row_avx2(const cv::Mat& source, const cv::Vec2s* xy,
                                              const std::uint16_t* fraction,
                                              const std::uint8_t* outside, T* out, int width) {
    using W = Weights<N, C>;
    const W& w = weights<N, C>();
    const int x_limit = source.cols - (W::padded + C - 1) / C, y_limit = source.rows - N;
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
        const float* wx = w.x[fraction[x] & 31];
        if constexpr (C == 1) {
            grey_pixel<T, N>(row, step, wy, wx, out + x);
        } else {
            colour_pixel<T, N>(row, step, wy, wx, out + C * x);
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
    for_each_table_row<T>(table, fractions, outside, output, y_begin, y_end,
                          [&](const cv::Vec2s* xy, const std::uint16_t* fraction,
                              const std::uint8_t* skip, T* out) {
#ifdef RECTIFY_SEPARABLE_X86
                              if (vector) {
                                  return row_avx2<T, N, C>(source, xy, fraction, skip, out,
                                                           table.cols);
                              }
#endif
                              row_portable<T, N, C>(source, xy, fraction, skip, out, table.cols);
                          });
}

template <int N>
void rows_of(const cv::Mat& source, const cv::Mat& table, const cv::Mat& fractions,
             const cv::Mat& outside, cv::Mat& output, int y_begin, int y_end, bool vector) {
    const bool known = with_sample_type(source.type(), [&](auto sample, auto channels) {
        rows<decltype(sample), N, decltype(channels)::value>(source, table, fractions, outside, output,
                                                  y_begin, y_end, vector);
    });
    if (!known) {
        CV_Error(cv::Error::StsUnsupportedFormat, "separable_rows: 8- or 16-bit, 1 or 3 channels");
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
