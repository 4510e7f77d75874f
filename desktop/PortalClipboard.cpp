/*
 * Moves selection content both ways, driven by D-Bus signals that OnClipboardSignal checks and
 * sorts. Inward, a change of owner leads to one offered type being chosen, its descriptor read to
 * the end and the bytes passed to the delegates. Outward, SetSelection keeps a copy and announces
 * its types; the bytes travel only later, when a transfer signal asks for them, and
 * SelectionWriteDone closes that exchange. selectionMutex_ guards the kept type and data,
 * delegatesMutex_ the delegate list and the record of delivering threads. Neither is held while a
 * descriptor is read or written or a delegate is called.
 */
#include "desktop/RemoteDesktopPortal.h"

// The portal's clipboard: what another program offers is read and handed to the clipboard
// delegates; what this one offers is written to whoever asks the portal for it.

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "desktop/PortalReply.h"

using namespace portal;

namespace {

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

// Taking the array by reference lets N be deduced, so a family can grow without a count to update.
// The match is exact and case-sensitive, which is why both spellings of the UTF-8 charset are
// listed.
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

// Reads fd to its end in blocks of at most 1,024 bytes; false with a reason on failure.
bool ReadAll(int fd, std::vector<unsigned char>& out, std::string& reason) {
    unsigned char block[1024];
    for (;;) {
        pollfd p = {fd, POLLIN, 0};
        // The limit covers one wait, not the whole transfer: it starts anew after every block that
        // arrives.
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
        // A hangup also ends the poll, so data left by a writer that has closed is still read here
        // before a result of 0 marks the end.
        const ssize_t n = read(fd, block, sizeof(block));
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n < 0) {
            reason = strerror(errno);
            return false;
        }
        if (n == 0)
            return true;
        // Checked before the block is appended, so out never grows past the limit; content of
        // exactly 268,435,456 bytes still passes.
        if (out.size() + static_cast<size_t>(n) > kMaxClipboardBytes) {
            reason = "content larger than 256 MiB";
            return false;
        }
        out.insert(out.end(), block, block + n);
    }
}

// Writes all of data to fd; a closed reader is a failure, not a signal.
bool WriteAll(int fd, const std::string& data, std::string& reason) {
    // Writing to a pipe without a reader raises SIGPIPE, which by default ends the process. With
    // the signal blocked in this thread, write fails with EPIPE instead and the loop can report
    // it.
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
        // A failed poll is turned into -1 so that the checks below handle it like a failed write,
        // with errno still the one poll set.
        const ssize_t n = ready < 0 ? -1 : write(fd, data.data() + done, data.size() - done);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n < 0) {
            reason = strerror(errno);
            ok = false;
            break;
        }
        // A write may take only part of the data: if 65,536 of 100,000 bytes go out, the next
        // round starts at offset 65,536 with 34,464 left.
        done += static_cast<size_t>(n);
    }
    // Takes a SIGPIPE this write raised before the thread's mask is restored.
    const timespec none = {0, 0};
    sigset_t pending;
    sigpending(&pending);
    // If the caller had SIGPIPE blocked already, a pending one may be its own and is left alone.
    // The zero timeout keeps this from ever waiting.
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
    // "&s" lends a pointer into the variant, so there is nothing to free; the copy made below is
    // what outlives it.
    while (g_variant_iter_next(&it, "&s", &type)) {
        const std::string t = type;
        if (IsFileListType(t))
            return t;
        // An image replaces text but not another image, so the first image offered wins. For
        // UTF8_STRING, image/png, image/bmp the choice goes from text to image/png and stays
        // there; a file list type after them would still be returned.
        if (IsImageType(t) && (chosen.empty() || IsTextType(chosen)))
            chosen = t;
        else if (IsTextType(t) && chosen.empty())
            chosen = t;
    }
    return chosen;
}

void OnWriteDone(GObject* source, GAsyncResult* result, gpointer) {
    PortalReply::FinishCall(source, result).Check("Failed to finish selection write: %s\n");
}

}  // namespace

// The list holds bare pointers and does not own them: a delegate has to be removed before it is
// destroyed.
RemoteDesktopPortal::ClipboardDelegate* RemoteDesktopPortal::AddClipboardDelegate(
    ClipboardDelegate* delegate) {
    std::lock_guard<std::mutex> lock(delegatesMutex_);
    clipboardDelegates_.push_back(delegate);
    return delegate;
}

