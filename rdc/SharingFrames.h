#pragma once

// The sharing side's frame hand-off: captured pictures and changed rectangles in, encoded frame
// updates out to each viewer of the monitor. Whole frames are encoded on the "encoder" loop,
// changed rectangles on the capture thread that found them; messages go out on the "sender"
// loop, one in flight per viewer and monitor, and what a viewer could not take meanwhile is
// owed to it as the latest picture. Every hand-off holds at most one waiting item per viewer
// and monitor. A viewer's codec and collected rectangles of one monitor are used under that
// viewer and monitor's encode lock alone; the frame lock is never held over an encode.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "common/Core/WorkLoop.h"
#include "desktop/ScreenCapture.h"
#include "rdc/RDCConnection.h"
#include "rdc/RDCUtils.h"

class RDCServer;

namespace corvane {
namespace rdc {

class SharingFrames {
public:
    // A monitor without a new frame for this long gets an empty update.
    static constexpr uint64_t kIdleUpdateMs = 1500;
    // Encode tasks outstanding at most; one more drops those still waiting.
    static constexpr int64_t kMaxQueuedEncodes = 2;

    // The server's viewers are served; it outlives this part.
    explicit SharingFrames(RDCServer& server);
    SharingFrames(const SharingFrames&) = delete;
    SharingFrames& operator=(const SharingFrames&) = delete;

    // Starts the loops.
    void Launch();
    // Ends the loops, dropping what they still had queued.
    void Stop();
    // Runs op on the "sender" loop; false (dropped) before Launch.
    bool PostSend(std::function<void()> op);

    // Capture callbacks.
    void NewFrame(const TQ::Screen_Capture::Image& image, const TQ::Screen_Capture::Monitor& monitor,
                  bool isNew);
    void FrameChanged(const TQ::Screen_Capture::Image& image, const TQ::Screen_Capture::Monitor& monitor);
    void MouseChanged(const TQ::Screen_Capture::Image* image, const TQ::Screen_Capture::MousePoint& point);
    void CaptureFailed(const TQ::Screen_Capture::Monitor& monitor, long value);

    // The viewer's next frame of these monitors is a whole one.
    void WantWholeFrames(RDCConnection& connection, const std::set<uint32_t>& monitors);
    // Forgets what was kept for an ended viewer; nothing is sent to it any more.
    void ViewerEnded(const RDCConnectionPtr& connection);
    // The last pointer picture, for a new viewer.
    utils::BufferPtr Cursor();

    int64_t QueuedEncodeTasks() const { return queuedEncodes_.load(); }
    int64_t FrameSendsInFlight() const { return frameSends_.load(); }
    uint64_t FrameBytesWaiting();

private:
    struct EncodeTask;
    struct FrameSend;
    using Key = std::pair<RDCConnectionPtr, uint32_t>;
    using Lane = std::shared_ptr<std::mutex>;

    // Whether a viewer of the monitor may need a whole frame of it: a video viewer, or one that
    // asked for one.
    bool WholeFramesWanted(uint32_t monitor);
    // An empty frame update, from the sent ones kept for reuse when there is one: a message
    // that already has room for a frame costs no allocation and no page faults.
    utils::BufferPtr NewFrameUpdate();
    void RecycleMessage(utils::BufferPtr&& message);
    // The encode lock of the viewer's monitor (under frameLock_).
    Lane LaneOf(const Key& key);
    // Posts an encode task of the monitor; when too many are outstanding, those still waiting
    // go first.
    void PostEncode(int32_t monitor, bool isNew);
    // The encode task of a monitor on the "encoder" loop.
    void EncodeFrameTask(int32_t monitor, bool isNew);
    // A frame message of the viewer's monitor has gone (or was dropped): what was owed to them
    // meanwhile is encoded now.
    void FrameSent(uint32_t connection, uint32_t monitor);

    RDCServer& server_;

    std::mutex frameLock_;
    // Under frameLock_, with every connection's FullFrameWanted: per viewer and monitor, the
    // changed rectangles collected for the next encode task. While a capture thread adds to
    // them, the message is out of the entry and appending is set; a whole frame or the viewer's
    // end that takes the entry meanwhile makes those rectangles count as collected before it.
    struct Pending {
        utils::BufferPtr message;
        bool appending = false;
    };
    std::map<Key, Pending> pendingChanges_;
    std::map<Key, Lane> lanes_;  // under frameLock_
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
        utils::BufferPtr buffer;
        utils::Image image;
    };
    std::map<int32_t, FrameSlot> latestFrames_;  // under frameLock_
    utils::BufferPtr cursorImage_;               // under frameLock_

    static constexpr size_t kPooledMessages = 4;
    std::vector<utils::BufferPtr> messagePool_;  // under poolLock_
    std::mutex poolLock_;
    std::mutex idleLock_;                       // the encoder loop's and Stop's
    std::map<uint32_t, uint64_t> idleUpdates_;  // monitor -> delayed operation; under idleLock_

    boost::shared_ptr<orvandel::Core::WorkLoop> encoder_;
    std::atomic<int64_t> queuedEncodes_{0};
    std::mutex queueLock_;          // the ids of encode tasks still queued
    std::set<uint64_t> queuedIds_;  // under queueLock_
    boost::shared_ptr<orvandel::Core::WorkLoop> sender_;
    std::atomic<int64_t> frameSends_{0};
    std::atomic<uint64_t> frameSendBytes_{0};
};

}  // namespace rdc
}  // namespace corvane
