#pragma once

// The sharing side's clipboard and files: the local clipboard manager and its events, the file
// lists pushed to viewers or offered to them (and the ranges read from offered files), and what
// viewers send of their clipboards: text, pictures, pushed lists written below the transfer
// folder, offered lists handed to the local clipboard. File reads and writes run after the
// locks that pick the file: offered files are read one request at a time in the order asked, a
// viewer's pushed list is written under that viewer's own lock.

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
#include "rdc/SerialQueue.h"

class RDCServer;

namespace corvane {
namespace rdc {
namespace protocol {
class MessageReader;
struct MessageHeader;
}  // namespace protocol

class SharingFiles {
public:
    // The server sends for it; it outlives this part.
    explicit SharingFiles(RDCServer& server) : server_(server) {}
    ~SharingFiles() { JoinReleases(); }
    SharingFiles(const SharingFiles&) = delete;
    SharingFiles& operator=(const SharingFiles&) = delete;

    // Starts the local clipboard manager unless one runs.
    void StartClipboard();
    // Ends the clipboard manager (on a thread of this part's own when called on the manager's
    // event thread, which it cannot end on) and the running push.
    void StopClipboard();
    // Forgets the offered lists and removes the folder of received files.
    void Forget();
    std::shared_ptr<TQ::Clipboard_Lite::IClipboard_Manager> Clipboard() const {
        return std::atomic_load(&clipboard_);
    }

    // At a viewer's end: what the local side waits for from it ends, then (Received) its
    // unfinished list is removed.
    void ViewerEnding(const RDCConnection& connection);
    void ViewerEnded(RDCConnection& connection);

    // Arms of the dispatcher; false when the stream is broken.
    bool OnCutText(protocol::MessageReader& reader, const protocol::MessageHeader& header);
    bool OnClipboardImage(protocol::MessageReader& reader, const protocol::MessageHeader& header);
    bool OnFileList(const RDCConnectionPtr& connection, protocol::MessageReader& reader,
                    const protocol::MessageHeader& header);
    bool OnFileChunk(const RDCConnectionPtr& connection, protocol::MessageReader& reader,
                     const protocol::MessageHeader& header);
    bool OnFileOffer(const RDCConnectionPtr& connection, protocol::MessageReader& reader,
                     const protocol::MessageHeader& header);
    void OnFileListRelease(const protocol::MessageHeader& header);
    void OnFileRangeRequest(const RDCConnectionPtr& connection, const protocol::MessageHeader& header);
    bool OnFileRangeData(const RDCConnectionPtr& connection, protocol::MessageReader& reader,
                         const protocol::MessageHeader& header);

    // Local clipboard events.
    void ClipboardText(const std::string& text);
    void ClipboardImage(const TQ::Clipboard_Lite::Image& image);
    void ClipboardFiles(int listId, const std::vector<std::shared_ptr<TQ::Clipboard_Lite::File>>& files);
    void ClipboardFile(int listId, std::shared_ptr<TQ::Clipboard_Lite::File> file);
    void FileListReleased(int listId);
    void FileRangeRequest(int connectionId, int listId, int fileIndex, unsigned long offset, unsigned long size);

private:
    RDCServer& server_;
    std::shared_ptr<TQ::Clipboard_Lite::IClipboard_Manager> clipboard_;  // atomic loads and stores only
    // Ends of a clipboard manager met on its event thread. Such an end waits for that thread, so
    // that thread never joins it: each one holds the set, which ends on it when this part ended
    // on that event thread.
    std::shared_ptr<OwnedThreads> releasers_ = std::make_shared<OwnedThreads>();
    std::mutex releaseLock_;
    std::thread::id releaseWaitsFor_;  // under releaseLock_
    // Joins the ends of managers unless the calling thread is the one they wait for.
    void JoinReleases();

    std::mutex offeredLock_;
    std::map<int, std::vector<std::shared_ptr<TQ::Clipboard_Lite::File>>> offeredFiles_;  // under offeredLock_
    SerialQueue reads_;  // range reads of offered files, in the order requested
    FilePusher pusher_;
};

}  // namespace rdc
}  // namespace corvane
