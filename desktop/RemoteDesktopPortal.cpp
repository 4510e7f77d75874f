/*
 * Asks the desktop portal over D-Bus for a session with remote input, screen capture and
 * clipboard, and ends or reloads it. The set-up is a chain of asynchronous steps, the callback for
 * one starting the next: session, devices, sources, clipboard, start, PipeWire remote. A chain's
 * number travels with its calls, and an answer with an outdated number is dropped. sessionMutex_
 * guards the phase, the session handle and the chain, streamsMutex_ the stream records. A reload
 * ends the old session on its own thread before the next chain starts.
 */
#include "desktop/RemoteDesktopPortal.h"

// The session: its set-up chain, its end and its reload. The retry of a failed chain is in
// PortalRetry.cpp, requests and the reply reader in PortalRequests.cpp, input in PortalInput.cpp,
// the clipboard in PortalClipboard.cpp and the streams in PipeWireStream.cpp.

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>

#include "common/Core/Logging.h"
#include "common/Platform/Platform.h"
#include "common/Settings/Settings.h"
#include "desktop/PipeWire.h"
#include "desktop/PortalReply.h"

using namespace portal;

namespace {

// A Response's code when the user cancelled the request. Any other code but 0 (granted) means
// the portal's back end failed it, for instance because it went away.
constexpr uint32_t kCancelledByUser = 1;

// For the steps whose results carry nothing we use: true when the user granted the request,
// else logs the denial and tells whether it is worth asking again (not the user's refusal).
bool Granted(GVariant* parameters, const char* denial, bool* retryable) {
    const PortalReply response = PortalReply::FromResponse(parameters);
    if (!response.ok())
        LogInfo("%s", denial);
    *retryable = response.code() != kCancelledByUser;
    return response.ok();
}

// A chain's call whose reply carries nothing we use: its chain and the text of its failure.
struct ChainCall {
    unsigned chain;
    const char* failure;
};

// The number itself is packed into the pointer, so nothing needs freeing when a callback never
// runs.
gpointer ChainData(unsigned chain) {
    return GUINT_TO_POINTER(chain);
}

unsigned ChainOf(gpointer data) {
    return GPOINTER_TO_UINT(data);
}

// Phases with a chain under way. kWaitingToRetry isn't one of them, as no request is out then;
// ScreenCastFailed tests it separately.
bool Pending(RemoteDesktopPortal::Phase phase) {
    using Phase = RemoteDesktopPortal::Phase;
    return phase == Phase::kReloading || phase == Phase::kCreating || phase == Phase::kSelectingDevices ||
           phase == Phase::kSelectingSources || phase == Phase::kRequestingClipboard ||
           phase == Phase::kStarting;
}

}  // namespace

const char* RemoteDesktopPortal::PhaseName(Phase phase) {
    switch (phase) {
        case Phase::kIdle:
            return "idle";
        case Phase::kCreating:
            return "creating";
        case Phase::kSelectingDevices:
            return "selecting devices";
        case Phase::kSelectingSources:
            return "selecting sources";
        case Phase::kRequestingClipboard:
            return "requesting the clipboard";
        case Phase::kStarting:
            return "starting";
        case Phase::kStarted:
            return "started";
        case Phase::kReloading:
            return "reloading";
        case Phase::kWaitingToRetry:
            return "waiting to ask again";
        case Phase::kFailed:
            return "failed";
    }
    return "?";
}

// Called with sessionMutex_ held. Setting the phase it already has logs nothing.
void RemoteDesktopPortal::SetPhase(Phase next) {
    const Phase previous = phase_;
    phase_ = next;
    if (previous == next)
        return;
    ORV_LOGGER(log);
    log.Info("Portal session %s -> %s", PhaseName(previous), PhaseName(next));
}

// Moves only a chain that is under way, so a step running late can't turn a failed or idle session
// back into a pending one.
void RemoteDesktopPortal::Advance(Phase next) {
    std::lock_guard<std::mutex> lock(sessionMutex_);
    if (Pending(phase_))
        SetPhase(next);
}

RemoteDesktopPortal::SessionRef::~SessionRef() {
    if (proxy)
        g_object_unref(proxy);
    if (requests)
        g_object_unref(requests);
}

