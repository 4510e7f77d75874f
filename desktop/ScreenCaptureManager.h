#pragma once

// Local screen capture: a configuration that collects the callbacks, a manager that runs one
// capture thread per monitor (plus a cursor thread) and restarts them all one second after the
// monitor layout changed or a capture thread failed. Every thread is owned and joined by the object that started it. The capture loops and frame processors are in FrameProcessor.h.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/Core/OwnedThreads.h"
#include "desktop/ScreenCapture.h"

namespace TQ {
namespace Screen_Capture {

using MonitorsCallback = std::function<std::vector<Monitor>()>;
using MonitorFilter = std::function<bool(const Monitor&)>;
// The bool is true for freshly captured pixels, false when the last frame is repeated.
using FrameCallback = std::function<void(const Image&, const Monitor&, bool)>;
using CaptureFailCallback = std::function<void(const Monitor&, long)>;
// The cursor image (null when only the position changed) and the position.
using MouseCallback = std::function<void(const Image*, const MousePoint&)>;

// Paces a loop. The interval never changes; the deadline is shared by every loop that uses the
// timer, each start overwriting it.
class Timer {
public:
    explicit Timer(std::chrono::microseconds interval);

    std::chrono::microseconds interval() const { return interval_; }
    // The deadline becomes now plus the interval.
    void start();
    // Sleeps until the deadline when it lies in the future.
    void wait() const;

private:
    const std::chrono::microseconds interval_;
    std::atomic<int64_t> deadline_;  // steady clock, nanoseconds since its epoch
};

// Where the manager that owns the data stands.
enum class CaptureState {
    kIdle,        // not started
    kCapturing,   // one thread per monitor (and the cursor's) runs
    kRestarting,  // an error ended the threads; they start again after a second
    kStopping,    // the manager ends: its threads are being joined
    kStopped,     // every thread of the manager has ended
};
const char* CaptureStateName(CaptureState state);

// The state shared by the manager and all capture threads. The capture threads read the flags;
// the manager's state, pause and stop change under one lock, and every change wakes those that
// wait for it.
struct Thread_Data {
    Thread_Data() = default;
    Thread_Data(const Thread_Data&) = delete;
    Thread_Data& operator=(const Thread_Data&) = delete;

    std::shared_ptr<Timer> FrameTimer;
    FrameCallback onNewFrame;
    FrameCallback onFrameChanged;
    CaptureFailCallback onCaptureFail;
    std::shared_ptr<Timer> MouseTimer;
    MouseCallback onMouseChanged;
    MonitorsCallback monitorsCallback;
    MonitorFilter monitorFilter;
    std::atomic<bool> UnexpectedErrorEvent{false};
    std::atomic<bool> ExpectedErrorEvent{false};
    std::atomic<bool> TerminateThreadsEvent{false};
    std::atomic<bool> Paused{false};
    std::atomic<bool> CaptureFailedBefore{false};

    CaptureState State();
    // The one place the state changes; the change is logged.
    void SetState(CaptureState next);
    // A capture thread ends on an error; either kind restarts the capture.
    void ReportError(bool expected);
    void SetPaused(bool paused);
    // The manager ends: its threads stop, a pause ends.
    void RequestStop();
    // While paused and not told to terminate, waits up to the interval; true while still paused.
    bool WaitWhilePaused(std::chrono::milliseconds interval);
    // Until the manager is told to stop or a capture thread ended on an error; true for the stop.
    bool WaitForStopOrError();
    // Up to the interval; true when the manager was told to stop meanwhile.
    bool WaitForStop(std::chrono::milliseconds interval);

    // Frame processors are destroyed on threads of their own; the manager waits for them before
    // it ends, so that no processor outlives it.
    void Dispose(std::function<void()> destroy);
    void WaitForDisposals();

    // True on a capture thread of this data (not the manager's own thread).
    bool OnCaptureThread() const;
    // Marks the calling thread as a capture thread of this data for its lifetime.
    void EnterCaptureThread() const;

private:
    std::mutex stateMutex_;
    std::condition_variable stateChanged_;
    CaptureState state_ = CaptureState::kIdle;  // under stateMutex_
    bool stopRequested_ = false;                // under stateMutex_
    orvandel::Core::OwnedThreads disposals_;
};

// Runs the capture of one monitor on its thread.
using CaptureRunner = std::function<void(const std::shared_ptr<Thread_Data>&, Monitor&)>;

// True while the monitor still fits the current layout.
bool MonitorStillValid(const std::vector<Monitor>& current, const Monitor& monitor);

// The PipeWire processor's capture loop, else the X11 one.
void RunCaptureMonitor(const std::shared_ptr<Thread_Data>& data, Monitor& monitor);
void RunCaptureMouse(const std::shared_ptr<Thread_Data>& data);

// The capture threads of one start, owned and joined by this object.
class ThreadManager {
public:
    explicit ThreadManager(CaptureRunner runner = RunCaptureMonitor);
    ~ThreadManager();

