#pragma once
// Threads started once and reused: the owner (a rectifier, a benchmark)
// keeps a pool for its lifetime, and the pool's destructor joins every
// thread it started. Any number of threads may hand work to one pool at
// once; the calling thread always takes part, so work never waits for a
// worker, and a worker that could not be started simply leaves its share
// to the others.

#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace rectify {

class ThreadPool {
  public:
    // threads: how many may share one call's work, the calling thread
    // included (at least 1); threads - 1 workers are started.
    explicit ThreadPool(int threads);
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // The calling thread and the workers that started.
    int threads() const { return static_cast<int>(workers_.size()) + 1; }

    // Runs task(0) .. task(count - 1), each exactly once, on up to `threads`
    // threads including the calling one (at most threads()), and returns when
    // all are done. Tasks are handed out in order as threads become free. An
    // exception from a task is thrown here once every task has ended.
    void run(int count, int threads, const std::function<void(int)>& task);

  private:
    struct Job;
    void work();

    std::mutex mutex_;
    std::condition_variable wake_, done_;
    std::list<Job*> jobs_;  // jobs that still take helpers
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

}  // namespace rectify