void RemoteDesktopPortal::RemoveClipboardDelegate(ClipboardDelegate* delegate) {
    std::unique_lock<std::mutex> lock(delegatesMutex_);
    auto it = std::find(clipboardDelegates_.begin(), clipboardDelegates_.end(), delegate);
    if (it != clipboardDelegates_.end())
        clipboardDelegates_.erase(it);
    // Content handed out on another thread may be on its way to this delegate: the caller may
    // destroy it once this returns. A delegate that removes itself while called is not waited for.
    const std::thread::id self = std::this_thread::get_id();
    // The wait releases delegatesMutex_, which the delivering thread needs to finish its round. It
    // covers a delivery to any delegate, so the caller must not hold a lock that some
    // OnClipboardData needs.
    delegatesIdle_.wait(lock, [&] {
        return std::all_of(deliveringThreads_.begin(), deliveringThreads_.end(),
                           [&](std::thread::id t) { return t == self; });
    });
}

void RemoteDesktopPortal::DeliverClipboardData(const std::string& mimeType,
                                               const std::vector<unsigned char>& content) {
    const std::thread::id self = std::this_thread::get_id();
    std::vector<ClipboardDelegate*> delegates;
    {
        std::lock_guard<std::mutex> lock(delegatesMutex_);
        delegates = clipboardDelegates_;
        // Recorded under the same lock as the copy of the list. Otherwise a removal in between
        // would see no delivery running and return, while the copy still held the removed
        // delegate.
        deliveringThreads_.push_back(self);
    }
    for (ClipboardDelegate* d : delegates) {
        {
            // One removed by an earlier delegate of this round is skipped.
            std::lock_guard<std::mutex> lock(delegatesMutex_);
            if (std::find(clipboardDelegates_.begin(), clipboardDelegates_.end(), d) == clipboardDelegates_.end())
                continue;
        }
        // Called without the lock, so a delegate may add or remove delegates from here. Another
        // thread's removal just after the check above waits until this round is over, which keeps
        // d alive during the call.
        d->OnClipboardData(mimeType, content);
    }
    {
        std::lock_guard<std::mutex> lock(delegatesMutex_);
        // Erases a single entry: a delivery nested in a delegate's call records the same thread
        // twice, and the outer one must stay on record.
        deliveringThreads_.erase(std::find(deliveringThreads_.begin(), deliveringThreads_.end(), self));
    }
    delegatesIdle_.notify_all();
}

