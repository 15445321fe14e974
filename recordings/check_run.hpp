#pragma once
// The check of many pairs: each pair read, rectified in memory through the
// run's rectifier (the same pixels stereo-rectify-batch writes) and its
// vertical disparity measured, several pairs at once; nothing is written.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "checking/vertical_disparity.hpp"
#include "recordings/pair_list.hpp"
#include "recordings/pipeline.hpp"

namespace rectify {

struct CheckedPair {
    std::size_t index = 0;  // in the list, from 0
    PairPaths pair;
    std::string failure;  // one line when the pair could not be read or rectified
    PairCheck check;
};

// What to do with a pair's outputs while they are in memory (a picture of
// them), on the worker that made them; the pair's failure, or nothing.
using CheckedOutputs = std::function<std::optional<std::string>(
    std::size_t index, const PairPaths& pair, const cv::Mat& left, const cv::Mat& right,
    const PairCheck& check)>;

// Checks the pairs of the stream that belong to the shard; report is called
// from the calling thread once per pair, in list order. frames: each input
// is one frame holding both images. Throws PairListError when the stream
// fails.
void check_pairs(PairStream& pairs, const Rectifier& rectifier,
                 std::optional<FrameLayout> frames, const RunSettings& settings,
                 const CheckSettings& check, const CheckedOutputs& with_outputs,
                 const std::function<void(CheckedPair&&)>& report);

// What a run's pairs say together: the statistics over every kept match of
// the pairs that had enough of them, and how many pairs those were.
struct RunCheck {
    DyStatistics statistics;
    std::size_t measured_pairs = 0;
};

RunCheck summarise(const std::vector<CheckedPair>& pairs);

// The pairs' checks that count (enough matches), for the drift fit.
std::vector<PairCheck> measured_checks(const std::vector<CheckedPair>& pairs);

}  // namespace rectify
