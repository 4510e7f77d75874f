// The viewing session's pictures: rectangles of a frame update go to the work loop "decoder",
// decoded pictures to the work loop "renderer" and on to the monitors' frontends; a monitor
// without pictures for 5 s is reported, and a video stream that breaks asks for a key frame.
#include "rdc/RDCClientBackend.h"

#include <map>
#include <set>

#include "common/Core/Logging.h"
#include "rdc/FrameTiming.h"
#include "rdc/RDCClientBackendParts.h"
#include "rdc/RDCMessageReader.h"
#include "rdc/RDCMessages.h"

using namespace corvane::rdc::protocol;
using corvane::rdc::utils::Buffer;
using corvane::rdc::utils::BufferPtr;
using corvane::rdc::utils::Image;
using orvandel::Core::WorkLoop;
using corvane::rdc::viewing::SharedPixels;

namespace {

bool IsVideo(uint32_t encoding) {
    return encoding == EncodingType::H264 || encoding == EncodingType::VP8 || encoding == EncodingType::VP9;
}

// A name no other decoded picture of the process has.
uint64_t NextPictureName() {
    static std::atomic<uint64_t> last{0};
    return ++last;
}

}  // namespace

// One rectangle with data on its way through the decoder loop. Its count in pendingDecodes_
// goes when it has run or, dropped unrun, when it is destroyed.
struct RDCClientBackend::DecodeTask {
    std::shared_ptr<RDCClientBackend> session;
    RDCConnectionPtr connection;
    uint32_t monitor = 0;
    uint32_t encoding = 0;
    BufferPtr data;
    uint32_t x = 0, y = 0, width = 0, height = 0;
    size_t decodedSize = 0;
    int64_t arrival = 0;  // timing stamp of the frame update (rdc/FrameTiming.h)
    bool counted = true;
    bool started = false;  // under the session's decodeQueueLock_; the fields above are fixed from then on

    ~DecodeTask() {
        if (counted)
            --session->pendingDecodes_;
    }
    void Run();
};

// One decoded rectangle on its way through the renderer loop; counted like a decode task.
struct RDCClientBackend::RenderOperation {
    std::shared_ptr<RDCClientBackend> session;
    uint32_t monitor = 0;
    Image image;
    bool counted = true;

    ~RenderOperation() {
        if (counted)
            --session->pendingRenders_;
    }
    void Run() {
        session->DeliverFrame(monitor, image);
        counted = false;
        --session->pendingRenders_;
    }
};

