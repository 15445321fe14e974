/*
 * Maps rays of any direction to distorted normalised points and back, one branch per distortion
 * model: wide_image and lift_wide hold the closed forms of the wide-angle models, the fisheye
 * model uses theta_d and a bracketed Newton inverse, and the standard model uses the planar chain
 * with undistort_point. lens_of computes once the unpacked terms, the radial-tangential part, its
 * radius_limit, max_angle and its cosine. project_ray and unproject_ray read only those fields,
 * and both reject a ray whose z does not exceed cos_max_angle times its length.
 */
#include "geometry/lens_rays.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace rectify {
namespace {

constexpr double kPi = std::numbers::pi;
// Straight back along the axis has no image in any model.
constexpr double kLastAngle = kPi - 1e-9;
// A NaN pair fails every comparison, so monotonic_radius's scan treats such an image as a fold.
const cv::Point2d kNoImage(NAN, NAN);

// The unified and extended unified models' w: rays with z > -w rho are imaged.
double unified_w(double alpha) {
    // Symmetric about alpha = 0.5, where it peaks at 1: alpha 0.25 and alpha 0.75 both give 1/3.
    return alpha > 0.5 ? (1.0 - alpha) / alpha : alpha / (1.0 - alpha);
}

// unpack stores the fisheye k1 .. k4 in the k1, k2, p1, p2 slots, so p1 and p2 here are the
// theta^6 and theta^8 coefficients.
double fisheye_theta_d(const DistortionTerms& t, double theta) {
    const double t2 = theta * theta, t4 = t2 * t2;
    return theta * (1.0 + t.k1 * t2 + t.k2 * t4 + t.p1 * t4 * t2 + t.p2 * t4 * t4);
}

// The standard model's formula without the higher terms (the unified
// model's k1 k2 p1 p2).
cv::Point2d radial_tangential(const DistortionTerms& t, double x, double y) {
    const double r2 = x * x + y * y;
    const double radial = 1.0 + t.k1 * r2 + t.k2 * r2 * r2;
    return {x * radial + 2.0 * t.p1 * x * y + t.p2 * (r2 + 2.0 * x * x),
            y * radial + t.p1 * (r2 + 2.0 * y * y) + 2.0 * t.p2 * x * y};
}

// The wide-angle models' images of a ray, with their published validity
// conditions.
cv::Point2d wide_image(const DistortionTerms& t, double x, double y, double z) {
    const double r2 = x * x + y * y;
    switch (t.model) {
        case DistortionModel::unified: {
            const double d = std::sqrt(r2 + z * z);
            const double w = t.xi <= 1.0 ? t.xi : 1.0 / t.xi;
            // With xi = 1 (w = 1), a sideways ray (1, 0, 0) passes (0 > -1) and gets s = 1, while
            // the ray straight back (0, 0, -1) fails because -1 > -1 is false.
            if (!(z > -w * d)) {
                return kNoImage;
            }
            const double s = 1.0 / (z + t.xi * d);
            return radial_tangential(t, x * s, y * s);
        }
        case DistortionModel::double_sphere: {
            const double d1 = std::sqrt(r2 + z * z);
            const double w1 = unified_w(t.alpha);
            // Both spheres shift the limit: with xi = 0 this reduces to w1, the extended unified
            // limit for beta = 1.
            const double w2 = (w1 + t.xi) / std::sqrt(2.0 * w1 * t.xi + t.xi * t.xi + 1.0);
            if (!(z > -w2 * d1)) {
                return kNoImage;
            }
            const double zs = t.xi * d1 + z;
            const double d2 = std::sqrt(r2 + zs * zs);
            const double s = 1.0 / (t.alpha * d2 + (1.0 - t.alpha) * zs);
            return {x * s, y * s};
        }
        case DistortionModel::extended_unified: {
            const double rho = std::sqrt(t.beta * r2 + z * z);
            if (!(z > -unified_w(t.alpha) * rho)) {
                return kNoImage;
            }
            const double s = 1.0 / (t.alpha * rho + (1.0 - t.alpha) * z);
            return {x * s, y * s};
        }
        default: {  // field of view
            const double rho = std::sqrt(r2);
            const double two_tan = 2.0 * std::tan(t.w / 2.0);
            // Near the axis the general ratio atan(rho two_tan / z) / (w rho) divides by almost
            // zero, so its limit, two_tan / (w z), is used instead. A ray straight back (z <= 0)
            // has no image.
            if (rho < 1e-12 * std::abs(z)) {
                return z > 0.0 ? cv::Point2d(x / z * two_tan / t.w, y / z * two_tan / t.w)
                               : kNoImage;
            }
            const double s = std::atan2(rho * two_tan, z) / (t.w * rho);
            return {x * s, y * s};
        }
    }
}

// The largest angle in (0, limit] up to which image(angle) keeps growing:
// steps of 1e-3 rad, then the fold pinned down by bisection.
template <typename Image>
double growing_until(const Image& image, double limit) {
    // Starting from 0, the first sample must exceed 0. A NaN value also counts as a fold.
    double previous = 0.0;
    for (double a = 1e-3; a < limit; a += 1e-3) {
        const double value = image(a);
        if (!(value > previous)) {
            double low = a - 1e-3, high = a;
            // Fifty halvings shrink the 1e-3 bracket below 1e-18. The forward difference decides
            // which half still grows.
            for (int j = 0; j < 50; ++j) {
                const double mid = 0.5 * (low + high);
                (image(mid + 1e-10) > image(mid) ? low : high) = mid;
            }
            return low;
        }
        previous = value;
    }
    return limit;
}

double unified_max_angle(const DistortionTerms& t) {
    const double w = t.xi <= 1.0 ? t.xi : 1.0 / t.xi;
    // The unified model's own domain: xi = 0.5 gives w = 0.5 and acos(-0.5), 120 degrees; xi = 1
    // gives pi, cut to kLastAngle.
    const double domain = std::acos(std::clamp(-w, -1.0, 1.0));
    // The radial-tangential part may fold before the domain ends.
    return growing_until(
        [&](double a) {
            // The undistorted unified image radius of a unit ray at angle a (d = 1 in wide_image),
            // put through the radial terms only.
            const double m = std::sin(a) / (std::cos(a) + t.xi);
            const double r2 = m * m;
            return m * (1.0 + t.k1 * r2 + t.k2 * r2 * r2);
        },
        std::min(domain, kLastAngle));
}

std::optional<cv::Vec3d> unit(const cv::Vec3d& ray) {
    const double n = cv::norm(ray);
    // Rejects zero, NaN and infinite lengths alike.
    if (!(n > 0.0) || !std::isfinite(n)) {
        return std::nullopt;
    }
    return ray / n;
}

std::optional<cv::Vec3d> lift_wide(const DistortionTerms& t, cv::Point2d m) {
    const double r2 = m.x * m.x + m.y * m.y;
    switch (t.model) {
        case DistortionModel::unified: {
            // Negative only for xi > 1 and r2 > 1 / (xi^2 - 1): points beyond the image of the
            // domain's edge.
            const double disc = 1.0 + (1.0 - t.xi * t.xi) * r2;
            if (!(disc >= 0.0)) {
                return std::nullopt;
            }
            const double f = (t.xi + std::sqrt(disc)) / (1.0 + r2);
            // The point on the unit sphere, seen from its centre, which lies xi in front of the
            // projection centre.
            return unit({f * m.x, f * m.y, f - t.xi});
        }
        case DistortionModel::double_sphere: {
            const double a = t.alpha;
            const double inner = 1.0 - (2.0 * a - 1.0) * r2;
            if (!(inner >= 0.0)) {
                return std::nullopt;
            }
            // The first step lifts m onto the second sphere; the second step, as in the unified
            // case, lifts onto the first sphere.
            const double mz = (1.0 - a * a * r2) / (a * std::sqrt(inner) + 1.0 - a);
            const double disc = mz * mz + (1.0 - t.xi * t.xi) * r2;
            if (!(disc >= 0.0)) {
                return std::nullopt;
            }
            const double f = (mz * t.xi + std::sqrt(disc)) / (mz * mz + r2);
            return unit({f * m.x, f * m.y, f * mz - t.xi});
        }
        case DistortionModel::extended_unified: {
            const double a = t.alpha;
            const double inner = 1.0 - (2.0 * a - 1.0) * t.beta * r2;
            if (!(inner >= 0.0)) {
                return std::nullopt;
            }
            const double mz = (1.0 - t.beta * a * a * r2) / (a * std::sqrt(inner) + 1.0 - a);
            return unit({m.x, m.y, mz});
        }
        default: {  // field of view
            const double rd = std::sqrt(r2);
            const double two_tan = 2.0 * std::tan(t.w / 2.0);
            const double angle = rd * t.w;
            // angle is the ray's angle off the axis, rd w; pi or more would be straight back or
            // past it.
            if (!(angle < kPi)) {
                return std::nullopt;
            }
            if (rd < 1e-12) {
                return unit({m.x * t.w / two_tan, m.y * t.w / two_tan, 1.0});
            }
            const double s = std::sin(angle) / rd;
            // Writing z as two_tan cos(angle), not through tan(angle), keeps rays at and beyond 90
            // degrees finite, with negative z.
            return unit({m.x * s, m.y * s, two_tan * std::cos(angle)});
        }
    }
}

// theta with fisheye_theta_d(theta) = rd in [0, limit], where theta_d grows:
// Newton's steps kept inside a shrinking bracket.
std::optional<double> fisheye_theta(const DistortionTerms& t, double rd, double limit) {
    // theta_d(0) = 0 and theta_d grows up to limit, so an rd up to theta_d(limit) has exactly one
    // root in [0, limit].
    if (!(rd <= fisheye_theta_d(t, limit))) {
        return std::nullopt;
    }
    // With no distortion theta_d(theta) = theta, so the start rd is already the root.
    double low = 0.0, high = limit, theta = std::min(rd, limit);
    for (int i = 0; i < 100; ++i) {
        const double f = fisheye_theta_d(t, theta) - rd;
        if (std::abs(f) < 1e-15) {
            break;
        }
        (f > 0.0 ? high : low) = theta;
        const double slope = (fisheye_theta_d(t, theta + 1e-8) - fisheye_theta_d(t, theta - 1e-8)) / 2e-8;
        const double next = theta - f / slope;
        // A Newton step that leaves the bracket is replaced by bisection, so the bracket shrinks
        // on every pass.
        theta = next > low && next < high ? next : 0.5 * (low + high);
        if (high - low < 1e-16) {
            break;
        }
    }
    return theta;
}

}  // namespace