RemoteDesktopPortal& RemoteDesktopPortal::Instance() {
    static RemoteDesktopPortal portal;
    return portal;
}

// The order matters: the reload thread is joined early because it runs EndSession on the same
// members, and the session is closed while connection_ still exists. connection_ is null when Init
// never got that far, and then there is nothing to release.
RemoteDesktopPortal::~RemoteDesktopPortal() {
    StopSender();
    reloads_.Join();
    if (!connection_)
        return;
    CloseSession();  // drops a waiting retry too
    for (GDBusProxy** proxy : {&remoteDesktopProxy_, &screenCastProxy_, &clipboardProxy_}) {
        std::lock_guard<std::mutex> lock(sessionMutex_);
        if (*proxy)
            g_object_unref(*proxy);
        *proxy = nullptr;
    }
    // Pending requests close themselves at the portal; the messages leave before the process.
    GCancellable* requests;
    {
        std::lock_guard<std::mutex> lock(sessionMutex_);
        requests = EndChain();
    }
    g_cancellable_cancel(cancellable_);
    CancelChain(requests);
    g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
    g_object_unref(cancellable_);
    g_object_unref(connection_);
}

// The first call alone sets things up, and its mask decides which proxies are made. first stays
// false for later calls, which ask again if they want a screen cast. A failed bus connection isn't
// tried again either, since call_once counts the attempt as done.
void RemoteDesktopPortal::Init(unsigned mask) {
    if (!IsPortalSession())
        return;
    bool first = false;
    std::call_once(initOnce_, [this, mask, &first] {
        first = true;
        GError* error = nullptr;
        GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (!connection) {
            LogError("Failed to retrieve D-Bus connection: %s\n", error->message);
            g_error_free(error);
            return;
        }
        cancellable_ = g_cancellable_new();
        const int deadline =
            orvandel::Settings::Global::GetInt(kAnswerDeadlineSetting, 0, orvandel::Platform::IsRoot());
        // RemoteDesktop is wanted in any case. Later steps test the stored pointers to find their
        // way: without ScreenCast they skip devices and sources, without Clipboard they go
        // straight to Start.
        struct {
            bool wanted;
            const char* interface;
            const char* failure;
            GDBusProxy** proxy;
        } proxies[] = {
            {true, "org.freedesktop.portal.RemoteDesktop",
             "Failed to retrieve D-Bus RemoteDesktop proxy: %s\n", &remoteDesktopProxy_},
            {(mask & kScreenCast) != 0, "org.freedesktop.portal.ScreenCast",
             "Failed to retrieve D-Bus ScreenCast proxy: %s\n", &screenCastProxy_},
            {(mask & kClipboard) != 0, "org.freedesktop.portal.Clipboard",
             "Failed to retrieve D-Bus Clipboard proxy: %s\n", &clipboardProxy_},
        };
        for (const auto& p : proxies) {
            if (!p.wanted)
                continue;
            GDBusProxy* proxy = g_dbus_proxy_new_sync(connection, G_DBUS_PROXY_FLAGS_NONE, nullptr, kBusName,
                                                      kObjectPath, p.interface, nullptr, &error);
            if (!proxy) {
                LogError(p.failure, error->message);
                g_clear_error(&error);
            }
            std::lock_guard<std::mutex> lock(sessionMutex_);
            *p.proxy = proxy;
        }
        PipeWire().init(nullptr, nullptr);
        connection_ = connection;
        unsigned chain;
        GCancellable* before;
        {
            std::lock_guard<std::mutex> lock(sessionMutex_);
            if (deadline > 0)
                answerDeadline_ = std::chrono::seconds(deadline);
            BeginAsking();
            // The chain's number is read under the same lock. Another thread may begin a newer
            // chain as soon as the lock is released, and CreateSession then finds this one
            // outdated and stops.
            before = BeginChain();
            chain = chain_;
        }
        CancelChain(before);
        CreateSession(chain);
    });
    if (!first && (mask & kScreenCast) != 0)
        AskAgain();
}

