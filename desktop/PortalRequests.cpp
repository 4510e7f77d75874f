/*
 * Handles the client side of desktop portal requests over GDBus. PortalReply owns what came back
 * from a finished call, a Response signal or a results dictionary, and hands out typed values from
 * it. The path functions build the object path and token of a new handle, and
 * SubscribeRequestResponse waits for the Response on such a path. That signal and a cancel compete
 * for one record under its lock, and the first to mark it released ends the wait. Subscribe before
 * sending the request, or a quick Response can be missed.
 */
#include "desktop/PortalReply.h"

#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

#include "common/Core/Logging.h"
#include "desktop/PipeWire.h"
#include "desktop/RemoteDesktopPortal.h"

namespace portal {

namespace {

// One line of the log made from a printf format with one string; a final line end is dropped.
std::string Line(const char* format, const char* text) {
    char line[1024];
    // snprintf cuts the text at 1023 bytes and still ends it with a zero, so a long message is
    // shortened, not overrun.
    snprintf(line, sizeof(line), format, text);
    std::string s = line;
    if (!s.empty() && s.back() == '\n')
        s.pop_back();
    return s;
}

}  // namespace

void LogError(const char* format, const char* text) {
    ORV_LOGGER(log);
    // The finished text goes through "%s" so that a percent sign in it is not read as another
    // format.
    log.Error("%s", Line(format, text).c_str());
}

void LogInfo(const char* format, const char* text) {
    ORV_LOGGER(log);
    log.Info("%s", Line(format, text).c_str());
}

// g_error_matches accepts a null error and returns false for it, so this can be asked after a call
// that succeeded.
bool Cancelled(const GError* error) {
    return g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
}

// The variant has a floating reference, which the call or container it is passed to takes over; a
// caller that keeps it must sink it.
GVariant* EmptyOptions() {
    return g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0);
}

PortalReply PortalReply::FinishCall(GObject* source, GAsyncResult* result, bool withFds) {
    GError* error = nullptr;
    GUnixFDList* fds = nullptr;
    GVariant* reply =
        withFds ? g_dbus_proxy_call_with_unix_fd_list_finish(G_DBUS_PROXY(source), &fds, result, &error)
                : g_dbus_proxy_call_finish(G_DBUS_PROXY(source), result, &error);
    return FromCall(reply, fds, error);
}

// Takes ownership of all three arguments, and the destructor releases them. When neither a reply
// nor an error came, an error is made up, so Check can treat a null error_ as success.
PortalReply PortalReply::FromCall(GVariant* reply, GUnixFDList* fds, GError* error) {
    PortalReply r;
    r.body_ = reply;
    r.fds_ = fds;
    r.error_ = error;
    if (!reply && !error)
        g_set_error_literal(&r.error_, G_IO_ERROR, G_IO_ERROR_FAILED, "no reply");
    return r;
}

PortalReply PortalReply::FromResponse(GVariant* parameters) {
    PortalReply r;
    // This stays when the parameters are missing or have another type. In the portal protocol 0 is
    // success, 1 a cancel by the user and 2 any other end, so a malformed Response counts as a
    // failure.
    r.code_ = 2;
    if (parameters && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})")))
        g_variant_get(parameters, "(u@a{sv})", &r.code_, &r.results_);
    return r;
}

PortalReply PortalReply::FromResults(GVariant* dictionary) {
    PortalReply r;
    if (dictionary && g_variant_is_of_type(dictionary, G_VARIANT_TYPE("a{sv}")))
        r.results_ = g_variant_ref(dictionary);
    return r;
}

PortalReply::PortalReply(PortalReply&& other) noexcept {
    *this = std::move(other);
}

// Swapping moves ownership without touching a reference count: what this object held goes to other
// and is released by other's destructor.
PortalReply& PortalReply::operator=(PortalReply&& other) noexcept {
    if (this != &other) {
        std::swap(body_, other.body_);
        std::swap(results_, other.results_);
        std::swap(fds_, other.fds_);
        std::swap(error_, other.error_);
        std::swap(code_, other.code_);
    }
    return *this;
}

PortalReply::~PortalReply() {
    if (body_)
        g_variant_unref(body_);
    if (results_)
        g_variant_unref(results_);
    if (fds_)
        g_object_unref(fds_);
    if (error_)
        g_error_free(error_);
}

// Returns a new reference that the caller must release, or null when the key is absent or its
// value has another type. The typed getters below build on this and leave their outputs untouched
// when they return false.
GVariant* PortalReply::Value(const char* key, const GVariantType* type) const {
    return results_ ? g_variant_lookup_value(results_, key, type) : nullptr;
}

bool PortalReply::String(const char* key, std::string* out) const {
    GVariant* v = Value(key, G_VARIANT_TYPE_STRING);
    if (!v)
        return false;
    *out = g_variant_get_string(v, nullptr);
    g_variant_unref(v);
    return true;
}

bool PortalReply::ObjectPath(const char* key, std::string* out) const {
    // A string that holds a valid object path.
    GVariant* v = Value(key, G_VARIANT_TYPE_STRING);
    if (!v)
        return false;
    // The text belongs to v, so it is copied before the reference is dropped.
    const char* path = g_variant_get_string(v, nullptr);
    const bool valid = g_variant_is_object_path(path);
    if (valid)
        *out = path;
    g_variant_unref(v);
    return valid;
}

