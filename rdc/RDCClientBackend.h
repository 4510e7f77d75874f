#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <boost/shared_ptr.hpp>

#include "common/Core/WorkLoop.h"
#include "common/IO/Transport.h"
#include "desktop/ClipboardManager.h"
#include "desktop/ScreenCapture.h"
#include "rdc/ClipboardFilePeer.h"
#include "rdc/OwnedThreads.h"
#include "rdc/RDCClientFrontendBase.h"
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

// One viewing session: the operator's side of a remote-desktop session with one sharer. It
// owns the per-peer connection and the transports it is given, runs one receive thread per
// transport, decodes rectangles on the work loop "decoder" and hands them to the monitors'
// frontends on the work loop "renderer", keeps one frontend per remote monitor and sends the
// operator's input. Must be owned by a std::shared_ptr: threads, queued operations and
// frontends hold strong references to it until Shutdown and Terminate let go.
//
// Its states: idle -> (connecting ->) launching -> running -> shutting down -> stopped; a
// session that ends before it runs goes from where it is to shutting down. Every thread it
// starts is its own and joined by its end; Shutdown may be called from any thread, its own
// included, and at the same time from several.
class RDCClientBackend : public std::enable_shared_from_this<RDCClientBackend> {
public:
    enum class State { Idle, Connecting, Launching, Running, ShuttingDown, Stopped };
    static const char* StateName(State state);
    // (monitor record, view or null, value): 0 live (or, with a null view, gone), 95 frames
    // cannot be decoded, 107 the session ended, 110 no frame for 5 s, any other the sharer's
    // capture failure.
    using MonitorChanged =
        std::function<void(const TQ::Screen_Capture::Monitor&, void* view, unsigned int value)>;
    using Disconnected = std::function<void()>;
    // Makes the frontend of a remote monitor for a session.
    using FrontendFactory = std::function<std::shared_ptr<RDCClientFrontendBase>(
        uint32_t monitorId, std::shared_ptr<RDCClientBackend>)>;

    // A watched monitor without rectangles for this long, from its announcement or its last
    // rectangle, is reported with value 110.
    static constexpr uint64_t kFrameTimeoutMs = 5000;
    // Tasks that queue freely on each work loop; the producer of one more waits for it.
    static constexpr int64_t kFreelyQueued = 3;
    // Largest decoded rectangle.
    static constexpr uint64_t kMaxDecodedSize = 256 * 1024 * 1024;

    // Installs the maker of frontends for every session of the process; returns the one before.
    static FrontendFactory SetFrontendFactory(FrontendFactory factory);

    RDCClientBackend();
    ~RDCClientBackend();
    RDCClientBackend(const RDCClientBackend&) = delete;
    RDCClientBackend& operator=(const RDCClientBackend&) = delete;

    // Starts the work loops and makes the connection with the encoding, quality and greyscale
    // flag (the connection keeps its own frame rate of 10). Once only: a later call logs
    // "already launched", keeps the first callbacks and returns true.
    bool Launch(corvane::rdc::protocol::EncodingType encoding, int quality, bool greyscale, int frameRate,
                MonitorChanged onMonitorChanged, Disconnected onDisconnected);
    // Connects to a sharer by host and port on a thread of its own: TLS that accepts the peer
    // only when its node certificate names the expected node, then Launch and the transport
    // with priority 5. Returns true at once (also when already launched).
    bool Launch(const std::string& host, const std::string& port, uint64_t expectedNode,
                corvane::rdc::protocol::EncodingType encoding, int quality, bool greyscale, int frameRate,
                MonitorChanged onMonitorChanged, Disconnected onDisconnected);
    // Adds a transport to the connection and starts its receive thread; then asks again for
    // every monitor already shown. Nothing before Launch or after Shutdown.
    void AddTransport(const orvandel::IO::Transport::Ptr& transport, int priority);
    // Terminates the transport and takes it off the connection; its receive thread ends on
    // its own.
    void RemoveTransport(const orvandel::IO::Transport::Ptr& transport);
    // Sends session options, each cut to its low byte (~0 is "unchanged"); monitors null
    // keeps the sharer's monitor list. With a set, every monitor in it is requested afresh.
    // Queued in order with input, without waiting for the network; false without connection
    // or transport, or for a list the message cannot hold.
    bool SetOptions(uint32_t frameRate, uint32_t encoding, uint32_t quality, uint32_t uiEffects,
                    uint32_t adjustResolution, const std::set<uint32_t>* monitors);
    // Shows the failure in the monitor's frontend and reports it.
    void NotifyCaptureFailed(uint32_t monitor, uint32_t value);
    // The frontend's window was closed: the monitor is dropped from the session; with the
    // last one gone the session ends on a thread of its own.
    void OnWindowClosed(uint32_t monitor);
    // Ends the session: loops, connection, transports and its threads; reports 107 to every
    // frontend and calls the disconnect callback once. Returns once the session's threads are
    // gone, also when another thread is ending it at the same time; on one of the session's
    // own threads it leaves the end to the thread that is ending it (which joins it).
    void Shutdown();
    // Shutdown, then removes every frontend and closes its window.
    void Terminate();

