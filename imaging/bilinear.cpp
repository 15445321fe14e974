/*
 * Computes rows of a bilinear-resampled 8-bit grey image from three maps: a CV_16SC2 table of
 * top-left source pixels, a CV_16UC1 table of 5-bit x and y fractions, and a per-pixel outside
 * byte. bilinear_grey_rows picks one row kernel for the whole call: row_avx512 (sixteen pixels a
 * step), row_avx2 (eight) or row_portable. Each vector kernel gathers the 2 x 2 neighbourhood only
 * for lanes lying wholly inside the image and hands the other lanes to edge_lanes. The pixels left
 * at a row's end go to the next narrower kernel, ending in row_portable. Every path uses
 * bilinear_pixel's weights and rounding.
 */
#include "imaging/bilinear.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "imaging/kernel_rows.hpp"

#ifdef RECTIFY_KERNELS_X86
// GCC 12's AVX-512 intrinsics leave their unused pass-through operands
// uninitialised on purpose, and then warn about it once inlined here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#endif

namespace rectify {
namespace {

// One pixel, every sample clamped into the image (the replicated border).
std::uint8_t bilinear_pixel(const cv::Mat& source, int x0, int y0, int fraction) {
    // fx is the low five bits and fy the next five, each in 1/32 steps; the four weights below
    // always sum to 32 * 32 = 1024.
    const int fx = fraction & 31, fy = fraction >> 5;
    const int last_x = source.cols - 1, last_y = source.rows - 1;
    // Clamping both neighbours replicates the border: x0 = -1 gives xa = xb = 0, so the pixel
    // becomes a plain vertical blend of column 0.
    const int xa = std::clamp(x0, 0, last_x), xb = std::clamp(x0 + 1, 0, last_x);
    const std::uint8_t* row_a = source.ptr<std::uint8_t>(std::clamp(y0, 0, last_y));
    const std::uint8_t* row_b = source.ptr<std::uint8_t>(std::clamp(y0 + 1, 0, last_y));
    const int sum = row_a[xa] * (32 - fx) * (32 - fy) + row_a[xb] * fx * (32 - fy) +
                    row_b[xa] * (32 - fx) * fy + row_b[xb] * fx * fy;
    // Adding 512 rounds half up before dividing by 1024. Example: samples 10 and 20 on one row
    // with fx = 16, fy = 0 give 10*16*32 + 20*16*32 = 15360, and (15360 + 512) >> 10 = 15.
    return static_cast<std::uint8_t>((sum + 512) >> 10);
}

// x_begin lets a vector kernel hand over only the pixels after its last full step; outside pixels
// are skipped, so their output bytes keep whatever was there.
void row_portable(const cv::Mat& source, const cv::Vec2s* xy, const std::uint16_t* fraction,
                  const std::uint8_t* outside, std::uint8_t* out, int x_begin, int width) {
    for (int x = x_begin; x < width; ++x) {
        if (!outside[x]) {
            out[x] = bilinear_pixel(source, xy[x][0], xy[x][1], fraction[x]);
        }
    }
}

#ifdef RECTIFY_KERNELS_X86

// The pixels of a vector step whose bit in `done` is clear (their
// neighbourhood not wholly inside the image), one by one, unless outside.
void edge_lanes(const cv::Mat& source, const cv::Vec2s* xy, const std::uint16_t* fraction,
                const std::uint8_t* outside, std::uint8_t* out, unsigned done, int lanes) {
    for (int lane = 0; lane < lanes; ++lane) {
        // A set bit in done means the vector step already computed that lane; the others are
        // redone here from clamped samples instead of a gather.
        if (!(done >> lane & 1u) && !outside[lane]) {
            out[lane] = bilinear_pixel(source, xy[lane][0], xy[lane][1], fraction[lane]);
        }
    }
}

// Eight pixels a step. Lanes whose 2 x 2 neighbourhood is not wholly inside
// the image with room for a 4-byte read (x0 up to width - 4, y0 up to
// height - 2) are done one by one afterwards, unless they are outside.
__attribute__((target("avx2"))) void row_avx2(const cv::Mat& source, const cv::Vec2s* xy,
                                              const std::uint16_t* fraction,
                                              const std::uint8_t* outside, std::uint8_t* out,
                                              int width) {
    // The gathers use byte offsets with scale 1 from the image's first byte; each reads four
    // bytes, of which the shuffle keeps the first two.
    const auto* base = reinterpret_cast<const int*>(source.ptr<std::uint8_t>());
    const int step = static_cast<int>(source.step[0]);
    // Each 32-bit table lane holds x0 in its low 16 bits and y0 in its high ones, so the pair (1,
    // step) turns it into a byte offset; step must be below 32768 to fit a signed 16-bit factor.
    const __m256i madd_step = _mm256_set1_epi32(static_cast<int>((static_cast<unsigned>(step) << 16) | 1u));
    // A lane is usable when x0 is in 0 .. cols - 4 and y0 in 0 .. rows - 2: the 4-byte read stays
    // in its row and row y0 + 1 exists.
    const __m256i x_limit = _mm256_set1_epi32(source.cols - 4);
    const __m256i y_limit = _mm256_set1_epi32(source.rows - 2);
    const __m256i minus_one = _mm256_set1_epi32(-1);
    const __m256i fraction_bits = _mm256_set1_epi32(1023);
    // Bytes 0 and 1 of each 32-bit lane to its two 16-bit halves.
    const __m256i pairs_of_bytes =
        _mm256_setr_epi8(0, -1, 1, -1, 4, -1, 5, -1, 8, -1, 9, -1, 12, -1, 13, -1, 0, -1, 1, -1, 4,
                         -1, 5, -1, 8, -1, 9, -1, 12, -1, 13, -1);
    const __m256i thirty_two = _mm256_set1_epi32(32);
    const __m256i thirty_one = _mm256_set1_epi32(31);
    const __m256i half = _mm256_set1_epi32(512);
    const __m256i row_step = _mm256_set1_epi32(step);
    int x = 0;
    for (; x + 8 <= width; x += 8) {
        const __m256i pairs = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xy + x));
        // (x0, y0) as 16-bit pairs: x0 + step * y0 in one multiply-add.
        const __m256i offset = _mm256_madd_epi16(pairs, madd_step);
        // Shifting left, then arithmetically right, sign-extends the low half, so x0 = -1 stays -1
        // in 32 bits.
        const __m256i x0 = _mm256_srai_epi32(_mm256_slli_epi32(pairs, 16), 16);
        const __m256i y0 = _mm256_srai_epi32(pairs, 16);
        // cmpgt against -1 tests >= 0; andnot with all ones negates the upper-limit test.
        const __m256i usable = _mm256_and_si256(
            _mm256_and_si256(_mm256_cmpgt_epi32(x0, minus_one), _mm256_cmpgt_epi32(y0, minus_one)),
            _mm256_andnot_si256(_mm256_or_si256(_mm256_cmpgt_epi32(x0, x_limit),
                                                _mm256_cmpgt_epi32(y0, y_limit)),
                                minus_one));
        // Lanes not usable read no memory and come back as zero, so an out-of-image offset is
        // never dereferenced; they give (0 + 512) >> 10 = 0 until edge_lanes or the caller
        // replaces them.
        const __m256i top =
            _mm256_mask_i32gather_epi32(_mm256_setzero_si256(), base, offset, usable, 1);
        const __m256i bottom = _mm256_mask_i32gather_epi32(
            _mm256_setzero_si256(), base, _mm256_add_epi32(offset, row_step), usable, 1);
        // The weights as 16-bit pairs per lane, (32 - fx, fx) times 32 - fy
        // for the top row and times fy for the bottom one (at most 1024),
        // and each row's two samples as 16-bit pairs: one multiply-add a row.
        const __m256i f = _mm256_and_si256(
            _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(fraction + x))),
            fraction_bits);
        const __m256i fx = _mm256_and_si256(f, thirty_one);
        const __m256i fy = _mm256_srli_epi32(f, 5);
        // Example: fx = 8 and fy = 4 make across (24, 8), upper (672, 224) and lower (96, 32),
        // which sum to 1024.
        const __m256i across = _mm256_or_si256(_mm256_sub_epi32(thirty_two, fx),
                                               _mm256_slli_epi32(fx, 16));
        const __m256i gy = _mm256_sub_epi32(thirty_two, fy);
        const __m256i upper = _mm256_mullo_epi16(across, _mm256_or_si256(gy, _mm256_slli_epi32(gy, 16)));
        const __m256i lower = _mm256_mullo_epi16(across, _mm256_or_si256(fy, _mm256_slli_epi32(fy, 16)));
        // madd_epi16 multiplies each 16-bit pair and adds the two products, giving S00 w00 + S01
        // w01 for the top row; samples up to 255 and weights up to 1024 keep the sum far inside 32
        // bits.
        const __m256i sum =
            _mm256_add_epi32(_mm256_madd_epi16(_mm256_shuffle_epi8(top, pairs_of_bytes), upper),
                             _mm256_madd_epi16(_mm256_shuffle_epi8(bottom, pairs_of_bytes), lower));
        const __m256i result = _mm256_srli_epi32(_mm256_add_epi32(sum, half), 10);
        // Eight 32-bit lanes to eight bytes.
        const __m256i words = _mm256_packus_epi32(result, result);
        const __m256i bytes = _mm256_packus_epi16(words, words);
        const std::uint32_t low = static_cast<std::uint32_t>(_mm256_extract_epi32(bytes, 0));
        const std::uint32_t high = static_cast<std::uint32_t>(_mm256_extract_epi32(bytes, 4));
        std::memcpy(out + x, &low, 4);
        std::memcpy(out + x + 4, &high, 4);
        // movemask takes the sign bit of each 32-bit lane of usable: one bit per pixel, as
        // edge_lanes expects.
        const unsigned done = static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(usable)));
        if (done != 0xFF) {
            edge_lanes(source, xy + x, fraction + x, outside + x, out + x, done, 8);
        }
    }
    // Clears the upper halves of the vector registers before the non-AVX tail, avoiding the cost
    // of mixing the two instruction encodings.
    _mm256_zeroupper();
    row_portable(source, xy, fraction, outside, out, x, width);
}

