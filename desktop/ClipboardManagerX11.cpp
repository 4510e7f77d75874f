// The X11 side of the clipboard manager: ownership, answering requests, receiving content.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <set>

#include "desktop/ClipboardImage.h"
#include "desktop/ClipboardManager.h"
#include "desktop/FrameProcessor.h"

#include "common/Core/Logging.h"

namespace TQ {
namespace Clipboard_Lite {

namespace {

namespace fs = std::filesystem;

// Pieces of an incremental send (at most a quarter of the largest request): 1 MiB pieces move a
// 33 MB picture about as fast as other programs' offers do; pieces of several MiB are slower.
constexpr size_t kIncrementalPiece = size_t(1) << 20;

// XInternAtoms fills atoms_ in this order and the code picks entries by index constant, so a name
// added here needs its constant at the same position and a matching kAtomCount. Atom names are
// case-sensitive, hence both spellings of the UTF-8 charset.
const char* const kAtomNames[] = {"TARGETS",
                                  "CLIPBOARD",
                                  "text/plain;charset=UTF-8",
                                  "text/plain;charset=utf-8",
                                  "text/plain",
                                  "TEXT",
                                  "COMPOUND_TEXT",
                                  "UTF8_STRING",
                                  "image/bmp",
                                  "text/uri-list",
                                  "x-special/gnome-copied-files",
                                  "x-special/nautilus-clipboard",
                                  "application/x-kde-cutselection",
                                  "INCR"};

// The same six names as in IsTextAtom, for content that arrives with a MIME string instead of an
// atom. A text format added to one belongs in the other too.
bool IsTextType(const std::string& type) {
    return type == "text/plain;charset=UTF-8" || type == "text/plain;charset=utf-8" || type == "text/plain" ||
           type == "TEXT" || type == "COMPOUND_TEXT" || type == "UTF8_STRING";
}

// A path as the path part of a file URI: bytes other than unreserved ones and '/' as %XX.
std::string PercentEncoded(const std::string& path) {
    // "/tmp/a b" becomes "/tmp/a%20b", and a two-byte UTF-8 letter becomes two escapes, such as
    // %C3%A9.
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    // Taken as unsigned bytes: isalnum is undefined for negative values other than EOF, and c >> 4
    // has to give an index from 0 to 15.
    for (unsigned char c : path) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// The bytes of a property piece: format/8 bytes per item (Xlib hands 32-bit items as longs).
void AppendItems(std::vector<unsigned char>& out, const unsigned char* items, int format, unsigned long count) {
    // A missing property is reported with format 0, which matches no branch and adds nothing, so
    // ReceiveIncrementally can append without looking at the type first.
    if (format == 8) {
        out.insert(out.end(), items, items + count);
    } else if (format == 16) {
        const short* s = reinterpret_cast<const short*>(items);
        for (unsigned long i = 0; i < count; ++i) {
            const uint16_t v = static_cast<uint16_t>(s[i]);
            out.insert(out.end(), reinterpret_cast<const unsigned char*>(&v),
                       reinterpret_cast<const unsigned char*>(&v) + 2);
        }
    } else if (format == 32) {
        // Where long has 8 bytes, a plain copy would put 4 extra bytes after each value and spoil
        // the read offsets that callers derive from the size of out. Narrowed like this, 3 items
        // add 12 bytes, in the machine's byte order.
        const long* l = reinterpret_cast<const long*>(items);
        for (unsigned long i = 0; i < count; ++i) {
            const uint32_t v = static_cast<uint32_t>(l[i]);
            out.insert(out.end(), reinterpret_cast<const unsigned char*>(&v),
                       reinterpret_cast<const unsigned char*>(&v) + 4);
        }
    }
}

}  // namespace

// ---- configuration ----

std::shared_ptr<IClipboard_Configuration> Clipboard_Configuration::onText(const TextCallback& callback) {
    // The setters here store their callback in the shared manager and return a new configuration
    // around that same manager, so a chain of calls fills one object. The event thread reads the
    // callbacks without a lock; they have to be in place before run().
    manager_->onText = callback;
    return std::make_shared<Clipboard_Configuration>(manager_);
}
std::shared_ptr<IClipboard_Configuration> Clipboard_Configuration::onImage(const ImageCallback& callback) {
    manager_->onImage = callback;
    return std::make_shared<Clipboard_Configuration>(manager_);
}
std::shared_ptr<IClipboard_Configuration> Clipboard_Configuration::onFiles(const FilesCallback& callback) {
    manager_->onFiles = callback;
    return std::make_shared<Clipboard_Configuration>(manager_);
}
std::shared_ptr<IClipboard_Configuration> Clipboard_Configuration::onFile(const FileCallback& callback) {
    manager_->onFile = callback;
    return std::make_shared<Clipboard_Configuration>(manager_);
}
std::shared_ptr<IClipboard_Configuration> Clipboard_Configuration::onFileListReleased(
    const FileListReleasedCallback& callback) {
    manager_->onFileListReleased = callback;
    return std::make_shared<Clipboard_Configuration>(manager_);
}
std::shared_ptr<IClipboard_Configuration> Clipboard_Configuration::onFileRangeRequest(
    const FileRangeRequestCallback& callback) {
    manager_->onFileRangeRequest = callback;
    return std::make_shared<Clipboard_Configuration>(manager_);
}
std::shared_ptr<IClipboard_Manager> Clipboard_Configuration::run() {
    // The event thread holds the manager only weakly while idle, so the caller has to keep the
    // returned pointer for as long as the clipboard should work.
    manager_->run();
    return manager_;
}

std::shared_ptr<IClipboard_Configuration> CreateClipboardConfiguration() {
    // The manager's constructor already opens the X connection, but no event is handled until
    // run().
    return std::make_shared<Clipboard_Configuration>(std::make_shared<Clipboard_Manager>());
}

// ---- manager ----

Clipboard_Manager::Clipboard_Manager() {
    // The event thread and the callers of copyText, copyImage and copyFiles use the same
    // connection, so Xlib's own locking has to be on before it is opened.
    XInitThreads();
    display_ = XOpenDisplay(nullptr);
    if (!display_)
        return;
    const int screen = DefaultScreen(display_);
    XSetWindowAttributes attributes = {};
    attributes.event_mask = PropertyChangeMask;
    // Nothing here maps this window. It serves as the selection owner when offering and as the
    // requestor when receiving; PropertyChangeMask is what lets ReceiveIncrementally see each new
    // piece arrive.
    window_ = XCreateWindow(display_, RootWindow(display_, screen), 10, 10, 200, 200, 0, CopyFromParent,
                            InputOnly, CopyFromParent, CWEventMask, &attributes);
    XInternAtoms(display_, const_cast<char**>(kAtomNames), kAtomCount, False, atoms_);
    int errorBase = 0;
    // The XFixes notification is what starts a transfer from another program. Without the
    // extension the base is -1, which turns off that branch in Dispatch; offering content still
    // works.
    if (XFixesQueryExtension(display_, &xfixesEventBase_, &errorBase))
        XFixesSelectSelectionInput(display_, window_, atoms_[kClipboard], XFixesSetSelectionOwnerNotifyMask);
    else
        xfixesEventBase_ = -1;
    // Both calls count in units of 4 bytes, and the extended one returns 0 if the server lacks big
    // requests. Using the count itself as a number of bytes leaves ample room for the request
    // header: 65535 units allow a request of 262140 bytes, and a piece then has at most 65535.
    long units = XExtendedMaxRequestSize(display_);
    if (units == 0)
        units = XMaxRequestSize(display_);
    largestPiece_ = static_cast<size_t>(units);  // a quarter of the request's bytes
    XFlush(display_);
}

Clipboard_Manager::~Clipboard_Manager() {
    // The order matters: first the portal loses its pointer to this object, then the event thread
    // ends, and only then do the window and the connection that the thread uses go away.
    RemoteDesktopPortal::Instance().RemoveClipboardDelegate(delegateHandle_);
    // On the event thread (its last reference went between two events) there is nothing to
    // wake: the thread returns once this is done, and OwnedThreads joins it from elsewhere.
    if (running_ && display_ && window_ && !OnEventThread()) {
        // The window still exists at this point. The event is sent by way of the server so that it
        // shows up on the connection and ends the poll in EventLoop, which takes a DestroyNotify
        // for window_ as the signal to return.
        XEvent event = {};
        event.xdestroywindow.type = DestroyNotify;
        event.xdestroywindow.display = display_;
        event.xdestroywindow.event = window_;
        event.xdestroywindow.window = window_;
        XSendEvent(display_, window_, False, NoEventMask, &event);
        XFlush(display_);
    }
    eventThread_.Join();
    // The extension libraries change their per-process lists of connections as one closes.
    std::lock_guard<std::recursive_mutex> xlib(Screen_Capture::XlibConnectionMutex());
    if (display_ && window_)
        XDestroyWindow(display_, window_);
    if (display_)
        XCloseDisplay(display_);
}

void Clipboard_Manager::run() {
    // A second call does nothing, so there is one event thread and one portal registration per
    // manager.
    if (running_)
        return;
    running_ = true;
    RemoteDesktopPortal::Instance().Init(RemoteDesktopPortal::kClipboard);
    // Registered here rather than on the thread, so the destructor always finds it.
    delegateHandle_ = RemoteDesktopPortal::Instance().AddClipboardDelegate(this);
    // The thread gets a weak reference, since a shared one would keep the manager alive forever.
    // For a manager that no shared_ptr owns, weak_from_this() is empty, and EventLoop then works
    // through self alone.
    eventThread_.Start([self = this, owner = weak_from_this()] { EventLoop(self, owner); });
}

void Clipboard_Manager::EventLoop(Clipboard_Manager* self, std::weak_ptr<Clipboard_Manager> owner) {
    // What self points to stays until this thread has returned, unless the manager ends on this
    // thread: only where the thread lets go of its hold below, after which it touches nothing.
    const bool owned = !owner.expired();
    self->eventThreadId_.store(std::this_thread::get_id());
    while (self->display_ && self->window_) {
        // XNextEvent blocks on an empty queue, so it is called only when an event is known to be
        // there.
        if (XPending(self->display_) > 0) {
            XEvent event;
            XNextEvent(self->display_, &event);
            // Only the destructor's signal ends the loop here. A DestroyNotify for another window
            // goes on to Dispatch, which drops that requestor's transfers.
            if (event.type == DestroyNotify && event.xdestroywindow.window == self->window_)
                return;
            if (!owned) {
                self->Dispatch(event);
                continue;
            }
            // Held while the event is handled, so that a callback's copy is never the last one.
            std::shared_ptr<Clipboard_Manager> held = owner.lock();
            if (!held)
                return;  // ending on another thread, which waits for this one
            held->Dispatch(event);
            // The hold has to go before the check below: while held exists, owner can't be
            // expired. If it was the last reference, the destructor runs inside this reset(), and
            // self must not be touched afterwards.
            held.reset();
            if (owner.expired())
                return;  // it ended right here, or ends on another thread, which waits for this one
        } else {
            // Idle: at most 50 ms, woken early when the server has news (an incremental send
            // waits for each of the requestor's deletions here).
            pollfd p = {ConnectionNumber(self->display_), POLLIN, 0};
            // Another thread's Xlib call can move events from the socket to Xlib's queue, where
            // poll doesn't see them. The timeout bounds the delay in that case too.
            poll(&p, 1, 50);
        }
    }
}

// XA_STRING is not in the list: Answer handles it separately, and ChooseTarget passes over it, so
// an owner that offers nothing but STRING is not asked for its text.
bool Clipboard_Manager::IsTextAtom(unsigned long atom) const {
    return atom == atoms_[kTextUtf8Upper] || atom == atoms_[kTextUtf8Lower] || atom == atoms_[kTextPlain] ||
           atom == atoms_[kUtf8String] || atom == atoms_[kTextAtom] || atom == atoms_[kCompoundText];
}

bool Clipboard_Manager::IsFileListAtom(unsigned long atom) const {
    return atom == atoms_[kUriList] || atom == atoms_[kGnomeFiles] || atom == atoms_[kNautilusFiles] ||
           atom == atoms_[kKdeCut];
}

// Runs on the event thread. Receiving takes several events: an XFixes notification leads to a
// request for TARGETS, its SelectionNotify to a request for one format, and the next
// SelectionNotify to the content itself.
void Clipboard_Manager::Dispatch(XEvent& event) {
    switch (event.type) {
        case SelectionRequest:
            Answer(event);
            return;
        case SelectionNotify:
            Receive(event);
            return;
        // Another program took the clipboard. Clearing isOwner_ lets later XFixes notifications
        // through again. Incremental sends under way go on, because each Outgoing holds its own
        // reference to the bytes.
        case SelectionClear: {
            std::lock_guard<std::mutex> guard(mutex_);
            isOwner_ = false;
            offered_.reset();
            offeredKind_ = kNone;
            return;
        }
        case PropertyNotify:
            ContinueOutgoing(event);
            return;
        case DestroyNotify:
            // A requestor gone in the middle of an incremental transfer.
            for (auto it = outgoing_.begin(); it != outgoing_.end();)
                it = it->first.first == event.xdestroywindow.window ? outgoing_.erase(it) : std::next(it);
            return;
        default:
            break;
    }
    if (xfixesEventBase_ >= 0 && event.type == xfixesEventBase_ + XFixesSelectionNotify) {
        const auto& notify = reinterpret_cast<const XFixesSelectionNotifyEvent&>(event);
        // Setting our own selection is reported as well; answering it would fetch back the content
        // just offered.
        if (notify.selection != atoms_[kClipboard] || notify.owner == window_)
            return;
        Time when;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            // The server's clock is coarse: two owners in a row may carry the same time, and the
            // server accepts both. Only an earlier time, or the same change seen again, is stale.
            const bool stale = notify.selection_timestamp < lastTime_ ||
                               (notify.selection_timestamp == lastTime_ && notify.owner == lastOwner_);
            if (isOwner_ || stale)
                return;
            // With time 5000 and owner A stored, 5000 from B is accepted, while 5000 from A or
            // 4999 from anyone is dropped. The stored time is also the one used by ChooseTarget
            // and Offer.
            lastTime_ = notify.selection_timestamp;
            lastOwner_ = notify.owner;
            when = lastTime_;
        }
        // Asks for the list of formats first. The answer comes back as a SelectionNotify, and
        // Receive hands the list to ChooseTarget.
        XConvertSelection(display_, atoms_[kClipboard], atoms_[kTargets], atoms_[kClipboard], window_, when);
        XFlush(display_);
    }
}

// Works in two steps: the offered kind and the requested target select either a list of targets or
// content with its type, and the second half writes that to the requestor's property. If neither
// is set, the request is refused.
void Clipboard_Manager::Answer(XEvent& event) {
    const XSelectionRequestEvent& request = event.xselectionrequest;
    XEvent reply = {};
    reply.xselection.type = SelectionNotify;
    reply.xselection.display = request.display;
    reply.xselection.requestor = request.requestor;
    reply.xselection.selection = request.selection;
    reply.xselection.target = request.target;
    reply.xselection.property = request.property;
    reply.xselection.time = request.time;
    // Obsolete clients name no property: the target's name is used then.
    const Atom property = request.property != None ? request.property : request.target;
    reply.xselection.property = property;

    std::shared_ptr<const Bytes> data;
    uint32_t kind;
    {
        // Offer may replace the content from another thread at any moment. The copied pointer
        // keeps these bytes alive, and kind and data are taken together so that they belong to the
        // same offer.
        std::lock_guard<std::mutex> guard(mutex_);
        data = offered_;
        kind = offeredKind_;
    }
    const Atom target = request.target;
    std::vector<Atom> targets;
    Atom type = None;
    std::shared_ptr<const Bytes> content;
    if (kind == kText) {
        if (target == atoms_[kTargets]) {
            targets = {atoms_[kUtf8String], XA_STRING, atoms_[kTextAtom]};
        } else if (target == XA_STRING) {
            type = XA_STRING;
            content = data;
        } else if (IsTextAtom(target)) {
            // Whichever of the text names was asked for, the property is labelled UTF8_STRING and
            // the bytes go out unchanged.
            type = atoms_[kUtf8String];
            reply.xselection.target = atoms_[kUtf8String];
            content = data;
        }
    } else if (kind == kImage) {
        if (target == atoms_[kTargets]) {
            targets = {atoms_[kImageBmp]};
        } else if (target == atoms_[kImageBmp]) {
            type = target;
            content = data;
        }
    } else if (kind == kFiles) {
        if (target == atoms_[kTargets]) {
            targets = {atoms_[kUriList], atoms_[kGnomeFiles], atoms_[kNautilusFiles], atoms_[kKdeCut],
                       XA_STRING, atoms_[kUtf8String]};
        } else if (data && !data->empty()) {
            const std::string list(data->begin(), data->end());
            std::string text;
            if (target == atoms_[kUriList] || target == XA_STRING || target == atoms_[kUtf8String])
                content = data;
            else if (target == atoms_[kGnomeFiles])
                text = "copy\n" + list;
            else if (target == atoms_[kNautilusFiles])
                text = "x-special/nautilus-clipboard\ncopy\n" + list + "\n";
            if (!text.empty())
                content = std::make_shared<const Bytes>(text.begin(), text.end());
            if (content)
                type = target;
        }
    }

    if (!targets.empty()) {
        // Format 32 means an array of longs to Xlib, and Atom is an unsigned long, so the vector's
        // memory can be passed as it is.
        XChangeProperty(display_, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(targets.data()), static_cast<int>(targets.size()));
    } else if (content && !content->empty()) {
        if (content->size() > largestPiece_) {
            // Too large for one request: the requestor takes it in pieces as it deletes them.
            Outgoing& out = outgoing_[{request.requestor, property}];
            // A new request for the same window and property starts over at offset 0, replacing an
            // unfinished transfer.
            out = Outgoing{content, 0, type, false};
            // Selected before the INCR property is written, so that its deletion, the signal for
            // the first piece, can't be missed. StructureNotifyMask reports the requestor's window
            // being destroyed, upon which Dispatch drops the transfer.
            XSelectInput(display_, request.requestor, PropertyChangeMask | StructureNotifyMask);
            const long size = static_cast<long>(content->size());
            XChangeProperty(display_, request.requestor, property, atoms_[kIncr], 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(&size), 1);
        } else {
            XChangeProperty(display_, request.requestor, property, type, 8, PropModeReplace, content->data(),
                            static_cast<int>(content->size()));
        }
    } else {
        // Property None is how a selection owner refuses. It covers unknown targets, an empty
        // offer and no offer at all.
        reply.xselection.property = None;
    }
    // Sent after the property is written, since the requestor reads the property as soon as it
    // gets this event.
    XSendEvent(display_, request.requestor, False, NoEventMask, &reply);
    XFlush(display_);
}

// Called for each property change on a watched window. A deletion means the requestor has taken
// the last piece and is ready for the next; the deletion of the INCR property itself brings the
// first one.
void Clipboard_Manager::ContinueOutgoing(XEvent& event) {
    const XPropertyEvent& p = event.xproperty;
    if (p.state != PropertyDelete)
        return;
    auto found = outgoing_.find({p.window, p.atom});
    if (found == outgoing_.end())
        return;
    Outgoing& out = found->second;
    if (out.done) {
        // The requestor took the closing empty piece.
        outgoing_.erase(found);
        // The event mask belongs to the whole window, which may have other transfers running on
        // other properties. It is cleared only after the last of them.
        bool more = false;
        for (const auto& entry : outgoing_)
            more = more || entry.first.first == p.window;
        if (!more)
            XSelectInput(display_, p.window, NoEventMask);
        XFlush(display_);
        return;
    }
    // With a largestPiece_ of at least 1 MiB, 2.5 MiB goes out as 1, 1 and 0.5 MiB, then as a
    // piece of 0 bytes. That empty piece tells the requestor that the content is complete, so done
    // is set by it and not by the last piece with data.
    const size_t n = std::min(std::min(largestPiece_, kIncrementalPiece), out.data->size() - out.offset);
    XChangeProperty(display_, p.window, p.atom, out.type, 8, PropModeReplace, out.data->data() + out.offset,
                    static_cast<int>(n));
    out.offset += n;
    out.done = n == 0;
    XFlush(display_);
}

void Clipboard_Manager::Receive(XEvent& event) {
    // None means that the owner refused the conversion.
    if (event.xselection.property == None || event.xselection.requestor != window_)
        return;
    Bytes received;
    const Atom property = event.xselection.property;
    for (;;) {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, left = 0;
        unsigned char* items = nullptr;
        // Offset and length count 4-byte units, so one read returns up to 262144 bytes: 600000
        // bytes take reads at offsets 0, 65536 and 131072. Although delete is True, the server
        // removes the property only with the read that leaves nothing behind, so the earlier reads
        // don't lose the rest.
        if (XGetWindowProperty(display_, window_, property, static_cast<long>(received.size() / 4), 65536, True,
                               AnyPropertyType, &type, &format, &count, &left, &items) != Success)
            return;
        if (type == None) {
            if (items)
                XFree(items);
            break;
        }
        // Some owners label the list of formats TARGETS instead of ATOM, so both are accepted.
        if (type == atoms_[kTargets] || type == XA_ATOM) {
            if (format == 32)
                ChooseTarget(reinterpret_cast<const unsigned long*>(items), count);
            XFree(items);
            return;
        }
        // The owner will send the content in pieces. The property's value is just a size hint and
        // is not used.
        if (type == atoms_[kIncr]) {
            XFree(items);
            if (!ReceiveIncrementally(received))
                return;
            break;
        }
        AppendItems(received, items, format, count);
        XFree(items);
        // Checked after every read, so memory use stays within one read of the limit even if the
        // property is far larger.
        if (received.size() > kMaxReceived) {
            ORV_LOGGER(log);
            log.Warning("clipboard content above %zu bytes discarded", kMaxReceived);
            return;
        }
        if (left == 0)
            break;
    }
    // ChooseTarget noted the kind when it asked for this content; the event itself is not
    // consulted for it.
    Deliver(receivingKind_, received);
}

// The owner's order decides, as the first known format wins: for TARGETS, text/plain, image/bmp
// the text is fetched and the image is not. With no known format receivingKind_ stays kNone and
// nothing is requested.
void Clipboard_Manager::ChooseTarget(const unsigned long* targets, unsigned long count) {
    receivingKind_ = kNone;
    Atom chosen = None;
    for (unsigned long i = 0; i < count && chosen == None; ++i) {
        const Atom t = targets[i];
        if (IsFileListAtom(t))
            receivingKind_ = kFiles;
        else if (IsTextAtom(t))
            receivingKind_ = kText;
        else if (t == atoms_[kImageBmp])
            receivingKind_ = kImage;
        else
            continue;
        chosen = t;
    }
    if (chosen == None)
        return;
    Time when;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        when = lastTime_;
    }
    // Carries the time of the owner change that started the exchange, the same as the request for
    // TARGETS.
    XConvertSelection(display_, atoms_[kClipboard], chosen, atoms_[kClipboard], window_, when);
    XFlush(display_);
}

namespace {
struct PropertyMatch {
    Window window;
    Atom property;
};
// Accepts deletions as well as new values, so the events caused by our own reads leave the queue
// too; the caller sorts them by state. Xlib calls this with the display locked, so it must not
// call Xlib itself.
Bool IsNewValue(Display*, XEvent* event, XPointer arg) {
    const auto* match = reinterpret_cast<const PropertyMatch*>(arg);
    return event->type == PropertyNotify && event->xproperty.window == match->window &&
           event->xproperty.atom == match->property;
}
}  // namespace

// Runs to the end inside one Dispatch call on the event thread. Events that don't concern this
// property stay queued and are handled afterwards. Returns false if the content has to be
// discarded.
bool Clipboard_Manager::ReceiveIncrementally(Bytes& received) {
    // Reading the INCR property deleted it, which tells the owner to write the first piece. That
    // piece may be there already: deleting the property again here would drop it unread.
    const Atom property = atoms_[kClipboard];
    XFlush(display_);
    received.clear();
    Bytes().swap(received);
    PropertyMatch match{window_, property};
    auto deadline = std::chrono::steady_clock::now() + incrementalStall;
    for (;;) {
        XEvent event;
        if (!XCheckIfEvent(display_, &event, IsNewValue, reinterpret_cast<XPointer>(&match))) {
            // The limit applies to the wait between two pieces, not to the whole transfer: each
            // new value sets a new deadline.
            if (std::chrono::steady_clock::now() > deadline) {
                ORV_LOGGER(log);
                log.Warning("incremental clipboard transfer stalled; %zu bytes discarded", received.size());
                XDeleteProperty(display_, window_, property);
                return false;
            }
            // Wait for the connection to have news; other threads may read it too, so look again soon.
            pollfd p = {ConnectionNumber(display_), POLLIN, 0};
            poll(&p, 1, 10);
            continue;
        }
        if (event.xproperty.state != PropertyNewValue)
            continue;
        deadline = std::chrono::steady_clock::now() + incrementalStall;
        // Read offsets count within the current piece, while received grows over all of them. A 1
        // MiB piece takes four reads of up to 280000 bytes, and the last one deletes the property,
        // which asks the owner for the next piece.
        size_t pieceBytes = 0;
        for (;;) {
            Atom type = None;
            int format = 0;
            unsigned long count = 0, left = 0;
            unsigned char* items = nullptr;
            if (XGetWindowProperty(display_, window_, property, static_cast<long>(pieceBytes / 4), 70000, True, AnyPropertyType, &type, &format,
                                   &count, &left, &items) != Success)
                return false;
            const size_t before = received.size();
            AppendItems(received, items, format, count);
            pieceBytes += received.size() - before;
            if (items)
                XFree(items);
            if (received.size() > kMaxReceived) {
                ORV_LOGGER(log);
            log.Warning("clipboard content above %zu bytes discarded", kMaxReceived);
                XDeleteProperty(display_, window_, property);
                XFlush(display_);
                return false;
            }
            if (left == 0)
                break;
        }
        XFlush(display_);
        // An empty piece is the owner's end mark.
        if (pieceBytes == 0)
            break;
    }
    XDeleteProperty(display_, window_, property);
    XFlush(display_);
    return true;
}

// Calls the user's callbacks on the event thread, so no other clipboard event is handled until
// they return.
void Clipboard_Manager::Deliver(uint32_t kind, Bytes& received) {
    if (received.empty())
        return;
    if (kind == kText) {
        std::string text;
        text.reserve(received.size());
        for (size_t i = 0; i < received.size(); ++i) {
            // Drops the CR of a CR LF pair, so "a\r\nb" arrives as "a\nb"; a CR on its own is
            // kept.
            if (received[i] == '\r' && i + 1 < received.size() && received[i + 1] == '\n')
                continue;
            text += static_cast<char>(received[i]);
        }
        if (onText)
            onText(text);
    } else if (kind == kImage) {
        handle_Bmp(received);
    } else if (kind == kFiles) {
        handle_FileList(received);
    }
}

// Tries the portal first in a portal session and falls back to X11 if SetSelection reports
// failure. After success the X11 offer is emptied, so Answer has no outdated content to give.
void Clipboard_Manager::Offer(uint32_t kind, Bytes content, const char* portalType) {
    if (IsPortalSession() && RemoteDesktopPortal::Instance().SetSelection(portalType, content)) {
        std::lock_guard<std::mutex> guard(mutex_);
        offeredKind_ = kNone;
        offered_.reset();
        return;
    }
    if (!display_)
        return;
    Time when;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // Set before XSetSelectionOwner: a request can reach the event thread right after that
        // call and has to find the new content.
        isOwner_ = true;
        offeredKind_ = kind;
        offered_ = std::make_shared<const Bytes>(std::move(content));
        when = lastTime_;
    }
    // The server ignores a time earlier than the selection's last change, so the time of the
    // latest change seen is used.
    XSetSelectionOwner(display_, atoms_[kClipboard], window_, when);
    XFlush(display_);
}

