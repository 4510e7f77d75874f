/*
 * Runs the sharing end of the sessions: viewers are kept in a map under lock_, and each transport
 * gets a receive loop whose messages go to the input, frame, capture or file part. A viewer comes
 * in through CreateConnection, begins to be served with its first AddTransport, and leaves through
 * TerminateConnection, whether its last transport closed, a send failed or the server stops. Sends
 * and end callbacks work on copies of the shared pointers, so lock_ is free while they run. Launch
 * and Terminate switch the parts on and off, and Suspend and Resume build on them.
 */
#include "rdc/RDCServer.h"

#include <exception>
#include <optional>
#include <set>
#include <utility>

#include "common/Core/Logging.h"
#include "common/Core/ProcessWide.h"
#include "desktop/FrameProcessor.h"
#include "rdc/RDCMessageReader.h"
#include "rdc/RDCMessages.h"
#include "rdc/SharingViewers.h"

using namespace corvane::rdc::protocol;
using corvane::rdc::utils::BufferPtr;
using corvane::rdc::viewers::EncodingOf;
using corvane::rdc::viewers::HasTransport;
using corvane::rdc::viewers::IsSelectable;
using corvane::rdc::viewers::IsVideo;
using corvane::rdc::viewers::Reachable;
using orvandel::IO::Transport;
namespace sc = TQ::Screen_Capture;
namespace cl = TQ::Clipboard_Lite;

namespace {

std::shared_ptr<RDCServer> MakeServer() {
    // Ownership by shared_ptr is required: shared_from_this, used for the receive loops and posted
    // sends, throws on an object no shared_ptr owns.
    return std::make_shared<RDCServer>();
}

orvandel::Core::ProcessWide<RDCServer>& Instance() {
    return orvandel::Core::ProcessWide<RDCServer>::Holder<MakeServer>();
}

}  // namespace

std::shared_ptr<RDCServer> RDCServer::instance() {
    return Instance().Get();
}

bool RDCServer::EndInstance() {
    // Each receive loop's closure holds the server by shared_ptr, so letting the process-wide
    // pointer go would not destroy it while a loop runs. Terminate ends the loops first.
    return Instance().EndWith([](RDCServer& server) { server.Terminate(); }, "the sharing server");
}

RDCServer::RDCServer() = default;

RDCServer::~RDCServer() {
    Terminate();
}

std::vector<RDCConnectionPtr> RDCServer::Viewers() {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<RDCConnectionPtr> list;
    list.reserve(connections_.size());
    for (const auto& entry : connections_)
        list.push_back(entry.first);
    return list;
}

bool RDCServer::Watched(uint32_t monitor) {
    std::lock_guard<std::mutex> guard(lock_);
    for (const auto& entry : connections_)
        if (entry.first->HasMonitor(monitor))
            return true;
    return false;
}

bool RDCServer::PostSend(std::function<void()> op) {
    return frames_.PostSend(std::move(op));
}

std::vector<sc::Monitor> RDCServer::GetMonitors() {
    return capture_.Monitors();
}

uint64_t RDCServer::FrameBytesWaiting() {
    return frames_.FrameBytesWaiting();
}

// ---- viewers ----

const char* RDCServer::StateName(ViewerState state) {
    switch (state) {
        case ViewerState::joined:
            return "joined";
        case ViewerState::serving:
            return "serving";
        case ViewerState::ending:
            return "ending";
        case ViewerState::ended:
            return "ended";
    }
    return "?";
}

void RDCServer::SetState(uint32_t id, Viewer& viewer, ViewerState next) {
    const ViewerState previous = viewer.state;
    viewer.state = next;
    // A repeated state, such as serving set again by a viewer's second transport, is no transition
    // and is not logged.
    if (previous == next)
        return;
    // A log writer that throws must not leave the state half changed for its callers.
    try {
        ORV_LOGGER(log);
        log.Debug("viewer %u: %s -> %s", id, StateName(previous), StateName(next));
    } catch (...) {
    }
}

void RDCServer::Fail(const RDCConnectionPtr& connection, const char* what) {
    ORV_LOGGER(log);
    log.Error("%s", what);
    TerminateConnection(connection);
}

