#include "hubmodule/Connections.h"

#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "common/Core/Logging.h"
#include "common/Core/ProcessWide.h"
#include "common/Core/Utils.h"
#include "common/Net/QuicAcceptor.h"
#include "common/Net/QuicApi.h"
#include "common/Net/QuicConnector.h"
#include "common/Net/SSLSocket.h"
#include "common/Net/TCPAcceptor.h"
#include "common/Net/Tools.h"
#include "common/Platform/Platform.h"
#include "common/SSL/Context.h"
#include "hubmodule/ConnectionsImpl.h"
#include "hubmodule/ConnectionsInbound.h"
#include "hubmodule/Nodes.h"
#include "rdc/RDCServer.h"

namespace {

const int kSetupAttempts = 100;
// A TCP probe waits for its connection in rounds of 100 ms, at most this many.
const int kConnectRounds = 149;
// Bound of every read and write of a TCP probe's TLS handshake.
const int kProbeIoMs = 15000;
const long kQuicProbeMs = 20000;

}  // namespace

std::atomic<long> Channel::live{0};
std::atomic<long> Connection::live{0};

const char* const Connections::Impl::kKinds[4] = {"tunnel", "natt-quic", "direct-quic", "direct"};

namespace {

std::shared_ptr<Connections::Impl> MakeTable() {
    return Connections::Impl::create();
}

orvandel::Core::ProcessWide<Connections::Impl>& Table() {
    return orvandel::Core::ProcessWide<Connections::Impl>::Holder<MakeTable>();
}

}  // namespace

std::shared_ptr<Connections::Impl> Connections::table() {
    return Table().Get();
}

bool Connections::end() {
    return Table().EndWith([](Impl& table) { table.terminate(); }, "the channel table");
}

bool EndChannelsAndSharing() {
    // The table first: it hands the server its channels.
    const bool table = Connections::end();
    const bool server = RDCServer::EndInstance();
    return table && server;
}

uint64_t Connections::subscribe(MonitorListener listener) {
    std::shared_ptr<Impl> t = table();
    return t ? t->subscribe(std::move(listener)) : kNoListener;
}
void Connections::unsubscribe(uint64_t id) {
    if (std::shared_ptr<Impl> t = table())
        t->unsubscribe(id);
}
int Connections::set_options(const std::string& gid, uint32_t frame_rate, uint32_t encoding, uint32_t quality,
                             uint32_t disable_ui_effects, uint32_t adjust_resolution,
                             const std::set<uint32_t>* monitors) {
    std::shared_ptr<Impl> t = table();
    return t ? t->set_options(gid, frame_rate, encoding, quality, disable_ui_effects, adjust_resolution,
                              monitors)
             : 0;
}
bool Connections::has_connection(const std::string& nid, std::set<std::string>* chids,
                                 std::set<std::string>* kinds) {
    std::shared_ptr<Impl> t = table();
    return t && t->has_connection(nid, chids, kinds);
}

std::shared_ptr<Connections::Impl> Connections::Impl::create() {
    return std::make_shared<Impl>(Key());
}

Connections::Impl::Impl(Key)
    : timer_(orvandel::Core::WorkLoop::Create("handshake")),
      ender_(orvandel::Core::WorkLoop::Create("group-end")) {
    timer_->Launch(1);
    ender_->Launch(1);
    // The gate's thread is the table's own, joined by terminate before any member goes: its
    // callback may use the table as it is.
    hellos_.reset(new InboundHellos(
        [this](const orvandel::IO::Transport::Ptr& transport, const boost::shared_ptr<void>& keep_alive,
               const std::string& hello) {
            on_handshake_hello("", Nodes::instance().get_local_nid(), transport, keep_alive, hello.data(),
                               hello.size(), 0);
        },
        kPendingPerListener));
}

Connections::Impl::~Impl() {
    terminate();
}

void Connections::Impl::terminate() {
    Listeners listeners;
    {
        std::lock_guard<std::mutex> l(mutex_);
        if (terminated_)
            return;
        terminated_ = true;
        listeners = take_listeners();
    }
    // No new connection from here on; the accept threads have left when this returns.
    listeners.end(*hellos_);
    // The channels go without a word to the hub; their set-up steps are woken.
    end_sessions();
    for (;;) {
        std::string chid;
        {
            std::lock_guard<std::mutex> l(mutex_);
            if (channels_.empty())
                break;
            chid = channels_.begin()->first;
        }
        close_channel(chid, false);
    }
    // Connect attempts end once their completions have returned; a completion may start the
    // next address's run before it returns, which the next round waits for.
    for (;;) {
        std::map<uint64_t, std::function<void()>> runs;
        {
            std::lock_guard<std::mutex> l(mutex_);
            runs.swap(runs_);
        }
        if (runs.empty())
            break;
        for (auto& run : runs)
            run.second();
    }
    // The groups are gone: an end that waits for one of them has seen it end.
    ender_->Terminate(true);
    timer_->Terminate(true);
}