// row_avx2's operations on sixteen lanes, with AVX-512; the last pixels
// (fewer than sixteen) go to row_avx2.
__attribute__((target("avx512f,avx512bw,avx512vl,avx2"))) void row_avx512(
    const cv::Mat& source, const cv::Vec2s* xy, const std::uint16_t* fraction,
    const std::uint8_t* outside, std::uint8_t* out, int width) {
    const auto* base = source.ptr<std::uint8_t>();
    const int step = static_cast<int>(source.step[0]);
    const __m512i madd_step = _mm512_set1_epi32(static_cast<int>((static_cast<unsigned>(step) << 16) | 1u));
    const __m512i x_limit = _mm512_set1_epi32(source.cols - 4);
    const __m512i y_limit = _mm512_set1_epi32(source.rows - 2);
    const __m512i zero = _mm512_setzero_si512();
    // The same 16-byte pattern in all four 128-bit quarters, since shuffle_epi8 works within each
    // quarter.
    const __m512i pairs_of_bytes = _mm512_broadcast_i32x4(
        _mm_setr_epi8(0, -1, 1, -1, 4, -1, 5, -1, 8, -1, 9, -1, 12, -1, 13, -1));
    const __m512i thirty_two = _mm512_set1_epi32(32), thirty_one = _mm512_set1_epi32(31);
    const __m512i row_step = _mm512_set1_epi32(step);
    int x = 0;
    for (; x + 16 <= width; x += 16) {
        const __m512i pairs = _mm512_loadu_si512(xy + x);
        const __m512i offset = _mm512_madd_epi16(pairs, madd_step);
        const __m512i x0 = _mm512_srai_epi32(_mm512_slli_epi32(pairs, 16), 16);
        const __m512i y0 = _mm512_srai_epi32(pairs, 16);
        // The bounds of row_avx2, as compares that give a bit mask directly; that mask serves both
        // the gathers and edge_lanes.
        const __mmask16 usable = _mm512_cmpge_epi32_mask(x0, zero) & _mm512_cmpge_epi32_mask(y0, zero) &
                                 _mm512_cmple_epi32_mask(x0, x_limit) & _mm512_cmple_epi32_mask(y0, y_limit);
        const __m512i top = _mm512_mask_i32gather_epi32(zero, usable, offset, base, 1);
        const __m512i bottom =
            _mm512_mask_i32gather_epi32(zero, usable, _mm512_add_epi32(offset, row_step), base, 1);
        const __m512i f = _mm512_and_si512(
            _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(fraction + x))),
            _mm512_set1_epi32(1023));
        const __m512i fx = _mm512_and_si512(f, thirty_one);
        const __m512i fy = _mm512_srli_epi32(f, 5);
        const __m512i across = _mm512_or_si512(_mm512_sub_epi32(thirty_two, fx), _mm512_slli_epi32(fx, 16));
        const __m512i gy = _mm512_sub_epi32(thirty_two, fy);
        const __m512i upper = _mm512_mullo_epi16(across, _mm512_or_si512(gy, _mm512_slli_epi32(gy, 16)));
        const __m512i lower = _mm512_mullo_epi16(across, _mm512_or_si512(fy, _mm512_slli_epi32(fy, 16)));
        const __m512i sum =
            _mm512_add_epi32(_mm512_madd_epi16(_mm512_shuffle_epi8(top, pairs_of_bytes), upper),
                             _mm512_madd_epi16(_mm512_shuffle_epi8(bottom, pairs_of_bytes), lower));
        // At most 255 in every lane (0 where nothing was gathered).
        const __m512i result = _mm512_srli_epi32(_mm512_add_epi32(sum, _mm512_set1_epi32(512)), 10);
        // cvtepi32_epi8 keeps each lane's low byte, which loses nothing here, storing sixteen
        // pixels in one write.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), _mm512_cvtepi32_epi8(result));
        if (usable != 0xFFFF) {
            edge_lanes(source, xy + x, fraction + x, outside + x, out + x, usable, 16);
        }
    }
    _mm256_zeroupper();
    // At most fifteen pixels remain; with pointers advanced to x, row_avx2 runs at most one step
    // of eight and leaves the rest to row_portable.
    row_avx2(source, xy + x, fraction + x, outside + x, out + x, width - x);
}