// Does nothing while a session is started or on its way; only a failed, idle or waiting one is
// asked for anew.
void RemoteDesktopPortal::AskAgain() {
    {
        std::lock_guard<std::mutex> lock(sessionMutex_);
        // A retry that waits is dropped: the new start asks now, with a deadline of its own.
        if (!connection_ || !screenCastProxy_ ||
            (phase_ != Phase::kFailed && phase_ != Phase::kIdle && phase_ != Phase::kWaitingToRetry))
            return;
        // Decided here: a second start meanwhile finds the new session on its way.
        SetPhase(Phase::kReloading);
    }
    ORV_LOGGER(log);
    log.Info("Asking the portal again for a screen cast");
    // As a reload: what is left of the refused or lost session ends off the caller's thread, the
    // delegates stay for the new one.
    ReloadSession();
}

// A snapshot taken under the lock: the proxy gets a reference of its own and the handle is copied,
// so both can be used after the lock is released. It doesn't look at the chain and leaves requests
// empty, so callers must check the chain themselves.
RemoteDesktopPortal::SessionRef RemoteDesktopPortal::Session(GDBusProxy* RemoteDesktopPortal::*proxy) {
    SessionRef ref;
    std::lock_guard<std::mutex> lock(sessionMutex_);
    if (this->*proxy)
        ref.proxy = G_DBUS_PROXY(g_object_ref(this->*proxy));
    if (sessionHandle_)
        ref.handle = sessionHandle_;
    return ref;
}

// Like Session, but for a step of a chain. requests is set exactly when the chain is live, which
// lets a caller tell an ended chain from a missing proxy, where only proxy is null.
RemoteDesktopPortal::SessionRef RemoteDesktopPortal::ChainStep(GDBusProxy* RemoteDesktopPortal::*proxy,
                                                               unsigned chain, const char* step) {
    SessionRef ref;
    std::lock_guard<std::mutex> lock(sessionMutex_);
    if (!LiveChain(chain, step))
        return ref;
    if (this->*proxy)
        ref.proxy = G_DBUS_PROXY(g_object_ref(this->*proxy));
    if (sessionHandle_)
        ref.handle = sessionHandle_;
    if (chainRequests_)
        ref.requests = G_CANCELLABLE(g_object_ref(chainRequests_));
    return ref;
}

// Takes the lock itself, and the result may be outdated once it returns. Code that goes on to
// change the session therefore calls LiveChain again under the lock that covers the change.
bool RemoteDesktopPortal::StillLive(unsigned chain, const char* answer) {
    std::lock_guard<std::mutex> lock(sessionMutex_);
    return LiveChain(chain, answer);
}

// Needs sessionMutex_ held. If chain 3 runs and a reload begins chain 4, a late answer carrying 3
// fails the comparison and is dropped. The second test covers EndChain without a new chain: chain_
// has then moved on, but no requests belong to it.
bool RemoteDesktopPortal::LiveChain(unsigned chain, const char* answer) {
    if (chain == chain_ && chainRequests_)
        return true;
    ORV_LOGGER(log);
    log.Info("Dropped %s of an ended portal request chain", answer);
    return false;
}

// Needs sessionMutex_ held. Raising the number is what outdates the answers still to come. The
// caller now owns the returned reference and passes it to CancelChain after unlocking.
GCancellable* RemoteDesktopPortal::EndChain() {
    ++chain_;
    GCancellable* requests = chainRequests_;
    chainRequests_ = nullptr;
    return requests;
}

// Each chain gets a new cancellable, because the old one stays cancelled. The caller reads chain_
// before it releases the lock.
GCancellable* RemoteDesktopPortal::BeginChain() {
    GCancellable* before = EndChain();
    chainRequests_ = g_cancellable_new();
    return before;
}

// Called with no lock held: g_cancellable_cancel runs the connected handlers at once on the
// calling thread. Null means that there was no chain before.
void RemoteDesktopPortal::CancelChain(GCancellable* requests) {
    if (!requests)
        return;
    g_cancellable_cancel(requests);
    g_object_unref(requests);
}

