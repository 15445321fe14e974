#include "core/maps_and_points.hpp"

#include <cmath>
#include <limits>

#include <opencv2/imgproc.hpp>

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
    mapping.to_ideal = mapping.to_ideal * fit.map_to_output.inv();
    return mapping;
}

void check_points(const cv::Mat& points) {
    if (points.type() != CV_64FC1 || (points.cols != 2 && !points.empty())) {
        throw RectifyError("Cannot map points: they must be an N x 2 matrix of doubles.");
    }
}

}  // namespace

cv::Mat dense_map(const Rectifier& rectifier, Side side) {
    const ViewFit& fit = rectifier.fit();
    cv::Mat map(fit.output_size, CV_32FC2);
    if (fit.view != View::nominal) {
        const SourceMaps maps = build_source_maps(rectifier.calibration(), fit, side);
        cv::merge(std::vector<cv::Mat>{maps.map_x, maps.map_y}, map);
        return map;
    }
    const SourceMapping mapping = output_mapping(rectifier, side);
    for (int y = 0; y < map.rows; ++y) {
        auto* row = map.ptr<cv::Vec2f>(y);
        for (int x = 0; x < map.cols; ++x) {
            const auto stored = mapping.stored_from_map({double(x), double(y)});
            row[x] = stored ? cv::Vec2f(static_cast<float>(stored->x), static_cast<float>(stored->y))
                            : cv::Vec2f(NO_SOURCE, NO_SOURCE);
        }
    }
    return map;
}

std::pair<cv::Mat, cv::Mat> fixed_map(const Rectifier& rectifier, Side side) {
    std::pair<cv::Mat, cv::Mat> fixed;
    cv::convertMaps(dense_map(rectifier, side), cv::noArray(), fixed.first, fixed.second,
                    CV_16SC2);
    return fixed;
}

cv::Mat rectify_points(const Rectifier& rectifier, Side side, const cv::Mat& raw) {
    check_points(raw);
    const StereoCalibration& c = rectifier.calibration();
    const bool left = side == Side::left;
    const Distortion& distortion = left ? c.D1 : c.D2;
    const cv::Matx33d K = as_matx(left ? c.K1 : c.K2);
    const cv::Matx33d K_inverse = K.inv();
    const double limit = monotonic_radius(distortion);
    const ViewFit& fit = rectifier.fit();
    const cv::Matx33d to_output = left ? fit.to_output1() : fit.to_output2();
    const cv::Size size = rectifier.image_size();
    cv::Mat out(raw.rows, 2, CV_64F, cv::Scalar(kNaN));
    for (int i = 0; i < raw.rows; ++i) {
        const cv::Point2d p(raw.at<double>(i, 0), raw.at<double>(i, 1));
        if (!(p.x >= 0 && p.y >= 0 && p.x <= size.width - 1 && p.y <= size.height - 1)) {
            continue;
        }
        const cv::Vec3d n = K_inverse * cv::Vec3d(p.x, p.y, 1.0);
        cv::Point2d ideal(n[0] / n[2], n[1] / n[2]);
        if (!distortion.is_none()) {
            const auto undistorted = undistort_point(distortion, ideal, limit);
            if (!undistorted) {
                continue;
            }
            ideal = *undistorted;
        }
        const cv::Vec3d o = to_output * (K * cv::Vec3d(ideal.x, ideal.y, 1.0));
        out.at<double>(i, 0) = o[0] / o[2];
        out.at<double>(i, 1) = o[1] / o[2];
    }
    return out;
}

cv::Mat unrectify_points(const Rectifier& rectifier, Side side, const cv::Mat& output) {
    check_points(output);
    const SourceMapping mapping = output_mapping(rectifier, side);
    const cv::Mat& mask = rectifier.mask(side);
    cv::Mat raw(output.rows, 2, CV_64F, cv::Scalar(kNaN));
    for (int i = 0; i < output.rows; ++i) {
        const cv::Point2d o(output.at<double>(i, 0), output.at<double>(i, 1));
        const double x = std::round(o.x), y = std::round(o.y);
        if (!(x >= 0 && y >= 0 && x < mask.cols && y < mask.rows) ||
            mask.at<unsigned char>(static_cast<int>(y), static_cast<int>(x)) == 0) {
            continue;
        }
        if (const auto stored = mapping.stored_from_map(o)) {
            raw.at<double>(i, 0) = stored->x;
            raw.at<double>(i, 1) = stored->y;
        }
    }
    return raw;
}

}  // namespace rectify
