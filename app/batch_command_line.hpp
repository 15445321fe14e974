#pragma once
// The command lines of stereo-rectify-batch and stereo-rectify-check, which
// share the calibration, pair and rectification options.

#include <string>
#include <vector>

#include "core/rectifier.hpp"
#include "recordings/output_names.hpp"
#include "recordings/pair_list.hpp"
#include "recordings/pipeline.hpp"

namespace rectify {

struct BatchCommandLine {
    RectifyOptions options;
    OutputSettings outputs;
    std::string scale_text;  // --scale as given, for the messages
    RunSettings settings;
    std::vector<std::string> calibration_files;                   // --calibration, repeated
    std::string transformation, left_intrinsics, right_intrinsics;  // the text trio
    std::string left_camera_info, right_camera_info;               // --camera-info
    std::string output_folder;
    std::string pairs_file, left_folder, right_folder;
    std::string frame_folder;  // --frame-dir
    std::vector<PairPaths> pairs;  // given as positional arguments
    std::string cameras_path;
    std::string maps_folder;         // --maps
    std::string camera_info_folder;  // --write-camera-info
    bool json = false, quiet = false, help = false, version = false;
    // stereo-rectify-check: no outputs, and these instead.
    bool check_tool = false;
    std::string report_folder;  // --report
    std::string refine_path;    // --refine
    double max_dy = 0.5;        // --max-dy, pixels
};

// Fills line from argv; returns the usage error (one line, no line end), or
// an empty string.
std::string parse_batch_command_line(int argc, char** argv, BatchCommandLine& line);

// The same for stereo-rectify-check: the batch tool's options that write
// outputs are unknown to it; --report, --refine and --max-dy are its own.
std::string parse_check_command_line(int argc, char** argv, BatchCommandLine& line);

extern const char* const kBatchHelp;
extern const char* const kCheckHelp;

}  // namespace rectify
