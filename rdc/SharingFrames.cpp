#include "rdc/SharingFrames.h"

#include <algorithm>
#include <cstring>

#include "rdc/RDCMessages.h"
#include "rdc/RDCServer.h"
#include "rdc/SharingViewers.h"

namespace sc = TQ::Screen_Capture;
using orvandel::Core::WorkLoop;

namespace corvane {
namespace rdc {

using namespace protocol;
using utils::Buffer;
using utils::BufferPtr;
using viewers::EncodingOf;
using viewers::IsVideo;
using viewers::Reachable;
using viewers::WatchesMonitor;

namespace {

// Pixels of a captured image packed into a buffer, rows without gaps: into reuse when it is
// given, nobody else holds it and it has room, else into a new one.
utils::Image CopyImage(const sc::Image& image, BufferPtr* reuse = nullptr) {
    const int width = sc::Width(image), height = sc::Height(image);
    const size_t row = static_cast<size_t>(sc::RowBytes(image));
    const size_t size = row * static_cast<size_t>(std::max(height, 0));
    BufferPtr buffer;
    // The buffer and the picture that aliases it: two owners when nobody else has it.
    if (reuse && *reuse && reuse->use_count() <= 2 && (*reuse)->capacity() >= size) {
        buffer = *reuse;
        buffer->resize(size);
    } else
        buffer = std::make_shared<Buffer>(size);
    if (sc::IsContiguous(image)) {
        if (size)
            std::memcpy(buffer->data(), sc::FirstRow(image), size);
    } else {
        const unsigned char* source = sc::FirstRow(image);
        for (int y = 0; y < height; ++y, source = sc::NextRow(image, source))
            std::memcpy(buffer->data() + row * static_cast<size_t>(y), source, row);
    }
    if (reuse)
        *reuse = buffer;
    utils::Image copy;
    copy.X = sc::Left(image);
    copy.Y = sc::Top(image);
    copy.Width = width;
    copy.Height = height;
    copy.Size = size;
    copy.Pixels = std::shared_ptr<const uint8_t>(buffer, buffer->data());
    return copy;
}

uint16_t RectangleCount(const BufferPtr& message) {
    return message && message->size() >= FrameUpdateMessage::kHeaderSize ? Get16(message->data() + 2) : 0;
}

}  // namespace

// An encode task while it waits on the "encoder" loop and runs; it counts itself out of the
// outstanding tasks when it is destroyed, run or dropped. It keeps the server alive.
struct SharingFrames::EncodeTask {
    std::shared_ptr<RDCServer> owner;
    SharingFrames* frames = nullptr;
    int32_t monitor = 0;
    bool isNew = false;
    uint64_t id = 0;       // under frames' queueLock_
    bool started = false;  // under frames' queueLock_

    ~EncodeTask() { --frames->queuedEncodes_; }
    void Run() {
        {
            std::lock_guard<std::mutex> guard(frames->queueLock_);
            started = true;
            frames->queuedIds_.erase(id);
        }
        frames->EncodeFrameTask(monitor, isNew);
    }
};

// A frame message on its way through the "sender" loop; counted like an encode task.
struct SharingFrames::FrameSend {
    std::shared_ptr<RDCServer> owner;
    SharingFrames* frames = nullptr;
    RDCConnectionPtr connection;
    uint32_t monitor = 0;
    BufferPtr message;
    uint64_t bytes = 0;

