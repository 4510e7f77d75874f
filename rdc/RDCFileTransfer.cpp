/*
 * Sends local clipboard files to the peer and writes the peer's files to disk. For sending, Start
 * hands a list to Run on a thread; a stop flag, set by Stop, a later Start or a failed send, ends
 * it. For receiving, each Decide function changes the connection's list fields at once and returns
 * the disk work as a closure, so closures must run in the order of the decisions. Pictures and
 * names from the peer are checked before a picture is handed on or a path is built.
 */
#include "rdc/RDCFileTransfer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include "common/Core/Logging.h"
#include "rdc/RDCJpegCodec.h"
#include "rdc/RDCMessages.h"

namespace corvane {
namespace rdc {

namespace fs = std::filesystem;
using TQ::Clipboard_Lite::File;

namespace {

// A real folder (not a link) of this user, made 0700.
bool IsPrivateFolder(const std::string& path) {
    // lstat does not follow links, so a link to a folder fails S_ISDIR. The owner is checked
    // before chmod: a folder of ours with mode 0755 has 055 left after the mask and is tightened
    // to 0700.
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
           ((st.st_mode & 077) == 0 || ::chmod(path.c_str(), 0700) == 0);
}

}  // namespace

std::string GetTransferDirectory() {
    ORV_LOGGER(log);
    std::error_code ec;
    const fs::path temp = fs::temp_directory_path(ec);
    if (ec)
        return std::string();
    const std::string shared = (temp / ("rdc-" + std::to_string(::geteuid()))).string();
    // Making the folder comes first and the check second: mkdir also fails when the path exists,
    // and only then does the existing thing have to pass as private.
    if (::mkdir(shared.c_str(), 0700) == 0 || IsPrivateFolder(shared))
        return shared;
    // Someone else's or not a folder: a folder of our own for this process instead.
    static std::mutex lock;
    // Kept for the life of the process and checked again on each use, since temporary folders can
    // be cleaned up meanwhile; a lost one is replaced by a new one.
    static std::string own;
    std::lock_guard<std::mutex> guard(lock);
    if (own.empty() || !IsPrivateFolder(own)) {
        // mkdtemp writes the chosen name over the X characters, so it needs this writable buffer.
        std::string pattern = (temp / "rdc-XXXXXX").string();
        if (::mkdtemp(&pattern[0]))
            own = pattern;
        else
            own.clear();
        log.Warning("'%s' is not a private folder; using '%s'", shared.c_str(), own.c_str());
    }
    return own;
}

bool ReadClipboardImage(const protocol::MessageHeader& header, const uint8_t* payload,
                        TQ::Clipboard_Lite::Image& image) {
    ORV_LOGGER(log);
    const uint64_t size = uint64_t(header.Width) * header.Height * header.BytesPerPixel;
    if ((header.BytesPerPixel != 3 && header.BytesPerPixel != 4) || size == 0 ||
        size > protocol::kMaxClipboardImage) {
        log.Debug("clipboard image %ux%u with %u bytes per pixel dropped", header.Width, header.Height,
                  static_cast<unsigned>(header.BytesPerPixel));
        return false;
    }
    std::shared_ptr<unsigned char[]> pixels(new unsigned char[size]);
    if (header.Encoding == protocol::EncodingType::JPEG) {
        RDCJpegCodec codec(0, 100, false);
        if (!codec.Decode(payload, header.Length, pixels.get(), size)) {
            log.Debug("clipboard image does not decode to %ux%u; dropped", header.Width, header.Height);
            return false;
        }
    } else if (header.Encoding == protocol::EncodingType::Raw) {
        // The copy below reads size bytes from the payload, so the length must match exactly:
        // 100x50 at 4 bytes per pixel needs 20000.
        if (header.Length != size) {
            log.Debug("raw clipboard image of %u bytes for %ux%u dropped", header.Length, header.Width,
                      header.Height);
            return false;
        }
        std::memcpy(pixels.get(), payload, size);
    } else {
        log.Debug("clipboard image in encoding %u dropped", header.Encoding);
        return false;
    }
    // The caller's image is first touched here, so a dropped picture leaves it as it was.
    image.Data = pixels;
    image.Width = static_cast<int32_t>(header.Width);
    image.Height = static_cast<int32_t>(header.Height);
    image.PixelStride = header.BytesPerPixel;
    return true;
}

// Walks the name element by element. A leading, trailing or doubled '/' yields an empty element
// and is refused, as is "a/../b" at its second element, so an accepted name stays relative and
// cannot climb out of its folder.
bool IsSafeReceivedName(const std::string& name) {
    if (name.empty() || name.size() > 4096)
        return false;
    size_t start = 0;
    for (;;) {
        const size_t end = name.find('/', start);
        const std::string part = name.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (part.empty() || part == "." || part == "..")
            return false;
        // Unsigned, so that UTF-8 bytes from 0x80 up pass; as negative chars they would compare
        // below 0x20.
        for (unsigned char c : part)
            if (c < 0x20 || c == 0x7F)
                return false;
        if (end == std::string::npos)
            return true;
        start = end + 1;
    }
}

// ---- push ----

FilePusher::~FilePusher() {
    Stop();
}

// Before the first Start the flag is the initial one, already true, so stopping an idle pusher is
// harmless. The join happens outside mutex_, because a hook of the running push may itself call
// Stop or Start and would block on it.
void FilePusher::Stop() {
    StopFlag stop;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        stop = stop_;
    }
    stop->store(true);
    threads_.Join();
}

// The lower the quality, the more often and the longer the pause. Quality 50 gives d = 5, so
// chunks 0, 5, 10 are followed by 20 ms; quality 100 sleeps 1 ms after each tenth chunk. Quality 4
// rounds d to 0, and testing d < 1 first pauses 38 ms after every chunk and avoids a modulo by
// zero.
int FilePusher::PauseAfterChunk(int quality, uint64_t i) {
    const double q = quality / 100.0;
    const long d = std::lround(q * 10);
    if (d < 1 || i % static_cast<uint64_t>(d) == 0)
        return std::max(1, static_cast<int>((1 - q) * 40));
    return 0;
}

void FilePusher::Start(uint8_t entryType, uint8_t chunkType, uint32_t listId, std::vector<std::shared_ptr<File>> files,
                       Hooks hooks) {
    // A flag per push: setting the old one cannot be undone by the new push starting. It is
    // swapped in before the join, so a Stop that arrives during the wait already reaches the new
    // push.
    auto stop = std::make_shared<std::atomic<bool>>(false);
    StopFlag previous;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        previous = std::exchange(stop_, stop);
    }
    previous->store(true);
    threads_.Join();
    // The closure owns the list, the hooks and a share of the flag, and captures nothing of the
    // pusher itself.
    threads_.Start([entryType, chunkType, listId, files = std::move(files), hooks = std::move(hooks), stop] {
        Run(entryType, chunkType, listId, files, hooks, *stop);
    });
}

