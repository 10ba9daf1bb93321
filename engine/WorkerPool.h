// The engine's worker threads: a fixed set that runs jobs in the order they were submitted.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace kpdf {

// All cores, or KESTRANO_ENGINE_THREADS when set; results never depend on the number.
unsigned EngineThreadCount();

class WorkerPool {
public:
    explicit WorkerPool(unsigned count);
    // Waits for the jobs that are running; jobs not yet started are dropped (their futures
    // report a broken promise).
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    template <class Job>
    std::future<std::invoke_result_t<Job>> Submit(Job job) {
        using Result = std::invoke_result_t<Job>;
        auto task = std::make_shared<std::packaged_task<Result()>>(std::move(job));
        std::future<Result> result = task->get_future();
        Enqueue([task] { (*task)(); });
        return result;
    }

private:
    void Enqueue(std::function<void()> job);
    void Serve();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace kpdf