bool PortalReply::Uint32(const char* key, uint32_t* out) const {
    GVariant* v = Value(key, G_VARIANT_TYPE_UINT32);
    if (!v)
        return false;
    *out = g_variant_get_uint32(v);
    g_variant_unref(v);
    return true;
}

bool PortalReply::Boolean(const char* key, bool* out) const {
    GVariant* v = Value(key, G_VARIANT_TYPE_BOOLEAN);
    if (!v)
        return false;
    *out = g_variant_get_boolean(v) != FALSE;
    g_variant_unref(v);
    return true;
}

bool PortalReply::IntPair(const char* key, int32_t* first, int32_t* second) const {
    GVariant* v = Value(key, G_VARIANT_TYPE("(ii)"));
    if (!v)
        return false;
    g_variant_get(v, "(ii)", first, second);
    g_variant_unref(v);
    return true;
}

// An "h" value is an index into the descriptor list sent beside the message, not a descriptor
// itself. The result is a duplicate that the caller must close; the list keeps its own. On failure
// the result is -1 and *why holds the reason.
int PortalReply::TakeDescriptor(std::string* why) const {
    if (!body_ || !g_variant_is_of_type(body_, G_VARIANT_TYPE("(h)")) || !fds_) {
        *why = "no descriptor in the reply";
        return -1;
    }
    gint32 index = -1;
    g_variant_get(body_, "(h)", &index);
    // With one descriptor in the list, index 0 passes and 1 is refused here, before it reaches
    // g_unix_fd_list_get, which requires an index within the list.
    if (index < 0 || index >= g_unix_fd_list_get_length(fds_)) {
        *why = "no descriptor in the reply";
        return -1;
    }
    GError* error = nullptr;
    const int fd = g_unix_fd_list_get(fds_, index, &error);
    if (fd < 0) {
        *why = error ? error->message : "no descriptor in the reply";
        if (error)
            g_error_free(error);
    }
    return fd;
}

// A cancelled call is not logged but still returns false, so the caller stops in both cases. The
// format needs exactly one %s, for the error's message.
bool PortalReply::Check(const char* format) const {
    if (error_ && !cancelled())
        LogError(format, error_->message);
    return !error_;
}

namespace {

std::atomic<uint32_t> requestCounter{0};
std::atomic<uint32_t> sessionCounter{0};

// Path and token come from the same number, because the portal builds the handle's path from the
// caller's name and the token it is given. For the sender ":1.42" and n = 7, a request gets
// ".../request/1_42/ks7" and the token "ks7". Either output may be null; the caller frees the
// others with g_free.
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

// Runs as the destroy notification of the signal subscription, or directly when no subscription
// was made.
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

// Call this without the lock: g_cancellable_disconnect waits for a handler running on another
// thread, and that handler may be waiting for the lock. The disconnect comes before the
// unsubscribe because the latter gives up the record the handler uses. Both pointers are copied
// first for the same reason.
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
    // Runs outside the lock, so the callback may send the next request or cancel this one;
    // OnRequestCancelled then finds the record released and returns. The record lives until Finish
    // below.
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
    LogInfo("%s", "[portals] Request cancelled\n");
    // Tells the portal to drop the request, which can close a dialog that is still open. No
    // callback is given, so the answer is not waited for.
    g_dbus_connection_call(s->connection, kBusName, path.c_str(), kRequestInterface, "Close", nullptr,
                           nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
    Finish(s, signalId, cancelledId);
}

}  // namespace

}  // namespace portal

using namespace portal;

// Turns a unique name into the form used in portal paths: ":1.42" loses its colon and becomes
// "1_42". The caller frees the result with g_free.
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

// The callback gets at most one Response and is not called after a cancel has won, so the owner of
// userData cannot rely on it for cleanup. The path is copied, and the connection and cancellable
// are referenced until the record is freed.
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
    // Held until both ids are stored, so that a Response dispatched on another thread waits and
    // does not read them half set.
    std::lock_guard<std::recursive_mutex> lock(s->mutex);
    // GDBus passes on a signal from a well-known sender only when it comes from that name's
    // current owner, so a Response forged by another peer never reaches the callback.
    s->signalId = g_dbus_connection_signal_subscribe(connection, kBusName, kRequestInterface, "Response",
                                                     path, nullptr, G_DBUS_SIGNAL_FLAGS_NO_MATCH_RULE,
                                                     OnResponse, s, FreeSubscription);
    if (cancellable)
        s->cancelledId = g_cancellable_connect(cancellable, G_CALLBACK(OnRequestCancelled), s, nullptr);
}

// Reads the proxy's cached property without a bus call. A missing proxy, a missing property and
// one of another type all give 0, so a test for a minimum version fails for them.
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
    // Evaluated once, on the first call; later changes to the environment have no effect. PipeWire
    // is loaded only after both Wayland checks pass, and a failed load makes the answer false for
    // the rest of the process.
    static const bool portal = [] {
        const char* type = std::getenv("XDG_SESSION_TYPE");
        if (!type || strncmp(type, "wayland", 7) != 0 || !std::getenv("WAYLAND_DISPLAY"))
            return false;
        return LoadPipeWire("libpipewire-0.3.so.0");
    }();
    return portal;
}
