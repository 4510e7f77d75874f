#include "rdc/RDCClientBackend.h"

#include <sys/socket.h>
#include <unistd.h>

#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <utility>
#include <vector>

#include "common/Core/Logging.h"
#include "common/Core/Semaphore.h"
#include "common/IO/TransportImpl.h"
#include "common/Net/SSLSocket.h"
#include "common/Net/TCPConnector.h"
#include "common/SSL/Context.h"
#include "desktop/FrameProcessor.h"
#include "rdc/FrameTiming.h"
#include "rdc/RDCClientFrontend.h"
#include "rdc/RDCJpegCodec.h"
#include "rdc/RDCMessageReader.h"
#include "rdc/RDCMessages.h"
#include "rdc/Seam.h"

using namespace corvane::rdc::protocol;
using corvane::rdc::utils::Buffer;
using corvane::rdc::utils::BufferPtr;
using corvane::rdc::utils::Image;
using orvandel::Core::WorkLoop;
using orvandel::IO::Transport;
using TQ::Screen_Capture::Monitor;

namespace {

corvane::rdc::Seam<RDCClientBackend::FrontendFactory>& Factory() {
    // Each monitor gets a window of its own unless something else was installed.
    static corvane::rdc::Seam<RDCClientBackend::FrontendFactory> factory(
        [](uint32_t monitorId, std::shared_ptr<RDCClientBackend> backend) -> std::shared_ptr<RDCClientFrontendBase> {
            return RDCClientFrontend::Create(monitorId, std::move(backend));
        });
    return factory;
}

// The record of a report that is not an announcement: defaults and the monitor id.
Monitor ReportRecord(uint32_t monitor) {
    Monitor record;
    record.Id = static_cast<int32_t>(monitor);
    return record;
}

// Pixels shared with the buffer that holds them.
std::shared_ptr<const uint8_t> SharedPixels(const BufferPtr& buffer) {
    return std::shared_ptr<const uint8_t>(buffer, buffer->data());
}

bool HasTransport(RDCConnection& connection) {
    std::lock_guard<std::mutex> guard(connection.ListLock);
    return !connection.Transports.empty();
}

bool IsVideo(uint32_t encoding) {
    return encoding == EncodingType::H264 || encoding == EncodingType::VP8 || encoding == EncodingType::VP9;
}

// The common name of the peer's certificate; empty without one.
std::string PeerCommonName(::SSL* ssl) {
    X509* peer = SSL_get1_peer_certificate(ssl);
    if (!peer)
        return std::string();
    char name[256] = {};
    const int length =
        X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, name, sizeof(name));
    X509_free(peer);
    return length > 0 ? std::string(name, static_cast<size_t>(length)) : std::string();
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
        if (announced && !codec) {
            auto owner = session;
            const uint32_t id = monitor;
            s.renderer_->Post([owner, id] { owner->NotifyCaptureFailed(id, 95); });
        } else if (codec) {
            auto pixels = std::make_shared<Buffer>();
            pixels->resize(decodedSize);
            if (codec->Decode(data->data(), data->size(), pixels->data(), pixels->size())) {
                auto render = std::make_shared<RenderOperation>();
                render->session = session;
                render->monitor = monitor;
                render->image.X = static_cast<int>(x);
                render->image.Y = static_cast<int>(y);
                render->image.Width = static_cast<int>(width);
                render->image.Height = static_cast<int>(height);
                render->image.Pixels = SharedPixels(pixels);
                render->image.Size = decodedSize;
                render->image.Arrival = arrival;
                ++s.pendingRenders_;
                PostCounted(s.renderer_, s.pendingRenders_, [render] { render->Run(); });
            } else if (IsVideo(encoding)) {
                s.RequestKeyFrame(monitor);
            }
        }
    }
    counted = false;
    --s.pendingDecodes_;
}

RDCClientBackend::FrontendFactory RDCClientBackend::SetFrontendFactory(FrontendFactory factory) {
    return Factory().Swap(std::move(factory));
}

