/*
 * Builds each side's source maps, the stored source pixel to sample for every map pixel.
 * SourceMapping holds one side's chain, and source_mapping fills it from the calibration and the
 * fitted view. SourceRows picks PlanarRows or SphericalRows once for each side and then fills one
 * row per call into the caller's buffers. build_source_maps splits the rows into bands for a
 * runner. In each row a vector path, where one is taken, fills the first run of pixels and a
 * scalar loop finishes the rest. Any pixel without a finite stored pixel gets NO_SOURCE.
 */
#include "geometry/rectify_maps.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include "geometry/map_rows_vector.hpp"
#include "geometry/matrix.hpp"

namespace rectify {
namespace {

// Divides by the third coordinate without looking at its sign; a zero third coordinate gives an
// infinite or NaN result, which comes back empty.
std::optional<cv::Point2d> dehomogenise(const cv::Vec3d& p) {
    const cv::Point2d q(p[0] / p[2], p[1] / p[2]);
    if (!std::isfinite(q.x) || !std::isfinite(q.y)) {
        return std::nullopt;
    }
    return q;
}

// The ideal pixel (u, v) -> the stored pixel, written into the maps. The
// arithmetic of stored_from_ideal with the matrices unpacked.
struct StoredPixel {
    // Row-major copies, so entry i is row i / 3, column i % 3, and entries 6 to 8 are the third
    // row, used as the projective divisor.
    double k[9], k_inverse[9];
    // Kept squared so the radius test needs no square root.
    double limit2;
    DistortionTerms terms;

    explicit StoredPixel(const SourceMapping& m) : terms(m.distortion) {
        for (int i = 0; i < 9; ++i) {
            k[i] = m.K(i / 3, i % 3);
            k_inverse[i] = m.K_inverse(i / 3, i % 3);
        }
        limit2 = m.radius_limit * m.radius_limit;
    }

    void operator()(double u, double v, float* x_row, float* y_row, int x) const {
        const double w = k_inverse[6] * u + k_inverse[7] * v + k_inverse[8];
        const double xn = (k_inverse[0] * u + k_inverse[1] * v + k_inverse[2]) / w;
        const double yn = (k_inverse[3] * u + k_inverse[4] * v + k_inverse[5]) / w;
        // Written as a negated <= so that a NaN radius is also rejected.
        if (!(xn * xn + yn * yn <= limit2)) {
            x_row[x] = y_row[x] = NO_SOURCE;
            return;
        }
        const cv::Point2d d = distort_point(terms, {xn, yn});
        const double s = k[6] * d.x + k[7] * d.y + k[8];
        x_row[x] = static_cast<float>((k[0] * d.x + k[1] * d.y + k[2]) / s);
        y_row[x] = static_cast<float>((k[3] * d.x + k[4] * d.y + k[5]) / s);
        // The cast to float can overflow to infinity even when the double result is finite.
        if (!std::isfinite(x_row[x]) || !std::isfinite(y_row[x])) {
            x_row[x] = y_row[x] = NO_SOURCE;
        }
    }
};

// The vector path's terms of a mapping, when it can take it: the standard
// model without tilt (or none), intrinsics with a last row of 0 0 1.
bool vector_terms(const SourceMapping& m, PlanarRowTerms& t) {
    const DistortionTerms& d = m.distortion;
    const auto affine = [](const cv::Matx33d& k) {
        return k(2, 0) == 0.0 && k(2, 1) == 0.0 && k(2, 2) == 1.0;
    };
    // With no distortion the lens-model flags do not matter. Both K and its inverse must have a
    // last row of 0 0 1, so only their first six entries are passed.
    if ((!d.none && (d.fisheye || d.wide || d.tilted)) || !affine(m.K) || !affine(m.K_inverse)) {
        return false;
    }
    t.distorted = !d.none;
    // With distortion, h takes a map pixel straight to the normalised point the lens works on.
    // Without it, h stops at the ideal pixel, which is already the stored one.
    const cv::Matx33d h = t.distorted ? m.K_inverse * m.to_ideal : m.to_ideal;
    for (int i = 0; i < 9; ++i) {
        t.h[i] = h(i / 3, i % 3);
    }
    for (int i = 0; i < 6; ++i) {
        t.k[i] = m.K(i / 3, i % 3);
    }
    // True only when both off-diagonal entries of K's first two rows below and beside the
    // diagonal, K(0,1) and K(1,0), are zero.
    t.upper_triangular = t.k[1] == 0.0 && t.k[3] == 0.0;
    t.positive_only = m.positive_only;
    t.limit2 = m.radius_limit * m.radius_limit;
    // Set when any of the rational model's denominator coefficients is nonzero.
    t.rational = d.k4 != 0.0 || d.k5 != 0.0 || d.k6 != 0.0;
    const auto f = [](double c) { return static_cast<float>(c); };
    t.k1 = f(d.k1), t.k2 = f(d.k2), t.k3 = f(d.k3), t.k4 = f(d.k4), t.k5 = f(d.k5), t.k6 = f(d.k6);
    t.p1 = f(d.p1), t.p2 = f(d.p2), t.s1 = f(d.s1), t.s2 = f(d.s2), t.s3 = f(d.s3), t.s4 = f(d.s4);
    return true;
}

// Planar rows: the map pixel through to_ideal (or, in the nominal view, the
// six-argument tool's float projection through H), then through the lens.
struct PlanarRows {
    bool nominal = false;
    bool distorted = false;
    // h is H in float for the nominal view; hd is to_ideal in double for the other views.
    float h[9];
    double hd[9];
    StoredPixel stored;
    bool vector = false;  // a vector path takes the row's first multiple of 8
    bool widest = false;  // that path is AVX-512's
    PlanarRowTerms terms{};

