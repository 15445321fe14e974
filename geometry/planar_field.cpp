#include "geometry/planar_field.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <optional>
#include <vector>

#include "geometry/lens_rays.hpp"
#include "geometry/matrix.hpp"
#include "geometry/views.hpp"

namespace rectify {
namespace {

cv::Point2d project(const cv::Matx33d& M, cv::Point2d p) {
    const cv::Vec3d q = M * cv::Vec3d(p.x, p.y, 1.0);
    return {q[0] / q[2], q[1] / q[2]};
}

// The angle an image sees across its middle row, from its leftmost pixel
// with a ray to its rightmost, in degrees: the sum of the angles between
// neighbouring pixels' rays.
double degrees_across(const Lens& lens, const cv::Matx33d& K_inverse, cv::Size size) {
    const double y = 0.5 * (size.height - 1);
    std::optional<cv::Vec3d> previous;
    double angle = 0.0;
    for (int x = 0; x < size.width; ++x) {
        const cv::Point2d n = project(K_inverse, {double(x), y});
        const auto ray = unproject_ray(lens, n);
        if (ray && previous) {
            angle += std::acos(std::clamp(ray->dot(*previous), -1.0, 1.0));
        }
        previous = ray ? ray : previous;
    }
    return angle * 180.0 / std::numbers::pi;
}

// The rays of a path of neighbouring points, in order: each point's search
// starts where its two predecessors' ideal points point.
class RayPath {
  public:
    explicit RayPath(const Lens& lens) : lens_(lens) {}

    std::optional<cv::Vec3d> next(cv::Point2d distorted) {
        std::optional<cv::Point2d> guess;
        if (known_ >= 2) {
            guess = 2.0 * last_[1] - last_[0];
        }
        const auto ray = unproject_ray(lens_, distorted, guess);
        if (ray && (*ray)[2] > 0.0) {
            last_[0] = last_[1];
            last_[1] = cv::Point2d((*ray)[0] / (*ray)[2], (*ray)[1] / (*ray)[2]);
            ++known_;
        } else {
            known_ = 0;
        }
        return ray;
    }

  private:
    const Lens& lens_;
    cv::Point2d last_[2];
    int known_ = 0;
};

// The pixels whose rays are checked: the border, a point a pixel, and a
// grid of 63 x 63 inside, each row and column in order, so that each
// point's search starts from its neighbours' solutions.
std::vector<std::vector<cv::Point2d>> checked_paths(cv::Size size) {
    const double w = size.width - 1, h = size.height - 1;
    std::vector<std::vector<cv::Point2d>> paths(4);
    for (double t = 0; t <= w; ++t) {
        paths[0].emplace_back(t, 0.0), paths[1].emplace_back(t, h);
    }
    for (double t = 0; t <= h; ++t) {
        paths[2].emplace_back(0.0, t), paths[3].emplace_back(w, t);
    }
    for (int j = 1; j < 64; ++j) {
        paths.emplace_back();
        for (int i = 1; i < 64; ++i) {
            paths.back().emplace_back(w * i / 64, h * j / 64);
        }
    }
    return paths;
}

}  // namespace

// A plane holds only rays less than 90 degrees off its axis. An image with
// a pixel that sees further off the rectified axis is refused, with the
// angle it sees across.
void refuse_field_beyond_plane(const StereoCalibration& calibration, cv::Size size,
                               const UnfittedTransforms& t, int k) {
    const cv::Matx33d K = as_matx(k == 0 ? calibration.K1 : calibration.K2);
    const Lens lens = lens_of(k == 0 ? calibration.D1 : calibration.D2);
    if (lens.max_angle < std::numbers::pi / 2) {
        return;  // every ray it images is within 90 degrees of its own axis
    }
    // The rectified axis in this camera's frame: the third row of T K.
    const cv::Matx33d TK = as_matx(k == 0 ? t.T1 : t.T2) * K;
    cv::Vec3d axis(TK(2, 0), TK(2, 1), TK(2, 2));
    const cv::Matx33d K_inverse = K.inv();
    const auto ray_of = [&](cv::Point2d p) { return unproject_ray(lens, project(K_inverse, p)); };
    const auto centre = ray_of({0.5 * (size.width - 1), 0.5 * (size.height - 1)});
    if (centre && centre->dot(axis) < 0.0) {
        axis = -axis;
    }
    bool beyond = false;
    for (const std::vector<cv::Point2d>& path : checked_paths(size)) {
        RayPath rays(lens);
        for (const cv::Point2d& p : path) {
            const auto ray = rays.next(project(K_inverse, p));
            beyond = beyond || (ray && !(ray->dot(axis) > 0.0));
        }
    }
    if (beyond) {
        char text[200];
        std::snprintf(text, sizeof text,
                      "Cannot rectify: the %s image sees %.0f degrees across; a planar view "
                      "cannot hold it (try --projection spherical).",
                      k == 0 ? "left" : "right", degrees_across(lens, K_inverse, size));
        throw ViewError(text);
    }
}

UnfittedTransforms unfitted_transforms(const StereoCalibration& calibration) {
    cv::Mat K1, K2;
    calibration.K1.convertTo(K1, CV_32F);
    calibration.K2.convertTo(K2, CV_32F);
    const auto [Po1, Po2] = old_projections(K1, K2, transformation_matrix(calibration));
    cv::Mat Pn1 = new_matrix(3, 4), Pn2 = new_matrix(3, 4);
    UnfittedTransforms t{new_matrix(3, 3), new_matrix(3, 3)};
    rectify_projections(Po1, Po2, Pn1, Pn2, t.T1, t.T2);
    t.au = cv::norm(Pn1.row(0).colRange(0, 3), cv::NORM_L2);
    t.av = cv::norm(Pn1.row(1).colRange(0, 3), cv::NORM_L2);
    return t;
}

}  // namespace rectify
