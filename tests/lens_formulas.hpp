#pragma once
// The wide-angle lens models written out once more, straight from their
// published definitions and apart from the library's own code, so that the
// tests can check the library against them and render scenes through them:
// - pinhole: (x / z, y / z);
// - equidistant (Kannala-Brandt): theta_d = theta (1 + k1 theta^2 + k2
//   theta^4 + k3 theta^6 + k4 theta^8), the point at radius theta_d in the
//   ray's azimuth;
// - unified (Mei): the ray onto the unit sphere, then (x, y) / (z + xi),
//   then the radial-tangential k1 k2 p1 p2; rays with z > -w |X|, w = xi for
//   xi <= 1, 1 / xi above;
// - double sphere (Usenko, Demmel, Cremers): d1 = |X|, d2 = |(x, y, xi d1 +
//   z)|, (x, y) / (alpha d2 + (1 - alpha) (xi d1 + z)); rays with z > -w2 d1;
// - extended unified (Khomutenko, Garcia, Martinet): rho = sqrt(beta (x^2 +
//   y^2) + z^2), (x, y) / (alpha rho + (1 - alpha) z); rays with z > -w rho;
// - field of view (Devernay, Faugeras): r_d = atan(2 r_u tan(w / 2)) / w,
//   taken past 90 degrees through atan2.
// Pixels are K times the normalised point: u = fx x + cx, v = fy y + cy.

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "geometry/distortion.hpp"