RDCConnectionPtr RDCServer::CreateConnection(boost::function<void()> onTerminated) {
    auto connection = std::make_shared<RDCConnection>();
    // The connection starts from the server's current settings. A frame rate one viewer chose is
    // among them, since OnSessionConfig stores it in frameRate_; encodings and qualities chosen by
    // viewers stay with their own connections.
    connection->FrameRate = frameRate_;
    connection->Encoding = encoding_;
    connection->Quality = quality_.load();
    connection->Greyscale = greyscale_;
    {
        std::lock_guard<std::mutex> guard(lock_);
        Viewer& viewer = connections_[connection];
        viewer.onTerminated = std::move(onTerminated);
        // Noted in the same locked section as the insertion, so joins and leaves reach the capture
        // in the order the map changed. Apply follows once lock_ is free.
        capture_.ViewerJoined();
    }
    capture_.Apply();
    return connection;
}

void RDCServer::AddTransport(const RDCConnectionPtr& connection, const Transport::Ptr& transport, int priority) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (!connection || !transport || !connections_.count(connection))
            return;
    }
    connection->AddTransport(transport, priority);
    auto self = shared_from_this();
    receivers_.Start([self, connection, transport] { self->NetworkWorker(connection, transport); });
    // A connection ended meanwhile closed its transports before this one came: its loop must end.
    bool ended = true;
    {
        std::lock_guard<std::mutex> guard(lock_);
        auto found = connections_.find(connection);
        if (found != connections_.end() && found->second.state != ViewerState::ending) {
            ended = false;
            SetState(connection->Id, found->second, ViewerState::serving);
        }
    }
    if (ended)
        RemoveTransport(connection, transport);
}

// Either pointer may be null. The connection itself is not ended here even when this was its last
// transport; the receive loop looks for that when it finishes.
void RDCServer::RemoveTransport(const RDCConnectionPtr& connection, const Transport::Ptr& transport) {
    if (connection)
        connection->RemoveTransport(transport);
    if (transport)
        transport->Terminate();
}

// Can run more than once for a viewer, for example when two of its receive loops finish together.
// Only the call that still finds the map entry takes the callback and erases the entry, both under
// lock_, so the callback runs once.
void RDCServer::TerminateConnection(const RDCConnectionPtr& connection) {
    ORV_LOGGER(log);
    log.Info("client disconnected");
    if (!connection)
        return;
    {
        std::lock_guard<std::mutex> guard(lock_);
        auto found = connections_.find(connection);
        // Marked before the transports are closed. A transport added before CloseTransports is
        // closed by it, and one added after it meets this state, or no entry at all, in
        // AddTransport's second check and is removed there.
        if (found != connections_.end())
            SetState(connection->Id, found->second, ViewerState::ending);
    }
    connection->CloseTransports();
    files_.ViewerEnding(*connection);
    input_.Release(*connection);
    boost::function<void()> callback;
    {
        std::lock_guard<std::mutex> guard(lock_);
        auto found = connections_.find(connection);
        if (found != connections_.end()) {
            SetState(connection->Id, found->second, ViewerState::ended);
            callback = std::move(found->second.onTerminated);
            connections_.erase(found);
        }
        // Worked out over the viewers that remain after the erase: if the one leaving was the only
        // one with DisableUIEffects set, effects stays false, while another viewer with it set
        // makes it true.
        bool effects = false, resolution = false;
        for (const auto& entry : connections_) {
            effects = effects || entry.first->DisableUIEffects;
            resolution = resolution || entry.first->AdjustResolution;
        }
        capture_.ViewerLeft(connections_.empty(), effects, resolution);
    }
    capture_.Apply();
    // Nothing is sent to an ended connection any more; it must not be kept alive there.
    frames_.ViewerEnded(connection);
    // The end is reported once what the viewer left behind (its unfinished list) is gone.
    files_.ViewerEnded(*connection);
    // Called last and without lock_, so the callback may itself use the server, and it finds the
    // viewer already gone from the map.
    if (callback)
        callback();
}

// ---- the server as a whole ----