void RDCClientBackend::DecodeTask::Run() {
    RDCClientBackend& s = *session;
    {
        std::lock_guard<std::mutex> guard(s.decodeQueueLock_);
        started = true;
        auto waiting = s.waitingDecodes_.find(monitor);
        if (waiting != s.waitingDecodes_.end() && waiting->second.lock().get() == this)
            s.waitingDecodes_.erase(waiting);
    }
    if (encoding == EncodingType::Raw) {
        // The data are the pixels: straight to the frontend, ahead of what waits for the renderer.
        Image image;
        image.X = static_cast<int>(x);
        image.Y = static_cast<int>(y);
        image.Width = static_cast<int>(width);
        image.Height = static_cast<int>(height);
        image.Pixels = SharedPixels(data);
        image.Size = decodedSize;
        image.Arrival = arrival;
        s.DeliverFrame(monitor, image);
    } else {
        const int type = static_cast<int>(encoding);
        std::shared_ptr<RDCICodec> codec;
        // Codecs are made only for the monitors the sharer announces. A monitors message that
        // dropped the monitor while the rectangle waited takes back what was made for it here.
        bool announced = s.Announced(monitor);
        if (announced && encoding >= EncodingType::JPEG && encoding <= EncodingType::VP9) {
            codec = connection->GetCodec(static_cast<int>(monitor), &type);
            announced = s.Announced(monitor);
            if (!announced) {
                connection->ResetCodecs(static_cast<int>(monitor));
                codec.reset();
            }
        }
        if (!codec || !IsVideo(encoding))
            s.lastPictures_.erase(monitor);
        if (announced && !codec) {
            auto owner = session;
            const uint32_t id = monitor;
            s.renderer_->Post([owner, id] { owner->NotifyCaptureFailed(id, 95); });
        } else if (codec) {
            auto pixels = std::make_shared<Buffer>();
            pixels->resize(decodedSize);
            // A video frame that decodes to the last picture hands that picture on again: no
            // conversion, no new pixels, and the view knows it holds them already.
            LastPicture* last = nullptr;
            if (IsVideo(encoding)) {
                last = &s.lastPictures_[monitor];
                if (last->codec != codec || last->image.X != static_cast<int>(x) ||
                    last->image.Y != static_cast<int>(y) || last->image.Width != static_cast<int>(width) ||
                    last->image.Height != static_cast<int>(height))
                    *last = LastPicture();
            }
            bool same = false;
            if (codec->Decode(data->data(), data->size(), pixels->data(), pixels->size(),
                              last && last->image.Pixels, same)) {
                auto render = std::make_shared<RenderOperation>();
                render->session = session;
                render->monitor = monitor;
                if (same) {
                    render->image = last->image;
                } else {
                    render->image.X = static_cast<int>(x);
                    render->image.Y = static_cast<int>(y);
                    render->image.Width = static_cast<int>(width);
                    render->image.Height = static_cast<int>(height);
                    render->image.Pixels = SharedPixels(pixels);
                    render->image.Size = decodedSize;
                    if (last) {
                        render->image.Picture = NextPictureName();
                        *last = LastPicture{codec, render->image};
                    }
                }
                render->image.Arrival = arrival;
                ++s.pendingRenders_;
                PostCounted(s.renderer_, s.pendingRenders_, [render] { render->Run(); });
            } else if (IsVideo(encoding)) {
                s.lastPictures_.erase(monitor);
                s.RequestKeyFrame(monitor);
            }
        }
    }
    counted = false;
    --s.pendingDecodes_;
}

bool RDCClientBackend::OnFrameUpdate(const RDCConnectionPtr& connection, MessageReader& reader,
                                     const MessageHeader& header) {
    ORV_LOGGER(log);
    std::map<uint32_t, uint32_t> acks;  // monitor id -> frame, ascending
    std::set<uint32_t> armed;
    bool intact = true;
    uint32_t unannounced = 0;
    const int64_t arrival = corvane::rdc::timing::Stamp();  // travels with each rectangle
    for (uint16_t i = 0; i < header.Count; ++i) {
        RectangleHeader rect;
        if (reader.ReadRectangle(rect) != MessageReader::kOk) {
            intact = false;
            break;
        }
        if (!Announced(rect.Monitor)) {
            // Read past, and nothing made for it: neither codecs, nor a watchdog, nor an
            // acknowledgement.
            if (rect.HasData() && !reader.ReadRectangleData()) {
                intact = false;
                break;
            }
            ++unannounced;
            continue;
        }
        if (armed.insert(rect.Monitor).second) {
            auto self = shared_from_this();
            const uint32_t monitor = rect.Monitor;
            decoder_->Post([self, connection, monitor] { self->ArmWatchdog(connection, monitor); });
        }
        if (!rect.HasData())
            continue;
        BufferPtr data = reader.ReadRectangleData();
        if (!data) {
            // The stream is broken: every further read would fail too.
            intact = false;
            break;
        }
        acks[rect.Monitor] = rect.Frame;
        // Decoded pixels are 4 bytes each, whatever the codec carried.
        const uint64_t decodedSize = uint64_t(rect.Width) * rect.Height * 4;
        bool inside = decodedSize <= kMaxDecodedSize;
        {
            std::lock_guard<std::mutex> guard(frontendsLock_);
            auto known = monitors_.find(rect.Monitor);
            inside = inside && known != monitors_.end() &&
                     uint32_t(rect.X) + rect.Width <= uint32_t(known->second.width) &&
                     uint32_t(rect.Y) + rect.Height <= uint32_t(known->second.height);
        }
        if (!inside) {
            log.Debug("rectangle %ux%u at %u,%u outside monitor %u dropped", rect.Width, rect.Height, rect.X,
                      rect.Y, rect.Monitor);
            continue;
        }
        auto task = std::make_shared<DecodeTask>();
        task->session = shared_from_this();
        task->connection = connection;
        task->monitor = rect.Monitor;
        task->encoding = rect.Encoding;
        task->data = std::move(data);
        task->x = rect.X;
        task->y = rect.Y;
        task->width = rect.Width;
        task->height = rect.Height;
        task->decodedSize = static_cast<size_t>(decodedSize);
        task->arrival = arrival;
        if (ReplaceQueuedDecode(task))
            continue;
        ++pendingDecodes_;
        PostCounted(decoder_, pendingDecodes_, [task] { task->Run(); });
    }
    if (unannounced)
        log.Debug("%u rectangles of monitors the sharer did not announce dropped", unannounced);
    if (!acks.empty()) {
        Buffer message(acks.size() * FrameAckMessage::kSize, 0);
        uint8_t* p = message.data();
        for (const auto& ack : acks) {
            p[0] = viewer::FrameAck;
            Put32(p + 4, ack.first);
            Put32(p + 8, ack.second);
            p += FrameAckMessage::kSize;
        }
        ++interactiveSends_;
        connection->Send(message.data(), message.size());
        --interactiveSends_;
    }
    return intact;
}

