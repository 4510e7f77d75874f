#include "rdc/RDCServer.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <filesystem>
#include <system_error>
#include <thread>
#include <utility>

#include "common/Core/Logging.h"
#include "desktop/FrameProcessor.h"
#include "rdc/RDCMessageReader.h"
#include "rdc/RDCMessages.h"
#include "rdc/RDCServerSeams.h"
#include "rdc/Seam.h"

using namespace corvane::rdc::protocol;
using corvane::rdc::utils::Buffer;
using corvane::rdc::utils::BufferPtr;
using orvandel::Core::WorkLoop;
using orvandel::IO::Transport;
namespace sc = TQ::Screen_Capture;
namespace cl = TQ::Clipboard_Lite;

// ---- seams ----

namespace corvane {
namespace rdc {
namespace sharing {

namespace {

Seam<CaptureFactory>& Factory() {
    static Seam<CaptureFactory> factory;
    return factory;
}

Seam<Injector>& CurrentInjector() {
    static Seam<Injector> injector;
    return injector;
}

}  // namespace

CaptureFactory SetCaptureFactory(CaptureFactory factory) {
    return Factory().Swap(std::move(factory));
}

Injector SetInjector(Injector injector) {
    return CurrentInjector().Swap(std::move(injector));
}

CaptureFactory GetCaptureFactory() {
    if (CaptureFactory installed = Factory().Get())
        return installed;
    return [](const sc::MonitorsCallback& monitors, const sc::MonitorFilter& filter) {
        return sc::CreateScreenCaptureConfiguration(monitors, filter);
    };
}

Injector GetInjector() {
    Injector injector = CurrentInjector().Get();
    // Each injection opens a display connection of its own: not while capture threads open theirs.
    if (!injector.key)
        injector.key = [](const InputKeyEvent& e) {
            std::lock_guard<std::recursive_mutex> lock(sc::XlibConnectionMutex());
            InjectKeyEvent(e);
        };
    if (!injector.button)
        injector.button = [](const InputButtonEvent& e) {
            std::lock_guard<std::recursive_mutex> lock(sc::XlibConnectionMutex());
            InjectButtonEvent(e);
        };
    if (!injector.scroll)
        injector.scroll = [](const InputScrollEvent& e) {
            std::lock_guard<std::recursive_mutex> lock(sc::XlibConnectionMutex());
            InjectScrollEvent(e);
        };
    if (!injector.motion)
        injector.motion = [](const InputMotionEvent& e) {
            std::lock_guard<std::recursive_mutex> lock(sc::XlibConnectionMutex());
            InjectAbsoluteMotion(e);
        };
    return injector;
}

}  // namespace sharing
}  // namespace rdc
}  // namespace corvane

namespace {

bool HasTransport(RDCConnection& connection) {
    std::lock_guard<std::mutex> guard(connection.ListLock);
    return !connection.Transports.empty();
}

bool IsVideo(int32_t encoding) {
    return encoding == EncodingType::H264 || encoding == EncodingType::VP8 || encoding == EncodingType::VP9;
}

// Encodings a viewer may switch to; PNG and QOI are refused.
bool IsSelectable(int32_t encoding) {
    return encoding == EncodingType::Raw || encoding == EncodingType::JPEG || IsVideo(encoding);
}

int32_t EncodingOf(RDCConnection& connection) {
    std::lock_guard<std::mutex> guard(connection.CodecLock);
    return connection.Encoding;
}

// The predicates of the broadcasts.
bool Reachable(const std::shared_ptr<RDCConnection>& c) {
    return HasTransport(*c);
}
bool TakesPushedFiles(const std::shared_ptr<RDCConnection>& c) {
    return HasTransport(*c) && c->Mode < 2;
}
bool TakesOfferedFiles(const std::shared_ptr<RDCConnection>& c) {
    return HasTransport(*c) && c->Mode >= 2;
}
RDCServer::Predicate WatchesMonitor(uint32_t monitor) {
    return [monitor](const std::shared_ptr<RDCConnection>& c) {
        return HasTransport(*c) && c->HasMonitor(monitor);
    };
}

// Pixels of a captured image packed into a buffer, rows without gaps: into reuse when it is
// given, nobody else holds it and it has room, else into a new one.
corvane::rdc::utils::Image CopyImage(const sc::Image& image, BufferPtr* reuse = nullptr) {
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
    corvane::rdc::utils::Image copy;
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

void RemoveFolder(const std::string& folder) {
    std::error_code ec;
    if (!folder.empty())
        std::filesystem::remove_all(folder, ec);
}

}  // namespace

// An encode task while it waits on the "encoder" loop and runs; it counts itself out of the
// outstanding tasks when it is destroyed, run or dropped.
struct RDCServer::EncodeTask {
    std::shared_ptr<RDCServer> server;
    int32_t monitor = 0;
    bool isNew = false;
    uint64_t id = 0;       // under the server's queueLock_
    bool started = false;  // under the server's queueLock_

