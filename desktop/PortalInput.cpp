#include "desktop/RemoteDesktopPortal.h"

// Input through the portal: events are queued for the session's sender thread, which sends them
// one at a time.

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/Core/Logging.h"
#include "desktop/PortalReply.h"

using namespace portal;

namespace {

// How long the sender waits for the portal's answer to one input event.
constexpr int kInputReplyMs = 5000;
// Input events waiting to be sent at most; more are refused.
constexpr size_t kMaxQueuedInputs = 4096;

}  // namespace

bool RemoteDesktopPortal::SendInput(uint32_t device, std::vector<std::pair<const char*, GVariant*>> calls,
                                    WhenFull whenFull) {
    for (auto& c : calls)
        g_variant_ref_sink(c.second);
    bool granted;
    {
        std::lock_guard<std::mutex> session(sessionMutex_);
        granted = remoteDesktopProxy_ && (devices_ & device) != 0;
    }
    if (whenFull == WhenFull::kWait && granted) {
        // A burst of typing outruns the portal's answers: the caller waits for the sender
        // rather than lose keys.
        std::unique_lock<std::mutex> lock(senderMutex_);
        senderRoom_.wait_for(lock, kInputCatchUp, [&] {
            return stopSender_ || inputs_.size() + calls.size() <= kMaxQueuedInputs;
        });
    }
    bool queued = false;
    {
        // Queued under the session's lock: an end of the session, which clears the devices under
        // it, finds every event granted before it in the queue.
        std::lock_guard<std::mutex> session(sessionMutex_);
        granted = remoteDesktopProxy_ && (devices_ & device) != 0;
        std::lock_guard<std::mutex> lock(senderMutex_);
        const bool room = whenFull == WhenFull::kTake || inputs_.size() + calls.size() <= kMaxQueuedInputs;
        if (granted && !stopSender_ && !room)
            droppedInputs_ += calls.size();
        if (granted && !stopSender_ && room) {
            if (!sender_.joinable()) {
                senderCancellable_ = g_cancellable_new();
                sender_ = std::thread([this] { SenderLoop(); });
            }
            for (auto& c : calls)
                inputs_.push_back(c);
            calls.clear();
            queued = true;
        }
    }
    for (auto& c : calls)
        g_variant_unref(c.second);
    if (queued)
        senderWake_.notify_one();
    return queued;
}

// One event at a time, each after the portal answered the one before: the portal handles the
// calls of a connection concurrently, so events sent together could overtake each other.
void RemoteDesktopPortal::SenderLoop() {
    for (;;) {
        std::pair<const char*, GVariant*> next;
        GCancellable* cancellable;  // kept until the thread is joined
        {
            std::unique_lock<std::mutex> lock(senderMutex_);
            senderWake_.wait(lock, [this] { return stopSender_ || !inputs_.empty(); });
            if (stopSender_)
                return;
            next = inputs_.front();
            inputs_.pop_front();
            cancellable = senderCancellable_;
            sending_ = true;
        }
        senderRoom_.notify_all();
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(
            connection_, kBusName, kObjectPath, "org.freedesktop.portal.RemoteDesktop", next.first, next.second,
            nullptr, G_DBUS_CALL_FLAGS_NONE, kInputReplyMs, cancellable, &error);
        g_variant_unref(next.second);
        {
            std::lock_guard<std::mutex> lock(senderMutex_);
            sending_ = false;
        }
        senderIdle_.notify_all();
        const PortalReply answer = PortalReply::FromCall(reply, nullptr, error);
        if (!answer.ok() && !answer.cancelled()) {
            ORV_LOGGER(log);
            log.Warning("%s not taken: %s", next.first, answer.error());
        }
        bool caughtUp;
        {
            std::lock_guard<std::mutex> lock(senderMutex_);
            caughtUp = inputs_.empty();
        }
        if (caughtUp)
            ReportDroppedInput();
    }
}

void RemoteDesktopPortal::ReportDroppedInput() {
    size_t dropped;
    {
        std::lock_guard<std::mutex> lock(senderMutex_);
        dropped = droppedInputs_;
        droppedInputs_ = 0;
    }
    if (dropped == 0)
        return;
    ORV_LOGGER(log);
    log.Warning("Input queue to the portal was full: %zu input events dropped", dropped);
}

void RemoteDesktopPortal::StopSender() {
    std::thread sender;
    std::deque<std::pair<const char*, GVariant*>> dropped;
    GCancellable* cancellable;
    {
        std::lock_guard<std::mutex> lock(senderMutex_);
        stopSender_ = true;
        sender = std::move(sender_);
        dropped.swap(inputs_);
        cancellable = senderCancellable_;
        senderCancellable_ = nullptr;
    }
    if (cancellable)
        g_cancellable_cancel(cancellable);
    senderWake_.notify_all();
    senderIdle_.notify_all();
    senderRoom_.notify_all();
    if (sender.joinable())
        sender.join();
    if (cancellable)
        g_object_unref(cancellable);
    DiscardInputs(dropped);
}

