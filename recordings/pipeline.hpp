#pragma once
// The run over many pairs: several pairs in flight at once, one per worker,
// each read, resampled and written in turn, so that the decoding of one pair
// overlaps the resampling and encoding of others on every processor. Results
// come back in list order, whatever the number of workers; at most a few
// pairs per worker are in flight, so memory stays bounded however long the
// list is.

#include <cstddef>
#include <functional>

#include "recordings/pair_files.hpp"
#include "recordings/pair_list.hpp"

namespace rectify {

struct RunSettings {
    int jobs = 0;         // workers; 0: every processor this process may run on
    bool resume = false;  // skip a pair whose outputs all exist
    // Only the pairs whose 0-based index in the list is congruent to shard
    // modulo shards.
    int shard = 0, shards = 1;
    // When given, called from the calling thread between results, at least
    // every 50 ms: once it returns false, no new pair starts and the run ends
    // when the pairs under way are done.
    std::function<bool()> keep_going;
};

struct RunSummary {
    std::size_t rectified = 0, skipped = 0, failed = 0;
    StageTimes times;  // summed over every pair
};

// Whether the pair at this index of the list belongs to the shard.
inline bool in_shard(std::size_t index, const RunSettings& settings) {
    return index % static_cast<std::size_t>(settings.shards) ==
           static_cast<std::size_t>(settings.shard);
}

// One pair's work: its index in the list, its paths, and how many threads
// its own work may use (1 when several pairs run at once, 0 for every
// processor). An exception it throws is the pair's failure.
using PairTask = std::function<PairResult(std::size_t index, const PairPaths& pair, int threads)>;

// The pairs of the stream that belong to the shard, each through task on
// one of settings.jobs workers; report is called from the calling thread,
// once per pair in list order, as soon as that pair and every one before it
// are done. Throws PairListError when the stream fails.
RunSummary run_pair_tasks(PairStream& pairs, const RunSettings& settings, const PairTask& task,
                          const std::function<void(std::size_t index, const PairResult&)>& report);

// Rectifies the pairs of the stream that belong to the shard, into
// output_folder. report is called from the calling thread, once per pair in
// list order, as soon as that pair and every one before it are done. Throws
// PairListError when the stream fails.
RunSummary run_pairs(PairStream& pairs, const Rectifier& rectifier,
                     const OutputSettings& outputs, const std::string& output_folder,
                     const RunSettings& settings,
                     const std::function<void(std::size_t index, const PairResult&)>& report);

}  // namespace rectify
