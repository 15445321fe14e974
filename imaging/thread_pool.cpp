#include "imaging/thread_pool.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <system_error>

namespace rectify {

struct ThreadPool::Job {
    const std::function<void(int)>* task = nullptr;
    int count = 0;
    std::atomic<int> next{0};
    int helpers_wanted = 0;  // guarded by the pool's mutex, like the two below
    int helpers_joined = 0;
    int active = 0;  // helpers running tasks
    std::exception_ptr failure;
    std::mutex failure_mutex;

    // Takes tasks until none is left; the first exception is kept.
    void take_tasks() {
        for (int i = next.fetch_add(1); i < count; i = next.fetch_add(1)) {
            try {
                (*task)(i);
            } catch (...) {
                const std::lock_guard<std::mutex> lock(failure_mutex);
                if (!failure) {
                    failure = std::current_exception();
                }
            }
        }
    }
};

ThreadPool::ThreadPool(int threads) {
    workers_.reserve(static_cast<std::size_t>(std::max(threads - 1, 0)));
    for (int i = 1; i < threads; ++i) {
        try {
            workers_.emplace_back([this] { work(); });
        } catch (const std::system_error&) {
            break;  // the calling threads and the workers already running do it all
        }
    }
}

ThreadPool::~ThreadPool() {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& worker : workers_) {
        worker.join();
    }
}

void ThreadPool::work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        if (stopping_) {
            return;
        }
        Job* job = jobs_.front();
        if (++job->helpers_joined == job->helpers_wanted) {
            jobs_.pop_front();  // enough helpers: the others wait for another job
        }
        ++job->active;
        lock.unlock();
        job->take_tasks();
        lock.lock();
        if (--job->active == 0) {
            done_.notify_all();
        }
    }
}

void ThreadPool::run(int count, int threads, const std::function<void(int)>& task) {
    const int helpers = std::min({threads, count, this->threads()}) - 1;
    if (helpers <= 0) {
        for (int i = 0; i < count; ++i) {
            task(i);
        }
        return;
    }
    Job job;
    job.task = &task;
    job.count = count;
    job.helpers_wanted = helpers;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        jobs_.push_back(&job);
    }
    if (helpers == 1) {
        wake_.notify_one();
    } else {
        wake_.notify_all();
    }
    job.take_tasks();
    {
        // No helper joins once the job is off the list; those that joined
        // are waited for.
        std::unique_lock<std::mutex> lock(mutex_);
        jobs_.remove(&job);
        done_.wait(lock, [&job] { return job.active == 0; });
    }
    if (job.failure) {
        std::rethrow_exception(job.failure);
    }
}

}  // namespace rectify