    PlanarRows(const SourceMapping& mapping, const ViewFit& fit, const cv::Mat& H, bool vector_ok,
               bool widest_ok)
        : nominal(fit.view == View::nominal), distorted(!mapping.distortion.none), stored(mapping) {
        for (int i = 0; i < 9; ++i) {
            h[i] = H.at<float>(i / 3, i % 3);
            hd[i] = mapping.to_ideal(i / 3, i % 3);
        }
        // Never vector in the nominal view, whose pixels must follow the float projection through
        // H exactly, nor for spherical mappings.
        vector = vector_ok && !nominal && !mapping.spherical && vector_terms(mapping, terms) &&
                 planar_row_avx2_available();
        widest = vector && widest_ok && planar_row_avx512_available();
    }

    void operator()(int y, int width, float* x_row, float* y_row) const {
        // The vector routines return how many leading pixels they wrote, and the scalar loop
        // starts there. Without a vector path, done is 0 and the loop covers the whole row.
        const int done = !vector  ? 0
                         : widest ? planar_row_avx512(terms, y, width, x_row, y_row)
                                  : planar_row_avx2(terms, y, width, x_row, y_row);
        for (int x = done; x < width; ++x) {
            double u = 0.0, v = 0.0;
            if (nominal) {
                // The six-argument tool's own float arithmetic.
                const auto q =
                    project_homogeneous(h, static_cast<float>(x), static_cast<float>(y), 1.0f);
                u = q[0];
                v = q[1];
            } else {
                const double w = hd[6] * x + hd[7] * y + hd[8];
                u = (hd[0] * x + hd[1] * y + hd[2]) / w;
                v = (hd[3] * x + hd[4] * y + hd[5]) / w;
                // Tested after the division; a NaN w also fails this test. The nominal branch has
                // no such test.
                if (!(w > 0.0)) {
                    u = v = NAN;  // behind the rectifying transform's horizon
                }
            }
            if (!std::isfinite(u) || !std::isfinite(v)) {
                x_row[x] = y_row[x] = NO_SOURCE;
            } else if (!distorted) {
                x_row[x] = static_cast<float>(u);
                y_row[x] = static_cast<float>(v);
                if (!std::isfinite(x_row[x]) || !std::isfinite(y_row[x])) {
                    x_row[x] = y_row[x] = NO_SOURCE;
                }
            } else {
                stored(u, v, x_row, y_row, x);
            }
        }
    }
};

// Spherical rows: each pixel's direction (sines and cosines of theta per
// column, of phi per row), turned into the camera's frame and imaged.
struct SphericalRows {
    // A reference into SourceRows::State, which owns both this mapping and this object on the
    // heap, so the address stays valid for as long as the rows live.
    const SourceMapping& mapping;
    std::vector<double> sin_theta, cos_theta;
    // A vector path takes the row's first multiple of 8 for the standard
    // model (or none), whose rays all lie in front of the camera.
    bool vector = false;
    bool widest = false;  // with AVX-512
    PlanarRowTerms terms{};

