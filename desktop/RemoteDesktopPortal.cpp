#include "desktop/RemoteDesktopPortal.h"

#include <gio/gunixfdlist.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "common/Core/Logging.h"
#include "desktop/PipeWire.h"

namespace {

constexpr const char* kBusName = "org.freedesktop.portal.Desktop";
constexpr const char* kObjectPath = "/org/freedesktop/portal/desktop";
constexpr const char* kRequestInterface = "org.freedesktop.portal.Request";
constexpr const char* kSessionInterface = "org.freedesktop.portal.Session";
constexpr uint32_t kUnknownNode = 0xFFFFFFFF;

// Clipboard descriptors: a peer that stops moving data is given up after this long, and content
// above the limit is not kept.
constexpr int kStallMs = 10000;
constexpr size_t kMaxClipboardBytes = 256u << 20;

constexpr const char* kFileListTypes[] = {"text/uri-list", "x-special/gnome-copied-files",
                                          "x-special/nautilus-clipboard", "application/x-kde-cutselection"};
constexpr const char* kTextTypes[] = {
    "text/plain", "TEXT", "COMPOUND_TEXT", "text/plain;charset=UTF-8", "text/plain;charset=utf-8",
    "UTF8_STRING"};
constexpr const char* kImageTypes[] = {"image/bmp", "image/png"};

template <size_t N>
bool OneOf(const std::string& type, const char* const (&family)[N]) {
    return std::find_if(std::begin(family), std::end(family), [&](const char* t) { return type == t; }) !=
           std::end(family);
}
bool IsFileListType(const std::string& t) {
    return OneOf(t, kFileListTypes);
}
bool IsTextType(const std::string& t) {
    return OneOf(t, kTextTypes);
}
bool IsImageType(const std::string& t) {
    return OneOf(t, kImageTypes);
}

// One line of the log made from a printf format with one string; a final line end is dropped.
std::string Line(const char* format, const char* text) {
    char line[1024];
    snprintf(line, sizeof(line), format, text);
    std::string s = line;
    if (!s.empty() && s.back() == '\n')
        s.pop_back();
    return s;
}

// A failure of the portal or of PipeWire.
void Print(const char* format, const char* text) {
    ORV_LOGGER(log);
    log.Error("%s", Line(format, text).c_str());
}

// What the session does, a refusal by the user included.
void Note(const char* format, const char* text) {
    ORV_LOGGER(log);
    log.Info("%s", Line(format, text).c_str());
}

// How long the sender waits for the portal's answer to one input event.
constexpr int kInputReplyMs = 5000;
// Input events waiting to be sent at most; more are refused.
constexpr size_t kMaxQueuedInputs = 4096;
// A reload answered with an error is tried again this often, after 1, 2, 4 ... seconds.
constexpr int kReloadRetries = 3;

bool Cancelled(const GError* error) {
    return g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
}

GVariant* EmptyOptions() {
    return g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0);
}

std::atomic<uint32_t> requestCounter{0};
std::atomic<uint32_t> sessionCounter{0};

void HandlePath(GDBusConnection* connection, const char* kind, std::atomic<uint32_t>& counter, char** path,
                char** token) {
    const uint32_t n = ++counter;
    char* sender = PortalSenderName(connection);
    if (path)
        *path = g_strdup_printf("/org/freedesktop/portal/desktop/%s/%s/ks%u", kind, sender, n);
    if (token)
        *token = g_strdup_printf("ks%u", n);
    g_free(sender);
}

// How a call whose reply carries nothing we use ended; an error other than cancellation is
// reported with the format.
enum class CallEnd { kDone, kFailed, kCancelled };
CallEnd FinishCall(GObject* source, GAsyncResult* result, const char* format) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_proxy_call_finish(G_DBUS_PROXY(source), result, &error);
    if (reply)
        g_variant_unref(reply);
    if (!error)
        return CallEnd::kDone;
    const bool cancelled = Cancelled(error);
    if (!cancelled)
        Print(format, error->message);
    g_error_free(error);
    return cancelled ? CallEnd::kCancelled : CallEnd::kFailed;
}

// The response code; results gets a reference to the dictionary.
uint32_t ReadResponse(GVariant* parameters, GVariant** results) {
    uint32_t code = 2;
    *results = nullptr;
    if (g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})")))
        g_variant_get(parameters, "(u@a{sv})", &code, results);
    return code;
}

// For the steps whose results carry nothing we use: true when the user granted the request,
// else prints the denial.
bool Granted(GVariant* parameters, const char* denial) {
    GVariant* results;
    const uint32_t code = ReadResponse(parameters, &results);
    if (results)
        g_variant_unref(results);
    if (code != 0)
        Note("%s", denial);
    return code == 0;
}

