#pragma once
// The vector paths of planar and spherical map rows (rectify_maps.cpp): AVX2
// and FMA, or AVX-512 where the processor has it, chosen at run time; both
// give the same bits. Eight map pixels at a time: the map pixel through a
// homography (planar) or its ray (spherical) to the normalised point in
// double, the lens's displacement of it (the standard model without tilt)
// in float, the intrinsics in double.

namespace rectify {

struct PlanarRowTerms {
    double h[9];          // map pixel -> normalised point (distorted) or ideal pixel (not)
    double k[6];          // the intrinsics' first two rows
    bool upper_triangular = false;  // k[1] and k[3] are zero
    bool distorted = false;
    bool positive_only = true;
    double limit2 = 0.0;  // the squared radius the lens model holds to
    bool rational = false;
    float k1 = 0, k2 = 0, k3 = 0, k4 = 0, k5 = 0, k6 = 0, p1 = 0, p2 = 0;
    float s1 = 0, s2 = 0, s3 = 0, s4 = 0;
};

// The same with AVX-512 (F and VL), eight doubles a register: the same
// operations, so the same bits, in about half the instructions.
bool planar_row_avx512_available();
int planar_row_avx512(const PlanarRowTerms& terms, int y, int width, float* x_row, float* y_row);

// A spherical row: each column's sin and cos of theta, and the row's two
// vectors whose sum, weighted by them, is each pixel's ray in the camera's
// frame (spherical.hpp).
struct SphericalRowTerms {
    const double* sin_theta = nullptr;
    const double* cos_theta = nullptr;
    double first[3] = {0, 0, 0};   // the rectified x axis in the camera's frame
    double across[3] = {0, 0, 0};  // sin phi times its y axis plus cos phi times its z axis
};

// Whether this processor runs planar_row_avx2 and spherical_row_avx2.
bool planar_row_avx2_available();

// Pixels 0 .. 8 * floor(width / 8) - 1 of row y; returns how many it wrote.
int planar_row_avx2(const PlanarRowTerms& terms, int y, int width, float* x_row, float* y_row);

// The same for a spherical row, with terms' lens and intrinsics (its
// homography unused): rays at or behind z = 0, or beyond the lens model's
// radius, have no source.
int spherical_row_avx2(const PlanarRowTerms& terms, const SphericalRowTerms& row, int width,
                       float* x_row, float* y_row);
// The same with AVX-512, as planar_row_avx512 is to planar_row_avx2.
int spherical_row_avx512(const PlanarRowTerms& terms, const SphericalRowTerms& row, int width,
                         float* x_row, float* y_row);

}  // namespace rectify