uint64_t Connections::Impl::add_run(std::function<void()> end) {
    std::lock_guard<std::mutex> l(mutex_);
    if (terminated_)
        return 0;
    const uint64_t key = ++run_counter_;
    runs_[key] = std::move(end);
    return key;
}

void Connections::Impl::forget_run(uint64_t key) {
    std::lock_guard<std::mutex> l(mutex_);
    runs_.erase(key);
}

void Connections::Impl::end_run_if_taken(uint64_t key, const std::function<void()>& end) {
    bool taken;
    {
        std::lock_guard<std::mutex> l(mutex_);
        taken = terminated_ && runs_.count(key) == 0;
    }
    // terminate may have ended the connector before its run began.
    if (taken)
        end();
}

boost::function<void(int, std::string)> Connections::Impl::accepted(int listener) {
    return [weak = weak_from_this(), listener](int fd, std::string peer) {
        if (std::shared_ptr<Impl> self = weak.lock())
            self->on_tcp_accepted(fd, peer, listener);
        else
            close(fd);
    };
}

size_t Connections::Impl::pending_hellos() {
    return hellos_->Pending();
}

// ---- listeners ----

bool Connections::Impl::setup(std::string& port) {
    if (port.empty())
        port = "5000";
    // Listeners of an earlier setup go first, so that their port is free again; the new ones
    // start outside the main mutex and are installed once they run.
    boost::shared_ptr<orvandel::Net::TCPAcceptor> ipv4, ipv6;
    {
        std::lock_guard<std::mutex> l(mutex_);
        if (terminated_)
            return false;
        ipv4.swap(ipv4_);
        ipv6.swap(ipv6_);
    }
    ipv4.reset();
    ipv6.reset();
    for (int attempt = 0; attempt < kSetupAttempts; ++attempt) {
        ipv4 = orvandel::Net::TCPAcceptor::Create();
        if (ipv4 && ipv4->Launch(accepted(4), port, "0.0.0.0", false))
            break;
        ipv4.reset();
        long value = std::strtol(port.c_str(), nullptr, 10);
        port = std::to_string(value + 1 + orvandel::Core::Random() % 100);
    }
    if (orvandel::Platform::IsIPv6Supported()) {
        // Beside the IPv4 listener on the same port: the acceptor takes IPv6 only.
        ipv6 = orvandel::Net::TCPAcceptor::Create();
        if (ipv6 && !ipv6->Launch(accepted(6), port, "::0", false))
            ipv6.reset();
    }
    bool taken;
    {
        std::lock_guard<std::mutex> l(mutex_);
        taken = !terminated_;
        if (taken) {
            ipv4_ = ipv4;
            ipv6_ = ipv6;
            if (ipv4)
                p2p_port_ = port;
        }
    }
    if (!taken) {
        if (ipv4)
            ipv4->Terminate();
        if (ipv6)
            ipv6->Terminate();
        return false;
    }
    std::string nid = Nodes::instance().get_local_nid();
    if (orvandel::Platform::IsQuicSupported() && !nid.empty()) {
        boost::shared_ptr<orvandel::Net::QuicAcceptor> quic = orvandel::Net::QuicAcceptor::Create();
        orvandel::SSL::Context context = orvandel::SSL::CreateContextEC(nid);
        if (quic && context &&
            quic->Launch(
                context,
                [weak = weak_from_this()](QUIC_HANDLE* connection, QUIC_HANDLE* stream, std::string peer) {
                    std::shared_ptr<Impl> self = weak.lock();
                    return self && self->on_quic_accepted(connection, stream, peer);
                },
                port, "0.0.0.0")) {
            bool taken;
            {
                std::lock_guard<std::mutex> l(mutex_);
                taken = !terminated_;
                if (taken)
                    quic_ = quic;
            }
            if (!taken)
                quic->Terminate();
        } else if (quic) {
            quic->Terminate();
        }
    }
    // A sharing side that the link's teardown stopped serves again.
    if (std::shared_ptr<RDCServer> server = RDCServer::instance())
        server->Resume();
    std::lock_guard<std::mutex> l(mutex_);
    return ipv4_ != nullptr;
}

