/*
 * Renders the two raw photographs a calibrated rig would take of a flat textured poster, and gives
 * the true vertical disparity for any rectifier of that rig. The constructor undistorts every
 * pixel of each camera once, at four quarter-pixel offsets, into normalised rays. render_side
 * turns those rays into the left frame, meets them with the poster plane, samples the texture
 * there with remap, and averages the four samples into an 8-bit image. true_dy runs one point the
 * other way: it unrectifies it to a left raw pixel, casts that pixel's ray onto the poster,
 * projects the hit into the right camera with projectPoints, then rectifies it.
 */
#include "planar_scene.hpp"

#include <cmath>
#include <limits>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include "core/maps_and_points.hpp"

namespace rectify::testing {
namespace {

// Four samples per pixel, a 2 x 2 grid a quarter pixel either side of the centre, whose mean
// stands for the whole pixel's area.
constexpr double kOffsets[2] = {-0.25, 0.25};

cv::Mat distortion_of(const StereoCalibration& rig, bool left) {
    // The true argument makes OpenCV copy the coefficients into the new matrix.
    return cv::Mat((left ? rig.D1 : rig.D2).coefficients, true);
}

// Raw pixels (N x 1 CV_64FC2) to normalised undistorted points, iterated to
// convergence (the default five iterations are not enough for a strong
// barrel lens near the corners).
cv::Mat undistorted(const cv::Mat& pixels, const StereoCalibration& rig, bool left) {
    cv::Mat points;
    // With no R and P, undistortPoints returns normalised coordinates (x/z, y/z), not pixels.
    cv::undistortPoints(pixels, points, left ? rig.K1 : rig.K2, distortion_of(rig, left),
                        cv::noArray(), cv::noArray(),
                        cv::TermCriteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 200, 1e-12));
    return points;
}

std::vector<cv::Mat> pixel_rays(const StereoCalibration& rig, cv::Size size, bool left) {
    std::vector<cv::Mat> rays;
    for (const double oy : kOffsets) {
        for (const double ox : kOffsets) {
            // One N x 1 list per offset in row-major order; for a 640-wide image, pixel (3, 2) is
            // entry 2 * 640 + 3 = 1283.
            cv::Mat pixels(size.area(), 1, CV_64FC2);
            for (int y = 0; y < size.height; ++y) {
                for (int x = 0; x < size.width; ++x) {
                    pixels.at<cv::Vec2d>(y * size.width + x) = {x + ox, y + oy};
                }
            }
            const cv::Mat points = undistorted(pixels, rig, left);
            cv::Mat ray(size, CV_64FC3);
            for (int i = 0; i < size.area(); ++i) {
                const cv::Vec2d p = points.at<cv::Vec2d>(i);
                // Undoes the row-major index and appends z = 1, so each entry is a direction in
                // this camera's frame.
                ray.at<cv::Vec3d>(i / size.width, i % size.width) = {p[0], p[1], 1.0};
            }
            rays.push_back(ray);
        }
    }
    return rays;
}

// Where the ray from `origin` along `direction` (left frame) meets the
// poster, in texture pixels.
cv::Point2d texture_point(const Poster& poster, const cv::Vec3d& origin, const cv::Vec3d& direction) {
    const cv::Vec3d n = poster.normal();
    // Solves n . (origin + t d - centre) = 0 for t, the distance along the ray to the plane.
    const double t = n.dot(poster.centre - origin) / n.dot(direction);
    const cv::Vec3d on_plane = origin + t * direction - poster.centre;
    // For a 400-column texture 2 units wide this is 200 pixels per unit, and the poster's centre
    // lands on texture pixel 199.5.
    const double pixels_per_unit = poster.texture.cols / poster.width;
    return {on_plane.dot(poster.across) * pixels_per_unit + (poster.texture.cols - 1) / 2.0,
            on_plane.dot(poster.down) * pixels_per_unit + (poster.texture.rows - 1) / 2.0};
}

}  // namespace

Poster poster_at(const cv::Mat& texture, double distance, double yaw, double pitch, double width) {
    const cv::Matx33d turn_y(std::cos(yaw), 0, std::sin(yaw), 0, 1, 0, -std::sin(yaw), 0, std::cos(yaw));
    const cv::Matx33d turn_x(1, 0, 0, 0, std::cos(pitch), -std::sin(pitch), 0, std::sin(pitch),
                             std::cos(pitch));
    // The axes are pitched about x first, then yawed about y; both rotations are orthonormal, so
    // across and down stay unit and orthogonal.
    const cv::Matx33d turn = turn_y * turn_x;
    return {texture, {0, 0, distance}, turn * cv::Vec3d(1, 0, 0), turn * cv::Vec3d(0, 1, 0), width};
}