RDCClientBackend::RDCClientBackend()
    : decoder_(WorkLoop::Create("decoder")),
      renderer_(WorkLoop::Create("renderer")),
      sender_(WorkLoop::Create("sender")),
      files_(Sender::Viewer, [this] {
          // Called only from calls into the peer, which the session outlives.
          corvane::rdc::ClipboardFilePeer::Hooks hooks;
          hooks.answer = [this](const RDCConnectionPtr& connection, const BufferPtr& answer) {
              sender_->Post([connection, answer] { connection->Send(answer->data(), answer->size()); });
          };
          hooks.receiving = [this] {
              for (const auto& entry : CopyFrontends())
                  entry.second->OnFileTransferStarted();
          };
          hooks.received = [this] {
              for (const auto& entry : CopyFrontends())
                  entry.second->OnFileTransferFinished();
          };
          return hooks;
      }()) {}

RDCClientBackend::~RDCClientBackend() {
    Terminate();
}

// ---- states ----

const char* RDCClientBackend::StateName(State state) {
    switch (state) {
        case State::Idle:
            return "idle";
        case State::Connecting:
            return "connecting";
        case State::Launching:
            return "launching";
        case State::Running:
            return "running";
        case State::ShuttingDown:
            return "shutting down";
        case State::Stopped:
            return "stopped";
    }
    return "?";
}

RDCClientBackend::State RDCClientBackend::GetState() {
    std::lock_guard<std::mutex> guard(stateLock_);
    return state_;
}

void RDCClientBackend::SetState(State next) {
    const State previous = state_;
    state_ = next;
    stateChanged_.notify_all();
    if (previous == next)
        return;
    ORV_LOGGER(log);
    log.Info("viewing session: %s -> %s", StateName(previous), StateName(next));
}

bool RDCClientBackend::Enter(std::initializer_list<State> allowed) {
    std::lock_guard<std::mutex> guard(stateLock_);
    if (std::find(allowed.begin(), allowed.end(), state_) == allowed.end())
        return false;
    ++starting_;
    return true;
}

void RDCClientBackend::Leave() {
    std::lock_guard<std::mutex> guard(stateLock_);
    if (--starting_ == 0)
        stateChanged_.notify_all();
}

bool RDCClientBackend::Spawn(std::function<void()> body) {
    if (!Enter({State::Idle, State::Connecting, State::Launching, State::Running}))
        return false;
    threads_.Start(std::move(body));
    Leave();
    return true;
}

namespace {
// The session whose thread (receive, connection or ending thread) this is.
thread_local const RDCClientBackend* t_session = nullptr;
}  // namespace

bool RDCClientBackend::OnOwnThread() {
    if (t_session == this || decoder_->IsWorkerThread() || renderer_->IsWorkerThread() ||
        sender_->IsWorkerThread())
        return true;
    const auto clipboard = GetClipboard();  // held while asked
    auto* manager = dynamic_cast<TQ::Clipboard_Lite::Clipboard_Manager*>(clipboard.get());
    if (manager && manager->OnEventThread())
        return true;
    std::lock_guard<std::mutex> guard(stateLock_);
    return ender_ == std::this_thread::get_id();
}

// ---- launch ----

bool RDCClientBackend::Launch(EncodingType encoding, int quality, bool greyscale, int,
                              MonitorChanged onMonitorChanged, Disconnected onDisconnected) {
    Begin(encoding, quality, greyscale, std::move(onMonitorChanged), std::move(onDisconnected));
    return true;
}

bool RDCClientBackend::Begin(EncodingType encoding, int quality, bool greyscale, MonitorChanged onMonitorChanged,
                             Disconnected onDisconnected) {
    ORV_LOGGER(log);
    auto connection = std::make_shared<RDCConnection>();
    connection->Encoding = static_cast<int32_t>(encoding);
    connection->Quality = quality;
    connection->Greyscale = greyscale;
    State was;
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        was = state_;
        if (was == State::Idle || was == State::Connecting) {
            onMonitorChanged_ = std::move(onMonitorChanged);
            onDisconnected_ = std::move(onDisconnected);
            ++starting_;
            SetState(State::Launching);
        }
    }
    if (was == State::Launching || was == State::Running) {
        log.Warning("already launched");
        return true;
    }
    if (was != State::Idle && was != State::Connecting) {
        log.Warning("session has ended");
        return false;
    }
    // The loops, the connection and the clipboard are made outside the lock; an end that
    // comes meanwhile waits for them (Leave) and then takes them down.
    decoder_->Launch(1);
    renderer_->Launch(1);
    sender_->Launch(1);
    std::atomic_store(&connection_, connection);
    StartClipboard();
    std::lock_guard<std::mutex> guard(stateLock_);
    if (state_ == State::Launching)
        SetState(State::Running);
    if (--starting_ == 0)
        stateChanged_.notify_all();
    return state_ == State::Running;
}

