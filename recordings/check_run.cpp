/*
 * Runs the check over a stream of pairs and condenses the results. check_pairs hands each pair to
 * run_pair_tasks, whose workers read, rectify and measure it, storing the measurement in a
 * mutex-guarded map by index. The second callback takes the measurement back out by index and
 * passes a CheckedPair to report. summarise and measured_checks then read the collected pairs,
 * counting only those without failure and with enough matches.
 */
#include "recordings/check_run.hpp"

#include <map>
#include <mutex>

#include "recordings/pair_files.hpp"

namespace rectify {

void check_pairs(PairStream& pairs, const Rectifier& rectifier,
                 std::optional<FrameLayout> frames, const RunSettings& settings,
                 const CheckSettings& check, const CheckedOutputs& with_outputs,
                 const std::function<void(CheckedPair&&)>& report) {
    // The workers' measurements wait here, by index, for their turn to be
    // reported.
    std::mutex mutex;
    std::map<std::size_t, PairCheck> measured;
    const auto task = [&](std::size_t index, const PairPaths& pair, int threads) {
        PairResult result;
        result.pair = pair;
        ImagePair images;
        // A read failure returns at once with no measurement stored, so the reported pair keeps an
        // empty check.
        if (const auto problem = read_pair_images(rectifier, pair, frames, threads, images)) {
            result.failure = *problem;
            return result;
        }
        const auto [left, right] = rectifier.rectify(images.first, images.second, threads);
        // Drops the input images once they are rectified, before measuring.
        images = {};
        PairCheck pair_check =
            measure_vertical_disparity(left, right, rectifier.mask(Side::left),
                                       rectifier.mask(Side::right), check);
        // with_outputs can reject a pair: its problem becomes the failure and the measurement is
        // discarded.
        if (with_outputs) {
            if (auto problem = with_outputs(index, pair, left, right, pair_check)) {
                result.failure = *problem;
                return result;
            }
        }
        // The lock is held only for the insert; reading, rectifying and measuring above run
        // unlocked in parallel.
        std::lock_guard lock(mutex);
        measured[index] = std::move(pair_check);
        return result;
    };
    run_pair_tasks(pairs, settings, task, [&](std::size_t index, const PairResult& result) {
        CheckedPair checked{index, result.pair, result.failure, {}};
        {
            std::lock_guard lock(mutex);
            // extract removes the entry, so the map holds only measurements not yet reported; a
            // failed pair finds none and keeps the default check.
            if (auto node = measured.extract(index)) {
                checked.check = std::move(node.mapped());
            }
        }
        report(std::move(checked));
    });
}

RunCheck summarise(const std::vector<CheckedPair>& pairs) {
    std::vector<DyMatch> all;
    RunCheck run;
    for (const CheckedPair& pair : pairs) {
        if (pair.failure.empty() && pair.check.enough) {
            // Run statistics pool every kept match rather than combining per-pair medians, so
            // pairs with more matches weigh more.
            all.insert(all.end(), pair.check.matches.begin(), pair.check.matches.end());
            ++run.measured_pairs;
        }
    }
    run.statistics = dy_statistics(all);
    return run;
}

std::vector<PairCheck> measured_checks(const std::vector<CheckedPair>& pairs) {
    std::vector<PairCheck> checks;
    for (const CheckedPair& pair : pairs) {
        if (pair.failure.empty() && pair.check.enough) {
            // Copies each measured check, skipping failed pairs and pairs with too few matches.
            checks.push_back(pair.check);
        }
    }
    return checks;
}

}  // namespace rectify