// Reads fd to its end in blocks of at most 1,024 bytes; false with a reason on failure.
bool ReadAll(int fd, std::vector<unsigned char>& out, std::string& reason) {
    unsigned char block[1024];
    for (;;) {
        pollfd p = {fd, POLLIN, 0};
        const int ready = poll(&p, 1, kStallMs);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0) {
            reason = strerror(errno);
            return false;
        }
        if (ready == 0) {
            reason = "no data for 10 seconds";
            return false;
        }
        const ssize_t n = read(fd, block, sizeof(block));
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n < 0) {
            reason = strerror(errno);
            return false;
        }
        if (n == 0)
            return true;
        if (out.size() + static_cast<size_t>(n) > kMaxClipboardBytes) {
            reason = "content larger than 256 MiB";
            return false;
        }
        out.insert(out.end(), block, block + n);
    }
}

// Writes all of data to fd; a closed reader is a failure, not a signal.
bool WriteAll(int fd, const std::string& data, std::string& reason) {
    sigset_t pipe, old;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, &old);
    bool ok = true;
    size_t done = 0;
    while (done < data.size()) {
        pollfd p = {fd, POLLOUT, 0};
        const int ready = poll(&p, 1, kStallMs);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready == 0) {
            reason = "no progress for 10 seconds";
            ok = false;
            break;
        }
        const ssize_t n = ready < 0 ? -1 : write(fd, data.data() + done, data.size() - done);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n < 0) {
            reason = strerror(errno);
            ok = false;
            break;
        }
        done += static_cast<size_t>(n);
    }
    // Takes a SIGPIPE this write raised before the thread's mask is restored.
    const timespec none = {0, 0};
    sigset_t pending;
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE) && !sigismember(&old, SIGPIPE))
        sigtimedwait(&pipe, nullptr, &none);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return ok;
}

// The type to read from the offered ones: a file list at once, else an image over text.
std::string ChooseOfferedType(GVariant* types) {
    std::string chosen;
    GVariantIter it;
    const char* type;
    g_variant_iter_init(&it, types);
    while (g_variant_iter_next(&it, "&s", &type)) {
        const std::string t = type;
        if (IsFileListType(t))
            return t;
        if (IsImageType(t) && (chosen.empty() || IsTextType(chosen)))
            chosen = t;
        else if (IsTextType(t) && chosen.empty())
            chosen = t;
    }
    return chosen;
}

// The descriptor named by a "(h)" reply in its list; -1 with the error printed.
int TakeDescriptor(GVariant* reply, GUnixFDList* fds, const char* format) {
    gint32 index = -1;
    g_variant_get(reply, "(h)", &index);
    GError* error = nullptr;
    const int fd = fds ? g_unix_fd_list_get(fds, index, &error) : -1;
    if (fd < 0) {
        Print(format, error ? error->message : "no descriptor in the reply");
        if (error)
            g_error_free(error);
    }
    return fd;
}

void OnWriteDone(GObject* source, GAsyncResult* result, gpointer) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_proxy_call_finish(G_DBUS_PROXY(source), result, &error);
    if (reply)
        g_variant_unref(reply);
    if (error) {
        if (!Cancelled(error))
            Print("Failed to finish selection write: %s\n", error->message);
        g_error_free(error);
    }
}

// One Response subscription. It is made on the thread that sends the request and answered (or
// cancelled) where the default main context dispatches, so its state is read under its lock.
struct Subscription {
    std::recursive_mutex mutex;  // the cancel handler may run inside g_cancellable_connect
    GDBusConnection* connection = nullptr;
    GCancellable* cancellable = nullptr;
    void (*callback)(GVariant*, void*) = nullptr;
    void* userData = nullptr;
    char* path = nullptr;
    guint signalId = 0;
    gulong cancelledId = 0;
    bool released = false;
};

void FreeSubscription(gpointer data) {
    auto* s = static_cast<Subscription*>(data);
    g_free(s->path);
    if (s->cancellable)
        g_object_unref(s->cancellable);
    g_object_unref(s->connection);
    delete s;
}

// Ends the subscription; the record goes once the connection lets go of it, after the lock is
// released. Called with the lock held; false when it was released already.
bool Release(Subscription* s, bool fromCancelHandler, guint* signalId, gulong* cancelledId) {
    if (s->released)
        return false;
    s->released = true;
    *signalId = s->signalId;
    // Inside its own handler the cancellable cannot be disconnected (it would wait for itself);
    // it is never cancelled again, so the handler stays unused.
    *cancelledId = fromCancelHandler ? 0 : s->cancelledId;
    return true;
}

void Finish(Subscription* s, guint signalId, gulong cancelledId) {
    GCancellable* cancellable = s->cancellable;
    GDBusConnection* connection = s->connection;
    if (cancelledId)
        g_cancellable_disconnect(cancellable, cancelledId);
    if (signalId)
        g_dbus_connection_signal_unsubscribe(connection, signalId);  // frees the record
    else
        FreeSubscription(s);
}

void OnResponse(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                GVariant* parameters, gpointer data) {
    auto* s = static_cast<Subscription*>(data);
    void (*callback)(GVariant*, void*);
    void* userData;
    guint signalId;
    gulong cancelledId;
    {
        std::lock_guard<std::recursive_mutex> lock(s->mutex);
        if (!Release(s, false, &signalId, &cancelledId))
            return;
        callback = s->callback;
        userData = s->userData;
    }
    callback(parameters, userData);
    Finish(s, signalId, cancelledId);
}

