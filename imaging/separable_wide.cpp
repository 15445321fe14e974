#include "imaging/separable_wide.hpp"

#include "imaging/kernel_rows.hpp"
#include "imaging/separable_taps.hpp"  // and the vector intrinsics

namespace rectify {

#ifdef RECTIFY_KERNELS_X86

namespace {

using namespace separable_taps;

#define AVX512 __attribute__((target("avx512f,avx512bw,avx512vl,avx2")))

// How a colour row's taps go into registers: register z takes taps
// 4z .. 4z + 3, tap 4z + j in lane j, its three channels in the lane's first
// three 32-bit elements and a zero in the fourth. 8-bit: 16 bytes loaded at
// `offset` bytes into the row and broadcast to the four lanes, then picked
// by a byte shuffle (`pick`, 0x80 for a zero). 16-bit: 32 bytes loaded at
// `offset`, then picked by a 16-bit permute (`pick`, the even words), the
// odd words zero.
template <typename T, int N>
struct WideSpread {
    static constexpr int registers = N / 4;
    int offset[registers] = {};
    alignas(64) std::uint8_t pick[registers][64] = {};
    constexpr WideSpread() {
        constexpr int bytes = Weights<N, 3>::padded * int{sizeof(T)};
        constexpr int load = sizeof(T) == 1 ? 16 : 32;
        for (int z = 0; z < registers; ++z) {
            offset[z] = std::min(12 * z * int{sizeof(T)}, bytes - load);
            for (int e = 0; e < 16; ++e) {  // 32-bit element e: lane e / 4, channel e % 4
                const int j = e / 4, c = e % 4;
                const int sample = 3 * (4 * z + j) + c - offset[z] / int{sizeof(T)};
                if constexpr (sizeof(T) == 1) {
                    for (int b = 0; b < 4; ++b) {  // within the lane's copy of the 16 bytes
                        pick[z][4 * e + b] = static_cast<std::uint8_t>(c < 3 && b == 0 ? sample : 0x80);
                    }
                } else {
                    // Word 2e takes the sample, word 2e + 1 is zeroed by the mask.
                    pick[z][4 * e] = static_cast<std::uint8_t>(c < 3 ? sample : 0);
                    pick[z][4 * e + 1] = 0;
                    pick[z][4 * e + 2] = 0;
                    pick[z][4 * e + 3] = 0;
                }
            }
        }
    }
};

template <typename T, int N>
constexpr WideSpread<T, N> wide_spread{};

// Register z of a row's samples as floats.
template <typename T, int N>
AVX512 inline __m512 spread_register(const T* row, int z) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(row) + wide_spread<T, N>.offset[z];
    const __m512i pick = _mm512_load_si512(wide_spread<T, N>.pick[z]);
    __m512i samples;
    if constexpr (sizeof(T) == 1) {
        const __m512i loaded =
            _mm512_broadcast_i32x4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes)));
        samples = _mm512_shuffle_epi8(loaded, pick);
    } else {
        const __m512i loaded =
            _mm512_castsi256_si512(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes)));
        // Each lane's channels 0 to 2: words 0, 2 and 4 of its eight.
        constexpr __mmask32 channels = 0x15151515;
        samples = _mm512_maskz_permutexvar_epi16(channels, pick, loaded);
    }
    return _mm512_cvtepi32_ps(samples);
}

// One pixel: the column sums down the rows, multiplied by the coefficients
// across, then the tree of AVX2's colour pixel: taps t and t + N / 2 first,
// then the two halves of what is left, then its two lanes.
template <typename T, int N>
AVX512 inline void colour_pixel(const T* row, std::size_t step, const float* wy,
                                const float* wx, T* out) {
    constexpr int Z = N / 4;
    __m512 column[Z];
    for (int r = 0; r < N; ++r) {
        const __m512 weight = _mm512_set1_ps(wy[r]);
        for (int z = 0; z < Z; ++z) {
            const __m512 product = _mm512_mul_ps(spread_register<T, N>(row, z), weight);
            column[z] = r == 0 ? product : _mm512_add_ps(column[z], product);
        }
        row = reinterpret_cast<const T*>(reinterpret_cast<const std::uint8_t*>(row) + step);
    }
    __m512 p = _mm512_mul_ps(column[0], _mm512_loadu_ps(wx));
    if constexpr (Z == 2) {
        p = _mm512_add_ps(p, _mm512_mul_ps(column[1], _mm512_loadu_ps(wx + 16)));
    }
    const __m256 halves = _mm256_add_ps(_mm512_castps512_ps256(p),
                                        _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(p), 1)));
    store_rounded<T, 3>(
        _mm_add_ps(_mm256_castps256_ps128(halves), _mm256_extractf128_ps(halves, 1)), out);
}