cv::Point2d distort_wide_point(const DistortionTerms& t, cv::Point2d p) {
    return wide_image(t, p.x, p.y, 1.0);
}

double max_angle(const Distortion& distortion) {
    const DistortionTerms t = unpack(distortion);
    if (t.none) {
        // A pinhole images nothing at or beyond 90 degrees.
        return kPi / 2;
    }
    switch (distortion.model) {
        // A monotonic_radius of infinity gives atan(infinity) = pi / 2.
        case DistortionModel::standard: return std::atan(monotonic_radius(distortion));
        case DistortionModel::fisheye:
            return growing_until([&](double a) { return fisheye_theta_d(t, a); }, kLastAngle);
        case DistortionModel::unified: return unified_max_angle(t);
        case DistortionModel::double_sphere: {
            const double w1 = unified_w(t.alpha);
            const double w2 = (w1 + t.xi) / std::sqrt(2.0 * w1 * t.xi + t.xi * t.xi + 1.0);
            return std::min(std::acos(std::clamp(-w2, -1.0, 1.0)), kLastAngle);
        }
        case DistortionModel::extended_unified: {
            // z > -w rho with rho^2 = beta r^2 + z^2: past 90 degrees by
            // atan(w sqrt(beta / (1 - w^2))).
            const double w = unified_w(t.alpha);
            // Reached only at alpha = 0.5, where the condition z > -rho holds for every ray except
            // straight back.
            if (w >= 1.0) {
                return kLastAngle;
            }
            // For alpha = 0.6 and beta = 1, w = 2/3, and the result is 90 + 41.8 = 131.8 degrees,
            // which equals acos(-2/3).
            return std::min(kPi / 2 + std::atan(w * std::sqrt(t.beta / (1.0 - w * w))), kLastAngle);
        }
        case DistortionModel::field_of_view: return kLastAngle;
    }
    return kPi / 2;
}

