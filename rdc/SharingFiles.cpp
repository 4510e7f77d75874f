/*
 * Connects the clipboard-and-file peer to the server's viewers. Local clipboard events are handed
 * to the server through weak pointers, and the methods here have the peer build a message and
 * broadcast it to the viewers a predicate selects. A pushed file list works differently: its
 * viewers are chosen once, and the peer then sends through two hooks that share and shrink that
 * list. A range request goes to a single viewer, and is answered locally with no data when that
 * viewer cannot be found.
 */
#include "rdc/SharingFiles.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <thread>

#include "common/Core/Logging.h"
#include "desktop/FrameProcessor.h"
#include "desktop/ScreenCapture.h"
#include "rdc/RDCMessageReader.h"
#include "rdc/RDCMessages.h"
#include "rdc/RDCServer.h"
#include "rdc/SharingViewers.h"

namespace cl = TQ::Clipboard_Lite;
namespace sc = TQ::Screen_Capture;

namespace corvane {
namespace rdc {

using namespace protocol;
using utils::BufferPtr;
using viewers::HasTransport;
using viewers::Reachable;
using viewers::TakesOfferedFiles;
using viewers::TakesPushedFiles;

SharingFiles::SharingFiles(RDCServer& server)
    : server_(server),
      peer_(Sender::Sharer, [&server] {
          ClipboardFilePeer::Hooks hooks;
          // The posted operation shares ownership of the connection and the buffer, so both live
          // until it has run. A failed Send is not acted on here.
          hooks.answer = [&server](const RDCConnectionPtr& connection, const BufferPtr& answer) {
              server.PostSend([connection, answer] { connection->Send(answer->data(), answer->size()); });
          };
          return hooks;
      }()) {}

void SharingFiles::StartClipboard() {
    if (Clipboard())
        return;
    // The callbacks hold the server weakly, so the clipboard manager does not keep it alive, and
    // an event that comes after the server's end does nothing.
    std::weak_ptr<RDCServer> weak = server_.weak_from_this();
    ClipboardFilePeer::Local local;
    local.text = [weak](const std::string& text) {
        if (auto self = weak.lock())
            self->ProcessClipboardChanged(text);
    };
    local.image = [weak](const cl::Image& image) {
        if (auto self = weak.lock())
            self->ProcessClipboardChanged(image);
    };
    local.files = [weak](int listId, const std::vector<std::shared_ptr<cl::File>>& files) {
        if (auto self = weak.lock())
            self->ProcessClipboardChanged(listId, files);
    };
    local.file = [weak](int listId, std::shared_ptr<cl::File> file) {
        if (auto self = weak.lock())
            self->ProcessClipboardFile(listId, std::move(file));
    };
    local.released = [weak](int listId) {
        if (auto self = weak.lock())
            self->ProcessFileListReleased(listId);
    };
    local.rangeRequest = [weak](int connectionId, int listId, int fileIndex, uint64_t offset, size_t size) {
        if (auto self = weak.lock())
            self->ProcessFileRangeRequest(connectionId, listId, fileIndex, offset, size);
    };
    peer_.StartClipboard(local);
}

void SharingFiles::Forget() {
    peer_.ForgetOffers();
    std::error_code ec;
    // An empty name means there is no folder to remove. File system errors go into ec and are
    // ignored, so a file that cannot be deleted does not stop the caller.
    const std::string folder = GetTransferDirectory();
    if (!folder.empty())
        std::filesystem::remove_all(folder, ec);
}

// ---- local clipboard events ----

void SharingFiles::ClipboardText(const std::string& text) {
    server_.BroadcastMessage(peer_.Text(text), Reachable, false);
}

void SharingFiles::ClipboardImage(const cl::Image& image) {
    server_.BroadcastMessage(peer_.Image(image), Reachable, false);
}

void SharingFiles::ClipboardFiles(int listId, const std::vector<std::shared_ptr<cl::File>>& files) {
    // Chosen once for the whole push: a viewer that joins later gets nothing of this list.
    std::vector<RDCConnectionPtr> viewers;
    for (const auto& connection : server_.Viewers())
        if (TakesPushedFiles(connection))
            viewers.push_back(connection);
    // Without a viewer that takes pushed files a running push goes on.
    if (viewers.empty())
        return;
    // The viewers the push goes to. One that misses a message of it gets nothing more of it, not
    // even the end, so that it never takes a list with a file cut short for whole; the push stops
    // once none is left. Used by the push thread only.
    auto targets = std::make_shared<std::vector<RDCConnectionPtr>>(std::move(viewers));
    std::weak_ptr<RDCServer> weak = server_.weak_from_this();
    FilePusher::Hooks hooks;
    // Returns false when the server is gone or no target is left. With three targets of which one
    // fails, two remain and the result is true.
    hooks.send = [weak, targets](const BufferPtr& message) {
        auto self = weak.lock();
        if (!self)
            return false;
        for (auto it = targets->begin(); it != targets->end();) {
            // A copy, because erase destroys the vector's own pointer while Fail still needs the
            // connection.
            const RDCConnectionPtr connection = *it;
            if (!HasTransport(*connection)) {
                it = targets->erase(it);  // ending by itself
                continue;
            }
            // A viewer gone to offered files meanwhile takes no entry.
            if (connection->Mode >= 2 || connection->Send(message->data(), message->size())) {
                ++it;
                continue;
            }
            it = targets->erase(it);
            // As a broadcast does: the failing viewer ends.
            self->Fail(connection, "send failed");
        }
        return !targets->empty();
    };
    // Serves the viewers one after another, and waits anew before each until no frame send is in
    // flight. A server that is gone ends only the wait; the chunk is still sent over the
    // connection.
    hooks.sendChunk = [weak, targets, listId](const BufferPtr& chunk, uint64_t index,
                                              const std::function<bool()>& stopped) {
        ORV_LOGGER(log);
        for (auto it = targets->begin(); it != targets->end();) {
            const RDCConnectionPtr connection = *it;
            if (HasTransport(*connection)) {
                // Frames go first.
                for (;;) {
                    auto self = weak.lock();
                    if (!self || self->FrameSendsInFlight() == 0 || stopped())
                        break;
                    // Let go before sleeping, so that the waiting push thread does not keep the
                    // server alive.
                    self.reset();
                    std::this_thread::sleep_for(std::chrono::milliseconds(FilePusher::kInteractiveWaitMs));
                }
                // A stop is no lost viewer: the targets stay as they are and the result is true.
                if (stopped())
                    return true;
                if (connection->Send(chunk->data(), chunk->size())) {
                    // The pause follows each viewer's own quality, and 0 means none. It holds up
                    // the viewers after this one too: with three targets, one chunk can bring
                    // three pauses.
                    if (const int pause = FilePusher::PauseAfterChunk(connection->Quality, index))
                        std::this_thread::sleep_for(std::chrono::milliseconds(pause));
                    ++it;
                    continue;
                }
            }
            // Reached without a transport as well as after a failed Send. Unlike the hook above,
            // this one only drops the viewer from the push and does not call Fail.
            log.Warning("pushed list %d: a chunk could not be sent to viewer %u; the list goes no further there",
                        listId, connection->Id);
            it = targets->erase(it);
        }
        return !targets->empty();
    };
    peer_.Push(listId, files, std::move(hooks));
}

// The peer takes over the file and builds the offer; the content is not sent here.
void SharingFiles::ClipboardFile(int listId, std::shared_ptr<cl::File> file) {
    server_.BroadcastMessage(peer_.Offer(listId, std::move(file), false), TakesOfferedFiles, false);
}

void SharingFiles::FileListReleased(int listId) {
    server_.BroadcastMessage(peer_.Release(listId), TakesOfferedFiles, false);
}

void SharingFiles::FileRangeRequest(int connectionId, int listId, int fileIndex, unsigned long offset,
                                    unsigned long size) {
    // The predicate both picks the viewer and reports through found that it exists, so it must
    // have run by the time BroadcastMessage returns. found says that the viewer was selected, not
    // that the send succeeded.
    bool found = false;
    auto message = peer_.RangeRequest(listId, fileIndex, offset, size);
    server_.BroadcastMessage(
        message,
        [&found, connectionId](const std::shared_ptr<RDCConnection>& c) {
            if (!HasTransport(*c) || c->Id != static_cast<uint32_t>(connectionId))
                return false;
            found = true;
            return true;
        },
        false);
    if (found)
        return;
    // Nobody will answer: the requester must not wait.
    if (auto clipboard = Clipboard())
        clipboard->onRemoteFileData(connectionId, listId, fileIndex, offset, nullptr, 0);
}

}  // namespace rdc
}  // namespace corvane