    ~EncodeTask() { --server->queuedEncodes_; }
    void Run() {
        {
            std::lock_guard<std::mutex> guard(server->queueLock_);
            started = true;
            server->queuedIds_.erase(id);
        }
        server->EncodeFrameTask(monitor, isNew);
    }
};

// A frame message on its way through the "sender" loop; counted like an encode task.
struct RDCServer::FrameSend {
    std::shared_ptr<RDCServer> server;
    RDCConnectionPtr connection;
    uint32_t monitor = 0;
    BufferPtr message;
    uint64_t bytes = 0;

    ~FrameSend() {
        server->RecycleMessage(std::move(message));
        server->frameSendBytes_ -= bytes;
        --server->frameSends_;
        server->FrameSent(connection->Id, monitor);
    }
    void Run() { server->SendOrEnd(connection, message, "ScreenCaptureManager::onNewFrame: send failed"); }
};

std::shared_ptr<RDCServer> RDCServer::instance() {
    // Never destroyed: the hub's work loop may still hand it the monitors while the process
    // exits (its device report comes on a timer). Whoever shares ends it with Terminate.
    static const auto* server = new std::shared_ptr<RDCServer>(std::make_shared<RDCServer>());
    return *server;
}

RDCServer::RDCServer() : encoder_(WorkLoop::Create("encoder")), sender_(WorkLoop::Create("sender")) {}

RDCServer::~RDCServer() {
    Terminate();
}

std::map<RDCConnectionPtr, boost::function<void()>> RDCServer::CopyConnections() {
    std::lock_guard<std::mutex> guard(lock_);
    return connections_;
}

std::vector<sc::Monitor> RDCServer::GetMonitors() {
    std::lock_guard<std::mutex> guard(monitorLock_);
    std::vector<sc::Monitor> list;
    for (const auto& entry : monitors_)
        list.push_back(entry.second);
    return list;
}

// ---- connections ----

RDCConnectionPtr RDCServer::CreateConnection(boost::function<void()> onTerminated) {
    auto connection = std::make_shared<RDCConnection>();
    connection->FrameRate = frameRate_;
    connection->Encoding = encoding_;
    connection->Quality = quality_.load();
    connection->Greyscale = greyscale_;
    std::lock_guard<std::mutex> guard(lock_);
    connections_[connection] = std::move(onTerminated);
    if (capture_)
        capture_->resume();
    return connection;
}

void RDCServer::AddTransport(const RDCConnectionPtr& connection, const Transport::Ptr& transport,
                             int priority) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (!connection || !transport || !connections_.count(connection))
            return;
    }
    connection->AddTransport(transport, priority);
    auto self = shared_from_this();
    receivers_.Start([self, connection, transport] { self->NetworkWorker(connection, transport); });
    // A connection ended meanwhile closed its transports before this one came: its loop must end.
    bool ended;
    {
        std::lock_guard<std::mutex> guard(lock_);
        ended = !connections_.count(connection);
    }
    if (ended)
        RemoveTransport(connection, transport);
}

void RDCServer::RemoveTransport(const RDCConnectionPtr& connection, const Transport::Ptr& transport) {
    if (connection)
        connection->RemoveTransport(transport);
    if (transport)
        transport->Terminate();
}

void RDCServer::ReleaseInput(const RDCConnection& connection) {
    auto& c = const_cast<RDCConnection&>(connection);
    const auto inject = corvane::rdc::sharing::GetInjector();
    std::lock_guard<std::mutex> guard(inputLock_);
    if (!inputClosed_.insert(c.Id).second)
        return;
    for (const auto& key : c.PressedKeys)
        if (key.second)
            inject.key({0, static_cast<uint8_t>(key.first & 0xFF)});
    c.PressedKeys.clear();
    static const uint16_t kBits[] = {kLeftButton, kMiddleButton, kRightButton, kFourthButton, kFifthButton};
    for (uint8_t button = 0; button < 5; ++button)
        if (c.LastButtons & kBits[button])
            inject.button({0, button});
    c.LastButtons = 0;
}

void RDCServer::TerminateConnection(const RDCConnectionPtr& connection) {
    ORV_LOGGER(log);
    log.Info("client disconnected");
    if (!connection)
        return;
    connection->CloseTransports();
    if (auto clipboard = Clipboard())
        clipboard->onRemoteFileData(static_cast<int>(connection->Id), -1, -1, -1, nullptr, 0);
    ReleaseInput(*connection);
    boost::function<void()> callback;
    {
        std::lock_guard<std::mutex> guard(lock_);
        auto found = connections_.find(connection);
        if (found != connections_.end()) {
            callback = std::move(found->second);
            connections_.erase(found);
        }
        if (capture_) {
            if (connections_.empty())
                capture_->pause();
            bool effects = false, resolution = false;
            for (const auto& entry : connections_) {
                effects = effects || entry.first->DisableUIEffects;
                resolution = resolution || entry.first->AdjustResolution;
            }
            if (!effects)
                capture_->restoreUIEffects();
            if (!resolution)
                capture_->restoreResolution();
        }
    }
    {
        // Nothing is sent to an ended connection any more; it must not be kept alive here.
        std::lock_guard<std::mutex> guard(frameLock_);
        pendingChanges_.erase(pendingChanges_.lower_bound({connection, 0}),
                              pendingChanges_.upper_bound({connection, UINT32_MAX}));
        outgoing_.erase(outgoing_.lower_bound({connection->Id, 0}),
                        outgoing_.upper_bound({connection->Id, UINT32_MAX}));
        connection->FullFrameWanted.clear();
    }
    if (callback)
        callback();
    std::lock_guard<std::mutex> guard(fileLock_);
    corvane::rdc::received::RemoveCurrent(*connection);
}

