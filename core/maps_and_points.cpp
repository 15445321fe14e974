/*
 * Builds each side's dense and fixed-point source maps, carries single points from stored images
 * to outputs and back, and turns a left-output disparity image into 3-D points, all from one built
 * Rectifier. In the full and valid views the dense map is the rectifier's own source maps. In the
 * nominal view it is evaluated pixel by pixel through output_mapping, which puts the inverse of
 * the resize in front of the map's chain. Going forward, a stored pixel goes through the inverse
 * of K, then either through a lens ray rotated into the spherical frame or through undistortion, K
 * and the side's to_output homography. Going back, the rounded output pixel is first checked
 * against the sampling plan, and only then is the chain evaluated.
 */
#include "core/maps_and_points.hpp"

#include <cmath>
#include <limits>
#include <numbers>
#include <optional>

#include <opencv2/imgproc.hpp>

#include "geometry/lens_rays.hpp"
#include "geometry/matrix.hpp"
#include "geometry/rectify_maps.hpp"

namespace rectify {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// One side's chain from an output pixel to a stored one: the map's chain
// with the nominal view's resize undone first (the identity in the other
// views), folded in once.
SourceMapping output_mapping(const Rectifier& rectifier, Side side) {
    const ViewFit& fit = rectifier.fit();
    SourceMapping mapping = source_mapping(rectifier.calibration(), fit, side);
    // Right-multiplying means the inverse is applied first, so an output pixel is carried back to
    // its map pixel before the rest of the chain sees it.
    mapping.to_ideal = mapping.to_ideal * fit.map_to_output.inv();
    return mapping;
}

void check_points(const cv::Mat& points) {
    // An empty matrix of doubles passes whatever its column count, and then yields a 0 x 2 result.
    if (points.type() != CV_64FC1 || (points.cols != 2 && !points.empty())) {
        throw RectifyError("Cannot map points: they must be an N x 2 matrix of doubles.");
    }
}

}  // namespace


cv::Mat dense_map(const Rectifier& rectifier, Side side) {
    const ViewFit& fit = rectifier.fit();
    cv::Mat map(fit.output_size, CV_32FC2);
    // Only the nominal view resamples at the image size and then resizes, so every other view can
    // hand out the resampling maps themselves, merged into two channels.
    if (fit.view != View::nominal) {
        const SourceMaps maps = build_source_maps(rectifier.calibration(), fit, side);
        cv::merge(std::vector<cv::Mat>{maps.map_x, maps.map_y}, map);
        return map;
    }
    // The nominal view is evaluated at each output pixel's own position, because its resampling
    // maps are at the image size, not the output size.
    const SourceMapping mapping = output_mapping(rectifier, side);
    for (int y = 0; y < map.rows; ++y) {
        auto* row = map.ptr<cv::Vec2f>(y);
        for (int x = 0; x < map.cols; ++x) {
            const auto stored = mapping.stored_from_map({double(x), double(y)});
            // Both coordinates get NO_SOURCE, so a remap through this map reads outside the image
            // there.
            row[x] = stored ? cv::Vec2f(static_cast<float>(stored->x), static_cast<float>(stored->y))
                            : cv::Vec2f(NO_SOURCE, NO_SOURCE);
        }
    }
    return map;
}

std::pair<cv::Mat, cv::Mat> fixed_map(const Rectifier& rectifier, Side side) {
    std::pair<cv::Mat, cv::Mat> fixed;
    // The two-channel float map goes in as the first map alone; CV_16SC2 puts integer positions in
    // the first result and interpolation-table indices in the second.
    cv::convertMaps(dense_map(rectifier, side), cv::noArray(), fixed.first, fixed.second,
                    CV_16SC2);
    return fixed;
}

namespace {

// Stored pixels inside the image, each through the inverse of K to its
// normalised point, then to an output pixel by to_output (empty: NaN).
template <typename ToOutput>
cv::Mat map_stored_points(const Rectifier& rectifier, Side side, const cv::Mat& raw,
                          const ToOutput& to_output) {
    const StereoCalibration& c = rectifier.calibration();
    const cv::Matx33d K_inverse = as_matx(side == Side::left ? c.K1 : c.K2).inv();
    const cv::Size size = rectifier.image_size();
    cv::Mat out(raw.rows, 2, CV_64F, cv::Scalar(kNaN));
    for (int i = 0; i < raw.rows; ++i) {
        const cv::Point2d p(raw.at<double>(i, 0), raw.at<double>(i, 1));
        // The bounds are inclusive of size - 1: in a 640-wide image x = 639 is kept and 639.5 is
        // not. A NaN coordinate fails every comparison and is skipped too, so its row stays NaN.
        if (!(p.x >= 0 && p.y >= 0 && p.x <= size.width - 1 && p.y <= size.height - 1)) {
            continue;
        }
        const cv::Vec3d n = K_inverse * cv::Vec3d(p.x, p.y, 1.0);
        // A point with no output keeps the NaN row the matrix was filled with.
        if (const std::optional<cv::Point2d> o = to_output(cv::Point2d(n[0] / n[2], n[1] / n[2]))) {
            out.at<double>(i, 0) = o->x;
            out.at<double>(i, 1) = o->y;
        }
    }
    return out;
}

}  // namespace