#endif

}  // namespace

void bilinear_grey_rows(const cv::Mat& source, const cv::Mat& table, const cv::Mat& fractions,
                        const cv::Mat& outside, cv::Mat& output, int y_begin, int y_end,
                        bool vector_instructions, bool widest_vectors) {
    CV_Assert(source.type() == CV_8UC1 && table.type() == CV_16SC2 &&
              fractions.type() == CV_16UC1 && output.type() == CV_8UC1);
#ifdef RECTIFY_KERNELS_X86
    // Both vector kernels need step < 32768 for the 16-bit multiply-add offset; rows >= 2 and cols
    // >= 4 keep the limits rows - 2 and cols - 4 non-negative.
    const bool vector = vector_instructions && processor_has_avx2() && source.step[0] < 32768 &&
                        source.rows >= 2 && source.cols >= 4;
    // AVX-512 is used only on top of the AVX2 conditions, since row_avx512 hands its tail to
    // row_avx2.
    const bool widest = vector && widest_vectors && processor_has_avx512bw();
#else
    const bool vector = false;
    (void)vector_instructions;
    (void)widest_vectors;
#endif
    // The kernel is chosen once per call; the lambda then runs it on one row's pointers,
    // table.cols pixels wide.
    for_each_table_row<std::uint8_t>(
        table, fractions, outside, output, y_begin, y_end,
        [&](const cv::Vec2s* xy, const std::uint16_t* fraction, const std::uint8_t* skip,
            std::uint8_t* out) {
#ifdef RECTIFY_KERNELS_X86
            if (widest) {
                return row_avx512(source, xy, fraction, skip, out, table.cols);
            }
            if (vector) {
                return row_avx2(source, xy, fraction, skip, out, table.cols);
            }
#endif
            // Reached when neither vector path applies or the build has no x86 kernels; it
            // computes every pixel from x = 0.
            row_portable(source, xy, fraction, skip, out, 0, table.cols);
        });
}

}  // namespace rectify