template <typename T, int N>
AVX512 void pixels(const cv::Mat& source, const cv::Vec2s* xy, const std::uint16_t* fraction,
                   const std::uint8_t* outside, T* out, int x_begin, int x_end) {
    using W = Weights<N, 3>;
    const W& w = weights<N, 3>();
    const int x_limit = source.cols - (W::padded + 2) / 3, y_limit = source.rows - N;
    const std::uint8_t* base = source.ptr<std::uint8_t>();
    const std::size_t step = source.step[0];
    for (int x = x_begin; x < x_end; ++x) {
        if (outside[x]) {
            continue;
        }
        const int x0 = xy[x][0] - (N / 2 - 1), y0 = xy[x][1] - (N / 2 - 1);
        if (x0 < 0 || y0 < 0 || x0 > x_limit || y0 > y_limit) {
            pixel<T, N, 3>(source, x0, y0, fraction[x], out + 3 * x);
            continue;
        }
        const T* row = reinterpret_cast<const T*>(base + y0 * step) + x0 * 3;
        colour_pixel<T, N>(row, step, w.y[fraction[x] >> 5], w.x[fraction[x] & 31], out + 3 * x);
    }
    _mm256_zeroupper();
}

// Grey cubic's coefficients by row (down) and by tap (across), each for the
// 32 fractions in order: the tables of weights<4, 1>() turned, made once.
struct TurnedCoefficients {
    alignas(64) float down[4][32], across[4][32];
    TurnedCoefficients() {
        const Weights<4, 1>& w = weights<4, 1>();
        for (int k = 0; k < 4; ++k) {
            for (int f = 0; f < 32; ++f) {
                down[k][f] = w.y[f][k];
                across[k][f] = w.x[f][k];
            }
        }
    }
};

// Sixteen pixels' coefficients by their fractions (0 .. 31) from one row of
// 32: one permute across two registers.
AVX512 inline __m512 pick(const float* coefficients, __m512i fractions) {
    return _mm512_permutex2var_ps(_mm512_load_ps(coefficients), fractions,
                                  _mm512_load_ps(coefficients + 16));
}

// grey_cubic_steps' operations (separable.cpp) on sixteen lanes.
template <typename T>
AVX512 int grey_cubic_steps(const cv::Mat& source, const cv::Vec2s* xy,
                            const std::uint16_t* fraction, const std::uint8_t* outside, T* out,
                            int x, int width) {
    if (x + 16 > width) {
        return x;
    }
    static const TurnedCoefficients turned;
    const auto& down = turned.down;
    const auto& across = turned.across;
    const int step = static_cast<int>(source.step[0]);
    const auto* base = source.ptr<std::uint8_t>();
    const __m512i x_limit = _mm512_set1_epi32(source.cols - 4);
    const __m512i y_limit = _mm512_set1_epi32(source.rows - 4);
    const __m512i low = _mm512_set1_epi32(sizeof(T) == 1 ? 0xff : 0xffff);
    const __m512i madd_step = _mm512_set1_epi32(
        static_cast<int>((static_cast<unsigned>(step) << 16) | static_cast<unsigned>(sizeof(T))));
    for (; x + 16 <= width; x += 16) {
        const __m128i flags = _mm_loadu_si128(reinterpret_cast<const __m128i*>(outside + x));
        const __m512i pairs = _mm512_loadu_si512(xy + x);
        // The top-left tap, one up and one left of the table's pixel.
        const __m512i corner = _mm512_add_epi16(pairs, _mm512_set1_epi16(-1));
        const __m512i x0 = _mm512_srai_epi32(_mm512_slli_epi32(corner, 16), 16);
        const __m512i y0 = _mm512_srai_epi32(corner, 16);
        const __mmask16 inside = _mm512_cmpge_epi32_mask(x0, _mm512_setzero_si512()) &
                                 _mm512_cmpge_epi32_mask(y0, _mm512_setzero_si512()) &
                                 _mm512_cmple_epi32_mask(x0, x_limit) &
                                 _mm512_cmple_epi32_mask(y0, y_limit);
        if (!_mm_testz_si128(flags, flags) || inside != 0xFFFF) {
            break;
        }
        // x0 * sizeof(T) + step * y0 in one multiply-add of the 16-bit pairs.
        const __m512i offset = _mm512_madd_epi16(corner, madd_step);
        const __m512i f = _mm512_and_si512(
            _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(fraction + x))),
            _mm512_set1_epi32(1023));
        const __m512i fy = _mm512_srli_epi32(f, 5), fx = _mm512_and_si512(f, _mm512_set1_epi32(31));
        __m512 column[4];
        for (int r = 0; r < 4; ++r) {
            const __m512i at = _mm512_add_epi32(offset, _mm512_set1_epi32(r * step));
            const __m512 wy = pick(down[r], fy);
            __m512i words[2];
            words[0] = _mm512_i32gather_epi32(at, base, 1);
            if constexpr (sizeof(T) == 2) {
                words[1] = _mm512_i32gather_epi32(_mm512_add_epi32(at, _mm512_set1_epi32(4)), base, 1);
            }
            for (int t = 0; t < 4; ++t) {
                constexpr int per_word = 4 / static_cast<int>(sizeof(T));
                const __m512i word = words[t / per_word];
                const unsigned shift = 8 * static_cast<unsigned>(sizeof(T)) * (t % per_word);
                const __m512 sample = _mm512_cvtepi32_ps(
                    _mm512_and_si512(_mm512_srli_epi32(word, shift), low));
                const __m512 product = _mm512_mul_ps(sample, wy);
                column[t] = r == 0 ? product : _mm512_add_ps(column[t], product);
            }
        }
        __m512 p[4];
        for (int t = 0; t < 4; ++t) {
            p[t] = _mm512_mul_ps(column[t], pick(across[t], fx));
        }
        const __m512 sum = _mm512_add_ps(_mm512_add_ps(p[0], p[2]), _mm512_add_ps(p[1], p[3]));
        // Rounded to the nearest (even) and saturated, as store_rounded does.
        const __m512i rounded = _mm512_max_epi32(_mm512_cvtps_epi32(sum), _mm512_setzero_si512());
        if constexpr (sizeof(T) == 1) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), _mm512_cvtusepi32_epi8(rounded));
        } else {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x), _mm512_cvtusepi32_epi16(rounded));
        }
    }
    _mm256_zeroupper();
    return x;
}

}  // namespace