void RDCServer::Suspend() {
    // A second Suspend keeps what the first one noted.
    const bool resume = launched_.load() || resumable_.load();
    Terminate();
    if (resume)
        resumable_ = true;
}

bool RDCServer::Resume() {
    if (!resumable_.exchange(false))
        return false;
    return Launch(static_cast<EncodingType>(encoding_.load()), quality_, greyscale_, frameRate_);
}

void RDCServer::Terminate() {
    launched_ = false;
    resumable_ = false;
    encoder_->Terminate(true);
    sender_->Terminate(true);
    {
        std::lock_guard<std::mutex> guard(queueLock_);
        queuedIds_.clear();
    }
    idleUpdates_.clear();
    std::shared_ptr<Configuration> configuration;
    std::shared_ptr<sc::IScreenCaptureManager> capture;
    {
        std::lock_guard<std::mutex> guard(lock_);
        configuration.swap(captureConfiguration_);
        capture.swap(capture_);
        frameChangedInstalled_ = false;
    }
    auto clipboard = std::atomic_exchange(&clipboard_, std::shared_ptr<cl::IClipboard_Manager>());
    if (capture) {
        capture->pause();
        capture->restoreUIEffects();
    }
    capture.reset();
    configuration.reset();
    auto* manager = dynamic_cast<cl::Clipboard_Manager*>(clipboard.get());
    if (manager && manager->OnEventThread()) {
        // Called from a clipboard callback: the manager cannot end on its own event thread.
        std::thread([last = std::move(clipboard)]() mutable {
            std::lock_guard<std::recursive_mutex> xlib(sc::XlibConnectionMutex());
            last.reset();
        }).detach();
    } else if (clipboard) {
        std::lock_guard<std::recursive_mutex> xlib(sc::XlibConnectionMutex());
        clipboard.reset();
    }
    pusher_.Stop();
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
    {
        std::lock_guard<std::mutex> guard(fileLock_);
        offeredFiles_.clear();
    }
    RemoveFolder(corvane::rdc::GetTransferDirectory());
    // Every transport is closed: the receive loops end.
    receivers_.Join();
}

void RDCServer::SendOrEnd(const RDCConnectionPtr& connection, const BufferPtr& message, const char* failure) {
    ORV_LOGGER(log);
    if (!message || message->empty())
        return;
    if (!connection->Send(message->data(), message->size())) {
        log.Error("%s", failure);
        TerminateConnection(connection);
    }
}

void RDCServer::BroadcastMessage(const BufferPtr& message, Predicate accept, bool async) {
    for (const auto& entry : CopyConnections()) {
        const RDCConnectionPtr& connection = entry.first;
        if (!accept(connection))
            continue;
        if (!async) {
            SendOrEnd(connection, message, "send failed");
            continue;
        }
        auto self = shared_from_this();
        sender_->Post([self, connection, message] { self->SendOrEnd(connection, message, "send failed"); });
    }
}

// ---- receiving ----

