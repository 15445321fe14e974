#include "imaging/nearest.hpp"

#include <climits>
#include <cstdint>
#include <cstring>

#include "imaging/kernel_rows.hpp"

#ifdef RECTIFY_KERNELS_X86
#include <immintrin.h>
#endif

namespace rectify {
namespace {

template <typename T, int C, typename Index>
void row_portable(const cv::Mat& source, const Index* index, T* out, int x_begin, int width) {
    for (int x = x_begin; x < width; ++x) {
        if (index[x][0] < 0) {
            continue;  // the fill is written afterwards
        }
        const T* in = source.ptr<T>(index[x][1]) + C * index[x][0];
        for (int c = 0; c < C; ++c) {
            out[C * x + c] = in[c];
        }
    }
}

#ifdef RECTIFY_KERNELS_X86

#define AVX2 __attribute__((target("avx2")))

// Each 128-bit half's four pixels, whose samples start each 32-bit lane,
// packed into its low bytes; -1 clears a byte.
template <int pixel_bytes>
AVX2 __m256i packing() {
    alignas(32) std::int8_t bytes[32];
    for (int half = 0; half < 2; ++half) {
        for (int i = 0; i < 16; ++i) {
            const int pixel = i / pixel_bytes, byte = i % pixel_bytes;
            bytes[16 * half + i] =
                static_cast<std::int8_t>(pixel < 4 ? 4 * pixel + byte : -1);
        }
    }
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(bytes));
}

// The same for pixels of six bytes (16-bit colour) in 64-bit lanes: each
// half's two pixels into its low twelve bytes.
AVX2 __m256i packing_wide() {
    return _mm256_setr_epi8(0, 1, 2, 3, 4, 5, 8, 9, 10, 11, 12, 13, -1, -1, -1, -1, 0, 1, 2, 3, 4,
                            5, 8, 9, 10, 11, 12, 13, -1, -1, -1, -1);
}

// Both halves' packed bytes, `each` of them, stored one after the other.
template <int each>
AVX2 void store_halves(__m256i packed, std::uint8_t* out) {
    alignas(32) std::uint8_t bytes[32];
    _mm256_store_si256(reinterpret_cast<__m256i*>(bytes), packed);
    std::memcpy(out, bytes, each);
    std::memcpy(out + each, bytes + 16, each);
}

// Eight pixels a step: one gather of the bytes at each pixel's source (four,
// or eight for 16-bit colour, in two gathers of four). Lanes whose read
// would pass the image's last byte are copied one by one afterwards; lanes
// without a source are left to the fill.
template <typename T, int C>
AVX2 void row_avx2(const cv::Mat& source, const cv::Vec2s* xy, T* out, int width) {
    constexpr int pixel_bytes = C * static_cast<int>(sizeof(T));
    constexpr int read = pixel_bytes <= 4 ? 4 : 8;
    const std::uint8_t* base = source.ptr<std::uint8_t>();
    const int step = static_cast<int>(source.step[0]);
    // The last offset a lane may read from.
    const __m256i last = _mm256_set1_epi32((source.rows - 1) * step + source.cols * pixel_bytes -
                                           read);
    const __m256i minus_one = _mm256_set1_epi32(-1);
    const __m256i row_step = _mm256_set1_epi32(step), size = _mm256_set1_epi32(pixel_bytes);
    const __m256i pack = read == 4 ? packing<pixel_bytes>() : packing_wide();
    auto* bytes_out = reinterpret_cast<std::uint8_t*>(out);
    int x = 0;
    for (; x + 8 <= width; x += 8) {
        const __m256i pairs = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xy + x));
        const __m256i x0 = _mm256_srai_epi32(_mm256_slli_epi32(pairs, 16), 16);
        const __m256i y0 = _mm256_srai_epi32(pairs, 16);
        const __m256i offset =
            _mm256_add_epi32(_mm256_mullo_epi32(y0, row_step), _mm256_mullo_epi32(x0, size));
        const __m256i usable = _mm256_andnot_si256(_mm256_cmpgt_epi32(offset, last),
                                                   _mm256_cmpgt_epi32(x0, minus_one));
        std::uint8_t* o = bytes_out + pixel_bytes * x;
        if constexpr (read == 4) {
            const __m256i samples = _mm256_mask_i32gather_epi32(
                _mm256_setzero_si256(), reinterpret_cast<const int*>(base), offset, usable, 1);
            store_halves<4 * pixel_bytes>(_mm256_shuffle_epi8(samples, pack), o);
        } else {
            for (int half = 0; half < 2; ++half) {
                const __m128i at = half ? _mm256_extracti128_si256(offset, 1)
                                        : _mm256_castsi256_si128(offset);
                const __m256i mask = _mm256_cvtepi32_epi64(
                    half ? _mm256_extracti128_si256(usable, 1) : _mm256_castsi256_si128(usable));
                const __m256i samples = _mm256_mask_i32gather_epi64(
                    _mm256_setzero_si256(), reinterpret_cast<const long long*>(base), at, mask, 1);
                store_halves<2 * pixel_bytes>(_mm256_shuffle_epi8(samples, pack),
                                              o + 4 * pixel_bytes * half);
            }
        }
        const unsigned done =
            static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(usable)));
        if (done != 0xFF) {
            for (int lane = 0; lane < 8; ++lane) {
                if (!(done >> lane & 1u)) {
                    row_portable<T, C>(source, xy, out, x + lane, x + lane + 1);
                }
            }
        }
    }
    _mm256_zeroupper();
    row_portable<T, C>(source, xy, out, x, width);
}

#endif

template <typename T, int C>
void rows(const cv::Mat& source, const cv::Mat& table, cv::Mat& output, int y_begin, int y_end,
          bool vector_instructions) {
#ifdef RECTIFY_KERNELS_X86
    // Offsets into the source are 32-bit.
    const bool vector = vector_instructions && table.type() == CV_16SC2 &&
                        processor_has_avx2() &&
                        static_cast<long long>(source.rows) * source.step[0] < INT_MAX;
#else
    const bool vector = false;
    (void)vector_instructions;
#endif
    for (int y = y_begin; y < y_end; ++y) {
        T* out = output.ptr<T>(y);
        if (table.type() == CV_32SC2) {
            row_portable<T, C>(source, table.ptr<cv::Vec2i>(y), out, 0, table.cols);
            continue;
        }
        const cv::Vec2s* xy = table.ptr<cv::Vec2s>(y);
#ifdef RECTIFY_KERNELS_X86
        if (vector) {
            row_avx2<T, C>(source, xy, out, table.cols);
            continue;
        }
#endif
        row_portable<T, C>(source, xy, out, 0, table.cols);
    }
}

}  // namespace

void nearest_rows(const cv::Mat& source, const cv::Mat& table, cv::Mat& output, int y_begin,
                  int y_end, bool vector_instructions) {
    CV_Assert((table.type() == CV_16SC2 || table.type() == CV_32SC2) &&
              output.type() == source.type() && output.size() == table.size());
    const bool known = with_sample_type(source.type(), [&](auto sample, auto channels) {
        rows<decltype(sample), decltype(channels)::value>(source, table, output, y_begin, y_end,
                                                          vector_instructions);
    });
    CV_Assert(known);
}

}  // namespace rectify
