// stereo-rectify-batch: rectifies many stereo pairs with one calibration, lens
// distortion included. Messages on standard error, the JSON report (--json) on
// standard output; exit status 0 when every pair was rectified, 1 when any
// failed, 2 for a usage or calibration error.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <variant>
#include <string>
#include <vector>


#include "app/batch_command_line.hpp"
#include "app/command_line_sources.hpp"
#include "app/tool_main.hpp"
#include "calibration/calibration_files.hpp"
#include "calibration/camera_info.hpp"
#include "core/rectifier.hpp"
#include "imagefiles/signal_cleanup.hpp"
#include "imaging/huge_page_allocator.hpp"
#include "recordings/pipeline.hpp"
#include "recordings/run_preparation.hpp"
#include "recordings/run_record.hpp"
#include "recordings/run_report.hpp"

#ifndef STEREO_RECTIFY_VERSION
#define STEREO_RECTIFY_VERSION "unknown"
#endif

namespace rectify {
namespace {

constexpr const char* kName = "stereo-rectify-batch";

// Prints the problem with a pointer to --help and returns 2, the usage exit status; prepare uses
// it for the 16-bit JPEG conflict.
int usage_error(const std::string& problem) {
    std::fprintf(stderr, "%s: %s (see --help)\n", kName, problem.c_str());
    return 2;
}

// Prints one line prefixed with the tool's name and hands the given status back, so callers can
// write return failure(..., 2) in one step.
int failure(const std::string& line, int status) {
    std::fprintf(stderr, "%s: %s\n", kName, line.c_str());
    return status;
}

// Every file the run reads besides the images, and writes besides the
// pairs' outputs.
std::vector<CollisionCheck::Named> other_inputs(const BatchCommandLine& line) {
    // All calibration sources go into one list, whichever options were used; calibration_inputs
    // turns them into named entries for the collision check.
    std::vector<std::string> files = line.calibration_files;
    files.insert(files.end(), {line.transformation, line.left_intrinsics, line.right_intrinsics,
                               line.left_camera_info, line.right_camera_info});
    std::vector<CollisionCheck::Named> inputs = calibration_inputs(files);
    // The pair list counts as an input only when it was read from a file.
    if (!line.pairs_file.empty()) {
        inputs.push_back({line.pairs_file, "the pair list " + line.pairs_file});
    }
    return inputs;
}

// The run's own outputs besides pair images are the cameras file, the run record and the lock file
// in the output folder, plus each map and camera_info file when their folders are given;
// check_run_files compares them with the inputs and with every pair's outputs.
std::vector<CollisionCheck::Named> other_outputs(const BatchCommandLine& line) {
    std::vector<CollisionCheck::Named> outputs = {
        {line.cameras_path, "the cameras file " + line.cameras_path},
        {run_record_path(line.output_folder), "the run record"},
        {run_lock_path(line.output_folder), "the run's lock file"}};
    if (!line.maps_folder.empty()) {
        for (const std::string& path : map_file_paths(line.maps_folder)) {
            outputs.push_back({path, "the map file " + path});
        }
    }
    if (!line.camera_info_folder.empty()) {
        for (const std::string& path : camera_info_paths(line.camera_info_folder)) {
            outputs.push_back({path, "the camera_info file " + path});
        }
    }
    return outputs;
}

// "12/100 pairs, 8.4 pairs/s, 11 s left, 1 failed" on a terminal, rewritten
// in place.
void show_progress(size_t done, size_t total, size_t failed,
                   std::chrono::steady_clock::time_point start) {
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Both divisions are guarded, so a zero elapsed time or zero pairs done shows 0 instead of
    // dividing by zero. Example: 12 of 100 pairs done in 2 s gives 6.0 pairs/s and 88 / 6 = 14.7,
    // shown as 15 s left.
    const double rate = seconds > 0 ? done / seconds : 0.0;
    const double left = rate > 0 ? (total - done) / rate : 0.0;
    // The leading \r returns to the start of the line, and the trailing spaces cover what a longer
    // earlier line left behind; the flush makes the line show at once.
    std::fprintf(stderr, "\r%zu/%zu pairs, %.1f pairs/s, %.0f s left, %zu failed   ", done, total,
                 rate, left, failed);
    std::fflush(stderr);
}

// Everything before the first pair: the calibration, the list and its
// checks, the rectifier, the folder. The exit status when the run must stop.
struct Prepared {
    // Empty until prepare knows the image size, because the Rectifier is built from it.
    std::optional<Rectifier> rectifier;
    // Starts as an empty list so Prepared can be default-constructed; prepare replaces it with the
    // real source.
    PairList pairs = PairList::from_pairs({});
    // Filled by check_run_files, which gives the pair count, the first pair and the count in this
    // shard that the progress line uses as its total.
    ListFacts facts;
    // Moved in by take_folder and held here for the rest of run.
    FolderClaim claim;
};

// The output folder made and claimed, and the run's own files written
// (cameras, maps, camera_info), before the first pair.
std::optional<int> take_folder(const BatchCommandLine& line, Prepared& prepared) {
    // The folders are made first, because the claim and the file writes below need them; failures
    // from here on exit with 1, not 2.
    if (const auto problem = make_output_folders(line.output_folder, line.outputs)) {
        return failure(*problem, 1);
    }
    // Warnings from the claim are printed with the tool's name but do not stop the run.
    auto claim = claim_output_folder(
        line.output_folder, describe_run(*prepared.rectifier, line.outputs),
        line.settings.resume,
        [](const std::string& warning) { std::fprintf(stderr, "%s: %s\n", kName, warning.c_str()); });
    // A refusal exits with 2 when it is marked as a usage problem, otherwise with 1.
    if (const auto* refusal = std::get_if<ClaimRefusal>(&claim)) {
        return failure(refusal->line, refusal->usage ? 2 : 1);
    }
    prepared.claim = std::move(std::get<FolderClaim>(claim));
    // Cameras, maps and camera_info are written in that order, only after the folder is claimed;
    // the first write that fails stops the run and names its file.
    if (!line.cameras_path.empty() &&
        !write_cameras_file(line.cameras_path, prepared.rectifier->cameras())) {
        return failure("Cannot write file " + line.cameras_path + ".", 1);
    }
    if (!line.maps_folder.empty()) {
        if (const auto failed = write_map_files(line.maps_folder, *prepared.rectifier)) {
            return failure("Cannot write file " + *failed + ".", 1);
        }
    }
    if (!line.camera_info_folder.empty()) {
        if (const auto failed =
                write_camera_info_files(line.camera_info_folder, *prepared.rectifier)) {
            return failure("Cannot write file " + *failed + ".", 1);
        }
    }
    return std::nullopt;
}

// Steps run in a fixed order: calibration and list, collision check, first image, rectifier, then
// folder. Each step can return the exit status; nullopt means go on to the pairs.
std::optional<int> prepare(const BatchCommandLine& line, Prepared& prepared) {
    StereoCalibration calibration;
    // Copied because load_calibration takes the options by reference and fills them in.
    RectifyOptions options = line.options;
    try {
        calibration = load_calibration(line, options);
        prepared.pairs = pair_source(line);
    } catch (const CalibrationError& error) {
        return failure(error.what(), 2);
    } catch (const PairListError& error) {
        return failure(error.what(), 2);
    }
    ListFacts& facts = prepared.facts;
    // The collision check reads the whole list and fills facts, so a file that is both read and
    // written stops the run with 2 before anything is written.
    if (const auto collision =
            check_run_files(prepared.pairs, line.output_folder, line.outputs, line.settings,
                            other_inputs(line), other_outputs(line), facts)) {
        return failure(*collision, 2);
    }
    if (facts.pairs == 0) {
        return failure("No pairs to rectify.", 2);
    }
    // The second argument is true only when the calibration gives no image size.
    const std::optional<FirstImage> first =
        first_image(*facts.first, !calibration.image_size.has_value());
    // A 16-bit first image with JPEG output is refused as a usage error.
    if (first && first->depth == CV_16U && line.outputs.format == OutputFormat::jpeg) {
        return usage_error("--format jpg cannot hold the 16-bit images (" + facts.first->left +
                           "); choose png, ppm or tiff");
    }
    cv::Size first_size = first ? first->size : cv::Size();
    if (line.outputs.frames) {
        first_size = half_of_frame(first_size, *line.outputs.frames);  // a frame holds both
    }
    // The calibration's size wins; the first image's size is used only when the calibration has
    // none.
    const cv::Size image_size = calibration.image_size ? *calibration.image_size : first_size;
    // An area of 0 means neither source gave a size; this exits with 1, not with a usage status.
    if (image_size.area() == 0) {
        return failure("Cannot rectify: the first pair's left image " + facts.first->left +
                           " cannot be read, and the calibration gives no image size.",
                       1);
    }
    try {
        prepared.rectifier.emplace(std::move(calibration), options, image_size);
    } catch (const RectifyError& error) {
        return failure(error.what(), 2);
    }
    // The folder comes last, so nothing is made or claimed when any earlier step fails.
    return take_folder(line, prepared);
}

int run(const BatchCommandLine& line) {
    Prepared prepared;
    if (const std::optional<int> status = prepare(line, prepared)) {
        return *status;
    }
    const Rectifier& rectifier = *prepared.rectifier;
    const ListFacts& facts = prepared.facts;
    // The progress line is shown only when standard error is a terminal and --quiet was not given.
    const bool progress = !line.quiet && isatty(STDERR_FILENO);
    const auto start = std::chrono::steady_clock::now();
    // The JSON head is written before any pair and the tail after the last, so the pair entries
    // stream out between them.
    if (line.json) {
        const std::string head = batch_json_head(line.output_folder, rectifier);
        std::fwrite(head.data(), 1, head.size(), stdout);
    }
    size_t reported = 0, failed = 0;
    // run_pairs calls this once for each pair; it counts failures for the progress line and
    // numbers the JSON entries.
    const auto report = [&](std::size_t index, const PairResult& result) {
        if (!result.failure.empty()) {
            ++failed;
            // With progress on, the leading line end closes the half-written progress line so the
            // failure gets a line of its own.
            std::fprintf(stderr, "%s%s: pair %zu (%s, %s): %s\n", progress ? "\n" : "", kName,
                         index, result.pair.left.c_str(), result.pair.right.c_str(),
                         result.failure.c_str());
        }
        if (line.json) {
            // reported == 0 tells batch_json_pair whether this is the first entry.
            const std::string text = batch_json_pair(index, result, reported == 0);
            std::fwrite(text.data(), 1, text.size(), stdout);
        }
        ++reported;
        if (progress) {
            // The total is facts.in_shard, the pairs this run handles, not facts.pairs.
            show_progress(reported, facts.in_shard, failed, start);
        }
    };
    RunSummary summary;
    try {
        // A list error while streaming exits with 1, because some pairs may already have been
        // written.
        summary = run_pairs(*prepared.pairs.stream(), rectifier, line.outputs, line.output_folder,
                            line.settings, report);
    } catch (const PairListError& error) {
        return failure(error.what(), 1);
    }
    if (progress) {
        std::fputc('\n', stderr);
    }
    if (line.json) {
        const std::string tail = batch_json_tail(summary);
        std::fwrite(tail.data(), 1, tail.size(), stdout);
        // A failed flush means the report did not reach standard output, so the run exits with 1.
        if (std::fflush(stdout) != 0) {
            return failure("cannot write the report.", 1);
        }
    }
    // The exit status comes from the summary's failure count, not from the lambda's counter.
    return summary.failed == 0 ? 0 : 1;
}

}  // namespace
}  // namespace rectify

int main(int argc, char** argv) {
    const rectify::Tool tool{"stereo-rectify-batch", STEREO_RECTIFY_VERSION, rectify::kBatchHelp,
                             "rectify", 1};
    return rectify::tool_main(tool, argc, argv, rectify::parse_batch_command_line, rectify::run);
}
