#pragma once
// One pair of image files through the rectifier: read, rectified and
// written, all of its files renamed into place together or none.

#include <optional>
#include <string>

#include "core/rectifier.hpp"
#include "imagefiles/image_pair.hpp"
#include "recordings/output_names.hpp"
#include "recordings/pair_list.hpp"

namespace rectify {

// Where a pair's time went, in seconds: decoding both images, resampling
// them, encoding the outputs and handing the bytes to the system (writing,
// and renaming the files into place).
struct StageTimes {
    double decode = 0, resample = 0, encode = 0, write = 0;
    StageTimes& operator+=(const StageTimes& other);
};

// What became of one pair: the files written, or the failure as one line
// without a line end.
struct PairResult {
    PairPaths pair;
    PairOutputs outputs;
    std::string failure;   // empty on success
    bool skipped = false;  // a resumed run found every output there already
    StageTimes times;
};

// Reads, rectifies and writes one pair into output_folder (with its preview
// when `preview`); all of its files are renamed into place together.
// threads: how many the pair's own work may use (1 when several pairs run at
// once; 0 for every processor). Never throws: every failure is the result's
// line.
PairResult rectify_pair_files(const Rectifier& rectifier, const OutputSettings& settings,
                              const std::string& output_folder, const PairPaths& pair,
                              int threads = 0, bool preview = false);

// A pair's two images, or the two halves of its frame (views, not copies),
// decoded and checked against the rectifier's size; the failure's line, or
// nothing. threads: 1 when several pairs run at once.
std::optional<std::string> read_pair_images(const Rectifier& rectifier, const PairPaths& pair,
                                            std::optional<FrameLayout> frames, int threads,
                                            ImagePair& images);

// Whether every output of a pair is there (for PPM output, as .ppm or .pgm);
// the outputs found, when they are.
std::optional<PairOutputs> existing_outputs(const std::string& output_folder,
                                            const PairPaths& pair,
                                            const OutputSettings& settings);

}  // namespace rectify