void RDCClientBackend::StartClipboard() {
    namespace cl = TQ::Clipboard_Lite;
    std::weak_ptr<RDCClientBackend> weak = weak_from_this();
    // Each forwarder logs under its own signature, the callback's, when its send fails.
    corvane::rdc::ClipboardFilePeer::Local local;
    local.text = [weak](const std::string& text) {
        ORV_LOGGER(log);
        auto self = weak.lock();
        if (self && !self->SendClipboardChanged(text))
            log.Warning("SendClipboardChanged(text) failed");
    };
    local.image = [weak](const cl::Image& image) {
        ORV_LOGGER(log);
        auto self = weak.lock();
        if (self && !self->SendClipboardChanged(image))
            log.Warning("SendClipboardChanged(image) failed");
    };
    local.files = [weak](int listId, const std::vector<std::shared_ptr<cl::File>>& files) {
        ORV_LOGGER(log);
        auto self = weak.lock();
        if (self && !self->SendClipboardChanged(listId, files))
            log.Warning("SendClipboardChanged(files) failed");
    };
    local.file = [weak](int listId, std::shared_ptr<cl::File> file) {
        ORV_LOGGER(log);
        auto self = weak.lock();
        if (self && !self->SendFileStream(listId, file, false))
            log.Warning("SendFileStream failed");
    };
    local.released = [weak](int listId) {
        ORV_LOGGER(log);
        auto self = weak.lock();
        if (self && !self->SendFileStreamEnd(listId))
            log.Warning("SendFileStreamEnd failed");
    };
    local.rangeRequest = [weak](int, int listId, int fileIndex, uint64_t offset, size_t size) {
        ORV_LOGGER(log);
        auto self = weak.lock();
        if (self && !self->SendFileRangeRequest(listId, fileIndex, offset, size))
            log.Warning("SendFileRangeRequest failed");
    };
    files_.StartClipboard(local);
}

// The connection of a launch by host and port while it is not a transport yet: the connector's
// report and the descriptor, which the session's end shuts down to cut a handshake short.
struct RDCClientBackend::PendingConnect {
    std::mutex lock;
    std::condition_variable changed;
    bool reported = false;   // the connector called back
    bool abandoned = false;  // the session ended
    int fd = -1;             // connected and not handed on yet
    std::string endpoint;

    // The connector's report; a descriptor that comes after the end is closed here.
    void Report(int connected, const std::string& where) {
        std::lock_guard<std::mutex> guard(lock);
        reported = true;
        endpoint = where;
        if (connected > 0 && abandoned)
            ::close(connected);
        else if (connected > 0)
            fd = connected;
        changed.notify_all();
    }
    // Waits for the report; false when the session ended first or nothing was connected.
    bool WaitConnected() {
        std::unique_lock<std::mutex> guard(lock);
        changed.wait(guard, [this] { return reported || abandoned; });
        return !abandoned && fd > 0;
    }
    void Abandon() {
        std::lock_guard<std::mutex> guard(lock);
        abandoned = true;
        if (fd > 0)
            ::shutdown(fd, SHUT_RDWR);
        changed.notify_all();
    }
    bool Abandoned() {
        std::lock_guard<std::mutex> guard(lock);
        return abandoned;
    }
    // Takes the descriptor out of the end's reach: the caller closes it or hands it on.
    int Take() {
        std::lock_guard<std::mutex> guard(lock);
        const int taken = fd;
        fd = -1;
        return taken;
    }
};