void OnRequestCancelled(GCancellable*, gpointer data) {
    auto* s = static_cast<Subscription*>(data);
    guint signalId;
    gulong cancelledId;
    std::string path;
    {
        std::lock_guard<std::recursive_mutex> lock(s->mutex);
        if (!Release(s, true, &signalId, &cancelledId))
            return;
        path = s->path;
    }
    Note("%s", "[portals] Request cancelled\n");
    g_dbus_connection_call(s->connection, kBusName, path.c_str(), kRequestInterface, "Close", nullptr,
                           nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
    Finish(s, signalId, cancelledId);
}

}  // namespace

char* PortalSenderName(GDBusConnection* connection) {
    const char* unique = g_dbus_connection_get_unique_name(connection);
    char* sender = g_strdup(unique && *unique ? unique + 1 : "");
    for (char* c = sender; *c; ++c)
        if (*c == '.')
            *c = '_';
    return sender;
}

void PortalRequestPath(GDBusConnection* connection, char** path, char** token) {
    HandlePath(connection, "request", requestCounter, path, token);
}

void PortalSessionPath(GDBusConnection* connection, char** path, char** token) {
    HandlePath(connection, "session", sessionCounter, path, token);
}

void SubscribeRequestResponse(GDBusConnection* connection, const char* path, GCancellable* cancellable,
                              void (*callback)(GVariant* parameters, void* userData), void* userData) {
    auto* s = new Subscription;
    s->connection = G_DBUS_CONNECTION(g_object_ref(connection));
    s->cancellable = cancellable ? G_CANCELLABLE(g_object_ref(cancellable)) : nullptr;
    s->callback = callback;
    s->userData = userData;
    s->path = g_strdup(path);
    if (cancellable && g_cancellable_is_cancelled(cancellable)) {
        FreeSubscription(s);  // the request goes nowhere either
        return;
    }
    std::lock_guard<std::recursive_mutex> lock(s->mutex);
    // GDBus passes on a signal from a well-known sender only when it comes from that name's
    // current owner, so a Response forged by another peer never reaches the callback.
    s->signalId = g_dbus_connection_signal_subscribe(connection, kBusName, kRequestInterface, "Response",
                                                     path, nullptr, G_DBUS_SIGNAL_FLAGS_NO_MATCH_RULE,
                                                     OnResponse, s, FreeSubscription);
    if (cancellable)
        s->cancelledId = g_cancellable_connect(cancellable, G_CALLBACK(OnRequestCancelled), s, nullptr);
}

unsigned PortalVersion(GDBusProxy* proxy) {
    if (!proxy)
        return 0;
    GVariant* version = g_dbus_proxy_get_cached_property(proxy, "version");
    if (!version)
        return 0;
    const unsigned value =
        g_variant_is_of_type(version, G_VARIANT_TYPE_UINT32) ? g_variant_get_uint32(version) : 0;
    g_variant_unref(version);
    return value;
}

bool IsPortalSession() {
    static const bool portal = [] {
        const char* type = std::getenv("XDG_SESSION_TYPE");
        if (!type || strncmp(type, "wayland", 7) != 0 || !std::getenv("WAYLAND_DISPLAY"))
            return false;
        return LoadPipeWire("libpipewire-0.3.so.0");
    }();
    return portal;
}

RemoteDesktopPortal::SessionRef::~SessionRef() {
    if (proxy)
        g_object_unref(proxy);
}

RemoteDesktopPortal& RemoteDesktopPortal::Instance() {
    static RemoteDesktopPortal portal;
    return portal;
}

RemoteDesktopPortal::~RemoteDesktopPortal() {
    StopSender();
    {
        std::lock_guard<std::mutex> lock(reloadMutex_);
        if (reloadThread_.joinable())
            reloadThread_.join();
    }
    if (!connection_)
        return;
    CloseSession();
    for (GDBusProxy** proxy : {&remoteDesktopProxy_, &screenCastProxy_, &clipboardProxy_}) {
        std::lock_guard<std::mutex> lock(sessionMutex_);
        if (*proxy)
            g_object_unref(*proxy);
        *proxy = nullptr;
    }
    // Pending requests close themselves at the portal; the messages leave before the process.
    g_cancellable_cancel(cancellable_);
    g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
    g_object_unref(cancellable_);
    g_object_unref(connection_);
}

void RemoteDesktopPortal::Init(unsigned mask) {
    if (!IsPortalSession())
        return;
    std::call_once(initOnce_, [this, mask] {
        GError* error = nullptr;
        GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (!connection) {
            Print("Failed to retrieve D-Bus connection: %s\n", error->message);
            g_error_free(error);
            return;
        }
        cancellable_ = g_cancellable_new();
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
                Print(p.failure, error->message);
                g_clear_error(&error);
            }
            std::lock_guard<std::mutex> lock(sessionMutex_);
            *p.proxy = proxy;
        }
        PipeWire().init(nullptr, nullptr);
        connection_ = connection;
        CreateSession();
    });
}

