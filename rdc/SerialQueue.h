#pragma once

// A strand without a thread of its own: operations run one at a time, in the order they were
// posted, on a thread that drains the queue. Post only queues, so it is cheap under a caller's
// lock, and the order of decisions made under that lock is the order their operations run in;
// Drain, called once the caller has let its lock go, runs what is queued unless another thread
// is running it already (that one runs this caller's operations too, after its current one).
// No lock is held while an operation runs.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace corvane {
namespace rdc {

class SerialQueue {
public:
    using Operation = std::function<void()>;

    SerialQueue() = default;
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    // Queues the operation to run after those queued before it.
    void Post(Operation operation);
    // Runs the queued operations on the calling thread unless a thread runs them already; an
    // operation that throws is logged and the next one runs.
    void Drain();
    // Drains, then waits until the queue is empty and nothing runs; returns at once when called
    // from one of the queue's operations (the rest runs after it).
    void Flush();

private:
    std::mutex mutex_;
    std::condition_variable idle_;
    std::deque<Operation> queue_;  // under mutex_
    bool running_ = false;         // a thread drains; under mutex_
};

}  // namespace rdc
}  // namespace corvane