    ~FrameSend() {
        frames->RecycleMessage(std::move(message));
        frames->frameSendBytes_ -= bytes;
        --frames->frameSends_;
        frames->FrameSent(connection->Id, monitor);
    }
    void Run() { owner->SendOrEnd(connection, message, "ScreenCaptureManager::onNewFrame: send failed"); }
};

SharingFrames::SharingFrames(RDCServer& server)
    : server_(server), encoder_(WorkLoop::Create("encoder")), sender_(WorkLoop::Create("sender")) {}

void SharingFrames::Launch() {
    encoder_->Launch(1);
    sender_->Launch(1);
}

void SharingFrames::Stop() {
    encoder_->Terminate(true);
    sender_->Terminate(true);
    {
        std::lock_guard<std::mutex> guard(queueLock_);
        queuedIds_.clear();
    }
    // The server may be stopped from two threads at once (its owner, and the hub link's end).
    std::lock_guard<std::mutex> guard(idleLock_);
    idleUpdates_.clear();
}

bool SharingFrames::PostSend(std::function<void()> op) {
    return sender_->Post(std::move(op));
}

BufferPtr SharingFrames::Cursor() {
    std::lock_guard<std::mutex> guard(frameLock_);
    return cursorImage_;
}

void SharingFrames::WantWholeFrames(RDCConnection& connection, const std::set<uint32_t>& monitors) {
    std::lock_guard<std::mutex> guard(frameLock_);
    for (uint32_t id : monitors)
        connection.FullFrameWanted[id] = true;
}

void SharingFrames::ViewerEnded(const RDCConnectionPtr& connection) {
    std::lock_guard<std::mutex> guard(frameLock_);
    pendingChanges_.erase(pendingChanges_.lower_bound({connection, 0}),
                          pendingChanges_.upper_bound({connection, UINT32_MAX}));
    lanes_.erase(lanes_.lower_bound({connection, 0}), lanes_.upper_bound({connection, UINT32_MAX}));
    outgoing_.erase(outgoing_.lower_bound({connection->Id, 0}),
                    outgoing_.upper_bound({connection->Id, UINT32_MAX}));
    connection->FullFrameWanted.clear();
}

SharingFrames::Lane SharingFrames::LaneOf(const Key& key) {
    Lane& lane = lanes_[key];
    if (!lane)
        lane = std::make_shared<std::mutex>();
    return lane;
}

bool SharingFrames::WholeFramesWanted(uint32_t monitor) {
    for (const RDCConnectionPtr& viewer : server_.Viewers()) {
        RDCConnection& connection = *viewer;
        if (!connection.HasMonitor(monitor))
            continue;
        if (IsVideo(EncodingOf(connection)))
            return true;
        std::lock_guard<std::mutex> guard(frameLock_);
        auto wanted = connection.FullFrameWanted.find(monitor);
        if (wanted != connection.FullFrameWanted.end() && wanted->second)
            return true;
    }
    return false;
}

void SharingFrames::NewFrame(const sc::Image& image, const sc::Monitor& monitor, bool isNew) {
    // Viewers of changed rectangles need a whole frame only when they ask: until then the
    // monitor keeps none, and one asked for goes out with the next captured frame.
    const bool keep = WholeFramesWanted(static_cast<uint32_t>(monitor.Id));
    {
        std::lock_guard<std::mutex> guard(frameLock_);
        auto slot = latestFrames_.find(monitor.Id);
        if (!keep) {
            if (slot != latestFrames_.end())
                latestFrames_.erase(slot);
        } else if (slot == latestFrames_.end()) {
            FrameSlot& made = latestFrames_[monitor.Id];
            made.image = CopyImage(image, &made.buffer);
        } else if (isNew) {
            // A repeated frame costs no copy once the monitor has one.
            slot->second.image = utils::Image();
            slot->second.image = CopyImage(image, &slot->second.buffer);
        }
    }
    PostEncode(monitor.Id, isNew);
}

void SharingFrames::PostEncode(int32_t monitor, bool isNew) {
    if (++queuedEncodes_ > kMaxQueuedEncodes) {
        // A slow encoder skips frames: the tasks still waiting go (each counts itself out).
        std::set<uint64_t> waiting;
        {
            std::lock_guard<std::mutex> guard(queueLock_);
            waiting.swap(queuedIds_);
        }
        for (uint64_t id : waiting)
            encoder_->Cancel(id);
    }
    auto task = std::make_shared<EncodeTask>();
    task->owner = server_.shared_from_this();
    task->frames = this;
    task->monitor = monitor;
    task->isNew = isNew;
    const uint64_t id = encoder_->PostDelayed(0, [task] { task->Run(); });
    std::lock_guard<std::mutex> guard(queueLock_);
    if (id != 0 && !task->started) {
        task->id = id;
        queuedIds_.insert(id);
    }
}

BufferPtr SharingFrames::NewFrameUpdate() {
    BufferPtr message;
    {
        std::lock_guard<std::mutex> guard(poolLock_);
        if (!messagePool_.empty()) {
            message = std::move(messagePool_.back());
            messagePool_.pop_back();
        }
    }
    if (!message)
        return FrameUpdateMessage::Build();
    // The same as a new one: the type (0) and no rectangle.
    message->resize(FrameUpdateMessage::kHeaderSize);
    std::memset(message->data(), 0, FrameUpdateMessage::kHeaderSize);
    (*message)[0] = sharer::FrameUpdate;
    return message;
}

void SharingFrames::RecycleMessage(BufferPtr&& message) {
    if (!message || message.use_count() != 1)
        return;
    std::lock_guard<std::mutex> guard(poolLock_);
    if (messagePool_.size() < kPooledMessages)
        messagePool_.push_back(std::move(message));
}

void SharingFrames::FrameChanged(const sc::Image& image, const sc::Monitor& monitor) {
    const uint32_t id = static_cast<uint32_t>(monitor.Id);
    std::vector<RDCConnectionPtr> targets;
    for (const RDCConnectionPtr& connection : server_.Viewers())
        // Video viewers get whole frames only; their codec is the encoder loop's.
        if (connection->HasMonitor(id) && !IsVideo(EncodingOf(*connection)))
            targets.push_back(connection);
    if (targets.empty())
        return;
    // The rectangle is encoded before this returns: each capture thread packs its pixels into
    // one buffer of its own, again and again.
    thread_local BufferPtr scratch;
    const utils::Image rectangle = CopyImage(image, &scratch);
    // While a viewer's last message of this monitor is still on its way, its rectangles collect
    // up to a quarter of the raw monitor; beyond that a whole frame of the latest picture goes
    // in their place once the message has gone.
    const uint64_t most =
        std::max<uint64_t>(uint64_t(std::max(monitor.Width, 0)) * std::max(monitor.Height, 0), 256 * 1024);
    for (const RDCConnectionPtr& connection : targets) {
        const Key key{connection, id};
        auto codec = connection->GetCodec(monitor.Id);
        Lane lane;
        {
            std::lock_guard<std::mutex> guard(frameLock_);
            lane = LaneOf(key);
        }
        std::lock_guard<std::mutex> encoding(*lane);
        BufferPtr message;
        {
            std::lock_guard<std::mutex> guard(frameLock_);
            Pending& pending = pendingChanges_[key];
            message = std::move(pending.message);
            pending.appending = true;
        }
        if (!message)
            message = NewFrameUpdate();
        FrameUpdateMessage::AddRect(message, rectangle, id, codec);
        std::lock_guard<std::mutex> guard(frameLock_);
        auto pending = pendingChanges_.find(key);
        if (pending == pendingChanges_.end() || !pending->second.appending)
            continue;  // a whole frame or the viewer's end came in between and covers them
        pending->second.appending = false;
        pending->second.message = std::move(message);
        auto out = outgoing_.find({connection->Id, id});
        if (pending->second.message->size() > most && out != outgoing_.end() && out->second.sending) {
            pendingChanges_.erase(pending);
            connection->FullFrameWanted[id] = true;
        }
    }
}

uint64_t SharingFrames::FrameBytesWaiting() {
    uint64_t bytes = frameSendBytes_.load();
    std::lock_guard<std::mutex> guard(frameLock_);
    for (const auto& entry : pendingChanges_)
        if (entry.second.message)
            bytes += entry.second.message->size();
    return bytes;
}

void SharingFrames::FrameSent(uint32_t connection, uint32_t monitor) {
    bool owed = false;
    {
        std::lock_guard<std::mutex> guard(frameLock_);
        auto out = outgoing_.find({connection, monitor});
        if (out == outgoing_.end())
            return;
        out->second.sending = false;
        owed = out->second.owed;
    }
    // The owed picture goes with the next encode task of the monitor, this one or another.
    if (owed)
        PostEncode(static_cast<int32_t>(monitor), false);
}

void SharingFrames::EncodeFrameTask(int32_t monitor, bool isNew) {
    const uint32_t id = static_cast<uint32_t>(monitor);
    // The idle update waits for the next quiet spell only when pictures went out: a screen that
    // stands still is captured anew (as new) every round, yet in changed rectangles nothing is
    // sent for it, and its viewers must still hear of it.
    bool sent = false;
    for (const RDCConnectionPtr& connection : server_.Viewers()) {
        if (!connection->HasMonitor(id))
            continue;
        const Key key{connection, id};
        // The request is read before the codec is taken: a viewer that switches its encoding
        // asks for a whole frame after the switch, so that frame is never encoded with the
        // codec the switch replaced.
        bool asked = false, fresh = isNew, waiting = false;
        {
            std::lock_guard<std::mutex> guard(frameLock_);
            Outgoing& out = outgoing_[{connection->Id, id}];
            if (out.sending) {
                // The viewer has not taken the last one yet: the latest picture waits for it.
                out.owed = true;
                out.owedNew = out.owedNew || isNew;
                waiting = true;
            } else if (out.owed) {
                fresh = fresh || out.owedNew;
                out.owed = out.owedNew = false;
            }
            auto wanted = connection->FullFrameWanted.find(id);
            asked = wanted != connection->FullFrameWanted.end() && wanted->second;
        }
        if (waiting) {
            sent = true;
            continue;
        }
        auto codec = connection->GetCodec(monitor);
        const bool whole = asked || (codec && IsVideo(codec->GetEncodingType()) && fresh);
        BufferPtr message;
        if (whole) {
            utils::Image slot;
            Lane lane;
            {
                std::lock_guard<std::mutex> guard(frameLock_);
                auto latest = latestFrames_.find(monitor);
                if (latest != latestFrames_.end()) {
                    slot = latest->second.image;
                    lane = LaneOf(key);
                    // The whole frame covers what this viewer's changed rectangles held. A
                    // request made since the codec was taken (after a switch of encoding) stays
                    // for the next round.
                    pendingChanges_.erase(key);
                    if (connection->GetCodec(monitor) == codec)
                        connection->FullFrameWanted.erase(id);
                }
            }
            if (lane) {
                const int before = codec ? codec->GetQuality() : 0;
                message = NewFrameUpdate();
                bool added;
                {
                    std::lock_guard<std::mutex> encoding(*lane);
                    added = FrameUpdateMessage::AddRect(message, slot, id, codec);
                }
                if (!added)
                    message.reset();
                if (codec && codec->GetQuality() != before) {
                    BufferPtr options;
                    {
                        std::lock_guard<std::mutex> guard(connection->CodecLock);
                        connection->Quality = codec->GetQuality();
                        options = SessionConfigMessage::Build(
                            sharer::SessionConfig, connection->FrameRate, connection->Encoding,
                            connection->Quality, connection->DisableUIEffects, connection->AdjustResolution);
                    }
                    if (options)
                        connection->Send(options->data(), options->size());
                }
            }
        } else {
            std::lock_guard<std::mutex> guard(frameLock_);
            auto pending = pendingChanges_.find(key);
            // Rectangles being added to go with the next round.
            if (pending != pendingChanges_.end() && !pending->second.appending) {
                message = std::move(pending->second.message);
                pendingChanges_.erase(pending);
            }
        }
        if (RectangleCount(message) == 0)
            continue;
        sent = true;
        auto send = std::make_shared<FrameSend>();
        ++frameSends_;
        send->owner = server_.shared_from_this();
        send->frames = this;
        send->connection = connection;
        send->monitor = id;
        send->bytes = message->size();
        frameSendBytes_ += send->bytes;
        send->message = std::move(message);
        {
            std::lock_guard<std::mutex> guard(frameLock_);
            outgoing_[{connection->Id, id}].sending = true;
        }
        sender_->Post([send] { send->Run(); });
    }
    // The idle update of the monitor: replaced by a new frame sent, made when there is none.
    // Its operation runs on this loop, so it cannot end before its id is noted below.
    bool cancel = false, post = false;
    uint64_t cancelled = 0;
    {
        std::lock_guard<std::mutex> guard(idleLock_);
        auto idle = idleUpdates_.find(id);
        if (isNew && sent && idle != idleUpdates_.end()) {
            cancel = true;
            cancelled = idle->second;
            idleUpdates_.erase(idle);
        }
        post = !idleUpdates_.count(id);
    }
    if (cancel)
        encoder_->Cancel(cancelled);
    if (post) {
        auto self = server_.shared_from_this();
        BufferPtr update = FrameUpdateMessage::Build(id);
        const uint64_t op = encoder_->PostDelayed(kIdleUpdateMs, [this, self, update, id] {
            self->BroadcastMessage(update, WatchesMonitor(id), false);
            std::lock_guard<std::mutex> guard(idleLock_);
            idleUpdates_.erase(id);
        });
        std::lock_guard<std::mutex> guard(idleLock_);
        idleUpdates_[id] = op;
    }
}

void SharingFrames::CaptureFailed(const sc::Monitor& monitor, long value) {
    server_.BroadcastMessage(
        CaptureFailMessage::Build(static_cast<uint32_t>(monitor.Id), static_cast<uint32_t>(value)),
        WatchesMonitor(static_cast<uint32_t>(monitor.Id)), false);
}

void SharingFrames::MouseChanged(const sc::Image* image, const sc::MousePoint& point) {
    server_.BroadcastMessage(CursorPositionMessage::Build(point.Position), Reachable, false);
    if (!image)
        return;
    auto message = CursorImageMessage::Build(*image, point.HotSpot);
    server_.BroadcastMessage(message, Reachable, false);
    std::lock_guard<std::mutex> guard(frameLock_);
    cursorImage_ = message;
}

}  // namespace rdc
}  // namespace corvane
