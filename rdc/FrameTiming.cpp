/*
 * Holds one paint listener and a flag telling whether it is set. An arrival is stamped with
 * nanoseconds of the steady clock while the flag is up, and a paint later turns those stamps back
 * into time points for the listener.
 */
#include "rdc/FrameTiming.h"

#include <mutex>
#include <utility>

#include "rdc/Seam.h"

namespace corvane {
namespace rdc {
namespace timing {

namespace {

std::atomic<bool> listening{false};
std::mutex setLock;  // one install at a time, so that listening follows the listener

Seam<PaintListener>& Listener() {
    static Seam<PaintListener> listener;
    return listener;
}

}  // namespace

PaintListener SetPaintListener(PaintListener listener) {
    std::lock_guard<std::mutex> guard(setLock);
    // Read before the move below, which leaves the listener's content unspecified.
    const bool installed = static_cast<bool>(listener);
    PaintListener previous = Listener().Swap(std::move(listener));
    listening.store(installed, std::memory_order_relaxed);
    return previous;
}

bool Listening() {
    // Relaxed is enough: the flag only decides about stamping, and ReportPaint asks for the
    // listener itself.
    return listening.load(std::memory_order_relaxed);
}

int64_t Stamp() {
    if (!Listening())
        return 0;
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

void ReportPaint(void* view, const std::vector<int64_t>& arrivals) {
    const PaintListener listener = Listener().Get();
    if (!listener)
        return;
    // One clock reading, so arrivals shown by the same paint share its time.
    const Clock::time_point painted = Clock::now();
    for (int64_t arrival : arrivals)
        if (arrival != 0)
            listener(view, Clock::time_point(std::chrono::nanoseconds(arrival)), painted);
}

}  // namespace timing
}  // namespace rdc
}  // namespace corvane
