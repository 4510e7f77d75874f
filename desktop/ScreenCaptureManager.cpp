/*
 * Runs local screen capture on a manager thread that starts, watches, restarts and ends the
 * capture threads. The configuration object stores callbacks in one shared Thread_Data; starting
 * it launches the manager loop, which asks the monitors callback what to capture, checks the
 * answer against the current layout and gives each monitor a thread. Control flows through
 * Thread_Data: flags change under its mutex and its condition variable wakes the manager or paused
 * threads. An error makes the manager join the threads, clear the flags and start again after a
 * second, while a stop request is never cleared and ends the loop. Callbacks have to be in place
 * before capturing starts, because they are stored without a lock.
 */
#include "desktop/ScreenCaptureManager.h"

#include "common/Core/Logging.h"

#include "desktop/FrameProcessor.h"
#include "desktop/PipeWireFrameProcessor.h"
#include "desktop/RemoteDesktopPortal.h"

namespace TQ {
namespace Screen_Capture {

namespace {

// A plain integer, so that the deadline fits into an atomic that several loops can overwrite and
// read without a lock.
int64_t SteadyNow() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

Timer::Timer(std::chrono::microseconds interval)
    : interval_(interval),
      deadline_(SteadyNow() + std::chrono::duration_cast<std::chrono::nanoseconds>(interval).count()) {}

void Timer::start() {
    deadline_ = SteadyNow() + std::chrono::duration_cast<std::chrono::nanoseconds>(interval_).count();
}

// The deadline is read once, so a start() from another loop during the sleep does not lengthen it.
// A deadline already past returns at once.
void Timer::wait() const {
    const std::chrono::steady_clock::time_point deadline{std::chrono::nanoseconds(deadline_.load())};
    // sleep_until sleeps again after an interruption by a signal.
    if (deadline > std::chrono::steady_clock::now())
        std::this_thread::sleep_until(deadline);
}

const char* CaptureStateName(CaptureState state) {
    switch (state) {
        case CaptureState::kIdle:
            return "idle";
        case CaptureState::kCapturing:
            return "capturing";
        case CaptureState::kRestarting:
            return "restarting";
        case CaptureState::kStopping:
            return "stopping";
        case CaptureState::kStopped:
            return "stopped";
    }
    return "?";
}

CaptureState Thread_Data::State() {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return state_;
}

// The lock covers just the swap of the state; waking and logging happen after it is released.
// Setting the state it already has still wakes the waiters but logs nothing.
void Thread_Data::SetState(CaptureState next) {
    CaptureState previous;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        previous = state_;
        state_ = next;
    }
    stateChanged_.notify_all();
    if (previous == next)
        return;
    ORV_LOGGER(log);
    log.Info("Screen capture %s -> %s", CaptureStateName(previous), CaptureStateName(next));
}

void Thread_Data::ReportError(bool expected) {
    {
        // The flags are atomic, yet they are set under the lock: otherwise a waiter that had just
        // found its condition false, but was not yet asleep, would miss the notification and sleep
        // on.
        std::lock_guard<std::mutex> lock(stateMutex_);
        (expected ? ExpectedErrorEvent : UnexpectedErrorEvent) = true;
    }
    stateChanged_.notify_all();
}

void Thread_Data::SetPaused(bool paused) {
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        Paused = paused;
    }
    stateChanged_.notify_all();
}

void Thread_Data::RequestStop() {
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        // Nothing resets this flag, unlike TerminateThreadsEvent, which a restart clears. That
        // makes a stop final, and calling this twice harmless.
        stopRequested_ = true;
        TerminateThreadsEvent = true;
        Paused = false;
    }
    stateChanged_.notify_all();
}

bool Thread_Data::WaitWhilePaused(std::chrono::milliseconds interval) {
    std::unique_lock<std::mutex> lock(stateMutex_);
    // A bounded wait: the terminate flag may also be set without the lock.
    stateChanged_.wait_for(lock, interval, [this] { return !Paused || TerminateThreadsEvent; });
    return Paused && !TerminateThreadsEvent;
}

bool Thread_Data::WaitForStopOrError() {
    std::unique_lock<std::mutex> lock(stateMutex_);
    // An unexpected error restarts the capture too: the monitor would otherwise stay without
    // capture while the manager goes on as if it captured.
    stateChanged_.wait(lock, [this] { return stopRequested_ || ExpectedErrorEvent || UnexpectedErrorEvent; });
    // When a stop and an error are both pending, the stop wins and no restart follows.
    return stopRequested_;
}

bool Thread_Data::WaitForStop(std::chrono::milliseconds interval) {
    std::unique_lock<std::mutex> lock(stateMutex_);
    return stateChanged_.wait_for(lock, interval, [this] { return stopRequested_; });
}

