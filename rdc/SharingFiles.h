#pragma once

// The sharing side's clipboard and files: the clipboard-and-file peer (rdc/ClipboardFilePeer.h),
// with the sharing side's ways of sending: local clipboard events go to every viewer that takes
// them, a pushed list to the viewers in push mode (frames first), offers and releases to those
// in offer mode, a range request to the viewer asked.

#include <memory>
#include <string>
#include <vector>

#include "desktop/ClipboardManager.h"
#include "rdc/ClipboardFilePeer.h"
#include "rdc/RDCConnection.h"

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
    explicit SharingFiles(RDCServer& server);
    SharingFiles(const SharingFiles&) = delete;
    SharingFiles& operator=(const SharingFiles&) = delete;

    // Starts the local clipboard manager unless one runs.
    void StartClipboard();
    // Ends the running push and the clipboard manager (ClipboardFilePeer::Stop).
    void StopClipboard() { peer_.Stop(); }
    // Forgets the offered lists and removes the folder of received files.
    void Forget();
    std::shared_ptr<TQ::Clipboard_Lite::IClipboard_Manager> Clipboard() const { return peer_.Clipboard(); }

    // At a viewer's end: what the local side waits for from it ends, then (Received) its
    // unfinished list is removed.
    void ViewerEnding(const RDCConnection& connection) { peer_.ConnectionEnding(connection); }
    void ViewerEnded(RDCConnection& connection) { peer_.ConnectionEnded(connection); }

    // The dispatcher's arm for the clipboard and file messages (ClipboardFilePeer::Handles).
    bool Receive(const RDCConnectionPtr& connection, protocol::MessageReader& reader,
                 const protocol::MessageHeader& header) {
        return peer_.Receive(connection, reader, header);
    }

    // Local clipboard events.
    void ClipboardText(const std::string& text);
    void ClipboardImage(const TQ::Clipboard_Lite::Image& image);
    void ClipboardFiles(int listId, const std::vector<std::shared_ptr<TQ::Clipboard_Lite::File>>& files);
    void ClipboardFile(int listId, std::shared_ptr<TQ::Clipboard_Lite::File> file);
    void FileListReleased(int listId);
    void FileRangeRequest(int connectionId, int listId, int fileIndex, unsigned long offset, unsigned long size);

private:
    RDCServer& server_;
    ClipboardFilePeer peer_;
};

}  // namespace rdc
}  // namespace corvane
