#pragma once

// The capture loop of one monitor, the frame processors that feed it and the changed-region
// search. Processors return 0 on success, 1 for an expected error (capture restarts after a
// second) and anything else for an unexpected one (logged as an error; capture restarts too).

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/Core/Logging.h"
#include "desktop/ScreenCapture.h"
#include "desktop/ScreenCaptureManager.h"

namespace TQ {
namespace Screen_Capture {

// What both frame processors share: the last frame, rows without gap.
class BaseFrameProcessor {
public:
    virtual ~BaseFrameProcessor() = default;

    // Capture-loop hooks for processors whose source can be paused; nothing by default.
    void Resume() {}
    void Pause() {}

    std::shared_ptr<Thread_Data> Data;
    std::unique_ptr<unsigned char[]> ImageBuffer;
    int ImageBufferSize = 0;
    bool FirstFrame = true;
};

// Reads the screen through one persistent MIT shared-memory image.
class X11FrameProcessor : public BaseFrameProcessor {
public:
    X11FrameProcessor() = default;
    ~X11FrameProcessor() override;
    X11FrameProcessor(const X11FrameProcessor&) = delete;
    X11FrameProcessor& operator=(const X11FrameProcessor&) = delete;

    int Init(const std::shared_ptr<Thread_Data>& data, const Monitor& monitor);
    // The record handed in is not used: the loop has verified it unchanged.
    int ProcessFrame(const Monitor& current);

    // The shared-memory segment's id, -1 before Init made it.
    int SegmentId() const { return segment_.shmid; }

private:
    Display* display_ = nullptr;
    XImage* image_ = nullptr;
    XShmSegmentInfo segment_ = {0, -1, reinterpret_cast<char*>(-1), False};
    bool serverAttached_ = false;
    Monitor monitor_;
};

// Produces no cursor image or position.
class NullMouseProcessor {
public:
    int Init(const std::shared_ptr<Thread_Data>& data) {
        data_ = data;
        return 0;
    }
    int ProcessFrame() { return 0; }

private:
    std::shared_ptr<Thread_Data> data_;
    std::unique_ptr<unsigned char[]> buffer_{new unsigned char[32 * 32 * 4]()};
};

// Hands one new frame to the callbacks and keeps it as the processor's last frame.
void ProcessCapture(const Thread_Data& data, BaseFrameProcessor& processor, const Monitor& monitor,
                    const unsigned char* pixels, int srcStride);

// Same number of monitors, and each the same in every field but the names, the adapter and the
// values kept from construction.
bool SameLayout(const std::vector<Monitor>& a, const std::vector<Monitor>& b);

// Makes Xlib safe for the capture threads; once per process, before the first one starts.
void PrepareXlibThreads();

// The extension libraries keep per-process lists of connections that they change without a lock
// when a connection opens, first uses an extension or closes. Capture code opens and closes its
// connections only while holding this lock (GetMonitors takes it itself); the monitors callback is
// called under it too, since its owner asks GetMonitors there.
std::recursive_mutex& XlibConnectionMutex();

// GetMonitors, the whole call under that lock.
std::vector<Monitor> CaptureMonitors();

// Destroys the processor on a thread of its own; the manager waits for it before it ends.
template <class Processor>
void DisposeProcessor(const std::shared_ptr<Thread_Data>& data, std::unique_ptr<Processor> processor) {
    std::shared_ptr<Processor> last(processor.release());
    data->Dispose([last]() mutable { last.reset(); });
}

// The capture loop of one monitor; false only when the processor's Init failed.
template <class Processor>
bool TryCaptureMonitor(const std::shared_ptr<Thread_Data>& data, Monitor& monitor) {
    std::unique_ptr<Processor> processor(new Processor());
    processor->ImageBufferSize = monitor.Width * monitor.Height * 4;
    processor->ImageBuffer.reset(new unsigned char[processor->ImageBufferSize]());
    const std::vector<Monitor> startMonitors = CaptureMonitors();
    if (processor->Init(data, monitor) != 0) {
        DisposeProcessor(data, std::move(processor));
        return false;
    }

    bool expected = false;
    bool unexpected = false;
    while (!expected && !unexpected) {
        if (data->TerminateThreadsEvent) {
            DisposeProcessor(data, std::move(processor));
            return true;
        }
        processor->Resume();
        std::shared_ptr<Timer> timer = std::atomic_load(&data->FrameTimer);
        timer->start();
        if (!data->monitorFilter || data->monitorFilter(monitor)) {
            const std::vector<Monitor> current = CaptureMonitors();
            if (!MonitorStillValid(current, monitor) || !SameLayout(current, startMonitors)) {
                expected = true;
            } else {
                const int result = processor->ProcessFrame(current[monitor.Index]);
                if (result == 0)
                    data->CaptureFailedBefore = false;
                else if (result == 1)
                    expected = true;
                else
                    unexpected = true;
            }
        }
        if (expected || unexpected)
            break;
        timer->wait();
        // The processor is told again each round: a stream may become pausable only later.
        while (data->Paused) {
            processor->Pause();
            if (!data->WaitWhilePaused(std::chrono::milliseconds(50)))
                break;
        }
    }

    {
        ORV_LOGGER(log);
        if (expected)
            log.Info("Capture of monitor %d ends on an expected error", monitor.Id);
        else
            log.Error("Capture of monitor %d ends on an unexpected error", monitor.Id);
    }
    if (data->CaptureFailedBefore && data->onCaptureFail)
        data->onCaptureFail(monitor, 22);
    data->CaptureFailedBefore = true;
    DisposeProcessor(data, std::move(processor));
    data->ReportError(expected);
    return true;
}

// The cursor loop.
template <class Processor>
bool TryCaptureMouse(const std::shared_ptr<Thread_Data>& data) {
    Processor processor;
    processor.Init(data);
    while (!data->TerminateThreadsEvent) {
        std::shared_ptr<Timer> timer = std::atomic_load(&data->MouseTimer);
        timer->start();
        processor.ProcessFrame();
        timer->wait();
        while (data->WaitWhilePaused(std::chrono::milliseconds(50))) {
        }
    }
    return true;
}

}  // namespace Screen_Capture
}  // namespace TQ
