#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "common/Core/WorkLoop.h"
#include "common/IO/Transport.h"
#include "desktop/ClipboardManager.h"
#include "desktop/ScreenCapture.h"
#include "desktop/ScreenCaptureManager.h"
#include "rdc/OwnedThreads.h"
#include "rdc/RDCConnection.h"
#include "rdc/RDCFileTransfer.h"
#include "rdc/RDCProtocol.h"
#include "rdc/RDCUtils.h"

namespace corvane {
namespace rdc {
namespace protocol {
class MessageReader;
struct MessageHeader;
}  // namespace protocol
}  // namespace rdc
}  // namespace corvane

// The sharing side of remote-desktop sessions: one process-wide object with one connection per
// viewer, each over the transports of that viewer's channels, with a receive thread per
// transport. Viewers get the local monitor list and their input is injected from the start;
// capture, encoding (work loop "encoder"), frame delivery (work loop "sender") and the local
// clipboard run only once Launch has been called. Must be owned by a std::shared_ptr.
class RDCServer : public std::enable_shared_from_this<RDCServer> {
public:
    using Predicate = std::function<bool(std::shared_ptr<RDCConnection>)>;

    // A monitor without a new frame for this long gets an empty update.
    static constexpr uint64_t kIdleUpdateMs = 1500;
    // Encode tasks outstanding at most; one more drops those still waiting.
    static constexpr int64_t kMaxQueuedEncodes = 2;

    // The process-wide server, made on first use and kept to the end of the process.
    static std::shared_ptr<RDCServer> instance();

    // Makes the work loops; nothing runs yet.
    RDCServer();
    virtual ~RDCServer();
    RDCServer(const RDCServer&) = delete;
    RDCServer& operator=(const RDCServer&) = delete;

    // A new viewer connection with the server's session settings; onTerminated runs once when
    // it ends. Resumes a paused capture.
    RDCConnectionPtr CreateConnection(boost::function<void()> onTerminated);
    // Adds a transport to a connection of this server and starts its receive thread; an unknown
    // connection is ignored.
    void AddTransport(const RDCConnectionPtr& connection, const orvandel::IO::Transport::Ptr& transport,
                      int priority);
    // Takes the transport off the connection and terminates it.
    void RemoveTransport(const RDCConnectionPtr& connection, const orvandel::IO::Transport::Ptr& transport);
    // Closes the connection's transports, releases the keys and buttons its viewer held, forgets
    // it and runs its callback (once). The last connection's end pauses capture.
    void TerminateConnection(const RDCConnectionPtr& connection);
    // Ends everything: the loops, capture and clipboard, the file push, every connection, and
    // the folder of received files, and returns once the receive loops have ended (but for the
    // calling one). New connections can be served afterwards.
    void Terminate();
    // Terminate, remembering whether the server was launched, for Resume.
    void Suspend();
    // Launches again with the server's settings (those of the last Launch, its frame rate as
    // viewers set it) when Suspend stopped a launched server; false (nothing done) otherwise.
    bool Resume();
    // Sends the message to every connection the predicate accepts: on the calling thread, or
    // with async through the "sender" loop (nothing before Launch). A failed send ends that
    // connection.
    void BroadcastMessage(const corvane::rdc::utils::BufferPtr& message, Predicate accept, bool async);

    // Starts capture (paused until a viewer connects), the work loops and the clipboard with
    // these settings for new viewers. A frame rate below 1 keeps the current one. Always true.
    bool Launch(corvane::rdc::protocol::EncodingType encoding, int quality, bool greyscale, int frameRate);
    // Keeps the monitor list and, when it differs from the last one, sends it to every viewer.
    void UpdateMonitors(const std::vector<TQ::Screen_Capture::Monitor>& monitors);

    // Capture callbacks.
    void ProcessNewFrame(const TQ::Screen_Capture::Image& image, const TQ::Screen_Capture::Monitor& monitor,
                         bool isNew);
    void ProcessFrameChanged(const TQ::Screen_Capture::Image& image,
                             const TQ::Screen_Capture::Monitor& monitor, bool);
    void ProcessCaptureFail(const TQ::Screen_Capture::Monitor& monitor, long value);
    void ProcessMouseChanged(const TQ::Screen_Capture::Image* image,
                             const TQ::Screen_Capture::MousePoint& point);