void RDCServer::Suspend() {
    // A second Suspend keeps what the first one noted.
    const bool resume = launched_.load() || resumable_.load();
    // Terminate clears both flags, so the answer is worked out before it and written back after
    // it.
    Terminate();
    if (resume)
        resumable_ = true;
}

bool RDCServer::Resume() {
    if (!resumable_.exchange(false))
        return false;
    return Launch(static_cast<EncodingType>(encoding_.load()), quality_, greyscale_, frameRate_);
}

bool RDCServer::Launch(EncodingType encoding, int quality, bool greyscale, int frameRate) {
    // The settings are stored before the capture starts, which reads them back below. With a rate
    // of 0 passed in and a current rate of 10, it starts at 10.
    if (frameRate >= 1)
        frameRate_ = frameRate;
    encoding_ = static_cast<int32_t>(encoding);
    quality_ = quality;
    greyscale_ = greyscale;
    mouseRate_ = 30;
    launched_ = true;
    frames_.Launch();
    // Video encodings take whole frames only.
    capture_.Start(!IsVideo(encoding_), frameRate_, mouseRate_);
    files_.StartClipboard();
    return true;
}

void RDCServer::Terminate() {
    launched_ = false;
    resumable_ = false;
    frames_.Stop();
    capture_.Stop();
    files_.StopClipboard();
    // One viewer is taken per round, and lock_ is released before TerminateConnection, which locks
    // it itself; a thread must not lock a std::mutex twice. Each call removes its entry, and a
    // viewer that joins meanwhile is picked up as well.
    for (;;) {
        RDCConnectionPtr connection;
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (connections_.empty())
                break;
            connection = connections_.begin()->first;
        }
        TerminateConnection(connection);
    }
    files_.Forget();
    // Every transport is closed: the receive loops end.
    receivers_.Join();
}

void RDCServer::UpdateMonitors(const std::vector<sc::Monitor>& monitors) {
    if (capture_.KeepMonitors(monitors))
        BroadcastMessage(MonitorsMessage::Build(monitors), Reachable, true);
}

void RDCServer::SendOrEnd(const RDCConnectionPtr& connection, const BufferPtr& message, const char* failure) {
    if (!message || message->empty())
        return;
    if (!connection->Send(message->data(), message->size()))
        Fail(connection, failure);
}

void RDCServer::BroadcastMessage(const BufferPtr& message, Predicate accept, bool async) {
    // The loop runs over a copy, because a failed send erases the viewer from the map and needs
    // lock_ to do so.
    for (const RDCConnectionPtr& connection : Viewers()) {
        if (!accept(connection))
            continue;
        if (!async) {
            SendOrEnd(connection, message, "send failed");
            continue;
        }
        auto self = shared_from_this();
        PostSend([self, connection, message] { self->SendOrEnd(connection, message, "send failed"); });
    }
}

// ---- receiving ----

void RDCServer::NetworkWorker(RDCConnectionPtr connection, Transport::Ptr transport) {
    ORV_LOGGER(log);
    try {
        // The monitor list goes first and the cursor image after it, before a message is read.
        // This happens per transport, so a viewer with two gets both twice. A missing cursor image
        // is skipped; a missing monitor list ends the viewer.
        auto monitors = MonitorsMessage::Build(sc::CaptureMonitors());
        if (!monitors || !connection->Send(monitors->data(), monitors->size()))
            return Fail(connection, "send monitors failed");
        BufferPtr cursor = frames_.Cursor();
        if (cursor && !cursor->empty() && !connection->Send(cursor->data(), cursor->size()))
            return Fail(connection, "send pointer image failed");
        MessageReader reader(Sender::Viewer, [&connection, &transport](uint8_t* buffer, size_t length) {
            return connection->Recv(transport, buffer, length);
        });
        while (transport && transport->IsConnected()) {
            MessageHeader header;
            if (reader.ReadHeader(header) != MessageReader::kOk || !Dispatch(connection, reader, header)) {
                RemoveTransport(connection, transport);
                transport.reset();
            }
        }
    } catch (const std::exception& e) {
        log.Error("receive loop failed: %s", e.what());
        RemoveTransport(connection, transport);
    }
    // A viewer with another transport goes on being served by that one's loop; otherwise this loop
    // ends the viewer.
    if (!HasTransport(*connection))
        TerminateConnection(connection);
}