std::string Connections::Impl::get_p2p_port() {
    std::lock_guard<std::mutex> l(mutex_);
    return p2p_port_;
}

bool Connections::Impl::has_quic_listener() {
    std::lock_guard<std::mutex> l(mutex_);
    return quic_ != nullptr;
}

// ---- probes ----

bool Connections::Impl::probe_tcp(const std::string& host, const std::string& port, const std::string& nid) {
    ORV_LOGGER(log);
    const std::string label = "[" + host + "]:" + port;
    boost::shared_ptr<addrinfo> ai = orvandel::Net::Tools::GetAddrInfoPtr(host, port);
    if (!ai)
        return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    int fd = socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0)
        return false;
    {
        std::lock_guard<std::mutex> l(mutex_);
        probing_sockets_.insert(fd);
    }
    bool result = false;
    bool connected = false;
    orvandel::Net::Tools::SetSocketBlocking(fd, false);
    if (connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
        connected = true;
    } else if (errno == EINPROGRESS) {
        for (int round = 0;;) {
            {
                std::lock_guard<std::mutex> l(mutex_);
                if (!ipv4_)
                    break;
            }
            fd_set writable, failed;
            FD_ZERO(&writable);
            FD_ZERO(&failed);
            FD_SET(fd, &writable);
            FD_SET(fd, &failed);
            timeval timeout{0, 100000};
            int n = select(fd + 1, nullptr, &writable, &failed, &timeout);
            if (n < 0 && errno != EINTR)
                break;
            if (n > 0) {
                int error = 0;
                socklen_t len = sizeof(error);
                connected = !FD_ISSET(fd, &failed) &&
                            getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
                break;
            }
            if (++round >= kConnectRounds)
                break;
        }
    }
    if (connected) {
        orvandel::Net::Tools::SetSocketBlocking(fd, true);
        orvandel::Net::Tools::SetSocketTimeouts(fd, kProbeIoMs);
        uint64_t serial = 0, node_id = 0;
        if (orvandel::SSL::ProbePeer(fd, orvandel::SSL::CreateContextEC(""), serial, node_id)) {
            log.Info("Probe '%s': node id - %llu, cert serial - %llu.", label.c_str(),
                     static_cast<unsigned long long>(node_id), static_cast<unsigned long long>(serial));
            result = std::to_string(node_id) == nid;
        }
        shutdown(fd, SHUT_RDWR);
    }
    // Closed under the mutex: a reset that still finds the descriptor here may shut it down,
    // and never once its number can belong to another socket.
    std::lock_guard<std::mutex> l(mutex_);
    probing_sockets_.erase(fd);
    close(fd);
    return result;
}

bool Connections::Impl::probe_quic(const std::string& host, const std::string& port, const std::string& nid) {
    if (!orvandel::Platform::IsQuicSupported())
        return false;
    boost::shared_ptr<orvandel::Net::QuicConnector> connector = orvandel::Net::QuicConnector::Create();
    if (!connector)
        return false;
    {
        std::lock_guard<std::mutex> l(mutex_);
        probing_connectors_.insert(connector);
    }
    struct Outcome {
        orvandel::Core::Semaphore done;
        bool reached = false;
    };
    auto outcome = std::make_shared<Outcome>();
    const std::string expected = "node " + nid;
    // Only reachability and the peer's name are tested: the connection is handed back.
    auto on_connect = [outcome, expected](QUIC_HANDLE* connection, QUIC_HANDLE*, const std::string&) {
        outcome->reached = connection && orvandel::Net::QuicPeerCommonName(connection) == expected;
        outcome->done.Post();
        return false;
    };
    if (connector->Connect(host, port, on_connect, 0, kQuicProbeMs)) {
        bool taken;
        {
            std::lock_guard<std::mutex> l(mutex_);
            taken = probing_connectors_.count(connector) == 0;
        }
        // A reset that came before the connect began could not end it.
        if (taken)
            connector->Terminate();
        outcome->done.Wait();
    }
    connector->Terminate();
    std::lock_guard<std::mutex> l(mutex_);
    probing_connectors_.erase(connector);
    return outcome->reached;
}

// ---- teardown ----

Connections::Impl::Listeners Connections::Impl::take_listeners() {
    Listeners taken;
    taken.ipv4.swap(ipv4_);
    taken.ipv6.swap(ipv6_);
    taken.quic.swap(quic_);
    // Woken, not closed: each probe closes its own descriptor.
    for (int fd : probing_sockets_)
        shutdown(fd, SHUT_RDWR);
    probing_sockets_.clear();
    taken.probes.swap(probing_connectors_);
    return taken;
}

