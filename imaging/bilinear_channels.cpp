// Bilinear resampling of colour and 16-bit images through the fixed-point
// maps, with the arithmetic of the grey kernel (bilinear.cpp) per channel:
// (S00 w00 + S01 w01 + S10 w10 + S11 w11 + 512) >> 10, exact in 32 bits for
// 16-bit samples too (65535 * 1024 < 2^31). Eight pixels a step with AVX2:
// the two source pixels of a row are gathered as one to three 32-bit words
// per output pixel and split into their samples, each row's pair weighted
// by one 16-bit multiply-add, and the pixels stored by shuffles.

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "imaging/bilinear.hpp"
#include "imaging/kernel_rows.hpp"

#ifdef RECTIFY_KERNELS_X86
#include <immintrin.h>
#endif

namespace rectify {
namespace {

template <typename T, int C>
void pixel(const cv::Mat& source, int x0, int y0, int fraction, T* out) {
    const int fx = fraction & 31, fy = fraction >> 5;
    const int last_x = source.cols - 1, last_y = source.rows - 1;
    const int xa = std::clamp(x0, 0, last_x) * C, xb = std::clamp(x0 + 1, 0, last_x) * C;
    const T* row_a = source.ptr<T>(std::clamp(y0, 0, last_y));
    const T* row_b = source.ptr<T>(std::clamp(y0 + 1, 0, last_y));
    for (int c = 0; c < C; ++c) {
        const int sum = row_a[xa + c] * (32 - fx) * (32 - fy) + row_a[xb + c] * fx * (32 - fy) +
                        row_b[xa + c] * (32 - fx) * fy + row_b[xb + c] * fx * fy;
        out[c] = static_cast<T>((sum + 512) >> 10);
    }
}

template <typename T, int C>
void row_portable(const cv::Mat& source, const cv::Vec2s* xy, const std::uint16_t* fraction,
                  const std::uint8_t* outside, T* out, int x_begin, int width) {
    for (int x = x_begin; x < width; ++x) {
        if (!outside[x]) {
            pixel<T, C>(source, xy[x][0], xy[x][1], fraction[x], out + C * x);
        }
    }
}

#ifdef RECTIFY_KERNELS_X86

// The bytes a row's two source pixels span, in whole 32-bit words.
template <typename T, int C>
constexpr int words = (2 * C * static_cast<int>(sizeof(T)) + 3) / 4;

// Sample e (0 .. 2C - 1: the left pixel's channels, then the right one's)
// out of the gathered words.
template <typename T, int C>
__attribute__((target("avx2"))) inline __m256i sample(const __m256i* word, int e) {
    constexpr int size = sizeof(T);
    const int byte = e * size;
    const __m256i mask = _mm256_set1_epi32(size == 1 ? 0xFF : 0xFFFF);
    return _mm256_and_si256(_mm256_srli_epi32(word[byte / 4], (byte % 4) * 8), mask);
}

// Eight pixels' channels (each 32-bit lane of result[c] one pixel's channel
// c, within the sample's range) stored interleaved at o.
template <typename T, int C>
__attribute__((target("avx2"))) inline void store_pixels(const __m256i* result, T* o) {
    if constexpr (sizeof(T) == 1 && C == 1) {
        const __m256i words = _mm256_packus_epi32(result[0], result[0]);
        const __m256i bytes = _mm256_packus_epi16(words, words);
        const auto low = static_cast<std::uint32_t>(_mm256_extract_epi32(bytes, 0));
        const auto high = static_cast<std::uint32_t>(_mm256_extract_epi32(bytes, 4));
        std::memcpy(o, &low, 4);
        std::memcpy(o + 4, &high, 4);
    } else if constexpr (sizeof(T) == 1) {
        // B | G << 8 | R << 16 per lane, then each half's four pixels'
        // twelve bytes packed together.
        const __m256i twelve_bytes = _mm256_setr_epi8(
            0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1, 0, 1, 2, 4, 5, 6, 8, 9, 10, 12,
            13, 14, -1, -1, -1, -1);
        const __m256i packed = _mm256_shuffle_epi8(
            _mm256_or_si256(_mm256_or_si256(result[0], _mm256_slli_epi32(result[1], 8)),
                            _mm256_slli_epi32(result[2], 16)),
            twelve_bytes);
        alignas(32) std::uint8_t bytes[32];
        _mm256_store_si256(reinterpret_cast<__m256i*>(bytes), packed);
        std::memcpy(o, bytes, 12);
        std::memcpy(o + 12, bytes + 16, 12);
    } else if constexpr (C == 1) {
        const __m256i words = _mm256_permute4x64_epi64(_mm256_packus_epi32(result[0], result[0]), 0x08);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm256_castsi256_si128(words));
    } else {
        // B | G << 16 and R per lane; each half's four pixels are 24 bytes:
        // B0 G0 R0 B1 G1 R1 B2 G2, then R2 B3 G3 R3.
        const __m256i bg = _mm256_or_si256(result[0], _mm256_slli_epi32(result[1], 16));
        const __m256i first_bg = _mm256_setr_epi8(0, 1, 2, 3, -1, -1, 4, 5, 6, 7, -1, -1, 8, 9, 10, 11,
                                                  0, 1, 2, 3, -1, -1, 4, 5, 6, 7, -1, -1, 8, 9, 10, 11);
        const __m256i first_r = _mm256_setr_epi8(-1, -1, -1, -1, 0, 1, -1, -1, -1, -1, 4, 5, -1, -1, -1, -1,
                                                 -1, -1, -1, -1, 0, 1, -1, -1, -1, -1, 4, 5, -1, -1, -1, -1);
        const __m256i last_bg = _mm256_setr_epi8(-1, -1, 12, 13, 14, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                                 -1, -1, 12, 13, 14, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
        const __m256i last_r = _mm256_setr_epi8(8, 9, -1, -1, -1, -1, 12, 13, -1, -1, -1, -1, -1, -1, -1, -1,
                                                8, 9, -1, -1, -1, -1, 12, 13, -1, -1, -1, -1, -1, -1, -1, -1);
        const __m256i first = _mm256_or_si256(_mm256_shuffle_epi8(bg, first_bg),
                                              _mm256_shuffle_epi8(result[2], first_r));
        const __m256i last = _mm256_or_si256(_mm256_shuffle_epi8(bg, last_bg),
                                             _mm256_shuffle_epi8(result[2], last_r));
        auto* bytes = reinterpret_cast<std::uint8_t*>(o);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(bytes), _mm256_castsi256_si128(first));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(bytes + 16), _mm256_castsi256_si128(last));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(bytes + 24), _mm256_extracti128_si256(first, 1));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(bytes + 40), _mm256_extracti128_si256(last, 1));
    }
}

