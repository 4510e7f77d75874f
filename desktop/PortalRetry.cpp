#include "desktop/RemoteDesktopPortal.h"

// The retry of the screen cast: a chain that failed is asked for again after a delay while a
// capture wants it, and one whose retry came due while the capture was between two restarts is
// held for its next registration. The session's chain is in RemoteDesktopPortal.cpp; the capture
// side (PipeWireStream.cpp) enters here only when it registers a delegate.

#include <algorithm>
#include <chrono>
#include <mutex>

#include "common/Core/Logging.h"

std::chrono::milliseconds RemoteDesktopPortal::RetryDelay(unsigned retry) {
    std::chrono::milliseconds delay = kFirstRetryDelay;
    for (unsigned i = 0; i < retry && delay < kRetryDelayCap; ++i)
        delay *= 2;
    return std::min<std::chrono::milliseconds>(delay, kRetryDelayCap);
}

void RemoteDesktopPortal::BeginAsking() {
    chainBegan_ = std::chrono::steady_clock::now();
    retries_ = 0;
    retryable_ = false;
    retryHeld_ = false;
    delegateAdded_ = false;
}

void RemoteDesktopPortal::ChainFailed(unsigned chain, bool retryable) {
    GCancellable* requests;
    {
        std::lock_guard<std::mutex> streams(streamsMutex_);
        std::lock_guard<std::mutex> lock(sessionMutex_);
        if (!LiveChain(chain, "a failure"))
            return;
        // What the chain still waits for (the Response of a request whose call failed) ends
        // with it.
        requests = EndChain();
        if (retrySource_ == 0) {
            // The portal may be restarting, or its back end coming back: the screen cast is
            // asked for again later. The user's refusal stands until a new start.
            retryable_ = retryable && screenCastProxy_ != nullptr;
            if (retryable_ && ScreenCastWanted())
                ScheduleRetry();
            else
                SetPhase(Phase::kFailed);
        }
    }
    CancelChain(requests);
}

void RemoteDesktopPortal::FailWithoutRetry() {
    SetPhase(Phase::kFailed);
    retryable_ = false;
}

void RemoteDesktopPortal::RetryFromFirst() {
    retries_ = 0;
    retryable_ = false;
}

void RemoteDesktopPortal::StopRetrying() {
    DropRetry();
    retryable_ = false;
    retryHeld_ = false;
    if (phase_ == Phase::kWaitingToRetry)
        SetPhase(Phase::kIdle);
}

std::optional<RemoteDesktopPortal::RetryStart> RemoteDesktopPortal::CaptureRegisteredLocked() {
    std::optional<RetryStart> start;
    // A restarted capture wants the screen cast again: a chain that failed while none wanted
    // it (and that the user did not refuse) is asked again after the next delay, or now when
    // its retry came due while the capture was away between two restarts.
    if (phase_ == Phase::kFailed && retryable_ && retrySource_ == 0) {
        if (retryHeld_)
            start = BeginRetryLocked();
        else
            ScheduleRetry();
    }
    delegateAdded_ = true;
    return start;
}

bool RemoteDesktopPortal::ScreenCastWanted() const {
    // A capture that fails is away for about a second before it registers again.
    return delegateAdded_ || AnyDelegate();
}

void RemoteDesktopPortal::ScheduleRetry() {
    const std::chrono::milliseconds delay = RetryDelay(retries_);
    ++retries_;
    delegateAdded_ = false;
    retryHeld_ = false;
    SetPhase(Phase::kWaitingToRetry);
    ORV_LOGGER(log);
    log.Info("Asking the portal again for a session in %u ms", static_cast<unsigned>(delay.count()));
    // The source's id tells the callback whether it is still the retry that is waiting.
    retrySource_ = g_timeout_add(
        static_cast<guint>(delay.count()),
        [](gpointer portal) {
            static_cast<RemoteDesktopPortal*>(portal)->RetryDue(g_source_get_id(g_main_current_source()));
            return G_SOURCE_REMOVE;
        },
        this);
}

void RemoteDesktopPortal::DropRetry() {
    if (retrySource_ != 0)
        g_source_remove(retrySource_);
    retrySource_ = 0;
}

void RemoteDesktopPortal::RetryDue(guint source) {
    bool ask = false;
    bool held = false;
    RetryStart start;
    {
        std::lock_guard<std::mutex> streams(streamsMutex_);
        std::lock_guard<std::mutex> lock(sessionMutex_);
        if (source == 0 || source != retrySource_)
            return;  // dropped meanwhile: a reload, a new start or a close took over
        retrySource_ = 0;
        if (phase_ != Phase::kWaitingToRetry)
            return;
        // Only a registered delegate asks now: a capture that registered since the retry was
        // scheduled and is away now may be between two restarts, or may have stopped for good.
        // Its next registration tells which: the retry is held for it.
        ask = AnyDelegate();
        held = !ask && delegateAdded_;
        retryHeld_ = held;
        // Without a delegate nobody waits for the screen cast: it fails until one is added.
        if (ask)
            start = BeginRetryLocked();
        else
            SetPhase(Phase::kFailed);
    }
    ORV_LOGGER(log);
    if (held) {
        log.Info("No capture is registered now: the portal is asked again when one registers");
        return;
    }
    if (!ask) {
        log.Info("No capture wants the screen cast: the portal is not asked again");
        return;
    }
    RunRetry(start);
}

RemoteDesktopPortal::RetryStart RemoteDesktopPortal::BeginRetryLocked() {
    RetryStart start;
    start.retry = retries_;
    retryHeld_ = false;
    delegateAdded_ = false;
    SetPhase(Phase::kReloading);
    start.before = BeginChain();
    start.chain = chain_;
    return start;
}

void RemoteDesktopPortal::RunRetry(const RetryStart& start) {
    CancelChain(start.before);
    ORV_LOGGER(log);
    log.Info("Asking the portal again for a session, try %u", start.retry);
    NewChain(start.chain);
}
