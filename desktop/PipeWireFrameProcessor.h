#pragma once

// Frames of the desktop portal's PipeWire stream whose rectangle is the monitor's.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "desktop/FrameProcessor.h"
#include "desktop/RemoteDesktopPortal.h"

namespace TQ {
namespace Screen_Capture {

class PipeWireFrameProcessor : public BaseFrameProcessor, public RemoteDesktopPortal::ScreenCastDelegate {
public:
    PipeWireFrameProcessor() = default;
    ~PipeWireFrameProcessor() override;
    PipeWireFrameProcessor(const PipeWireFrameProcessor&) = delete;
    PipeWireFrameProcessor& operator=(const PipeWireFrameProcessor&) = delete;

    // 1 outside a portal session.
    int Init(const std::shared_ptr<Thread_Data>& data, const Monitor& monitor);
    // Repeats the last frame (false) when none arrived since the last round; before the
    // stream's first frame there is nothing to repeat.
    int ProcessFrame(const Monitor& current);
    void Resume();
    void Pause();

    // A frame of another size than the monitor, or shorter than its rows, is dropped; red and
    // blue are exchanged for RGBA and RGBx.
    void OnFrame(const unsigned char* frame, uint32_t size, int32_t stride, int32_t width, int32_t height,
                 uint32_t format) override;

    // Without the portal: keeps the data and the monitor only (the tests' way in).
    void Attach(const std::shared_ptr<Thread_Data>& data, const Monitor& monitor);

private:
    void ApplyFrameRate(int64_t intervalUs);

    Monitor monitor_;
    RemoteDesktopPortal::ScreenCastDelegate* registered_ = nullptr;
    int64_t frameInterval_ = 0;  // microseconds, as last applied to the stream
    std::mutex bufferMutex_;
    std::atomic<bool> FrameArrived{false};
    bool hasFrame_ = false;  // under bufferMutex_: ImageBuffer holds a frame of the stream
    std::vector<unsigned char> swapped_;  // a frame with red and blue exchanged
};

}  // namespace Screen_Capture
}  // namespace TQ