void RDCServer::NetworkWorker(RDCConnectionPtr connection, Transport::Ptr transport) {
    ORV_LOGGER(log);
    try {
        auto monitors = MonitorsMessage::Build(sc::CaptureMonitors());
        if (!monitors || !connection->Send(monitors->data(), monitors->size())) {
            log.Error("send monitors failed");
            TerminateConnection(connection);
            return;
        }
        BufferPtr cursor;
        {
            std::lock_guard<std::mutex> guard(frameLock_);
            cursor = cursorImage_;
        }
        if (cursor && !cursor->empty() && !connection->Send(cursor->data(), cursor->size())) {
            log.Error("send pointer image failed");
            TerminateConnection(connection);
            return;
        }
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
    if (!HasTransport(*connection))
        TerminateConnection(connection);
}

bool RDCServer::Dispatch(const RDCConnectionPtr& connection, MessageReader& reader,
                         const MessageHeader& header) {
    ORV_LOGGER(log);
    switch (header.Kind) {
        case MessageKind::FrameUpdateRequest: {
            connection->ResetCodecs(static_cast<int>(header.Monitor));
            std::lock_guard<std::mutex> guard(frameLock_);
            connection->FullFrameWanted[header.Monitor] = true;
            return true;
        }
        case MessageKind::KeyEvent:
            OnKey(connection, header);
            return true;
        case MessageKind::PointerEvent:
            OnPointer(connection, header);
            return true;
        case MessageKind::CutText: {
            if (header.Length == 0)
                return true;
            if (!reader.ReadPayload())
                return false;
            if (auto clipboard = Clipboard())
                clipboard->copyText(
                    std::string(reinterpret_cast<const char*>(reader.Payload()), header.Length));
            return true;
        }
        case MessageKind::ClipboardImage: {
            if (header.Length == 0)
                return true;
            if (!reader.ReadPayload())
                return false;
            cl::Image image;
            auto clipboard = Clipboard();
            if (clipboard && corvane::rdc::ReadClipboardImage(header, reader.Payload(), image))
                clipboard->copyImage(image);
            return true;
        }
        case MessageKind::FileList:
            return OnFileList(connection, reader, header);
        case MessageKind::FileChunk:
            return corvane::rdc::ReceiveFileChunk(*connection, fileLock_, reader, header);
        case MessageKind::SessionConfig:
            return OnSessionConfig(connection, reader, header);
        case MessageKind::FrameAck:
            // Codecs are made only for the monitors this viewer receives.
            if (!connection->HasMonitor(header.Monitor)) {
                log.Debug("acknowledgement for monitor %u, which the viewer does not receive, dropped",
                          header.Monitor);
                return true;
            }
            if (auto codec = connection->GetCodec(static_cast<int>(header.Monitor)))
                codec->OnFrameAck(header.Frame);
            return true;
        case MessageKind::FileOffer: {
            const bool read = header.Length == 0 || reader.ReadPayload();
            auto clipboard = Clipboard();
            if (read && clipboard) {
                const std::string path =
                    header.Length
                        ? std::string(reinterpret_cast<const char*>(reader.Payload()), header.Length)
                        : std::string();
                clipboard->onRemoteFileList(static_cast<int>(connection->Id), static_cast<int>(header.ListId),
                                            path, header.FileSize, header.Flag != 0);
            }
            std::lock_guard<std::mutex> guard(fileLock_);
            connection->ReceivedListId = static_cast<int32_t>(header.ListId);
            return true;
        }
        case MessageKind::FileListRelease: {
            std::lock_guard<std::mutex> guard(fileLock_);
            offeredFiles_[static_cast<int>(header.ListId)].clear();
            return true;
        }
        case MessageKind::FileRangeRequest:
            OnFileRangeRequest(connection, header);
            return true;
        case MessageKind::FileRangeData:
            return corvane::rdc::DeliverFileRangeData(Clipboard(), connection->Id, reader, header);
        case MessageKind::FilesPushed:
            connection->Mode = 1;
            return true;
        case MessageKind::FilesOffered:
            connection->Mode = 2;
            return true;
        default:
            // Reserved headers were read whole; an unknown type was its byte alone.
            return true;
    }
}

void RDCServer::OnKey(const RDCConnectionPtr& connection, const MessageHeader& header) {
    ORV_LOGGER(log);
    const auto inject = corvane::rdc::sharing::GetInjector();
    std::lock_guard<std::mutex> guard(inputLock_);
    if (inputClosed_.count(connection->Id))
        return;
    const uint8_t key = static_cast<uint8_t>(header.Key & 0xFF);
    if (header.Flag) {
        connection->PressedKeys[header.Key] = true;
        inject.key({1, key});
        return;
    }
    auto found = connection->PressedKeys.find(header.Key);
    if (found == connection->PressedKeys.end() || !found->second) {
        // A release never reaches the desktop without its press.
        log.Debug("skip input %d", static_cast<int>(header.Key));
        return;
    }
    found->second = false;
    inject.key({0, key});
}

void RDCServer::OnPointer(const RDCConnectionPtr& connection, const MessageHeader& header) {
    const auto inject = corvane::rdc::sharing::GetInjector();
    std::lock_guard<std::mutex> guard(inputLock_);
    if (inputClosed_.count(connection->Id))
        return;
    const uint16_t mask = header.Buttons;
    if (mask & kVerticalWheel)
        inject.scroll({0, header.Y});
    else if (mask & kHorizontalWheel)
        inject.scroll({header.X, 0});
    else if (header.X != -1 && header.Y != -1)
        inject.motion({header.X, header.Y});
    // The viewer sent both clicks of a double click already; the marker adds nothing.
    if (mask & kDoubleClick)
        return;
    static const uint16_t kBits[] = {kLeftButton, kMiddleButton, kRightButton, kFourthButton, kFifthButton};
    const uint16_t changed = static_cast<uint16_t>(mask ^ connection->LastButtons);
    for (uint8_t button = 0; button < 5; ++button)
        if (changed & kBits[button])
            inject.button({(mask & kBits[button]) ? 1u : 0u, button});
    connection->LastButtons = static_cast<uint16_t>(mask & ~(kVerticalWheel | kHorizontalWheel));
}

bool RDCServer::OnSessionConfig(const RDCConnectionPtr& connection, MessageReader& reader,
                                const MessageHeader& header) {
    const uint8_t unchanged = SessionConfigMessage::kUnchanged;
    std::shared_ptr<sc::IScreenCaptureManager> capture;
    {
        std::lock_guard<std::mutex> guard(lock_);
        capture = capture_;
    }
    // A rate of 0 leaves the rate as it is.
    if (header.FrameRate != unchanged && header.FrameRate != 0) {
        frameRate_ = header.FrameRate;
        if (capture)
            capture->setFrameInterval(
                std::make_shared<sc::Timer>(std::chrono::milliseconds(1000 / header.FrameRate)));
        {
            std::lock_guard<std::mutex> guard(connection->CodecLock);
            connection->FrameRate = header.FrameRate;
        }
        connection->ResetCodecs(-1);
    }
    if (header.CursorRate != unchanged && header.CursorRate != 0) {
        mouseRate_ = 1000 / header.CursorRate;
        if (capture)
            capture->setMouseInterval(
                std::make_shared<sc::Timer>(std::chrono::milliseconds(1000 / mouseRate_)));
    }
    const int32_t encoding = header.SessionEncoding;
    if (encoding != unchanged && IsSelectable(encoding) && encoding != EncodingOf(*connection)) {
        {
            std::lock_guard<std::mutex> guard(connection->CodecLock);
            connection->Encoding = encoding;
        }
        connection->ResetCodecs(-1);
        std::lock_guard<std::mutex> guard(lock_);
        bool rectangles = false;
        for (const auto& entry : connections_)
            rectangles = rectangles || !IsVideo(EncodingOf(*entry.first));
        ChooseFrameChanged(rectangles);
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
        if (capture) {
            if (header.DisableUIEffects)
                capture->disableUIEffects();
            else
                capture->restoreUIEffects();
        }
    }
    if (header.AdjustResolution != unchanged) {
        connection->AdjustResolution = header.AdjustResolution != 0;
        if (capture) {
            if (header.AdjustResolution)
                capture->adjustResolution();
            else
                capture->restoreResolution();
        }
    }
    std::optional<std::set<uint32_t>> monitors;
    if (header.Count != SessionConfigMessage::kMonitorsUnchanged) {
        monitors.emplace();
        // A list that cannot be read counts as empty.
        if (header.Count == 0 || reader.ReadPayload())
            for (uint16_t i = 0; i < header.Count; ++i)
                monitors->insert(Get32(reader.Payload() + size_t(i) * 4));
        connection->SetMonitors(*monitors);
        connection->RetainCodecs(*monitors);
        std::lock_guard<std::mutex> guard(frameLock_);
        for (uint32_t id : *monitors)
            connection->FullFrameWanted[id] = true;
    }
    BufferPtr echo;
    {
        std::lock_guard<std::mutex> guard(connection->CodecLock);
        echo = SessionConfigMessage::Build(sharer::SessionConfig, connection->FrameRate, connection->Encoding,
                                           connection->Quality, connection->DisableUIEffects,
                                           connection->AdjustResolution, monitors);
    }
    if (echo)
        connection->Send(echo->data(), echo->size());
    return true;
}

void RDCServer::ChooseFrameChanged(bool changedRectangles) {
    // Without Launch there is no capture whose callback could change.
    if (!captureConfiguration_ || changedRectangles == frameChangedInstalled_)
        return;
    frameChangedInstalled_ = changedRectangles;
    captureConfiguration_->onFrameChanged(FrameChangedCallback(changedRectangles));
}

sc::FrameCallback RDCServer::FrameChangedCallback(bool changedRectangles) {
    if (!changedRectangles)
        return sc::FrameCallback();
    std::weak_ptr<RDCServer> weak = weak_from_this();
    return [weak](const sc::Image& image, const sc::Monitor& monitor, bool isNew) {
        if (auto self = weak.lock())
            self->ProcessFrameChanged(image, monitor, isNew);
    };
}

// ---- capture hand-off and frame delivery ----

bool RDCServer::Launch(EncodingType encoding, int quality, bool greyscale, int frameRate) {
    if (frameRate >= 1)
        frameRate_ = frameRate;
    encoding_ = static_cast<int32_t>(encoding);
    quality_ = quality;
    greyscale_ = greyscale;
    mouseRate_ = 30;
    launched_ = true;
    encoder_->Launch(1);
    sender_->Launch(1);
    std::weak_ptr<RDCServer> weak = weak_from_this();
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (!capture_) {
            auto monitorsCallback = [weak]() {
                auto list = sc::CaptureMonitors();
                if (auto self = weak.lock())
                    self->UpdateMonitors(list);
                return list;
            };
            auto filter = [weak](const sc::Monitor& monitor) {
                auto self = weak.lock();
                if (!self)
                    return false;
                std::lock_guard<std::mutex> guard(self->lock_);
                for (const auto& entry : self->connections_)
                    if (entry.first->HasMonitor(static_cast<uint32_t>(monitor.Id)))
                        return true;
                return false;
            };
            auto configuration = corvane::rdc::sharing::GetCaptureFactory()(monitorsCallback, filter);
            if (configuration) {
                configuration->onNewFrame(
                    [weak](const sc::Image& image, const sc::Monitor& monitor, bool isNew) {
                        if (auto self = weak.lock())
                            self->ProcessNewFrame(image, monitor, isNew);
                    });
                configuration->onCaptureFail([weak](const sc::Monitor& monitor, long value) {
                    if (auto self = weak.lock())
                        self->ProcessCaptureFail(monitor, value);
                });
                configuration->onMouseChanged([weak](const sc::Image* image, const sc::MousePoint& point) {
                    if (auto self = weak.lock())
                        self->ProcessMouseChanged(image, point);
                });
                captureConfiguration_ = configuration;
                // Video encodings take whole frames only.
                frameChangedInstalled_ = !IsVideo(encoding_);
                configuration->onFrameChanged(FrameChangedCallback(frameChangedInstalled_));
                capture_ = configuration->startCapturing();
                if (capture_) {
                    capture_->setMouseInterval(
                        std::make_shared<sc::Timer>(std::chrono::milliseconds(1000 / mouseRate_)));
                    capture_->setFrameInterval(
                        std::make_shared<sc::Timer>(std::chrono::milliseconds(1000 / frameRate_)));
                    capture_->pause();
                }
            }
        }
    }
    if (!Clipboard()) {
        // The manager opens a display connection: not while capture threads open theirs.
        std::unique_lock<std::recursive_mutex> xlib(sc::XlibConnectionMutex());
        auto manager =
            cl::CreateClipboardConfiguration()
                ->onText([weak](const std::string& text) {
                    if (auto self = weak.lock())
                        self->ProcessClipboardChanged(text);
                })
                ->onImage([weak](const cl::Image& image) {
                    if (auto self = weak.lock())
                        self->ProcessClipboardChanged(image);
                })
                ->onFiles([weak](int listId, const std::vector<std::shared_ptr<cl::File>>& files) {
                    if (auto self = weak.lock())
                        self->ProcessClipboardChanged(listId, files);
                })
                ->onFile([weak](int listId, std::shared_ptr<cl::File> file) {
                    if (auto self = weak.lock())
                        self->ProcessClipboardFile(listId, std::move(file));
                })
                ->onFileListReleased([weak](int listId) {
                    if (auto self = weak.lock())
                        self->ProcessFileListReleased(listId);
                })
                ->onFileRangeRequest(
                    [weak](int connectionId, int listId, int fileIndex, uint64_t offset, size_t size) {
                        if (auto self = weak.lock())
                            self->ProcessFileRangeRequest(connectionId, listId, fileIndex, offset, size);
                    })
                ->run();
        // Should another Launch have made one meanwhile, this one ends here.
        std::shared_ptr<cl::IClipboard_Manager> none;
        std::atomic_compare_exchange_strong(&clipboard_, &none, manager);
        manager.reset();
    }
    return true;
}