    // Creates or updates the frontend of a monitor the sharer announced and reports its view;
    // a view not made yet is reported by OnViewMade once it is.
    void UpdateMonitor(const TQ::Screen_Capture::Monitor& monitor);
    // The frontend of a monitor made its view after UpdateMonitor stopped waiting for it (a
    // stalled GUI thread): the monitor is reported with it now.
    void OnViewMade(uint32_t monitor);
    // Hands a picture to the monitor's frontend; reports the view live again when the
    // frontend starts receiving with it.
    void DeliverFrame(uint32_t monitor, const corvane::rdc::utils::Image& image);
    // Sharer desktop coordinates: the first frontend (by monitor id) whose monitor holds the point.
    void UpdateCursorPosition(int16_t x, int16_t y);
    void UpdateCursorImage(const corvane::rdc::utils::Image& image, uint16_t hotX, uint16_t hotY);

    // Input and requests to the sharer, queued in order without waiting for the network (the
    // GUI thread sends input); false without connection or transport.
    bool SendFrameUpdateRequest(uint8_t flag, uint32_t monitor, uint16_t x, uint16_t y, uint16_t width,
                                uint16_t height);
    bool SendKeyboardEvent(uint32_t usage, bool down);
    bool SendMouseEvent(int16_t x, int16_t y, uint16_t mask);
    // Local clipboard content to the sharer: text (type 6), a picture (type 7), a file list
    // pushed (mode 1 only; a running push is stopped first). False without a connection or
    // transport, or in the wrong mode.
    bool SendClipboardChanged(const std::string& text);
    bool SendClipboardChanged(const TQ::Clipboard_Lite::Image& image);
    bool SendClipboardChanged(int listId, const std::vector<std::shared_ptr<TQ::Clipboard_Lite::File>>& files);
    // Offers one file of a list (mode 2 only; a null file ends the list) and keeps it for range
    // requests; the flag travels with the offer.
    bool SendFileStream(int listId, TQ::Clipboard_Lite::File::Ptr file, bool flag);
    // The sharer may forget the offered list (mode 2 only).
    bool SendFileStreamEnd(int listId);
    bool SendFileRangeRequest(int listId, int fileIndex, uint64_t offset, size_t size);
    // The session's clipboard manager; empty before launch and after shutdown.
    std::shared_ptr<TQ::Clipboard_Lite::IClipboard_Manager> GetClipboard() const { return files_.Clipboard(); }

    // A global screen point shown by one of the views, in the sharer's desktop coordinates;
    // false (remote untouched) when no visible view shows it.
    bool GlobalToRemote(const TQ::Screen_Capture::Point& global, TQ::Screen_Capture::Point& remote);

    // The connection to the sharer; empty before launch and after shutdown.
    RDCConnectionPtr GetConnection() const { return std::atomic_load(&connection_); }
    State GetState();
    // Decode tasks and render operations queued or running.
    int64_t PendingDecodes() const { return pendingDecodes_.load(); }
    int64_t PendingRenders() const { return pendingRenders_.load(); }

private:
    struct DecodeTask;
    struct RenderOperation;
    struct PendingConnect;
    friend struct DecodeTask;
    friend struct RenderOperation;

    // Changes the state and logs the change; stateLock_ held.
    void SetState(State next);
    // Counts the caller among those starting something (a thread, the loops) when the state
    // is one of allowed; Shutdown tears down once none is left. False (nothing counted) otherwise.
    bool Enter(std::initializer_list<State> allowed);
    void Leave();
    // Runs body on a new thread of the session unless it is ending.
    bool Spawn(std::function<void()> body);
    // Whether the calling thread is one the session's end waits for, or the one ending it.
    bool OnOwnThread();
    // Makes the connection, starts the loops and the clipboard: from idle or connecting to
    // running. False when the session was launched before or has ended.
    bool Begin(corvane::rdc::protocol::EncodingType encoding, int quality, bool greyscale,
               MonitorChanged onMonitorChanged, Disconnected onDisconnected);
    // The connection thread of a launch by host and port.
    void Connect(const std::shared_ptr<PendingConnect>& pending, const std::string& host,
                 const std::string& port, uint64_t expectedNode, corvane::rdc::protocol::EncodingType encoding,
                 int quality, bool greyscale, const MonitorChanged& onMonitorChanged,
                 const Disconnected& onDisconnected);
    // AddTransport; false when the session does not run (the transport is not taken).
    bool Adopt(const orvandel::IO::Transport::Ptr& transport, int priority);
    // The end itself, run by the one Shutdown that moved the session to shutting down.
    void TearDown(const std::shared_ptr<PendingConnect>& pending);
    // Closes a frontend's window without waiting for the thread that owns it.
    static void CloseLater(const std::shared_ptr<RDCClientFrontendBase>& frontend);

