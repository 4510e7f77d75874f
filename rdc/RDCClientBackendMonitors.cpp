// The viewing session's receive loop, and the monitors the sharer announces with their
// frontends: reports, the cursor, failures, the views' geometry.
#include "rdc/RDCClientBackend.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <utility>
#include <vector>

#include "common/Core/Logging.h"
#include "rdc/RDCClientBackendParts.h"
#include "rdc/RDCClientFrontend.h"
#include "rdc/RDCMessageReader.h"
#include "rdc/RDCMessages.h"
#include "rdc/Seam.h"

using namespace corvane::rdc::protocol;
using corvane::rdc::utils::BufferPtr;
using corvane::rdc::utils::Image;
using orvandel::IO::Transport;
using TQ::Screen_Capture::Monitor;
using corvane::rdc::viewing::HasTransport;
using corvane::rdc::viewing::ReportRecord;
using corvane::rdc::viewing::SharedPixels;

namespace {

corvane::rdc::Seam<RDCClientBackend::FrontendFactory>& Factory() {
    // Each monitor gets a window of its own unless something else was installed.
    static corvane::rdc::Seam<RDCClientBackend::FrontendFactory> factory(
        [](uint32_t monitorId, std::shared_ptr<RDCClientBackend> backend) -> std::shared_ptr<RDCClientFrontendBase> {
            return RDCClientFrontend::Create(monitorId, std::move(backend));
        });
    return factory;
}

}  // namespace

// ---- receive loop ----

void RDCClientBackend::NetworkWorker(const RDCConnectionPtr& connection, const Transport::Ptr& transport) {
    ORV_LOGGER(log);
    MessageReader reader(Sender::Sharer, [&connection, &transport](uint8_t* buffer, size_t length) {
        return connection->Recv(transport, buffer, length);
    });
    bool running = true;
    while (running && transport->IsConnected()) {
        MessageHeader header;
        if (reader.ReadHeader(header) != MessageReader::kOk)
            break;
        switch (header.Kind) {
            case MessageKind::FrameUpdate:
                running = OnFrameUpdate(connection, reader, header);
                break;
            case MessageKind::Monitors:
                running = OnMonitors(reader, header);
                break;
            case MessageKind::CursorPosition:
                UpdateCursorPosition(static_cast<int16_t>(header.X), static_cast<int16_t>(header.Y));
                break;
            case MessageKind::CursorImage:
                running = OnCursorImage(reader, header);
                break;
            case MessageKind::SessionConfig:
                running = OnSessionConfig(connection, reader, header);
                break;
            case MessageKind::CaptureFail:
                OnCaptureFail(header.Monitor, header.Value);
                break;
            default:
                // The clipboard, files and the file mode; reserved headers are read whole, an
                // unknown type was its byte alone.
                if (corvane::rdc::ClipboardFilePeer::Handles(header.Kind))
                    running = files_.Receive(connection, reader, header);
                break;
        }
    }
    log.Debug("receive loop of %s ended", transport->GetName().c_str());
    // Its transport is dead: nothing can be sent on it any more. When it was the last one the
    // sharer is gone and the session ends, whether or not the channel manager hears of it
    // (the channel manager's own removal finds it gone). A session whose connection is gone
    // already is being shut down.
    connection->RemoveTransport(transport);
    if (!HasTransport(*connection) && std::atomic_load(&connection_) == connection)
        Shutdown();
}