void RDCServer::UpdateMonitors(const std::vector<sc::Monitor>& monitors) {
    std::map<int32_t, sc::Monitor> byId;
    for (const auto& monitor : monitors)
        byId.emplace(monitor.Id, monitor);
    bool changed = false;
    {
        std::lock_guard<std::mutex> guard(monitorLock_);
        changed = byId.size() != monitors_.size();
        for (const auto& entry : byId) {
            auto found = monitors_.find(entry.first);
            changed = changed || found == monitors_.end() || found->second != entry.second;
        }
        monitors_ = std::move(byId);
    }
    if (changed)
        BroadcastMessage(MonitorsMessage::Build(monitors), Reachable, true);
}

bool RDCServer::WholeFramesWanted(uint32_t monitor) {
    for (const auto& entry : CopyConnections()) {
        RDCConnection& connection = *entry.first;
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

void RDCServer::ProcessNewFrame(const sc::Image& image, const sc::Monitor& monitor, bool isNew) {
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
            slot->second.image = corvane::rdc::utils::Image();
            slot->second.image = CopyImage(image, &slot->second.buffer);
        }
    }
    PostEncode(monitor.Id, isNew);
}

void RDCServer::PostEncode(int32_t monitor, bool isNew) {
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
    task->server = shared_from_this();
    task->monitor = monitor;
    task->isNew = isNew;
    const uint64_t id = encoder_->PostDelayed(0, [task] { task->Run(); });
    std::lock_guard<std::mutex> guard(queueLock_);
    if (id != 0 && !task->started) {
        task->id = id;
        queuedIds_.insert(id);
    }
}