Lens lens_of(const Distortion& distortion) {
    Lens lens;
    lens.distortion = distortion;
    lens.terms = unpack(distortion);
    // The other models leave radial_tangential empty, so its monotonic_radius, and hence
    // radius_limit, is infinity.
    if (distortion.model == DistortionModel::standard) {
        lens.radial_tangential = distortion;
    } else if (distortion.model == DistortionModel::unified && !lens.terms.none) {
        lens.radial_tangential = {DistortionModel::standard,
                                  {lens.terms.k1, lens.terms.k2, lens.terms.p1, lens.terms.p2}};
    }
    lens.radius_limit = monotonic_radius(lens.radial_tangential);
    lens.max_angle = max_angle(distortion);
    lens.cos_max_angle = std::cos(lens.max_angle);
    return lens;
}

cv::Point2d project_ray(const Lens& lens, const cv::Vec3d& ray) {
    const double x = ray[0], y = ray[1], z = ray[2];
    const double n = std::sqrt(x * x + y * y + z * z);
    // The test is strict, so a ray exactly at max_angle has no image. A zero or NaN ray fails the
    // test too.
    if (!(z > n * lens.cos_max_angle) || !(n > 0.0)) {
        return kNoImage;
    }
    const DistortionTerms& t = lens.terms;
    if (t.wide) {
        return wide_image(t, x, y, z);
    }
    if (t.fisheye && !t.none) {
        const double rho = std::sqrt(x * x + y * y);
        if (rho == 0.0) {
            return {0.0, 0.0};
        }
        // atan2 keeps angles beyond 90 degrees, which the planar chain's atan(r) cannot reach.
        const double s = fisheye_theta_d(t, std::atan2(rho, z)) / rho;
        return {x * s, y * s};
    }
    // Here max_angle is at most pi / 2, so the test above leaves z > 0 and the division is
    // defined.
    return distort_point(t, {x / z, y / z});
}

