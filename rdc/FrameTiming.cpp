#include "rdc/FrameTiming.h"

#include <mutex>
#include <utility>

namespace corvane {
namespace rdc {
namespace timing {

namespace {

std::atomic<bool> listening{false};
std::mutex lock;

PaintListener& Listener() {
    static PaintListener listener;
    return listener;
}

}  // namespace

PaintListener SetPaintListener(PaintListener listener) {
    std::lock_guard<std::mutex> guard(lock);
    std::swap(Listener(), listener);
    listening.store(static_cast<bool>(Listener()), std::memory_order_relaxed);
    return listener;
}

bool Listening() {
    return listening.load(std::memory_order_relaxed);
}

int64_t Stamp() {
    if (!Listening())
        return 0;
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

void ReportPaint(void* view, const std::vector<int64_t>& arrivals) {
    PaintListener listener;
    {
        std::lock_guard<std::mutex> guard(lock);
        listener = Listener();
    }
    if (!listener)
        return;
    const Clock::time_point painted = Clock::now();
    for (int64_t arrival : arrivals)
        if (arrival != 0)
            listener(view, Clock::time_point(std::chrono::nanoseconds(arrival)), painted);
}

}  // namespace timing
}  // namespace rdc
}  // namespace corvane