template <typename T>
int grey_cubic_avx512(const cv::Mat& source, const cv::Vec2s* xy, const std::uint16_t* fraction,
                      const std::uint8_t* outside, T* out, int x_begin, int width) {
    return grey_cubic_steps<T>(source, xy, fraction, outside, out, x_begin, width);
}

template <typename T, int N>
void colour_pixels_avx512(const cv::Mat& source, const cv::Vec2s* xy,
                          const std::uint16_t* fraction, const std::uint8_t* outside, T* out,
                          int x_begin, int x_end) {
    pixels<T, N>(source, xy, fraction, outside, out, x_begin, x_end);
}

#else

template <typename T>
int grey_cubic_avx512(const cv::Mat&, const cv::Vec2s*, const std::uint16_t*,
                      const std::uint8_t*, T*, int x_begin, int) {
    return x_begin;
}

template <typename T, int N>
void colour_pixels_avx512(const cv::Mat&, const cv::Vec2s*, const std::uint16_t*,
                          const std::uint8_t*, T*, int, int) {}

#endif

template void colour_pixels_avx512<std::uint8_t, 4>(const cv::Mat&, const cv::Vec2s*,
                                                    const std::uint16_t*, const std::uint8_t*,
                                                    std::uint8_t*, int, int);
template void colour_pixels_avx512<std::uint8_t, 8>(const cv::Mat&, const cv::Vec2s*,
                                                    const std::uint16_t*, const std::uint8_t*,
                                                    std::uint8_t*, int, int);
template void colour_pixels_avx512<std::uint16_t, 4>(const cv::Mat&, const cv::Vec2s*,
                                                     const std::uint16_t*, const std::uint8_t*,
                                                     std::uint16_t*, int, int);
template void colour_pixels_avx512<std::uint16_t, 8>(const cv::Mat&, const cv::Vec2s*,
                                                     const std::uint16_t*, const std::uint8_t*,
                                                     std::uint16_t*, int, int);

template int grey_cubic_avx512<std::uint8_t>(const cv::Mat&, const cv::Vec2s*,
                                             const std::uint16_t*, const std::uint8_t*,
                                             std::uint8_t*, int, int);
template int grey_cubic_avx512<std::uint16_t>(const cv::Mat&, const cv::Vec2s*,
                                              const std::uint16_t*, const std::uint8_t*,
                                              std::uint16_t*, int, int);

}  // namespace rectify