void Clipboard_Manager::copyText(const std::string& text) {
    // Empty text leaves the current clipboard content in place.
    if (text.empty())
        return;
    Offer(kText, Bytes(text.begin(), text.end()), "UTF8_STRING");
}

void Clipboard_Manager::copyImage(const Image& image) {
    if (image.Width == 0 || image.Height == 0 || !image.Data)
        return;
    if (image.Width < 0 || image.Height < 0) {
        ORV_LOGGER(log);
        log.Warning("%s", "invalid input image");
        // On X11 this still takes over the clipboard: image/bmp is listed as a target, but a
        // request for it is refused because the content is empty.
        Offer(kImage, Bytes(), "image/bmp");
        return;
    }
    Offer(kImage, EncodeBmp(image), "image/bmp");
}

void Clipboard_Manager::copyFiles(const std::vector<std::shared_ptr<File>>& files) {
    if (files.empty())
        return;
    // Only the top-level entry of each file is offered, once. Path "/tmp" with the names
    // "docs/a.txt" and "docs/b.txt" gives the single entry "/tmp/docs"; with an empty name, Path
    // itself is the entry.
    std::set<fs::path> entries;  // ordered element by element
    for (const auto& file : files) {
        if (!file)
            continue;
        const fs::path name(file->Name);
        if (name.empty())
            entries.insert(fs::path(file->Path));
        else
            entries.insert(fs::path(file->Path) / *name.begin());
    }
    std::string list;
    for (const fs::path& entry : entries) {
        if (!list.empty())
            list += '\n';
        list += "file://" + PercentEncoded(entry.string());
    }
    Offer(kFiles, Bytes(list.begin(), list.end()), "text/uri-list");
}

// The portal's counterpart to Receive and Deliver, with the format given by name. PNG is accepted
// only on this way in, and text is passed on with its line breaks unchanged.
void Clipboard_Manager::OnClipboardData(const std::string& mimeType, const std::vector<unsigned char>& data) {
    if (IsTextType(mimeType)) {
        if (onText)
            onText(std::string(data.begin(), data.end()));
    } else if (mimeType == "image/bmp") {
        handle_Bmp(data);
    } else if (mimeType == "image/png") {
        handle_Png(data);
    } else if (mimeType == "text/uri-list" || mimeType == "x-special/gnome-copied-files" ||
               mimeType == "x-special/nautilus-clipboard") {
        handle_FileList(data);
    }
}

}  // namespace Clipboard_Lite
}  // namespace TQ