bool RDCServer::Dispatch(const RDCConnectionPtr& connection, MessageReader& reader, const MessageHeader& header) {
    ORV_LOGGER(log);
    switch (header.Kind) {
        case MessageKind::FrameUpdateRequest:
            // The codecs are reset before whole frames are asked for, so the requested picture
            // does not build on earlier codec state.
            connection->ResetCodecs(static_cast<int>(header.Monitor));
            frames_.WantWholeFrames(*connection, {header.Monitor});
            return true;
        case MessageKind::KeyEvent:
            input_.OnKey(*connection, header);
            return true;
        case MessageKind::PointerEvent:
            input_.OnPointer(*connection, header);
            return true;
        case MessageKind::SessionConfig:
            return OnSessionConfig(connection, reader, header);
        case MessageKind::FrameAck:
            // Codecs are made only for the monitors this viewer receives.
            if (!connection->HasMonitor(header.Monitor)) {
                log.Debug("acknowledgement for monitor %u, which the viewer does not receive, dropped",
                          header.Monitor);
                return true;
            }
            // An acknowledgement is no frame: it reaches the codec that made the frame, and
            // makes none.
            if (auto codec = connection->FindCodec(static_cast<int>(header.Monitor)))
                codec->OnFrameAck(header.Frame);
            return true;
        default:
            // The clipboard, files and the file mode; reserved headers were read whole, an
            // unknown type was its byte alone.
            return !corvane::rdc::ClipboardFilePeer::Handles(header.Kind) || files_.Receive(connection, reader, header);
    }
}

// Applies the fields not marked unchanged, then answers with the connection's resulting settings,
// so a viewer whose encoding was not accepted sees the one still in use. Rate, encoding and
// quality are written under CodecLock, and the codecs are reset only after it is released.
bool RDCServer::OnSessionConfig(const RDCConnectionPtr& connection, MessageReader& reader,
                                const MessageHeader& header) {
    ORV_LOGGER(log);
    const uint8_t unchanged = SessionConfigMessage::kUnchanged;
    // A rate of 0 leaves the rate as it is.
    if (header.FrameRate != unchanged && header.FrameRate != 0) {
        frameRate_ = header.FrameRate;
        capture_.SetFrameRate(header.FrameRate);
        {
            std::lock_guard<std::mutex> guard(connection->CodecLock);
            connection->FrameRate = header.FrameRate;
        }
        connection->ResetCodecs(-1);
    }
    if (header.CursorRate != unchanged && header.CursorRate != 0) {
        // The viewer sends an interval in milliseconds and mouseRate_ keeps it as a rate per
        // second, with integer division rounding on the way: 40 gives 25 and then 40 again, but
        // 150 gives 6 and then 166.
        mouseRate_ = 1000 / header.CursorRate;
        capture_.SetMouseInterval(1000 / mouseRate_);
    }
    const int32_t encoding = header.SessionEncoding;
    if (encoding != unchanged && IsSelectable(encoding) && encoding != EncodingOf(*connection)) {
        {
            std::lock_guard<std::mutex> guard(connection->CodecLock);
            connection->Encoding = encoding;
        }
        connection->ResetCodecs(-1);
        std::lock_guard<std::mutex> guard(lock_);
        // One viewer on a non-video encoding is enough: with a VP8 and a PNG viewer this becomes
        // true, and once the PNG one moves to VP9 it comes out false.
        bool rectangles = false;
        for (const auto& entry : connections_)
            rectangles = rectangles || !IsVideo(EncodingOf(*entry.first));
        capture_.ChooseFrameChanged(rectangles);
    }
    if (header.Quality != unchanged && header.Quality != connection->Quality) {
        {
            std::lock_guard<std::mutex> guard(connection->CodecLock);
            connection->Quality = header.Quality;
        }
        connection->ResetCodecs(-1);
    }
    if (header.DisableUIEffects != unchanged) {
        connection->DisableUIEffects = header.DisableUIEffects != 0;
        capture_.SwitchEffects(header.DisableUIEffects != 0);
    }
    if (header.AdjustResolution != unchanged) {
        connection->AdjustResolution = header.AdjustResolution != 0;
        capture_.SwitchResolution(header.AdjustResolution != 0);
    }
    // What was decided above reaches the capture before the echo goes.
    capture_.Apply();
    // No value means the viewer left its monitors alone; an empty set means it now watches none.
    // The echo is built from the same distinction.
    std::optional<std::set<uint32_t>> monitors;
    if (header.Count != SessionConfigMessage::kMonitorsUnchanged) {
        monitors.emplace();
        // A list that cannot be read counts as empty. Only this sharer's monitors are taken:
        // each one watched costs codecs and whole frames, and others are never captured.
        if (header.Count != 0 && reader.ReadPayload()) {
            // Ids are 4 bytes each, so the third sits at offset 8. If the sharer has monitors 1
            // and 2, a list of 1, 2, 2, 9 leaves 1 and 2 in the set and counts one foreign id.
            const std::set<uint32_t> own = OwnMonitorIds();
            uint32_t foreign = 0;
            for (uint16_t i = 0; i < header.Count; ++i) {
                const uint32_t id = Get32(reader.Payload() + size_t(i) * 4);
                if (own.count(id))
                    monitors->insert(id);
                else
                    ++foreign;
            }
            if (foreign)
                log.Debug("%u monitor ids of the viewer's list are not this sharer's: dropped", foreign);
        }
        connection->SetMonitors(*monitors);
        connection->RetainCodecs(*monitors);
        frames_.WantWholeFrames(*connection, *monitors);
    }
    BufferPtr echo;
    {
        // Rate, encoding and quality are read together under CodecLock, so the echo is consistent,
        // and it is sent after the release so that a slow connection does not hold the lock.
        std::lock_guard<std::mutex> guard(connection->CodecLock);
        echo = SessionConfigMessage::Build(sharer::SessionConfig, connection->FrameRate, connection->Encoding,
                                           connection->Quality, connection->DisableUIEffects,
                                           connection->AdjustResolution, monitors);
    }
    if (echo)
        connection->Send(echo->data(), echo->size());
    return true;
}

