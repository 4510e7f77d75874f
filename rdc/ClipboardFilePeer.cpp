/*
 * Carries clipboard content and files between the local clipboard manager and the other side of a
 * session, in both directions. Incoming messages enter through Receive, which hands each kind to a
 * handler that reads the payload and passes it to the clipboard, to the connection's queue of file
 * writes or to the peer's queue of file reads. Outgoing content is only built here as buffers for
 * the caller to send, except pushed lists, which the pusher runs. The handlers decide under a lock
 * and do the file work after releasing it. Files stored by Offer are what later range requests
 * read, until the list is released or forgotten.
 */
#include "rdc/ClipboardFilePeer.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "common/Core/Logging.h"
#include "desktop/FrameProcessor.h"
#include "rdc/RDCMessages.h"

namespace cl = TQ::Clipboard_Lite;

namespace corvane {
namespace rdc {

using namespace protocol;
using utils::BufferPtr;

ClipboardFilePeer::ClipboardFilePeer(Sender self, Hooks hooks)
    : sharer_(self == Sender::Sharer), hooks_(std::move(hooks)) {}

// Callers pass both candidate types and the side fixed at construction picks one, so no builder
// below tests the side itself.
uint8_t ClipboardFilePeer::TypeOf(uint8_t viewerType, uint8_t sharerType) const {
    return sharer_ ? sharerType : viewerType;
}

ClipboardFilePeer::~ClipboardFilePeer() {
    pusher_.Stop();
}

// ---- the local clipboard manager ----

void ClipboardFilePeer::StartClipboard(const Local& local) {
    // A cheap way out, not a guarantee: two threads can both pass it, and the exchange at the end
    // decides which manager stays.
    if (Clipboard())
        return;
    // The manager opens a display connection: not while capture threads open theirs.
    std::unique_lock<std::recursive_mutex> xlib(TQ::Screen_Capture::XlibConnectionMutex());
    auto manager = cl::CreateClipboardConfiguration()
                       ->onText(local.text)
                       ->onImage(local.image)
                       ->onFiles(local.files)
                       ->onFile(local.file)
                       ->onFileListReleased(local.released)
                       ->onFileRangeRequest(local.rangeRequest)
                       ->run();
    // Should another start have made one meanwhile, this one ends here.
    std::shared_ptr<cl::IClipboard_Manager> none;
    // Stores the manager only while clipboard_ is still null. If it is not, the exchange writes
    // the current pointer into none and leaves clipboard_ as it was.
    std::atomic_compare_exchange_strong(&clipboard_, &none, manager);
    // Drops this function's reference while the Xlib lock is still held, so a manager that was not
    // stored does not outlive the lock through it.
    manager.reset();
}

void ClipboardFilePeer::Stop() {
    pusher_.Stop();
    // Taking the pointer out in one step means that of two concurrent stops only one gets the
    // manager. Later calls to Clipboard() give null, while a handler that already holds a copy can
    // finish with it.
    auto clipboard = std::atomic_exchange(&clipboard_, std::shared_ptr<cl::IClipboard_Manager>());
    if (clipboard) {
        // The same lock as at the start, so this reference is not dropped while a capture thread
        // opens its display connection.
        std::lock_guard<std::recursive_mutex> xlib(TQ::Screen_Capture::XlibConnectionMutex());
        clipboard.reset();
    }
}

// ---- what the other side sends ----

bool ClipboardFilePeer::Handles(MessageKind kind) {
    // Keep this list in step with the switch in Receive: a kind accepted here but not handled
    // there falls to its default, which reports success without reading any payload.
    switch (kind) {
        case MessageKind::CutText:
        case MessageKind::ClipboardImage:
        case MessageKind::FileList:
        case MessageKind::FileChunk:
        case MessageKind::FileOffer:
        case MessageKind::FileListRelease:
        case MessageKind::FileRangeRequest:
        case MessageKind::FileRangeData:
        case MessageKind::FilesPushed:
        case MessageKind::FilesOffered:
            return true;
        default:
            return false;
    }
}

bool ClipboardFilePeer::Receive(const RDCConnectionPtr& connection, MessageReader& reader,
                                const MessageHeader& header) {
    // False comes only from a payload that could not be read. Content that is ignored or refused
    // still gives true, so the session goes on.
    switch (header.Kind) {
        case MessageKind::CutText:
            return OnCutText(reader, header);
        case MessageKind::ClipboardImage:
            return OnClipboardImage(reader, header);
        case MessageKind::FileList:
            return OnFileList(connection, reader, header);
        case MessageKind::FileChunk:
            return OnFileChunk(connection, reader, header);
        case MessageKind::FileOffer:
            return OnFileOffer(connection, reader, header);
        case MessageKind::FileListRelease: {
            // Releasing an unknown list does nothing. A read already queued holds its own
            // reference to the file, so erasing the list does not take the file from it.
            std::lock_guard<std::mutex> guard(offeredLock_);
            offered_.erase(static_cast<int>(header.ListId));
            return true;
        }
        case MessageKind::FileRangeRequest:
            OnFileRangeRequest(connection, header);
            return true;
        case MessageKind::FileRangeData:
            return OnFileRangeData(connection, reader, header);
        case MessageKind::FilesPushed:
            // The mode belongs to the connection, and the later of the two mode messages wins.
            connection->Mode = 1;
            return true;
        case MessageKind::FilesOffered:
            connection->Mode = 2;
            return true;
        default:
            return true;
    }
}

bool ClipboardFilePeer::OnCutText(MessageReader& reader, const MessageHeader& header) {
    if (header.Length == 0)
        return true;
    // Read before looking for a clipboard manager, so the payload is taken off the stream even
    // when there is nobody to give it to.
    if (!reader.ReadPayload())
        return false;
    if (auto clipboard = Clipboard())
        clipboard->copyText(std::string(reinterpret_cast<const char*>(reader.Payload()), header.Length));
    return true;
}

bool ClipboardFilePeer::OnClipboardImage(MessageReader& reader, const MessageHeader& header) {
    if (header.Length == 0)
        return true;
    if (!reader.ReadPayload())
        return false;
    cl::Image image;
    auto clipboard = Clipboard();
    // A picture that cannot be read from the payload is dropped without ending the connection.
    if (clipboard && ReadClipboardImage(header, reader.Payload(), image))
        clipboard->copyImage(image);
    return true;
}

bool ClipboardFilePeer::OnFileList(const RDCConnectionPtr& connection, MessageReader& reader,
                                   const MessageHeader& header) {
    RDCConnection& c = *connection;
    // An empty message ends the list; one with a payload names its next entry.
    if (header.Length == 0) {
        std::vector<std::shared_ptr<cl::File>> files;
        {
            std::lock_guard<std::mutex> guard(c.ReceivedLock);
            // Deciding and posting happen under one hold of the lock, so the queue's order is the
            // order of the decisions. DecideEnd also fills files, which stays empty when there is
            // nothing to hand over.
            c.ReceivedWork.Post(received::DecideEnd(c, files));
        }
        // The list goes on once every write decided before its end is done and its files are closed.
        c.ReceivedWork.Flush();
        if (files.empty())
            return true;
        // A file cut short (a write failed) must not be taken for received.
        bool whole = true;
        // Runs through all files instead of stopping at the first failure, so each incomplete one
        // is logged. One failure withholds the whole list: with three files and one cut short,
        // none reaches the clipboard.
        for (const auto& file : files) {
            if (!file->Failed())
                continue;
            whole = false;
            ORV_LOGGER(log);
            log.Warning("received file '%s' of list %u is incomplete; the list is not handed to the clipboard",
                        file->Name.c_str(), header.ListId);
        }
        if (!whole)
            return true;
        if (auto clipboard = Clipboard())
            clipboard->copyFiles(files);
        if (hooks_.received)
            hooks_.received();
        return true;
    }
    if (!reader.ReadPayload())
        return false;
    const std::string name(reinterpret_cast<const char*>(reader.Payload()), header.Length);
    const std::string directory = received::ListDirectory(header.ListId);
    {
        std::lock_guard<std::mutex> guard(c.ReceivedLock);
        c.ReceivedWork.Post(received::DecideEntry(c, header.ListId, name, directory));
    }
    // Drained after the lock is released, so the file work of the entry does not hold up other
    // decisions on this connection.
    c.ReceivedWork.Drain();
    if (hooks_.receiving)
        hooks_.receiving();
    return true;
}

bool ClipboardFilePeer::OnFileChunk(const RDCConnectionPtr& connection, MessageReader& reader,
                                    const MessageHeader& header) {
    if (header.Length == 0)
        return true;
    // Taken as a shared buffer because the posted write may run on another receive thread after
    // this call has returned.
    BufferPtr data = reader.ReadPayloadBuffer();
    if (!data)
        return false;
    RDCConnection& c = *connection;
    {
        std::lock_guard<std::mutex> guard(c.ReceivedLock);
        // The target is fixed now, in the order of arrival, and the write keeps it even if a later
        // entry becomes current before it runs. A chunk without a target is dropped.
        if (auto file = received::ChunkTarget(c, header.ListId))
            c.ReceivedWork.Post([file, data] {
                // A failed write does not break the stream; it is logged here, and the end of the
                // list checks each file for failure.
                if (!file->Write(reinterpret_cast<const char*>(data->data()), static_cast<int64_t>(data->size()))) {
                    ORV_LOGGER(log);
                    log.Warning("WriteChunk failed: '%s'", file->Name.c_str());
                }
            });
    }
    // Written here unless another receive thread of the connection is writing: that one
    // writes this chunk too, after its own.
    c.ReceivedWork.Drain();
    return true;
}

bool ClipboardFilePeer::OnFileOffer(const RDCConnectionPtr& connection, MessageReader& reader,
                                    const MessageHeader& header) {
    // An offer may come without a payload; its path is then empty and the offer is still passed
    // on.
    if (header.Length != 0 && !reader.ReadPayload())
        return false;
    const std::string path =
        header.Length ? std::string(reinterpret_cast<const char*>(reader.Payload()), header.Length) : std::string();
    if (auto clipboard = Clipboard())
        clipboard->onRemoteFileList(static_cast<int>(connection->Id), static_cast<int>(header.ListId), path,
                                    header.FileSize, header.Flag != 0);
    // Taken only after the clipboard call, so the manager's code does not run under the
    // connection's lock.
    std::lock_guard<std::mutex> guard(connection->ReceivedLock);
    connection->ReceivedListId = static_cast<int32_t>(header.ListId);
    return true;
}

void ClipboardFilePeer::OnFileRangeRequest(const RDCConnectionPtr& connection, const MessageHeader& header) {
    // A longer request is shortened, not refused, so the asking side can get less than it wanted.
    const uint32_t length = std::min<uint32_t>(header.Length, kMaxRangeData);
    std::shared_ptr<cl::File> file;
    {
        std::lock_guard<std::mutex> guard(offeredLock_);
        auto found = offered_.find(static_cast<int>(header.ListId));
        // An unknown list or an index past its end leaves file null. The request is queued all the
        // same, and an answer goes out only if Build returns one.
        if (found != offered_.end() && header.FileIndex < found->second.size())
            file = found->second[header.FileIndex];
    }
    // A file is read by one request at a time, so requests that came on different transports
    // never share its read position; the answer is sent the side's way.
    const uint8_t type = TypeOf(viewer::FileRangeData, sharer::FileRangeData);
    const uint32_t listId = header.ListId, fileIndex = header.FileIndex;
    const uint64_t offset = header.Offset;
    // Everything the read needs is captured by value, since another thread may run it later; the
    // file stays alive even if its list is released meanwhile.
    reads_.Post([this, type, connection, file, listId, fileIndex, offset, length] {
        BufferPtr data = FileRangeDataMessage::Build(type, listId, fileIndex, file, offset, length);
        if (data && hooks_.answer)
            hooks_.answer(connection, data);
    });
    reads_.Drain();
}

bool ClipboardFilePeer::OnFileRangeData(const RDCConnectionPtr& connection, MessageReader& reader,
                                        const MessageHeader& header) {
    std::shared_ptr<unsigned char[]> data;
    if (header.Length != 0) {
        if (!reader.ReadPayload())
            return false;
        // The clipboard gets its own shared copy, independent of the reader's payload memory. With
        // a length of zero, data stays null and the empty answer is still delivered.
        data.reset(new unsigned char[header.Length]);
        std::memcpy(data.get(), reader.Payload(), header.Length);
    }
    if (auto clipboard = Clipboard())
        clipboard->onRemoteFileData(static_cast<int>(connection->Id), static_cast<int>(header.ListId),
                                    static_cast<int>(header.FileIndex), header.Offset, data, header.Length);
    return true;
}

void ClipboardFilePeer::ConnectionEnding(const RDCConnection& connection) {
    // Reported through the range data call, with -1 for list, index and offset and no bytes,
    // because it concerns the whole connection and not one request.
    if (auto clipboard = Clipboard())
        clipboard->onRemoteFileData(static_cast<int>(connection.Id), -1, -1, -1, nullptr, 0);
}

void ClipboardFilePeer::ConnectionEnded(RDCConnection& connection) {
    {
        std::lock_guard<std::mutex> guard(connection.ReceivedLock);
        // Queued behind the writes already decided, so the removal does not run while one of them
        // is still using the file.
        connection.ReceivedWork.Post(received::DecideRemoveCurrent(connection));
    }
    connection.ReceivedWork.Flush();
}

void ClipboardFilePeer::ForgetOffers() {
    // Reads already queued keep their files; only requests looked up after this find nothing.
    std::lock_guard<std::mutex> guard(offeredLock_);
    offered_.clear();
}

// ---- what the local clipboard sends ----

BufferPtr ClipboardFilePeer::Text(const std::string& text) const {
    return CutTextMessage::Build(TypeOf(viewer::CutText, sharer::CutText), text);
}

BufferPtr ClipboardFilePeer::Image(const cl::Image& image) const {
    return ClipboardImageMessage::Build(TypeOf(viewer::ClipboardImage, sharer::ClipboardImage),
                                        image);
}

BufferPtr ClipboardFilePeer::Offer(int listId, std::shared_ptr<cl::File> file, bool flag) {
    {
        std::lock_guard<std::mutex> guard(offeredLock_);
        // Stored before the offer is built, so a request for it cannot arrive too early. The
        // position in the vector is the index the other side asks for, so the calls for a list
        // must come in list order: two files and a closing null take slots 0, 1 and 2.
        offered_[listId].push_back(file);
    }
    return FileOfferMessage::Build(TypeOf(viewer::FileOffer, sharer::FileOffer),
                                   static_cast<uint32_t>(listId), file, flag);
}

// Only builds the message and leaves offered_ alone; entries there go when the other side's
// release arrives or in ForgetOffers.
BufferPtr ClipboardFilePeer::Release(int listId) const {
    return FileListReleaseMessage::Build(TypeOf(viewer::FileListRelease, sharer::FileListRelease),
                                         static_cast<uint32_t>(listId));
}

BufferPtr ClipboardFilePeer::RangeRequest(int listId, int fileIndex, uint64_t offset, uint64_t size) const {
    // The size is capped before it is narrowed. For 5368709120 bytes (5 GiB) the request says
    // 4294967295, where a bare cast would keep the low 32 bits and ask for 1073741824.
    return FileRangeRequestMessage::Build(
        TypeOf(viewer::FileRangeRequest, sharer::FileRangeRequest), static_cast<uint32_t>(listId),
        static_cast<uint32_t>(fileIndex), offset, static_cast<uint32_t>(std::min<uint64_t>(size, 0xFFFFFFFFu)));
}

// A pushed list is not entered in offered_, so range requests cannot reach its files; they travel
// only as list entries and chunks.
void ClipboardFilePeer::Push(int listId, std::vector<std::shared_ptr<cl::File>> files, FilePusher::Hooks hooks) {
    pusher_.Start(TypeOf(viewer::FileList, sharer::FileList),
                  TypeOf(viewer::FileChunk, sharer::FileChunk), static_cast<uint32_t>(listId),
                  std::move(files), std::move(hooks));
}

}  // namespace rdc
}  // namespace corvane
