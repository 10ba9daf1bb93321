// The engine's worker threads: a fixed set that runs jobs in the order they were submitted.
#pragma once

#include <condition_variable>
#include <cstddef>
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

// Jobs on the workers whose results are taken on the caller's thread in the order the jobs
// were added, each with the bytes it may hold counted, so that the caller can bound the work
// in flight: it finishes the oldest while the count or the bytes are over its limits.
template <class Entry>
class WorkInFlight {
public:
    // `finish` takes the result of one entry.
    explicit WorkInFlight(std::function<void(Entry&)> finish) : finish_(std::move(finish)) {}

    void Add(Entry entry, size_t cost) {
        entries_.push_back({std::move(entry), cost});
        cost_ += cost;
    }
    void FinishOldest() {
        Item done = std::move(entries_.front());
        entries_.pop_front();
        cost_ -= done.cost;
        finish_(done.entry);
    }
    void FinishAll() {
        while (!entries_.empty()) {
            FinishOldest();
        }
    }
    bool Empty() const { return entries_.empty(); }
    size_t Count() const { return entries_.size(); }
    size_t Cost() const { return cost_; }

private:
    struct Item {
        Entry entry;
        size_t cost;
    };
    std::function<void(Entry&)> finish_;
    std::deque<Item> entries_;
    size_t cost_ = 0;
};

}  // namespace kpdf
