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

// ---- the local clipboard ----

void SharingFiles::StartClipboard() {
    if (Clipboard())
        return;
    std::weak_ptr<RDCServer> weak = server_.weak_from_this();
    // The manager opens a display connection: not while capture threads open theirs.
    std::unique_lock<std::recursive_mutex> xlib(sc::XlibConnectionMutex());
    auto manager =
        cl::CreateClipboardConfiguration()
            ->onText([weak](const std::string& text) {
                if (auto self = weak.lock())
                    self->ProcessClipboardChanged(text);
            })
            ->onImage([weak](const cl::Image& image) {
                if (auto self = weak.lock())
                    self->ProcessClipboardChanged(image);
            })
            ->onFiles([weak](int listId, const std::vector<std::shared_ptr<cl::File>>& files) {
                if (auto self = weak.lock())
                    self->ProcessClipboardChanged(listId, files);
            })
            ->onFile([weak](int listId, std::shared_ptr<cl::File> file) {
                if (auto self = weak.lock())
                    self->ProcessClipboardFile(listId, std::move(file));
            })
            ->onFileListReleased([weak](int listId) {
                if (auto self = weak.lock())
                    self->ProcessFileListReleased(listId);
            })
            ->onFileRangeRequest([weak](int connectionId, int listId, int fileIndex, uint64_t offset, size_t size) {
                if (auto self = weak.lock())
                    self->ProcessFileRangeRequest(connectionId, listId, fileIndex, offset, size);
            })
            ->run();
    // Should another Launch have made one meanwhile, this one ends here.
    std::shared_ptr<cl::IClipboard_Manager> none;
    std::atomic_compare_exchange_strong(&clipboard_, &none, manager);
    manager.reset();
}

void SharingFiles::StopClipboard() {
    auto clipboard = std::atomic_exchange(&clipboard_, std::shared_ptr<cl::IClipboard_Manager>());
    auto* manager = dynamic_cast<cl::Clipboard_Manager*>(clipboard.get());
    if (manager && manager->OnEventThread()) {
        // Called from a clipboard callback: the manager cannot end on its own event thread. The
        // thread that ends it is joined by the next stop from elsewhere, or by this part's end.
        {
            std::lock_guard<std::mutex> guard(releaseLock_);
            releaseWaitsFor_ = std::this_thread::get_id();
        }
        releasers_->Start([last = std::move(clipboard), owner = releasers_]() mutable {
            std::lock_guard<std::recursive_mutex> xlib(sc::XlibConnectionMutex());
            last.reset();
        });
    } else {
        if (clipboard) {
            std::lock_guard<std::recursive_mutex> xlib(sc::XlibConnectionMutex());
            clipboard.reset();
        }
        JoinReleases();
    }
    pusher_.Stop();
}

void SharingFiles::JoinReleases() {
    {
        std::lock_guard<std::mutex> guard(releaseLock_);
        if (releaseWaitsFor_ == std::this_thread::get_id())
            return;
    }
    releasers_->Join();
}

void SharingFiles::Forget() {
    {
        std::lock_guard<std::mutex> guard(offeredLock_);
        offeredFiles_.clear();
    }
    std::error_code ec;
    const std::string folder = GetTransferDirectory();
    if (!folder.empty())
        std::filesystem::remove_all(folder, ec);
}

void SharingFiles::ViewerEnding(const RDCConnection& connection) {
    if (auto clipboard = Clipboard())
        clipboard->onRemoteFileData(static_cast<int>(connection.Id), -1, -1, -1, nullptr, 0);
}

void SharingFiles::ViewerEnded(RDCConnection& connection) {
    std::lock_guard<std::mutex> guard(connection.ReceivedLock);
    received::RemoveCurrent(connection);
}

// ---- what viewers send ----

bool SharingFiles::OnCutText(MessageReader& reader, const MessageHeader& header) {
    if (header.Length == 0)
        return true;
    if (!reader.ReadPayload())
        return false;
    if (auto clipboard = Clipboard())
        clipboard->copyText(std::string(reinterpret_cast<const char*>(reader.Payload()), header.Length));
    return true;
}

bool SharingFiles::OnClipboardImage(MessageReader& reader, const MessageHeader& header) {
    if (header.Length == 0)
        return true;
    if (!reader.ReadPayload())
        return false;
    cl::Image image;
    auto clipboard = Clipboard();
    if (clipboard && ReadClipboardImage(header, reader.Payload(), image))
        clipboard->copyImage(image);
    return true;
}

bool SharingFiles::OnFileList(const RDCConnectionPtr& connection, MessageReader& reader,
                              const MessageHeader& header) {
    if (header.Length == 0) {
        std::vector<std::shared_ptr<cl::File>> files;
        {
            std::lock_guard<std::mutex> guard(connection->ReceivedLock);
            files = received::End(*connection);
        }
        auto clipboard = Clipboard();
        if (!files.empty() && clipboard)
            clipboard->copyFiles(files);
        return true;
    }
    if (!reader.ReadPayload())
        return false;
    const std::string name(reinterpret_cast<const char*>(reader.Payload()), header.Length);
    std::lock_guard<std::mutex> guard(connection->ReceivedLock);
    received::Entry(*connection, header.ListId, name);
    return true;
}

bool SharingFiles::OnFileChunk(const RDCConnectionPtr& connection, MessageReader& reader,
                               const MessageHeader& header) {
    return ReceiveFileChunk(*connection, connection->ReceivedLock, reader, header);
}