// Eight pixels a step; lanes whose two rows of words are not wholly inside
// the image are done one by one afterwards, unless they are outside.
template <typename T, int C>
__attribute__((target("avx2"))) void row_avx2(const cv::Mat& source, const cv::Vec2s* xy,
                                              const std::uint16_t* fraction,
                                              const std::uint8_t* outside, T* out, int width) {
    constexpr int pixel_bytes = C * static_cast<int>(sizeof(T));
    constexpr int W = words<T, C>;
    const auto* base = reinterpret_cast<const int*>(source.ptr<std::uint8_t>());
    const int step = static_cast<int>(source.step[0]);
    const __m256i x_limit = _mm256_set1_epi32((source.cols * pixel_bytes - 4 * W) / pixel_bytes);
    const __m256i y_limit = _mm256_set1_epi32(source.rows - 2);
    const __m256i minus_one = _mm256_set1_epi32(-1);
    const __m256i thirty_two = _mm256_set1_epi32(32);
    const __m256i thirty_one = _mm256_set1_epi32(31);
    const __m256i fraction_bits = _mm256_set1_epi32(1023);
    const __m256i row_step = _mm256_set1_epi32(step);
    int x = 0;
    for (; x + 8 <= width; x += 8) {
        const __m256i pairs = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xy + x));
        const __m256i x0 = _mm256_srai_epi32(_mm256_slli_epi32(pairs, 16), 16);
        const __m256i y0 = _mm256_srai_epi32(pairs, 16);
        const __m256i offset = _mm256_add_epi32(_mm256_mullo_epi32(x0, _mm256_set1_epi32(pixel_bytes)),
                                                _mm256_mullo_epi32(y0, row_step));
        const __m256i usable = _mm256_and_si256(
            _mm256_and_si256(_mm256_cmpgt_epi32(x0, minus_one), _mm256_cmpgt_epi32(y0, minus_one)),
            _mm256_andnot_si256(_mm256_or_si256(_mm256_cmpgt_epi32(x0, x_limit),
                                                _mm256_cmpgt_epi32(y0, y_limit)),
                                minus_one));
        __m256i top[W], bottom[W];
        for (int w = 0; w < W; ++w) {
            const __m256i at = _mm256_add_epi32(offset, _mm256_set1_epi32(4 * w));
            top[w] = _mm256_mask_i32gather_epi32(_mm256_setzero_si256(), base, at, usable, 1);
            bottom[w] = _mm256_mask_i32gather_epi32(_mm256_setzero_si256(), base,
                                                    _mm256_add_epi32(at, row_step), usable, 1);
        }
        const __m256i f = _mm256_and_si256(
            _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(fraction + x))),
            fraction_bits);
        const __m256i fx = _mm256_and_si256(f, thirty_one);
        const __m256i fy = _mm256_srli_epi32(f, 5);
        const __m256i gx = _mm256_sub_epi32(thirty_two, fx);
        const __m256i gy = _mm256_sub_epi32(thirty_two, fy);
        // A channel's two samples of a row as a 16-bit pair, and the row's
        // two weights as a pair ((32 - fx, fx) times 32 - fy or fy, at most
        // 1024): one multiply-add a row, as the grey kernel does. 16-bit
        // samples less 32768 fit the signed pairs; the four weights sum to
        // 1024, so adding 32768 * 1024 restores the exact sum.
        const __m256i across = _mm256_or_si256(gx, _mm256_slli_epi32(fx, 16));
        const __m256i upper =
            _mm256_mullo_epi16(across, _mm256_or_si256(gy, _mm256_slli_epi32(gy, 16)));
        const __m256i lower =
            _mm256_mullo_epi16(across, _mm256_or_si256(fy, _mm256_slli_epi32(fy, 16)));
        constexpr bool wide = sizeof(T) == 2;
        const __m256i flip = _mm256_set1_epi32(wide ? static_cast<int>(0x80008000u) : 0);
        const __m256i rounding = _mm256_set1_epi32(wide ? (32768 << 10) + 512 : 512);
        __m256i result[C];
        for (int c = 0; c < C; ++c) {
            const __m256i upper_pair = _mm256_xor_si256(
                _mm256_or_si256(sample<T, C>(top, c), _mm256_slli_epi32(sample<T, C>(top, C + c), 16)),
                flip);
            const __m256i lower_pair = _mm256_xor_si256(
                _mm256_or_si256(sample<T, C>(bottom, c),
                                _mm256_slli_epi32(sample<T, C>(bottom, C + c), 16)),
                flip);
            const __m256i sum = _mm256_add_epi32(_mm256_madd_epi16(upper_pair, upper),
                                                 _mm256_madd_epi16(lower_pair, lower));
            result[c] = _mm256_srli_epi32(_mm256_add_epi32(sum, rounding), 10);
        }
        store_pixels<T, C>(result, out + C * x);
        T* o = out + C * x;
        const unsigned done = static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(usable)));
        if (done != 0xFF) {
            for (int lane = 0; lane < 8; ++lane) {
                if (!(done >> lane & 1u) && !outside[x + lane]) {
                    pixel<T, C>(source, xy[x + lane][0], xy[x + lane][1], fraction[x + lane],
                                o + C * lane);
                }
            }
        }
    }
    _mm256_zeroupper();
    row_portable<T, C>(source, xy, fraction, outside, out, x, width);
}

