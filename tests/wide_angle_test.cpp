// Wide-angle lenses: the library's rays against the models' published
// formulas (lens_formulas.hpp), and rectified wide-angle scenes whose every
// blob is where the geometry puts it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>

#include "core/maps_and_points.hpp"
#include "core/rectifier.hpp"
#include "geometry/lens_rays.hpp"
#include "lens_formulas.hpp"
#include "wide_scene.hpp"

namespace rectify::testing {
namespace {

// WIDE_DIR is a macro supplied by the build; every calibration file the rigs below are read from
// is taken relative to it.
const std::string wide_dir = WIDE_DIR;

// Lenses that see well past 90 degrees, with the parameters of real
// calibrations or close to them.
Camera unified_lens() {
    // The first coefficient, 0.9, is the xi the rows below refer to: the rays with z = -0.9 |X|
    // sit about 154.2 degrees off the axis, since acos(-0.9) is about 154.16 degrees.
    return make_camera(LensModel::unified, 230, 229, 318.5, 241.2, {0.9, -0.04, 0.002, 2e-4, -1e-4},
                       {640, 480});
}
Camera extended_unified_lens() {  // its domain ends 133 degrees off the axis
    // With coefficients 0.6 and 1.1 the outside-pixel radius below uses 2 * 0.6 - 1 = 0.2 and 1.1,
    // so its boundary radius is 1 / sqrt(1.1 * 0.2), about 2.13 in normalised units.
    return make_camera(LensModel::extended_unified, 230, 230.5, 321.3, 318.2, {0.6, 1.1}, {640, 640});
}
Camera field_of_view_lens() {
    // Its single coefficient 0.95 bounds the normalised radius at pi / 0.95, about 3.31, which the
    // row below steps one percent beyond.
    return make_camera(LensModel::field_of_view, 200, 200.2, 322.1, 238.7, {0.95}, {640, 480});
}

// One lens to check, and inputs that both the formulas and the library must reject; an empty
// vector checks nothing of that kind.
struct LensRow {
    const char* name;
    Camera camera;
    std::vector<cv::Point2d> outside_pixels;  // no ray of the model's domain
    std::vector<cv::Vec3d> outside_rays;      // beyond the model's domain
};

// A unit ray `degrees` off the +z axis towards (0.6, 0.8), which has unit length, so the result is
// unit for any angle: 90 gives (0.6, 0.8, 0), 180 gives (0, 0, -1).
cv::Vec3d off_axis(double degrees) {
    const double a = degrees * M_PI / 180.0;
    return {std::sin(a) * 0.6, std::sin(a) * 0.8, std::cos(a)};
}

// Both normalised coordinates are r / sqrt(2), so the point lies at normalised radius r on the
// diagonal; r = 1 puts it fx / sqrt(2) right of and fy / sqrt(2) below the principal point.
cv::Point2d at_radius(const Camera& c, double r) {  // normalised radius, diagonal
    return {c.cx + c.fx * r / std::sqrt(2.0), c.cy + c.fy * r / std::sqrt(2.0)};
}

TEST(WideAngleLenses, RaysAgreeWithThePublishedFormulasOverTheWholeImage) {
    const Camera ds = tumvi_rig(wide_dir + "/tumvi_512_ds_calib.json").left;
    const Camera eu = extended_unified_lens();
    // The second coefficient, which tumvi_rig fills from the file's alpha, sets the edge radius
    // sqrt(1 / (2 alpha - 1)) of the double sphere row's outside pixel.
    const double ds_alpha = ds.p[1];
    const std::vector<LensRow> rows = {
        {"equidistant 187 degrees", t265_rig(wide_dir + "/t265_like_chain.yaml").left, {}, {}},
        // Beyond r^2 = 1 / (2 alpha - 1), and a degree past z = -w2 |X| (125.2
        // degrees off the axis).
        {"double sphere", ds, {at_radius(ds, 1.02 / std::sqrt(2 * ds_alpha - 1))}, {off_axis(126.2)}},
        {"unified xi 0.9", unified_lens(), {}, {off_axis(155.2), {0, 0, -1}}},  // z = -0.9 |X|: 154.2
        {"extended unified", eu, {at_radius(eu, 1.02 / std::sqrt(1.1 * 0.2))}, {off_axis(134.2)}},  // 133.2
        {"field of view", field_of_view_lens(), {at_radius(field_of_view_lens(), 1.01 * M_PI / 0.95)},
         {{0, 0, -1}}},
        {"pinhole", make_camera(LensModel::pinhole, 500, 500, 320, 240, {}, {640, 480}), {}, {off_axis(95)}},
    };
    for (const LensRow& row : rows) {
        SCOPED_TRACE(row.name);
        const Camera& c = row.camera;
        const Lens lens = lens_of(distortion_of(c));
        double worst_angle = 0.0, worst_pixel = 0.0, widest = 0.0;
        int points = 0;
        // 40 steps give 41 samples per axis, 1681 points per lens.
        const int steps = 40;
        for (int i = 0; i <= steps; ++i) {
            for (int j = 0; j <= steps; ++j) {
                // Pixel centres from corner to corner, and the corners' outer edges.
                const double u = i == 0 ? -0.5 : i == steps ? c.size.width - 0.5 : (c.size.width - 1.0) * i / steps;
                const double v = j == 0 ? -0.5 : j == steps ? c.size.height - 0.5 : (c.size.height - 1.0) * j / steps;
                const cv::Point2d pixel(u, v);
                // The library's Lens carries no intrinsics, so it works on normalised coordinates.
                const cv::Point2d m((u - c.cx) / c.fx, (v - c.cy) / c.fy);
                const auto ours = unproject_pixel(c, pixel);
                // Every sampled pixel, the corners' outer edges included, must fall inside the
                // lens's domain.
                ASSERT_TRUE(ours.has_value()) << pixel;
                const auto theirs = unproject_ray(lens, m);
                ASSERT_TRUE(theirs.has_value()) << pixel;
                // atan2 of the cross and dot products keeps precision for angles near zero, where
                // acos of a dot product would lose it against a 1e-6 limit.
                worst_angle = std::max(worst_angle, std::atan2(cv::norm(ours->cross(*theirs)), ours->dot(*theirs)));
                // For a unit ray acos of z is its angle off the axis; the clamp stops rounding
                // just past plus or minus 1 from giving NaN.
                widest = std::max(widest, std::acos(std::clamp((*ours)[2], -1.0, 1.0)));
                const cv::Point2d projected = project_ray(lens, *ours);
                const auto expected = project_pixel(c, *ours);
                ASSERT_TRUE(expected.has_value()) << pixel;
                // The library projects to normalised coordinates, so fx, fy, cx and cy turn its
                // result into pixels before comparing it with the formulas' pixel.
                worst_pixel = std::max(worst_pixel, cv::norm(cv::Point2d(c.fx * projected.x + c.cx,
                                                                         c.fy * projected.y + c.cy) - *expected));
                ++points;
            }
        }
        EXPECT_LE(worst_angle, 1e-6) << "radians between the rays, " << points << " points";
        EXPECT_LE(worst_pixel, 1e-3) << "pixels between the projections";
        // The corner angle is printed only, not tested.
        std::cout << row.name << ": corners " << widest * 180 / M_PI << " degrees off the axis\n";
        // Pixels beyond the domain must have no ray from either implementation.
        for (const cv::Point2d& pixel : row.outside_pixels) {
            EXPECT_FALSE(unproject_pixel(c, pixel).has_value()) << pixel;
            EXPECT_FALSE(unproject_ray(lens, {(pixel.x - c.cx) / c.fx, (pixel.y - c.cy) / c.fy}).has_value())
                << pixel;
        }
        for (const cv::Vec3d& ray : row.outside_rays) {
            EXPECT_FALSE(project_pixel(c, ray).has_value()) << ray;
            // The formulas reject a ray by returning nothing; the library's projection signals it
            // with NaN.
            EXPECT_TRUE(std::isnan(project_ray(lens, ray).x)) << ray;
        }
    }
}

// Where a blob lands in one output, from the rectified frame's definition:
// direction d = R_side X_side; theta = asin(d_x), phi = atan2(d_y, d_z),
// u = (theta - theta0) / step, v = (phi - phi0) / step.
cv::Point2d spherical_pixel(const SphericalFit& fit, const cv::Matx33d& R, const cv::Vec3d& x) {
    // theta is the latitude towards the output's x axis and phi the longitude about it; the clamp
    // keeps asin defined when normalising rounds d_x just past 1.
    const cv::Vec3d d = cv::normalize(R * x);
    const double theta = std::asin(std::clamp(d[0], -1.0, 1.0));
    double phi = std::atan2(d[1], d[2]);
    const double first = fit.phi0 - fit.step / 2;
    // Wraps phi into [first, first + 2 pi) so a direction just across the atan2 seam still counts
    // up from phi0. std::fmod keeps the dividend's sign, hence the second fmod after adding 2 pi.
    // Example: phi0 = 3.0, step = 0.01, phi = -3.1 gives phi - first = -6.095, then 0.188, so phi
    // = 3.183 and v = 18.3.
    phi = first + std::fmod(std::fmod(phi - first, 2 * M_PI) + 2 * M_PI, 2 * M_PI);
    return {(theta - fit.theta0) / fit.step, (phi - fit.phi0) / fit.step};
}

// Where a blob lands in one output, through the library's own point mapping
// of its raw pixel (for the planar projection, whose geometry other tests
// check); NaN when it does not land.
cv::Point2d planar_pixel(const Rectifier& r, Side side, const Camera& c, const cv::Vec3d& x) {
    // The formulas give the raw pixel; the library then maps that one point into the chosen
    // output.
    const auto raw = project_pixel(c, x);
    if (!raw) {
        return {NAN, NAN};
    }
    // rectify_points takes a 1 by 2 matrix of doubles and returns the rectified x and y in the
    // same layout.
    const cv::Mat out = rectify_points(r, side, (cv::Mat_<double>(1, 2) << raw->x, raw->y));
    return {out.at<double>(0, 0), out.at<double>(0, 1)};
}

bool lands(const Rectifier& r, Side side, cv::Point2d p) {
    // The point lands when its nearest pixel lies in the output and the side's plan gives that
    // pixel a source.
    const cv::Point q(int(std::lround(p.x)), int(std::lround(p.y)));
    return std::isfinite(p.x) && std::isfinite(p.y) && cv::Rect(cv::Point(), r.output_size()).contains(q) &&
           output_has_source(r.plan(side), q);
}

double quantile(std::vector<double> values, double q) {
    if (values.empty()) {
        return NAN;
    }
    // Nearest-rank quantile: index q (n - 1) + 0.5, truncated, e.g. n = 21 and q = 0.95 give 19.5,
    // so index 19. values is taken by copy because nth_element reorders it; an empty list gives
    // NaN, which fails any EXPECT_LE it meets.
    const auto at = values.begin() + std::ptrdiff_t(q * double(values.size() - 1) + 0.5);
    std::nth_element(values.begin(), at, values.end());
    return *at;
}

struct SceneRow {
    const char* name;
    Rig rig;
    Projection projection;
    int blobs;
};

// Whether each blob stands apart from every other by more than `apart`
// radians in both cameras' view (blobs at different distances can meet in
// one image).
std::vector<bool> stand_alone(const Rig& rig, const std::vector<cv::Vec3d>& blobs, double apart) {
    std::vector<cv::Vec3d> left, right;
    for (const cv::Vec3d& x : blobs) {
        left.push_back(cv::normalize(x));
        right.push_back(cv::normalize(rig.in_right(x)));
    }
    const double limit = std::cos(apart);
    std::vector<bool> alone(blobs.size(), true);
    for (std::size_t i = 0; i < blobs.size(); ++i) {
        for (std::size_t j = i + 1; j < blobs.size(); ++j) {
            if (left[i].dot(left[j]) > limit || right[i].dot(right[j]) > limit) {
                alone[i] = alone[j] = false;
            }
        }
    }
    return alone;
}

// both_see counts blobs that stand alone and both cameras see whole; found counts those of them
// located in both outputs, each adding one row gap in pixels and one relative range error.
struct SceneFigures {
    int both_see = 0, found = 0;
    std::vector<double> row_gaps, range_errors;
};

// Renders the row's scene, rectifies it and measures where its blobs land.
SceneFigures measure_scene(const SceneRow& row, const Rectifier& r) {
    const Rig& rig = row.rig;
    // One output pixel's angle: the spherical fit's step, or 1 / fx of the rectified left matrix
    // for the planar view, e.g. fx 400 gives 0.0025 radians, so sigma is two output pixels wide.
    const double step = row.projection == Projection::spherical ? r.fit().spherical.step
                                                                : 1.0 / r.cameras().K1.at<double>(0, 0);
    const double sigma = 2.0 * step;
    const std::vector<cv::Vec3d> blobs = blob_scene(rig, row.blobs, 1.0, 5.0);
    // Blob positions are in the left frame, so the left camera renders them with no rotation or
    // translation.
    const cv::Mat left = render_blobs(rig.left, cv::Matx33d::eye(), cv::Vec3d(), blobs, sigma);
    const cv::Mat right = render_blobs(rig.right, rig.R, rig.T, blobs, sigma);
    const auto [left_out, right_out] = r.rectify(left, right);
    // A floor of 3000 against peaks of 60000; passing the mask drops blobs that touch output
    // pixels with no source.
    const std::vector<FoundBlob> found_left = find_blobs(left_out, 3000, r.mask(Side::left));
    const std::vector<FoundBlob> found_right = find_blobs(right_out, 3000, r.mask(Side::right));

    SceneFigures figures;
    // NaN everywhere but the blob pixels filled below, so only those pixels yield points.
    cv::Mat1f disparity(r.output_size(), NAN);
    std::vector<std::pair<cv::Point, double>> truths;  // left output pixel, range
    // Each rendering reaches 5 sigma, so blobs closer than 6 sigma in either view are left out.
    const std::vector<bool> alone = stand_alone(rig, blobs, 6 * sigma);
    for (std::size_t i = 0; i < blobs.size(); ++i) {
        const cv::Vec3d& x = blobs[i];
        if (!alone[i] || !sees_whole(rig.left, x, 4 * sigma, 2.0) ||
            !sees_whole(rig.right, rig.in_right(x), 4 * sigma, 2.0)) {
            continue;
        }
        ++figures.both_see;
        cv::Point2d expected_left, expected_right;
        if (row.projection == Projection::spherical) {
            const SphericalFit& fit = r.fit().spherical;
            expected_left = spherical_pixel(fit, fit.R1, x);
            expected_right = spherical_pixel(fit, fit.R2, rig.in_right(x));
        } else {
            expected_left = planar_pixel(r, Side::left, rig.left, x);
            expected_right = planar_pixel(r, Side::right, rig.right, rig.in_right(x));
        }
        // A blob counts as found only within 2 pixels of where the geometry puts it in each
        // output.
        const auto at_left = nearest(found_left, expected_left, 2.0);
        const auto at_right = nearest(found_right, expected_right, 2.0);
        if (!at_left || !at_right) {
            continue;
        }
        ++figures.found;
        // Rectification should bring a point to the same row in both outputs, so this gap should
        // be near zero.
        figures.row_gaps.push_back(std::abs(at_left->y - at_right->y));
        // The disparity at the left blob's nearest pixel: both angles then
        // move by the same fraction of a pixel, which hardly moves the range.
        const cv::Point pixel(int(std::lround(at_left->x)), int(std::lround(at_left->y)));
        disparity(pixel) = float(at_left->x - at_right->x);
        // The true range is the blob's distance from the left camera's centre, the origin of the
        // frame its positions are in.
        truths.emplace_back(pixel, cv::norm(x));
    }
    const cv::Mat points = points_from_disparity(r, disparity);
    for (const auto& [pixel, range] : truths) {
        const cv::Vec3f p = points.at<cv::Vec3f>(pixel);
        // A point without a finite value counts as a 100 % error rather than being dropped, so it
        // still weighs on the median.
        figures.range_errors.push_back(std::isfinite(p[0]) ? std::abs(cv::norm(p) - range) / range : 1.0);
    }
    return figures;
}

// The share of the blobs both images see whole that land in both outputs of
// the planar full view; nothing when it refuses the rig.
std::optional<double> planar_share(const Rig& rig, int count, double sigma) {
    try {
        RectifyOptions options;
        options.view = View::full;
        options.projection = Projection::planar;
        const Rectifier r(calibration_of(rig), options, rig.left.size);
        int both = 0, kept = 0;
        for (const cv::Vec3d& x : blob_scene(rig, count, 1.0, 5.0)) {
            if (sees_whole(rig.left, x, 4 * sigma, 2.0) && sees_whole(rig.right, rig.in_right(x), 4 * sigma, 2.0)) {
                ++both;
                kept += lands(r, Side::left, planar_pixel(r, Side::left, rig.left, x)) &&
                        lands(r, Side::right, planar_pixel(r, Side::right, rig.right, rig.in_right(x)));
            }
        }
        // A rig where both images see no blob whole gives 0 rather than dividing by zero.
        return both > 0 ? double(kept) / both : 0.0;
    } catch (const RectifyError&) {
        return std::nullopt;
    }
}

TEST(WideAngleScenes, EveryBlobBothImagesSeeLandsOnOneRowAtItsRange) {
    const Rig t265 = t265_rig(wide_dir + "/t265_like_chain.yaml");
    const Rig tumvi = tumvi_rig(wide_dir + "/tumvi_512_ds_calib.json");
    const Camera pinhole = make_camera(LensModel::pinhole, 400, 400.3, 321.4, 238.9, {}, {640, 480});
    const double yaw = -30 * M_PI / 180;  // the right camera turned towards the left one
    const std::vector<SceneRow> rows = {
        {"equidistant 187 degrees", t265, Projection::spherical, 700},
        {"double sphere", tumvi, Projection::spherical, 700},
        {"unified xi 0.9", rig_of(unified_lens(), {0.12, 0.002, -0.001}), Projection::spherical, 700},
        {"extended unified", rig_of(extended_unified_lens(), {0.1, 0, 0.003}), Projection::spherical, 700},
        {"field of view", rig_of(field_of_view_lens(), {0.08, -0.001, 0}), Projection::spherical, 700},
        {"vertical double sphere", rig_of(tumvi.left, {0.001, 0.1, 0}), Projection::spherical, 700},
        {"diagonal equidistant", rig_of(t265.left, {0.05, 0.05, 0.001}), Projection::spherical, 700},
        {"converging equidistant", rig_of(t265.left, {0.1, 0, 0}, yaw), Projection::spherical, 700},
        {"converging pinhole, planar", rig_of(pinhole, {0.1, 0, 0}, yaw), Projection::planar, 1500},
    };
    for (const SceneRow& row : rows) {
        SCOPED_TRACE(row.name);
        RectifyOptions options;
        options.view = View::full;
        options.interpolation = Interpolation::linear;
        options.projection = row.projection;
        const Rectifier r(calibration_of(row.rig), options, row.rig.left.size);
        // At least a tenth of each output must have a source, or the blob figures below would rest
        // on too few pixels.
        ASSERT_GT(cv::countNonZero(r.mask(Side::left)), r.output_size().area() / 10);
        ASSERT_GT(cv::countNonZero(r.mask(Side::right)), r.output_size().area() / 10);
        const SceneFigures f = measure_scene(row, r);
        const double share = f.both_see > 0 ? double(f.found) / f.both_see : 0.0;
        std::ostringstream planar;
        if (row.projection == Projection::spherical) {
            // The same sigma as measure_scene's for a spherical row, two steps of the spherical
            // fit.
            const auto kept = planar_share(row.rig, row.blobs, 2.0 * r.fit().spherical.step);
            planar << ", planar full view " << (kept ? std::to_string(int(std::lround(100 * *kept))) + " %" : "refused");
        }
        std::cout << row.name << ": " << f.found << " of " << f.both_see << " blobs found ("
                  << std::lround(100 * share) << " %)" << planar.str() << "; rows within "
                  << quantile(f.row_gaps, 0.5) << " px (median), " << quantile(f.row_gaps, 0.95)
                  << " px (95 %); range error " << 100 * quantile(f.range_errors, 0.5) << " % (median)\n";
        EXPECT_GE(f.both_see, 50);
        // At most 2 % of the blobs both images see whole may go unfound in either output.
        EXPECT_GE(share, 0.98);
        EXPECT_LE(quantile(f.row_gaps, 0.5), 0.05);
        EXPECT_LE(quantile(f.row_gaps, 0.95), 0.2);
        EXPECT_LE(quantile(f.range_errors, 0.5), 0.01);
    }
}

}  // namespace
}  // namespace rectify::testing
