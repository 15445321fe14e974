/*
 * Fills one row of a rectification map eight pixels at a time, with AVX2 and FMA versions and
 * AVX-512 versions that a caller picks after the matching *_available check. Each row function
 * first turns pixels into normalised points in double: the planar rows pass the pixel through the
 * homography h, and the spherical rows divide each column's camera ray by its z. It also marks
 * each lane usable by the sign of w or Z and by the limit2 radius. through_lens or
 * through_lens_512 then adds the lens displacement, computed in float, and applies the intrinsics
 * k in double. store or store_512 writes the floats, with NO_SOURCE in both outputs for unusable
 * or non-finite lanes. Each row function handles only the largest multiple of eight columns and
 * returns that count.
 */
#include "geometry/map_rows_vector.hpp"

// GCC 12's AVX-512 intrinsics leave their unused pass-through operands
// uninitialised on purpose, and then warn about it once inlined here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#include "geometry/rectify_maps.hpp"

namespace rectify {
namespace {

// Lets the marked functions use AVX2 and FMA whatever the file's compile flags, so a caller must
// check planar_row_avx2_available before calling any of them.
#define AVX2 __attribute__((target("avx2,fma")))

// The lens's displacement of eight normalised points (x, y), with r2 their
// squared radius, as distort_point gives it less the point itself.
AVX2 inline void displacement(const PlanarRowTerms& t, __m256 x, __m256 y, __m256 r2, __m256& dx,
                              __m256& dy) {
    const __m256 one = _mm256_set1_ps(1.0f), two = _mm256_set1_ps(2.0f);
    // (1 + k1 r2 + k2 r4 + k3 r6) / (1 + k4 r2 + k5 r4 + k6 r6) - 1, kept
    // as small terms: no 1 + tiny is rounded away.
    const __m256 r4 = _mm256_mul_ps(r2, r2);
    // Horner's rule in r2: r2 (k1 + r2 (k2 + r2 k3)) is k1 r2 + k2 r4 + k3 r6.
    const __m256 above = _mm256_mul_ps(
        r2, _mm256_fmadd_ps(r2, _mm256_fmadd_ps(r2, _mm256_set1_ps(t.k3), _mm256_set1_ps(t.k2)),
                            _mm256_set1_ps(t.k1)));
    __m256 radial = above;
    if (t.rational) {
        const __m256 below = _mm256_mul_ps(
            r2, _mm256_fmadd_ps(r2, _mm256_fmadd_ps(r2, _mm256_set1_ps(t.k6), _mm256_set1_ps(t.k5)),
                                _mm256_set1_ps(t.k4)));
        // (1 + above) / (1 + below) - 1 rewritten as (above - below) / (1 + below); for example,
        // above = 0.02 and below = 0.01 give 0.01 / 1.01, about 0.0099.
        radial = _mm256_div_ps(_mm256_sub_ps(above, below), _mm256_add_ps(one, below));
    }
    // xy2 = 2xy, and below xx2 = r2 + 2x² and yy2 = r2 + 2y², so dx gains p1·2xy + p2(r2 + 2x²)
    // and dy gains p2·2xy + p1(r2 + 2y²).
    const __m256 xy2 = _mm256_mul_ps(two, _mm256_mul_ps(x, y));
    const __m256 xx2 = _mm256_fmadd_ps(two, _mm256_mul_ps(x, x), r2);
    const __m256 yy2 = _mm256_fmadd_ps(two, _mm256_mul_ps(y, y), r2);
    dx = _mm256_fmadd_ps(x, radial, _mm256_mul_ps(_mm256_set1_ps(t.p1), xy2));
    dx = _mm256_fmadd_ps(_mm256_set1_ps(t.p2), xx2, dx);
    // Adds s1 r2 + s2 r4 to x; s3 and s4 play the same part for y.
    dx = _mm256_fmadd_ps(_mm256_set1_ps(t.s1), r2, _mm256_fmadd_ps(_mm256_set1_ps(t.s2), r4, dx));
    dy = _mm256_fmadd_ps(y, radial, _mm256_mul_ps(_mm256_set1_ps(t.p2), xy2));
    dy = _mm256_fmadd_ps(_mm256_set1_ps(t.p1), yy2, dy);
    dy = _mm256_fmadd_ps(_mm256_set1_ps(t.s3), r2, _mm256_fmadd_ps(_mm256_set1_ps(t.s4), r4, dy));
}

// low fills lanes 0..3 and high lanes 4..7, so the pixels keep their column order.
AVX2 inline __m256 join(__m128 low, __m128 high) {
    return _mm256_insertf128_ps(_mm256_castps128_ps256(low), high, 1);
}

// Four doubles from each half become eight floats in the same order.
AVX2 inline __m256 to_float(__m256d low, __m256d high) {
    return join(_mm256_cvtpd_ps(low), _mm256_cvtpd_ps(high));
}

// Finite values where usable, NO_SOURCE in both elsewhere.
AVX2 inline void store(__m256 u, __m256 v, __m256 usable, float* x_out, float* y_out) {
    // 3e38 lies just below float's largest finite value, so infinities fail the test; an ordered
    // compare is false for NaN, so NaNs fail too.
    const __m256 magnitude = _mm256_set1_ps(3.0e38f);
    const __m256 abs_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    usable = _mm256_and_ps(usable,
                           _mm256_cmp_ps(_mm256_and_ps(u, abs_mask), magnitude, _CMP_LE_OQ));
    usable = _mm256_and_ps(usable,
                           _mm256_cmp_ps(_mm256_and_ps(v, abs_mask), magnitude, _CMP_LE_OQ));
    const __m256 none = _mm256_set1_ps(NO_SOURCE);
    // blendv takes u where a mask lane's sign bit is set; compare results are all ones or all
    // zeros, so each lane is wholly u or wholly NO_SOURCE.
    _mm256_storeu_ps(x_out, _mm256_blendv_ps(none, u, usable));
    _mm256_storeu_ps(y_out, _mm256_blendv_ps(none, v, usable));
}

// Four 64-bit lane masks from each of low and high -> eight 32-bit ones.
AVX2 inline __m256 narrow(__m256d low, __m256d high) {
    // Each 64-bit mask lane is all ones or all zeros, so its low 32 bits stand for it. The permute
    // gathers elements 0, 2, 4, 6 into the low 128 bits, and 0x20 joins low's four with high's
    // four.
    const __m256i even = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
    const __m256i a = _mm256_permutevar8x32_epi32(_mm256_castpd_si256(low), even);
    const __m256i b = _mm256_permutevar8x32_epi32(_mm256_castpd_si256(high), even);
    return _mm256_castsi256_ps(_mm256_permute2x128_si256(a, b, 0x20));
}

// 1 / w correctly rounded: one division, which runs beside the rest of the
// work, costs less than refining a float estimate with Newton steps.
AVX2 inline __m256d reciprocal(__m256d w) {
    return _mm256_div_pd(_mm256_set1_pd(1.0), w);
}

// Eight normalised points (two halves of four, r2 their squared radii)
// through the lens (when distorted) and the intrinsics, to stored pixels.
AVX2 inline void through_lens(const PlanarRowTerms& t, const __m256d nx[2], const __m256d ny[2],
                              const __m256d r2[2], bool distorted, __m256& u, __m256& v) {
    // Zero displacement leaves the intrinsics applied to the points as they are, which the
    // spherical rows need when the lens is undistorted.
    __m256 dx = _mm256_setzero_ps(), dy = _mm256_setzero_ps();
    if (distorted) {
        displacement(t, to_float(nx[0], nx[1]), to_float(ny[0], ny[1]), to_float(r2[0], r2[1]), dx,
                     dy);
    }
    __m128 us[2], vs[2];
    for (int half = 0; half < 2; ++half) {
        const __m128 dx4 = half ? _mm256_extractf128_ps(dx, 1) : _mm256_castps256_ps128(dx);
        const __m128 dy4 = half ? _mm256_extractf128_ps(dy, 1) : _mm256_castps256_ps128(dy);
        // The displacement is added in double, so only the small displacement carries float
        // rounding, not the point itself.
        const __m256d xd = _mm256_add_pd(nx[half], _mm256_cvtps_pd(dx4));
        const __m256d yd = _mm256_add_pd(ny[half], _mm256_cvtps_pd(dy4));
        if (t.upper_triangular) {
            // K's skew and second row's first entry are zero: the same sums
            // without their terms.
            us[half] = _mm256_cvtpd_ps(
                _mm256_fmadd_pd(_mm256_set1_pd(t.k[0]), xd, _mm256_set1_pd(t.k[2])));
            vs[half] = _mm256_cvtpd_ps(
                _mm256_fmadd_pd(_mm256_set1_pd(t.k[4]), yd, _mm256_set1_pd(t.k[5])));
            continue;
        }
        // u = k0 xd + k1 yd + k2 and v = k3 xd + k4 yd + k5, each rounded to float only at the
        // end.
        us[half] = _mm256_cvtpd_ps(_mm256_fmadd_pd(
            _mm256_set1_pd(t.k[0]), xd, _mm256_fmadd_pd(_mm256_set1_pd(t.k[1]), yd, _mm256_set1_pd(t.k[2]))));
        vs[half] = _mm256_cvtpd_ps(_mm256_fmadd_pd(
            _mm256_set1_pd(t.k[3]), xd, _mm256_fmadd_pd(_mm256_set1_pd(t.k[4]), yd, _mm256_set1_pd(t.k[5]))));
    }
    u = join(us[0], us[1]);
    v = join(vs[0], vs[1]);
}

}  // namespace

// Both features must be present, because every AVX2 function here uses fused multiply-adds.
bool planar_row_avx2_available() {
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

AVX2 int planar_row_avx2(const PlanarRowTerms& t, int y, int width, float* x_row, float* y_row) {
    const double* h = t.h;
    // For pixel (x, y): X = h0 x + h1 y + h2, Y = h3 x + h4 y + h5 and W = h6 x + h7 y + h8. The y
    // terms are fixed for the row, so only the x terms change inside the loop.
    const __m256d row_x = _mm256_set1_pd(h[1] * y + h[2]), row_y = _mm256_set1_pd(h[4] * y + h[5]),
                  row_w = _mm256_set1_pd(h[7] * y + h[8]);
    const __m256d h0 = _mm256_set1_pd(h[0]), h3 = _mm256_set1_pd(h[3]), h6 = _mm256_set1_pd(h[6]);
    const __m256d zero = _mm256_setzero_pd();
    const __m256d limit2 = _mm256_set1_pd(t.limit2);
    // The largest multiple of eight not above width: width 1283 gives 1280, and columns 1280..1282
    // are left unwritten.
    const int end = width & ~7;
    // Column indices of the first four lanes. Each half adds four, so the next iteration's first
    // half starts at x + 8; as doubles they are exact for any int width.
    __m256d column = _mm256_setr_pd(0.0, 1.0, 2.0, 3.0);
    const __m256d four = _mm256_set1_pd(4.0);
    for (int x = 0; x < end; x += 8) {
        __m256d nx[2], ny[2], usable[2];
        for (int half = 0; half < 2; ++half) {
            const __m256d w = _mm256_fmadd_pd(h6, column, row_w);
            const __m256d r = reciprocal(w);
            nx[half] = _mm256_mul_pd(_mm256_fmadd_pd(h0, column, row_x), r);
            ny[half] = _mm256_mul_pd(_mm256_fmadd_pd(h3, column, row_y), r);
            // positive_only keeps only w > 0; otherwise any non-NaN w is kept. With w = 0 the
            // point is infinite or NaN, and store then rejects it.
            usable[half] = t.positive_only ? _mm256_cmp_pd(w, zero, _CMP_GT_OQ)
                                           : _mm256_cmp_pd(w, w, _CMP_ORD_Q);
            column = _mm256_add_pd(column, four);
        }
        __m256 u, v;
        // Without distortion, h already yields the ideal source pixel, so that result is stored
        // with neither lens nor intrinsics.
        if (!t.distorted) {
            u = to_float(nx[0], nx[1]);
            v = to_float(ny[0], ny[1]);
        } else {
            __m256d r2[2];
            for (int half = 0; half < 2; ++half) {
                r2[half] = _mm256_fmadd_pd(nx[half], nx[half], _mm256_mul_pd(ny[half], ny[half]));
                // A NaN r2 fails the ordered compare, so that lane becomes unusable as well.
                usable[half] =
                    _mm256_and_pd(usable[half], _mm256_cmp_pd(r2[half], limit2, _CMP_LE_OQ));
            }
            through_lens(t, nx, ny, r2, true, u, v);
        }
        // Writes x_row[x..x+7] and y_row[x..x+7].
        store(u, v, narrow(usable[0], usable[1]), x_row + x, y_row + x);
    }
    return end;
}

// As AVX2 above, adding AVX-512 F and VL; callers check planar_row_avx512_available first.
#define AVX512 __attribute__((target("avx512f,avx512vl,avx2,fma")))

bool planar_row_avx512_available() {
    // The AVX-512 functions also call the AVX2 displacement, so all four features are required.
    return planar_row_avx2_available() && __builtin_cpu_supports("avx512f") &&
           __builtin_cpu_supports("avx512vl");
}

// Eight normalised points through the lens (when distorted) and the
// intrinsics, as through_lens does four at a time.
AVX512 inline void through_lens_512(const PlanarRowTerms& t, __m512d nx, __m512d ny, __m512d r2,
                                    bool distorted, __m256& u, __m256& v) {
    __m256 dx = _mm256_setzero_ps(), dy = _mm256_setzero_ps();
    if (distorted) {
        // _mm512_cvtpd_ps yields the same eight floats, in the same order, that to_float gives the
        // AVX2 path.
        displacement(t, _mm512_cvtpd_ps(nx), _mm512_cvtpd_ps(ny), _mm512_cvtpd_ps(r2), dx, dy);
    }
    const __m512d xd = _mm512_add_pd(nx, _mm512_cvtps_pd(dx));
    const __m512d yd = _mm512_add_pd(ny, _mm512_cvtps_pd(dy));
    __m512d k[6];
    for (int i = 0; i < 6; ++i) {
        k[i] = _mm512_set1_pd(t.k[i]);
    }
    if (t.upper_triangular) {
        u = _mm512_cvtpd_ps(_mm512_fmadd_pd(k[0], xd, k[2]));
        v = _mm512_cvtpd_ps(_mm512_fmadd_pd(k[4], yd, k[5]));
    } else {
        u = _mm512_cvtpd_ps(_mm512_fmadd_pd(k[0], xd, _mm512_fmadd_pd(k[1], yd, k[2])));
        v = _mm512_cvtpd_ps(_mm512_fmadd_pd(k[3], xd, _mm512_fmadd_pd(k[4], yd, k[5])));
    }
}

// As store does: finite values where usable, NO_SOURCE in both elsewhere.
AVX512 inline void store_512(__m256 u, __m256 v, __mmask8 usable, float* x_out, float* y_out) {
    const __m256 magnitude = _mm256_set1_ps(3.0e38f), none = _mm256_set1_ps(NO_SOURCE);
    const __m256 abs_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    // The same magnitude test as store, now on mask bits: a bit survives only if both u and v are
    // finite and at most 3e38 in size.
    usable &= _mm256_cmp_ps_mask(_mm256_and_ps(u, abs_mask), magnitude, _CMP_LE_OQ);
    usable &= _mm256_cmp_ps_mask(_mm256_and_ps(v, abs_mask), magnitude, _CMP_LE_OQ);
    // mask_blend takes u where the bit is set and NO_SOURCE where it is clear.
    _mm256_storeu_ps(x_out, _mm256_mask_blend_ps(usable, none, u));
    _mm256_storeu_ps(y_out, _mm256_mask_blend_ps(usable, none, v));
}

AVX512 int planar_row_avx512(const PlanarRowTerms& t, int y, int width, float* x_row,
                             float* y_row) {
    const double* h = t.h;
    const __m512d row_x = _mm512_set1_pd(h[1] * y + h[2]), row_y = _mm512_set1_pd(h[4] * y + h[5]),
                  row_w = _mm512_set1_pd(h[7] * y + h[8]);
    const __m512d h0 = _mm512_set1_pd(h[0]), h3 = _mm512_set1_pd(h[3]), h6 = _mm512_set1_pd(h[6]);
    const __m512d one = _mm512_set1_pd(1.0), eight = _mm512_set1_pd(8.0);
    const __m512d limit2 = _mm512_set1_pd(t.limit2);
    const int end = width & ~7;
    __m512d column = _mm512_setr_pd(0.0, 1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0);
    for (int x = 0; x < end; x += 8) {
        const __m512d w = _mm512_fmadd_pd(h6, column, row_w);
        // The same 1 / w division followed by a multiply as the AVX2 path, lane for lane.
        const __m512d r = _mm512_div_pd(one, w);
        const __m512d nx = _mm512_mul_pd(_mm512_fmadd_pd(h0, column, row_x), r);
        const __m512d ny = _mm512_mul_pd(_mm512_fmadd_pd(h3, column, row_y), r);
        __mmask8 usable = t.positive_only ? _mm512_cmp_pd_mask(w, _mm512_setzero_pd(), _CMP_GT_OQ)
                                          : _mm512_cmp_pd_mask(w, w, _CMP_ORD_Q);
        // One step of eight, because all eight columns share a single register.
        column = _mm512_add_pd(column, eight);
        __m256 u, v;
        if (!t.distorted) {
            u = _mm512_cvtpd_ps(nx);
            v = _mm512_cvtpd_ps(ny);
        } else {
            const __m512d r2 = _mm512_fmadd_pd(nx, nx, _mm512_mul_pd(ny, ny));
            usable &= _mm512_cmp_pd_mask(r2, limit2, _CMP_LE_OQ);
            through_lens_512(t, nx, ny, r2, true, u, v);
        }
        store_512(u, v, usable, x_row + x, y_row + x);
    }
    return end;
}

// Unlike the planar rows, the homography is unused and the intrinsics always apply, because the
// ray's point on z = 1 is normalised with or without distortion; t.distorted decides only the
// displacement.
AVX512 int spherical_row_avx512(const PlanarRowTerms& t, const SphericalRowTerms& r, int width,
                                float* x_row, float* y_row) {
    const __m512d m0 = _mm512_set1_pd(r.first[0]), m1 = _mm512_set1_pd(r.first[1]),
                  m2 = _mm512_set1_pd(r.first[2]);
    const __m512d a0 = _mm512_set1_pd(r.across[0]), a1 = _mm512_set1_pd(r.across[1]),
                  a2 = _mm512_set1_pd(r.across[2]);
    const __m512d one = _mm512_set1_pd(1.0), limit2 = _mm512_set1_pd(t.limit2);
    const int end = width & ~7;
    for (int x = 0; x < end; x += 8) {
        // The camera ray st M0 + ct across, then its point on z = 1.
        const __m512d st = _mm512_loadu_pd(r.sin_theta + x), ct = _mm512_loadu_pd(r.cos_theta + x);
        const __m512d X = _mm512_fmadd_pd(st, m0, _mm512_mul_pd(ct, a0));
        const __m512d Y = _mm512_fmadd_pd(st, m1, _mm512_mul_pd(ct, a1));
        const __m512d Z = _mm512_fmadd_pd(st, m2, _mm512_mul_pd(ct, a2));
        // Z at or below zero still divides here, giving infinities or points behind the camera;
        // the mask below drops those lanes.
        const __m512d inverse = _mm512_div_pd(one, Z);
        const __m512d nx = _mm512_mul_pd(X, inverse), ny = _mm512_mul_pd(Y, inverse);
        const __m512d r2 = _mm512_fmadd_pd(nx, nx, _mm512_mul_pd(ny, ny));
        // In front, and within the radius the lens model holds to.
        const __mmask8 usable = _mm512_cmp_pd_mask(Z, _mm512_setzero_pd(), _CMP_GT_OQ) &
                                _mm512_cmp_pd_mask(r2, limit2, _CMP_LE_OQ);
        __m256 u, v;
        through_lens_512(t, nx, ny, r2, t.distorted, u, v);
        store_512(u, v, usable, x_row + x, y_row + x);
    }
    return end;
}

AVX2 int spherical_row_avx2(const PlanarRowTerms& t, const SphericalRowTerms& r, int width,
                            float* x_row, float* y_row) {
    const __m256d m0 = _mm256_set1_pd(r.first[0]), m1 = _mm256_set1_pd(r.first[1]),
                  m2 = _mm256_set1_pd(r.first[2]);
    const __m256d a0 = _mm256_set1_pd(r.across[0]), a1 = _mm256_set1_pd(r.across[1]),
                  a2 = _mm256_set1_pd(r.across[2]);
    const __m256d zero = _mm256_setzero_pd();
    const __m256d limit2 = _mm256_set1_pd(t.limit2);
    const int end = width & ~7;
    for (int x = 0; x < end; x += 8) {
        __m256d nx[2], ny[2], r2[2], usable[2];
        for (int half = 0; half < 2; ++half) {
            // The camera ray st M0 + ct across, then its point on z = 1.
            const __m256d st = _mm256_loadu_pd(r.sin_theta + x + 4 * half);
            const __m256d ct = _mm256_loadu_pd(r.cos_theta + x + 4 * half);
            const __m256d X = _mm256_fmadd_pd(st, m0, _mm256_mul_pd(ct, a0));
            const __m256d Y = _mm256_fmadd_pd(st, m1, _mm256_mul_pd(ct, a1));
            const __m256d Z = _mm256_fmadd_pd(st, m2, _mm256_mul_pd(ct, a2));
            const __m256d inverse = reciprocal(Z);
            nx[half] = _mm256_mul_pd(X, inverse);
            ny[half] = _mm256_mul_pd(Y, inverse);
            r2[half] = _mm256_fmadd_pd(nx[half], nx[half], _mm256_mul_pd(ny[half], ny[half]));
            // In front, and within the radius the lens model holds to.
            usable[half] = _mm256_and_pd(_mm256_cmp_pd(Z, zero, _CMP_GT_OQ),
                                         _mm256_cmp_pd(r2[half], limit2, _CMP_LE_OQ));
        }
        __m256 u, v;
        through_lens(t, nx, ny, r2, t.distorted, u, v);
        // The two four-lane masks become one eight-lane mask in column order, matching the order
        // of u and v from join.
        store(u, v, narrow(usable[0], usable[1]), x_row + x, y_row + x);
    }
    return end;
}

}  // namespace rectify