void Thread_Data::Dispose(std::function<void()> destroy) {
    disposals_.Start(std::move(destroy));
}

void Thread_Data::WaitForDisposals() {
    disposals_.Join();
}

namespace {
// Serves purely for comparison and is never dereferenced, so a thread may outlive the data it
// points to.
thread_local const Thread_Data* captureThreadOf = nullptr;
}  // namespace

bool Thread_Data::OnCaptureThread() const {
    return captureThreadOf == this;
}

void Thread_Data::EnterCaptureThread() const {
    captureThreadOf = this;
}

// The id may turn up anywhere in the current list, but sizes and offsets are compared with the
// entry at the monitor's Index. The right edge is checked against the sum of all widths: with two
// screens 1920 wide, a monitor at offset 1920 ends at 3840 and fits; if the second shrinks to
// 1280, the sum is 3200 and it no longer does.
bool MonitorStillValid(const std::vector<Monitor>& current, const Monitor& monitor) {
    bool idPresent = false;
    int64_t totalWidth = 0;
    for (const Monitor& m : current) {
        idPresent = idPresent || m.Id == monitor.Id;
        totalWidth += m.Width;
    }
    if (!idPresent || monitor.Index < 0 || static_cast<size_t>(monitor.Index) >= current.size())
        return false;
    const Monitor& now = current[static_cast<size_t>(monitor.Index)];
    if (now.Height < monitor.Height || static_cast<int64_t>(monitor.Width) + monitor.OffsetX > totalWidth ||
        monitor.Width > now.Width)
        return false;
    if (now.Height != monitor.Height || now.Width != monitor.Width)
        return true;  // a part of a larger monitor
    // With an unchanged size the monitor must also not have moved; a smaller part returned above,
    // since its offsets need not match the screen's corner.
    return now.OffsetX == monitor.OffsetX && now.OffsetY == monitor.OffsetY;
}

void RunCaptureMonitor(const std::shared_ptr<Thread_Data>& data, Monitor& monitor) {
    // The X11 loop is tried when the PipeWire one returns false; the result of the second attempt
    // is dropped.
    if (!TryCaptureMonitor<PipeWireFrameProcessor>(data, monitor))
        TryCaptureMonitor<X11FrameProcessor>(data, monitor);
}

void RunCaptureMouse(const std::shared_ptr<Thread_Data>& data) {
    TryCaptureMouse<NullMouseProcessor>(data);
}

ThreadManager::ThreadManager(CaptureRunner runner) : runner_(std::move(runner)) {}

ThreadManager::~ThreadManager() {
    Join();
}

void ThreadManager::Init(const std::shared_ptr<Thread_Data>& data) {
    PrepareXlibThreads();
    // Without a callback no thread starts and no error is reported, so the manager just waits for
    // a stop.
    if (!data->monitorsCallback)
        return;
    std::vector<Monitor> monitors;
    {
        // The mutex is recursive, so the callback may itself call GetMonitors, which locks it
        // again on this thread.
        std::lock_guard<std::recursive_mutex> lock(XlibConnectionMutex());
        monitors = data->monitorsCallback();
    }
    const std::vector<Monitor> current = CaptureMonitors();
    // One monitor that no longer fits rejects the whole list, so the capture never starts with
    // part of the monitors.
    bool valid = !monitors.empty();
    for (const Monitor& m : monitors)
        valid = valid && MonitorStillValid(current, m);
    if (!valid) {
        // The manager's next wait returns at once on this error, so it tries again about every
        // second until the list fits.
        data->ReportError(true);
        return;
    }
    // Each thread gets its own copies of the monitor and the runner; the lambda is mutable because
    // the runner takes the monitor by non-const reference.
    for (Monitor m : monitors)
        threads_.Start([data, m, runner = runner_]() mutable {
            data->EnterCaptureThread();
            runner(data, m);
        });
    if (data->onMouseChanged)
        threads_.Start([data] {
            data->EnterCaptureThread();
            RunCaptureMouse(data);
        });
}

void ThreadManager::Join() {
    threads_.Join();
}

ScreenCaptureManager::ScreenCaptureManager(std::shared_ptr<Thread_Data> data, CaptureRunner runner)
    : data_(std::move(data)), runner_(std::move(runner)) {}

ScreenCaptureManager::~ScreenCaptureManager() {
    // Has to precede the join, since the manager loop ends on nothing but a stop request.
    data_->RequestStop();
    // The manager thread joins the capture threads: on one of them it cannot be waited for.
    if (data_->OnCaptureThread())
        thread_.Release();
    else
        thread_.Join();
}