std::optional<cv::Vec3d> unproject_ray(const Lens& lens, cv::Point2d m,
                                       std::optional<cv::Point2d> guess) {
    if (!std::isfinite(m.x) || !std::isfinite(m.y)) {
        return std::nullopt;
    }
    const DistortionTerms& t = lens.terms;
    std::optional<cv::Vec3d> ray;
    if (t.none) {
        ray = unit({m.x, m.y, 1.0});
    } else if (t.fisheye) {
        const double rd = std::hypot(m.x, m.y);
        if (rd == 0.0) {
            return cv::Vec3d(0.0, 0.0, 1.0);
        }
        const auto theta = fisheye_theta(t, rd, lens.max_angle);
        if (!theta) {
            return std::nullopt;
        }
        const double s = std::sin(*theta) / rd;
        ray = cv::Vec3d(m.x * s, m.y * s, std::cos(*theta));
    } else if (!t.wide) {
        // guess is used only on this path, to start undistort_point's Newton search.
        const auto ideal = undistort_point(lens.distortion, m, lens.radius_limit, guess);
        ray = ideal ? unit({ideal->x, ideal->y, 1.0}) : std::nullopt;
    } else {
        if (t.model == DistortionModel::unified && !lens.radial_tangential.is_none()) {
            // The unified model applies k1 k2 p1 p2 after the sphere projection, so they are
            // undone first and the result is then lifted.
            const auto undone = undistort_point(lens.radial_tangential, m, lens.radius_limit);
            if (!undone) {
                return std::nullopt;
            }
            m = *undone;
        }
        ray = lift_wide(t, m);
    }
    // A ray past the valid domain images elsewhere: it is not this point's.
    if (!ray || !((*ray)[2] > lens.cos_max_angle)) {
        return std::nullopt;
    }
    return ray;
}

double axis_scale(const Distortion& distortion) {
    const DistortionTerms t = unpack(distortion);
    if (!t.wide) {
        return 1.0;
    }
    // The unified and double-sphere values follow from wide_image's s at the axis, 1 / (z + xi z).
    // For extended unified rho is about z there, so s is about 1 / z and the slope is 1, as for
    // the pinhole.
    switch (t.model) {
        case DistortionModel::unified:
        case DistortionModel::double_sphere: return 1.0 / (1.0 + t.xi);
        case DistortionModel::field_of_view: return 2.0 * std::tan(t.w / 2.0) / t.w;
        default: return 1.0;
    }
}

}  // namespace rectify