bool RDCClientBackend::OnMonitors(MessageReader& reader, const MessageHeader& header) {
    if (header.Count == 0)
        return true;
    ORV_LOGGER(log);
    // More monitors than any desktop has: read past, and the monitors shown stay as they were.
    if (header.Count > kMaxAnnouncedMonitors) {
        log.Warning("monitors message of %u monitors ignored: more than %u", static_cast<unsigned>(header.Count),
                    kMaxAnnouncedMonitors);
        return reader.SkipPayload();
    }
    if (!reader.ReadPayload())
        return false;
    std::vector<Monitor> records;
    uint64_t area = 0;
    for (uint16_t i = 0; i < header.Count; ++i) {
        const uint8_t* r = reader.Payload() + size_t(i) * MonitorsMessage::kRecordSize;
        const uint32_t width = Get16(r + 12);
        const uint32_t height = Get16(r + 14);
        if (width > kMaxMonitorSide || height > kMaxMonitorSide) {
            log.Warning("monitor %u of %ux%u refused: larger than %ux%u", Get32(r), width, height,
                        kMaxMonitorSide, kMaxMonitorSide);
            continue;
        }
        area += uint64_t(width) * height;
        Monitor record;
        record.Id = static_cast<int32_t>(Get32(r));
        record.Index = static_cast<int32_t>(Get32(r + 4));
        record.OffsetX = static_cast<int16_t>(Get16(r + 8));
        record.OffsetY = static_cast<int16_t>(Get16(r + 10));
        record.Width = Get16(r + 12);
        record.Height = Get16(r + 14);
        record.Scaling = TQ::Screen_Capture::DpiToScaling(Get16(r + 16));
        const char* name = reinterpret_cast<const char*>(r + 20);
        const size_t length = strnlen(name, sizeof(record.FriendlyName) - 1);
        std::memcpy(record.FriendlyName, name, length);
        records.push_back(record);
    }
    // Each monitor shown holds a picture of its size: more pixels than any desktop has would be
    // gigabytes of pictures, and long stops of the GUI thread greying them.
    if (area > kMaxAnnouncedArea) {
        log.Warning("monitors message of %llu pixels ignored: more than %llu",
                    static_cast<unsigned long long>(area), static_cast<unsigned long long>(kMaxAnnouncedArea));
        return true;
    }
    std::set<uint32_t> listed;
    for (const Monitor& record : records) {
        listed.insert(static_cast<uint32_t>(record.Id));
        UpdateMonitor(record);
    }
    std::vector<std::shared_ptr<RDCClientFrontendBase>> gone;  // ascending monitor id
    {
        std::lock_guard<std::mutex> guard(frontendsLock_);
        for (const auto& entry : frontends_)
            if (!listed.count(entry.first))
                gone.push_back(entry.second);
        // Only the monitors of the latest list are announced.
        for (auto entry = monitors_.begin(); entry != monitors_.end();)
            entry = listed.count(entry->first) ? std::next(entry) : monitors_.erase(entry);
        for (auto entry = records_.begin(); entry != records_.end();)
            entry = listed.count(entry->first) ? std::next(entry) : records_.erase(entry);
    }
    // A hidden frontend keeps its window and picture for a list that names the monitor again,
    // while the limits leave room beside the listed monitors: lists of new monitors, one after
    // the other, would pile up windows and pictures. The lowest ids go first.
    std::vector<std::shared_ptr<RDCClientFrontendBase>> dropped;
    size_t kept = listed.size();
    for (auto frontend = gone.rbegin(); frontend != gone.rend(); ++frontend) {
        RDCRect rect;
        (*frontend)->GetMonitorRect(rect);
        const uint64_t pixels = uint64_t(std::max(rect.width, 0)) * uint64_t(std::max(rect.height, 0));
        if (kept < kMaxAnnouncedMonitors && area + pixels <= kMaxAnnouncedArea) {
            ++kept;
            area += pixels;
        } else {
            dropped.push_back(*frontend);
        }
    }
    if (!dropped.empty()) {
        log.Debug("%zu hidden monitors let go to make room", dropped.size());
        std::lock_guard<std::mutex> guard(frontendsLock_);
        for (const auto& frontend : dropped) {
            auto found = frontends_.find(frontend->GetMonitorId());
            if (found != frontends_.end() && found->second == frontend)
                frontends_.erase(found);
        }
    }
    // Before the codecs go: a decode task that made some meanwhile sees the monitor gone.
    if (auto connection = std::atomic_load(&connection_))
        connection->RetainCodecs(listed);
    // So do the last pictures kept for them.
    auto self = shared_from_this();
    decoder_->Post([self, listed] {
        for (auto it = self->lastPictures_.begin(); it != self->lastPictures_.end();)
            it = listed.count(it->first) ? std::next(it) : self->lastPictures_.erase(it);
    });
    for (const auto& frontend : gone) {
        frontend->HideWindow();
        if (onMonitorChanged_)
            onMonitorChanged_(ReportRecord(frontend->GetMonitorId()), nullptr, 0);
    }
    for (const auto& frontend : dropped) {
        frontend->OnFileTransferFinished();
        CloseLater(frontend);
    }
    return true;
}