BufferPtr RDCServer::NewFrameUpdate() {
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

void RDCServer::RecycleMessage(BufferPtr&& message) {
    if (!message || message.use_count() != 1)
        return;
    std::lock_guard<std::mutex> guard(poolLock_);
    if (messagePool_.size() < kPooledMessages)
        messagePool_.push_back(std::move(message));
}

void RDCServer::ProcessFrameChanged(const sc::Image& image, const sc::Monitor& monitor, bool) {
    const uint32_t id = static_cast<uint32_t>(monitor.Id);
    std::vector<RDCConnectionPtr> targets;
    for (const auto& entry : CopyConnections())
        // Video viewers get whole frames only; their codec is the encoder loop's.
        if (entry.first->HasMonitor(id) && !IsVideo(EncodingOf(*entry.first)))
            targets.push_back(entry.first);
    if (targets.empty())
        return;
    // The rectangle is encoded before this returns: each capture thread packs its pixels into
    // one buffer of its own, again and again.
    thread_local BufferPtr scratch;
    const corvane::rdc::utils::Image rectangle = CopyImage(image, &scratch);
    // While a viewer's last message of this monitor is still on its way, its rectangles collect
    // up to a quarter of the raw monitor; beyond that a whole frame of the latest picture goes
    // in their place once the message has gone.
    const uint64_t most = std::max<uint64_t>(uint64_t(std::max(monitor.Width, 0)) * std::max(monitor.Height, 0),
                                             256 * 1024);
    for (const RDCConnectionPtr& connection : targets) {
        auto codec = connection->GetCodec(monitor.Id);
        std::lock_guard<std::mutex> guard(frameLock_);
        BufferPtr& message = pendingChanges_[{connection, id}];
        if (!message)
            message = NewFrameUpdate();
        {
            std::lock_guard<std::mutex> encoding(encodeLock_);
            FrameUpdateMessage::AddRect(message, rectangle, id, codec);
        }
        auto out = outgoing_.find({connection->Id, id});
        if (message->size() > most && out != outgoing_.end() && out->second.sending) {
            pendingChanges_.erase({connection, id});
            connection->FullFrameWanted[id] = true;
        }
    }
}

uint64_t RDCServer::FrameBytesWaiting() {
    uint64_t bytes = frameSendBytes_.load();
    std::lock_guard<std::mutex> guard(frameLock_);
    for (const auto& entry : pendingChanges_)
        if (entry.second)
            bytes += entry.second->size();
    return bytes;
}

void RDCServer::FrameSent(uint32_t connection, uint32_t monitor) {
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

void RDCServer::EncodeFrameTask(int32_t monitor, bool isNew) {
    const uint32_t id = static_cast<uint32_t>(monitor);
    // The idle update waits for the next quiet spell only when pictures went out: a screen that
    // stands still is captured anew (as new) every round, yet in changed rectangles nothing is
    // sent for it, and its viewers must still hear of it.
    bool sent = false;
    for (const auto& entry : CopyConnections()) {
        const RDCConnectionPtr& connection = entry.first;
        if (!connection->HasMonitor(id))
            continue;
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
            corvane::rdc::utils::Image slot;
            bool found = false;
            {
                std::lock_guard<std::mutex> guard(frameLock_);
                auto latest = latestFrames_.find(monitor);
                if (latest != latestFrames_.end()) {
                    slot = latest->second.image;
                    found = true;
                    // The whole frame covers what this viewer's changed rectangles held. A
                    // request made since the codec was taken (after a switch of encoding) stays
                    // for the next round.
                    pendingChanges_.erase({connection, id});
                    if (connection->GetCodec(monitor) == codec)
                        connection->FullFrameWanted.erase(id);
                }
            }
            if (found) {
                const int before = codec ? codec->GetQuality() : 0;
                message = NewFrameUpdate();
                bool added;
                {
                    std::lock_guard<std::mutex> encoding(encodeLock_);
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
            auto pending = pendingChanges_.find({connection, id});
            if (pending != pendingChanges_.end()) {
                message = std::move(pending->second);
                pendingChanges_.erase(pending);
            }
        }
        if (RectangleCount(message) == 0)
            continue;
        sent = true;
        auto send = std::make_shared<FrameSend>();
        ++frameSends_;
        send->server = shared_from_this();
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
    auto idle = idleUpdates_.find(id);
    if (isNew && sent && idle != idleUpdates_.end()) {
        encoder_->Cancel(idle->second);
        idleUpdates_.erase(idle);
    }
    if (!idleUpdates_.count(id)) {
        auto self = shared_from_this();
        BufferPtr update = FrameUpdateMessage::Build(id);
        idleUpdates_[id] = encoder_->PostDelayed(kIdleUpdateMs, [self, update, id] {
            self->BroadcastMessage(update, WatchesMonitor(id), false);
            self->idleUpdates_.erase(id);
        });
    }
}

void RDCServer::ProcessCaptureFail(const sc::Monitor& monitor, long value) {
    BroadcastMessage(
        CaptureFailMessage::Build(static_cast<uint32_t>(monitor.Id), static_cast<uint32_t>(value)),
        WatchesMonitor(static_cast<uint32_t>(monitor.Id)), false);
}

void RDCServer::ProcessMouseChanged(const sc::Image* image, const sc::MousePoint& point) {
    BroadcastMessage(CursorPositionMessage::Build(point.Position), Reachable, false);
    if (!image)
        return;
    auto message = CursorImageMessage::Build(*image, point.HotSpot);
    BroadcastMessage(message, Reachable, false);
    std::lock_guard<std::mutex> guard(frameLock_);
    cursorImage_ = message;
}

// ---- clipboard and files ----

void RDCServer::ProcessClipboardChanged(const std::string& text) {
    BroadcastMessage(CutTextMessage::Build(sharer::CutText, text), Reachable, false);
}

void RDCServer::ProcessClipboardChanged(const cl::Image& image) {
    BroadcastMessage(ClipboardImageMessage::Build(sharer::ClipboardImage, image), Reachable, false);
}

void RDCServer::ProcessClipboardChanged(int listId, const std::vector<std::shared_ptr<cl::File>>& files) {
    ORV_LOGGER(log);
    std::vector<RDCConnectionPtr> targets;
    for (const auto& entry : CopyConnections())
        if (TakesPushedFiles(entry.first))
            targets.push_back(entry.first);
    // Without a viewer that takes pushed files a running push goes on.
    if (targets.empty())
        return;
    std::weak_ptr<RDCServer> weak = weak_from_this();
    corvane::rdc::FilePusher::Hooks hooks;
    hooks.send = [weak](const BufferPtr& message) {
        if (auto self = weak.lock())
            self->BroadcastMessage(message, TakesPushedFiles, false);
        return true;
    };
    hooks.sendChunk = [weak, targets](const BufferPtr& chunk, uint64_t index,
                                      const std::function<bool()>& stopped) {
        ORV_LOGGER(log);
        for (const auto& connection : targets) {
            if (!HasTransport(*connection))
                continue;
            // Frames go first.
            for (;;) {
                auto self = weak.lock();
                if (!self || self->frameSends_.load() == 0 || stopped())
                    break;
                self.reset();
                std::this_thread::sleep_for(
                    std::chrono::milliseconds(corvane::rdc::FilePusher::kInteractiveWaitMs));
            }
            if (stopped())
                return;
            if (!connection->Send(chunk->data(), chunk->size()))
                log.Debug("ProcessClipboardChanged: send failed");
            if (const int pause = corvane::rdc::FilePusher::PauseAfterChunk(connection->Quality, index))
                std::this_thread::sleep_for(std::chrono::milliseconds(pause));
        }
    };
    pusher_.Start(sharer::FileList, sharer::FileChunk, static_cast<uint32_t>(listId), files,
                  std::move(hooks));
}

void RDCServer::ProcessClipboardFile(int listId, std::shared_ptr<cl::File> file) {
    {
        std::lock_guard<std::mutex> guard(fileLock_);
        offeredFiles_[listId].push_back(file);
    }
    BroadcastMessage(FileOfferMessage::Build(sharer::FileOffer, static_cast<uint32_t>(listId), file, false),
                     TakesOfferedFiles, false);
}

void RDCServer::ProcessFileListReleased(int listId) {
    BroadcastMessage(FileListReleaseMessage::Build(sharer::FileListRelease, static_cast<uint32_t>(listId)),
                     TakesOfferedFiles, false);
}

void RDCServer::ProcessFileRangeRequest(int connectionId, int listId, int fileIndex, unsigned long offset,
                                        unsigned long size) {
    bool found = false;
    auto message = FileRangeRequestMessage::Build(
        sharer::FileRangeRequest, static_cast<uint32_t>(listId), static_cast<uint32_t>(fileIndex), offset,
        static_cast<uint32_t>(std::min<unsigned long>(size, 0xFFFFFFFFul)));
    BroadcastMessage(
        message,
        [&found, connectionId](const std::shared_ptr<RDCConnection>& c) {
            if (!HasTransport(*c) || c->Id != static_cast<uint32_t>(connectionId))
                return false;
            found = true;
            return true;
        },
        false);
    if (found)
        return;
    // Nobody will answer: the requester must not wait.
    if (auto clipboard = Clipboard())
        clipboard->onRemoteFileData(connectionId, listId, fileIndex, offset, nullptr, 0);
}

bool RDCServer::OnFileList(const RDCConnectionPtr& connection, MessageReader& reader,
                           const MessageHeader& header) {
    if (header.Length == 0) {
        std::vector<std::shared_ptr<cl::File>> files;
        {
            std::lock_guard<std::mutex> guard(fileLock_);
            files = corvane::rdc::received::End(*connection);
        }
        auto clipboard = Clipboard();
        if (!files.empty() && clipboard)
            clipboard->copyFiles(files);
        return true;
    }
    if (!reader.ReadPayload())
        return false;
    const std::string name(reinterpret_cast<const char*>(reader.Payload()), header.Length);
    std::lock_guard<std::mutex> guard(fileLock_);
    corvane::rdc::received::Entry(*connection, header.ListId, name);
    return true;
}

void RDCServer::OnFileRangeRequest(const RDCConnectionPtr& connection, const MessageHeader& header) {
    const uint32_t length = std::min<uint32_t>(header.Length, kMaxRangeData);
    BufferPtr answer;
    {
        std::lock_guard<std::mutex> guard(fileLock_);
        std::shared_ptr<cl::File> file;
        auto found = offeredFiles_.find(static_cast<int>(header.ListId));
        if (found != offeredFiles_.end() && header.FileIndex < found->second.size())
            file = found->second[header.FileIndex];
        answer = FileRangeDataMessage::Build(sharer::FileRangeData, header.ListId, header.FileIndex, file,
                                             header.Offset, length);
    }
    if (!answer)
        return;
    sender_->Post([connection, answer] { connection->Send(answer->data(), answer->size()); });
}
