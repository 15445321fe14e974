/*
 * Builds the fixed-point sampling tables for one plan row, eight pixels per step with AVX2 or
 * sixteen with AVX-512. Each kernel scales u and v by 32 and rounds them. It splits each into a
 * saturated short coordinate and a five-bit fraction, and ORs no_source into the fraction of
 * pixels outside [0, right] x [0, bottom]. Both kernels add their in-range count to `sourced` and
 * return how many pixels they wrote, leaving the tail to the caller.
 */
#include "imaging/plan_row_vector.hpp"

// GCC 12's AVX-512 intrinsics leave their unused pass-through operands
// uninitialised on purpose, and then warn about it once inlined here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

namespace rectify {

// Queried from the processor at run time, so one binary carries both paths.
bool plan_row_avx2_available() {
    return __builtin_cpu_supports("avx2");
}

// Compiled for AVX2 whatever the build flags, so it may only be called once
// plan_row_avx2_available has returned true.
__attribute__((target("avx2"))) int plan_row_avx2(const float* u, const float* v, int width,
                                                  float right, float bottom,
                                                  std::uint16_t no_source, cv::Vec2s* table,
                                                  std::uint16_t* fractions, long long& sourced) {
    const __m256 zero = _mm256_setzero_ps(), scale = _mm256_set1_ps(32.0f);
    const __m256 last_x = _mm256_set1_ps(right), last_y = _mm256_set1_ps(bottom);
    const __m256i low5 = _mm256_set1_epi32(31), low16 = _mm256_set1_epi32(0xffff);
    const __m256i short_min = _mm256_set1_epi32(-32768), short_max = _mm256_set1_epi32(32767);
    const __m256i flag = _mm256_set1_epi32(no_source);
    // Only whole groups of eight: width 21 gives end 16, and pixels 16 .. 20 are left to the
    // caller.
    const int end = width & ~7;
    long long count = 0;
    for (int x = 0; x < end; x += 8) {
        const __m256 a = _mm256_loadu_ps(u + x), b = _mm256_loadu_ps(v + x);
        // cv::convertMaps: ix = cvRound(u * 32), its top bits saturated to
        // a short, its low five bits the fraction (likewise iy).
        const __m256i ix = _mm256_cvtps_epi32(_mm256_mul_ps(a, scale));
        const __m256i iy = _mm256_cvtps_epi32(_mm256_mul_ps(b, scale));
        // The arithmetic shift floors. So u = 10.3 becomes 330, giving coordinate 10 and fraction
        // 10, and v = -0.5 becomes -16, giving coordinate -1 and fraction 16.
        const __m256i sx = _mm256_min_epi32(_mm256_max_epi32(_mm256_srai_epi32(ix, 5), short_min),
                                            short_max);
        const __m256i sy = _mm256_min_epi32(_mm256_max_epi32(_mm256_srai_epi32(iy, 5), short_min),
                                            short_max);
        // Puts x in the low half and y in the high half of each 32-bit lane, which is a Vec2s's
        // memory order on little-endian x86. One 32-byte store therefore writes eight pairs.
        const __m256i pair = _mm256_or_si256(_mm256_and_si256(sx, low16), _mm256_slli_epi32(sy, 16));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(table + x), pair);
        // Ordered comparisons are false for NaN, so a NaN coordinate counts as outside.
        const __m256 inside = _mm256_and_ps(
            _mm256_and_ps(_mm256_cmp_ps(a, zero, _CMP_GE_OQ), _mm256_cmp_ps(a, last_x, _CMP_LE_OQ)),
            _mm256_and_ps(_mm256_cmp_ps(b, zero, _CMP_GE_OQ), _mm256_cmp_ps(b, last_y, _CMP_LE_OQ)));
        const __m256i f = _mm256_or_si256(
            _mm256_or_si256(_mm256_slli_epi32(_mm256_and_si256(iy, low5), 5),
                            _mm256_and_si256(ix, low5)),
            _mm256_andnot_si256(_mm256_castps_si256(inside), flag));
        // No value exceeds 0x8000 + 1023, so unsigned saturation changes none. packus works within
        // each 128-bit half, giving quadwords f0-3, f0-3, f4-7, f4-7, and 0x08 moves f4-7 beside
        // f0-3 in the low half.
        const __m256i f16 = _mm256_permute4x64_epi64(_mm256_packus_epi32(f, f), 0x08);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(fractions + x), _mm256_castsi256_si128(f16));
        count += __builtin_popcount(static_cast<unsigned>(_mm256_movemask_ps(inside)));
    }
    // Adds rather than assigns, so the AVX-512 and AVX2 calls on one row build one total.
    sourced += count;
    return end;
}

// AVX2 is required as well, because the AVX-512 kernel also uses 256-bit AVX2 unpacks and
// permutes.
bool plan_row_avx512_available() {
    return plan_row_avx2_available() && __builtin_cpu_supports("avx512f") &&
           __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl");
}

__attribute__((target("avx512f,avx512bw,avx512vl,avx2"))) int plan_row_avx512(
    const float* u, const float* v, int width, float right, float bottom, std::uint16_t no_source,
    cv::Vec2s* table, std::uint16_t* fractions, long long& sourced) {
    const __m512 zero = _mm512_setzero_ps(), scale = _mm512_set1_ps(32.0f);
    const __m512 last_x = _mm512_set1_ps(right), last_y = _mm512_set1_ps(bottom);
    const __m512i low5 = _mm512_set1_epi32(31), flag = _mm512_set1_epi32(no_source);
    const int end = width & ~15;
    long long count = 0;
    for (int x = 0; x < end; x += 16) {
        const __m512 a = _mm512_loadu_ps(u + x), b = _mm512_loadu_ps(v + x);
        // As on the AVX2 path: the top bits narrowed to shorts with
        // saturation, the low five bits the fraction.
        const __m512i ix = _mm512_cvtps_epi32(_mm512_mul_ps(a, scale));
        const __m512i iy = _mm512_cvtps_epi32(_mm512_mul_ps(b, scale));
        const __m256i sx = _mm512_cvtsepi32_epi16(_mm512_srai_epi32(ix, 5));
        const __m256i sy = _mm512_cvtsepi32_epi16(_mm512_srai_epi32(iy, 5));
        // (x, y) pairs: the unpacks interleave within each 128-bit half.
        const __m256i low = _mm256_unpacklo_epi16(sx, sy), high = _mm256_unpackhi_epi16(sx, sy);
        // 0x20 joins the low halves (pixels 0 .. 7) and 0x31 the high halves (pixels 8 .. 15).
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(table + x),
                            _mm256_permute2x128_si256(low, high, 0x20));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(table + x + 8),
                            _mm256_permute2x128_si256(low, high, 0x31));
        const __mmask16 inside = _mm512_cmp_ps_mask(a, zero, _CMP_GE_OQ) &
                                 _mm512_cmp_ps_mask(a, last_x, _CMP_LE_OQ) &
                                 _mm512_cmp_ps_mask(b, zero, _CMP_GE_OQ) &
                                 _mm512_cmp_ps_mask(b, last_y, _CMP_LE_OQ);
        __m512i f = _mm512_or_si512(_mm512_slli_epi32(_mm512_and_si512(iy, low5), 5),
                                    _mm512_and_si512(ix, low5));
        // Lanes whose inside bit is clear get f | flag; the others keep f.
        f = _mm512_mask_or_epi32(f, static_cast<__mmask16>(~inside), f, flag);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(fractions + x), _mm512_cvtepi32_epi16(f));
        count += __builtin_popcount(static_cast<unsigned>(inside));
    }
    sourced += count;
    return end;
}

}  // namespace rectify