#endif

template <typename T, int C>
void rows(const cv::Mat& source, const cv::Mat& table, const cv::Mat& fractions,
          const cv::Mat& outside, cv::Mat& output, int y_begin, int y_end, bool vector_instructions) {
#ifdef RECTIFY_KERNELS_X86
    // 32-bit gather offsets, and a source wide enough for one step of words.
    const bool vector = vector_instructions && processor_has_avx2() &&
                        source.step[0] * static_cast<std::size_t>(source.rows) < (1u << 31) &&
                        source.rows >= 2 &&
                        source.cols * C * static_cast<int>(sizeof(T)) >= 4 * words<T, C>;
#else
    const bool vector = false;
    (void)vector_instructions;
#endif
    for_each_table_row<T>(table, fractions, outside, output, y_begin, y_end,
                          [&](const cv::Vec2s* xy, const std::uint16_t* fraction,
                              const std::uint8_t* skip, T* out) {
#ifdef RECTIFY_KERNELS_X86
                              if (vector) {
                                  return row_avx2<T, C>(source, xy, fraction, skip, out,
                                                        table.cols);
                              }
#endif
                              row_portable<T, C>(source, xy, fraction, skip, out, 0, table.cols);
                          });
}

}  // namespace

void bilinear_rows(const cv::Mat& source, const cv::Mat& table, const cv::Mat& fractions,
                   const cv::Mat& outside, cv::Mat& output, int y_begin, int y_end,
                   bool vector_instructions) {
    CV_Assert(table.type() == CV_16SC2 && fractions.type() == CV_16UC1 &&
              output.type() == source.type());
    if (source.type() == CV_8UC1) {
        return bilinear_grey_rows(source, table, fractions, outside, output, y_begin, y_end,
                                  vector_instructions);
    }
    const bool known = with_sample_type(source.type(), [&](auto sample, auto channels) {
        rows<decltype(sample), decltype(channels)::value>(source, table, fractions, outside, output, y_begin,
                                               y_end, vector_instructions);
    });
    if (!known) {
        CV_Error(cv::Error::StsUnsupportedFormat, "bilinear_rows: 8- or 16-bit, 1 or 3 channels");
    }
}

}  // namespace rectify
