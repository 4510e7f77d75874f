#pragma once

// What the portal's files share: the bus names, the log helpers and the one reader of what the
// portal answers (a method's reply with its descriptors, a request's Response, a dictionary of
// options). Everything the portal sends is checked for its type before it is read.

#include "desktop/RemoteDesktopPortal.h"  // GIO first, kept clear of Qt's keywords

#include <gio/gunixfdlist.h>

#include <cstdint>
#include <string>

namespace portal {

constexpr const char* kBusName = "org.freedesktop.portal.Desktop";
constexpr const char* kObjectPath = "/org/freedesktop/portal/desktop";
constexpr const char* kRequestInterface = "org.freedesktop.portal.Request";
constexpr const char* kSessionInterface = "org.freedesktop.portal.Session";
constexpr uint32_t kUnknownNode = 0xFFFFFFFF;

// A failure of the portal or of PipeWire, logged as an error: a printf format with one string;
// a final line end is dropped.
void LogError(const char* format, const char* text);
// What the session does, a refusal by the user included, logged as information.
void LogInfo(const char* format, const char* text);

bool Cancelled(const GError* error);
GVariant* EmptyOptions();

// One answer of the portal. Owns what it was given; moves, never copies.
class PortalReply {
public:
    // The reply of an asynchronous proxy call, with the descriptors when withFds.
    static PortalReply FinishCall(GObject* source, GAsyncResult* result, bool withFds = false);
    // The reply of a synchronous call (reply or error; either is taken).
    static PortalReply FromCall(GVariant* reply, GUnixFDList* fds, GError* error);
    // A Response signal's "(ua{sv})"; any other type counts as code 2 (ended another way).
    static PortalReply FromResponse(GVariant* parameters);
    // A dictionary "a{sv}" (a signal's options): a reference is taken; another type is empty.
    static PortalReply FromResults(GVariant* dictionary);

    PortalReply(PortalReply&& other) noexcept;
    PortalReply& operator=(PortalReply&& other) noexcept;
    PortalReply(const PortalReply&) = delete;
    PortalReply& operator=(const PortalReply&) = delete;
    ~PortalReply();

    // A call: it returned without error. A Response: the user granted the request (code 0).
    bool ok() const { return !error_ && code_ == 0; }
    // The call was cancelled (the object is going away).
    bool cancelled() const { return error_ && Cancelled(error_); }
    // The call's error message, or "" without one.
    const char* error() const { return error_ ? error_->message : ""; }
    uint32_t code() const { return code_; }

    // The results dictionary's entries, each only when present with the type asked for.
    bool String(const char* key, std::string* out) const;
    bool ObjectPath(const char* key, std::string* out) const;
    bool Uint32(const char* key, uint32_t* out) const;
    bool Boolean(const char* key, bool* out) const;
    bool IntPair(const char* key, int32_t* first, int32_t* second) const;
    // A new reference to the value of the key when it has that type; null otherwise.
    GVariant* Value(const char* key, const GVariantType* type) const;

    // The descriptor that a "(h)" reply names in its list, the caller's to close; -1 with why.
    int TakeDescriptor(std::string* why) const;

    // With a failure other than cancellation: logs it with the format; ok() otherwise.
    bool Check(const char* format) const;

private:
    PortalReply() = default;

    GVariant* body_ = nullptr;     // the method's reply
    GVariant* results_ = nullptr;  // the a{sv} of a Response or a signal
    GUnixFDList* fds_ = nullptr;
    GError* error_ = nullptr;
    uint32_t code_ = 0;
};

}  // namespace portal