void FilePusher::Run(uint8_t entryType, uint8_t chunkType, uint32_t listId,
                     const std::vector<std::shared_ptr<File>>& files, const Hooks& hooks, std::atomic<bool>& stop) {
    using protocol::FileChunkMessage;
    using protocol::FileListMessage;
    if (hooks.started)
        hooks.started();
    for (const auto& file : files) {
        if (stop)
            break;
        if (!file)
            continue;
        // Without an entry the peer would have no file for the chunks, so the file is skipped and
        // the list goes on.
        auto entry = FileListMessage::Build(entryType, listId, file);
        if (!entry)
            continue;
        if (!hooks.send(entry)) {
            stop = true;
            break;
        }
        // A null chunk ends the file; i only numbers the chunks for pacing and for sendChunk.
        for (uint64_t i = 0; !stop; ++i) {
            auto chunk = FileChunkMessage::Build(chunkType, listId, file, protocol::kMaxFileChunk);
            if (!chunk)
                break;
            if (hooks.sendChunk) {
                if (!hooks.sendChunk(chunk, i, [&stop] { return stop.load(); })) {
                    stop = true;
                    break;
                }
                continue;
            }
            // The flag is tested here too, so that a stop does not have to wait for interactive
            // traffic to calm down. The chunk already built is then discarded.
            while (hooks.interactiveBusy && hooks.interactiveBusy() && !stop)
                std::this_thread::sleep_for(std::chrono::milliseconds(kInteractiveWaitMs));
            if (stop)
                break;
            if (!hooks.send(chunk)) {
                stop = true;
                break;
            }
            if (const int pause = PauseAfterChunk(hooks.quality ? hooks.quality() : 100, i))
                std::this_thread::sleep_for(std::chrono::milliseconds(pause));
        }
        file->Close();
    }
    // Still sent when every file was skipped, so the peer sees the list end; the null file is what
    // marks the end entry.
    if (!files.empty() && !stop) {
        auto end = FileListMessage::Build(entryType, listId, nullptr);
        if (end && !hooks.send(end))
            stop = true;
    }
    // Runs after a stopped or failed push as well, so it pairs with started but does not mean
    // success.
    if (hooks.finished)
        hooks.finished();
}

// ---- receive ----

