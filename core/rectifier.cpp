#include "core/rectifier.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace rectify {
namespace {

cv::Mat to_double(const cv::Matx33d& m) {
    return cv::Mat(m).clone();
}

RectifiedCameras cameras_of(const StereoCalibration& calibration, const ViewFit& fit) {
    RectifiedCameras cameras = cameras_of_outputs(
        calibration.K1, calibration.K2, transformation_matrix(calibration),
        to_double(fit.to_output1()), to_double(fit.to_output2()), fit.source_size,
        fit.source_size, fit.output_size);
    // The warp maps: map pixel -> ideal source pixel.
    cv::Mat(fit.to_map1.inv()).convertTo(cameras.H1, CV_32F);
    cv::Mat(fit.to_map2.inv()).convertTo(cameras.H2, CV_32F);
    cameras.degenerate_rule_applied = fit.geometry.degenerate_rule_applied;
    return cameras;
}

}  // namespace

std::string format_scale(double scale) {
    char text[32];
    for (int precision = 1; precision <= 17; ++precision) {
        std::snprintf(text, sizeof text, "%.*g", precision, scale);
        if (std::strtod(text, nullptr) == scale) {
            break;
        }
    }
    return text;
}

std::string size_text(cv::Size size) {
    return std::to_string(size.width) + " x " + std::to_string(size.height);
}

Rectifier::Rectifier(StereoCalibration calibration, const RectifyOptions& options,
                     cv::Size image_size)
    : calibration_(std::move(calibration)), options_(options) {
    const std::optional<cv::Size> output_size = output_size_for(image_size, options.scale);
    if (!output_size) {
        throw RectifyError("Cannot rectify: the scale " + format_scale(options.scale) +
                           " gives no output size for " + size_text(image_size) +
                           " images (at least 1 x 1 and at most 2^30 pixels).");
    }
    try {
        fit_ = fit_view(calibration_, options.view, image_size, *output_size);
    } catch (const ViewError& error) {
        throw RectifyError(error.what());
    }
    left_ = plan_side(calibration_, fit_, Side::left, options.interpolation);
    right_ = plan_side(calibration_, fit_, Side::right, options.interpolation);
    // A calibration whose outputs would be all fill is no rectification of
    // these images, whatever the view.
    for (const Side side : {Side::left, Side::right}) {
        if (cv::countNonZero(mask(side)) == 0) {
            throw RectifyError(std::string("Cannot rectify: the ") +
                               (side == Side::left ? "left" : "right") +
                               " output would show no pixel of its image.");
        }
    }
    cameras_ = cameras_of(calibration_, fit_);
}

std::optional<std::string> Rectifier::mismatch(cv::Size left, cv::Size right) const {
    if (left != right) {
        return "the images differ in size (" + size_text(left) + " and " + size_text(right) + ")";
    }
    if (left != image_size()) {
        return "the images are " + size_text(left) + ", not " + size_text(image_size()) +
               " like the rectifier's";
    }
    return std::nullopt;
}

cv::Mat Rectifier::rectify(Side side, const cv::Mat& image, int threads) const {
    return resample(image, plan(side), side == Side::left ? options_.left_fill : options_.right_fill,
                    threads);
}

std::pair<cv::Mat, cv::Mat> Rectifier::rectify(const cv::Mat& left, const cv::Mat& right,
                                               int threads) const {
    if (const std::optional<std::string> problem = mismatch(left.size(), right.size())) {
        throw RectifyError("Cannot rectify: " + *problem + ".");
    }
    return {rectify(Side::left, left, threads), rectify(Side::right, right, threads)};
}

}  // namespace rectify