    // Clipboard callbacks.
    void ProcessClipboardChanged(const std::string& text);
    void ProcessClipboardChanged(const TQ::Clipboard_Lite::Image& image);
    void ProcessClipboardChanged(int listId,
                                 const std::vector<std::shared_ptr<TQ::Clipboard_Lite::File>>& files);
    void ProcessClipboardFile(int listId, std::shared_ptr<TQ::Clipboard_Lite::File> file);
    void ProcessFileListReleased(int listId);
    void ProcessFileRangeRequest(int connectionId, int listId, int fileIndex, unsigned long offset,
                                 unsigned long size);

    // The monitor list last kept by UpdateMonitors, by Id.
    std::vector<TQ::Screen_Capture::Monitor> GetMonitors();
    // Encode tasks posted and not finished; frame messages posted and not sent.
    int64_t QueuedEncodeTasks() const { return queuedEncodes_.load(); }
    int64_t FrameSendsInFlight() const { return frameSends_.load(); }
    // Bytes of frame messages waiting for a viewer: collected changed rectangles and messages
    // posted and not yet sent.
    uint64_t FrameBytesWaiting();

private:
    struct EncodeTask;
    struct FrameSend;
    friend struct EncodeTask;
    friend struct FrameSend;

    // The receive thread of one transport.
    void NetworkWorker(RDCConnectionPtr connection, orvandel::IO::Transport::Ptr transport);
    // One received message; false when the transport's loop must end.
    bool Dispatch(const RDCConnectionPtr& connection, corvane::rdc::protocol::MessageReader& reader,
                  const corvane::rdc::protocol::MessageHeader& header);
    void OnKey(const RDCConnectionPtr& connection, const corvane::rdc::protocol::MessageHeader& header);
    void OnPointer(const RDCConnectionPtr& connection, const corvane::rdc::protocol::MessageHeader& header);
    bool OnSessionConfig(const RDCConnectionPtr& connection, corvane::rdc::protocol::MessageReader& reader,
                         const corvane::rdc::protocol::MessageHeader& header);
    bool OnFileList(const RDCConnectionPtr& connection, corvane::rdc::protocol::MessageReader& reader,
                    const corvane::rdc::protocol::MessageHeader& header);
    void OnFileRangeRequest(const RDCConnectionPtr& connection,
                            const corvane::rdc::protocol::MessageHeader& header);
    // Releases what the connection's viewer left pressed; its later input is dropped.
    void ReleaseInput(const RDCConnection& connection);
    // Installs or removes the changed-rectangle callback by the viewers' encodings (under lock_).
    void ChooseFrameChanged(bool changedRectangles);
    TQ::Screen_Capture::FrameCallback FrameChangedCallback(bool changedRectangles);
    // Whether a viewer of the monitor may need a whole frame of it: a video viewer, or one that
    // asked for one.
    bool WholeFramesWanted(uint32_t monitor);
    // An empty frame update, from the sent ones kept for reuse when there is one: a message
    // that already has room for a frame costs no allocation and no page faults.
    corvane::rdc::utils::BufferPtr NewFrameUpdate();
    void RecycleMessage(corvane::rdc::utils::BufferPtr&& message);
    // Posts an encode task of the monitor; when too many are outstanding, those still waiting
    // go first.
    void PostEncode(int32_t monitor, bool isNew);
    // The encode task of a monitor on the "encoder" loop.
    void EncodeFrameTask(int32_t monitor, bool isNew);
    // A frame message of the viewer's monitor has gone (or was dropped): what was owed to them
    // meanwhile is encoded now.
    void FrameSent(uint32_t connection, uint32_t monitor);
    // Sends to one connection and ends it when that fails.
    void SendOrEnd(const RDCConnectionPtr& connection, const corvane::rdc::utils::BufferPtr& message,
                   const char* failure);
    std::map<RDCConnectionPtr, boost::function<void()>> CopyConnections();
    std::shared_ptr<TQ::Clipboard_Lite::IClipboard_Manager> Clipboard() const {
        return std::atomic_load(&clipboard_);
    }

