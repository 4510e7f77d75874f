#include "desktop/ScreenCaptureManager.h"

#include "desktop/FrameProcessor.h"
#include "desktop/PipeWireFrameProcessor.h"
#include "desktop/RemoteDesktopPortal.h"

namespace TQ {
namespace Screen_Capture {

namespace {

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

void Timer::wait() const {
    const std::chrono::steady_clock::time_point deadline{std::chrono::nanoseconds(deadline_.load())};
    // sleep_until sleeps again after an interruption by a signal.
    if (deadline > std::chrono::steady_clock::now())
        std::this_thread::sleep_until(deadline);
}

void Thread_Data::DisposalStarted() {
    std::lock_guard<std::mutex> lock(disposalMutex_);
    ++pendingDisposals_;
}

void Thread_Data::DisposalEnded() {
    std::lock_guard<std::mutex> lock(disposalMutex_);
    if (--pendingDisposals_ == 0)
        disposalDone_.notify_all();
}

void Thread_Data::WaitForDisposals() {
    std::unique_lock<std::mutex> lock(disposalMutex_);
    disposalDone_.wait(lock, [this] { return pendingDisposals_ == 0; });
}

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
    return now.OffsetX == monitor.OffsetX && now.OffsetY == monitor.OffsetY;
}

void RunCaptureMonitor(const std::shared_ptr<Thread_Data>& data, Monitor& monitor) {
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
    data_ = data;
    PrepareXlibThreads();
    if (!data->monitorsCallback)
        return;
    std::vector<Monitor> monitors;
    {
        std::lock_guard<std::recursive_mutex> lock(XlibConnectionMutex());
        monitors = data->monitorsCallback();
    }
    const std::vector<Monitor> current = CaptureMonitors();
    bool valid = !monitors.empty();
    for (const Monitor& m : monitors)
        valid = valid && MonitorStillValid(current, m);
    if (!valid) {
        data->ExpectedErrorEvent = true;
        return;
    }
    for (Monitor m : monitors)
        threads_.emplace_back([data, m, runner = runner_]() mutable { runner(data, m); });
    if (data->onMouseChanged)
        threads_.emplace_back([data] { RunCaptureMouse(data); });
}

void ThreadManager::Join() {
    for (std::thread& t : threads_) {
        if (!t.joinable())
            continue;
        if (t.get_id() == std::this_thread::get_id())
            t.detach();
        else
            t.join();
    }
    threads_.clear();
}

ScreenCaptureManager::ScreenCaptureManager(std::shared_ptr<Thread_Data> data, CaptureRunner runner)
    : data_(std::move(data)), runner_(std::move(runner)) {}

ScreenCaptureManager::~ScreenCaptureManager() {
    data_->TerminateThreadsEvent = true;
    data_->Paused = false;
    if (!thread_.joinable())
        return;
    if (thread_.get_id() == std::this_thread::get_id())
        thread_.detach();
    else
        thread_.join();
}

void ScreenCaptureManager::start() {
    if (!thread_.joinable())
        thread_ = std::thread([this] { Run(); });
}

void ScreenCaptureManager::Run() {
    // The thread keeps the data alive should the manager be destroyed on it.
    const std::shared_ptr<Thread_Data> data = data_;
    ThreadManager threads(runner_);
    threads.Init(data);
    for (;;) {
        if (data->TerminateThreadsEvent) {
            data->TerminateThreadsEvent = true;
            data->Paused = false;
            threads.Join();
            data->WaitForDisposals();
            return;
        }
        if (data->ExpectedErrorEvent) {
            data->TerminateThreadsEvent = true;
            data->Paused = false;
            threads.Join();
            data->TerminateThreadsEvent = false;
            data->UnexpectedErrorEvent = false;
            data->ExpectedErrorEvent = false;
            std::this_thread::sleep_for(std::chrono::seconds(1));
            threads.Init(data);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

void ScreenCaptureManager::setFrameInterval(const std::shared_ptr<Timer>& timer) {
    std::atomic_store(&data_->FrameTimer, timer);
}

void ScreenCaptureManager::setMouseInterval(const std::shared_ptr<Timer>& timer) {
    std::atomic_store(&data_->MouseTimer, timer);
}

void ScreenCaptureManager::pause() {
    data_->Paused = true;
}

bool ScreenCaptureManager::isPaused() const {
    return data_->Paused;
}

void ScreenCaptureManager::resume() {
    data_->Paused = false;
}

ScreenCaptureConfiguration::ScreenCaptureConfiguration(std::shared_ptr<ScreenCaptureManager> manager)
    : manager_(std::move(manager)) {}

std::shared_ptr<ScreenCaptureConfiguration::ICaptureConfiguration> ScreenCaptureConfiguration::onNewFrame(
    const FrameCallback& cb) {
    manager_->data()->onNewFrame = cb;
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
    data->FrameTimer = std::make_shared<Timer>(std::chrono::microseconds(100000));
    data->MouseTimer = std::make_shared<Timer>(std::chrono::microseconds(50000));
    data->monitorsCallback = monitorsCallback;
    data->monitorFilter = monitorFilter;
    return std::make_shared<ScreenCaptureConfiguration>(std::make_shared<ScreenCaptureManager>(data));
}

}  // namespace Screen_Capture
}  // namespace TQ
