#pragma once

#include <cstdint>
#include <memory>

namespace orvandel {
namespace Core {

// Counting semaphore starting at 0. Used for thread start-up handshakes and blocking
// hand-offs between threads. All operations may be called from any thread.
class Semaphore {
public:
    Semaphore();
    ~Semaphore();
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    // Adds one unit and wakes one waiter.
    void Post();
    // Blocks until a unit is available and takes it.
    void Wait();
    // Like Wait, but gives up after ms milliseconds on the monotonic clock; 0 or a negative
    // value only tries. Returns true when a unit was taken.
    bool TimedWait(int64_t ms);
    uint32_t Value() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace Core
}  // namespace orvandel
