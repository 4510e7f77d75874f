// The viewing session's clipboard and files: the session's clipboard manager and what it
// sends to the sharer, through the clipboard-and-file peer (rdc/ClipboardFilePeer.h) that also
// handles what the sharer sends of its clipboard.
#include "rdc/RDCClientBackend.h"

#include <map>
#include <vector>

#include "common/Core/Logging.h"
#include "rdc/RDCClientBackendParts.h"

using corvane::rdc::utils::BufferPtr;
using corvane::rdc::viewing::HasTransport;

// Connects the local clipboard manager to the session's send methods. The callbacks hold the
// session weakly because files_, which receives them, is a member of that session: a strong
// reference kept there would keep the session alive through itself. Once the session is gone, a
// late callback does nothing and logs nothing.
void RDCClientBackend::StartClipboard() {
    namespace cl = TQ::Clipboard_Lite;
    std::weak_ptr<RDCClientBackend> weak = weak_from_this();
    // Each forwarder logs under its own signature, the callback's, when its send fails.
    corvane::rdc::ClipboardFilePeer::Local local;
    local.text = [weak](const std::string& text) {
        ORV_LOGGER(log);
        auto self = weak.lock();
        if (self && !self->SendClipboardChanged(text))
            log.Warning("SendClipboardChanged(text) failed");
    };
    local.image = [weak](const cl::Image& image) {
        ORV_LOGGER(log);
        auto self = weak.lock();
        if (self && !self->SendClipboardChanged(image))
            log.Warning("SendClipboardChanged(image) failed");
    };
    local.files = [weak](int listId, const std::vector<std::shared_ptr<cl::File>>& files) {
        ORV_LOGGER(log);
        auto self = weak.lock();
        if (self && !self->SendClipboardChanged(listId, files))
            log.Warning("SendClipboardChanged(files) failed");
    };
    local.file = [weak](int listId, std::shared_ptr<cl::File> file) {
        ORV_LOGGER(log);
        auto self = weak.lock();
        if (self && !self->SendFileStream(listId, file, false))
            log.Warning("SendFileStream failed");
    };
    local.released = [weak](int listId) {
        ORV_LOGGER(log);
        auto self = weak.lock();
        if (self && !self->SendFileStreamEnd(listId))
            log.Warning("SendFileStreamEnd failed");
    };
    local.rangeRequest = [weak](int, int listId, int fileIndex, uint64_t offset, size_t size) {
        ORV_LOGGER(log);
        auto self = weak.lock();
        if (self && !self->SendFileRangeRequest(listId, fileIndex, offset, size))
            log.Warning("SendFileRangeRequest failed");
    };
    files_.StartClipboard(local);
}

// Works on one atomically loaded copy, so the connection that was checked is the one returned even
// if connection_ is emptied meanwhile. Its transport can still go away afterwards.
RDCConnectionPtr RDCClientBackend::SendableConnection() const {
    auto connection = std::atomic_load(&connection_);
    return connection && HasTransport(*connection) ? connection : nullptr;
}

// The check comes first so that files_ builds no message when there is nowhere to send it.
bool RDCClientBackend::SendClipboardChanged(const std::string& text) {
    if (!SendableConnection())
        return false;
    return SendMessage(files_.Text(text), true);
}

bool RDCClientBackend::SendClipboardChanged(const TQ::Clipboard_Lite::Image& image) {
    if (!SendableConnection())
        return false;
    return SendMessage(files_.Image(image), true);
}

bool RDCClientBackend::SendClipboardChanged(int listId,
                                            const std::vector<std::shared_ptr<TQ::Clipboard_Lite::File>>& files) {
    auto connection = SendableConnection();
    // Push and offer exclude each other by Mode: with 1 this overload goes on and SendFileStream
    // refuses, with 2 it is the other way round.
    if (!connection || connection->Mode >= 2)
        return false;
    std::weak_ptr<RDCClientBackend> weak = weak_from_this();
    corvane::rdc::FilePusher::Hooks hooks;
    // The push stays on the connection it began with, and checks for a transport before each
    // message because one can be removed midway.
    hooks.send = [connection](const BufferPtr& message) {
        return HasTransport(*connection) && connection->Send(message->data(), message->size());
    };
    hooks.quality = [connection] { return static_cast<int>(connection->Quality); };
    // Nonzero while an interactive message, such as a frame acknowledgement, is leaving. A session
    // that is gone counts as not busy.
    hooks.interactiveBusy = [weak] {
        auto self = weak.lock();
        return self && self->interactiveSends_.load() != 0;
    };
    // Shared by both hooks, so the frontends told of the start are the ones told of the finish,
    // even if a monitor was dropped in between.
    auto frontends = std::make_shared<std::map<uint32_t, std::shared_ptr<RDCClientFrontendBase>>>();
    hooks.started = [weak, frontends] {
        if (auto self = weak.lock())
            *frontends = self->CopyFrontends();
        for (const auto& entry : *frontends)
            entry.second->OnFileTransferStarted();
    };
    hooks.finished = [frontends] {
        for (const auto& entry : *frontends)
            entry.second->OnFileTransferFinished();
        // Lets go of the frontends, which the hook would otherwise keep alive for as long as it
        // exists.
        frontends->clear();
    };
    files_.Push(listId, files, std::move(hooks));
    return true;
}

bool RDCClientBackend::SendFileStream(int listId, TQ::Clipboard_Lite::File::Ptr file, bool flag) {
    // Two files and the closing null file give each frontend start, start, finish.
    for (const auto& entry : CopyFrontends()) {
        if (file)
            entry.second->OnFileTransferStarted();
        else
            entry.second->OnFileTransferFinished();
    }
    auto connection = SendableConnection();
    if (!connection || connection->Mode <= 1)
        return false;
    auto message = files_.Offer(listId, file, flag);
    // Without a message from Offer nothing is sent. Otherwise this sends on the calling thread,
    // not through SendMessage, and returns the connection's own result.
    return message && connection->Send(message->data(), message->size());
}

bool RDCClientBackend::SendFileStreamEnd(int listId) {
    auto connection = SendableConnection();
    if (!connection || connection->Mode <= 1)
        return false;
    // Reached only after the Mode check, so a refused call leaves the list in files_ untouched.
    return SendMessage(files_.Release(listId), false);
}

// Needs a connection with a transport but, unlike offering and releasing, sets no condition on
// Mode.
bool RDCClientBackend::SendFileRangeRequest(int listId, int fileIndex, uint64_t offset, size_t size) {
    if (!SendableConnection())
        return false;
    return SendMessage(files_.RangeRequest(listId, fileIndex, offset, size), false);
}
