// Post-to-run latency and throughput of a work loop with 1 and 5 workers, against a plain
// mutex-and-condition-variable queue measured in the same run (see the "ratio" counters).
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/support/Ratios.h"
#include "common/Core/Semaphore.h"
#include "common/Core/WorkLoop.h"

using orvandel::Core::Semaphore;
using orvandel::Core::WorkLoop;

namespace {

// The reference: a queue of std::function guarded by one mutex, n workers.
class PlainQueue {
public:
    explicit PlainQueue(int n) {
        for (int i = 0; i < n; ++i)
            workers_.emplace_back([this] { Run(); });
    }
    // Tasks still queued are run before the joins return, since a worker leaves only once the
    // queue is empty. stop_ is set under the mutex so that a worker between testing the predicate
    // and going to sleep cannot miss the wake-up.
    ~PlainQueue() {
        {
            std::lock_guard<std::mutex> l(m_);
            stop_ = true;
        }
        cv_.notify_all();
        for (auto& w : workers_)
            w.join();
    }
    void Post(std::function<void()> f) {
        {
            std::lock_guard<std::mutex> l(m_);
            q_.push_back(std::move(f));
        }
        cv_.notify_one();
    }

private:
    void Run() {
        for (;;) {
            std::function<void()> f;
            {
                std::unique_lock<std::mutex> l(m_);
                cv_.wait(l, [this] { return stop_ || !q_.empty(); });
                // The wait ends with an empty queue only when stop_ is set; with tasks left, the
                // worker goes on even after the stop.
                if (q_.empty())
                    return;
                f = std::move(q_.front());
                q_.pop_front();
            }
            // Runs with the mutex released, so a task neither holds up Post nor keeps the other
            // workers from taking the next one.
            f();
        }
    }
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> q_;
    bool stop_ = false;
    std::vector<std::thread> workers_;
};

constexpr int kBatch = 1000;

void BM_WorkLoopThroughput(benchmark::State& state) {
    auto loop = WorkLoop::Create("bench");
    loop->Launch(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        std::atomic<int> left{kBatch};
        Semaphore done;
        for (int i = 0; i < kBatch; ++i)
            loop->Post([&] {
                // With several workers the tasks may finish in any order; the atomic decrement
                // lets exactly one of the 1000 see zero and post.
                if (--left == 0)
                    done.Post();
            });
        done.Wait();
    }
    // Counts tasks, not batches: 3 iterations give 3000 items.
    state.SetItemsProcessed(state.iterations() * kBatch);
    loop->Terminate(false);
}
// The argument is the number of workers. Real time is used because the tasks run on those workers,
// outside the benchmark thread's own CPU time.
BENCHMARK(BM_WorkLoopThroughput)->Arg(1)->Arg(5)->UseRealTime();

void BM_PlainQueueThroughput(benchmark::State& state) {
    PlainQueue queue(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        std::atomic<int> left{kBatch};
        Semaphore done;
        for (int i = 0; i < kBatch; ++i)
            queue.Post([&] {
                if (--left == 0)
                    done.Post();
            });
        done.Wait();
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_PlainQueueThroughput)->Arg(1)->Arg(5)->UseRealTime();

// One task is in flight at a time, so an iteration covers the hand-over to a worker and the
// wake-up back, without batching.
void BM_WorkLoopLatency(benchmark::State& state) {
    auto loop = WorkLoop::Create("bench");
    loop->Launch(static_cast<int>(state.range(0)));
    Semaphore done;
    for (auto _ : state) {
        loop->Post([&] { done.Post(); });
        done.Wait();
    }
    loop->Terminate(false);
}
BENCHMARK(BM_WorkLoopLatency)->Arg(1)->Arg(5)->UseRealTime();

void BM_PlainQueueLatency(benchmark::State& state) {
    PlainQueue queue(static_cast<int>(state.range(0)));
    Semaphore done;
    for (auto _ : state) {
        queue.Post([&] { done.Post(); });
        done.Wait();
    }
}
BENCHMARK(BM_PlainQueueLatency)->Arg(1)->Arg(5)->UseRealTime();

// The strings must match the function names that BENCHMARK registers, so a rename has to be
// repeated here.
static ksbench::Ratio throughput("BM_WorkLoopThroughput", "BM_PlainQueueThroughput");
static ksbench::Ratio latency("BM_WorkLoopLatency", "BM_PlainQueueLatency");

}  // namespace