std::set<uint32_t> RDCServer::OwnMonitorIds() {
    std::set<uint32_t> ids;
    for (const auto& monitor : capture_.Monitors())
        ids.insert(static_cast<uint32_t>(monitor.Id));
    for (const auto& monitor : sc::CaptureMonitors())
        ids.insert(static_cast<uint32_t>(monitor.Id));
    return ids;
}

// ---- capture and clipboard callbacks ----

void RDCServer::ProcessNewFrame(const sc::Image& image, const sc::Monitor& monitor, bool isNew) {
    // This and the callbacks below hold no lock_ while they hand over to a part, which leaves the
    // part free to call Viewers or Watched, since both take it.
    frames_.NewFrame(image, monitor, isNew);
}

void RDCServer::ProcessFrameChanged(const sc::Image& image, const sc::Monitor& monitor, bool) {
    frames_.FrameChanged(image, monitor);
}

void RDCServer::ProcessCaptureFail(const sc::Monitor& monitor, long value) {
    frames_.CaptureFailed(monitor, value);
}

void RDCServer::ProcessMouseChanged(const sc::Image* image, const sc::MousePoint& point) {
    frames_.MouseChanged(image, point);
}

void RDCServer::ProcessClipboardChanged(const std::string& text) {
    files_.ClipboardText(text);
}

void RDCServer::ProcessClipboardChanged(const cl::Image& image) {
    files_.ClipboardImage(image);
}

void RDCServer::ProcessClipboardChanged(int listId, const std::vector<std::shared_ptr<cl::File>>& files) {
    files_.ClipboardFiles(listId, files);
}

void RDCServer::ProcessClipboardFile(int listId, std::shared_ptr<cl::File> file) {
    files_.ClipboardFile(listId, std::move(file));
}

void RDCServer::ProcessFileListReleased(int listId) {
    files_.FileListReleased(listId);
}

void RDCServer::ProcessFileRangeRequest(int connectionId, int listId, int fileIndex, unsigned long offset,
                                        unsigned long size) {
    files_.FileRangeRequest(connectionId, listId, fileIndex, offset, size);
}