    // The receive loop of one transport.
    void NetworkWorker(const RDCConnectionPtr& connection, const orvandel::IO::Transport::Ptr& transport);
    // Handlers of the receive loop; false when the loop must end.
    bool OnFrameUpdate(const RDCConnectionPtr& connection, corvane::rdc::protocol::MessageReader& reader,
                       const corvane::rdc::protocol::MessageHeader& header);
    bool OnMonitors(corvane::rdc::protocol::MessageReader& reader,
                    const corvane::rdc::protocol::MessageHeader& header);
    bool OnCursorImage(corvane::rdc::protocol::MessageReader& reader,
                       const corvane::rdc::protocol::MessageHeader& header);
    bool OnSessionConfig(const RDCConnectionPtr& connection, corvane::rdc::protocol::MessageReader& reader,
                         const corvane::rdc::protocol::MessageHeader& header);
    void OnCaptureFail(uint32_t monitor, uint32_t value);
    // Makes the clipboard manager with its six forwarders.
    void StartClipboard();
    // The connection when it has a transport.
    RDCConnectionPtr SendableConnection() const;
    // Posts to a loop: plainly while fewer than kFreelyQueued others are pending, else waiting
    // until it has run.
    static void PostCounted(const orvandel::Core::WorkLoop::Ptr& loop, std::atomic<int64_t>& pending,
                            const orvandel::Core::WorkLoop::Operation& operation);
    // Posts the 5 s check of a monitor, replacing its earlier one (decoder loop only).
    void ArmWatchdog(const RDCConnectionPtr& connection, uint32_t monitor);
    // A video stream that cannot be decoded any more asks the sharer for a key frame, at most
    // once a second per monitor (decoder loop only).
    void RequestKeyFrame(uint32_t monitor);
    // Reports the monitor with a default record, its frontend's view and the value.
    void Report(const std::shared_ptr<RDCClientFrontendBase>& frontend, uint32_t value);
    // Queues one message for the connection's best transport on the sender loop (the caller
    // never waits for the sharer); false without connection or transport.
    bool SendMessage(const corvane::rdc::utils::BufferPtr& message, bool interactive);
    std::shared_ptr<RDCClientFrontendBase> FindFrontend(uint32_t monitor);
    // Whether the sharer's latest monitors message listed the monitor.
    bool Announced(uint32_t monitor);
    std::map<uint32_t, std::shared_ptr<RDCClientFrontendBase>> CopyFrontends();

    RDCConnectionPtr connection_;  // atomic loads and stores only
    MonitorChanged onMonitorChanged_;  // written once by Launch, before any thread reads it
    // Nothing is called while it is held.
    std::mutex stateLock_;
    std::condition_variable stateChanged_;
    State state_ = State::Idle;                           // under stateLock_, set by SetState
    int starting_ = 0;                                    // under stateLock_: callers between Enter and Leave
    std::thread::id ender_;                               // under stateLock_: the thread running TearDown
    Disconnected onDisconnected_;                         // under stateLock_
    std::set<orvandel::IO::Transport::Ptr> transports_;  // under stateLock_: every one added
    std::shared_ptr<PendingConnect> connecting_;         // under stateLock_: a launch by host and port
    // Receive threads, the connection thread and the thread that ends the session for a
    // closed window; joined by the end.
    corvane::rdc::OwnedThreads threads_;

    std::map<uint32_t, std::shared_ptr<RDCClientFrontendBase>> frontends_;
    std::map<uint32_t, RDCRect> monitors_;  // geometry of the announced monitors, under frontendsLock_
    std::map<uint32_t, TQ::Screen_Capture::Monitor> records_;   // their records as announced, under frontendsLock_
    std::mutex frontendsLock_;

    std::map<uint32_t, uint64_t> watchdogs_;  // delayed check per monitor; decoder loop only
    std::map<uint32_t, std::chrono::steady_clock::time_point> keyFrameRequests_;  // decoder loop only

    // Whether a newer rectangle took the place of the monitor's decode task that waits last;
    // otherwise the task becomes the one that waits last.
    bool ReplaceQueuedDecode(const std::shared_ptr<DecodeTask>& task);

    boost::shared_ptr<orvandel::Core::WorkLoop> decoder_;
    std::atomic<int64_t> pendingDecodes_{0};
    // Per monitor, the decode task of a still picture queued last and not started yet.
    std::map<uint32_t, std::weak_ptr<DecodeTask>> waitingDecodes_;  // under decodeQueueLock_
    std::mutex decodeQueueLock_;
    // Per monitor, the last picture a video codec decoded and the codec (decoder loop only).
    struct LastPicture {
        std::shared_ptr<RDCICodec> codec;
        corvane::rdc::utils::Image image;
    };
    std::map<uint32_t, LastPicture> lastPictures_;
    boost::shared_ptr<orvandel::Core::WorkLoop> renderer_;
    std::atomic<int64_t> pendingRenders_{0};
    std::atomic<int64_t> interactiveSends_{0};  // pointer events and acknowledgements leaving
    boost::shared_ptr<orvandel::Core::WorkLoop> sender_;  // the session's own messages, in order

    // The clipboard manager, the offered and received files and the push; answers range
    // requests on the sender loop and tells the frontends of received lists.
    corvane::rdc::ClipboardFilePeer files_;
};