bool RDCClientBackend::ReplaceQueuedDecode(const std::shared_ptr<DecodeTask>& task) {
    // Still pictures stand alone: one that covers the rectangle still waiting makes its decode
    // needless. Video frames build on each other and are all decoded.
    auto still = [](uint32_t encoding) {
        return encoding == EncodingType::Raw || (encoding >= EncodingType::JPEG && encoding <= EncodingType::QOI);
    };
    std::lock_guard<std::mutex> guard(decodeQueueLock_);
    auto found = waitingDecodes_.find(task->monitor);
    std::shared_ptr<DecodeTask> queued = found != waitingDecodes_.end() ? found->second.lock() : nullptr;
    if (queued && !queued->started && still(task->encoding) && still(queued->encoding) &&
        task->x <= queued->x && task->y <= queued->y &&
        uint64_t(task->x) + task->width >= uint64_t(queued->x) + queued->width &&
        uint64_t(task->y) + task->height >= uint64_t(queued->y) + queued->height) {
        // It goes where the covered one waited: behind everything of the monitor before it.
        queued->connection = task->connection;
        queued->encoding = task->encoding;
        queued->data = std::move(task->data);
        queued->x = task->x;
        queued->y = task->y;
        queued->width = task->width;
        queued->height = task->height;
        queued->decodedSize = task->decodedSize;
        queued->arrival = task->arrival;
        task->counted = false;  // never posted
        return true;
    }
    if (still(task->encoding))
        waitingDecodes_[task->monitor] = task;
    else
        waitingDecodes_.erase(task->monitor);
    return false;
}

void RDCClientBackend::PostCounted(const WorkLoop::Ptr& loop, std::atomic<int64_t>& pending,
                                   const WorkLoop::Operation& operation) {
    // The caller has counted the new task already.
    if (pending.load() <= kFreelyQueued)
        loop->Post(operation);
    else
        loop->PostAndWait(operation);
}

void RDCClientBackend::ArmWatchdog(const RDCConnectionPtr& connection, uint32_t monitor) {
    auto found = watchdogs_.find(monitor);
    if (found != watchdogs_.end())
        renderer_->Cancel(found->second);
    auto self = shared_from_this();
    watchdogs_[monitor] = renderer_->PostDelayed(kFrameTimeoutMs, [self, connection, monitor] {
        if (connection->HasMonitor(monitor))
            self->NotifyCaptureFailed(monitor, 110);
    });
}

void RDCClientBackend::RequestKeyFrame(uint32_t monitor) {
    const auto now = std::chrono::steady_clock::now();
    auto found = keyFrameRequests_.find(monitor);
    if (found != keyFrameRequests_.end() && now - found->second < std::chrono::seconds(1))
        return;
    keyFrameRequests_[monitor] = now;
    SendFrameUpdateRequest(0, monitor, 0, 0, 0, 0);
}

void RDCClientBackend::DeliverFrame(uint32_t monitor, const Image& image) {
    auto frontend = FindFrontend(monitor);
    if (!frontend)
        return;
    const bool before = frontend->IsReceivingFrames();
    frontend->OnFrameChanged(image);
    if (!before && frontend->IsReceivingFrames())
        Report(frontend, 0);
}