// Prepares a step whose result comes as a Response signal. It subscribes before the caller sends
// the call, so a quick answer isn't missed, and the token in options makes the portal answer at
// the path subscribed to. The caller may add options and must then hand the builder to
// g_variant_new, which ends it.
void RemoteDesktopPortal::BeginRequest(GCancellable* requests, unsigned chain,
                                       void (*onResponse)(GVariant* parameters, void* chain),
                                       GVariantBuilder* options) {
    char *path = nullptr, *token = nullptr;
    PortalRequestPath(connection_, &path, &token);
    SubscribeRequestResponse(connection_, path, requests, onResponse, ChainData(chain));
    g_variant_builder_init(options, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(options, "{sv}", "handle_token", g_variant_new_string(token));
    g_free(path);
    g_free(token);
}

void RemoteDesktopPortal::CreateSession(unsigned chain) {
    SessionRef rd = ChainStep(&RemoteDesktopPortal::remoteDesktopProxy_, chain, "the session request");
    if (!rd.requests)
        return;  // a newer chain took over
    {
        std::lock_guard<std::mutex> lock(sessionMutex_);
        if (!rd.proxy) {
            FailWithoutRetry();  // no remote desktop: nothing will ever be shared
            return;
        }
        SetPhase(Phase::kCreating);
    }
    if (!connection_)
        return;
    GVariantBuilder options;
    BeginRequest(rd.requests, chain, OnCreateSessionResponse, &options);
    char* sessionToken = nullptr;
    PortalSessionPath(connection_, nullptr, &sessionToken);
    g_variant_builder_add(&options, "{sv}", "session_handle_token", g_variant_new_string(sessionToken));
    // The call runs with cancellable_, which lives as long as the object, while the Response
    // subscription got the chain's own. Ending a chain thus doesn't stop the call; OnChainCallDone
    // drops its result by the number.
    g_dbus_proxy_call(rd.proxy, "CreateSession", g_variant_new("(a{sv})", &options), G_DBUS_CALL_FLAGS_NONE,
                      -1, cancellable_, OnChainCallDone,
                      new ChainCall{chain, "Failed to create remote desktop session: %s\n"});
    g_free(sessionToken);
}

void RemoteDesktopPortal::OnCreateSessionResponse(GVariant* parameters, void* data) {
    RemoteDesktopPortal* self = &Instance();
    const unsigned chain = ChainOf(data);
    const PortalReply response = PortalReply::FromResponse(parameters);
    std::string handle;
    // A granted answer without a session handle fails too. Its code 0 isn't kCancelledByUser, so
    // ChainFailed is told that asking again is worthwhile, as with a code of 2; only code 1 says
    // otherwise.
    if (!response.ok() || !response.ObjectPath("session_handle", &handle)) {
        if (!self->StillLive(chain, "the answer to the session request"))
            return;
        LogInfo("%s", "Remote desktop session denied or cancelled\n");
        self->ChainFailed(chain, response.code() != kCancelledByUser);
        return;
    }
    bool screenCast, remoteDesktop;
    unsigned version;
    {
        // What the next step depends on is copied under the lock, and the step is called after its
        // release, since ChainStep locks the same mutex.
        std::lock_guard<std::mutex> lock(self->sessionMutex_);
        if (!self->LiveChain(chain, "the session granted"))
            return;
        g_free(self->sessionHandle_);
        self->sessionHandle_ = g_strdup(handle.c_str());
        self->devicesSelected_ = false;
        self->devices_ = 0;
        screenCast = self->screenCastProxy_ != nullptr;
        remoteDesktop = self->remoteDesktopProxy_ != nullptr;
        version = PortalVersion(self->remoteDesktopProxy_);
    }
    // Without a screen cast, devices and sources are skipped, so devicesSelected_ stays false and
    // OnStartResponse sets devices_ to 0. The clipboard is requested only from version 2 of the
    // RemoteDesktop interface.
    if (!screenCast) {
        if (version >= 2)
            self->RequestClipboard(chain);
    } else if (remoteDesktop) {
        self->SelectDevices(chain);
    }
}

void RemoteDesktopPortal::SelectDevices(unsigned chain) {
    SessionRef rd = ChainStep(&RemoteDesktopPortal::remoteDesktopProxy_, chain, "the devices request");
    if (!rd.proxy || rd.handle.empty())
        return;
    Advance(Phase::kSelectingDevices);
    GVariantBuilder options;
    BeginRequest(rd.requests, chain, OnSelectDevicesResponse, &options);
    g_variant_builder_add(&options, "{sv}", "types", g_variant_new_uint32(7));
    g_dbus_proxy_call(rd.proxy, "SelectDevices", g_variant_new("(oa{sv})", rd.handle.c_str(), &options),
                      G_DBUS_CALL_FLAGS_NONE, -1, cancellable_, OnChainCallDone,
                      new ChainCall{chain, "Failed to select remote desktop devices: %s\n"});
}

// The chain is checked before the answer is read, so a refusal meant for an ended chain can't fail
// the one that replaced it.
bool RemoteDesktopPortal::StepGranted(GVariant* parameters, unsigned chain, const char* denial) {
    if (!StillLive(chain, "an answer"))
        return false;
    bool retryable;
    if (Granted(parameters, denial, &retryable))
        return true;
    ChainFailed(chain, retryable);
    return false;
}

void RemoteDesktopPortal::OnSelectDevicesResponse(GVariant* parameters, void* data) {
    RemoteDesktopPortal* self = &Instance();
    const unsigned chain = ChainOf(data);
    if (!self->StepGranted(parameters, chain, "Select devices denied or cancelled by user\n"))
        return;
    bool screenCast;
    {
        std::lock_guard<std::mutex> lock(self->sessionMutex_);
        // Checked again, as the lock was free since StepGranted and the flag must not be set for a
        // newer session.
        if (!self->LiveChain(chain, "the devices granted"))
            return;
        self->devicesSelected_ = true;
        screenCast = self->screenCastProxy_ != nullptr;
    }
    if (screenCast)
        self->SelectSources(chain);
}

void RemoteDesktopPortal::SelectSources(unsigned chain) {
    SessionRef sc = ChainStep(&RemoteDesktopPortal::screenCastProxy_, chain, "the sources request");
    if (!sc.proxy || sc.handle.empty())
        return;
    Advance(Phase::kSelectingSources);
    GVariantBuilder options;
    BeginRequest(sc.requests, chain, OnSelectSourcesResponse, &options);
    g_variant_builder_add(&options, "{sv}", "types", g_variant_new_uint32(1));
    g_variant_builder_add(&options, "{sv}", "multiple", g_variant_new_boolean(TRUE));
    g_variant_builder_add(&options, "{sv}", "cursor_mode", g_variant_new_uint32(1));
    ORV_LOGGER(log);
    log.Info("Screencast interface version %d", static_cast<int>(PortalVersion(sc.proxy)));
    g_dbus_proxy_call(sc.proxy, "SelectSources", g_variant_new("(oa{sv})", sc.handle.c_str(), &options),
                      G_DBUS_CALL_FLAGS_NONE, -1, cancellable_, OnChainCallDone,
                      new ChainCall{chain, "Failed to select sources: %s\n"});
}

void RemoteDesktopPortal::OnSelectSourcesResponse(GVariant* parameters, void* data) {
    RemoteDesktopPortal* self = &Instance();
    const unsigned chain = ChainOf(data);
    if (!self->StepGranted(parameters, chain, "Select sources denied or cancelled by user\n"))
        return;
    SessionRef rd = self->Session(&RemoteDesktopPortal::remoteDesktopProxy_);
    if (PortalVersion(rd.proxy) < 2) {
        LogInfo("%s", "Clipboard integration is not supported\n");
        if (rd.proxy)
            self->Start(chain);
    } else {
        self->RequestClipboard(chain);
    }
}

void RemoteDesktopPortal::RequestClipboard(unsigned chain) {
    SessionRef cb = ChainStep(&RemoteDesktopPortal::clipboardProxy_, chain, "the clipboard request");
    if (!cb.requests)
        return;
    if (!cb.proxy) {
        Start(chain);
        return;
    }
    if (cb.handle.empty())
        return;  // closed meanwhile
    Advance(Phase::kRequestingClipboard);
    // The reply to the call itself moves the chain on here, not a Response signal, so there is no
    // BeginRequest and the chain's number goes along directly.
    g_dbus_proxy_call(cb.proxy, "RequestClipboard",
                      g_variant_new("(o@a{sv})", cb.handle.c_str(), EmptyOptions()), G_DBUS_CALL_FLAGS_NONE,
                      -1, cancellable_, OnRequestClipboardDone, ChainData(chain));
}

void RemoteDesktopPortal::OnRequestClipboardDone(GObject* source, GAsyncResult* result, gpointer data) {
    RemoteDesktopPortal* self = &Instance();
    const unsigned chain = ChainOf(data);
    const PortalReply reply = PortalReply::FinishCall(source, result);
    if (reply.cancelled())
        return;  // the object is going away
    bool connect;
    {
        std::lock_guard<std::mutex> lock(self->sessionMutex_);
        if (!self->LiveChain(chain, "the clipboard's answer"))
            return;
        // The flag is read and set in one step under the lock, so a single answer gets to connect
        // the handler.
        connect = !self->clipboardConnected_;
        self->clipboardConnected_ = true;
    }
    // The result is ignored: a failed clipboard request is logged and the session starts all the
    // same.
    reply.Check("Failed to request clipboard: %s\n");
    // One handler for the process: a reloaded session reuses it.
    if (connect)
        g_signal_connect(source, "g-signal", G_CALLBACK(OnClipboardSignal), self);
    self->Start(chain);
}

void RemoteDesktopPortal::Start(unsigned chain) {
    SessionRef rd = ChainStep(&RemoteDesktopPortal::remoteDesktopProxy_, chain, "the start request");
    if (!rd.proxy || rd.handle.empty())
        return;
    Advance(Phase::kStarting);
    GVariantBuilder options;
    BeginRequest(rd.requests, chain, OnStartResponse, &options);
    g_dbus_proxy_call(rd.proxy, "Start", g_variant_new("(osa{sv})", rd.handle.c_str(), "", &options),
                      G_DBUS_CALL_FLAGS_NONE, -1, cancellable_, OnChainCallDone,
                      new ChainCall{chain, "Failed to start remote desktop session: %s\n"});
}

void RemoteDesktopPortal::OnStartResponse(GVariant* parameters, void* data) {
    RemoteDesktopPortal* self = &Instance();
    const unsigned chain = ChainOf(data);
    const PortalReply response = PortalReply::FromResponse(parameters);
    if (!response.ok()) {
        if (!self->StillLive(chain, "the answer to the start request"))
            return;
        LogInfo("%s", "Start remote desktop session denied or cancelled by user\n");
        self->ChainFailed(chain, response.code() != kCancelledByUser);
        return;
    }
    SessionRef sc = self->Session(&RemoteDesktopPortal::screenCastProxy_);
    {
        std::lock_guard<std::mutex> lock(self->sessionMutex_);
        if (!self->LiveChain(chain, "the session started"))
            return;
        const unsigned version = PortalVersion(self->remoteDesktopProxy_);
        ORV_LOGGER(log);
        log.Info("RemoteDesktop interface version %d", static_cast<int>(version));
        if (version > 1) {
            // Cleared first, so a response without a token doesn't leave an older one standing.
            self->restoreToken_.clear();
            response.String("restore_token", &self->restoreToken_);
        }
        uint32_t devices = 0;
        response.Uint32("devices", &devices);
        // Input goes to the portal only when the chain selected devices.
        self->devices_ = self->devicesSelected_ ? devices : 0;
        // From here ScreenCastFailed no longer counts the deadline, although the PipeWire remote
        // is still to be opened.
        self->SetPhase(Phase::kStarted);
        self->RetryFromFirst();
    }

    GVariant* streams = response.Value("streams", G_VARIANT_TYPE("a(ua{sv})"));
    if (streams) {
        GVariantIter it;
        uint32_t nodeId;
        GVariant* properties;
        g_variant_iter_init(&it, streams);
        while (g_variant_iter_next(&it, "(u@a{sv})", &nodeId, &properties)) {
            const PortalReply stream = PortalReply::FromResults(properties);
            g_variant_unref(properties);
            int32_t left = -1, top = -1, width = -1, height = -1;
            stream.IntPair("position", &left, &top);
            stream.IntPair("size", &width, &height);
            // Records are found by their rectangle. A 1920x1080 stream at 1920, 0 calls
            // FindOrAddStream(1920, 0, 1920, 1080), so after a reload a record kept with its
            // delegate gets the new session's node id.
            std::lock_guard<std::mutex> lock(self->streamsMutex_);
            self->FindOrAddStream(left, top, width, height).nodeId = nodeId;
        }
        g_variant_unref(streams);
    }

    // The streams are reached through a PipeWire remote, whose descriptor comes attached to the
    // reply, hence the call that can carry a descriptor list. Without a ScreenCast proxy the chain
    // ends here.
    if (sc.proxy && !sc.handle.empty())
        g_dbus_proxy_call_with_unix_fd_list(
            sc.proxy, "OpenPipeWireRemote", g_variant_new("(o@a{sv})", sc.handle.c_str(), EmptyOptions()),
            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, self->cancellable_, OnOpenPipewireRemote, ChainData(chain));
}

void RemoteDesktopPortal::OnOpenPipewireRemote(GObject* source, GAsyncResult* result, gpointer data) {
    RemoteDesktopPortal* self = &Instance();
    const unsigned chain = ChainOf(data);
    const PortalReply reply = PortalReply::FinishCall(source, result, true);
    if (reply.cancelled())
        return;  // the object is going away
    if (!self->StillLive(chain, "the PipeWire remote"))
        return;  // the descriptor goes with the reply
    if (!reply.Check("Failed to retrieve pipewire fd: %s\n")) {
        self->ChainFailed(chain, true);
        return;
    }
    std::string why;
    // A valid descriptor is ours from here on: the paths below close it or store it in
    // pipewireFd_.
    const int fd = reply.TakeDescriptor(&why);
    if (fd < 0) {
        LogError("Failed to retrieve pipewire fd: %s\n", why.c_str());
        self->ChainFailed(chain, true);
        return;
    }
    bool connect;
    {
        // Both locks are needed, streamsMutex_ for AnyDelegate and sessionMutex_ for the
        // descriptor and remoteWaits_. streamsMutex_ is taken first; code that took them the other
        // way round could deadlock with this.
        std::lock_guard<std::mutex> streams(self->streamsMutex_);
        std::lock_guard<std::mutex> lock(self->sessionMutex_);
        if (!self->LiveChain(chain, "the PipeWire remote")) {
            close(fd);
            return;
        }
        if (self->pipewireFd_ >= 0)
            close(self->pipewireFd_);
        self->pipewireFd_ = fd;
        // Nothing streams to nobody: the capture may have stopped while the session was asked
        // for, or be between two restarts. The next delegate added connects the streams.
        connect = self->AnyDelegate();
        self->remoteWaits_ = !connect;
    }
    if (!connect) {
        ORV_LOGGER(log);
        log.Info("No capture is registered: the session's PipeWire streams wait for one");
        return;
    }
    self->ConnectPipeWire(fd);
}

void RemoteDesktopPortal::CloseSession() {
    EndSession(false);
}

// Ends the session in a set order: stop PipeWire, clean up the records, take the session's data
// out under the lock, then send Close. keepDelegates is for a reload: records with a delegate stay
// for the new session and StopRetrying isn't called.
void RemoteDesktopPortal::EndSession(bool keepDelegates) {
    // The loop stops first: nothing that waits for it may hold the streams mutex. The records
    // are erased under the connection mutex too, which a disconnect in progress holds.
    {
        std::lock_guard<std::mutex> connection(pipewireMutex_);
        {
            // A delegate added from now on connects nothing: the remote is closed below.
            std::lock_guard<std::mutex> lock(sessionMutex_);
            remoteWaits_ = false;
        }
        DisconnectPipeWire();
        std::lock_guard<std::mutex> lock(streamsMutex_);
        if (!keepDelegates) {
            streams_.clear();
        } else {
            // The new session's streams are matched to these records by their rectangles.
            for (auto it = streams_.begin(); it != streams_.end();) {
                if (!it->delegate) {
                    it = streams_.erase(it);
                    continue;
                }
                it->nodeId = kUnknownNode;
                it->videoInfo = {};
                ++it;
            }
        }
    }
    char* handle;
    {
        std::lock_guard<std::mutex> lock(sessionMutex_);
        if (pipewireFd_ >= 0)
            close(pipewireFd_);
        pipewireFd_ = -1;
        restoreToken_.clear();
        // The handle is moved out under the lock, so Close is sent once even if two threads end
        // the session: the second finds null and returns.
        handle = sessionHandle_;
        sessionHandle_ = nullptr;
        devicesSelected_ = false;
        devices_ = 0;
        // Other phases stay: during a reload it is already kReloading, and that must last until
        // the new chain moves it on.
        if (phase_ == Phase::kStarted)
            SetPhase(Phase::kIdle);
        if (!keepDelegates)
            StopRetrying();
    }
    if (!handle)
        return;
    // No event granted to the session may follow its Close.
    DropPendingInput();
    LogInfo("Close session %s\n", handle);
    g_dbus_connection_call(connection_, kBusName, handle, kSessionInterface, "Close", nullptr, nullptr,
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
    g_free(handle);
}

// Outdates the old chain and sets the phase under one lock, so no thread sees a state in between.
// The old session is ended later, on the reload thread that NewChain starts.
void RemoteDesktopPortal::ReloadSession() {
    GCancellable* before;
    unsigned chain;
    {
        std::lock_guard<std::mutex> session(sessionMutex_);
        // One chain at a time: a retry that was waiting would start a second, and what the chain
        // before still has on its way is given up.
        DropRetry();
        BeginAsking();
        before = BeginChain();
        chain = chain_;
        // Until the new session starts, the screen cast is on its way, not failed.
        SetPhase(Phase::kReloading);
    }
    CancelChain(before);
    NewChain(chain);
}

void RemoteDesktopPortal::NewChain(unsigned chain) {
    // One reload at a time: the one before has ended its session before this one ends the next.
    // The reload thread never takes reloadMutex_, so waiting for it under the lock is safe.
    std::lock_guard<std::mutex> serial(reloadMutex_);
    reloads_.Join();
    // The new session is asked for where the default main context dispatches, like every other
    // step of the chain.
    reloads_.Start([this, chain] {
        EndSession(true);
        // g_idle_add may be called from this thread and runs the function once on the default main
        // context. If a newer chain has begun by then, CreateSession finds the number outdated and
        // asks for nothing.
        g_idle_add(
            [](gpointer chain) {
                Instance().CreateSession(ChainOf(chain));
                return G_SOURCE_REMOVE;
            },
            ChainData(chain));
    });
}

// Needs streamsMutex_ held by the caller.
bool RemoteDesktopPortal::AnyDelegate() const {
    for (const StreamRecord& r : streams_)
        if (r.delegate)
            return true;
    return false;
}

// True when the session failed or the answer is overdue. With a deadline of 60 seconds, a chain
// still waiting for the user after 61 counts as failed here, but this doesn't stop it: a late
// answer still goes through. A started or idle session is never overdue.
bool RemoteDesktopPortal::ScreenCastFailed() {
    std::lock_guard<std::mutex> lock(sessionMutex_);
    if (phase_ == Phase::kFailed)
        return true;
    return (Pending(phase_) || phase_ == Phase::kWaitingToRetry) &&
           std::chrono::steady_clock::now() - chainBegan_ > answerDeadline_;
}

void RemoteDesktopPortal::OnChainCallDone(GObject* source, GAsyncResult* result, gpointer data) {
    // Copied and deleted at once, so no return below can leak it.
    const ChainCall call = *static_cast<ChainCall*>(data);
    delete static_cast<ChainCall*>(data);
    const PortalReply reply = PortalReply::FinishCall(source, result);
    // Success only means that the portal took the request; its outcome comes as a Response. A
    // cancelled call returns before Instance() is used, since the destructor is what cancels
    // cancellable_.
    if (reply.ok() || reply.cancelled())
        return;
    RemoteDesktopPortal& self = Instance();
    if (!self.StillLive(call.chain, "a call's failure"))
        return;
    reply.Check(call.failure);
    self.ChainFailed(call.chain, true);
}
