#include "recordings/pipeline.hpp"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "imaging/parallel.hpp"

namespace rectify {
namespace {

// The shared state of one run: the stream handed out a pair at a time, and
// the results waiting for their turn to be reported.
class Dispatcher {
  public:
    Dispatcher(PairStream& pairs, const RunSettings& settings, std::size_t window)
        : pairs_(pairs), settings_(settings), window_(window) {}

    // The next pair of the shard and its sequence number, waiting while too
    // many results wait to be reported; nothing at the end of the stream.
    struct Task {
        std::size_t sequence, index;
        PairPaths pair;
    };
    std::optional<Task> take() {
        std::unique_lock lock(mutex_);
        room_.wait(lock, [&] { return ended_ || handed_out_ < reported_ + window_; });
        while (!ended_) {
            std::optional<PairPaths> pair;
            try {
                pair = pairs_.next();
            } catch (...) {
                failure_ = std::current_exception();
                pair.reset();
            }
            if (!pair) {
                end_locked();
                break;
            }
            const std::size_t index = listed_++;
            if (in_shard(index, settings_)) {
                return Task{handed_out_++, index, std::move(*pair)};
            }
        }
        return std::nullopt;
    }

    void finish(std::size_t sequence, std::size_t index, PairResult result) {
        std::lock_guard lock(mutex_);
        done_.emplace(sequence, Done{index, std::move(result)});
        ready_.notify_all();
    }

    // Reports the results whose turn has come, without waiting for more.
    void report_ready(const std::function<void(std::size_t, const PairResult&)>& report) {
        std::unique_lock lock(mutex_);
        while (done_.contains(reported_)) {
            auto node = done_.extract(reported_);
            lock.unlock();
            report(node.mapped().index, node.mapped().result);
            lock.lock();
            ++reported_;
        }
    }

    // Reports every result whose turn has come, in order, then waits for more;
    // returns when the stream has ended and everything handed out is reported.
    // keep_going, when given, is asked between results, at least every 50 ms;
    // once it says no, no new pair is handed out.
    void report_all(const std::function<void(std::size_t, const PairResult&)>& report,
                    const std::function<bool()>& keep_going) {
        std::unique_lock lock(mutex_);
        const auto can_go_on = [&] {
            return done_.contains(reported_) || (ended_ && reported_ == handed_out_);
        };
        for (;;) {
            if (keep_going) {
                while (!ready_.wait_for(lock, std::chrono::milliseconds(50), can_go_on)) {
                    ask(lock, keep_going);
                }
                ask(lock, keep_going);
            } else {
                ready_.wait(lock, can_go_on);
            }
            if (!done_.contains(reported_)) {
                break;
            }
            auto node = done_.extract(reported_);
            lock.unlock();
            report(node.mapped().index, node.mapped().result);
            lock.lock();
            ++reported_;
            room_.notify_all();
        }
        if (failure_) {
            std::rethrow_exception(failure_);
        }
    }

    // Ends the stream early: the pairs under way are still reported.
    void stop() {
        std::lock_guard lock(mutex_);
        end_locked();
    }

  private:
    void end_locked() {
        ended_ = true;
        ready_.notify_all();
        room_.notify_all();
    }

    void ask(std::unique_lock<std::mutex>& lock, const std::function<bool()>& keep_going) {
        if (ended_ && stopped_) {
            return;
        }
        lock.unlock();
        const bool go_on = keep_going();
        lock.lock();
        if (!go_on) {
            stopped_ = true;
            end_locked();
        }
    }

    struct Done {
        std::size_t index;
        PairResult result;
    };
    PairStream& pairs_;
    const RunSettings& settings_;
    const std::size_t window_;
    std::mutex mutex_;
    std::condition_variable room_, ready_;
    std::size_t listed_ = 0, handed_out_ = 0, reported_ = 0;
    bool ended_ = false, stopped_ = false;
    std::exception_ptr failure_;
    std::map<std::size_t, Done> done_;
};

}  // namespace

RunSummary run_pair_tasks(PairStream& pairs, const RunSettings& settings, const PairTask& task_of,
                          const std::function<void(std::size_t, const PairResult&)>& report) {
    const int jobs = settings.jobs > 0 ? settings.jobs : available_processors();
    // One pair's own work uses every processor when it runs alone, and one
    // when several pairs share them.
    const int threads_per_pair = jobs == 1 ? 0 : 1;
    Dispatcher dispatcher(pairs, settings, 2 * static_cast<std::size_t>(jobs));
    const auto process = [&](const Dispatcher::Task& task) {
        PairResult result;
        try {
            result = task_of(task.index, task.pair, threads_per_pair);
        } catch (const std::bad_alloc&) {
            result.pair = task.pair;
            result.failure = "out of memory.";
        } catch (const std::exception& error) {
            result.pair = task.pair;
            result.failure = std::string("cannot rectify: ") + error.what();
        }
        dispatcher.finish(task.sequence, task.index, std::move(result));
    };
    const auto work = [&] {
        while (std::optional<Dispatcher::Task> task = dispatcher.take()) {
            process(*task);
        }
    };
    std::vector<std::thread> workers;
    workers.reserve(static_cast<std::size_t>(jobs));
    for (int i = 0; i < jobs; ++i) {
        try {
            workers.emplace_back(work);
        } catch (const std::system_error&) {
            break;  // the workers already running share the pairs
        }
    }
    RunSummary summary;
    const auto count = [&](std::size_t index, const PairResult& result) {
        summary.times += result.times;
        if (result.skipped) {
            ++summary.skipped;
        } else if (result.failure.empty()) {
            ++summary.rectified;
        } else {
            ++summary.failed;
        }
        report(index, result);
    };
    if (workers.empty()) {
        // No thread to be had: the pairs one after another, in this thread.
        while (std::optional<Dispatcher::Task> task = dispatcher.take()) {
            process(*task);
            dispatcher.report_ready(count);
            if (settings.keep_going && !settings.keep_going()) {
                dispatcher.stop();
            }
        }
        dispatcher.report_all(count, {});
        return summary;
    }
    try {
        dispatcher.report_all(count, settings.keep_going);
    } catch (...) {
        for (std::thread& worker : workers) {
            worker.join();
        }
        throw;
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
    return summary;
}

}  // namespace rectify

namespace rectify {

RunSummary run_pairs(PairStream& pairs, const Rectifier& rectifier,
                     const OutputSettings& outputs, const std::string& output_folder,
                     const RunSettings& settings,
                     const std::function<void(std::size_t, const PairResult&)>& report) {
    const auto task = [&](std::size_t index, const PairPaths& pair, int threads) {
        if (settings.resume) {
            if (std::optional<PairOutputs> existing = existing_outputs(output_folder, pair, outputs)) {
                PairResult result;
                result.pair = pair;
                result.outputs = std::move(*existing);
                result.skipped = true;
                return result;
            }
        }
        const bool preview = outputs.preview_every > 0 &&
                             index % static_cast<std::size_t>(outputs.preview_every) == 0;
        return rectify_pair_files(rectifier, outputs, output_folder, pair, threads, preview);
    };
    return run_pair_tasks(pairs, settings, task, report);
}

}  // namespace rectify