bool RDCClientBackend::OnCursorImage(MessageReader& reader, const MessageHeader& header) {
    ORV_LOGGER(log);
    if (header.Payload == 0)
        return true;
    BufferPtr pixels = reader.ReadPayloadBuffer();
    if (!pixels)
        return false;
    if (header.BytesPerPixel != 4) {
        log.Debug("cursor image with %u bytes per pixel dropped",
                  static_cast<unsigned>(header.BytesPerPixel));
        return true;
    }
    Image image;
    image.Width = static_cast<int>(header.Width);
    image.Height = static_cast<int>(header.Height);
    image.Pixels = SharedPixels(pixels);
    image.Size = pixels->size();
    UpdateCursorImage(image, header.HotSpotX, header.HotSpotY);
    return true;
}

bool RDCClientBackend::OnSessionConfig(const RDCConnectionPtr& connection, MessageReader& reader,
                                       const MessageHeader& header) {
    const uint8_t unchanged = SessionConfigMessage::kUnchanged;
    {
        // The codec settings are read under this lock when codecs are made.
        std::lock_guard<std::mutex> guard(connection->CodecLock);
        if (header.FrameRate != unchanged && header.FrameRate != 0)
            connection->FrameRate = header.FrameRate;
        if (header.Quality != unchanged)
            connection->Quality = header.Quality;
        if (header.DisableUIEffects != unchanged)
            connection->DisableUIEffects = header.DisableUIEffects != 0;
        if (header.SessionEncoding != unchanged)
            connection->Encoding = header.SessionEncoding;
    }
    if (header.Count == SessionConfigMessage::kMonitorsUnchanged)
        return true;
    if (!reader.ReadPayload())
        return false;
    std::set<uint32_t> monitors;
    for (uint16_t i = 0; i < header.Count; ++i)
        monitors.insert(Get32(reader.Payload() + size_t(i) * 4));
    connection->SetMonitors(monitors);
    return true;
}

void RDCClientBackend::OnCaptureFail(uint32_t monitor, uint32_t value) {
    auto self = shared_from_this();
    decoder_->CancelAll();
    // A decode task still running finishes first; what it queued for the renderer goes too.
    auto renderer = renderer_;
    decoder_->PostAndWait([renderer] { renderer->CancelAll(); });
    renderer_->PostAndWait([self, monitor, value] { self->NotifyCaptureFailed(monitor, value); });
}

// ---- monitors and frontends ----

RDCClientBackend::FrontendFactory RDCClientBackend::SetFrontendFactory(FrontendFactory factory) {
    return Factory().Swap(std::move(factory));
}

void RDCClientBackend::UpdateMonitor(const Monitor& monitor) {
    ORV_LOGGER(log);
    const RDCConnectionPtr connection = std::atomic_load(&connection_);
    if (!connection)
        return;
    const uint32_t id = static_cast<uint32_t>(monitor.Id);
    std::shared_ptr<RDCClientFrontendBase> frontend;
    {
        std::lock_guard<std::mutex> guard(frontendsLock_);
        monitors_[id] = RDCRect{monitor.OffsetX, monitor.OffsetY, monitor.Width, monitor.Height};
        records_[id] = monitor;
        auto found = frontends_.find(id);
        if (found != frontends_.end())
            frontend = found->second;
    }
    // A new monitor's frontend is made outside the lock (the factory makes views); one made
    // meanwhile by another receive thread is kept instead.
    bool fresh = !frontend;
    std::shared_ptr<RDCClientFrontendBase> made;
    if (fresh) {
        const FrontendFactory factory = Factory().Get();
        if (factory)
            made = factory(id, shared_from_this());
        if (!made) {
            log.Warning("no frontend for monitor %u", id);
            return;
        }
        std::lock_guard<std::mutex> guard(frontendsLock_);
        auto& entry = frontends_[id];
        fresh = !entry;
        if (fresh)
            entry = made;
        frontend = entry;
    }
    frontend->OnMonitorChanged(monitor);
    // Without a view yet the monitor is not reported: a report without one says it is gone.
    void* view = frontend->GetView();
    if (onMonitorChanged_ && view)
        onMonitorChanged_(monitor, view, 0);
    // A new monitor that never gets a picture is reported like one whose pictures stopped.
    if (fresh) {
        auto self = shared_from_this();
        decoder_->Post([self, connection, id] { self->ArmWatchdog(connection, id); });
    }
}

