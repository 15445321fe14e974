/*
 * Builds the JSON report of a batch run in three pieces that the caller joins in order.
 * batch_json_head opens the object and its "pairs" array, batch_json_pair adds one element per
 * pair, and batch_json_tail closes the array with the counts and stage times. The other functions
 * write side files: the cameras YAML, the four map TIFFs and the two camera_info files. The maps
 * and camera_info files go through write_in_folder, which creates the folder, writes the files as
 * one group, and returns the path that failed.
 */
#include "recordings/run_report.hpp"

#include <cstdio>

#include "text/json.hpp"
#include <filesystem>
#include <functional>

#include "calibration/camera_info.hpp"
#include "core/maps_and_points.hpp"
#include "imagefiles/atomic_file.hpp"
#include "imagefiles/image_writer.hpp"

namespace rectify {
namespace {

std::string json_size(cv::Size size) {
    char text[48];
    // 48 bytes hold the widest result: two ints of up to 11 characters each, plus the brackets and
    // separator.
    std::snprintf(text, sizeof text, "[%d, %d]", size.width, size.height);
    return text;
}

}  // namespace

std::string batch_json_head(const std::string& output_folder, const Rectifier& rectifier) {
    const RectifyOptions& options = rectifier.options();
    char numbers[128];
    // %.17g prints enough digits for the scale to read back as the same double.
    std::snprintf(numbers, sizeof numbers, ", \"scale\": %.17g, \"image_size\": %s, \"output_size\": %s",
                  options.scale, json_size(rectifier.image_size()).c_str(),
                  json_size(rectifier.output_size()).c_str());
    std::string head = "{\"output_dir\": ";
    head.append(json_string(output_folder))
        .append(", \"projection\": ")
        .append(json_string(projection_name(options.projection)))
        .append(", \"view\": ")
        .append(json_string(view_name(options.view)))
        .append(", \"interpolation\": ")
        .append(json_string(interpolation_name(options.interpolation)))
        .append(numbers)
        .append(", \"pairs\": [");
    return head;
}

std::string batch_json_pair(std::size_t index, const PairResult& result, bool first) {
    // Only the first element goes without a leading comma, so the caller must pass first=true
    // exactly once, for the first pair it emits.
    std::string text = first ? "{\"index\": " : ", {\"index\": ";
    text.append(std::to_string(index));
    const auto field = [&text](const char* name, const std::string& value) {
        text.append(", \"").append(name).append("\": ").append(json_string(value));
    };
    field("left", result.pair.left);
    field("right", result.pair.right);
    // A failed pair lists only its inputs and the error, with no output paths and no skipped flag.
    if (!result.failure.empty()) {
        field("error", result.failure);
    } else {
        field("left_output", result.outputs.left);
        field("right_output", result.outputs.right);
        // Only left_mask is tested, so both mask paths are listed together or not at all.
        if (!result.outputs.left_mask.empty()) {
            field("left_mask", result.outputs.left_mask);
            field("right_mask", result.outputs.right_mask);
        }
        if (!result.outputs.preview.empty()) {
            field("preview", result.outputs.preview);
        }
        if (!result.outputs.joined.empty()) {
            field("joined", result.outputs.joined);
        }
        if (result.skipped) {
            text.append(", \"skipped\": true");
        }
    }
    return text.append("}");
}

std::string batch_json_tail(const RunSummary& summary) {
    char tail[256];
    // The leading "]" closes the pairs array that batch_json_head opened, and the trailing newline
    // ends the one-line object.
    std::snprintf(tail, sizeof tail,
                  "], \"rectified\": %zu, \"skipped\": %zu, \"failed\": %zu, \"stage_seconds\": "
                  "{\"decode\": %.3f, \"resample\": %.3f, \"encode\": %.3f, \"write\": %.3f}}\n",
                  summary.rectified, summary.skipped, summary.failed, summary.times.decode,
                  summary.times.resample, summary.times.encode, summary.times.write);
    return tail;
}

bool write_cameras_file(const std::string& path, const RectifiedCameras& cameras) {
    // When replaceable_by_output refuses the path, nothing is written and the call returns false.
    if (!replaceable_by_output(path)) {
        return false;
    }
    return write_file_atomically(path, format_cameras_yaml(cameras));
}

std::vector<std::string> map_file_paths(const std::string& folder) {
    std::vector<std::string> paths;
    // The order left_x, left_y, right_x, right_y must match the order of the planes built in
    // write_map_files, because index i links each path to its plane.
    for (const char* name : {"left_x.tiff", "left_y.tiff", "right_x.tiff", "right_y.tiff"}) {
        paths.push_back((std::filesystem::path(folder) / name).string());
    }
    return paths;
}

namespace {

// Files of a folder (made when missing), written together; the path that
// failed.
std::optional<std::string> write_in_folder(
    const std::string& folder, const std::vector<std::string>& paths,
    const std::function<bool(std::size_t, AtomicFile&)>& write) {
    std::error_code error;
    // The creation error is not reported here; only the path returned by write_together counts as
    // a failure.
    std::filesystem::create_directories(folder, error);
    if (const std::optional<CommitFailure> failure = write_together(paths, write)) {
        return failure->path;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> write_map_files(const std::string& folder, const Rectifier& rectifier) {
    std::vector<cv::Mat> axes;
    for (const Side side : {Side::left, Side::right}) {
        std::vector<cv::Mat> xy;
        // cv::split of the two-channel map gives the x plane, then the y plane, so axes ends as
        // left x, left y, right x, right y. For example, i = 2 writes axes[2], the right x plane,
        // to right_x.tiff.
        cv::split(dense_map(rectifier, side), xy);
        axes.insert(axes.end(), xy.begin(), xy.end());
    }
    return write_in_folder(folder, map_file_paths(folder), [&](std::size_t i, AtomicFile& file) {
        return write_tiff(file, axes[i]);
    });
}

std::vector<std::string> camera_info_paths(const std::string& folder) {
    return {(std::filesystem::path(folder) / "left.yaml").string(),
            (std::filesystem::path(folder) / "right.yaml").string()};
}

std::optional<std::string> write_camera_info_files(const std::string& folder,
                                                   const Rectifier& rectifier) {
    const RectifiedCameras& cameras = rectifier.cameras();
    // Both texts are built before anything is written, so the callback only indexes them: 0 is
    // left with P1, 1 is right with P2.
    const std::string texts[2] = {
        format_camera_info("left", rectifier.output_size(), cameras.P1),
        format_camera_info("right", rectifier.output_size(), cameras.P2)};
    return write_in_folder(folder, camera_info_paths(folder), [&](std::size_t i, AtomicFile& file) {
        // Each file must be fully written and finished; a false here fails the whole group.
        return file.write(texts[i].data(), texts[i].size()) && file.finish();
    });
}

}  // namespace rectify