bool RDCClientBackend::Launch(const std::string& host, const std::string& port, uint64_t expectedNode,
                              EncodingType encoding, int quality, bool greyscale, int,
                              MonitorChanged onMonitorChanged, Disconnected onDisconnected) {
    ORV_LOGGER(log);
    auto pending = std::make_shared<PendingConnect>();
    State was;
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        was = state_;
        if (was == State::Idle) {
            connecting_ = pending;
            SetState(State::Connecting);
        }
    }
    if (was != State::Idle) {
        log.Warning("already launched");
        return true;
    }
    auto self = shared_from_this();
    Spawn([self, pending, host, port, expectedNode, encoding, quality, greyscale, onMonitorChanged,
           onDisconnected] {
        t_session = self.get();
        self->Connect(pending, host, port, expectedNode, encoding, quality, greyscale, onMonitorChanged,
                      onDisconnected);
    });
    return true;
}

void RDCClientBackend::Connect(const std::shared_ptr<PendingConnect>& pending, const std::string& host,
                               const std::string& port, uint64_t expectedNode, EncodingType encoding,
                               int quality, bool greyscale, const MonitorChanged& onMonitorChanged,
                               const Disconnected& onDisconnected) {
    ORV_LOGGER(log);
    auto connector = orvandel::Net::TCPConnector::Create(orvandel::Net::TCPConnector::kDirectOnly);
    if (!connector->Connect(host, port, [pending](int fd, std::string endpoint) { pending->Report(fd, endpoint); }))
        return Shutdown();
    if (!pending->WaitConnected()) {
        if (!pending->Abandoned())
            log.Error("cannot connect to %s", pending->endpoint.c_str());
        return Shutdown();
    }
    const std::string endpoint = pending->endpoint;  // written before the report, read after
    // The sharer shows its node certificate; only the expected node is accepted. The end of the
    // session shuts the descriptor down, which ends a handshake that waits.
    auto context = orvandel::SSL::CreateContextEC("");
    ::SSL* ssl = context ? orvandel::Net::CreateSSL(pending->fd, context.get(), false) : nullptr;
    const int fd = pending->Take();
    if (!ssl) {
        if (!pending->Abandoned())
            log.Error("TLS handshake with %s failed", endpoint.c_str());
        ::close(fd);
        return Shutdown();
    }
    const std::string name = PeerCommonName(ssl);
    if (name != "node " + std::to_string(expectedNode)) {
        log.Error("peer at %s is '%s', not node %llu", endpoint.c_str(), name.c_str(),
                  static_cast<unsigned long long>(expectedNode));
        SSL_free(ssl);
        ::close(fd);
        return Shutdown();
    }
    auto socket = std::make_shared<orvandel::Net::SSLSocket>(endpoint, ssl);
    auto transport = orvandel::IO::TransportImpl::Create(socket);
    transport->SetRole(Transport::kRoleConnecting);
    Begin(encoding, quality, greyscale, onMonitorChanged, onDisconnected);
    if (!Adopt(transport, 5))
        transport->Terminate();  // the session ended meanwhile
}

void RDCClientBackend::AddTransport(const Transport::Ptr& transport, int priority) {
    Adopt(transport, priority);
}

bool RDCClientBackend::Adopt(const Transport::Ptr& transport, int priority) {
    ORV_LOGGER(log);
    if (!transport)
        return false;
    RDCConnectionPtr connection;
    bool twice = false;
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        if (state_ != State::Running)
            return false;
        connection = std::atomic_load(&connection_);
        twice = !transports_.insert(transport).second;
        if (!twice)
            ++starting_;
    }
    if (twice) {
        log.Warning("transport %s added twice", transport->GetName().c_str());
        return true;
    }
    // The monitors shown before this transport came; one its own loop announces is not asked
    // for again.
    const auto shown = CopyFrontends();
    connection->AddTransport(transport, priority);
    auto self = shared_from_this();
    threads_.Start([self, connection, transport] {
        t_session = self.get();
        self->NetworkWorker(connection, transport);
    });
    Leave();
    for (const auto& frontend : shown)
        SendFrameUpdateRequest(0, frontend.first, 0, 0, 0, 0);
    return true;
}

