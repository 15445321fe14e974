#include "imaging/separable.hpp"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>

#include "imaging/kernel_rows.hpp"
#include "imaging/separable_wide.hpp"
#include "imaging/separable_taps.hpp"

#ifdef RECTIFY_KERNELS_X86
#include <immintrin.h>
#endif

namespace rectify {
namespace {

using namespace separable_taps;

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

#ifdef RECTIFY_KERNELS_X86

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

// Pixels x_begin .. x_end - 1, each one's rows by vector loads, each wholly
// inside its row (within the `padded` samples from the pixel's first);
// pixels nearer the edges go the portable way.
template <typename T, int N, int C>
__attribute__((target("avx2"))) void pixels_avx2(const cv::Mat& source, const cv::Vec2s* xy,
                                                 const std::uint16_t* fraction,
                                                 const std::uint8_t* outside, T* out,
                                                 int x_begin, int x_end) {
    using W = Weights<N, C>;
    const W& w = weights<N, C>();
    const int x_limit = source.cols - (W::padded + C - 1) / C, y_limit = source.rows - N;
    const std::uint8_t* base = source.ptr<std::uint8_t>();
    const std::size_t step = source.step[0];
    for (int x = x_begin; x < x_end; ++x) {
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
}

// Grey cubic, eight pixels a step, one to a 32-bit lane: each of the four
// rows' four taps by one gather (two for 16-bit samples), the coefficients
// by gathers from the tables, then grey_pixel's operations in its order,
// so the same bytes. Steps with a pixel nearer the edges than the loads
// allow, or outside, go pixel by pixel.
template <typename T>
__attribute__((target("avx2"))) int grey_cubic_steps(const cv::Mat& source, const cv::Vec2s* xy,
                                                     const std::uint16_t* fraction,
                                                     const std::uint8_t* outside, T* out,
                                                     int width) {
    const Weights<4, 1>& w = weights<4, 1>();
    const int step = static_cast<int>(source.step[0]);
    const auto* base = reinterpret_cast<const int*>(source.ptr<std::uint8_t>());
    const __m256i x_limit = _mm256_set1_epi32(source.cols - 4);
    const __m256i y_limit = _mm256_set1_epi32(source.rows - 4);
    const __m256i low = _mm256_set1_epi32(sizeof(T) == 1 ? 0xff : 0xffff);
    const __m256i madd_step = _mm256_set1_epi32(
        static_cast<int>((static_cast<unsigned>(step) << 16) | static_cast<unsigned>(sizeof(T))));
    int x = 0;
    for (; x + 8 <= width; x += 8) {
        std::uint64_t flags;
        std::memcpy(&flags, outside + x, sizeof flags);
        const __m256i pairs = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xy + x));
        // The top-left tap, one up and one left of the table's pixel.
        const __m256i corner = _mm256_add_epi16(pairs, _mm256_set1_epi16(-1));
        const __m256i x0 = _mm256_srai_epi32(_mm256_slli_epi32(corner, 16), 16);
        const __m256i y0 = _mm256_srai_epi32(corner, 16);
        const __m256i zero = _mm256_setzero_si256();
        const __m256i beyond =
            _mm256_or_si256(_mm256_or_si256(_mm256_cmpgt_epi32(zero, x0),
                                            _mm256_cmpgt_epi32(zero, y0)),
                            _mm256_or_si256(_mm256_cmpgt_epi32(x0, x_limit),
                                            _mm256_cmpgt_epi32(y0, y_limit)));
        if (flags != 0 || !_mm256_testz_si256(beyond, beyond)) {
            pixels_avx2<T, 4, 1>(source, xy, fraction, outside, out, x, x + 8);
            continue;
        }
        // x0 * sizeof(T) + step * y0 in one multiply-add of the 16-bit pairs.
        const __m256i offset = _mm256_madd_epi16(corner, madd_step);
        const __m256i f = _mm256_and_si256(
            _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(fraction + x))),
            _mm256_set1_epi32(1023));
        const __m256i fy4 = _mm256_slli_epi32(_mm256_srli_epi32(f, 5), 2);
        const __m256i fx8 = _mm256_slli_epi32(_mm256_and_si256(f, _mm256_set1_epi32(31)), 3);
        __m256 column[4];
        for (int r = 0; r < 4; ++r) {
            const __m256i at = _mm256_add_epi32(offset, _mm256_set1_epi32(r * step));
            const __m256 wy = _mm256_i32gather_ps(&w.y[0][0], _mm256_add_epi32(fy4, _mm256_set1_epi32(r)), 4);
            __m256i words[2];
            words[0] = _mm256_i32gather_epi32(base, at, 1);
            if constexpr (sizeof(T) == 2) {
                words[1] = _mm256_i32gather_epi32(base, _mm256_add_epi32(at, _mm256_set1_epi32(4)), 1);
            }
            for (int t = 0; t < 4; ++t) {
                constexpr int per_word = 4 / static_cast<int>(sizeof(T));
                const __m256i word = words[t / per_word];
                const int shift = 8 * static_cast<int>(sizeof(T)) * (t % per_word);
                const __m256 sample = _mm256_cvtepi32_ps(
                    _mm256_and_si256(_mm256_srli_epi32(word, shift), low));
                const __m256 product = _mm256_mul_ps(sample, wy);
                column[t] = r == 0 ? product : _mm256_add_ps(column[t], product);
            }
        }
        __m256 p[4];
        for (int t = 0; t < 4; ++t) {
            p[t] = _mm256_mul_ps(column[t], _mm256_i32gather_ps(&w.x[0][0], _mm256_add_epi32(fx8, _mm256_set1_epi32(t)), 4));
        }
        const __m256 sum = _mm256_add_ps(_mm256_add_ps(p[0], p[2]), _mm256_add_ps(p[1], p[3]));
        // Rounded to the nearest (even) and saturated, as store_rounded does.
        const __m256i rounded = _mm256_cvtps_epi32(sum);
        const __m128i lo = _mm256_castsi256_si128(rounded), hi = _mm256_extracti128_si256(rounded, 1);
        if constexpr (sizeof(T) == 1) {
            const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(lo, hi), _mm_setzero_si128());
            _mm_storel_epi64(reinterpret_cast<__m128i*>(out + x), bytes);
        } else {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), _mm_packus_epi32(lo, hi));
        }
    }
    return x;
}

