#pragma once

// Timing of pictures from the arrival of their frame update to the paint that first shows
// them, for measurements of the viewer. While no listener is installed nothing is stamped or
// reported: the receive thread does not even read the clock.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

namespace corvane {
namespace rdc {
namespace timing {

using Clock = std::chrono::steady_clock;

// (the view that painted, as the session reports it; when the frame update arrived on the
// receive thread; when the paint that first showed it ended). Runs on the GUI thread.
using PaintListener = std::function<void(void* view, Clock::time_point arrival, Clock::time_point painted)>;

// Installs the listener, an empty one removes it; returns the one before.
PaintListener SetPaintListener(PaintListener listener);

// Whether a listener is installed.
bool Listening();

// The arrival stamp of a frame update received now; 0 (no clock read) without a listener.
int64_t Stamp();

// Reports each stamped arrival (0 stamps are skipped) as painted now for the view.
void ReportPaint(void* view, const std::vector<int64_t>& arrivals);

}  // namespace timing
}  // namespace rdc
}  // namespace corvane