void ScreenCaptureManager::start() {
    std::call_once(started_, [this] {
        // The lambda copies the data and the runner, so the loop stays valid when the manager
        // object is destroyed before the thread ends.
        thread_.Start([data = data_, runner = runner_] { Run(data, runner); });
    });
}

void ScreenCaptureManager::Run(const std::shared_ptr<Thread_Data>& data, const CaptureRunner& runner) {
    ThreadManager threads(runner);
    data->SetState(CaptureState::kCapturing);
    threads.Init(data);
    while (!data->WaitForStopOrError()) {
        data->SetState(CaptureState::kRestarting);
        // Set without the lock; SetPaused(false) then notifies, so a paused thread wakes and sees
        // it. A pause therefore does not survive a restart.
        data->TerminateThreadsEvent = true;
        data->SetPaused(false);
        threads.Join();
        // Cleared after the join: earlier, a running thread could miss the terminate flag, or a
        // late error could trigger a second restart.
        data->TerminateThreadsEvent = false;
        data->UnexpectedErrorEvent = false;
        data->ExpectedErrorEvent = false;
        if (data->WaitForStop(std::chrono::seconds(1)))
            break;
        data->SetState(CaptureState::kCapturing);
        threads.Init(data);
    }
    data->SetState(CaptureState::kStopping);
    // Sets the terminate flag again, because a stop that arrived during a restart may have had it
    // cleared above.
    data->RequestStop();
    threads.Join();
    // Follows the join, when no capture thread is left to hand over another disposal.
    data->WaitForDisposals();
    data->SetState(CaptureState::kStopped);
}

void ScreenCaptureManager::setFrameInterval(const std::shared_ptr<Timer>& timer) {
    // Swaps the pointer while capture threads may be running, so concurrent readers have to use
    // std::atomic_load.
    std::atomic_store(&data_->FrameTimer, timer);
}

void ScreenCaptureManager::setMouseInterval(const std::shared_ptr<Timer>& timer) {
    std::atomic_store(&data_->MouseTimer, timer);
}

void ScreenCaptureManager::pause() {
    data_->SetPaused(true);
}

bool ScreenCaptureManager::isPaused() const {
    return data_->Paused;
}

void ScreenCaptureManager::resume() {
    data_->SetPaused(false);
}

ScreenCaptureConfiguration::ScreenCaptureConfiguration(std::shared_ptr<ScreenCaptureManager> manager)
    : manager_(std::move(manager)) {}

std::shared_ptr<ScreenCaptureConfiguration::ICaptureConfiguration> ScreenCaptureConfiguration::onNewFrame(
    const FrameCallback& cb) {
    manager_->data()->onNewFrame = cb;
    // The new object shares the same manager, so chained calls all fill one Thread_Data.
    return std::make_shared<ScreenCaptureConfiguration>(manager_);
}

std::shared_ptr<ScreenCaptureConfiguration::ICaptureConfiguration> ScreenCaptureConfiguration::onFrameChanged(
    const FrameCallback& cb) {
    manager_->data()->onFrameChanged = cb;
    return std::make_shared<ScreenCaptureConfiguration>(manager_);
}

std::shared_ptr<ScreenCaptureConfiguration::ICaptureConfiguration> ScreenCaptureConfiguration::onCaptureFail(
    const CaptureFailCallback& cb) {
    manager_->data()->onCaptureFail = cb;
    return std::make_shared<ScreenCaptureConfiguration>(manager_);
}

std::shared_ptr<ScreenCaptureConfiguration::ICaptureConfiguration> ScreenCaptureConfiguration::onMouseChanged(
    const MouseCallback& cb) {
    manager_->data()->onMouseChanged = cb;
    return std::make_shared<ScreenCaptureConfiguration>(manager_);
}

std::shared_ptr<IScreenCaptureManager> ScreenCaptureConfiguration::startCapturing() {
    RemoteDesktopPortal::Instance().Init(RemoteDesktopPortal::kScreenCast);
    manager_->start();
    return manager_;
}

std::shared_ptr<ICaptureConfiguration<FrameCallback, CaptureFailCallback>> CreateScreenCaptureConfiguration(
    const MonitorsCallback& monitorsCallback, const MonitorFilter& monitorFilter) {
    auto data = std::make_shared<Thread_Data>();
    // Default paces: 100000 microseconds is ten frames a second, 50000 is twenty cursor updates a
    // second.
    data->FrameTimer = std::make_shared<Timer>(std::chrono::microseconds(100000));
    data->MouseTimer = std::make_shared<Timer>(std::chrono::microseconds(50000));
    data->monitorsCallback = monitorsCallback;
    data->monitorFilter = monitorFilter;
    return std::make_shared<ScreenCaptureConfiguration>(std::make_shared<ScreenCaptureManager>(data));
}

}  // namespace Screen_Capture
}  // namespace TQ
