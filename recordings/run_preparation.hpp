#pragma once
// What a run over pair files checks and makes before any pair is touched,
// shared by the batch tool and the library's rectify_files.

#include <optional>
#include <string>
#include <vector>

#include "core/rectifier.hpp"
#include "recordings/output_names.hpp"
#include "recordings/pair_list.hpp"
#include "recordings/pipeline.hpp"

namespace rectify {

// What a first pass over the list finds.
struct ListFacts {
    std::size_t pairs = 0, in_shard = 0;
    std::optional<PairPaths> first;
};

// The first way the files of a run would destroy something, as one line:
// an output of a pair (any name it may take), or one of other_outputs (the
// cameras file, the run record), that is an input (an image of any pair, or
// one of other_inputs: the calibration files), or two outputs that are one
// file. Reads the list through once, filling facts; nothing when all is well.
std::optional<std::string> check_run_files(const PairList& pairs,
                                           const std::string& output_folder,
                                           const OutputSettings& outputs,
                                           const RunSettings& settings,
                                           const std::vector<CollisionCheck::Named>& other_inputs,
                                           const std::vector<CollisionCheck::Named>& other_outputs,
                                           ListFacts& facts);

// Calibration files as inputs of the collision check (empty paths skipped).
std::vector<CollisionCheck::Named> calibration_inputs(const std::vector<std::string>& paths);

// DIR/left and DIR/right (and the mask and preview folders when asked for);
// the line that says why one cannot be made, or nothing.
std::optional<std::string> make_output_folders(const std::string& output_folder,
                                               const OutputSettings& outputs);

// The size and depth of a pair's left image: from its header, or, with
// decode, from the decoded image unless the header's size was checked
// against the file (a PNG or JPEG header alone may claim any size, and the
// size of a run's maps is taken from this one when the calibration gives
// none); nothing when it cannot be read.
struct FirstImage {
    cv::Size size;
    int depth = CV_8U;
};
std::optional<FirstImage> first_image(const PairPaths& pair, bool decode);

}  // namespace rectify
