// Wide-angle lenses: the library's rays against the models' published
// formulas (lens_formulas.hpp), and rectified wide-angle scenes whose every
// blob is where the geometry puts it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iostream>

#include "geometry/lens_rays.hpp"
#include "lens_formulas.hpp"
#include "wide_scene.hpp"

namespace rectify::testing {
namespace {

const std::string wide_dir = WIDE_DIR;

// Lenses that see well past 90 degrees, with the parameters of real
// calibrations or close to them.
Camera unified_lens() {
    return make_camera(LensModel::unified, 230, 229, 318.5, 241.2, {0.9, -0.04, 0.002, 2e-4, -1e-4},
                       {640, 480});
}
Camera extended_unified_lens() {  // its domain ends 133 degrees off the axis
    return make_camera(LensModel::extended_unified, 230, 230.5, 321.3, 318.2, {0.6, 1.1}, {640, 640});
}
Camera field_of_view_lens() {
    return make_camera(LensModel::field_of_view, 200, 200.2, 322.1, 238.7, {0.95}, {640, 480});
}

struct LensRow {
    const char* name;
    Camera camera;
    std::vector<cv::Point2d> outside_pixels;  // no ray of the model's domain
    std::vector<cv::Vec3d> outside_rays;      // beyond the model's domain
};

cv::Vec3d off_axis(double degrees) {
    const double a = degrees * M_PI / 180.0;
    return {std::sin(a) * 0.6, std::sin(a) * 0.8, std::cos(a)};
}

cv::Point2d at_radius(const Camera& c, double r) {  // normalised radius, diagonal
    return {c.cx + c.fx * r / std::sqrt(2.0), c.cy + c.fy * r / std::sqrt(2.0)};
}

TEST(WideAngleLenses, RaysAgreeWithThePublishedFormulasOverTheWholeImage) {
    const Camera ds = tumvi_rig(wide_dir + "/tumvi_512_ds_calib.json").left;
    const Camera eu = extended_unified_lens();
    const double ds_alpha = ds.p[1];
    const std::vector<LensRow> rows = {
        {"equidistant 173 degrees", t265_rig(wide_dir + "/t265_like_chain.yaml").left, {}, {}},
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
        const int steps = 40;
        for (int i = 0; i <= steps; ++i) {
            for (int j = 0; j <= steps; ++j) {
                // Pixel centres from corner to corner, and the corners' outer edges.
                const double u = i == 0 ? -0.5 : i == steps ? c.size.width - 0.5 : (c.size.width - 1.0) * i / steps;
                const double v = j == 0 ? -0.5 : j == steps ? c.size.height - 0.5 : (c.size.height - 1.0) * j / steps;
                const cv::Point2d pixel(u, v);
                const cv::Point2d m((u - c.cx) / c.fx, (v - c.cy) / c.fy);
                const auto ours = unproject_pixel(c, pixel);
                ASSERT_TRUE(ours.has_value()) << pixel;
                const auto theirs = unproject_ray(lens, m);
                ASSERT_TRUE(theirs.has_value()) << pixel;
                worst_angle = std::max(worst_angle, std::atan2(cv::norm(ours->cross(*theirs)), ours->dot(*theirs)));
                widest = std::max(widest, std::acos(std::clamp((*ours)[2], -1.0, 1.0)));
                const cv::Point2d projected = project_ray(lens, *ours);
                const auto expected = project_pixel(c, *ours);
                ASSERT_TRUE(expected.has_value()) << pixel;
                worst_pixel = std::max(worst_pixel, cv::norm(cv::Point2d(c.fx * projected.x + c.cx,
                                                                         c.fy * projected.y + c.cy) - *expected));
                ++points;
            }
        }
        EXPECT_LE(worst_angle, 1e-6) << "radians between the rays, " << points << " points";
        EXPECT_LE(worst_pixel, 1e-3) << "pixels between the projections";
        std::cout << row.name << ": corners " << widest * 180 / M_PI << " degrees off the axis\n";
        for (const cv::Point2d& pixel : row.outside_pixels) {
            EXPECT_FALSE(unproject_pixel(c, pixel).has_value()) << pixel;
            EXPECT_FALSE(unproject_ray(lens, {(pixel.x - c.cx) / c.fx, (pixel.y - c.cy) / c.fy}).has_value())
                << pixel;
        }
        for (const cv::Vec3d& ray : row.outside_rays) {
            EXPECT_FALSE(project_pixel(c, ray).has_value()) << ray;
            EXPECT_TRUE(std::isnan(project_ray(lens, ray).x)) << ray;
        }
    }
}

}  // namespace
}  // namespace rectify::testing
