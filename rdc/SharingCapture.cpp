/*
 * Makes, controls and ends the capture of the local desktop, and keeps the last monitor list under
 * a lock of its own. Start builds the capture with lock_ released and publishes it only if no Stop
 * has raised generation_ meanwhile. Later decisions become operations posted to control_ under
 * lock_, which run on the capture once the queue is drained. Frames, mouse changes and failures
 * flow the other way, from the capture through weak pointers into the server.
 */
#include "rdc/SharingCapture.h"

#include <chrono>

#include "desktop/FrameProcessor.h"

#include "rdc/RDCServer.h"

namespace sc = TQ::Screen_Capture;

namespace corvane {
namespace rdc {

namespace {
std::shared_ptr<sc::Timer> Interval(int ms) {
    return std::make_shared<sc::Timer>(std::chrono::milliseconds(ms));
}
}  // namespace

// An empty callback stands for no changed rectangles, so installing it removes an earlier one. The
// other holds the server weakly: rectangles that arrive after the server's end are dropped.
sc::FrameCallback SharingCapture::FrameChangedCallback(bool changedRectangles) {
    if (!changedRectangles)
        return sc::FrameCallback();
    std::weak_ptr<RDCServer> weak = server_.weak_from_this();
    return [weak](const sc::Image& image, const sc::Monitor& monitor, bool isNew) {
        if (auto self = weak.lock())
            self->ProcessFrameChanged(image, monitor, isNew);
    };
}

void SharingCapture::Start(bool changedRectangles, int frameRate, int mouseRate) {
    uint64_t generation;
    {
        // starting_ turns away a second Start during the time lock_ is free below, when capture_
        // is still null.
        std::lock_guard<std::mutex> guard(lock_);
        if (capture_ || starting_)
            return;
        starting_ = true;
        joinedWhileStarting_ = false;
        generation = generation_;
    }
    std::weak_ptr<RDCServer> weak = server_.weak_from_this();
    auto monitorsCallback = [weak]() {
        auto list = sc::CaptureMonitors();
        if (auto self = weak.lock())
            self->UpdateMonitors(list);
        return list;
    };
    auto filter = [weak](const sc::Monitor& monitor) {
        auto self = weak.lock();
        return self && self->Watched(static_cast<uint32_t>(monitor.Id));
    };
    Capture capture;
    auto configuration = sharing::GetCaptureFactory()(monitorsCallback, filter);
    if (configuration) {
        configuration->onNewFrame([weak](const sc::Image& image, const sc::Monitor& monitor, bool isNew) {
            if (auto self = weak.lock())
                self->ProcessNewFrame(image, monitor, isNew);
        });
        configuration->onCaptureFail([weak](const sc::Monitor& monitor, long value) {
            if (auto self = weak.lock())
                self->ProcessCaptureFail(monitor, value);
        });
        configuration->onMouseChanged([weak](const sc::Image* image, const sc::MousePoint& point) {
            if (auto self = weak.lock())
                self->ProcessMouseChanged(image, point);
        });
        configuration->onFrameChanged(FrameChangedCallback(changedRectangles));
        // Nobody else has it yet: set up here, it starts paused.
        capture = configuration->startCapturing();
        if (capture) {
            // Integer division gives whole milliseconds: a rate of 30 becomes 33 ms, 60 becomes
            // 16. Neither rate may be 0.
            capture->setMouseInterval(Interval(1000 / mouseRate));
            capture->setFrameInterval(Interval(1000 / frameRate));
            capture->pause();
        }
    }
    bool stale;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // The check and the publishing share one hold of lock_. A Stop therefore comes either
        // before, and makes this capture stale (0 read above, 1 now), or after, and finds it in
        // capture_. If nothing was made, capture_ stays null and a later Start tries again.
        starting_ = false;
        stale = generation != generation_;
        if (!stale) {
            configuration_ = configuration;
            capture_ = capture;
            frameChangedInstalled_ = changedRectangles;
            // ViewerJoined could queue nothing while capture_ was null; its resume is queued here,
            // once capture_ is set.
            if (joinedWhileStarting_)
                Control([](sc::IScreenCaptureManager& c) { c.resume(); });
            joinedWhileStarting_ = false;
        }
    }
    if (stale && capture) {
        // Stopped while it was made.
        capture->pause();
        capture->restoreUIEffects();
    }
    Apply();
}

void SharingCapture::Stop() {
    std::shared_ptr<sharing::CaptureConfiguration> configuration;
    Capture capture;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // The new generation makes a Start under way discard its capture. With both members
        // emptied in the same hold, the pause and restore below are the last operations queued for
        // this capture.
        ++generation_;
        configuration.swap(configuration_);
        capture.swap(capture_);
        frameChangedInstalled_ = false;
        joinedWhileStarting_ = false;
        if (capture)
            control_.Post([capture] {
                capture->pause();
                capture->restoreUIEffects();
            });
    }
    control_.Flush();
}

