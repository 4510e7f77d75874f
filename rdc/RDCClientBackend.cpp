// The viewing session itself: its states and threads, its launch (directly, or by host and port
// over TLS), its transports and options, and its end. Its other jobs are in the files beside:
// the receive loop, monitors and frontends (RDCClientBackendMonitors.cpp), decoding and
// rendering (RDCClientBackendFrames.cpp), input (RDCClientBackendInput.cpp), the clipboard
// and files (RDCClientBackendFiles.cpp).
#include "rdc/RDCClientBackend.h"

#include <sys/socket.h>
#include <unistd.h>

#include <openssl/x509.h>

#include <algorithm>
#include <utility>

#include "common/Core/Logging.h"
#include "common/IO/TransportImpl.h"
#include "common/Net/SSLSocket.h"
#include "common/Net/TCPConnector.h"
#include "common/SSL/Context.h"
#include "rdc/RDCClientBackendParts.h"
#include "rdc/RDCClientFrontend.h"
#include "rdc/RDCMessages.h"

using namespace corvane::rdc::protocol;
using corvane::rdc::utils::BufferPtr;
using orvandel::Core::WorkLoop;
using orvandel::IO::Transport;
using corvane::rdc::viewing::HasTransport;
using corvane::rdc::viewing::ReportRecord;

namespace {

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

// ---- states ----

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
    // Queued on the sender loop like input: the operator's menus run on the GUI thread, which
    // must not wait for a sharer that stopped reading. The requests follow the options there.
    const bool queued = SendMessage(message, false);
    if (queued && monitors)
        for (uint32_t monitor : *monitors)
            SendFrameUpdateRequest(0, monitor, 0, 0, 0, 0);
    return queued;
}

// ---- end ----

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