void RDCClientBackend::RemoveTransport(const Transport::Ptr& transport) {
    if (!transport)
        return;
    // Off the list first: its receive loop, woken by the termination, must find it gone to
    // tell whether it was the last one.
    if (auto connection = std::atomic_load(&connection_))
        connection->RemoveTransport(transport);
    transport->Terminate();
}

bool RDCClientBackend::SetOptions(uint32_t frameRate, uint32_t encoding, uint32_t quality, uint32_t uiEffects,
                                  uint32_t adjustResolution, const std::set<uint32_t>* monitors) {
    auto connection = std::atomic_load(&connection_);
    if (!connection)
        return false;
    std::optional<std::set<uint32_t>> list;
    if (monitors)
        list = *monitors;
    auto message =
        SessionConfigMessage::Build(viewer::SessionConfig, frameRate & 0xFF, encoding & 0xFF, quality & 0xFF,
                                    uiEffects & 0xFF, adjustResolution & 0xFF, list);
    if (!message)
        return false;  // a list the message cannot hold is not cut short
    if (!HasTransport(*connection))
        return false;
    const bool sent = connection->Send(message->data(), message->size());
    if (sent && monitors)
        for (uint32_t monitor : *monitors)
            SendFrameUpdateRequest(0, monitor, 0, 0, 0, 0);
    return sent;
}

void RDCClientBackend::Report(const std::shared_ptr<RDCClientFrontendBase>& frontend, uint32_t value) {
    if (onMonitorChanged_)
        onMonitorChanged_(ReportRecord(frontend->GetMonitorId()), frontend->GetView(), value);
}

void RDCClientBackend::OnViewMade(uint32_t monitor) {
    auto frontend = FindFrontend(monitor);
    if (frontend && frontend->GetView())
        Report(frontend, 0);
}

void RDCClientBackend::NotifyCaptureFailed(uint32_t monitor, uint32_t value) {
    auto frontend = FindFrontend(monitor);
    if (!frontend)
        return;
    frontend->OnCaptureFailed(value);
    Report(frontend, value);
}

void RDCClientBackend::OnWindowClosed(uint32_t monitor) {
    ORV_LOGGER(log);
    log.Debug("window for monitor %d closed", static_cast<int>(monitor));
    std::shared_ptr<RDCClientFrontendBase> frontend;
    bool last = false;
    {
        std::lock_guard<std::mutex> guard(frontendsLock_);
        auto found = frontends_.find(monitor);
        if (found != frontends_.end()) {
            frontend = found->second;
            frontends_.erase(found);
        }
        last = frontends_.empty();
    }
    if (onMonitorChanged_)
        onMonitorChanged_(ReportRecord(monitor), nullptr, 0);
    // Called on the GUI thread: the threads the end joins may be waiting for it, so the end
    // runs on a thread of the session's own.
    if (last) {
        auto self = shared_from_this();
        Spawn([self] {
            t_session = self.get();
            self->Terminate();
        });
    }
    if (frontend)
        frontend->OnFileTransferFinished();
}

void RDCClientBackend::Shutdown() {
    const bool own = OnOwnThread();
    std::shared_ptr<PendingConnect> pending;
    {
        std::unique_lock<std::mutex> guard(stateLock_);
        if (state_ == State::ShuttingDown || state_ == State::Stopped) {
            // Ended by another call: one of the session's threads leaves it to that call,
            // which joins it; any other waits until the end is done.
            if (own)
                return;
            stateChanged_.wait(guard, [this] { return state_ == State::Stopped; });
        } else {
            SetState(State::ShuttingDown);
            ender_ = std::this_thread::get_id();
            pending.swap(connecting_);
            // What was being started when the end came is taken down with the rest.
            stateChanged_.wait(guard, [this] { return starting_ == 0; });
            guard.unlock();
            TearDown(pending);
            return;
        }
    }
    // The thread that ended the session, when it was one of the session's own, is gone too.
    threads_.Join();
    for (const auto& entry : CopyFrontends()) {
        NotifyCaptureFailed(entry.second->GetMonitorId(), 107);
        entry.second->OnFileTransferFinished();
    }
}