namespace received {

std::string ListDirectory(uint32_t listId) {
    const std::string base = GetTransferDirectory();
    return base.empty() ? base : base + "/" + std::to_string(listId);
}

// Only memory changes here; folders and files wait for the returned closure, which holds copies of
// all it needs and does not touch the connection.
Work DecideEntry(RDCConnection& connection, uint32_t listId, const std::string& name, const std::string& directory) {
    std::vector<std::shared_ptr<File>> closing;  // the previous list's files, or the previous file
    int32_t previousList = -1;                   // whose folder goes
    const bool fresh = connection.ReceivedListId != static_cast<int32_t>(listId);
    if (fresh) {
        previousList = connection.ReceivedListId;
        for (const auto& file : connection.ReceivedFiles)
            if (file)
                closing.push_back(file);
        connection.ReceivedFiles.clear();
        connection.ReceivedListId = static_cast<int32_t>(listId);
    } else if (!connection.ReceivedFiles.empty() && connection.ReceivedFiles.back()) {
        closing.push_back(connection.ReceivedFiles.back());
    }
    const bool noFolder = directory.empty();
    const bool refused = noFolder || !IsSafeReceivedName(name);
    // Made here, opened by the work: a chunk decided meanwhile is written after the open.
    auto file = refused ? nullptr : std::make_shared<File>(directory, name, false);
    // A refused entry is stored as null on purpose: it becomes the last entry, so its chunks find
    // no target instead of landing in the previous file.
    connection.ReceivedFiles.push_back(file);
    return [listId, directory, fresh, previousList, closing, noFolder, refused, file] {
        ORV_LOGGER(log);
        if (fresh) {
            // -1 means no list came before. The id outlives the end of a list, so a finished
            // list's files stay on disk until an entry with another id arrives or RemoveCurrent is
            // called.
            if (previousList != -1) {
                const std::string old = ListDirectory(static_cast<uint32_t>(previousList));
                std::error_code ec;
                if (!old.empty())
                    fs::remove_all(old, ec);
            }
            if (!directory.empty()) {
                std::error_code ec;
                fs::create_directories(directory, ec);
                if (ec)
                    log.Error("!!!!! create_directories failed: '%s'", ec.message().c_str());
            }
        }
        for (const auto& old : closing)
            old->Close();
        if (noFolder)
            log.Warning("no transfer folder: entry of list %u refused", listId);
        else if (refused)
            log.Warning("entry of list %u with an unusable name refused", listId);
        else
            file->Open(false);
    };
}

std::shared_ptr<File> ChunkTarget(RDCConnection& connection, uint32_t listId) {
    // After the end of a list the id still matches but the vector is empty, so late chunks are
    // dropped here.
    if (connection.ReceivedFiles.empty() || connection.ReceivedListId != static_cast<int32_t>(listId))
        return nullptr;
    return connection.ReceivedFiles.back();
}

// Null placeholders of refused entries are left out. ReceivedListId stays set so that the folder
// can still be found and removed later.
Work DecideEnd(RDCConnection& connection, std::vector<std::shared_ptr<File>>& files) {
    files.clear();
    for (const auto& file : connection.ReceivedFiles)
        if (file)
            files.push_back(file);
    connection.ReceivedFiles.clear();
    return [files] {
        for (const auto& file : files)
            file->Close();
    };
}

Work DecideRemoveCurrent(RDCConnection& connection) {
    if (connection.ReceivedListId == -1)
        return [] {};
    std::vector<std::shared_ptr<File>> files;
    // The work returned here is dropped, because the closure below closes the same files itself
    // before it removes their folder.
    DecideEnd(connection, files);
    const uint32_t listId = static_cast<uint32_t>(connection.ReceivedListId);
    return [files, listId] {
        for (const auto& file : files)
            file->Close();
        const std::string directory = ListDirectory(listId);
        std::error_code ec;
        if (!directory.empty())
            fs::remove_all(directory, ec);
    };
}

void Entry(RDCConnection& connection, uint32_t listId, const std::string& name) {
    DecideEntry(connection, listId, name, ListDirectory(listId))();
}

bool Chunk(RDCConnection& connection, uint32_t listId, const uint8_t* data, size_t size) {
    const auto file = ChunkTarget(connection, listId);
    // A chunk without a target counts as success: dropping it is intended, and only a failed write
    // gives false.
    return !file || file->Write(reinterpret_cast<const char*>(data), static_cast<int64_t>(size));
}

std::vector<std::shared_ptr<File>> End(RDCConnection& connection) {
    std::vector<std::shared_ptr<File>> files;
    DecideEnd(connection, files)();
    return files;
}

void RemoveCurrent(RDCConnection& connection) {
    DecideRemoveCurrent(connection)();
}

}  // namespace received

}  // namespace rdc
}  // namespace corvane