void RDCClientBackend::Report(const std::shared_ptr<RDCClientFrontendBase>& frontend, uint32_t value) {
    if (onMonitorChanged_)
        onMonitorChanged_(ReportRecord(frontend->GetMonitorId()), frontend->GetView(), value);
}

// Reports the monitor as UpdateMonitor would have, had the view been there at once.
void RDCClientBackend::OnViewMade(uint32_t monitor) {
    auto frontend = FindFrontend(monitor);
    void* view = frontend ? frontend->GetView() : nullptr;
    if (!view || !onMonitorChanged_)
        return;
    Monitor record = ReportRecord(monitor);
    {
        std::lock_guard<std::mutex> guard(frontendsLock_);
        auto found = records_.find(monitor);
        if (found != records_.end())
            record = found->second;
    }
    onMonitorChanged_(record, view, 0);
}

void RDCClientBackend::NotifyCaptureFailed(uint32_t monitor, uint32_t value) {
    auto frontend = FindFrontend(monitor);
    if (!frontend)
        return;
    frontend->OnCaptureFailed(value);
    Report(frontend, value);
}

bool RDCClientBackend::Announced(uint32_t monitor) {
    std::lock_guard<std::mutex> guard(frontendsLock_);
    return monitors_.count(monitor) != 0;
}

std::shared_ptr<RDCClientFrontendBase> RDCClientBackend::FindFrontend(uint32_t monitor) {
    std::lock_guard<std::mutex> guard(frontendsLock_);
    auto found = frontends_.find(monitor);
    return found == frontends_.end() ? nullptr : found->second;
}

std::map<uint32_t, std::shared_ptr<RDCClientFrontendBase>> RDCClientBackend::CopyFrontends() {
    std::lock_guard<std::mutex> guard(frontendsLock_);
    return frontends_;
}

void RDCClientBackend::UpdateCursorPosition(int16_t x, int16_t y) {
    for (const auto& entry : CopyFrontends()) {
        RDCRect rect;
        entry.second->GetMonitorRect(rect);
        if (rect.x <= x && x < rect.x + rect.width && rect.y <= y && y < rect.y + rect.height) {
            entry.second->OnMousePositionChanged(x, y);
            return;
        }
    }
}

void RDCClientBackend::UpdateCursorImage(const Image& image, uint16_t hotX, uint16_t hotY) {
    for (const auto& entry : CopyFrontends())
        entry.second->OnMouseImageChanged(image, hotX, hotY);
}

bool RDCClientBackend::GlobalToRemote(const TQ::Screen_Capture::Point& global,
                                      TQ::Screen_Capture::Point& remote) {
    std::shared_ptr<RDCClientFrontendBase> target;
    RDCRect view;
    for (const auto& entry : CopyFrontends()) {
        RDCRect whole, visible;
        if (!entry.second->GetVisibleRect(whole, visible))
            continue;
        if (visible.x <= global.x && global.x < visible.x + visible.width && visible.y <= global.y &&
            global.y < visible.y + visible.height) {
            target = entry.second;
            view = whole;
            break;
        }
    }
    if (!target || view.width <= 0 || view.height <= 0)
        return false;
    RDCRect monitor;
    target->GetMonitorRect(monitor);
    const TQ::Screen_Capture::Point local = target->MapFromGlobal(global);
    const float scaleX = static_cast<float>(monitor.width) / static_cast<float>(view.width);
    const float scaleY = static_cast<float>(monitor.height) / static_cast<float>(view.height);
    remote.x = monitor.x + static_cast<int32_t>(static_cast<float>(local.x) * scaleX);
    remote.y = monitor.y + static_cast<int32_t>(static_cast<float>(local.y) * scaleY);
    return true;
}