bool SharingFiles::OnFileOffer(const RDCConnectionPtr& connection, MessageReader& reader,
                               const MessageHeader& header) {
    const bool read = header.Length == 0 || reader.ReadPayload();
    auto clipboard = Clipboard();
    if (read && clipboard) {
        const std::string path =
            header.Length ? std::string(reinterpret_cast<const char*>(reader.Payload()), header.Length)
                          : std::string();
        clipboard->onRemoteFileList(static_cast<int>(connection->Id), static_cast<int>(header.ListId), path,
                                    header.FileSize, header.Flag != 0);
    }
    std::lock_guard<std::mutex> guard(connection->ReceivedLock);
    connection->ReceivedListId = static_cast<int32_t>(header.ListId);
    return true;
}

void SharingFiles::OnFileListRelease(const MessageHeader& header) {
    std::lock_guard<std::mutex> guard(offeredLock_);
    offeredFiles_[static_cast<int>(header.ListId)].clear();
}

void SharingFiles::OnFileRangeRequest(const RDCConnectionPtr& connection, const MessageHeader& header) {
    const uint32_t length = std::min<uint32_t>(header.Length, kMaxRangeData);
    std::shared_ptr<cl::File> file;
    {
        std::lock_guard<std::mutex> guard(offeredLock_);
        auto found = offeredFiles_.find(static_cast<int>(header.ListId));
        if (found != offeredFiles_.end() && header.FileIndex < found->second.size())
            file = found->second[header.FileIndex];
    }
    // A file is read by one request at a time: its position is the file's own.
    RDCServer& server = server_;
    const uint32_t listId = header.ListId, fileIndex = header.FileIndex;
    const uint64_t offset = header.Offset;
    reads_.Post([&server, connection, file, listId, fileIndex, offset, length] {
        BufferPtr answer = FileRangeDataMessage::Build(sharer::FileRangeData, listId, fileIndex, file, offset, length);
        if (answer)
            server.PostSend([connection, answer] { connection->Send(answer->data(), answer->size()); });
    });
    reads_.Drain();
}

bool SharingFiles::OnFileRangeData(const RDCConnectionPtr& connection, MessageReader& reader,
                                   const MessageHeader& header) {
    return DeliverFileRangeData(Clipboard(), connection->Id, reader, header);
}

// ---- local clipboard events ----

void SharingFiles::ClipboardText(const std::string& text) {
    server_.BroadcastMessage(CutTextMessage::Build(sharer::CutText, text), Reachable, false);
}

void SharingFiles::ClipboardImage(const cl::Image& image) {
    server_.BroadcastMessage(ClipboardImageMessage::Build(sharer::ClipboardImage, image), Reachable, false);
}

void SharingFiles::ClipboardFiles(int listId, const std::vector<std::shared_ptr<cl::File>>& files) {
    std::vector<RDCConnectionPtr> targets;
    for (const auto& connection : server_.Viewers())
        if (TakesPushedFiles(connection))
            targets.push_back(connection);
    // Without a viewer that takes pushed files a running push goes on.
    if (targets.empty())
        return;
    std::weak_ptr<RDCServer> weak = server_.weak_from_this();
    FilePusher::Hooks hooks;
    hooks.send = [weak](const BufferPtr& message) {
        if (auto self = weak.lock())
            self->BroadcastMessage(message, TakesPushedFiles, false);
        return true;
    };
    hooks.sendChunk = [weak, targets](const BufferPtr& chunk, uint64_t index, const std::function<bool()>& stopped) {
        ORV_LOGGER(log);
        for (const auto& connection : targets) {
            if (!HasTransport(*connection))
                continue;
            // Frames go first.
            for (;;) {
                auto self = weak.lock();
                if (!self || self->FrameSendsInFlight() == 0 || stopped())
                    break;
                self.reset();
                std::this_thread::sleep_for(std::chrono::milliseconds(FilePusher::kInteractiveWaitMs));
            }
            if (stopped())
                return;
            if (!connection->Send(chunk->data(), chunk->size()))
                log.Debug("ProcessClipboardChanged: send failed");
            if (const int pause = FilePusher::PauseAfterChunk(connection->Quality, index))
                std::this_thread::sleep_for(std::chrono::milliseconds(pause));
        }
    };
    pusher_.Start(sharer::FileList, sharer::FileChunk, static_cast<uint32_t>(listId), files, std::move(hooks));
}

void SharingFiles::ClipboardFile(int listId, std::shared_ptr<cl::File> file) {
    {
        std::lock_guard<std::mutex> guard(offeredLock_);
        offeredFiles_[listId].push_back(file);
    }
    server_.BroadcastMessage(FileOfferMessage::Build(sharer::FileOffer, static_cast<uint32_t>(listId), file, false),
                             TakesOfferedFiles, false);
}

void SharingFiles::FileListReleased(int listId) {
    server_.BroadcastMessage(FileListReleaseMessage::Build(sharer::FileListRelease, static_cast<uint32_t>(listId)),
                             TakesOfferedFiles, false);
}

void SharingFiles::FileRangeRequest(int connectionId, int listId, int fileIndex, unsigned long offset,
                                    unsigned long size) {
    bool found = false;
    auto message = FileRangeRequestMessage::Build(sharer::FileRangeRequest, static_cast<uint32_t>(listId),
                                                  static_cast<uint32_t>(fileIndex), offset,
                                                  static_cast<uint32_t>(std::min<unsigned long>(size, 0xFFFFFFFFul)));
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
