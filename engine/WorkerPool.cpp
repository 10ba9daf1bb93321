/*
 * Runs queued jobs on a fixed set of threads. Each thread's Serve waits on wake_ until a job is
 * queued or stopping_ is set, then takes the front job under mutex_ and runs it with the lock
 * released. Enqueue appends a job and wakes one thread; the destructor sets stopping_, clears the
 * queue and joins every thread.
 */
#include "engine/WorkerPool.h"

#include <algorithm>
#include <cstdlib>

namespace kpdf {

unsigned EngineThreadCount() {
    if (const char* value = std::getenv("KESTRANO_ENGINE_THREADS")) {
        // atoi gives 0 for text that is not a number, so such text falls through to the core
        // count; values above 256 are capped at 256.
        const int n = std::atoi(value);
        if (n >= 1) {
            return static_cast<unsigned>(std::min(n, 256));
        }
    }
    // hardware_concurrency may report 0, which becomes 1.
    return std::max(1u, std::thread::hardware_concurrency());
}

WorkerPool::WorkerPool(unsigned count) {
    for (unsigned i = 0; i < count; ++i) {
        threads_.emplace_back([this] { Serve(); });
    }
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        jobs_.clear();
    }
    wake_.notify_all();
    for (std::thread& thread : threads_) {
        thread.join();
    }
}

void WorkerPool::Enqueue(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
}

void WorkerPool::Serve() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            if (stopping_) {
                return;
            }
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        job();
    }
}

}  // namespace kpdf