void RemoteDesktopPortal::DiscardInputs(std::deque<std::pair<const char*, GVariant*>>& inputs) {
    for (auto& c : inputs)
        g_variant_unref(c.second);
    if (!inputs.empty()) {
        // Accepted events that will never be sent: old keys are not replayed into a new session.
        ORV_LOGGER(log);
        log.Warning("Portal session ended: %zu queued input events dropped", inputs.size());
    }
    inputs.clear();
    ReportDroppedInput();
}

void RemoteDesktopPortal::DropPendingInput() {
    std::deque<std::pair<const char*, GVariant*>> dropped;
    {
        std::unique_lock<std::mutex> lock(senderMutex_);
        dropped.swap(inputs_);
        // The keys held down go with the session.
        std::fill(heldKeys_.begin(), heldKeys_.end(), false);
        senderIdle_.wait(lock, [this] { return !sending_ || stopSender_; });
    }
    senderRoom_.notify_all();
    DiscardInputs(dropped);
}

bool RemoteDesktopPortal::NotifyPointerMotionAbsolute(int x, int y) {
    SessionRef s = Session(&RemoteDesktopPortal::remoteDesktopProxy_);
    if (s.handle.empty())
        return false;
    uint32_t node = kUnknownNode;
    double dx = 0, dy = 0;
    {
        std::lock_guard<std::mutex> lock(streamsMutex_);
        for (const StreamRecord& r : streams_) {
            if (x >= r.left && static_cast<int64_t>(x) < static_cast<int64_t>(r.left) + r.width &&
                y >= r.top && static_cast<int64_t>(y) < static_cast<int64_t>(r.top) + r.height) {
                node = r.nodeId;
                dx = static_cast<double>(x) - r.left;
                dy = static_cast<double>(y) - r.top;
                break;
            }
        }
    }
    if (node == kUnknownNode)
        return false;
    return SendInput(kPointer, {{"NotifyPointerMotionAbsolute",
                                 g_variant_new("(o@a{sv}udd)", s.handle.c_str(), EmptyOptions(), node, dx, dy)}});
}

bool RemoteDesktopPortal::NotifyPointerAxis(int dx, int dy) {
    SessionRef s = Session(&RemoteDesktopPortal::remoteDesktopProxy_);
    if (s.handle.empty())
        return false;
    // Wheel steps, as a wheel gives them: axis 0 is vertical, 1 horizontal.
    std::vector<std::pair<const char*, GVariant*>> calls;
    if (dy != 0)
        calls.push_back({"NotifyPointerAxisDiscrete",
                         g_variant_new("(o@a{sv}ui)", s.handle.c_str(), EmptyOptions(), 0u, dy)});
    if (dx != 0)
        calls.push_back({"NotifyPointerAxisDiscrete",
                         g_variant_new("(o@a{sv}ui)", s.handle.c_str(), EmptyOptions(), 1u, dx)});
    if (calls.empty()) {
        std::lock_guard<std::mutex> lock(sessionMutex_);
        return (devices_ & kPointer) != 0;  // nothing to scroll, but it would have been taken
    }
    return SendInput(kPointer, std::move(calls));
}

bool RemoteDesktopPortal::NotifyPointerButton(int evdevButton, int pressed) {
    SessionRef s = Session(&RemoteDesktopPortal::remoteDesktopProxy_);
    if (s.handle.empty())
        return false;
    return SendInput(kPointer, {{"NotifyPointerButton",
                                 g_variant_new("(o@a{sv}iu)", s.handle.c_str(), EmptyOptions(), evdevButton,
                                               static_cast<uint32_t>(pressed) & 0xFFu)}});
}

bool RemoteDesktopPortal::NotifyKeyboardKeycode(int evdevKeycode, int pressed) {
    SessionRef s = Session(&RemoteDesktopPortal::remoteDesktopProxy_);
    if (s.handle.empty())
        return false;
    const uint32_t state = static_cast<uint32_t>(pressed) & 0xFFu;
    bool tracked, held;
    {
        // The table is cleared under the lock when the session goes; its size is read there too.
        std::lock_guard<std::mutex> lock(senderMutex_);
        tracked = evdevKeycode >= 0 && static_cast<size_t>(evdevKeycode) < heldKeys_.size();
        held = tracked && heldKeys_[static_cast<size_t>(evdevKeycode)];
    }
    // The release of a key that went down is never dropped: the key would stay down.
    const WhenFull whenFull = state == 0 && held ? WhenFull::kTake : WhenFull::kWait;
    const bool queued = SendInput(
        kKeyboard,
        {{"NotifyKeyboardKeycode", g_variant_new("(o@a{sv}iu)", s.handle.c_str(), EmptyOptions(), evdevKeycode, state)}},
        whenFull);
    if (queued && tracked) {
        std::lock_guard<std::mutex> lock(senderMutex_);
        heldKeys_[static_cast<size_t>(evdevKeycode)] = state != 0;
    }
    return queued;
}