    // Starts one thread per monitor of the monitors callback (and the cursor's), or reports an
    // expected error when the list is empty or no longer fits the layout.
    void Init(const std::shared_ptr<Thread_Data>& data);
    void Join();
    size_t ThreadCount() { return threads_.Count(); }

private:
    CaptureRunner runner_;
    orvandel::Core::OwnedThreads threads_;
};

class IScreenCaptureManager {
public:
    virtual ~IScreenCaptureManager() = default;
    virtual void setFrameInterval(const std::shared_ptr<Timer>& timer) = 0;
    virtual void setMouseInterval(const std::shared_ptr<Timer>& timer) = 0;
    virtual void pause() = 0;
    virtual bool isPaused() const = 0;
    virtual void resume() = 0;
    virtual void disableUIEffects() = 0;
    virtual void restoreUIEffects() = 0;
    virtual void adjustResolution() = 0;
    virtual void restoreResolution() = 0;
};

template <class FRAME_CALLBACK, class CAPTURE_FAIL_CALLBACK>
class ICaptureConfiguration {
public:
    virtual ~ICaptureConfiguration() = default;
    virtual std::shared_ptr<ICaptureConfiguration> onNewFrame(const FRAME_CALLBACK& cb) = 0;
    virtual std::shared_ptr<ICaptureConfiguration> onFrameChanged(const FRAME_CALLBACK& cb) = 0;
    virtual std::shared_ptr<ICaptureConfiguration> onCaptureFail(const CAPTURE_FAIL_CALLBACK& cb) = 0;
    virtual std::shared_ptr<ICaptureConfiguration> onMouseChanged(const MouseCallback& cb) = 0;
    virtual std::shared_ptr<IScreenCaptureManager> startCapturing() = 0;
};

class ScreenCaptureManager : public IScreenCaptureManager {
public:
    explicit ScreenCaptureManager(std::shared_ptr<Thread_Data> data,
                                  CaptureRunner runner = RunCaptureMonitor);
    // Stops the capture and returns once its threads have ended; destroyed on one of its own
    // threads (a callback let go of the last reference), it returns at once and the threads end
    // by themselves, each then joined by the process.
    ~ScreenCaptureManager() override;

    // Runs the manager thread once.
    void start();
    const std::shared_ptr<Thread_Data>& data() const { return data_; }

    void setFrameInterval(const std::shared_ptr<Timer>& timer) override;
    void setMouseInterval(const std::shared_ptr<Timer>& timer) override;
    void pause() override;
    bool isPaused() const override;
    void resume() override;
    void disableUIEffects() override {}
    void restoreUIEffects() override {}
    void adjustResolution() override {}
    void restoreResolution() override {}

private:
    // The manager thread: starts the capture threads, restarts them a second after a thread
    // ended on an error and joins them when told to stop. It holds the data, never the manager.
    static void Run(const std::shared_ptr<Thread_Data>& data, const CaptureRunner& runner);

    std::shared_ptr<Thread_Data> data_;
    CaptureRunner runner_;
    std::once_flag started_;
    orvandel::Core::OwnedThreads thread_;
};

class ScreenCaptureConfiguration : public ICaptureConfiguration<FrameCallback, CaptureFailCallback> {
public:
    explicit ScreenCaptureConfiguration(std::shared_ptr<ScreenCaptureManager> manager);

    std::shared_ptr<ICaptureConfiguration> onNewFrame(const FrameCallback& cb) override;
    std::shared_ptr<ICaptureConfiguration> onFrameChanged(const FrameCallback& cb) override;
    std::shared_ptr<ICaptureConfiguration> onCaptureFail(const CaptureFailCallback& cb) override;
    std::shared_ptr<ICaptureConfiguration> onMouseChanged(const MouseCallback& cb) override;
    // Sets the portal up for screen casting (nothing outside a portal session) and starts the
    // manager thread.
    std::shared_ptr<IScreenCaptureManager> startCapturing() override;

private:
    std::shared_ptr<ScreenCaptureManager> manager_;
};

// Nothing starts until startCapturing.
std::shared_ptr<ICaptureConfiguration<FrameCallback, CaptureFailCallback>> CreateScreenCaptureConfiguration(
    const MonitorsCallback& monitorsCallback, const MonitorFilter& monitorFilter);

}  // namespace Screen_Capture
}  // namespace TQ