cv::Mat rectify_points(const Rectifier& rectifier, Side side, const cv::Mat& raw) {
    check_points(raw);
    const StereoCalibration& c = rectifier.calibration();
    const bool left = side == Side::left;
    const ViewFit& fit = rectifier.fit();
    if (fit.projection == Projection::spherical) {
        // Each point's ray through the lens, turned into the rectified frame.
        const Lens lens = lens_of(left ? c.D1 : c.D2);
        const SphericalFit& s = fit.spherical;
        const cv::Matx33d& R = left ? s.R1 : s.R2;
        return map_stored_points(rectifier, side, raw,
                                 [&](cv::Point2d n) -> std::optional<cv::Point2d> {
                                     const auto ray = unproject_ray(lens, n);
                                     // A normalised point with no ray through the lens model gets
                                     // no output and stays NaN.
                                     return ray ? std::optional(s.pixel(R * *ray)) : std::nullopt;
                                 });
    }
    const Distortion& distortion = left ? c.D1 : c.D2;
    const cv::Matx33d K = as_matx(left ? c.K1 : c.K2);
    // The limit is computed once per call and shared by every point's undistortion.
    const double limit = monotonic_radius(distortion);
    const cv::Matx33d to_output = left ? fit.to_output1() : fit.to_output2();
    return map_stored_points(
        rectifier, side, raw, [&](cv::Point2d ideal) -> std::optional<cv::Point2d> {
            // A lens without distortion skips the solve, so its normalised point is used as it is.
            if (!distortion.is_none()) {
                const auto undistorted = undistort_point(distortion, ideal, limit);
                if (!undistorted) {
                    return std::nullopt;
                }
                ideal = *undistorted;
            }
            // K carries the undistorted normalised point back to an ideal pixel, and the side's
            // homography carries it into the output; the division by the third coordinate finishes
            // the projection.
            const cv::Vec3d o = to_output * (K * cv::Vec3d(ideal.x, ideal.y, 1.0));
            return cv::Point2d(o[0] / o[2], o[1] / o[2]);
        });
}

cv::Mat unrectify_points(const Rectifier& rectifier, Side side, const cv::Mat& output) {
    check_points(output);
    const SourceMapping mapping = output_mapping(rectifier, side);
    const SamplingPlan& plan = rectifier.plan(side);
    // The nominal view's resized outputs need the whole mask; the others
    // read each pixel's own entry of the plan.
    const cv::Mat mask = plan.output_size != plan.map_size ? output_mask(plan) : cv::Mat();
    const cv::Size size = rectifier.output_size();
    cv::Mat raw(output.rows, 2, CV_64F, cv::Scalar(kNaN));
    for (int i = 0; i < output.rows; ++i) {
        const cv::Point2d o(output.at<double>(i, 0), output.at<double>(i, 1));
        // std::round rounds halves away from zero: in a 640-wide output, 639.4 gives pixel 639 and
        // is kept, 639.5 gives 640 and is skipped, and -0.4 gives -0, which passes x >= 0.
        const double x = std::round(o.x), y = std::round(o.y);
        if (!(x >= 0 && y >= 0 && x < size.width && y < size.height)) {
            continue;
        }
        const cv::Point pixel(static_cast<int>(x), static_cast<int>(y));
        if (mask.empty() ? !output_has_source(plan, pixel) : mask.at<unsigned char>(pixel) == 0) {
            continue;
        }
        // The chain is evaluated at the unrounded position; rounding only picks the mask or plan
        // entry.
        if (const auto stored = mapping.stored_from_map(o)) {
            raw.at<double>(i, 0) = stored->x;
            raw.at<double>(i, 1) = stored->y;
        }
    }
    return raw;
}

}  // namespace rectify

namespace rectify {

cv::Mat points_from_disparity(const Rectifier& rectifier, const cv::Mat& disparity) {
    if (disparity.type() != CV_32FC1 || disparity.size() != rectifier.output_size()) {
        throw RectifyError("Cannot make points: the disparity must be one float per pixel of the "
                           "left output (" + size_text(rectifier.output_size()) + ").");
    }
    const float nan = std::numeric_limits<float>::quiet_NaN();
    cv::Mat points(disparity.size(), CV_32FC3, cv::Scalar::all(nan));
    const ViewFit& fit = rectifier.fit();
    if (fit.projection == Projection::spherical) {
        const SphericalFit& s = fit.spherical;
        for (int y = 0; y < points.rows; ++y) {
            const float* d = disparity.ptr<float>(y);
            auto* row = points.ptr<cv::Vec3f>(y);
            for (int x = 0; x < points.cols; ++x) {
                // theta_l - theta_r = d step; the range is B cos theta_r / sin of that.
                const double angle = d[x] * s.step;
                // The right image sees this point at column x - d. For example, with step 0.001, d
                // = 10, theta_r = 0 and baseline 0.1, the angle is 0.01 and the range is about 0.1
                // / sin(0.01), about 10.0.
                const double theta_r = s.theta0 + (x - static_cast<double>(d[x])) * s.step;
                const double range = s.baseline * std::cos(theta_r) / std::sin(angle);
                // The range is computed before the test; a NaN disparity makes it NaN, and the
                // test then rejects it.
                if (std::isfinite(d[x]) && d[x] > 0 && angle < std::numbers::pi &&
                    std::isfinite(range) && range > 0) {
                    row[x] = cv::Vec3f(s.direction(x, y) * range);
                }
            }
        }
        return points;
    }
    const cv::Matx44d Q = rectifier.cameras().Q;
    for (int y = 0; y < points.rows; ++y) {
        const float* d = disparity.ptr<float>(y);
        auto* row = points.ptr<cv::Vec3f>(y);
        for (int x = 0; x < points.cols; ++x) {
            // A disparity at which Q gives a fourth coordinate of zero or below (a point at
            // infinity or behind the cameras) leaves the pixel NaN.
            const cv::Vec4d p = Q * cv::Vec4d(x, y, d[x], 1.0);
            if (std::isfinite(d[x]) && p[3] > 0) {
                row[x] = cv::Vec3f(static_cast<float>(p[0] / p[3]), static_cast<float>(p[1] / p[3]),
                                   static_cast<float>(p[2] / p[3]));
            }
        }
    }
    return points;
}

}  // namespace rectify