// size_ is declared before the ray members, so it is set before pixel_rays reads it; a rig with no
// image size renders at 640 x 480.
PlanarScene::PlanarScene(const StereoCalibration& rig)
    : rig_(rig), size_(rig.image_size.value_or(cv::Size(640, 480))),
      left_rays_(pixel_rays(rig, size_, true)), right_rays_(pixel_rays(rig, size_, false)) {}

cv::Mat PlanarScene::render_side(const Poster& poster, bool left) const {
    const cv::Matx33d R = left ? cv::Matx33d::eye() : cv::Matx33d(rig_.R);
    const cv::Vec3d T = left ? cv::Vec3d() : cv::Vec3d(rig_.T);
    // The left camera is the reference frame; for the right one, -R^T T is its centre in the left
    // frame and R^T turns its rays into that frame.
    const cv::Vec3d origin = -(R.t() * T);
    cv::Mat1f sum(size_, 0.0f);
    for (const cv::Mat& rays : left ? left_rays_ : right_rays_) {
        cv::Mat map(size_, CV_32FC2);
        for (int y = 0; y < size_.height; ++y) {
            for (int x = 0; x < size_.width; ++x) {
                const cv::Point2d p = texture_point(poster, origin, R.t() * rays.at<cv::Vec3d>(y, x));
                map.at<cv::Vec2f>(y, x) = cv::Vec2f(static_cast<float>(p.x), static_cast<float>(p.y));
            }
        }
        cv::Mat sample;
        // BORDER_REFLECT_101 produces the mirrored repeats of the texture beyond its edges.
        cv::remap(poster.texture, sample, map, cv::noArray(), cv::INTER_CUBIC, cv::BORDER_REFLECT_101);
        cv::Mat1f as_float;
        sample.convertTo(as_float, CV_32F);
        sum += as_float;
    }
    cv::Mat image;
    // Divides the sum of the four offset samples by four, with rounding and saturation to 8 bits;
    // both sides have the same number of offsets.
    sum.convertTo(image, CV_8U, 1.0 / static_cast<double>(left_rays_.size()));
    return image;
}

std::pair<cv::Mat, cv::Mat> PlanarScene::render(const Poster& poster) const {
    return {render_side(poster, true), render_side(poster, false)};
}

double PlanarScene::true_dy(const Rectifier& rectifier, const Poster& poster,
                            cv::Point2d left_output) const {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const cv::Mat raw = unrectify_points(rectifier, Side::left, (cv::Mat_<double>(1, 2) << left_output.x, left_output.y));
    // A left output pixel that maps to no raw pixel has no scene point, so the result is NaN.
    if (!std::isfinite(raw.at<double>(0, 0))) {
        return nan;
    }
    const cv::Mat pixel(1, 1, CV_64FC2, cv::Scalar(raw.at<double>(0, 0), raw.at<double>(0, 1)));
    const cv::Vec2d p = undistorted(pixel, rig_, true).at<cv::Vec2d>(0);
    const cv::Vec3d direction(p[0], p[1], 1.0);
    const cv::Vec3d n = poster.normal();
    // The left ray starts at the origin, so the plane is reached at t = n . centre / n . d.
    const cv::Vec3d point = (n.dot(poster.centre) / n.dot(direction)) * direction;
    std::vector<cv::Point2d> right_raw;
    cv::Mat rvec;
    cv::Rodrigues(rig_.R, rvec);
    // The rig's R and T move the left-frame point into the right camera, and K2 and D2 give the
    // right raw pixel, distortion included.
    cv::projectPoints(std::vector<cv::Point3d>{cv::Point3d(point)}, rvec, rig_.T, rig_.K2,
                      distortion_of(rig_, false), right_raw);
    const cv::Mat right = rectify_points(rectifier, Side::right,
                                         (cv::Mat_<double>(1, 2) << right_raw[0].x, right_raw[0].y));
    return right.at<double>(0, 1) - left_output.y;
}

}  // namespace rectify::testing
