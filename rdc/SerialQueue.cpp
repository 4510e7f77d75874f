#include "rdc/SerialQueue.h"

#include <exception>

#include "common/Core/Logging.h"

namespace corvane {
namespace rdc {

namespace {
// The queues whose operations the calling thread runs, innermost first: an operation of one
// queue may drain another one, whose operation may then flush the first.
struct Running {
    const SerialQueue* queue;
    const Running* outer;
};
thread_local const Running* runningHere = nullptr;

bool RunsHere(const SerialQueue* queue) {
    for (const Running* r = runningHere; r; r = r->outer)
        if (r->queue == queue)
            return true;
    return false;
}
}  // namespace

void SerialQueue::Post(Operation operation) {
    std::lock_guard<std::mutex> guard(mutex_);
    queue_.push_back(std::move(operation));
}

void SerialQueue::Drain() {
    std::unique_lock<std::mutex> guard(mutex_);
    if (running_)
        return;
    running_ = true;
    const Running here{this, runningHere};
    runningHere = &here;
    while (!queue_.empty()) {
        Operation operation = std::move(queue_.front());
        queue_.pop_front();
        guard.unlock();
        try {
            operation();
        } catch (const std::exception& e) {
            ORV_LOGGER(log);
            log.Error("queued operation failed: %s", e.what());
        } catch (...) {
            ORV_LOGGER(log);
            log.Error("%s", "queued operation failed");
        }
        operation = nullptr;  // what it held goes before the next one runs
        guard.lock();
    }
    runningHere = here.outer;
    running_ = false;
    idle_.notify_all();
}

void SerialQueue::Flush() {
    for (;;) {
        Drain();
        if (RunsHere(this))
            return;
        std::unique_lock<std::mutex> guard(mutex_);
        idle_.wait(guard, [this] { return !running_; });
        if (queue_.empty())
            return;
    }
}

}  // namespace rdc
}  // namespace corvane
