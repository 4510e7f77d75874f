#pragma once

// The local clipboard of a remote-desktop session: what the peer sent is offered on the X11
// CLIPBOARD selection (or, in a portal session, through the portal clipboard first), and what
// other local programs copy there is reported through the callbacks. The manager owns an X
// connection and a hidden window of its own; its event thread answers requests, receives
// content and fires the callbacks. Diagnostics go to standard output.
//
// A manager owned by shared pointers may end on its own event thread (a callback's copy was its
// last reference): the event thread holds it while it handles an event, so it ends there only
// between two events, and that thread is then joined elsewhere (orvandel::Core::OwnedThreads).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/Core/OwnedThreads.h"
#include "desktop/ClipboardFile.h"
#include "desktop/RemoteDesktopPortal.h"

typedef struct _XDisplay Display;
union _XEvent;

namespace TQ {
namespace Clipboard_Lite {

using TextCallback = std::function<void(const std::string& text)>;
using ImageCallback = std::function<void(const Image& image)>;
using FilesCallback = std::function<void(int listId, const std::vector<std::shared_ptr<File>>& files)>;
using FileCallback = std::function<void(int listId, std::shared_ptr<File> file)>;
using FileListReleasedCallback = std::function<void(int listId)>;
using FileRangeRequestCallback = std::function<void(int, int, int, uint64_t, size_t)>;

class IClipboard_Manager {
public:
    virtual ~IClipboard_Manager() = default;
    // Offer content on the local clipboard; callable from any thread.
    virtual void copyText(const std::string& text) = 0;
    virtual void copyImage(const Image& image) = 0;
    virtual void copyFiles(const std::vector<std::shared_ptr<File>>& files) = 0;
    // Remote offers and range data; nothing to do where files only arrive pushed.
    virtual void onRemoteFileList(int connectionId, int listId, const std::string& path, uint64_t size,
                                  bool flag) = 0;
    virtual void fileTransferHook() = 0;
    virtual void onRemoteFileData(int connectionId, int listId, int fileIndex, uint64_t offset,
                                  const std::shared_ptr<unsigned char[]>& data, size_t size) = 0;
};

class Clipboard_Manager;

class IClipboard_Configuration {
public:
    virtual ~IClipboard_Configuration() = default;
    // Each moves the callback into the manager and returns a configuration over it, so calls chain.
    virtual std::shared_ptr<IClipboard_Configuration> onText(const TextCallback& callback) = 0;
    virtual std::shared_ptr<IClipboard_Configuration> onImage(const ImageCallback& callback) = 0;
    virtual std::shared_ptr<IClipboard_Configuration> onFiles(const FilesCallback& callback) = 0;
    virtual std::shared_ptr<IClipboard_Configuration> onFile(const FileCallback& callback) = 0;
    virtual std::shared_ptr<IClipboard_Configuration> onFileListReleased(
        const FileListReleasedCallback& callback) = 0;
    virtual std::shared_ptr<IClipboard_Configuration> onFileRangeRequest(
        const FileRangeRequestCallback& callback) = 0;
    // Starts the manager (once) and returns it.
    virtual std::shared_ptr<IClipboard_Manager> run() = 0;
};

class Clipboard_Configuration : public IClipboard_Configuration {
public:
    explicit Clipboard_Configuration(std::shared_ptr<Clipboard_Manager> manager) : manager_(std::move(manager)) {}
    std::shared_ptr<IClipboard_Configuration> onText(const TextCallback& callback) override;
    std::shared_ptr<IClipboard_Configuration> onImage(const ImageCallback& callback) override;
    std::shared_ptr<IClipboard_Configuration> onFiles(const FilesCallback& callback) override;
    std::shared_ptr<IClipboard_Configuration> onFile(const FileCallback& callback) override;
    std::shared_ptr<IClipboard_Configuration> onFileListReleased(const FileListReleasedCallback& callback) override;
    std::shared_ptr<IClipboard_Configuration> onFileRangeRequest(const FileRangeRequestCallback& callback) override;
    std::shared_ptr<IClipboard_Manager> run() override;

private:
    std::shared_ptr<Clipboard_Manager> manager_;
};

// A manager over the default display and a configuration to set its callbacks.
std::shared_ptr<IClipboard_Configuration> CreateClipboardConfiguration();

class Clipboard_Manager : public IClipboard_Manager,
                          public RemoteDesktopPortal::ClipboardDelegate,
                          public std::enable_shared_from_this<Clipboard_Manager> {
public:
    // Received content above this size is discarded.
    static constexpr size_t kMaxReceived = size_t(256) << 20;
    // An incremental transfer with no news for this long is given up.
    static constexpr std::chrono::nanoseconds kIncrementalStall{10999999999LL};

    // Opens the default display (none: only the portal path works) and makes the hidden window.
    Clipboard_Manager();
    // Ends the event thread and closes the display; on the event thread itself it does not wait
    // for that thread, which returns once the manager has ended.
    ~Clipboard_Manager() override;
    Clipboard_Manager(const Clipboard_Manager&) = delete;
    Clipboard_Manager& operator=(const Clipboard_Manager&) = delete;

    // Joins the portal session's clipboard and starts the event thread; once only.
    void run();
    // True on the event thread, where the callbacks run.
    bool OnEventThread() const { return std::this_thread::get_id() == eventThreadId_.load(); }

    void copyText(const std::string& text) override;
    // Offered as a BMP file.
    void copyImage(const Image& image) override;
    // Offered as a list of "file://" URIs, one per top-level item, percent-encoded.
    void copyFiles(const std::vector<std::shared_ptr<File>>& files) override;
    void onRemoteFileList(int, int, const std::string&, uint64_t, bool) override {}
    void fileTransferHook() override {}
    void onRemoteFileData(int, int, int, uint64_t, const std::shared_ptr<unsigned char[]>&, size_t) override {}

    // Content read from the portal clipboard.
    void OnClipboardData(const std::string& mimeType, const std::vector<unsigned char>& data) override;

    // A copied file list ("file://" URIs, one a line; the GNOME and Nautilus forms too) with a
    // new list id: onFile for every file found, copied directories walked, then onFile with
    // null and onFiles with the whole list; nothing when no file is found.
    void handle_FileList(const std::vector<unsigned char>& list);
    // A BMP file: onImage when it decodes.
    void handle_Bmp(const std::vector<unsigned char>& bmp);
    // A PNG file: onImage when it decodes whole.
    void handle_Png(const std::vector<unsigned char>& png);

    // Set before run.
    TextCallback onText;
    ImageCallback onImage;
    FilesCallback onFiles;
    FileCallback onFile;
    FileListReleasedCallback onFileListReleased;
    FileRangeRequestCallback onFileRangeRequest;
    // How long an incremental receive may stall; set before run.
    std::chrono::nanoseconds incrementalStall = kIncrementalStall;

private:
    enum Kind : uint32_t { kNone = 0, kText = 1, kImage = 2, kFiles = 3 };
    enum AtomIndex {
        kTargets, kClipboard, kTextUtf8Upper, kTextUtf8Lower, kTextPlain, kTextAtom, kCompoundText, kUtf8String,
        kImageBmp, kUriList, kGnomeFiles, kNautilusFiles, kKdeCut, kIncr, kAtomCount
    };
    using Bytes = std::vector<unsigned char>;
    // An outgoing incremental transfer to one requestor's property.
    struct Outgoing {
        std::shared_ptr<const Bytes> data;
        size_t offset = 0;
        unsigned long type = 0;
        bool done = false;  // the closing empty piece is written
    };

    // The event thread of the manager at self; owner is empty when no shared pointer owns it
    // (then it ends only on another thread).
    static void EventLoop(Clipboard_Manager* self, std::weak_ptr<Clipboard_Manager> owner);
    void Dispatch(_XEvent& event);
    void Answer(_XEvent& event);
    void Receive(_XEvent& event);
    void ChooseTarget(const unsigned long* targets, unsigned long count);
    // The incremental content into received; false when it stalled or grew too large.
    bool ReceiveIncrementally(Bytes& received);
    void Deliver(uint32_t kind, Bytes& received);
    void ContinueOutgoing(_XEvent& event);
    void Offer(uint32_t kind, Bytes content, const char* portalType);
    bool IsTextAtom(unsigned long atom) const;
    bool IsFileListAtom(unsigned long atom) const;

    orvandel::Core::OwnedThreads eventThread_;
    std::atomic<std::thread::id> eventThreadId_{};
    Display* display_ = nullptr;
    unsigned long window_ = 0;
    RemoteDesktopPortal::ClipboardDelegate* delegateHandle_ = nullptr;
    int xfixesEventBase_ = -1;
    unsigned long atoms_[kAtomCount] = {};
    size_t largestPiece_ = 0;  // bytes one property write may hold

    std::mutex mutex_;  // guards the fields below
    unsigned long lastTime_ = 0;   // time of the last ownership change seen
    unsigned long lastOwner_ = 0;  // and the window it went to
    bool isOwner_ = false;
    std::shared_ptr<const Bytes> offered_;  // the content offered over X11
    uint32_t offeredKind_ = kNone;

    uint32_t receivingKind_ = kNone;  // event thread only
    std::map<std::pair<unsigned long, unsigned long>, Outgoing> outgoing_;  // event thread only
    bool running_ = false;
};

}  // namespace Clipboard_Lite
}  // namespace TQ