// The caller holds lock_. The operation shares ownership of the capture, so it reaches the same
// object even if Stop empties capture_ before it runs. Without a capture, op is dropped, not kept
// for the next one.
void SharingCapture::Control(std::function<void(sc::IScreenCaptureManager&)> op) {
    if (capture_)
        control_.Post([capture = capture_, op = std::move(op)] { op(*capture); });
}

void SharingCapture::ViewerJoined() {
    std::lock_guard<std::mutex> guard(lock_);
    if (starting_)
        joinedWhileStarting_ = true;
    Control([](sc::IScreenCaptureManager& c) { c.resume(); });
}

// effects and resolution are true while the switch is still wanted: (false, true, false) restores
// only the resolution. With none set, a join noted during a Start is forgotten, so the new capture
// stays paused.
void SharingCapture::ViewerLeft(bool none, bool effects, bool resolution) {
    std::lock_guard<std::mutex> guard(lock_);
    if (none)
        joinedWhileStarting_ = false;
    Control([none, effects, resolution](sc::IScreenCaptureManager& c) {
        if (none)
            c.pause();
        if (!effects)
            c.restoreUIEffects();
        if (!resolution)
            c.restoreResolution();
    });
}

void SharingCapture::ChooseFrameChanged(bool changedRectangles) {
    std::lock_guard<std::mutex> guard(lock_);
    // Without Launch there is no capture whose callback could change.
    if (!configuration_ || changedRectangles == frameChangedInstalled_)
        return;
    // Records what is queued, not what has run, so repeating a choice before the queue is drained
    // posts nothing more.
    frameChangedInstalled_ = changedRectangles;
    control_.Post([configuration = configuration_, callback = FrameChangedCallback(changedRectangles)] {
        configuration->onFrameChanged(callback);
    });
}

// perSecond must not be 0. Without a capture the rate is lost, as nothing here stores it.
void SharingCapture::SetFrameRate(int perSecond) {
    std::lock_guard<std::mutex> guard(lock_);
    Control([perSecond](sc::IScreenCaptureManager& c) { c.setFrameInterval(Interval(1000 / perSecond)); });
}

void SharingCapture::SetMouseInterval(int ms) {
    std::lock_guard<std::mutex> guard(lock_);
    Control([ms](sc::IScreenCaptureManager& c) { c.setMouseInterval(Interval(ms)); });
}

void SharingCapture::SwitchEffects(bool disable) {
    std::lock_guard<std::mutex> guard(lock_);
    Control([disable](sc::IScreenCaptureManager& c) {
        if (disable)
            c.disableUIEffects();
        else
            c.restoreUIEffects();
    });
}

void SharingCapture::SwitchResolution(bool adjust) {
    std::lock_guard<std::mutex> guard(lock_);
    Control([adjust](sc::IScreenCaptureManager& c) {
        if (adjust)
            c.adjustResolution();
        else
            c.restoreResolution();
    });
}

// Of two entries with one Id the first is kept. Comparing sizes finds a monitor that went, the
// loop a new or altered one: from Ids {1, 2} to {1, 3} the sizes agree, but 3 is not found.
bool SharingCapture::KeepMonitors(const std::vector<sc::Monitor>& monitors) {
    std::map<int32_t, sc::Monitor> byId;
    for (const auto& monitor : monitors)
        byId.emplace(monitor.Id, monitor);
    std::lock_guard<std::mutex> guard(monitorLock_);
    bool changed = byId.size() != monitors_.size();
    for (const auto& entry : byId) {
        auto found = monitors_.find(entry.first);
        changed = changed || found == monitors_.end() || found->second != entry.second;
    }
    monitors_ = std::move(byId);
    return changed;
}

std::vector<sc::Monitor> SharingCapture::Monitors() {
    std::lock_guard<std::mutex> guard(monitorLock_);
    std::vector<sc::Monitor> list;
    for (const auto& entry : monitors_)
        list.push_back(entry.second);
    return list;
}

}  // namespace rdc
}  // namespace corvane