namespace rectify::testing {

enum class LensModel { pinhole, equidistant, unified, double_sphere, extended_unified, field_of_view };

struct Camera {
    LensModel model = LensModel::pinhole;
    double fx = 0, fy = 0, cx = 0, cy = 0;
    // equidistant k1..k4; unified xi k1 k2 p1 p2; double sphere xi alpha;
    // extended unified alpha beta; field of view w.
    std::vector<double> p;
    cv::Size size;
    double limit = M_PI;  // equidistant: the largest angle imaged (make_camera sets it)
};

namespace formulas {

inline double parameter(const Camera& c, std::size_t i) { return i < c.p.size() ? c.p[i] : 0.0; }

// w1 of the double-sphere and extended unified models' validity.
inline double w1_of(double alpha) { return alpha > 0.5 ? (1.0 - alpha) / alpha : alpha / (1.0 - alpha); }

inline double theta_d_of(const Camera& c, double theta) {
    const double t2 = theta * theta;
    return theta * (1.0 + t2 * (parameter(c, 0) + t2 * (parameter(c, 1) +
                                                        t2 * (parameter(c, 2) + t2 * parameter(c, 3)))));
}

inline double theta_d_slope(const Camera& c, double theta) {
    const double t2 = theta * theta;
    return 1.0 + t2 * (3.0 * parameter(c, 0) +
                       t2 * (5.0 * parameter(c, 1) + t2 * (7.0 * parameter(c, 2) + t2 * 9.0 * parameter(c, 3))));
}

// The largest angle the equidistant lens images: where theta_d stops growing
// (scanned in steps of 1e-5 rad), at most pi.
inline double equidistant_limit(const Camera& c) {
    for (double theta = 0.0; theta < M_PI; theta += 1e-5) {
        if (theta_d_slope(c, theta) <= 0.0) {
            return theta;
        }
    }
    return M_PI;
}

inline cv::Point2d radtan(const Camera& c, cv::Point2d m) {
    const double k1 = parameter(c, 1), k2 = parameter(c, 2), p1 = parameter(c, 3), p2 = parameter(c, 4);
    const double r2 = m.x * m.x + m.y * m.y, radial = 1.0 + k1 * r2 + k2 * r2 * r2;
    return {m.x * radial + 2.0 * p1 * m.x * m.y + p2 * (r2 + 2.0 * m.x * m.x),
            m.y * radial + p1 * (r2 + 2.0 * m.y * m.y) + 2.0 * p2 * m.x * m.y};
}

// The undistorted point of the unified model's radial-tangential part, by
// Newton's method with its analytic Jacobian.
inline std::optional<cv::Point2d> inverse_radtan(const Camera& c, cv::Point2d d) {
    const double k1 = parameter(c, 1), k2 = parameter(c, 2), p1 = parameter(c, 3), p2 = parameter(c, 4);
    cv::Point2d m = d;
    for (int i = 0; i < 100; ++i) {
        const cv::Point2d e = radtan(c, m) - d;
        if (std::hypot(e.x, e.y) < 1e-14 * std::max(1.0, std::hypot(d.x, d.y))) {
            return m;
        }
        const double x = m.x, y = m.y, r2 = x * x + y * y;
        const double radial = 1.0 + k1 * r2 + k2 * r2 * r2, slope = 2.0 * k1 + 4.0 * k2 * r2;
        const double a = radial + x * x * slope + 2.0 * p1 * y + 6.0 * p2 * x;
        const double b = x * y * slope + 2.0 * p1 * x + 2.0 * p2 * y;
        const double cc = x * y * slope + 2.0 * p1 * x + 2.0 * p2 * y;
        const double dd = radial + y * y * slope + 6.0 * p1 * y + 2.0 * p2 * x;
        const double det = a * dd - b * cc;
        if (det <= 0.0) {
            return std::nullopt;  // past the fold
        }
        m -= cv::Point2d((dd * e.x - b * e.y) / det, (a * e.y - cc * e.x) / det);
    }
    return std::nullopt;
}

}  // namespace formulas

// A ray in the camera's frame (any length) -> its normalised image point
// (before K); nothing beyond the model's valid domain.
inline std::optional<cv::Point2d> project_normalised(const Camera& c, const cv::Vec3d& ray) {
    using namespace formulas;
    const double x = ray[0], y = ray[1], z = ray[2];
    const double r = std::hypot(x, y), d1 = std::sqrt(x * x + y * y + z * z);
    if (d1 == 0.0) {
        return std::nullopt;
    }
    switch (c.model) {
        case LensModel::pinhole:
            if (z <= 0.0) return std::nullopt;
            return cv::Point2d(x / z, y / z);
        case LensModel::equidistant: {
            const double theta = std::atan2(r, z);
            if (theta > c.limit) return std::nullopt;
            if (r == 0.0) return cv::Point2d(0, 0);
            const double scale = theta_d_of(c, theta) / r;
            return cv::Point2d(x * scale, y * scale);
        }
        case LensModel::unified: {
            const double xi = parameter(c, 0), w = xi <= 1.0 ? xi : 1.0 / xi;
            if (z <= -w * d1) return std::nullopt;
            const double denominator = z / d1 + xi;
            return radtan(c, {x / d1 / denominator, y / d1 / denominator});
        }
        case LensModel::double_sphere: {
            const double xi = parameter(c, 0), alpha = parameter(c, 1);
            const double w1 = w1_of(alpha), w2 = (w1 + xi) / std::sqrt(2.0 * w1 * xi + xi * xi + 1.0);
            if (z <= -w2 * d1) return std::nullopt;
            const double shifted = xi * d1 + z, d2 = std::sqrt(x * x + y * y + shifted * shifted);
            const double denominator = alpha * d2 + (1.0 - alpha) * shifted;
            return cv::Point2d(x / denominator, y / denominator);
        }
        case LensModel::extended_unified: {
            const double alpha = parameter(c, 0), beta = parameter(c, 1);
            const double rho = std::sqrt(beta * r * r + z * z);
            if (z <= -w1_of(alpha) * rho) return std::nullopt;
            const double denominator = alpha * rho + (1.0 - alpha) * z;
            return cv::Point2d(x / denominator, y / denominator);
        }
        case LensModel::field_of_view: {
            const double w = parameter(c, 0);
            if (r == 0.0) return z > 0.0 ? std::optional(cv::Point2d(0, 0)) : std::nullopt;
            const double rd = std::atan2(2.0 * r * std::tan(w / 2.0), z) / w;
            return cv::Point2d(x / r * rd, y / r * rd);
        }
    }
    return std::nullopt;
}

// A normalised image point -> the unit ray it images; nothing when no ray of
// the valid domain has that image.
inline std::optional<cv::Vec3d> unproject_normalised(const Camera& c, cv::Point2d m) {
    using namespace formulas;
    const double r2 = m.x * m.x + m.y * m.y, r = std::sqrt(r2);
    std::optional<cv::Vec3d> ray;
    switch (c.model) {
        case LensModel::pinhole:
            ray = cv::Vec3d(m.x, m.y, 1.0);
            break;
        case LensModel::equidistant: {
            const double limit = c.limit;
            if (r > theta_d_of(c, limit)) return std::nullopt;
            double theta = std::min(r, limit);
            for (int i = 0; i < 100; ++i) {  // Newton on theta_d(theta) = r
                const double slope = theta_d_slope(c, theta);
                const double next = std::clamp(theta - (theta_d_of(c, theta) - r) / slope, 0.0, limit);
                const bool done = std::abs(next - theta) < 1e-15;
                theta = next;
                if (done) break;
            }
            if (r == 0.0) return cv::Vec3d(0, 0, 1);
            ray = cv::Vec3d(m.x / r * std::sin(theta), m.y / r * std::sin(theta), std::cos(theta));
            break;
        }
        case LensModel::unified: {
            const double xi = parameter(c, 0);
            const std::optional<cv::Point2d> u = inverse_radtan(c, m);
            if (!u) return std::nullopt;
            const double s2 = u->x * u->x + u->y * u->y, root = 1.0 + (1.0 - xi * xi) * s2;
            if (root < 0.0) return std::nullopt;
            const double factor = (xi + std::sqrt(root)) / (s2 + 1.0);
            ray = cv::Vec3d(factor * u->x, factor * u->y, factor - xi);
            break;
        }
        case LensModel::double_sphere: {
            const double xi = parameter(c, 0), alpha = parameter(c, 1);
            if (alpha > 0.5 && r2 > 1.0 / (2.0 * alpha - 1.0)) return std::nullopt;
            const double mz = (1.0 - alpha * alpha * r2) /
                              (alpha * std::sqrt(1.0 - (2.0 * alpha - 1.0) * r2) + 1.0 - alpha);
            const double root = mz * mz + (1.0 - xi * xi) * r2;
            if (root < 0.0) return std::nullopt;
            const double factor = (mz * xi + std::sqrt(root)) / (mz * mz + r2);
            ray = cv::Vec3d(factor * m.x, factor * m.y, factor * mz - xi);
            break;
        }
        case LensModel::extended_unified: {
            const double alpha = parameter(c, 0), beta = parameter(c, 1);
            if (alpha > 0.5 && r2 > 1.0 / (beta * (2.0 * alpha - 1.0))) return std::nullopt;
            const double mz = (1.0 - beta * alpha * alpha * r2) /
                              (alpha * std::sqrt(1.0 - (2.0 * alpha - 1.0) * beta * r2) + 1.0 - alpha);
            ray = cv::Vec3d(m.x, m.y, mz);
            break;
        }
        case LensModel::field_of_view: {
            const double w = parameter(c, 0), psi = r * w;
            if (psi >= M_PI) return std::nullopt;
            if (r == 0.0) return cv::Vec3d(0, 0, 1);
            const double theta = std::atan2(std::sin(psi), 2.0 * std::tan(w / 2.0) * std::cos(psi));
            ray = cv::Vec3d(m.x / r * std::sin(theta), m.y / r * std::sin(theta), std::cos(theta));
            break;
        }
    }
    if (!ray) return std::nullopt;
    return *ray / cv::norm(*ray);
}

inline std::optional<cv::Point2d> project_pixel(const Camera& c, const cv::Vec3d& ray) {
    const std::optional<cv::Point2d> m = project_normalised(c, ray);
    if (!m) return std::nullopt;
    return cv::Point2d(c.fx * m->x + c.cx, c.fy * m->y + c.cy);
}

inline std::optional<cv::Vec3d> unproject_pixel(const Camera& c, cv::Point2d pixel) {
    return unproject_normalised(c, {(pixel.x - c.cx) / c.fx, (pixel.y - c.cy) / c.fy});
}

inline Camera make_camera(LensModel model, double fx, double fy, double cx, double cy,
                          std::vector<double> p, cv::Size size) {
    Camera c{model, fx, fy, cx, cy, std::move(p), size};
    if (model == LensModel::equidistant) {
        c.limit = formulas::equidistant_limit(c);
    }
    return c;
}

// The library's description of the same lens.
inline Distortion distortion_of(const Camera& c) {
    switch (c.model) {
        case LensModel::pinhole: return {DistortionModel::standard, {}};
        case LensModel::equidistant: return {DistortionModel::fisheye, c.p};
        case LensModel::unified: return {DistortionModel::unified, c.p};
        case LensModel::double_sphere: return {DistortionModel::double_sphere, c.p};
        case LensModel::extended_unified: return {DistortionModel::extended_unified, c.p};
        case LensModel::field_of_view: return {DistortionModel::field_of_view, c.p};
    }
    return {};
}

inline cv::Mat intrinsic_matrix(const Camera& c) {
    return (cv::Mat_<double>(3, 3) << c.fx, 0, c.cx, 0, c.fy, c.cy, 0, 0, 1);
}

}  // namespace rectify::testing