void RDCClientBackend::TearDown(const std::shared_ptr<PendingConnect>& pending) {
    ORV_LOGGER(log);
    log.Debug("disconnected from server");
    if (pending)
        pending->Abandon();
    decoder_->Terminate(true);
    renderer_->Terminate(true);
    auto connection = std::atomic_exchange(&connection_, RDCConnectionPtr());
    if (connection)
        connection->CloseTransports();
    // After the transports: a send still waiting on one has failed now.
    sender_->Terminate(true);
    // Receive threads, the connection thread, a closed window's ending thread (but the
    // calling one).
    threads_.Join();
    // The push, then the clipboard manager (on a thread of the peer's when this is the
    // manager's own event thread, whose last holder let go in a forwarder).
    files_.Stop();
    if (connection)
        files_.ConnectionEnded(*connection);
    files_.ForgetOffers();
    for (const auto& entry : CopyFrontends()) {
        NotifyCaptureFailed(entry.second->GetMonitorId(), 107);
        entry.second->OnFileTransferFinished();
    }
    Disconnected disconnected;
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        // Only a session that had a connection reports its end.
        if (connection)
            disconnected = std::move(onDisconnected_);
        onDisconnected_ = nullptr;
    }
    if (disconnected)
        disconnected();
    std::set<Transport::Ptr> transports;
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        transports.swap(transports_);
        ender_ = std::thread::id();
        SetState(State::Stopped);
    }
}

void RDCClientBackend::Terminate() {
    Shutdown();
    std::map<uint32_t, std::shared_ptr<RDCClientFrontendBase>> frontends;
    {
        std::lock_guard<std::mutex> guard(frontendsLock_);
        frontends.swap(frontends_);
    }
    for (const auto& entry : frontends) {
        entry.second->OnFileTransferFinished();
        CloseLater(entry.second);
    }
}