    SphericalRows(const SourceMapping& m, int width, bool vector_ok, bool widest_ok)
        : mapping(m) {
        const SphericalFit& s = mapping.sphere;
        // Theta depends only on the column, so its sine and cosine are computed once here; phi is
        // computed per row in operator().
        for (int x = 0; x < width; ++x) {
            const double theta = s.theta0 + x * s.step;
            sin_theta.push_back(std::sin(theta));
            cos_theta.push_back(std::cos(theta));
        }
        // The vector path is allowed only when the lens's largest angle stays below 90 degrees, so
        // every ray it images lies in front of the camera.
        vector = vector_ok && mapping.lens.max_angle < std::numbers::pi / 2 + 1e-12 &&
                 vector_terms(mapping, terms) && planar_row_avx2_available();
        widest = vector && widest_ok && planar_row_avx512_available();
        // These fields override what vector_terms wrote, for the spherical case.
        terms.distorted = !mapping.distortion.none;
        // The standard model's monotonic radius, the pinhole's whole plane.
        terms.limit2 = mapping.distortion.none
                           ? std::numeric_limits<double>::infinity()
                           : mapping.lens.radius_limit * mapping.lens.radius_limit;
    }

    void operator()(int y, float* x_row, float* y_row) const {
        const cv::Matx33d& M = mapping.to_camera;
        const cv::Matx33d& K = mapping.K;
        const double phi = mapping.sphere.phi0 + y * mapping.sphere.step;
        const double sp = std::sin(phi), cp = std::cos(phi);
        // The direction is (st, ct sp, ct cp): the camera ray is
        // M * that = st M0 + ct (sp M1 + cp M2), M0..M2 M's columns.
        const cv::Vec3d across(sp * M(0, 1) + cp * M(0, 2), sp * M(1, 1) + cp * M(1, 2),
                               sp * M(2, 1) + cp * M(2, 2));
        std::size_t done = 0;
        if (vector) {
            SphericalRowTerms row{sin_theta.data(), cos_theta.data(), {M(0, 0), M(1, 0), M(2, 0)},
                                  {across[0], across[1], across[2]}};
            const int width = static_cast<int>(sin_theta.size());
            done = static_cast<std::size_t>(
                widest ? spherical_row_avx512(terms, row, width, x_row, y_row)
                       : spherical_row_avx2(terms, row, width, x_row, y_row));
        }
        // The scalar tail runs from the first pixel the vector path left unwritten. It uses the
        // same precomputed column terms and the same per-row across vector.
        for (std::size_t x = done; x < sin_theta.size(); ++x) {
            const double st = sin_theta[x], ct = cos_theta[x];
            const cv::Vec3d ray(st * M(0, 0) + ct * across[0], st * M(1, 0) + ct * across[1],
                                st * M(2, 0) + ct * across[2]);
            // Images the ray through the lens into normalised coordinates, then through K with a
            // projective division.
            const cv::Point2d m = project_ray(mapping.lens, ray);
            const double w = K(2, 0) * m.x + K(2, 1) * m.y + K(2, 2);
            x_row[x] = static_cast<float>((K(0, 0) * m.x + K(0, 1) * m.y + K(0, 2)) / w);
            y_row[x] = static_cast<float>((K(1, 0) * m.x + K(1, 1) * m.y + K(1, 2)) / w);
            if (!std::isfinite(x_row[x]) || !std::isfinite(y_row[x])) {
                x_row[x] = y_row[x] = NO_SOURCE;
            }
        }
    }
};

}  // namespace

std::optional<cv::Point2d> SourceMapping::stored_from_ideal(cv::Point2d ideal) const {
    // With no distortion, no radius limit applies, and the ideal pixel is returned unchanged.
    if (distortion.none) {
        return ideal;
    }
    const auto normalised = dehomogenise(K_inverse * cv::Vec3d(ideal.x, ideal.y, 1.0));
    // The negated comparison also rejects a NaN radius.
    if (!normalised || !(normalised->x * normalised->x + normalised->y * normalised->y <=
                         radius_limit * radius_limit)) {
        return std::nullopt;
    }
    const cv::Point2d distorted = distort_point(distortion, *normalised);
    return dehomogenise(K * cv::Vec3d(distorted.x, distorted.y, 1.0));
}

std::optional<cv::Point2d> SourceMapping::stored_from_map(cv::Point2d map_pixel) const {
    if (spherical) {
        // For spherical mappings the map pixel is turned into a direction and then into the
        // camera's frame; to_ideal and positive_only are not used.
        const cv::Point2d m = project_ray(lens, to_camera * sphere.direction(map_pixel.x, map_pixel.y));
        const auto stored = dehomogenise(K * cv::Vec3d(m.x, m.y, 1.0));
        return stored;
    }
    const cv::Vec3d p = to_ideal * cv::Vec3d(map_pixel.x, map_pixel.y, 1.0);
    // Only the planar views other than the nominal one set positive_only; a point on or behind the
    // horizon gives no source.
    if (positive_only && !(p[2] > 0.0)) {
        return std::nullopt;
    }
    const auto ideal = dehomogenise(p);
    return ideal ? stored_from_ideal(*ideal) : std::nullopt;
}

SourceMapping source_mapping(const cv::Mat& K, const Distortion& distortion,
                             const cv::Matx33d& to_map, bool positive_only) {
    SourceMapping mapping;
    mapping.K = as_matx(K);
    mapping.K_inverse = mapping.K.inv();
    mapping.distortion = unpack(distortion);
    mapping.radius_limit = monotonic_radius(distortion);
    // The map is built backwards, from map pixel to ideal pixel, so the inverse of the forward
    // to_map is stored.
    mapping.to_ideal = to_map.inv();
    mapping.positive_only = positive_only;
    return mapping;
}

SourceMapping source_mapping(const StereoCalibration& calibration, const ViewFit& fit, Side side) {
    const bool left = side == Side::left;
    if (fit.projection == Projection::spherical) {
        SourceMapping mapping = source_mapping(left ? calibration.K1 : calibration.K2,
                                               left ? calibration.D1 : calibration.D2,
                                               cv::Matx33d::eye(), true);
        mapping.spherical = true;
        mapping.sphere = fit.spherical;
        // R1 and R2 take the camera frame to the rectified frame, so their transpose gives the
        // rectified-frame-to-camera rotation that the mapping needs.
        mapping.to_camera = (left ? fit.spherical.R1 : fit.spherical.R2).t();
        mapping.lens = lens_of(left ? calibration.D1 : calibration.D2);
        return mapping;
    }
    return source_mapping(left ? calibration.K1 : calibration.K2,
                          left ? calibration.D1 : calibration.D2, left ? fit.to_map1 : fit.to_map2,
                          fit.view != View::nominal);
}

struct SourceRows::State {
    SourceMapping mapping;
    std::optional<PlanarRows> planar;
    std::optional<SphericalRows> spherical;
};

SourceRows::SourceRows(const StereoCalibration& calibration, const ViewFit& fit, Side side,
                       bool vector_instructions, bool widest_vectors)
    : size_(fit.map_size) {
    // State is filled while still mutable and then moved into the const pointer, which makes it
    // read-only for the concurrent row calls.
    auto state = std::make_unique<State>();
    state->mapping = source_mapping(calibration, fit, side);
    if (fit.projection == Projection::spherical) {
        // The rows object is emplaced only after the mapping has been assigned. SphericalRows
        // keeps a reference to it, and PlanarRows copies parts of it.
        state->spherical.emplace(state->mapping, size_.width, vector_instructions, widest_vectors);
    } else {
        const cv::Mat& H = side == Side::left ? fit.geometry.H1 : fit.geometry.H2;
        state->planar.emplace(state->mapping, fit, H, vector_instructions, widest_vectors);
    }
    state_ = std::move(state);
}

SourceRows::~SourceRows() = default;

void SourceRows::operator()(int y, float* x_row, float* y_row) const {
    // The constructor sets exactly one of the two optionals.
    if (state_->spherical) {
        (*state_->spherical)(y, x_row, y_row);
    } else {
        (*state_->planar)(y, size_.width, x_row, y_row);
    }
}

SourceMaps build_source_maps(const StereoCalibration& calibration, const ViewFit& fit, Side side,
                             const BandRunner& runner, bool vector_instructions) {
    const SourceRows rows(calibration, fit, side, vector_instructions);
    SourceMaps maps{cv::Mat(fit.map_size, CV_32F), cv::Mat(fit.map_size, CV_32F)};
    const int height = fit.map_size.height;
    // Bands of about 64k pixels, for the runner to spread.
    const long long pixels = static_cast<long long>(fit.map_size.area());
    // Each band holds about 65,536 pixels, and the count is clamped to between 1 band and 1 band
    // per row. For example, 4000 x 3000 is 12,000,000 pixels, giving 183 bands of about 16 rows
    // each.
    const int bands = static_cast<int>(std::clamp<long long>(pixels >> 16, 1, std::max(height, 1)));
    const auto task = [&](int band) {
        // Computed in long long so that height * band cannot overflow int. The integer division
        // spreads the rows so that the bands cover 0..height with no gap or overlap.
        const int begin = static_cast<int>(static_cast<long long>(height) * band / bands);
        const int end = static_cast<int>(static_cast<long long>(height) * (band + 1) / bands);
        for (int y = begin; y < end; ++y) {
            rows(y, maps.map_x.ptr<float>(y), maps.map_y.ptr<float>(y));
        }
    };
    // Bands write disjoint rows, so a runner may run them concurrently. An empty runner, or a
    // single band, runs in this thread.
    if (runner && bands > 1) {
        runner(bands, task);
    } else {
        for (int band = 0; band < bands; ++band) {
            task(band);
        }
    }
    return maps;
}

}  // namespace rectify