RemoteDesktopPortal::SessionRef RemoteDesktopPortal::Session(GDBusProxy* RemoteDesktopPortal::*proxy) {
    SessionRef ref;
    std::lock_guard<std::mutex> lock(sessionMutex_);
    if (this->*proxy)
        ref.proxy = G_DBUS_PROXY(g_object_ref(this->*proxy));
    if (sessionHandle_)
        ref.handle = sessionHandle_;
    return ref;
}

void RemoteDesktopPortal::BeginRequest(void (*onResponse)(GVariant* parameters, void* portal),
                                       GVariantBuilder* options) {
    char *path = nullptr, *token = nullptr;
    PortalRequestPath(connection_, &path, &token);
    SubscribeRequestResponse(connection_, path, cancellable_, onResponse, this);
    g_variant_builder_init(options, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(options, "{sv}", "handle_token", g_variant_new_string(token));
    g_free(path);
    g_free(token);
}

void RemoteDesktopPortal::CreateSession() {
    SessionRef rd = Session(&RemoteDesktopPortal::remoteDesktopProxy_);
    {
        std::lock_guard<std::mutex> lock(sessionMutex_);
        retrySource_ = 0;
        if (!rd.proxy) {
            failed_ = true;  // no remote desktop: nothing will ever be shared
            return;
        }
        failed_ = false;
        chainPending_ = true;
        chainBegan_ = std::chrono::steady_clock::now();
    }
    if (!connection_)
        return;
    GVariantBuilder options;
    BeginRequest(OnCreateSessionResponse, &options);
    char* sessionToken = nullptr;
    PortalSessionPath(connection_, nullptr, &sessionToken);
    g_variant_builder_add(&options, "{sv}", "session_handle_token", g_variant_new_string(sessionToken));
    g_dbus_proxy_call(rd.proxy, "CreateSession", g_variant_new("(a{sv})", &options), G_DBUS_CALL_FLAGS_NONE,
                      -1, cancellable_, OnChainCallDone,
                      const_cast<char*>("Failed to create remote desktop session: %s\n"));
    g_free(sessionToken);
}

void RemoteDesktopPortal::OnCreateSessionResponse(GVariant* parameters, void* data) {
    auto* self = static_cast<RemoteDesktopPortal*>(data);
    GVariant* results;
    const uint32_t code = ReadResponse(parameters, &results);
    const char* handle = nullptr;
    if (code != 0 || !g_variant_lookup(results, "session_handle", "&s", &handle) ||
        !g_variant_is_object_path(handle)) {
        Note("%s", "Remote desktop session denied or cancelled\n");
        if (results)
            g_variant_unref(results);
        self->ChainFailed(false);
        return;
    }
    bool screenCast, remoteDesktop;
    unsigned version;
    {
        std::lock_guard<std::mutex> lock(self->sessionMutex_);
        g_free(self->sessionHandle_);
        self->sessionHandle_ = g_strdup(handle);
        self->devicesSelected_ = false;
        self->started_ = false;
        screenCast = self->screenCastProxy_ != nullptr;
        remoteDesktop = self->remoteDesktopProxy_ != nullptr;
        version = PortalVersion(self->remoteDesktopProxy_);
    }
    g_variant_unref(results);
    if (!screenCast) {
        if (version >= 2)
            self->RequestClipboard();
    } else if (remoteDesktop) {
        self->SelectDevices();
    }
}

void RemoteDesktopPortal::SelectDevices() {
    SessionRef rd = Session(&RemoteDesktopPortal::remoteDesktopProxy_);
    if (!rd.proxy || rd.handle.empty())
        return;
    GVariantBuilder options;
    BeginRequest(OnSelectDevicesResponse, &options);
    g_variant_builder_add(&options, "{sv}", "types", g_variant_new_uint32(7));
    g_dbus_proxy_call(rd.proxy, "SelectDevices", g_variant_new("(oa{sv})", rd.handle.c_str(), &options),
                      G_DBUS_CALL_FLAGS_NONE, -1, cancellable_, OnChainCallDone,
                      const_cast<char*>("Failed to select remote desktop devices: %s\n"));
}

void RemoteDesktopPortal::OnSelectDevicesResponse(GVariant* parameters, void* data) {
    auto* self = static_cast<RemoteDesktopPortal*>(data);
    if (!Granted(parameters, "Select devices denied or cancelled by user\n")) {
        self->ChainFailed(false);
        return;
    }
    bool screenCast;
    {
        std::lock_guard<std::mutex> lock(self->sessionMutex_);
        self->devicesSelected_ = true;
        screenCast = self->screenCastProxy_ != nullptr;
    }
    if (screenCast)
        self->SelectSources();
}

void RemoteDesktopPortal::SelectSources() {
    SessionRef sc = Session(&RemoteDesktopPortal::screenCastProxy_);
    if (!sc.proxy || sc.handle.empty())
        return;
    GVariantBuilder options;
    BeginRequest(OnSelectSourcesResponse, &options);
    g_variant_builder_add(&options, "{sv}", "types", g_variant_new_uint32(1));
    g_variant_builder_add(&options, "{sv}", "multiple", g_variant_new_boolean(TRUE));
    g_variant_builder_add(&options, "{sv}", "cursor_mode", g_variant_new_uint32(1));
    ORV_LOGGER(log);
    log.Info("Screencast interface version %d", static_cast<int>(PortalVersion(sc.proxy)));
    g_dbus_proxy_call(sc.proxy, "SelectSources", g_variant_new("(oa{sv})", sc.handle.c_str(), &options),
                      G_DBUS_CALL_FLAGS_NONE, -1, cancellable_, OnChainCallDone,
                      const_cast<char*>("Failed to select sources: %s\n"));
}

void RemoteDesktopPortal::OnSelectSourcesResponse(GVariant* parameters, void* data) {
    auto* self = static_cast<RemoteDesktopPortal*>(data);
    if (!Granted(parameters, "Select sources denied or cancelled by user\n")) {
        self->ChainFailed(false);
        return;
    }
    SessionRef rd = self->Session(&RemoteDesktopPortal::remoteDesktopProxy_);
    if (PortalVersion(rd.proxy) < 2) {
        Note("%s", "Clipboard integration is not supported\n");
        if (rd.proxy)
            self->Start();
    } else {
        self->RequestClipboard();
    }
}

void RemoteDesktopPortal::RequestClipboard() {
    SessionRef cb = Session(&RemoteDesktopPortal::clipboardProxy_);
    if (!cb.proxy) {
        Start();
        return;
    }
    if (cb.handle.empty())
        return;  // closed meanwhile
    g_dbus_proxy_call(cb.proxy, "RequestClipboard",
                      g_variant_new("(o@a{sv})", cb.handle.c_str(), EmptyOptions()), G_DBUS_CALL_FLAGS_NONE,
                      -1, cancellable_, OnRequestClipboardDone, this);
}

void RemoteDesktopPortal::OnRequestClipboardDone(GObject* source, GAsyncResult* result, gpointer data) {
    auto* self = static_cast<RemoteDesktopPortal*>(data);
    if (FinishCall(source, result, "Failed to request clipboard: %s\n") == CallEnd::kCancelled)
        return;  // the object is going away
    bool connect;
    {
        std::lock_guard<std::mutex> lock(self->sessionMutex_);
        connect = !self->clipboardConnected_;
        self->clipboardConnected_ = true;
    }
    // One handler for the process: a reloaded session reuses it.
    if (connect)
        g_signal_connect(source, "g-signal", G_CALLBACK(OnClipboardSignal), self);
    self->Start();
}

void RemoteDesktopPortal::Start() {
    SessionRef rd = Session(&RemoteDesktopPortal::remoteDesktopProxy_);
    if (!rd.proxy || rd.handle.empty())
        return;
    GVariantBuilder options;
    BeginRequest(OnStartResponse, &options);
    g_dbus_proxy_call(rd.proxy, "Start", g_variant_new("(osa{sv})", rd.handle.c_str(), "", &options),
                      G_DBUS_CALL_FLAGS_NONE, -1, cancellable_, OnChainCallDone,
                      const_cast<char*>("Failed to start remote desktop session: %s\n"));
}

void RemoteDesktopPortal::OnStartResponse(GVariant* parameters, void* data) {
    auto* self = static_cast<RemoteDesktopPortal*>(data);
    GVariant* results;
    const uint32_t code = ReadResponse(parameters, &results);
    if (code != 0) {
        if (results)
            g_variant_unref(results);
        Note("%s", "Start remote desktop session denied or cancelled by user\n");
        self->ChainFailed(false);
        return;
    }
    SessionRef sc = self->Session(&RemoteDesktopPortal::screenCastProxy_);
    {
        std::lock_guard<std::mutex> lock(self->sessionMutex_);
        const unsigned version = PortalVersion(self->remoteDesktopProxy_);
        ORV_LOGGER(log);
        log.Info("RemoteDesktop interface version %d", static_cast<int>(version));
        if (version > 1) {
            self->restoreToken_.clear();
            const char* token = nullptr;
            if (g_variant_lookup(results, "restore_token", "&s", &token))
                self->restoreToken_ = token;
        }
        self->started_ = self->devicesSelected_;
        uint32_t devices = 0;
        g_variant_lookup(results, "devices", "u", &devices);
        self->devices_ = self->started_ ? devices : 0;
        self->chainPending_ = false;
        self->failed_ = false;
        self->reloadRetries_ = -1;
    }

    GVariant* streams = g_variant_lookup_value(results, "streams", G_VARIANT_TYPE("a(ua{sv})"));
    if (streams) {
        GVariantIter it;
        uint32_t nodeId;
        GVariant* properties;
        g_variant_iter_init(&it, streams);
        while (g_variant_iter_next(&it, "(u@a{sv})", &nodeId, &properties)) {
            int32_t left = -1, top = -1, width = -1, height = -1;
            g_variant_lookup(properties, "position", "(ii)", &left, &top);
            g_variant_lookup(properties, "size", "(ii)", &width, &height);
            g_variant_unref(properties);
            std::lock_guard<std::mutex> lock(self->streamsMutex_);
            self->FindOrAddStream(left, top, width, height).nodeId = nodeId;
        }
        g_variant_unref(streams);
    }
    g_variant_unref(results);

    if (sc.proxy && !sc.handle.empty())
        g_dbus_proxy_call_with_unix_fd_list(
            sc.proxy, "OpenPipeWireRemote", g_variant_new("(o@a{sv})", sc.handle.c_str(), EmptyOptions()),
            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, self->cancellable_, OnOpenPipewireRemote, self);
}

void RemoteDesktopPortal::OnOpenPipewireRemote(GObject* source, GAsyncResult* result, gpointer data) {
    auto* self = static_cast<RemoteDesktopPortal*>(data);
    GError* error = nullptr;
    GUnixFDList* fds = nullptr;
    GVariant* reply = g_dbus_proxy_call_with_unix_fd_list_finish(G_DBUS_PROXY(source), &fds, result, &error);
    if (!reply) {
        const bool cancelled = Cancelled(error);
        if (!cancelled)
            Print("Failed to retrieve pipewire fd: %s\n", error->message);
        g_error_free(error);
        if (!cancelled)
            self->ChainFailed(true);
        return;
    }
    const int fd = TakeDescriptor(reply, fds, "Failed to retrieve pipewire fd: %s\n");
    g_variant_unref(reply);
    if (fds)
        g_object_unref(fds);
    if (fd < 0) {
        self->ChainFailed(false);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(self->sessionMutex_);
        if (self->pipewireFd_ >= 0)
            close(self->pipewireFd_);
        self->pipewireFd_ = fd;
    }
    self->ConnectPipeWire(fd);
}

RemoteDesktopPortal::StreamRecord& RemoteDesktopPortal::FindOrAddStream(int left, int top, int width,
                                                                        int height) {
    for (StreamRecord& r : streams_) {
        if (r.width != width || r.height != height)
            continue;
        if ((r.left == left && r.top == top) || (left == -1 && top == -1 && r.nodeId == kUnknownNode))
            return r;
    }
    StreamRecord record;
    record.left = left;
    record.top = top;
    record.width = width;
    record.height = height;
    streams_.push_back(record);
    return streams_.back();
}

RemoteDesktopPortal::ScreenCastDelegate* RemoteDesktopPortal::AddScreenCastDelegate(
    int left, int top, int width, int height, ScreenCastDelegate* delegate) {
    std::lock_guard<std::mutex> lock(streamsMutex_);
    FindOrAddStream(left, top, width, height).delegate = delegate;
    return delegate;
}

void RemoteDesktopPortal::RemoveScreenCastDelegate(ScreenCastDelegate* delegate) {
    std::lock_guard<std::mutex> lock(streamsMutex_);
    for (StreamRecord& r : streams_)
        if (r.delegate == delegate) {
            r.delegate = nullptr;
            return;
        }
}

bool RemoteDesktopPortal::SendInput(uint32_t device, std::vector<std::pair<const char*, GVariant*>> calls) {
    for (auto& c : calls)
        g_variant_ref_sink(c.second);
    bool granted;
    {
        std::lock_guard<std::mutex> lock(sessionMutex_);
        granted = started_ && remoteDesktopProxy_ && (devices_ & device) != 0;
    }
    bool queued = false;
    if (granted) {
        std::lock_guard<std::mutex> lock(senderMutex_);
        if (!stopSender_ && inputs_.size() + calls.size() <= kMaxQueuedInputs) {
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
        }
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(
            connection_, kBusName, kObjectPath, "org.freedesktop.portal.RemoteDesktop", next.first, next.second,
            nullptr, G_DBUS_CALL_FLAGS_NONE, kInputReplyMs, cancellable, &error);
        g_variant_unref(next.second);
        if (reply)
            g_variant_unref(reply);
        if (error) {
            if (!Cancelled(error)) {
                ORV_LOGGER(log);
                log.Warning("%s not taken: %s", next.first, error->message);
            }
            g_error_free(error);
        }
    }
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
    if (sender.joinable())
        sender.join();
    if (cancellable)
        g_object_unref(cancellable);
    for (auto& c : dropped)
        g_variant_unref(c.second);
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
        return started_ && (devices_ & kPointer) != 0;  // nothing to scroll, but it would have been taken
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
    return SendInput(kKeyboard, {{"NotifyKeyboardKeycode",
                                  g_variant_new("(o@a{sv}iu)", s.handle.c_str(), EmptyOptions(), evdevKeycode,
                                                static_cast<uint32_t>(pressed) & 0xFFu)}});
}

void RemoteDesktopPortal::CloseSession() {
    EndSession(false);
}

void RemoteDesktopPortal::EndSession(bool keepDelegates) {
    // The loop stops first: nothing that waits for it may hold the streams mutex.
    DisconnectPipeWire();
    {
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
        handle = sessionHandle_;
        sessionHandle_ = nullptr;
        devicesSelected_ = false;
        started_ = false;
        devices_ = 0;
    }
    if (!handle)
        return;
    Note("Close session %s\n", handle);
    g_dbus_connection_call(connection_, kBusName, handle, kSessionInterface, "Close", nullptr, nullptr,
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
    g_free(handle);
}

void RemoteDesktopPortal::ReloadSession() {
    std::lock_guard<std::mutex> lock(reloadMutex_);
    if (reloadThread_.joinable())
        reloadThread_.join();
    {
        std::lock_guard<std::mutex> session(sessionMutex_);
        reloadRetries_ = 0;
        // Until the new session starts, the screen cast is on its way, not failed.
        chainPending_ = true;
        failed_ = false;
        chainBegan_ = std::chrono::steady_clock::now();
    }
    // The new session is asked for where the default main context dispatches, like every other
    // step of the chain.
    reloadThread_ = std::thread([this] {
        EndSession(true);
        g_idle_add(
            [](gpointer portal) {
                static_cast<RemoteDesktopPortal*>(portal)->CreateSession();
                return G_SOURCE_REMOVE;
            },
            this);
    });
}

void RemoteDesktopPortal::ChainFailed(bool error) {
    std::lock_guard<std::mutex> lock(sessionMutex_);
    if (error && reloadRetries_ >= 0 && reloadRetries_ < kReloadRetries && retrySource_ == 0) {
        // The portal may be restarting: ask again a little later.
        const guint delayMs = 1000u << reloadRetries_;
        ++reloadRetries_;
        ORV_LOGGER(log);
        log.Info("Asking the portal again for a session in %u ms", delayMs);
        retrySource_ = g_timeout_add(
            delayMs,
            [](gpointer portal) {
                static_cast<RemoteDesktopPortal*>(portal)->CreateSession();
                return G_SOURCE_REMOVE;
            },
            this);
        return;
    }
    chainPending_ = false;
    failed_ = true;
    reloadRetries_ = -1;
}

bool RemoteDesktopPortal::ScreenCastFailed() {
    std::lock_guard<std::mutex> lock(sessionMutex_);
    if (failed_)
        return true;
    return chainPending_ && std::chrono::steady_clock::now() - chainBegan_ > kAnswerDeadline;
}

void RemoteDesktopPortal::OnChainCallDone(GObject* source, GAsyncResult* result, gpointer format) {
    if (FinishCall(source, result, static_cast<const char*>(format)) == CallEnd::kFailed)
        Instance().ChainFailed(true);
}

RemoteDesktopPortal::ClipboardDelegate* RemoteDesktopPortal::AddClipboardDelegate(
    ClipboardDelegate* delegate) {
    std::lock_guard<std::mutex> lock(delegatesMutex_);
    clipboardDelegates_.push_back(delegate);
    return delegate;
}

void RemoteDesktopPortal::RemoveClipboardDelegate(ClipboardDelegate* delegate) {
    std::lock_guard<std::mutex> lock(delegatesMutex_);
    auto it = std::find(clipboardDelegates_.begin(), clipboardDelegates_.end(), delegate);
    if (it != clipboardDelegates_.end())
        clipboardDelegates_.erase(it);
}

bool RemoteDesktopPortal::SetSelection(const std::string& mimeType, const std::vector<unsigned char>& data) {
    SessionRef cb = Session(&RemoteDesktopPortal::clipboardProxy_);
    if (!cb.proxy || cb.handle.empty())
        return false;
    GVariantBuilder types;
    g_variant_builder_init(&types, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&types, "s", mimeType.c_str());
    if (IsFileListType(mimeType))
        for (const char* t :
             {"UTF8_STRING", "text/uri-list", "x-special/gnome-copied-files", "x-special/nautilus-clipboard"})
            if (mimeType != t)
                g_variant_builder_add(&types, "s", t);
    {
        std::lock_guard<std::mutex> lock(selectionMutex_);
        keptType_ = mimeType;
        keptData_ = data;
    }
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&options, "{sv}", "mime_types", g_variant_builder_end(&types));
    GError* error = nullptr;
    GVariant* reply = g_dbus_proxy_call_sync(cb.proxy, "SetSelection",
                                             g_variant_new("(oa{sv})", cb.handle.c_str(), &options),
                                             G_DBUS_CALL_FLAGS_NONE, -1, cancellable_, &error);
    if (!reply) {
        Print("Failed to set selection: %s\n", error->message);
        g_error_free(error);
        return false;
    }
    g_variant_unref(reply);
    return true;
}

void RemoteDesktopPortal::OnClipboardSignal(GDBusProxy*, const gchar*, const gchar* signal,
                                            GVariant* parameters, gpointer portal) {
    auto* self = static_cast<RemoteDesktopPortal*>(portal);
    if (strcmp(signal, "SelectionOwnerChanged") == 0 &&
        g_variant_is_of_type(parameters, G_VARIANT_TYPE("(oa{sv})")))
        self->HandleOwnerChanged(parameters);
    else if (strcmp(signal, "SelectionTransfer") == 0 &&
             g_variant_is_of_type(parameters, G_VARIANT_TYPE("(osu)")))
        self->HandleTransfer(parameters);
}

void RemoteDesktopPortal::HandleOwnerChanged(GVariant* parameters) {
    GVariant* options = g_variant_get_child_value(parameters, 1);
    gboolean isOwner = TRUE;
    GVariant* offered = nullptr;
    if (g_variant_lookup(options, "session_is_owner", "b", &isOwner) && !isOwner)
        offered = g_variant_lookup_value(options, "mime_types", G_VARIANT_TYPE("(as)"));
    g_variant_unref(options);
    if (!offered)
        return;
    GVariant* types = g_variant_get_child_value(offered, 0);
    const std::string chosen = ChooseOfferedType(types);
    g_variant_unref(types);
    g_variant_unref(offered);
    if (chosen.empty())
        return;

    SessionRef cb = Session(&RemoteDesktopPortal::clipboardProxy_);
    if (!cb.proxy || cb.handle.empty())
        return;
    GError* error = nullptr;
    GUnixFDList* fds = nullptr;
    GVariant* reply = g_dbus_proxy_call_with_unix_fd_list_sync(
        cb.proxy, "SelectionRead", g_variant_new("(os)", cb.handle.c_str(), chosen.c_str()),
        G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, &fds, cancellable_, &error);
    if (!reply) {
        if (!Cancelled(error))
            Print("Failed to read selection: %s\n", error->message);
        g_error_free(error);
        return;
    }
    const int fd = TakeDescriptor(reply, fds, "Failed to retrieve selection fd: %s\n");
    g_variant_unref(reply);
    if (fds)
        g_object_unref(fds);
    if (fd < 0)
        return;
    std::vector<unsigned char> content;
    std::string reason;
    const bool ok = ReadAll(fd, content, reason);
    close(fd);
    if (!ok) {
        Print("Failed to read mime type content: %s\n", reason.c_str());
        return;
    }
    if (content.empty())
        return;
    std::lock_guard<std::mutex> lock(delegatesMutex_);
    for (ClipboardDelegate* d : clipboardDelegates_)
        d->OnClipboardData(chosen, content);
}

void RemoteDesktopPortal::HandleTransfer(GVariant* parameters) {
    const char* requested = nullptr;
    uint32_t serial = 0;
    g_variant_get(parameters, "(&o&su)", nullptr, &requested, &serial);
    SessionRef cb = Session(&RemoteDesktopPortal::clipboardProxy_);
    if (!cb.proxy || cb.handle.empty())
        return;
    GError* error = nullptr;
    GUnixFDList* fds = nullptr;
    GVariant* reply = g_dbus_proxy_call_with_unix_fd_list_sync(
        cb.proxy, "SelectionWrite", g_variant_new("(ou)", cb.handle.c_str(), serial), G_DBUS_CALL_FLAGS_NONE,
        3000, nullptr, &fds, cancellable_, &error);
    if (!reply) {
        if (!Cancelled(error))
            Print("Failed to read selection: %s\n", error->message);
        g_error_free(error);
        return;
    }
    const int fd = TakeDescriptor(reply, fds, "Failed to retrieve selection fd: %s\n");
    g_variant_unref(reply);
    if (fds)
        g_object_unref(fds);
    if (fd < 0)
        return;

    std::string kept, keptType;
    {
        std::lock_guard<std::mutex> lock(selectionMutex_);
        kept.assign(keptData_.begin(), keptData_.end());
        keptType = keptType_;
    }
    if (IsFileListType(keptType)) {
        size_t start = 0;
        while (start < kept.size() && kept.compare(start, 7, "file://") != 0) {
            const size_t nl = kept.find('\n', start);
            start = nl == std::string::npos ? kept.size() : nl + 1;
        }
        kept.erase(0, start);
    }
    const std::string type = requested;
    bool served = true;
    std::string content;
    // A kept file list is offered as "text/uri-list" too, whichever form it was kept in.
    if (type == keptType || IsTextType(type) || (type == "text/uri-list" && IsFileListType(keptType)))
        content = kept;
    else if (type == "x-special/gnome-copied-files")
        content = "copy\n" + kept;
    else if (type == "x-special/nautilus-clipboard")
        content = "x-special/nautilus-clipboard\ncopy\n" + kept + "\n";
    else
        served = false;  // nothing of this type to give

    std::string reason;
    bool success = served;
    if (served && !WriteAll(fd, content, reason)) {
        Print("Failed to write mime type content: %s\n", reason.c_str());
        success = false;
    }
    close(fd);
    g_dbus_proxy_call(cb.proxy, "SelectionWriteDone",
                      g_variant_new("(oub)", cb.handle.c_str(), serial, success ? TRUE : FALSE),
                      G_DBUS_CALL_FLAGS_NONE, -1, cancellable_, OnWriteDone, nullptr);
}