void RDCClientBackend::CloseLater(const std::shared_ptr<RDCClientFrontendBase>& frontend) {
    // On the GUI thread at once; from any other thread posted there, never waited for (the
    // GUI thread may be waiting for the caller). Without an application object there is no
    // such thread to wait for.
    if (!RDCClientFrontend::RunOnObjectThread([frontend] { frontend->CloseWindow(); }))
        frontend->CloseWindow();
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

bool RDCClientBackend::OnMonitors(MessageReader& reader, const MessageHeader& header) {
    if (header.Count == 0)
        return true;
    if (!reader.ReadPayload())
        return false;
    ORV_LOGGER(log);
    std::set<uint32_t> listed;
    for (uint16_t i = 0; i < header.Count; ++i) {
        const uint8_t* r = reader.Payload() + size_t(i) * MonitorsMessage::kRecordSize;
        const uint32_t width = Get16(r + 12);
        const uint32_t height = Get16(r + 14);
        if (width > kMaxMonitorSide || height > kMaxMonitorSide) {
            log.Warning("monitor %u of %ux%u refused: larger than %ux%u", Get32(r), width, height,
                        kMaxMonitorSide, kMaxMonitorSide);
            continue;
        }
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
        listed.insert(Get32(r));
        UpdateMonitor(record);
    }
    std::vector<std::shared_ptr<RDCClientFrontendBase>> gone;
    {
        std::lock_guard<std::mutex> guard(frontendsLock_);
        for (const auto& entry : frontends_)
            if (!listed.count(entry.first))
                gone.push_back(entry.second);
        // Only the monitors of the latest list are announced.
        for (auto entry = monitors_.begin(); entry != monitors_.end();)
            entry = listed.count(entry->first) ? std::next(entry) : monitors_.erase(entry);
    }
    // Before the codecs go: a decode task that made some meanwhile sees the monitor gone.
    if (auto connection = std::atomic_load(&connection_))
        connection->RetainCodecs(listed);
    for (const auto& frontend : gone) {
        frontend->HideWindow();
        if (onMonitorChanged_)
            onMonitorChanged_(ReportRecord(frontend->GetMonitorId()), nullptr, 0);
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

// ---- decode and render pipeline ----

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

// ---- input out ----

bool RDCClientBackend::SendMessage(const BufferPtr& message, bool interactive) {
    auto connection = std::atomic_load(&connection_);
    if (!connection || !HasTransport(*connection) || !message)
        return false;
    // Sent in order on the session's sender loop: a sharer that stops reading holds that loop
    // (up to the channel's send deadline), never the caller, which is the GUI thread for input.
    if (interactive)
        ++interactiveSends_;
    std::weak_ptr<RDCClientBackend> weak = weak_from_this();
    const bool queued = sender_->Post([weak, connection, message, interactive] {
        connection->Send(message->data(), message->size());
        if (auto self = interactive ? weak.lock() : nullptr)
            --self->interactiveSends_;
    });
    if (!queued && interactive)
        --interactiveSends_;
    return queued;
}

bool RDCClientBackend::SendFrameUpdateRequest(uint8_t flag, uint32_t monitor, uint16_t x, uint16_t y,
                                              uint16_t width, uint16_t height) {
    return SendMessage(FrameUpdateRequestMessage::Build(flag, monitor, x, y, width, height), false);
}

bool RDCClientBackend::SendKeyboardEvent(uint32_t usage, bool down) {
    return SendMessage(KeyEventMessage::Build(usage, down), false);
}

bool RDCClientBackend::SendMouseEvent(int16_t x, int16_t y, uint16_t mask) {
    return SendMessage(PointerEventMessage::Build(x, y, mask), true);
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

// ---- clipboard and file transfer ----

RDCConnectionPtr RDCClientBackend::SendableConnection() const {
    auto connection = std::atomic_load(&connection_);
    return connection && HasTransport(*connection) ? connection : nullptr;
}

bool RDCClientBackend::SendClipboardChanged(const std::string& text) {
    if (!SendableConnection())
        return false;
    return SendMessage(files_.Text(text), true);
}

bool RDCClientBackend::SendClipboardChanged(const TQ::Clipboard_Lite::Image& image) {
    if (!SendableConnection())
        return false;
    return SendMessage(files_.Image(image), true);
}

bool RDCClientBackend::SendClipboardChanged(int listId,
                                            const std::vector<std::shared_ptr<TQ::Clipboard_Lite::File>>& files) {
    auto connection = SendableConnection();
    if (!connection || connection->Mode >= 2)
        return false;
    std::weak_ptr<RDCClientBackend> weak = weak_from_this();
    corvane::rdc::FilePusher::Hooks hooks;
    hooks.send = [connection](const BufferPtr& message) {
        return HasTransport(*connection) && connection->Send(message->data(), message->size());
    };
    hooks.quality = [connection] { return static_cast<int>(connection->Quality); };
    hooks.interactiveBusy = [weak] {
        auto self = weak.lock();
        return self && self->interactiveSends_.load() != 0;
    };
    auto frontends = std::make_shared<std::map<uint32_t, std::shared_ptr<RDCClientFrontendBase>>>();
    hooks.started = [weak, frontends] {
        if (auto self = weak.lock())
            *frontends = self->CopyFrontends();
        for (const auto& entry : *frontends)
            entry.second->OnFileTransferStarted();
    };
    hooks.finished = [frontends] {
        for (const auto& entry : *frontends)
            entry.second->OnFileTransferFinished();
        frontends->clear();
    };
    files_.Push(listId, files, std::move(hooks));
    return true;
}

bool RDCClientBackend::SendFileStream(int listId, TQ::Clipboard_Lite::File::Ptr file, bool flag) {
    for (const auto& entry : CopyFrontends()) {
        if (file)
            entry.second->OnFileTransferStarted();
        else
            entry.second->OnFileTransferFinished();
    }
    auto connection = SendableConnection();
    if (!connection || connection->Mode <= 1)
        return false;
    auto message = files_.Offer(listId, file, flag);
    return message && connection->Send(message->data(), message->size());
}

bool RDCClientBackend::SendFileStreamEnd(int listId) {
    auto connection = SendableConnection();
    if (!connection || connection->Mode <= 1)
        return false;
    return SendMessage(files_.Release(listId), false);
}

bool RDCClientBackend::SendFileRangeRequest(int listId, int fileIndex, uint64_t offset, size_t size) {
    if (!SendableConnection())
        return false;
    return SendMessage(files_.RangeRequest(listId, fileIndex, offset, size), false);
}