void Connections::Impl::Listeners::end(InboundHellos& hellos) {
    if (ipv4)
        ipv4->Terminate();
    if (ipv6)
        ipv6->Terminate();
    if (quic)
        quic->Terminate();
    // Accepted connections still waiting for their hello go with the listeners.
    hellos.Stop();
    for (const auto& c : probes)
        c->Terminate();
}

void Connections::Impl::reset() {
    Listeners listeners;
    {
        std::lock_guard<std::mutex> l(mutex_);
        listeners = take_listeners();
    }
    // Stopped with the link, the sharing side starts again with the next login (setup).
    if (std::shared_ptr<RDCServer> server = RDCServer::instance())
        server->Suspend();
    close_all();
    listeners.end(*hellos_);
}

// ---- channel phases ----

const char* Connections::Impl::phase_name(Channel::Phase phase) {
    switch (phase) {
        case Channel::Phase::connecting:
            return "connecting";
        case Channel::Phase::handshake:
            return "handshake";
        case Channel::Phase::ready:
            return "ready";
        case Channel::Phase::in_use:
            return "in use";
        case Channel::Phase::closing:
            return "closing";
        case Channel::Phase::closed:
            return "closed";
    }
    return "?";
}

void Connections::Impl::set_phase(Channel& channel, Channel::Phase next) {
    const Channel::Phase previous = channel.phase;
    channel.phase = next;
    if (previous == next)
        return;
    ORV_LOGGER(log);
    log.Debug("channel %s: %s -> %s", channel.chid.c_str(), phase_name(previous), phase_name(next));
}

// ---- queries ----

std::string Connections::Impl::kind_of(const Channel& channel) {
    if (!channel.kind.empty())
        return channel.kind;
    if (!channel.tid.empty())
        return kKinds[0];
    std::shared_ptr<orvandel::IO::Socket> socket =
        channel.transport ? channel.transport->GetSocket() : nullptr;
    if (!socket)
        return std::string();
    if (socket->GetType() == orvandel::IO::kSocketQuic)
        return udp_.count(channel.chid) ? kKinds[1] : kKinds[2];
    return kKinds[3];
}

bool Connections::Impl::has_connection(const std::string& nid, std::set<std::string>* chids,
                                       std::set<std::string>* kinds) {
    std::lock_guard<std::mutex> l(mutex_);
    bool found = false;
    for (const auto& entry : channels_) {
        const Channel& c = *entry.second;
        if (c.peer_nid != nid)
            continue;
        // A group told ended at the hub only waits for its stop: its channels serve no request
        // any more, and a new one for the node is asked for on its own, not added to that group.
        auto group = groups_.find(c.gid);
        if (group != groups_.end() && group->second->told)
            continue;
        found = true;
        if (chids)
            chids->insert(c.chid);
        std::string kind = kind_of(c);
        if (kinds && !kind.empty())
            kinds->insert(kind);
    }
    return found;
}

bool Connections::Impl::get_channel(const std::string& chid, std::string* gid, std::string* peer_nid,
                                    std::string* tid) {
    std::lock_guard<std::mutex> l(mutex_);
    auto it = channels_.find(chid);
    if (it == channels_.end())
        return false;
    if (gid)
        *gid = it->second->gid;
    if (peer_nid)
        *peer_nid = it->second->peer_nid;
    if (tid)
        *tid = it->second->tid;
    return true;
}

bool Connections::Impl::get_group(const std::string& gid, std::string* peer_nid, std::set<std::string>* chids,
                                  std::set<std::string>* kinds) {
    std::lock_guard<std::mutex> l(mutex_);
    auto it = groups_.find(gid);
    if (it == groups_.end())
        return false;
    if (peer_nid)
        *peer_nid = it->second->peer_nid;
    for (const std::string& chid : it->second->chids) {
        auto c = channels_.find(chid);
        if (c == channels_.end())
            continue;
        if (chids)
            chids->insert(chid);
        std::string kind = kind_of(*c->second);
        if (kinds && !kind.empty())
            kinds->insert(kind);
    }
    return true;
}

bool Connections::Impl::told_ended(const std::string& gid) {
    std::lock_guard<std::mutex> l(mutex_);
    auto it = groups_.find(gid);
    return it != groups_.end() && it->second->told;
}
