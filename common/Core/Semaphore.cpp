/*
 * Keeps a count under a mutex with a condition variable beside it: a post raises the count, and a
 * wait blocks until it is above 0 and lowers it before the mutex is released, so that one unit
 * goes to one waiter.
 */
#include "common/Core/Semaphore.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace orvandel {
namespace Core {

struct Semaphore::State {
    uint32_t count = 0;
    mutable std::mutex mutex;
    // std::condition_variable waits with a duration on the steady clock, so a wall-clock
    // step neither lengthens nor cuts a timed wait.
    std::condition_variable cond;
};

Semaphore::Semaphore() : state_(new State) {}
Semaphore::~Semaphore() = default;

void Semaphore::Post() {
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        ++state_->count;
    }
    state_->cond.notify_one();
}

void Semaphore::Wait() {
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->cond.wait(lock, [this] { return state_->count > 0; });
    --state_->count;
}

bool Semaphore::TimedWait(int64_t ms) {
    std::unique_lock<std::mutex> lock(state_->mutex);
    if (ms > 0) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        // The deadline is fixed once, so a wake-up that finds the unit already taken by another
        // thread waits only for the time left, not for ms again.
        if (!state_->cond.wait_until(lock, deadline, [this] { return state_->count > 0; }))
            return false;
    } else if (state_->count == 0) {
        return false;
    }
    --state_->count;
    return true;
}

uint32_t Semaphore::Value() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->count;
}

}  // namespace Core
}  // namespace orvandel
