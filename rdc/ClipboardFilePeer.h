#pragma once

// The clipboard and files of one side of remote-desktop sessions, the same for the viewing and
// the sharing side: the local clipboard manager, the files offered to the other side (and the
// ranges read from them), the lists pushed to it, and what the other side sends of its
// clipboard: text, pictures, pushed lists written below the transfer folder, offered lists and
// range data handed to the local clipboard. Each side keeps its own way of sending (to its one
// sharer, or to the viewers that take a message); the peer builds the messages with the side's
// types.
//
// Locks: the offered lists are looked up under a lock of their own; a connection's received list
// is decided under that connection's ReceivedLock. No file is opened, read, written or closed
// under either: offered files are read one request at a time in the order asked (a queue of the
// peer), a connection's received files are written in the order decided (the connection's
// ReceivedWork queue), each on the receive thread that drains the queue.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "desktop/ClipboardManager.h"
#include "rdc/OwnedThreads.h"
#include "rdc/RDCConnection.h"
#include "rdc/RDCFileTransfer.h"
#include "rdc/RDCMessageReader.h"
#include "rdc/RDCUtils.h"
#include "rdc/SerialQueue.h"

namespace corvane {
namespace rdc {

class ClipboardFilePeer {
public:
    struct Hooks {
        // Sends the answer to a range request to the connection that asked (off the lock, after
        // the read).
        std::function<void(const RDCConnectionPtr& connection, const utils::BufferPtr& answer)> answer;
        // A received pushed list: an entry arrived; the whole list went to the clipboard.
        std::function<void()> receiving, received;
    };
    // What the local clipboard manager reports, as its configuration takes it.
    struct Local {
        TQ::Clipboard_Lite::TextCallback text;
        TQ::Clipboard_Lite::ImageCallback image;
        TQ::Clipboard_Lite::FilesCallback files;
        TQ::Clipboard_Lite::FileCallback file;
        TQ::Clipboard_Lite::FileListReleasedCallback released;
        TQ::Clipboard_Lite::FileRangeRequestCallback rangeRequest;
    };

    // self is the side this peer sends as (protocol::Sender::Viewer or Sharer). The hooks are
    // called only from calls into the peer, never after its end.
    ClipboardFilePeer(protocol::Sender self, Hooks hooks);
    // Stops the push.
    ~ClipboardFilePeer();
    ClipboardFilePeer(const ClipboardFilePeer&) = delete;
    ClipboardFilePeer& operator=(const ClipboardFilePeer&) = delete;

    // Starts the local clipboard manager with these callbacks unless one runs.
    void StartClipboard(const Local& local);
    // Stops the running push, then lets the clipboard manager go: it ends here, or where its
    // last copy goes (on its event thread once the event handled there is done).
    void Stop();
    std::shared_ptr<TQ::Clipboard_Lite::IClipboard_Manager> Clipboard() const { return std::atomic_load(&clipboard_); }

    // Whether the message kind is one of the peer's: the clipboard, files and the file mode.
    static bool Handles(protocol::MessageKind kind);
    // The dispatcher's arm for such a message from the connection; false when the stream is broken.
    bool Receive(const RDCConnectionPtr& connection, protocol::MessageReader& reader,
                 const protocol::MessageHeader& header);
    // The local clipboard stops waiting for what the connection would have sent (at its end).
    void ConnectionEnding(const RDCConnection& connection);
    // Removes the connection's unfinished received list (at its end); returns once it is gone.
    void ConnectionEnded(RDCConnection& connection);
    // Forgets the offered lists.
    void ForgetOffers();

    // Messages of the local clipboard with the side's types.
    utils::BufferPtr Text(const std::string& text) const;
    utils::BufferPtr Image(const TQ::Clipboard_Lite::Image& image) const;
    // Keeps the file (a null one ends the list) for the range requests of the other side and
    // returns its offer.
    utils::BufferPtr Offer(int listId, std::shared_ptr<TQ::Clipboard_Lite::File> file, bool flag);
    utils::BufferPtr Release(int listId) const;
    // A size beyond 32 bits asks for the most a request can.
    utils::BufferPtr RangeRequest(int listId, int fileIndex, uint64_t offset, uint64_t size) const;
    // Pushes the list (FilePusher::Start with the side's types), stopping a running push first.
    void Push(int listId, std::vector<std::shared_ptr<TQ::Clipboard_Lite::File>> files, FilePusher::Hooks hooks);

private:
    bool OnCutText(protocol::MessageReader& reader, const protocol::MessageHeader& header);
    bool OnClipboardImage(protocol::MessageReader& reader, const protocol::MessageHeader& header);
    bool OnFileList(const RDCConnectionPtr& connection, protocol::MessageReader& reader,
                    const protocol::MessageHeader& header);
    bool OnFileChunk(const RDCConnectionPtr& connection, protocol::MessageReader& reader,
                     const protocol::MessageHeader& header);
    bool OnFileOffer(const RDCConnectionPtr& connection, protocol::MessageReader& reader,
                     const protocol::MessageHeader& header);
    void OnFileRangeRequest(const RDCConnectionPtr& connection, const protocol::MessageHeader& header);
    bool OnFileRangeData(const RDCConnectionPtr& connection, protocol::MessageReader& reader,
                         const protocol::MessageHeader& header);
    // The message type of the side: the viewing side's or the sharing side's.
    uint8_t TypeOf(uint8_t viewerType, uint8_t sharerType) const;

    const bool sharer_;  // sends the sharing side's types
    const Hooks hooks_;
    std::shared_ptr<TQ::Clipboard_Lite::IClipboard_Manager> clipboard_;  // atomic loads and stores only

    std::mutex offeredLock_;
    std::map<int, std::vector<std::shared_ptr<TQ::Clipboard_Lite::File>>> offered_;  // under offeredLock_
    SerialQueue reads_;  // range reads of offered files, in the order requested
    FilePusher pusher_;
};

}  // namespace rdc
}  // namespace corvane
