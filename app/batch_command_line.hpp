#pragma once
// stereo-rectify-batch's command line.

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
};

// Fills line from argv; returns the usage error (one line, no line end), or
// an empty string.
std::string parse_batch_command_line(int argc, char** argv, BatchCommandLine& line);

extern const char* const kBatchHelp;

}  // namespace rectify
