/*
 * Turns the portal's PipeWire stream into captures of one monitor. Init registers the object with
 * the portal, which then pushes pictures into OnFrame on a PipeWire thread, while ProcessFrame is
 * polled to notice failures, follow changes of the frame interval and repeat the last picture. The
 * two sides meet in the FrameArrived flag and in the image buffer, which bufferMutex_ guards. The
 * portal calls OnFrame under its streams mutex, so no portal method that takes that mutex may be
 * called while bufferMutex_ is held.
 */
#include "desktop/PipeWireFrameProcessor.h"

#include "common/Core/Logging.h"

#include <spa/param/video/raw.h>

#include <cstring>

namespace TQ {
namespace Screen_Capture {

void PipeWireFrameProcessor::Attach(const std::shared_ptr<Thread_Data>& data, const Monitor& monitor) {
    Data = data;
    monitor_ = monitor;
    // The atomic load holds a reference to the timer during the call, even if another thread
    // replaces the shared pointer meanwhile.
    frameInterval_ = std::atomic_load(&data->FrameTimer)->interval().count();
}

int PipeWireFrameProcessor::Init(const std::shared_ptr<Thread_Data>& data, const Monitor& monitor) {
    if (!IsPortalSession())
        return 1;
    // Must come before the registration: a frame can arrive as soon as the portal knows the
    // delegate, and OnFrame reads Data and monitor_.
    Attach(data, monitor);
    registered_ = RemoteDesktopPortal::Instance().AddScreenCastDelegate(monitor.OffsetX, monitor.OffsetY,
                                                                        monitor.Width, monitor.Height, this);
    ApplyFrameRate(frameInterval_);
    return 0;
}

// Whole frames per second, rounded down: 33333 us gives 30 and 16667 us gives 59. A zero interval
// is skipped, as it would divide by zero.
void PipeWireFrameProcessor::ApplyFrameRate(int64_t intervalUs) {
    if (registered_ && intervalUs != 0)
        RemoteDesktopPortal::Instance().SetStreamFrameRate(this, static_cast<unsigned>(1000000 / intervalUs));
}

PipeWireFrameProcessor::~PipeWireFrameProcessor() {
    // Returns only after a frame in delivery to this processor has been handled.
    if (registered_)
        RemoteDesktopPortal::Instance().RemoveScreenCastDelegate(this);
}

void PipeWireFrameProcessor::Resume() {
    if (registered_)
        RemoteDesktopPortal::Instance().ResumeStream(this);
}

void PipeWireFrameProcessor::Pause() {
    if (registered_)
        RemoteDesktopPortal::Instance().PauseStream(this);
}

void PipeWireFrameProcessor::OnFrame(const unsigned char* frame, uint32_t size, int32_t stride, int32_t width,
                                     int32_t height, uint32_t format) {
    // Computed in 64 bits so that large sizes cannot overflow. A 1920x1080 monitor needs a stride
    // of at least 7680 and, at that stride, 8294400 bytes.
    const int64_t rowBytes = static_cast<int64_t>(monitor_.Width) * 4;
    if (width != monitor_.Width || height != monitor_.Height || stride < rowBytes ||
        static_cast<int64_t>(size) < static_cast<int64_t>(stride) * height) {
        ORV_LOGGER(log);
        log.Warning("PipeWire frame dropped: %dx%d, stride %d, %u bytes for a %dx%d monitor", width, height,
                    stride, size, monitor_.Width, monitor_.Height);
        return;
    }
    FrameArrived = true;
    std::lock_guard<std::mutex> lock(bufferMutex_);
    hasFrame_ = true;
    if (format == SPA_VIDEO_FORMAT_RGBA || format == SPA_VIDEO_FORMAT_RGBx) {
        // The exchanged copy is packed without the source's row padding, so it is passed on with
        // rowBytes instead of stride.
        swapped_.resize(static_cast<size_t>(rowBytes) * height);
        for (int32_t y = 0; y < height; ++y) {
            const unsigned char* in = frame + static_cast<size_t>(y) * stride;
            unsigned char* out = swapped_.data() + static_cast<size_t>(y) * rowBytes;
            // A pixel 10 20 30 255 becomes 30 20 10 255; the fourth byte stays in place.
            for (int64_t x = 0; x < rowBytes; x += 4) {
                out[x] = in[x + 2];
                out[x + 1] = in[x + 1];
                out[x + 2] = in[x];
                out[x + 3] = in[x + 3];
            }
        }
        ProcessCapture(*Data, *this, monitor_, swapped_.data(), static_cast<int>(rowBytes));
        return;
    }
    ProcessCapture(*Data, *this, monitor_, frame, stride);
}

int PipeWireFrameProcessor::ProcessFrame(const Monitor& current) {
    if (current.Width != monitor_.Width || current.Height != monitor_.Height)
        return 1;
    // A portal that refused or lost the screen cast delivers nothing, nor does a stream whose
    // buffers stay without memory after it was negotiated again: the capture fails (and is
    // restarted) instead of waiting in silence.
    if (registered_ &&
        (RemoteDesktopPortal::Instance().ScreenCastFailed() || RemoteDesktopPortal::Instance().StreamFailed(this)))
        return 1;
    const int64_t interval = std::atomic_load(&Data->FrameTimer)->interval().count();
    if (interval != frameInterval_) {
        frameInterval_ = interval;
        ApplyFrameRate(interval);
    }
    // Takes the flag and clears it in one step. If it was set, OnFrame has already passed that
    // picture on and there is nothing to repeat.
    bool arrived = true;
    if (FrameArrived.compare_exchange_strong(arrived, false))
        return 0;
    std::vector<unsigned char> copy;
    {
        std::lock_guard<std::mutex> lock(bufferMutex_);
        // The buffer is zero-filled until the stream's first frame: no picture to repeat yet.
        if (!hasFrame_)
            return 0;
        // Copied so that the callback runs without the mutex; a slow receiver would otherwise
        // block OnFrame and, through it, the portal's streams mutex.
        copy.assign(ImageBuffer.get(), ImageBuffer.get() + ImageBufferSize);
    }
    if (Data->onNewFrame && monitor_.Height > 0) {
        Image image = CreateImage({0, 0, monitor_.Width, monitor_.Height}, ImageBufferSize / monitor_.Height,
                                  copy.data());
        image.IsContiguous = true;
        Data->onNewFrame(image, monitor_, false);
    }
    return 0;
}

}  // namespace Screen_Capture
}  // namespace TQ
