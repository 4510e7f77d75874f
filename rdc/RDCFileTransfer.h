#pragma once

// Clipboard file transfer by push, shared by both sides of a session: the push thread that sends
// a local file list as entries and chunks, and the receiving side that writes a pushed list
// below a private transfer folder.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "desktop/ClipboardFile.h"
#include "desktop/ClipboardManager.h"
#include "rdc/OwnedThreads.h"
#include "rdc/RDCConnection.h"
#include "rdc/RDCMessageReader.h"
#include "rdc/RDCUtils.h"

namespace corvane {
namespace rdc {

// The folder pushed lists are written below: "rdc-<uid>" in the system temporary folder when it
// is a real folder of this user (made 0700 when missing), else a fresh private folder for the
// process. Empty when neither can be had; never throws.
std::string GetTransferDirectory();

// A clipboard picture from a peer's message of that header and payload, checked against the
// header's size (3 or 4 bytes per pixel, JPEG decoded at quality 100, raw pixels of exactly the
// picture's size); false (logged) when it is dropped.
bool ReadClipboardImage(const protocol::MessageHeader& header, const uint8_t* payload,
                        TQ::Clipboard_Lite::Image& image);

// A received relative name that may be written: '/' separated, no empty, "." or ".." element,
// no control character, at most 4,096 bytes.
bool IsSafeReceivedName(const std::string& name);

// Sends local file lists to the peer, one list at a time, each on a thread of the pusher's own.
class FilePusher {
public:
    struct Hooks {
        std::function<bool(const utils::BufferPtr& message)> send;
        std::function<int()> quality;            // 0 to 100, read before every pause
        std::function<bool()> interactiveBusy;   // chunks wait while this holds
        std::function<void()> started, finished;  // around every push
        // When set, takes over every chunk in place of send, the wait and the pause: it gets
        // the chunk, its index within the file and a test of the push's stop flag, and returns
        // false when the chunk could not be sent (the push stops, as after a failed send).
        std::function<bool(const utils::BufferPtr& chunk, uint64_t index,
                           const std::function<bool()>& stopped)>
            sendChunk;
    };
    // Pause between looks at interactive traffic.
    static constexpr int kInteractiveWaitMs = 15;

    // Stops and joins the running push.
    ~FilePusher();
    // Stops a running push (its end entry is not sent) and waits for it to end, then pushes the
    // list: per file its entry (type 8) and its chunks (type 9), then the end entry. An empty list
    // sends nothing. Called by a hook of the running push, that push ends after its hook returns.
    void Start(uint8_t entryType, uint8_t chunkType, uint32_t listId,
               std::vector<std::shared_ptr<TQ::Clipboard_Lite::File>> files, Hooks hooks);
    // Stops the running push and returns once its thread has ended (called by one of its hooks:
    // once it returns from the hook, a later Stop or Start joins it).
    void Stop();

    // Milliseconds slept after chunk i at that quality; 0 for none.
    static int PauseAfterChunk(int quality, uint64_t i);

private:
    using StopFlag = std::shared_ptr<std::atomic<bool>>;
    // One push; holds nothing of the pusher.
    static void Run(uint8_t entryType, uint8_t chunkType, uint32_t listId,
                    const std::vector<std::shared_ptr<TQ::Clipboard_Lite::File>>& files, const Hooks& hooks,
                    std::atomic<bool>& stop);

    std::mutex mutex_;  // guards stop_
    StopFlag stop_ = std::make_shared<std::atomic<bool>>(true);  // of the latest push
    OwnedThreads threads_;
};

// The receiving side of pushed lists on one connection (its ReceivedFiles and ReceivedListId).
// Each step is decided while the caller holds the lock that guards those fields (Decide...), and
// returns the disk work it leaves (folders made and removed, files opened, written, closed): the
// caller runs that work after the lock, in the order of the decisions (the connection's
// ReceivedWork queue). Entry, Chunk, End and RemoveCurrent decide and do the work at once.
namespace received {

using Work = std::function<void()>;

// An entry of list listId, whose folder is directory (ListDirectory, found before the lock;
// empty without a transfer folder). A name that is refused (logged) closes the previous file,
// and the chunks that follow are dropped until the next good entry. A new list removes the
// previous list's folder first.
Work DecideEntry(RDCConnection& connection, uint32_t listId, const std::string& name, const std::string& directory);
// The file a chunk of listId goes to: the last entry's; null (dropped) for another list or a
// refused entry.
std::shared_ptr<TQ::Clipboard_Lite::File> ChunkTarget(RDCConnection& connection, uint32_t listId);
// The end of the list: its files, taken off the connection, go to files; the work closes them.
Work DecideEnd(RDCConnection& connection, std::vector<std::shared_ptr<TQ::Clipboard_Lite::File>>& files);
// The list being received, if any, is dropped; the work closes its files and removes its folder.
Work DecideRemoveCurrent(RDCConnection& connection);

void Entry(RDCConnection& connection, uint32_t listId, const std::string& name);
// A chunk of the last entry of listId; dropped for another list or a refused entry. False when
// it could not be written.
bool Chunk(RDCConnection& connection, uint32_t listId, const uint8_t* data, size_t size);
// The end of the list: its files, each closed, taken off the connection.
std::vector<std::shared_ptr<TQ::Clipboard_Lite::File>> End(RDCConnection& connection);
// The folder of a list; empty without a transfer folder.
std::string ListDirectory(uint32_t listId);
// Removes the folder of the list being received, if any (at the connection's end).
void RemoveCurrent(RDCConnection& connection);

}  // namespace received

}  // namespace rdc
}  // namespace corvane
