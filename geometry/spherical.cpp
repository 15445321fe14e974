// How spherical outputs are fitted.
//
// full: both images' pixels are sampled (every pixel along the border, and
// a grid inside where the lens's valid domain ends inside the image), each through its lens to a ray and into the
// rectified frame. theta0 is the smallest theta of either image and the
// width holds the largest; the rows hold the arc of phi that the samples
// cover (the circle less its largest empty gap). A lens whose image holds
// one of the baseline's two directions sees every plane through the
// baseline: the rows then go once round, with the seam at the phi whose
// plane both images see least of, and theta reaches +-90 degrees.
// valid: the full view's maps, and in them the largest rectangle of output
// pixels whose sources lie in both images.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <vector>

#include "geometry/lens_rays.hpp"
#include "geometry/matrix.hpp"
#include "geometry/rectify_maps.hpp"
#include "geometry/spherical.hpp"
#include "geometry/views.hpp"

namespace rectify {
namespace {

constexpr double kPi = std::numbers::pi;
constexpr double kTurn = 2.0 * kPi;

cv::Vec3d unit_or_zero(const cv::Vec3d& v) {
    const double n = cv::norm(v);
    return n > 0.0 ? v / n : cv::Vec3d(0, 0, 0);
}

// What one image contributes to the full view.
struct ImageSpan {
    std::vector<double> thetas, phis;  // of the samples that have rays
    std::vector<double> poles;         // the thetas (+-pi / 2) of the baseline's directions it holds
};

struct SideLens {
    cv::Matx33d K, K_inverse, R;  // R: camera frame -> rectified frame
    Lens lens;
};

SideLens side_lens(const StereoCalibration& c, const SphericalFit& frame, bool left) {
    const cv::Matx33d K = as_matx(left ? c.K1 : c.K2);
    return {K, K.inv(), left ? frame.R1 : frame.R2, lens_of(left ? c.D1 : c.D2)};
}

void add_sample(const SideLens& side, cv::Point2d stored, ImageSpan& span) {
    const cv::Vec3d n = side.K_inverse * cv::Vec3d(stored.x, stored.y, 1.0);
    const auto ray = unproject_ray(side.lens, {n[0] / n[2], n[1] / n[2]});
    if (!ray) {
        return;
    }
    const cv::Vec3d d = side.R * *ray;
    span.thetas.push_back(std::asin(std::clamp(d[0], -1.0, 1.0)));
    span.phis.push_back(std::atan2(d[1], d[2]));
}

ImageSpan sample_image(const SideLens& side, cv::Size size) {
    ImageSpan span;
    const double w = size.width - 1, h = size.height - 1;
    // The border, a sample a pixel: without poles, the extremes of theta
    // and phi lie on the border of the region that has rays.
    for (double t = 0; t <= w; t += 1.0) {
        add_sample(side, {t, 0}, span);
        add_sample(side, {t, h}, span);
    }
    for (double t = 0; t <= h; t += 1.0) {
        add_sample(side, {0, t}, span);
        add_sample(side, {w, t}, span);
    }
    const std::size_t border = 2 * (static_cast<std::size_t>(w) + static_cast<std::size_t>(h) + 2);
    // Does the image hold either direction of the baseline?
    for (const double sign : {1.0, -1.0}) {
        const cv::Vec3d ray = side.R.t() * cv::Vec3d(sign, 0, 0);
        const cv::Point2d m = project_ray(side.lens, ray);
        const cv::Vec3d p = side.K * cv::Vec3d(m.x, m.y, 1.0);
        const double u = p[0] / p[2], v = p[1] / p[2];
        if (u >= 0 && v >= 0 && u <= w && v <= h) {
            span.poles.push_back(sign * kPi / 2);
        }
    }
    // Inside too, on a grid of about 128 x 128, where the border alone does
    // not tell: where the lens's valid domain ends inside the image (a
    // border sample without a ray).
    if (span.thetas.size() < border) {
        const double grid = std::max(1.0, std::max(w, h) / 128.0);
        for (double y = grid; y < h; y += grid) {
            for (double x = grid; x < w; x += grid) {
                add_sample(side, {x, y}, span);
            }
        }
    }
    return span;
}

// The start and length of the smallest arc of the circle that holds every
// angle: the circle less its largest gap between neighbours.
std::pair<double, double> covering_arc(std::vector<double> angles) {
    std::sort(angles.begin(), angles.end());
    double gap = angles.front() + kTurn - angles.back();
    double start = angles.front();
    for (std::size_t i = 1; i < angles.size(); ++i) {
        if (angles[i] - angles[i - 1] > gap) {
            gap = angles[i] - angles[i - 1];
            start = angles[i];
        }
    }
    return {start, kTurn - gap};
}

// The phi where both images together see least: for each degree of phi,
// the solid angle of the 1-degree cells of theta whose centres either image
// holds (cos theta each); the middle of the longest run of the least.
double seam(const SideLens sides[2], cv::Size size) {
    constexpr int bins = 360, rows = 180;
    std::vector<double> seen(bins, 0.0);
    for (int i = 0; i < bins; ++i) {
        const double phi = (i + 0.5) / bins * kTurn - kPi;
        for (int j = 0; j < rows; ++j) {
            const double theta = (j + 0.5) / rows * kPi - kPi / 2;
            const cv::Vec3d d(std::sin(theta), std::cos(theta) * std::sin(phi),
                              std::cos(theta) * std::cos(phi));
            for (int k = 0; k < 2; ++k) {
                const cv::Point2d m = project_ray(sides[k].lens, sides[k].R.t() * d);
                const cv::Vec3d p = sides[k].K * cv::Vec3d(m.x, m.y, 1.0);
                const double u = p[0] / p[2], v = p[1] / p[2];
                if (u >= 0 && v >= 0 && u <= size.width - 1 && v <= size.height - 1) {
                    seen[static_cast<std::size_t>(i)] += std::cos(theta);
                }
            }
        }
    }
    const double least = *std::min_element(seen.begin(), seen.end());
    const auto is_least = [&](int i) {
        return seen[static_cast<std::size_t>(i % bins)] <= least + 1e-9;
    };
    int best_start = 0, best_length = 0;
    for (int i = 0; i < bins; ++i) {
        int length = 0;
        while (length < bins && is_least(i + length)) {
            ++length;
        }
        if (length > best_length) {
            best_length = length, best_start = i;
        }
        i += std::max(length - 1, 0);
    }
    return (best_start + 0.5 * best_length) / bins * kTurn - kPi;
}

// The largest-area rectangle of true cells: for each row, the column
// heights of true cells ending there, and the largest rectangle under that
// histogram (a stack of rising heights).
cv::Rect largest_rectangle(const cv::Mat& ok) {
    std::vector<int> heights(static_cast<std::size_t>(ok.cols) + 1, 0);
    cv::Rect best;
    std::vector<int> stack;
    for (int y = 0; y < ok.rows; ++y) {
        const auto* row = ok.ptr<unsigned char>(y);
        for (int x = 0; x < ok.cols; ++x) {
            heights[static_cast<std::size_t>(x)] = row[x] ? heights[static_cast<std::size_t>(x)] + 1 : 0;
        }
        stack.clear();
        for (int x = 0; x <= ok.cols; ++x) {
            const int h = heights[static_cast<std::size_t>(x)];
            while (!stack.empty() && heights[static_cast<std::size_t>(stack.back())] >= h) {
                const int top = heights[static_cast<std::size_t>(stack.back())];
                stack.pop_back();
                const int left = stack.empty() ? 0 : stack.back() + 1;
                if (static_cast<long long>(top) * (x - left) > static_cast<long long>(best.area())) {
                    best = cv::Rect(left, y - top + 1, x - left, top);
                }
            }
            stack.push_back(x);
        }
    }
    return best;
}

// An angle in [-pi, pi): the same direction, the figures people expect.
double wrapped(double angle) {
    return angle - kTurn * std::floor((angle + kPi) / kTurn);
}

int pixel_count(double length, double step) {
    const double n = std::floor(length / step + 1e-9) + 1.0;
    return n > 1e9 ? -1 : static_cast<int>(n);
}

}  // namespace

cv::Point2d SphericalFit::pixel(const cv::Vec3d& d) const {
    const double n = cv::norm(d);
    const double theta = std::asin(std::clamp(d[0] / n, -1.0, 1.0));
    const double from = phi0 - 0.5 * step;
    double phi = std::atan2(d[1], d[2]) - from;
    phi -= kTurn * std::floor(phi / kTurn);
    return {(theta - theta0) / step, (phi + from - phi0) / step};
}

const char* projection_name(Projection projection) {
    return projection == Projection::spherical ? "spherical" : "planar";
}

SphericalFit spherical_frame(const StereoCalibration& c) {
    const cv::Matx33d R = as_matx(c.R);
    const cv::Vec3d T(c.T.at<double>(0), c.T.at<double>(1), c.T.at<double>(2));
    const cv::Vec3d centre = -(R.t() * T);  // the right camera's centre, left frame
    SphericalFit fit;
    fit.baseline = cv::norm(centre);
    const cv::Vec3d x = unit_or_zero(centre);
    const cv::Vec3d right_axis(R(2, 0), R(2, 1), R(2, 2));
    cv::Vec3d z = unit_or_zero(cv::Vec3d(0, 0, 1) + right_axis);
    // The mean axis made orthogonal to the baseline; along it, the left axis,
    // and along that too, any direction across the baseline.
    for (const cv::Vec3d& candidate : {z, cv::Vec3d(0, 0, 1), cv::Vec3d(0, 1, 0),
                                       cv::Vec3d(1, 0, 0)}) {
        const cv::Vec3d across = candidate - candidate.dot(x) * x;
        if (cv::norm(across) > 1e-6) {
            z = unit_or_zero(across);
            break;
        }
    }
    const cv::Vec3d y = z.cross(x);
    fit.R1 = cv::Matx33d(x[0], x[1], x[2], y[0], y[1], y[2], z[0], z[1], z[2]);
    fit.R2 = fit.R1 * R.t();
    return fit;
}

double spherical_step(const StereoCalibration& c) {
    const auto pixels_per_radian = [](const cv::Mat& K, const Distortion& d) {
        const cv::Matx33d k = as_matx(K);
        return std::max(std::abs(k(0, 0)), std::abs(k(1, 1))) * axis_scale(d);
    };
    return 1.0 / std::max(pixels_per_radian(c.K1, c.D1), pixels_per_radian(c.K2, c.D2));
}

ViewFit fit_spherical(const StereoCalibration& calibration, cv::Size image_size, double scale) {
    ViewFit fit;
    fit.view = View::full;
    fit.projection = Projection::spherical;
    fit.source_size = image_size;
    fit.spherical = spherical_frame(calibration);
    SphericalFit& s = fit.spherical;
    s.step = spherical_step(calibration) / scale;
    const SideLens sides[2] = {side_lens(calibration, s, true), side_lens(calibration, s, false)};
    const ImageSpan spans[2] = {sample_image(sides[0], image_size),
                                sample_image(sides[1], image_size)};
    std::vector<double> thetas, phis;
    for (const ImageSpan& span : spans) {
        thetas.insert(thetas.end(), span.thetas.begin(), span.thetas.end());
        phis.insert(phis.end(), span.phis.begin(), span.phis.end());
        thetas.insert(thetas.end(), span.poles.begin(), span.poles.end());
    }
    if (thetas.empty() || phis.empty()) {
        throw ViewError("Cannot fit the view: no pixel of either image has a ray through its lens.");
    }
    const auto [theta_min, theta_max] = std::minmax_element(thetas.begin(), thetas.end());
    s.theta0 = *theta_min;
    const int width = pixel_count(*theta_max - *theta_min, s.step);
    int height = 0;
    s.full_turn = !spans[0].poles.empty() || !spans[1].poles.empty();
    if (s.full_turn) {
        s.phi0 = wrapped(seam(sides, image_size) + 0.5 * s.step);
        height = static_cast<int>(std::min(std::floor(kTurn / s.step - 1e-9), 2e9));
    } else {
        const auto [start, length] = covering_arc(phis);
        s.phi0 = wrapped(start);
        height = pixel_count(length, s.step);
    }
    if (width < 1 || height < 1 ||
        static_cast<double>(width) * static_cast<double>(height) > MAX_OUTPUT_PIXELS) {
        char text[120];
        std::snprintf(text, sizeof text,
                      "Cannot rectify: the scale %.15g gives spherical outputs of more than 2^30 "
                      "pixels.",
                      scale);
        throw ViewError(text);
    }
    fit.output_size = fit.map_size = cv::Size(width, height);
    return fit;
}

ViewFit spherical_valid_window(const StereoCalibration& calibration, const ViewFit& full) {
    // Sources kept 1e-3 pixels inside the region: the window's maps are
    // computed again from its own theta0 and phi0, which may round apart.
    constexpr double margin = 1e-3;
    const cv::Rect2d region = valid_source_region(full.source_size);
    cv::Mat ok(full.output_size, CV_8U, cv::Scalar(1));
    for (const Side side : {Side::left, Side::right}) {
        const SourceMaps maps = build_source_maps(calibration, full, side);
        for (int y = 0; y < ok.rows; ++y) {
            const float* mx = maps.map_x.ptr<float>(y);
            const float* my = maps.map_y.ptr<float>(y);
            auto* row = ok.ptr<unsigned char>(y);
            for (int x = 0; x < ok.cols; ++x) {
                row[x] &= mx[x] >= region.x + margin && my[x] >= region.y + margin &&
                          mx[x] <= region.x + region.width - margin &&
                          my[x] <= region.y + region.height - margin;
            }
        }
    }
    const cv::Rect window = largest_rectangle(ok);
    if (window.area() == 0) {
        throw ViewError(
            "Cannot fit the valid view: no output pixel has a source in both images.");
    }
    ViewFit fit = full;
    fit.view = View::valid;
    fit.spherical.theta0 += window.x * full.spherical.step;
    fit.spherical.phi0 = wrapped(fit.spherical.phi0 + window.y * full.spherical.step);
    fit.spherical.full_turn = false;
    fit.output_size = fit.map_size = window.size();
    return fit;
}

}  // namespace rectify
