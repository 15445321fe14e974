#pragma once
// What a run over pair files reports: the JSON object of every pair's outputs or
// failure, and the cameras file of its outputs.

#include <optional>
#include <string>
#include <vector>

#include "recordings/pair_files.hpp"
#include "recordings/pipeline.hpp"

namespace rectify {

// The JSON report, one object on one line, written as the run goes:
// {"output_dir": ..., "view": ..., "interpolation": ..., "scale": ...,
//  "image_size": [w, h], "output_size": [w, h], "pairs": [
//   {"index": i, "left": ..., "right": ..., "left_output": ..., "right_output": ...
//    [, "left_mask": ..., "right_mask": ...] [, "skipped": true]} or {..., "error": ...}, ...],
//  "rectified": n, "skipped": s, "failed": m,
//  "stage_seconds": {"decode": ..., "resample": ..., "encode": ..., "write": ...}}
std::string batch_json_head(const std::string& output_folder, const Rectifier& rectifier);
std::string batch_json_pair(std::size_t index, const PairResult& result, bool first);
std::string batch_json_tail(const RunSummary& summary);

// The cameras file (cv::FileStorage YAML), written atomically.
bool write_cameras_file(const std::string& path, const RectifiedCameras& cameras);

// The maps of both sides as files that cv::imread(path, IMREAD_UNCHANGED)
// reads back exactly: one single-channel 32-bit float TIFF per side and axis,
// FOLDER/left_x.tiff, left_y.tiff, right_x.tiff, right_y.tiff (for each
// output pixel, the raw pixel's x or y; far outside any image where none).
std::vector<std::string> map_file_paths(const std::string& folder);
// Writes them, all together or none; the path that failed, or nothing.
std::optional<std::string> write_map_files(const std::string& folder, const Rectifier& rectifier);

// ROS camera_info files of the outputs, FOLDER/left.yaml and right.yaml (K
// the left block of P, no distortion, R the identity): read back with
// --camera-info, they map the outputs onto themselves.
std::vector<std::string> camera_info_paths(const std::string& folder);
std::optional<std::string> write_camera_info_files(const std::string& folder,
                                                   const Rectifier& rectifier);

}  // namespace rectify
