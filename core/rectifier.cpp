/*
 * Builds a Rectifier in a fixed order, then resamples images through it. It first checks the
 * options and refuses maps that could not fit in memory. Next it fits the view: spherical, given
 * or planar, with a planar fit's work run on the rectifier's own thread pool. Finally
 * finish_building plans both sides from fit_, rejects an output showing no pixel of its image, and
 * only then derives the rectified cameras. The file also holds free helpers that size and split
 * stereo frames and format scales and sizes for messages.
 */
#include "core/rectifier.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>

namespace rectify {
namespace {

cv::Mat to_double(const cv::Matx33d& m) {
    return cv::Mat(m).clone();
}

RectifiedCameras cameras_of(const StereoCalibration& calibration, const ViewFit& fit) {
    // A spherical fit carries its cameras itself; the planar intrinsic and homography inputs below
    // are not used for it.
    if (fit.projection == Projection::spherical) {
        return spherical_cameras(fit.spherical, fit.output_size);
    }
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

// The memory the maps take, per map pixel of both sides: the sampling
// tables (4 and 2). The float maps are planned row by row as they are built,
// never kept whole.
constexpr double kMapBytesPerPixel = 2 * (4 + 2);

// The memory this process may have: the machine's, or less under a limit
// on its address space (ulimit -v).
double memory_available() {
    // Physical memory is physical pages times page size; only a finite soft limit on the address
    // space can lower it, since RLIM_INFINITY means no limit.
    double bytes = static_cast<double>(sysconf(_SC_PHYS_PAGES)) *
                   static_cast<double>(sysconf(_SC_PAGESIZE));
    rlimit limit{};
    if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        bytes = std::min(bytes, static_cast<double>(limit.rlim_cur));
    }
    return bytes;
}

std::string gigabytes(double bytes) {
    char text[32];
    // Decimal gigabytes to one place: 144e6 bytes prints as "0.1 GB".
    std::snprintf(text, sizeof text, "%.1f GB", bytes / 1e9);
    return text;
}

// Maps that could never fit are refused up front, before the system runs out
// of memory building them.
void refuse_maps_beyond_memory(cv::Size map_size, cv::Size output_size) {
    // Each pixel of the larger of map and output needs 12 bytes; for a 4000 x 3000 map that is
    // 12e6 pixels, about 144e6 bytes.
    const double needed = kMapBytesPerPixel * std::max(static_cast<double>(map_size.area()),
                                                       static_cast<double>(output_size.area()));
    const double available = memory_available();
    // When the available figure is not positive, nothing is refused.
    if (available > 0 && needed > available) {
        throw RectifyError("Cannot rectify: the maps for " + size_text(output_size) +
                           " outputs would take about " + gigabytes(needed) + ", more than the " +
                           gigabytes(available) + " of memory this process may have.");
    }
}

}  // namespace

std::string format_scale(double scale) {
    char text[32];
    // Precision rises until the text reads back as the same double, so 0.37 stops at "0.37" after
    // "0.4" fails. Infinity stops at once, while NaN never compares equal and ends at precision
    // 17.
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

namespace {

// The spherical fit of the view, its memory checked before the valid view's
// search builds the full view's maps.
ViewFit spherical_fit(const StereoCalibration& calibration, const RectifyOptions& options,
                      cv::Size image_size) {
    // Both the nominal view and a given rectification are planar, so they cannot take spherical
    // outputs.
    if (options.view == View::nominal || options.given) {
        throw RectifyError(std::string("Cannot rectify: the ") +
                           (options.given ? "given rectification" : "nominal view") +
                           " is planar; spherical outputs take the full or valid view.");
    }
    // The negated comparison also catches NaN, which would otherwise pass a plain scale <= 0 test.
    if (!(options.scale > 0.0) || !std::isfinite(options.scale)) {
        throw RectifyError("Cannot rectify: the scale " + format_scale(options.scale) +
                           " is not a positive number.");
    }
    const ViewFit full = fit_spherical(calibration, image_size, options.scale);
    // Only the full view's output size is checked, before the valid window is searched.
    refuse_maps_beyond_memory(full.output_size, full.output_size);
    return options.view == View::valid ? spherical_valid_window(calibration, full) : full;
}

}  // namespace

Rectifier::Rectifier(StereoCalibration calibration, const RectifyOptions& options,
                     cv::Size image_size)
    : calibration_(std::move(calibration)),
      options_(options),
      pool_(std::make_shared<ThreadPool>(available_processors())) {
    // Only the larger side is compared with the limit, and nearest interpolation is exempt.
    if (options.interpolation != Interpolation::nearest &&
        std::max(image_size.width, image_size.height) > kMaxFixedPointSide) {
        throw RectifyError(std::string("Cannot rectify: ") +
                           interpolation_name(options.interpolation) +
                           " interpolation takes images of at most 32767 pixels a side, not " +
                           size_text(image_size) + " (nearest takes any).");
    }
    if (options.projection == Projection::spherical) {
        try {
            fit_ = spherical_fit(calibration_, options, image_size);
        } catch (const ViewError& error) {
            throw RectifyError(error.what());
        }
        finish_building();
        return;
    }
    const std::optional<cv::Size> output_size = output_size_for(image_size, options.scale);
    if (!output_size) {
        throw RectifyError("Cannot rectify: the scale " + format_scale(options.scale) +
                           " gives no output size for " + size_text(image_size) +
                           " images (at least 1 x 1 and at most 2^30 pixels).");
    }
    // The nominal view's maps are at the image size, the others at the output size; the larger of
    // that size and the output decides the memory.
    refuse_maps_beyond_memory(options.view == View::nominal ? image_size : *output_size,
                              *output_size);
    try {
        fit_ = options.given ? fit_given(calibration_, *options.given, image_size, *output_size)
                             : fit_view(calibration_, options.view, image_size, *output_size,
                                        options.zero_disparity, [this](int count, const auto& task) {
                                            pool_->run(count, count, task);
                                        });
    } catch (const ViewError& error) {
        throw RectifyError(error.what());
    }
    finish_building();
}

void Rectifier::finish_building() {
    const cv::Size output_size = fit_.output_size;
    try {
        // Both sides share the one pool. Running out of memory, as std::bad_alloc or OpenCV's
        // StsNoMem, becomes a RectifyError, while any other OpenCV error passes up unchanged.
        left_ = plan_side(calibration_, fit_, Side::left, options_.interpolation, pool_.get());
        right_ = plan_side(calibration_, fit_, Side::right, options_.interpolation, pool_.get());
    } catch (const std::bad_alloc&) {
        throw RectifyError("Cannot rectify: out of memory for the maps of " +
                           size_text(output_size) + " outputs.");
    } catch (const cv::Exception& error) {
        if (error.code != cv::Error::StsNoMem) {
            throw;
        }
        throw RectifyError("Cannot rectify: out of memory for the maps of " +
                           size_text(output_size) + " outputs.");
    }
    // A calibration whose outputs would be all fill is no rectification of
    // these images, whatever the view.
    for (const Side side : {Side::left, Side::right}) {
        // When map and output differ in size, the resized output's mask is counted too, so a side
        // whose plan has sourced pixels but whose output mask is empty is still refused.
        const bool resized = fit_.map_size != fit_.output_size;
        if (plan(side).sourced == 0 || (resized && cv::countNonZero(mask(side)) == 0)) {
            throw RectifyError(std::string("Cannot rectify: the ") +
                               (side == Side::left ? "left" : "right") +
                               " output would show no pixel of its image.");
        }
    }
    // The cameras are derived only once both sides have passed the check.
    cameras_ = cameras_of(calibration_, fit_);
}

std::optional<std::string> Rectifier::mismatch(cv::Size left, cv::Size right) const {
    // A size difference between the images is reported before a mismatch with the rectifier's
    // size.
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
    // Each side is filled with its own level from the options.
    return resample(image, plan(side), side == Side::left ? options_.left_fill : options_.right_fill,
                    threads, pool_.get());
}

std::pair<cv::Mat, cv::Mat> Rectifier::rectify(const cv::Mat& left, const cv::Mat& right,
                                               int threads) const {
    if (const std::optional<std::string> problem = mismatch(left.size(), right.size())) {
        throw RectifyError("Cannot rectify: " + *problem + ".");
    }
    // The mismatch check runs before either image is resampled, and left is rectified before
    // right.
    return {rectify(Side::left, left, threads), rectify(Side::right, right, threads)};
}

cv::Size half_of_frame(cv::Size frame, FrameLayout layout) {
    // Integer division truncates, so a 1281-wide frame gives halves 640 wide; split_frame refuses
    // such a frame.
    return layout == FrameLayout::side_by_side ? cv::Size(frame.width / 2, frame.height)
                                               : cv::Size(frame.width, frame.height / 2);
}

std::optional<std::pair<cv::Mat, cv::Mat>> split_frame(const cv::Mat& frame, FrameLayout layout) {
    const cv::Size half = half_of_frame(frame.size(), layout);
    const bool across = layout == FrameLayout::side_by_side;
    // An empty frame, or one whose split dimension is odd, has no equal halves.
    if (frame.empty() || (across ? frame.cols % 2 : frame.rows % 2) != 0) {
        return std::nullopt;
    }
    const cv::Point second(across ? half.width : 0, across ? 0 : half.height);
    // A 1280 x 720 side-by-side frame gives two 640 x 720 regions, at x = 0 and x = 640; they
    // share the frame's memory, so writing into them writes into the frame.
    return std::pair{frame(cv::Rect(cv::Point(0, 0), half)), frame(cv::Rect(second, half))};
}

}  // namespace rectify
