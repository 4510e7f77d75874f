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
#include "rdc/SharingCapture.h"
#include "rdc/SharingFiles.h"
#include "rdc/SharingFrames.h"
#include "rdc/SharingInput.h"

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
//
// This class keeps the viewers' connections and dispatches what they send; its jobs are parts
// of their own: the capture (SharingCapture), the frame hand-off and encoding (SharingFrames),
// input injection (SharingInput), the clipboard and files (SharingFiles). No lock of the server
// or a part is held while another part, the desktop or a viewer's callback is called.
class RDCServer : public std::enable_shared_from_this<RDCServer> {
public:
    using Predicate = std::function<bool(std::shared_ptr<RDCConnection>)>;

    // A monitor without a new frame for this long gets an empty update.
    static constexpr uint64_t kIdleUpdateMs = corvane::rdc::SharingFrames::kIdleUpdateMs;
    // Encode tasks outstanding at most; one more drops those still waiting.
    static constexpr int64_t kMaxQueuedEncodes = corvane::rdc::SharingFrames::kMaxQueuedEncodes;

    // The process-wide server, made on first use; null once EndInstance has run.
    static std::shared_ptr<RDCServer> instance();
    // At process end, once nothing hands the server channels any more (the channel table has
    // ended): terminates the process-wide server (its viewers, capture, clipboard and receive
    // loops) and lets it go. True when it is destroyed on return or was never made.
    static bool EndInstance();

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
    // it, removes the list it was pushing, and then runs its callback (once). The last
    // connection's end pauses capture.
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
    int64_t QueuedEncodeTasks() const { return frames_.QueuedEncodeTasks(); }
    int64_t FrameSendsInFlight() const { return frames_.FrameSendsInFlight(); }
    // Bytes of frame messages waiting for a viewer: collected changed rectangles and messages
    // posted and not yet sent.
    uint64_t FrameBytesWaiting();

private:
    // The parts serve the server's viewers.
    friend class corvane::rdc::SharingCapture;
    friend class corvane::rdc::SharingFiles;
    friend class corvane::rdc::SharingFrames;

    // Viewers now, and whether one of them watches the monitor (the capture's filter).
    std::vector<RDCConnectionPtr> Viewers();
    bool Watched(uint32_t monitor);
    // Runs op on the "sender" loop; false (dropped) before Launch.
    bool PostSend(std::function<void()> op);


    // A viewer's connection as the server serves it: joined (made, no receive loop yet),
    // serving (a receive loop runs), ending (its end has begun), ended (forgotten right after).
    enum class ViewerState { joined, serving, ending, ended };
    static const char* StateName(ViewerState state);
    struct Viewer {
        ViewerState state = ViewerState::joined;
        boost::function<void()> onTerminated;
    };
    // The one place a viewer's state changes (under lock_); the transition is logged.
    void SetState(uint32_t id, Viewer& viewer, ViewerState next);
    // The one fail path of a viewer: the failure is logged and the viewer ends.
    void Fail(const RDCConnectionPtr& connection, const char* what);

    // The receive thread of one transport.
    void NetworkWorker(RDCConnectionPtr connection, orvandel::IO::Transport::Ptr transport);
    // One received message; false when the transport's loop must end.
    bool Dispatch(const RDCConnectionPtr& connection, corvane::rdc::protocol::MessageReader& reader,
                  const corvane::rdc::protocol::MessageHeader& header);
    bool OnSessionConfig(const RDCConnectionPtr& connection, corvane::rdc::protocol::MessageReader& reader,
                         const corvane::rdc::protocol::MessageHeader& header);
    // Ids of the monitors this sharer announces: those the capture keeps, and those of the
    // desktop (a viewer's list may come before the capture has reported any).
    std::set<uint32_t> OwnMonitorIds();
    // Sends to one connection and ends it when that fails.
    void SendOrEnd(const RDCConnectionPtr& connection, const corvane::rdc::utils::BufferPtr& message,
                   const char* failure);

    std::map<RDCConnectionPtr, Viewer> connections_;  // under lock_
    std::mutex lock_;

    std::atomic<int32_t> mouseRate_{30};
    std::atomic<int32_t> frameRate_{10};
    std::atomic<int32_t> encoding_{104};  // VP8
    std::atomic<int32_t> quality_{70};
    std::atomic<bool> greyscale_{false};
    std::atomic<bool> launched_{false};   // since Launch, until Terminate
    std::atomic<bool> resumable_{false};  // Suspend stopped a launched server

    // The jobs of the server.
    corvane::rdc::SharingCapture capture_{*this};
    corvane::rdc::SharingFrames frames_{*this};
    corvane::rdc::SharingInput input_;
    corvane::rdc::SharingFiles files_{*this};
    // The receive loops, one per transport; Terminate returns once they have ended.
    corvane::rdc::OwnedThreads receivers_;
};
