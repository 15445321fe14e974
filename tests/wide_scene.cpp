/*
 * Builds the synthetic stereo scenes the wide-angle tests use. A rig comes from a camera-chain
 * file through the library's loader, from a JSON file read with cv::FileStorage, or from one lens
 * copied and moved, and calibration_of turns it back into the StereoCalibration the rectifier
 * takes. blob_scene places points in the left frame, render_blobs draws them in one camera through
 * the formulas of lens_formulas.hpp, and sees_whole says which lie fully in view. After
 * rectification find_blobs and nearest locate them again; the unnamed-namespace helpers supply the
 * lens conversion, the quaternion rotation and the rings of rays the public functions share.
 */
#include "wide_scene.hpp"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "calibration/calibration_files.hpp"

namespace rectify::testing {
namespace {

// Fisheye distortion maps to the equidistant formulas, double sphere to double sphere, and no
// distortion to pinhole; any other model throws, since the tests have no formulas for it.
Camera camera_from(const cv::Mat& K, const Distortion& D, cv::Size size) {
    LensModel model = LensModel::pinhole;
    if (D.model == DistortionModel::fisheye) {
        model = LensModel::equidistant;
    } else if (D.model == DistortionModel::double_sphere) {
        model = LensModel::double_sphere;
    } else if (!D.is_none()) {
        throw std::runtime_error("no formulas for that lens in the tests");
    }
    return make_camera(model, K.at<double>(0, 0), K.at<double>(1, 1), K.at<double>(0, 2),
                       K.at<double>(1, 2), D.coefficients, size);
}

cv::Matx33d rotation_of_quaternion(double x, double y, double z, double w) {
    // Normalising first lets a quaternion off unit length still give a rotation; (0, 0, 0, 1)
    // gives the identity.
    const double n = std::sqrt(x * x + y * y + z * z + w * w);
    x /= n, y /= n, z /= n, w /= n;
    return {1 - 2 * (y * y + z * z), 2 * (x * y - z * w),     2 * (x * z + y * w),
            2 * (x * y + z * w),     1 - 2 * (x * x + z * z), 2 * (y * z - x * w),
            2 * (x * z - y * w),     2 * (y * z + x * w),     1 - 2 * (x * x + y * y)};
}

// Two unit vectors orthogonal to d and to each other.
std::pair<cv::Vec3d, cv::Vec3d> basis_around(const cv::Vec3d& d) {
    // A helper axis at least somewhat away from d keeps the cross product from shrinking towards
    // zero; e2 = d x e1 is unit when d is.
    const cv::Vec3d other = std::abs(d[0]) < 0.9 ? cv::Vec3d(1, 0, 0) : cv::Vec3d(0, 1, 0);
    const cv::Vec3d e1 = cv::normalize(d.cross(other));
    return {e1, d.cross(e1)};
}

// The rays `angle` radians from d, in `count` directions round it.
std::vector<cv::Vec3d> ring(const cv::Vec3d& d, double angle, int count) {
    const auto [e1, e2] = basis_around(d);
    std::vector<cv::Vec3d> rays;
    for (int k = 0; k < count; ++k) {
        // count rays evenly round d, e.g. 16 rays every 22.5 degrees; each is unit when d is.
        const double a = 2.0 * M_PI * k / count;
        rays.push_back(std::cos(angle) * d + std::sin(angle) * (std::cos(a) * e1 + std::sin(a) * e2));
    }
    return rays;
}

double angle_between(const cv::Vec3d& a, const cv::Vec3d& b) {
    return std::atan2(cv::norm(a.cross(b)), a.dot(b));
}

}  // namespace

StereoCalibration calibration_of(const Rig& rig) {
    StereoCalibration c;
    c.K1 = intrinsic_matrix(rig.left);
    c.K2 = intrinsic_matrix(rig.right);
    c.D1 = distortion_of(rig.left);
    c.D2 = distortion_of(rig.right);
    // copyData true gives the calibration its own matrices rather than ones pointing into the rig.
    c.R = cv::Mat(rig.R, true);
    c.T = cv::Mat(rig.T, true);
    c.image_size = rig.left.size;
    return c;
}

Rig t265_rig(const std::string& chain_path) {
    const StereoCalibration c = load_calibration_files({chain_path});
    // 848 by 800 when the chain file gives no image size.
    const cv::Size size = c.image_size.value_or(cv::Size(848, 800));
    return {camera_from(c.K1, c.D1, size), camera_from(c.K2, c.D2, size), cv::Matx33d(c.R),
            cv::Vec3d(c.T)};
}

Rig tumvi_rig(const std::string& json_path) {
    cv::FileStorage file(json_path, cv::FileStorage::READ | cv::FileStorage::FORMAT_JSON);
    const cv::FileNode root = file["value0"];
    std::vector<Camera> cameras;
    std::vector<cv::Matx33d> rotations;  // camera -> IMU
    std::vector<cv::Vec3d> translations;
    for (int i = 0; i < 2; ++i) {
        const cv::FileNode pose = root["T_imu_cam"][i];
        // The file's quaternion is read in the order x, y, z, w.
        rotations.push_back(rotation_of_quaternion(pose["qx"], pose["qy"], pose["qz"], pose["qw"]));
        translations.emplace_back(pose["px"], pose["py"], pose["pz"]);
        const cv::FileNode k = root["intrinsics"][i]["intrinsics"];
        const cv::FileNode size = root["resolution"][i];
        cameras.push_back(make_camera(LensModel::double_sphere, k["fx"], k["fy"], k["cx"], k["cy"],
                                      {double(k["xi"]), double(k["alpha"])},
                                      cv::Size(int(size[0]), int(size[1]))));
    }
    // X_imu = R_i X_i + t_i, so X_1 = R_1' R_0 X_0 + R_1' (t_0 - t_1).
    const cv::Matx33d R = rotations[1].t() * rotations[0];
    const cv::Vec3d T = rotations[1].t() * (translations[0] - translations[1]);
    return {cameras[0], cameras[1], R, T};
}

Rig rig_of(const Camera& lens, const cv::Vec3d& centre, double yaw) {
    // The right camera's frame turned by yaw about y: its axes in the left frame.
    const double c = std::cos(yaw), s = std::sin(yaw);
    // A rotation about y whose columns are the right camera's axes in the left frame; yaw 0 gives
    // the identity.
    const cv::Matx33d right_to_left(c, 0, s, 0, 1, 0, -s, 0, c);
    const cv::Matx33d R = right_to_left.t();
    // T = -R centre makes Rig::right_centre return `centre` again: -(R' T) = R' R centre.
    return {lens, lens, R, -(R * centre)};
}

std::vector<cv::Vec3d> blob_scene(const Rig& rig, int count, double near, double far) {
    // Half the right camera's centre is the midpoint between the two centres, the left one being
    // the origin.
    const cv::Vec3d middle = 0.5 * rig.right_centre();
    const double golden = (1.0 + std::sqrt(5.0)) / 2.0;
    std::vector<cv::Vec3d> blobs;
    for (int i = 0; i < count; ++i) {
        // z runs evenly through (-1, 1), e.g. count 700 and i = 0 give 1 - 1/700; it goes in the y
        // slot, so the lattice's poles lie along y.
        const double z = 1.0 - (2.0 * i + 1.0) / count;
        const double r = std::sqrt(1.0 - z * z), azimuth = 2.0 * M_PI * i / golden;
        // Distances spread evenly but not in step with the directions.
        const double t = std::fmod(i * (golden - 1.0) * 7.0, 1.0);
        const double distance = near + (far - near) * t;
        blobs.push_back(middle + distance * cv::Vec3d(r * std::cos(azimuth), z, r * std::sin(azimuth)));
    }
    return blobs;
}

cv::Mat render_blobs(const Camera& camera, const cv::Matx33d& R, const cv::Vec3d& T,
                     const std::vector<cv::Vec3d>& blobs, double sigma) {
    const int width = camera.size.width, height = camera.size.height;
    cv::Mat1f sum(camera.size, 0.0f);
    for (const cv::Vec3d& blob : blobs) {
        const cv::Vec3d d = cv::normalize(R * blob + T);
        // Beyond 5 sigma a blob adds nothing; exp(-12.5) is about 4e-6 of its peak.
        const double reach = 5.0 * sigma;
        // The pixels the blob covers: the box round the projections of a ring
        // of rays at its reach, larger where part of the ring has no image.
        std::vector<cv::Point2d> corners;
        const std::vector<cv::Vec3d> rays = ring(d, reach, 16);
        for (const cv::Vec3d& ray : rays) {
            if (const auto p = project_pixel(camera, ray)) {
                corners.push_back(*p);
            }
        }
        // A blob with fewer than two projected ring rays is not drawn.
        if (corners.size() < 2) {
            continue;
        }
        cv::Point2d low = corners[0], high = corners[0];
        for (const cv::Point2d& p : corners) {
            low = {std::min(low.x, p.x), std::min(low.y, p.y)};
            high = {std::max(high.x, p.x), std::max(high.y, p.y)};
        }
        // When some ring rays have no image the box may not enclose the blob, so it grows by half
        // its larger side on each side, e.g. 10 pixels for a 20 by 10 box; otherwise it grows by
        // one pixel.
        const double grow = corners.size() < rays.size() ? 0.5 * std::max(high.x - low.x, high.y - low.y) : 1.0;
        const int x0 = std::max(0, int(std::floor(low.x - grow)));
        const int x1 = std::min(width - 1, int(std::ceil(high.x + grow)));
        const int y0 = std::max(0, int(std::floor(low.y - grow)));
        const int y1 = std::min(height - 1, int(std::ceil(high.y + grow)));
        for (int y = y0; y <= y1; ++y) {
            for (int x = x0; x <= x1; ++x) {
                const auto ray = unproject_pixel(camera, {double(x), double(y)});
                if (!ray) {
                    continue;
                }
                const double a = angle_between(*ray, d);
                if (a < reach) {
                    // Each blob's peak, 60000, fits under 65535; overlapping blobs can sum past
                    // it, and the conversion below saturates them.
                    sum(y, x) += float(60000.0 * std::exp(-a * a / (2.0 * sigma * sigma)));
                }
            }
        }
    }
    cv::Mat image;
    sum.convertTo(image, CV_16U);  // rounds and saturates
    return image;
}

bool sees_whole(const Camera& camera, const cv::Vec3d& in_camera, double reach, double margin) {
    // A ray that does not project counts as outside.
    const auto inside = [&](const std::optional<cv::Point2d>& p, double m) {
        return p && p->x >= m && p->y >= m && p->x <= camera.size.width - 1 - m &&
               p->y <= camera.size.height - 1 - m;
    };
    const cv::Vec3d d = cv::normalize(in_camera);
    // The centre must keep `margin` pixels from the border; the ring at `reach` only has to
    // project inside the image.
    if (!inside(project_pixel(camera, d), margin)) {
        return false;
    }
    for (const cv::Vec3d& ray : ring(d, reach, 16)) {
        if (!inside(project_pixel(camera, ray), 0.0)) {
            return false;
        }
    }
    return true;
}

std::vector<FoundBlob> find_blobs(const cv::Mat& image, double floor, const cv::Mat& mask) {
    cv::Mat1f values;
    image.convertTo(values, CV_32F);
    // 255 where above the floor, 0 elsewhere, the 8-bit input connectedComponentsWithStats takes.
    const cv::Mat above = values > floor;
    cv::Mat1i labels;
    cv::Mat stats, centroids;
    // 8-connectivity; label 0 is the background, so real components start at 1.
    const int count = cv::connectedComponentsWithStats(above, labels, stats, centroids, 8, CV_32S);
    std::vector<double> mass(count, 0.0), sx(count, 0.0), sy(count, 0.0);
    for (int y = 0; y < values.rows; ++y) {
        for (int x = 0; x < values.cols; ++x) {
            const int label = labels(y, x);
            if (label > 0) {
                // Weighting by intensity minus the floor lets pixels just above the threshold
                // count little, so where the floor cuts the blob hardly moves its centre.
                const double w = values(y, x) - floor;
                mass[label] += w;
                sx[label] += w * x;
                sy[label] += w * y;
            }
        }
    }
    std::vector<FoundBlob> found;
    for (int label = 1; label < count; ++label) {
        const cv::Rect box(stats.at<int>(label, cv::CC_STAT_LEFT), stats.at<int>(label, cv::CC_STAT_TOP),
                           stats.at<int>(label, cv::CC_STAT_WIDTH), stats.at<int>(label, cv::CC_STAT_HEIGHT));
        // br() is one past the box, so br().x == cols means the component reaches the last column.
        if (box.x == 0 || box.y == 0 || box.br().x == values.cols || box.br().y == values.rows) {
            continue;
        }
        if (!mask.empty()) {
            // The box grown by one pixel on each side and clipped to the mask; every pixel of it
            // must have a source.
            const cv::Rect around = (box + cv::Size(2, 2) - cv::Point(1, 1)) & cv::Rect(0, 0, mask.cols, mask.rows);
            if (cv::countNonZero(mask(around)) < around.area()) {
                continue;
            }
        }
        found.push_back({{sx[label] / mass[label], sy[label] / mass[label]}, mass[label]});
    }
    return found;
}

std::optional<cv::Point2d> nearest(const std::vector<FoundBlob>& found, cv::Point2d expected,
                                   double radius) {
    std::optional<cv::Point2d> best;
    // Starting at radius admits only blobs within it; with <= an equally near blob later in the
    // list replaces an earlier one.
    double best_distance = radius;
    for (const FoundBlob& blob : found) {
        const double distance = cv::norm(blob.centre - expected);
        if (distance <= best_distance) {
            best_distance = distance;
            best = blob.centre;
        }
    }
    return best;
}

}  // namespace rectify::testing