    using Configuration = TQ::Screen_Capture::ICaptureConfiguration<TQ::Screen_Capture::FrameCallback,
                                                                    TQ::Screen_Capture::CaptureFailCallback>;
    std::shared_ptr<Configuration> captureConfiguration_;                 // under lock_
    std::shared_ptr<TQ::Screen_Capture::IScreenCaptureManager> capture_;  // under lock_
    bool frameChangedInstalled_ = false;                                  // under lock_
    std::shared_ptr<TQ::Clipboard_Lite::IClipboard_Manager> clipboard_;   // atomic loads and stores only
    std::map<RDCConnectionPtr, boost::function<void()>> connections_;     // under lock_
    std::mutex lock_;

    std::map<int32_t, TQ::Screen_Capture::Monitor> monitors_;  // under monitorLock_
    std::mutex monitorLock_;

    std::atomic<int32_t> mouseRate_{30};
    std::atomic<int32_t> frameRate_{10};
    std::atomic<int32_t> encoding_{104};  // VP8
    std::atomic<int32_t> quality_{70};
    std::atomic<bool> greyscale_{false};
    std::atomic<bool> launched_{false};   // since Launch, until Terminate
    std::atomic<bool> resumable_{false};  // Suspend stopped a launched server

    // Under frameLock_, with every connection's FullFrameWanted: per viewer and monitor, the
    // changed rectangles collected for the next encode task.
    std::map<std::pair<RDCConnectionPtr, uint32_t>, corvane::rdc::utils::BufferPtr> pendingChanges_;
    // Per viewer (connection id) and monitor, under frameLock_: at most one frame message waits
    // for the "sender" loop. While one does, encode tasks encode nothing for them and leave the
    // latest picture owed (a new frame when any of the skipped ones was new).
    struct Outgoing {
        bool sending = false;
        bool owed = false;
        bool owedNew = false;
    };
    std::map<std::pair<uint32_t, uint32_t>, Outgoing> outgoing_;
    // The last whole frame of a monitor, in a buffer reused while nobody else holds it.
    struct FrameSlot {
        corvane::rdc::utils::BufferPtr buffer;
        corvane::rdc::utils::Image image;
    };
    std::map<int32_t, FrameSlot> latestFrames_;
    corvane::rdc::utils::BufferPtr cursorImage_;
    std::mutex frameLock_;
    // Codecs are used by one encoder at a time: the capture threads (changed rectangles) and
    // the encoder loop (whole frames) take this around every encode.
    std::mutex encodeLock_;
    static constexpr size_t kPooledMessages = 4;
    std::vector<corvane::rdc::utils::BufferPtr> messagePool_;  // under poolLock_
    std::mutex poolLock_;
    std::map<uint32_t, uint64_t> idleUpdates_;  // monitor -> delayed operation; encoder loop only

    // Pressed keys and buttons of every connection, and the connections whose input has ended.
    std::mutex inputLock_;
    std::set<uint32_t> inputClosed_;

    std::map<int, std::vector<std::shared_ptr<TQ::Clipboard_Lite::File>>> offeredFiles_;  // under fileLock_
    std::mutex fileLock_;  // also every connection's received files and list id
    corvane::rdc::FilePusher pusher_;

    boost::shared_ptr<orvandel::Core::WorkLoop> encoder_;
    std::atomic<int64_t> queuedEncodes_{0};
    std::mutex queueLock_;          // the ids of encode tasks still queued
    std::set<uint64_t> queuedIds_;  // under queueLock_
    boost::shared_ptr<orvandel::Core::WorkLoop> sender_;
    std::atomic<int64_t> frameSends_{0};
    std::atomic<uint64_t> frameSendBytes_{0};
    // The receive loops, one per transport; Terminate returns once they have ended.
    corvane::rdc::OwnedThreads receivers_;
};
