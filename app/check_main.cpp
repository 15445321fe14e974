// stereo-rectify-check: how well a calibration rectifies the user's own
// pairs, from the vertical disparity of feature matches between each pair's
// outputs; with --refine, a corrected calibration. Lines per pair on
// standard error, the JSON object (--json) on standard output; exit status 0
// when the run's median |dy| is within --max-dy, 1 when it is not or no pair
// could be measured, 2 for usage, calibration or image errors.

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>


#include "app/batch_command_line.hpp"
#include "app/command_line_sources.hpp"
#include "app/tool_main.hpp"
#include "calibration/calibration_files.hpp"
#include "checking/drift.hpp"
#include "imagefiles/atomic_file.hpp"
#include "recordings/check_pictures.hpp"
#include "recordings/check_report.hpp"
#include "recordings/check_run.hpp"
#include "recordings/run_preparation.hpp"

#ifndef STEREO_RECTIFY_VERSION
#define STEREO_RECTIFY_VERSION "unknown"
#endif

namespace rectify {
namespace {

constexpr const char* kName = "stereo-rectify-check";

// Prints one line prefixed with the tool's name and returns the given status for the caller to
// pass on.
int failure(const std::string& line, int status) {
    std::fprintf(stderr, "%s: %s\n", kName, line.c_str());
    return status;
}

// Joining with std::filesystem::path gives a single separator whether or not the folder ends in
// one.
std::string in_folder(const std::string& folder, const char* name) {
    return (std::filesystem::path(folder) / name).string();
}

// The files the run writes besides the pairs' pictures.
std::vector<CollisionCheck::Named> written_files(const BatchCommandLine& line) {
    // Holds the refined calibration and the five fixed report files; together with each pair's
    // picture these are the outputs checked against every input.
    std::vector<CollisionCheck::Named> files;
    if (!line.refine_path.empty()) {
        files.push_back({line.refine_path, "the refined calibration " + line.refine_path});
    }
    if (!line.report_folder.empty()) {
        for (const char* name : {"report.json", "dy_vs_x.png", "dy_vs_y.png", "dy_per_pair.png",
                                 "dy_map.png"}) {
            const std::string path = in_folder(line.report_folder, name);
            files.push_back({path, "the report file " + path});
        }
    }
    return files;
}

// One pass over the list: how many pairs, the first, and whether a file
// the run writes is one it reads.
std::optional<std::string> check_files(const BatchCommandLine& line, const PairList& pairs,
                                       std::size_t& count, std::optional<PairPaths>& first) {
    // The same inputs as the batch tool: all calibration sources, and the pair list when it comes
    // from a file.
    std::vector<std::string> inputs = line.calibration_files;
    inputs.insert(inputs.end(), {line.transformation, line.left_intrinsics,
                                 line.right_intrinsics, line.left_camera_info,
                                 line.right_camera_info});
    std::vector<CollisionCheck::Named> others = calibration_inputs(inputs);
    if (!line.pairs_file.empty()) {
        others.push_back({line.pairs_file, "the pair list " + line.pairs_file});
    }
    // The checker gets the inputs and the run's fixed outputs up front, then each pair with its
    // picture path.
    CollisionCheck collisions(others, written_files(line));
    const auto stream = pairs.stream();
    count = 0;
    // One streaming pass. count is both the running total and the pair's index, post-incremented
    // so the first pair is index 0.
    while (const std::optional<PairPaths> pair = stream->next()) {
        // Only the first pair read is kept.
        first = first ? first : pair;
        std::vector<std::string> outputs;
        if (!line.report_folder.empty()) {
            // Without a report folder a pair has no output to check.
            outputs.push_back(pair_picture_path(line.report_folder, count, pair->left));
        }
        // The first collision found stops the pass.
        if (auto problem = collisions.add(count++, *pair, outputs)) {
            return problem;
        }
    }
    return collisions.finish();
}

struct Prepared {
    std::optional<Rectifier> rectifier;
    PairList pairs = PairList::from_pairs({});
};

std::optional<int> prepare(const BatchCommandLine& line, Prepared& prepared) {
    StereoCalibration calibration;
    RectifyOptions options = line.options;
    std::size_t count = 0;
    std::optional<PairPaths> first;
    // check_files is inside the try because streaming the list can throw PairListError.
    try {
        calibration = load_calibration(line, options);
        prepared.pairs = pair_source(line);
        if (const auto collision = check_files(line, prepared.pairs, count, first)) {
            return failure(*collision, 2);
        }
    } catch (const CalibrationError& error) {
        return failure(error.what(), 2);
    } catch (const PairListError& error) {
        return failure(error.what(), 2);
    }
    if (count == 0) {
        return failure("No pairs to check.", 2);
    }
    // first is set whenever count is above 0, so dereferencing it here holds.
    const std::optional<FirstImage> image = first_image(*first, !calibration.image_size);
    cv::Size size = calibration.image_size ? *calibration.image_size
                                           : (image ? image->size : cv::Size());
    // The size is halved only when it came from the first image, since a frame holds both images;
    // a size from the calibration is used as given.
    if (!calibration.image_size && line.outputs.frames) {
        size = half_of_frame(size, *line.outputs.frames);
    }
    // Unlike the batch tool, an unknown size exits with 2 here.
    if (size.area() == 0) {
        return failure("Cannot check: the first pair's left image " + first->left +
                           " cannot be read, and the calibration gives no image size.",
                       2);
    }
    try {
        prepared.rectifier.emplace(std::move(calibration), options, size);
    } catch (const RectifyError& error) {
        return failure(error.what(), 2);
    }
    // The report folder and its pairs subfolder are made before checking, because pictures are
    // written while pairs are checked. The error_code form turns a failure into exit status 2
    // instead of an exception.
    if (!line.report_folder.empty()) {
        std::error_code error;
        std::filesystem::create_directories(std::filesystem::path(line.report_folder) / "pairs",
                                            error);
        if (error) {
            return failure("Cannot make the report folder " + line.report_folder + ".", 2);
        }
    }
    return std::nullopt;
}

// Every pair checked through the rectifier, in list order; with a report
// folder each pair's picture is written as its outputs are made.
std::vector<CheckedPair> check_all(const BatchCommandLine& line, const PairList& pairs,
                                   const Rectifier& rectifier, bool verbose) {
    CheckedOutputs pictures;
    // Without a report folder pictures stays empty and no picture is written.
    if (!line.report_folder.empty()) {
        pictures = [&](std::size_t index, const PairPaths& pair, const cv::Mat& left,
                       const cv::Mat& right, const PairCheck& check) -> std::optional<std::string> {
            const std::string path = pair_picture_path(line.report_folder, index, pair.left);
            // A failed write returns a message for that pair instead of stopping the run.
            if (!write_png(path, pair_picture(left, right, check, line.max_dy))) {
                return "cannot write file " + path + ".";
            }
            return std::nullopt;
        };
    }
    std::vector<CheckedPair> checked;
    // Each checked pair comes back through the callback in list order; its line is printed only
    // when verbose.
    check_pairs(*pairs.stream(), rectifier, line.outputs.frames, line.settings, {}, pictures,
                [&](CheckedPair&& pair) {
                    if (verbose) {
                        std::fprintf(stderr, "%s: %s\n", kName, check_line(pair).c_str());
                    }
                    checked.push_back(std::move(pair));
                });
    return checked;
}

// Refines the calibration from the kept matches, checks every pair again
// with it, and writes it when the run's median |dy| went down.
std::optional<RefinementReport> refine(const BatchCommandLine& line, const Prepared& prepared,
                                       const std::vector<CheckedPair>& checked,
                                       const RunCheck& before) {
    const std::vector<PairCheck> measured = measured_checks(checked);
    // With no measured pair nothing is refined or printed, and the report carries no refinement.
    if (measured.empty()) {
        return std::nullopt;
    }
    // The copy has the report folder cleared, so the checks below write no pictures, and they run
    // with verbose off.
    BatchCommandLine again = line;
    again.report_folder.clear();
    // refine_until_settled calls this with each candidate rectifier to measure every pair again.
    const MeasurePairs measure = [&](const Rectifier& rectifier) {
        return measured_checks(check_all(again, prepared.pairs, rectifier, false));
    };
    RefinementReport report{refine_until_settled(*prepared.rectifier, measured, measure),
                            before.statistics, {}, false, line.refine_path};
    // The refined rectifier keeps the original options and image size, so the before and after
    // figures are comparable.
    const Rectifier refined(report.refinement.calibration, prepared.rectifier->options(),
                            prepared.rectifier->image_size());
    report.after = summarise(check_all(again, prepared.pairs, refined, false)).statistics;
    // The calibration is written only when the median |dy| went strictly down: 0.62 px to 0.41 px
    // writes it, and an equal median writes nothing.
    if (report.after.median_abs_dy < report.before.median_abs_dy) {
        const std::string text = calibration_yaml(report.refinement.calibration);
        // written is true only when the YAML text is not empty, the path may be replaced and the
        // atomic write succeeds.
        report.written = !text.empty() && replaceable_by_output(line.refine_path) &&
                         write_file_atomically(line.refine_path, text);
    }
    // The last part of the line tells three cases apart: written, better but not written, and not
    // better. The report is returned in every case and does not change the exit status.
    std::fprintf(stderr,
                 "%s: refined: pitch %+.4f, yaw %+.4f, roll %+.4f degrees, right focal length "
                 "x %.5f; median |dy| %.3f px before, %.3f px after; %s\n",
                 kName, report.refinement.pitch_degrees, report.refinement.yaw_degrees,
                 report.refinement.roll_degrees, report.refinement.focal_ratio,
                 report.before.median_abs_dy, report.after.median_abs_dy,
                 report.written ? ("written to " + line.refine_path).c_str()
                 : report.after.median_abs_dy < report.before.median_abs_dy
                     ? ("cannot write file " + line.refine_path).c_str()
                     : "no better: nothing written");
    return report;
}

int run(const BatchCommandLine& line) {
    Prepared prepared;
    if (const std::optional<int> status = prepare(line, prepared)) {
        return *status;
    }
    std::vector<CheckedPair> checked;
    try {
        // A list error while streaming exits with 2 here.
        checked = check_all(line, prepared.pairs, *prepared.rectifier, !line.quiet);
    } catch (const PairListError& error) {
        return failure(error.what(), 2);
    }
    // The summary and the drift model come from the first check, before any refinement.
    const RunCheck run = summarise(checked);
    const DriftModel drift = fit_drift(*prepared.rectifier, measured_checks(checked));
    std::optional<RefinementReport> refinement;
    if (!line.refine_path.empty()) {
        refinement = refine(line, prepared, checked, run);
    }
    if (!line.report_folder.empty()) {
        // The report is written after refinement, so it includes the refinement when there is one.
        const std::string path = in_folder(line.report_folder, "report.json");
        if (!write_file_atomically(path, check_json(checked, run, drift, line.max_dy, refinement,
                                                    true) + "\n")) {
            return failure("Cannot write file " + path + ".", 2);
        }
        if (const auto failed = write_run_pictures(line.report_folder, checked, drift,
                                                   prepared.rectifier->output_size(), line.max_dy)) {
            return failure("Cannot write file " + *failed + ".", 2);
        }
    }
    if (line.json) {
        const std::string text =
            check_json(checked, run, drift, line.max_dy, refinement, false) + "\n";
        if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() ||
            std::fflush(stdout) != 0) {
            return failure("cannot write the report.", 2);
        }
    }
    const DyStatistics& s = run.statistics;
    // When no pair could be measured, the message quotes the default minimum match count from
    // CheckSettings.
    if (!line.quiet && run.measured_pairs == 0) {
        std::fprintf(stderr, "%s: run: no pair could be measured (each has fewer than %d matches "
                             "or failed)\n",
                     kName, CheckSettings{}.min_matches);
    } else if (!line.quiet) {
        std::fprintf(stderr, "%s: run: %zu matches in %zu of %zu pairs, median dy %+.3f px, "
                             "median |dy| %.3f px, 90 %% |dy| %.3f px (allowed %g px)\n",
                     kName, s.matches, run.measured_pairs, checked.size(), s.median_dy,
                     s.median_abs_dy, s.p90_abs_dy, line.max_dy);
    }
    // Any failed pair gives exit 2, ahead of the median test, even when the median is within the
    // limit.
    for (const CheckedPair& pair : checked) {
        if (!pair.failure.empty()) {
            return 2;
        }
    }
    // Exit 0 needs at least one measured pair and a median |dy| no larger than --max-dy: with 0.5
    // allowed, a median of 0.5 gives 0 and 0.51 gives 1.
    return run.measured_pairs > 0 && s.median_abs_dy <= line.max_dy ? 0 : 1;
}

}  // namespace
}  // namespace rectify

int main(int argc, char** argv) {
    const rectify::Tool tool{"stereo-rectify-check", STEREO_RECTIFY_VERSION, rectify::kCheckHelp,
                             "check", 2};
    return rectify::tool_main(tool, argc, argv, rectify::parse_check_command_line, rectify::run);
}
