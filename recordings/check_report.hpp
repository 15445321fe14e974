#pragma once
// What stereo-rectify-check reports: one line per pair for people, one JSON
// object for programs, and the files of --report and --refine.

#include <optional>
#include <string>
#include <vector>

#include "checking/drift.hpp"
#include "recordings/check_run.hpp"

namespace rectify {

// "ok", "too few matches", or the pair's failure.
std::string check_status(const CheckedPair& pair);

// "pair 3 (l.png, r.png): 812 matches, median dy +0.031 px, median |dy|
// 0.118 px, 90 % |dy| 0.402 px", or the status when it was not measured.
std::string check_line(const CheckedPair& pair);

// What --refine found, and whether its file was written.
struct RefinementReport {
    Refinement refinement;
    DyStatistics before, after;
    bool written = false;
    std::string path;
};

// {"pairs": [{"index", "left", "right", "matches", "median_dy",
// "median_abs_dy", "p90_abs_dy", "status"}, ...], "run": {"matches",
// "median_dy", "median_abs_dy", "p90_abs_dy", "pairs_measured", "max_dy",
// "drift": {...} or null}[, "refinement": {...}]}, on one line; numbers
// that do not exist are null. with_matches: each pair also gives its kept
// matches, [x_left, y_left, x_right, y_right, dy] each (report.json).
std::string check_json(const std::vector<CheckedPair>& pairs, const RunCheck& run,
                       const DriftModel& drift, double max_dy,
                       const std::optional<RefinementReport>& refinement, bool with_matches);

// A calibration file with the keys the batch tool reads (K1 D1 K2 D2 R T,
// image_width, image_height, distortion_model), as cv::FileStorage writes
// YAML; empty when the two cameras' lens models differ, which one
// distortion_model key cannot say.
std::string calibration_yaml(const StereoCalibration& calibration);

}  // namespace rectify