// A row: grey cubic eight pixels a step where it can, the rest pixel by
// pixel.
template <typename T, int N, int C>
__attribute__((target("avx2"))) void row_avx2(const cv::Mat& source, const cv::Vec2s* xy,
                                              const std::uint16_t* fraction,
                                              const std::uint8_t* outside, T* out, int width,
                                              bool widest) {
    if constexpr (C == 3) {
        if (widest) {
            colour_pixels_avx512<T, N>(source, xy, fraction, outside, out, 0, width);
            return;
        }
    }
    int x = 0;
    if constexpr (C == 1 && N == 4) {
        // Offsets are 32-bit, and a row's step a 16-bit multiplier.
        if (source.step[0] < 32768 &&
            static_cast<long long>(source.rows) * static_cast<long long>(source.step[0]) < INT_MAX) {
            // Sixteen at a time where AVX-512 takes them; a step it cannot
            // take goes eight by eight.
            while (widest) {
                x = grey_cubic_avx512<T>(source, xy, fraction, outside, out, x, width);
                if (x + 16 > width) {
                    break;
                }
                x += grey_cubic_steps<T>(source, xy + x, fraction + x, outside + x, out + x, 16);
            }
            x += grey_cubic_steps<T>(source, xy + x, fraction + x, outside + x, out + x, width - x);
        }
    }
    pixels_avx2<T, N, C>(source, xy, fraction, outside, out, x, width);
    _mm256_zeroupper();
}

#endif

template <typename T, int N, int C>
void rows(const cv::Mat& source, const cv::Mat& table, const cv::Mat& fractions,
          const cv::Mat& outside, cv::Mat& output, int y_begin, int y_end, bool vector_instructions,
          bool widest_vectors) {
#ifdef RECTIFY_KERNELS_X86
    const bool vector = vector_instructions && processor_has_avx2();
    const bool widest = vector && widest_vectors && processor_has_avx512bw();
#else
    (void)widest_vectors;
    const bool vector = false;
    (void)vector_instructions;
#endif
    for_each_table_row<T>(table, fractions, outside, output, y_begin, y_end,
                          [&](const cv::Vec2s* xy, const std::uint16_t* fraction,
                              const std::uint8_t* skip, T* out) {
#ifdef RECTIFY_KERNELS_X86
                              if (vector) {
                                  return row_avx2<T, N, C>(source, xy, fraction, skip, out,
                                                           table.cols, widest);
                              }
#endif
                              row_portable<T, N, C>(source, xy, fraction, skip, out, table.cols);
                          });
}

template <int N>
void rows_of(const cv::Mat& source, const cv::Mat& table, const cv::Mat& fractions,
             const cv::Mat& outside, cv::Mat& output, int y_begin, int y_end, bool vector,
             bool widest) {
    const bool known = with_sample_type(source.type(), [&](auto sample, auto channels) {
        rows<decltype(sample), N, decltype(channels)::value>(source, table, fractions, outside, output,
                                                  y_begin, y_end, vector, widest);
    });
    if (!known) {
        CV_Error(cv::Error::StsUnsupportedFormat, "separable_rows: 8- or 16-bit, 1 or 3 channels");
    }
}

}  // namespace

void separable_rows(const cv::Mat& source, const cv::Mat& table, const cv::Mat& fractions,
                    const cv::Mat& outside, cv::Mat& output, int y_begin, int y_end, int taps,
                    bool vector_instructions, bool widest_vectors) {
    CV_Assert(table.type() == CV_16SC2 && fractions.type() == CV_16UC1 &&
              output.type() == source.type() && (taps == 4 || taps == 8));
    if (taps == 4) {
        rows_of<4>(source, table, fractions, outside, output, y_begin, y_end, vector_instructions,
                   widest_vectors);
    } else {
        rows_of<8>(source, table, fractions, outside, output, y_begin, y_end, vector_instructions,
                   widest_vectors);
    }
}

}  // namespace rectify