bool RemoteDesktopPortal::SetSelection(const std::string& mimeType, const std::vector<unsigned char>& data) {
    SessionRef cb = Session(&RemoteDesktopPortal::clipboardProxy_);
    if (!cb.proxy || cb.handle.empty())
        return false;
    GVariantBuilder types;
    g_variant_builder_init(&types, G_VARIANT_TYPE("as"));
    // The caller's own type comes first. For a file list the other forms follow without repeating
    // it: "text/uri-list" is followed by UTF8_STRING and the two x-special types, which
    // HandleTransfer produces on request.
    g_variant_builder_add(&types, "s", mimeType.c_str());
    if (IsFileListType(mimeType))
        for (const char* t :
             {"UTF8_STRING", "text/uri-list", "x-special/gnome-copied-files", "x-special/nautilus-clipboard"})
            if (mimeType != t)
                g_variant_builder_add(&types, "s", t);
    {
        // Stored before the portal is told, since a transfer may be requested as soon as the
        // selection is set. The new content stays kept even if the call below fails.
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
    const PortalReply answer = PortalReply::FromCall(reply, nullptr, error);
    if (!answer.ok()) {
        LogError("Failed to set selection: %s\n", answer.error());
        return false;
    }
    return true;
}

void RemoteDesktopPortal::OnClipboardSignal(GDBusProxy*, const gchar*, const gchar* signal,
                                            GVariant* parameters, gpointer portal) {
    // The parameter types are checked here because the handlers unpack them with fixed formats and
    // do no check of their own.
    auto* self = static_cast<RemoteDesktopPortal*>(portal);
    if (strcmp(signal, "SelectionOwnerChanged") == 0 &&
        g_variant_is_of_type(parameters, G_VARIANT_TYPE("(oa{sv})")))
        self->HandleOwnerChanged(parameters);
    else if (strcmp(signal, "SelectionTransfer") == 0 &&
             g_variant_is_of_type(parameters, G_VARIANT_TYPE("(osu)")))
        self->HandleTransfer(parameters);
}

void RemoteDesktopPortal::HandleOwnerChanged(GVariant* parameters) {
    GVariant* dictionary = g_variant_get_child_value(parameters, 1);
    const PortalReply options = PortalReply::FromResults(dictionary);
    g_variant_unref(dictionary);
    // Starts as true so that a signal without "session_is_owner" is ignored, just like one for
    // this session's own selection.
    bool isOwner = true;
    GVariant* offered = nullptr;
    if (options.Boolean("session_is_owner", &isOwner) && !isOwner)
        offered = options.Value("mime_types", G_VARIANT_TYPE("(as)"));
    if (!offered)
        return;
    // The signal wraps the list in a tuple, "(as)", unlike the plain "as" sent by SetSelection, so
    // the array is its first child.
    GVariant* types = g_variant_get_child_value(offered, 0);
    const std::string chosen = ChooseOfferedType(types);
    g_variant_unref(types);
    g_variant_unref(offered);
    if (chosen.empty())
        return;

    SessionRef cb = Session(&RemoteDesktopPortal::clipboardProxy_);
    if (!cb.proxy || cb.handle.empty())
        return;
    const int fd = SelectionDescriptor(cb, "SelectionRead",
                                       g_variant_new("(os)", cb.handle.c_str(), chosen.c_str()));
    if (fd < 0)
        return;
    std::vector<unsigned char> content;
    std::string reason;
    const bool ok = ReadAll(fd, content, reason);
    close(fd);
    if (!ok) {
        LogError("Failed to read mime type content: %s\n", reason.c_str());
        return;
    }
    if (content.empty())
        return;
    DeliverClipboardData(chosen, content);
}

// Serves both directions: the descriptor is read from after SelectionRead and written to after
// SelectionWrite. The portal has 3 seconds to answer; on success the caller must close the
// descriptor, and -1 means the failure was dealt with here.
int RemoteDesktopPortal::SelectionDescriptor(const SessionRef& cb, const char* method, GVariant* parameters) {
    GError* error = nullptr;
    GUnixFDList* fds = nullptr;
    GVariant* reply = g_dbus_proxy_call_with_unix_fd_list_sync(cb.proxy, method, parameters,
                                                               G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, &fds,
                                                               cancellable_, &error);
    const PortalReply answer = PortalReply::FromCall(reply, fds, error);
    if (!answer.Check("Failed to read selection: %s\n"))
        return -1;
    std::string why;
    const int fd = answer.TakeDescriptor(&why);
    if (fd < 0)
        LogError("Failed to retrieve selection fd: %s\n", why.c_str());
    return fd;
}

void RemoteDesktopPortal::HandleTransfer(GVariant* parameters) {
    const char* requested = nullptr;
    uint32_t serial = 0;
    g_variant_get(parameters, "(&o&su)", nullptr, &requested, &serial);
    SessionRef cb = Session(&RemoteDesktopPortal::clipboardProxy_);
    if (!cb.proxy || cb.handle.empty())
        return;
    const int fd =
        SelectionDescriptor(cb, "SelectionWrite", g_variant_new("(ou)", cb.handle.c_str(), serial));
    if (fd < 0)
        return;

    std::string kept, keptType;
    {
        // Copied so that a slow reader does not hold the lock and block SetSelection for the
        // length of the write.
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
        LogError("Failed to write mime type content: %s\n", reason.c_str());
        success = false;
    }
    // Closed before the portal is told, so the reader can see the end of the data. A type that
    // cannot be served comes through here too, with nothing written and success false.
    close(fd);
    g_dbus_proxy_call(cb.proxy, "SelectionWriteDone",
                      g_variant_new("(oub)", cb.handle.c_str(), serial, success ? TRUE : FALSE),
                      G_DBUS_CALL_FLAGS_NONE, -1, cancellable_, OnWriteDone, nullptr);
}
