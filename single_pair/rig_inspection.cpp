/*
 * Measures a real rig's rectification for one image pair and can write its cameras file and
 * pictures. inspect_rig first checks that no output path names an input or another output.
 * inspect_rig_stages then loads the calibration, reads both images, builds a Rectifier and
 * measures each side's intrinsics, the share of output covered by image, and the local scale
 * range. Each requested file is written to its own AtomicFile, and all are committed only after
 * every one has been written. report_text is set last, so a false return leaves it unchanged.
 */
#include "single_pair/rig_inspection.hpp"

#include <cmath>
#include <limits>
#include <new>
#include <optional>

#include "calibration/calibration_files.hpp"
#include "calibration/camera_info.hpp"
#include "core/maps_and_points.hpp"
#include "imagefiles/image_pair.hpp"
#include "imaging/pictures.hpp"
#include "single_pair/rig_report.hpp"
#include "single_pair/run.hpp"
#include "text/format_text.hpp"

namespace rectify {
namespace {

// The smallest and largest local area scale from source to output, through
// the map's own Jacobian (central differences), on a grid of about 64 points
// across the output where it has a source.
ScaleRange map_scale_range(const cv::Mat& map, const cv::Mat& mask) {
    // NaN means no point has been sampled yet; a side with no usable point keeps NaN for both
    // ends.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    ScaleRange range{nan, nan};
    // For 1920 x 1080, step is 1920 / 64 = 30, so points start at 15 and fall every 30 pixels:
    // about 64 columns by 36 rows. Maps under 64 pixels wide and high use step 1.
    const int step = std::max(1, std::max(map.cols, map.rows) / 64);
    // Points start at 1 or more and stop before the last row and column, so all four neighbours
    // exist.
    for (int y = std::max(1, step / 2); y + 1 < map.rows; y += step) {
        for (int x = std::max(1, step / 2); x + 1 < map.cols; x += step) {
            // The point and its four neighbours must all have a source, so no difference mixes in
            // a pixel outside the image.
            if (mask.at<unsigned char>(y, x) == 0 || mask.at<unsigned char>(y - 1, x) == 0 ||
                mask.at<unsigned char>(y + 1, x) == 0 || mask.at<unsigned char>(y, x - 1) == 0 ||
                mask.at<unsigned char>(y, x + 1) == 0) {
                continue;
            }
            const cv::Vec2f dx = 0.5f * (map.at<cv::Vec2f>(y, x + 1) - map.at<cv::Vec2f>(y, x - 1));
            const cv::Vec2f dy = 0.5f * (map.at<cv::Vec2f>(y + 1, x) - map.at<cv::Vec2f>(y - 1, x));
            // det is the source area that one output pixel covers. If one output step moves two
            // source pixels along each axis, det = 4 and scale = 1 / sqrt(4) = 0.5.
            const double det = static_cast<double>(dx[0]) * dy[1] - static_cast<double>(dx[1]) * dy[0];
            const double scale = 1.0 / std::sqrt(std::abs(det));
            range.smallest = std::isnan(range.smallest) ? scale : std::min(range.smallest, scale);
            range.largest = std::isnan(range.largest) ? scale : std::max(range.largest, scale);
        }
    }
    return range;
}

SideReport side_of(const Rectifier& rectifier, Side side) {
    const RectifiedCameras& cameras = rectifier.cameras();
    SideReport report;
    if (cameras.projection == Projection::spherical) {
        // Pixels per radian, and the pixel of the rectified frame's axis.
        report.fx = report.fy = 1.0 / cameras.step;
        // With step 0.001 rad per pixel and theta0 = -0.8, cx = 800: the column where the angle is
        // zero.
        report.cx = -cameras.theta0 / cameras.step;
        report.cy = -cameras.phi0 / cameras.step;
    } else {
        const cv::Mat& K = side == Side::left ? cameras.K1 : cameras.K2;
        report.fx = K.at<double>(0, 0);
        report.fy = K.at<double>(1, 1);
        report.cx = K.at<double>(0, 2);
        report.cy = K.at<double>(1, 2);
    }
    // The mask holds 0 or 255, so mean / 255 is the covered fraction; a mean of 191.25 gives 0.75.
    report.image_share = cv::mean(rectifier.mask(side))[0] / 255.0;
    report.scale = map_scale_range(dense_map(rectifier, side), rectifier.mask(side));
    return report;
}

// The files asked for must not overwrite an input or each other.
bool files_are_safe(const RigInspectRequest& request, Reporter& reporter) {
    std::vector<std::string> inputs = request.calibration_files;
    // camera_info paths count as inputs only when they are given.
    for (const std::string* info : {&request.left_camera_info, &request.right_camera_info}) {
        if (!info->empty()) {
            inputs.push_back(*info);
        }
    }
    inputs.insert(inputs.end(), {request.left_image, request.right_image});
    const std::vector<std::string> outputs = {request.cameras_path, request.preview_path,
                                              request.anaglyph_path};
    // Each output is checked against every input, then against earlier outputs only (k < i), so
    // each pair of outputs is compared once.
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        if (outputs[i].empty()) {
            continue;
        }
        for (const std::string& input : inputs) {
            if (same_file(outputs[i], input)) {
                reporter.report(format_text("Refusing to write %s: it is the input file %s.\n",
                                            outputs[i].c_str(), input.c_str()));
                return false;
            }
        }
        for (std::size_t k = 0; k < i; ++k) {
            if (!outputs[k].empty() && same_file(outputs[i], outputs[k])) {
                reporter.report(format_text("Refusing to write %s twice.\n", outputs[i].c_str()));
                return false;
            }
        }
    }
    return output_paths_usable(outputs, reporter);
}

bool inspect_rig_stages(const RigInspectRequest& request, Reporter& reporter,
                        std::string& report_text) {
    StereoCalibration calibration;
    RectifyOptions options = request.options;
    try {
        // A left camera_info path selects camera_info loading for both sides; its rectification
        // overrides options.given, and the calibration files are then ignored.
        if (!request.left_camera_info.empty()) {
            CameraInfoPair pair = load_camera_info(request.left_camera_info,
                                                   request.right_camera_info);
            calibration = std::move(pair.calibration);
            options.given = pair.rectification;
        } else {
            calibration = load_calibration_files(request.calibration_files);
        }
    } catch (const CalibrationError& error) {
        reporter.report(std::string(error.what()) + "\n");
        return false;
    }
    ImagePair images = read_image_pair(request.left_image, request.right_image, ImageMode::any, true);
    if (images.failure != ImagePair::Failure::none) {
        reporter.report(format_text(
            "Cannot open file %s.\n", (images.failure == ImagePair::Failure::first
                                           ? request.left_image
                                           : request.right_image)
                                          .c_str()));
        return false;
    }
    // The calibration's own image size, when present, takes precedence over the first image's
    // size.
    const cv::Size size = calibration.image_size ? *calibration.image_size : images.first.size();
    // Held in an optional so that it can be built inside the try block and still be used after it.
    std::optional<Rectifier> rectifier;
    try {
        rectifier.emplace(std::move(calibration), options, size);
    } catch (const RectifyError& error) {
        reporter.report(std::string(error.what()) + "\n");
        return false;
    }
    // Images whose sizes do not fit the rectifier stop the run here, before any measuring or
    // writing.
    if (const auto problem = rectifier->mismatch(images.first.size(), images.second.size())) {
        reporter.report("Cannot rectify: " + *problem + ".\n");
        return false;
    }
    reporter.progress("Measuring the rectification...\n");
    InspectionReport report;
    report.left_size = images.first.size();
    report.right_size = images.second.size();
    report.output_size = rectifier->output_size();
    report.left = side_of(*rectifier, Side::left);
    report.right = side_of(*rectifier, Side::right);
    report.baseline = rectifier->cameras().baseline;
    report.degenerate_rule_applied = rectifier->cameras().degenerate_rule_applied;
    add_side_warnings("left", report.left, report.warnings);
    add_side_warnings("right", report.right, report.warnings);

    // The optionals keep each AtomicFile at a fixed address, so the pointers in files stay valid
    // until the commit.
    std::optional<AtomicFile> cameras, preview, anaglyph;
    std::vector<AtomicFile*> files;
    if (!request.cameras_path.empty()) {
        cameras.emplace(request.cameras_path);
        files.push_back(&*cameras);
        // The cameras file is written before the pair is rectified, so a failure here skips the
        // rectification.
        if (!write_output(*cameras, format_cameras_yaml(rectifier->cameras()), reporter)) {
            return false;
        }
    }
    if (!request.preview_path.empty() || !request.anaglyph_path.empty()) {
        reporter.progress("Rectifying the pair...\n");
        // The pair is rectified once, and both pictures are composed from the same two outputs.
        const auto [left, right] = rectifier->rectify(images.first, images.second);
        if (!request.preview_path.empty()) {
            preview.emplace(request.preview_path);
            files.push_back(&*preview);
            if (!save_png(*preview, compose_preview(left, right), reporter)) {
                return false;
            }
        }
        if (!request.anaglyph_path.empty()) {
            anaglyph.emplace(request.anaglyph_path);
            files.push_back(&*anaglyph);
            if (!save_png(*anaglyph, compose_anaglyph(left, right), reporter)) {
                return false;
            }
        }
    }
    // Files are renamed into place only after every requested one has been written in full.
    if (!commit_outputs(files, reporter)) {
        return false;
    }
    report_text = request.json ? format_report_json(report) : format_report_text(report);
    return true;
}

}  // namespace

bool inspect_rig(const RigInspectRequest& request, Reporter& reporter, std::string& report_text) {
    // Thanks to &&, the stages run only if the path checks pass; run_reporting_exceptions turns
    // any exception into a reported line with this prefix.
    return run_reporting_exceptions("Cannot inspect", reporter, [&] {
        return files_are_safe(request, reporter) &&
               inspect_rig_stages(request, reporter, report_text);
    });
}

}  // namespace rectify
