#pragma once

// For benchmarks that block in calls with no deadline of their own (a read of a far end in
// another process, say): a thread that watches the benchmark's progress and, when there was
// none for the bound, runs an action that breaks the blocked call (closes its socket). The
// benchmark then sees the call fail, asks Stalled() and fails with a message that says so.
// Progress() is one relaxed atomic increment, cheap enough for every iteration of a round trip.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace ksbench {

class StallGuard {
public:
    StallGuard(std::chrono::seconds bound, std::function<void()> onStall)
        : bound_(bound), onStall_(std::move(onStall)), thread_([this] { Watch(); }) {}
    ~StallGuard() {
        {
            std::lock_guard<std::mutex> guard(lock_);
            done_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    StallGuard(const StallGuard&) = delete;
    StallGuard& operator=(const StallGuard&) = delete;

    void Progress() { progress_.fetch_add(1, std::memory_order_relaxed); }
    // Whether the bound passed without progress (and the action ran).
    bool Stalled() const { return stalled_.load(); }
    long Seconds() const { return static_cast<long>(bound_.count()); }

private:
    void Watch() {
        std::unique_lock<std::mutex> guard(lock_);
        uint64_t seen = progress_.load(std::memory_order_relaxed);
        auto since = std::chrono::steady_clock::now();
        while (!done_) {
            // Checked every second: the action comes at most a second after the bound.
            wake_.wait_for(guard, std::chrono::seconds(1), [this] { return done_; });
            const uint64_t now = progress_.load(std::memory_order_relaxed);
            if (now != seen) {
                seen = now;
                since = std::chrono::steady_clock::now();
            } else if (!done_ && !stalled_ && std::chrono::steady_clock::now() - since >= bound_) {
                stalled_ = true;
                onStall_();
            }
        }
    }

    const std::chrono::seconds bound_;
    const std::function<void()> onStall_;
    std::atomic<uint64_t> progress_{0};
    std::atomic<bool> stalled_{false};
    std::mutex lock_;
    std::condition_variable wake_;
    bool done_ = false;
    std::thread thread_;  // last: starts once the rest is made
};

}  // namespace ksbench
