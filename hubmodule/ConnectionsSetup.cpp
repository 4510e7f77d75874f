// Channel set-up: the handshake on every new transport, the relay's tunnel request, the
// connect attempts over TCP and QUIC, and the final report to the hub.
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <json/writer.h>
#include <boost/make_shared.hpp>

#include "common/Core/Logging.h"
#include "common/Net/QuicAcceptor.h"
#include "common/Net/QuicApi.h"
#include "common/Net/QuicConnector.h"
#include "common/Net/QuicSocket.h"
#include "common/Net/SSLSocket.h"
#include "common/Net/TCPAcceptor.h"
#include "common/Net/TCPConnector.h"
#include "common/Net/Tools.h"
#include "common/Net/UDPHolePuncher.h"
#include "common/Platform/Platform.h"
#include "common/SSL/Context.h"
#include "hubmodule/ChannelWire.h"
#include "hubmodule/ConnectionsImpl.h"
#include "hubmodule/ConnectionsInbound.h"
#include "hubmodule/HubText.h"
#include "hubmodule/Nodes.h"
#include "hubmodule/Protocol.h"

namespace {

using channel_wire::kTunnelSize;

// The TLS context of a connecting end: no certificate of its own, and the handshake fails
// unless the server's certificate names the expected node.
struct ClientTls {
    // Shared with the transport made from it. The verify callback inside holds a bare pointer to
    // this struct, so the struct itself, not just the context, has to live as long as a handshake
    // can run.
    orvandel::SSL::Context context;
    std::string expected;  // "node " + peer node id
};

// OpenSSL calls this in place of its own chain verification: 1 lets the handshake go on, 0 makes
// it fail. A missing certificate or one without a common name counts as a mismatch.
int CheckPeerName(X509_STORE_CTX* store, void* arg) {
    const std::string& expected = static_cast<ClientTls*>(arg)->expected;
    X509* cert = X509_STORE_CTX_get0_cert(store);
    if (!cert)
        return 0;
    char name[256] = {0};
    // The length is compared as well as the text, because the text comparison stops at the first
    // NUL. With "node 42" expected, a name of "node 42", a NUL and "x" reads the same as a C
    // string, but it is not 7 characters long and is refused.
    int n = X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, name, sizeof(name));
    return n >= 0 && static_cast<size_t>(n) == expected.size() && expected == name ? 1 : 0;
}

// Null when no context can be made. Callers hand the result on as the transport's keep_alive,
// which keeps both the context and the expected name in place.
boost::shared_ptr<ClientTls> MakeClientTls(const std::string& peer_nid) {
    auto tls = boost::make_shared<ClientTls>();
    tls->context = orvandel::SSL::CreateContextEC("");
    if (!tls->context)
        return nullptr;
    tls->expected = "node " + peer_nid;
    // The peer certificate is self-signed: its name is all that is checked.
    SSL_CTX_set_verify(tls->context.get(), SSL_VERIFY_PEER, nullptr);
    // The argument is not counted as a reference, so it must point at the final heap object: a
    // copy of ClientTls would leave the callback looking at the old one.
    SSL_CTX_set_cert_verify_callback(tls->context.get(), &CheckPeerName, tls.get());
    return tls;
}

using channel_wire::HandshakeMessage;
using channel_wire::ParseHandshake;

// A short send counts as failure: the rest is not sent later, and the peer would wait for a
// terminating NUL that never comes.
bool SendWhole(const orvandel::IO::Transport::Ptr& transport, const std::string& message) {
    return transport->Send(message.data(), message.size()) == static_cast<int>(message.size());
}

// Accepts the text only if strtoll consumes all of it. errno is cleared first because strtoll sets
// it on overflow but never resets it; "12x" leaves end at the "x" and fails; the empty text needs
// its own test since it would parse as 0. On failure value keeps what it had.
bool DecimalInt64(const std::string& text, int64_t& value) {
    char* end = nullptr;
    errno = 0;
    long long v = std::strtoll(text.c_str(), &end, 10);
    if (text.empty() || errno || *end)
        return false;
    value = v;
    return true;
}

// Lowest byte first, whatever the byte order of the host: 258 in 4 bytes becomes 2, 1, 0, 0. The
// size may be 8 at most, the width of value.
void PutLE(unsigned char* out, uint64_t value, size_t size) {
    for (size_t i = 0; i < size; ++i)
        out[i] = static_cast<unsigned char>(value >> (8 * i));
}

void Terminate(const orvandel::IO::Transport::Ptr& transport) {
    if (transport)
        transport->Terminate();
}

}  // namespace

// A connect attempt, carried from one address to the next.
struct Connections::Impl::Attempt {
    // One Attempt is shared by the completions of all its addresses. They run one after the other,
    // each starting the next, so its lists need no lock.
    std::string chid;
    std::string peer_nid;
    // Empty for a direct connection to the peer; otherwise the addresses are those of relays, and
    // each connection starts with a tunnel request.
    std::string tid;
    std::string tag;
    std::deque<std::string> addrs;  // still to try; the first is being tried
    std::deque<std::string> all;    // as given, for the fall-back from QUIC to TLS
};

// ---- accepted connections ----

void Connections::Impl::on_tcp_accepted(int fd, std::string peer) {
    // Connections handed over without a listener number all count against the cap of listener 0.
    on_tcp_accepted(fd, peer, 0);
}

// Owns fd from the call on: each refusal closes it, and after Add it belongs to the gate.
void Connections::Impl::on_tcp_accepted(int fd, const std::string& peer, int listener) {
    ORV_LOGGER(log);
    {
        // A connection handed over while the table ends would start the gate again.
        std::lock_guard<std::mutex> l(mutex_);
        if (terminated_) {
            close(fd);
            return;
        }
    }
    const std::string local = Nodes::instance().get_local_nid();
    // An unknown local node id and a context that cannot be made end alike, in a null context and
    // a closed descriptor.
    orvandel::SSL::Context context = local.empty() ? nullptr : orvandel::SSL::CreateContextEC(local);
    if (!context) {
        log.Warning("connection from %s not taken up", peer.c_str());
        close(fd);
        return;
    }
    // The TLS handshake and the hello are read by the gate, which answers through
    // on_handshake_hello; this thread is done.
    hellos_->Add(fd, peer, context, listener, peer_wait_ms());
}

// The result tells the QUIC side who owns the handles: true once a transport holds them, even if
// its hello later proves wrong, and false when no transport could be made.
bool Connections::Impl::on_quic_accepted(QUIC_HANDLE* connection, QUIC_HANDLE* stream, std::string peer) {
    orvandel::IO::Transport::Ptr transport =
        orvandel::Net::CreateQuicTransport(peer, connection, stream, true);
    if (!transport)
        return false;
    // As on the TCP listeners, at most so many wait for their hello; past it the oldest goes
    // (ended off the QUIC library's thread).
    orvandel::IO::Transport::Ptr dropped;
    {
        std::lock_guard<std::mutex> l(mutex_);
        // The list holds weak references, so it keeps no connection alive. Entries that ended by
        // themselves are cleared first, or they would use up the cap and push out live ones.
        quic_waiting_.remove_if([](const std::weak_ptr<orvandel::IO::Transport>& w) { return w.expired(); });
        quic_waiting_.push_back(transport);
        // Each arrival adds one entry, so removing one is enough to get back to the cap. The
        // lock() may yield null if the oldest ended just now; then there is nothing to drop.
        if (quic_waiting_.size() > kPendingPerListener) {
            dropped = quic_waiting_.front().lock();
            quic_waiting_.pop_front();
        }
    }
    if (dropped) {
        ORV_LOGGER(log);
        log.Warning("too many QUIC connections wait for their hello: %s dropped", dropped->GetName().c_str());
        timer_->Post([dropped] { dropped->Terminate(); });
    }
    // The result is ignored on purpose: with an empty channel id handshake takes its reading
    // branch, which returns false even while the hello is awaited.
    handshake("", transport, nullptr);
    return true;
}

// ---- handshake ----

template <class Step>
orvandel::IO::Transport::OnRecv Connections::Impl::on_read(const orvandel::IO::Transport::Ptr& transport,
                                                           uint64_t timer, Step step) {
    // Wraps a read callback so that the silence timer is cancelled before the step runs. The
    // transport is held strongly, to last until its read completes, but the table only weakly: if
    // it has gone, the transport is ended and the step skipped.
    return [weak = weak_from_this(), transport, timer, step](const char* data, size_t length, int error) {
        std::shared_ptr<Impl> self = weak.lock();
        if (!self) {
            transport->Terminate();
            return;
        }
        // Captures are const inside this lambda, so Cancel gets a local copy.
        uint64_t id = timer;
        self->timer_->Cancel(id);
        step(*self, data, length, error);
    };
}

// The connecting end, and both ends of a relay tunnel, send their hello and then read; other
// accepting ends read first. True means the hello is sent and on_handshake_answer will settle the
// channel. False after sending was due means the caller must end the transport. The reading branch
// returns false in every case, also while its read is pending, so its callers ignore the result.
bool Connections::Impl::handshake(const std::string& chid, orvandel::IO::Transport::Ptr transport,
                                  boost::shared_ptr<void> keep_alive) {
    const std::string local = Nodes::instance().get_local_nid();
    if (local.empty())
        return false;
    bool found = false;
    std::string tid;
    {
        std::lock_guard<std::mutex> l(mutex_);
        // An empty id stands for a connection whose channel is not known before its hello names
        // one.
        auto it = chid.empty() ? channels_.end() : channels_.find(chid);
        if (it != channels_.end()) {
            found = true;
            tid = it->second->tid;
        }
    }
    // Every peer speaks at once: a transport that stays silent is ended, and so reported.
    std::weak_ptr<orvandel::IO::Transport> weak = transport;
    // Weak, so that a timer still pending does not keep a finished transport in memory.
    auto silence = [weak] {
        if (orvandel::IO::Transport::Ptr t = weak.lock())
            t->Terminate();
    };
    // The tid decides along with the role: over a relay neither end waits for the other, so an
    // accepting transport whose channel has a tid goes on to the sending part below, and each end
    // takes the other's hello as its answer.
    if (transport->GetRole() != orvandel::IO::Transport::kRoleConnecting && (!found || tid.empty())) {
        if (found && !watch_handshake(chid, transport))
            return false;
        // Started before the read, because the read callback needs the timer's id to cancel it.
        uint64_t timer = timer_->PostDelayed(static_cast<uint64_t>(peer_wait_ms()), silence);
        transport->RecvUntil('\0', on_read(transport, timer, [chid, local, transport, keep_alive](
                                                                   Impl& self, const char* data, size_t length,
                                                                   int error) {
                                 {
                                     // The lock is confined to this block: on_handshake_hello
                                     // locks mutex_ itself, and a std::mutex must not be locked
                                     // twice by one thread.
                                     std::lock_guard<std::mutex> l(self.mutex_);
                                     self.quic_waiting_.remove_if(
                                         [&](const std::weak_ptr<orvandel::IO::Transport>& w) {
                                             return w.expired() || w.lock() == transport;
                                         });
                                 }
                                 self.on_handshake_hello(chid, local, transport, keep_alive, data, length, error);
                             }));
        return false;
    }
    // A channel stopped meanwhile is not started; one stopped from here on ends this transport.
    if (!watch_handshake(chid, transport) || !SendWhole(transport, HandshakeMessage(chid, local)))
        return false;
    uint64_t timer = timer_->PostDelayed(static_cast<uint64_t>(peer_wait_ms()), silence);
    if (transport->RecvUntil('\0', on_read(transport, timer,
                                            [chid, transport, keep_alive](Impl& self, const char* data,
                                                                          size_t length, int error) {
                                                self.on_handshake_answer(chid, transport, keep_alive, data,
                                                                         length, error);
                                            })))
        return true;
    // No read was started, so on_read will not come to cancel the timer.
    timer_->Cancel(timer);
    return false;
}

// Records the transport in its channel, so that stopping the channel can reach a handshake under
// way. False means the channel is gone and the transport must not be used for it.
bool Connections::Impl::watch_handshake(const std::string& chid,
                                        const orvandel::IO::Transport::Ptr& transport) {
    std::lock_guard<std::mutex> l(mutex_);
    auto it = channels_.find(chid);
    if (it == channels_.end())
        return false;
    it->second->handshaking = transport;
    // A second connection for a channel that is ready already does not move it back.
    if (it->second->phase == Channel::Phase::connecting)
        set_phase(*it->second, Channel::Phase::handshake);
    return true;
}

// Notes the descriptor a channel is blocked on, for the time before a transport exists. Ownership
// stays with the caller, who pairs this with release and still closes fd or hands it to a
// transport.
bool Connections::Impl::hold(const std::string& chid, int fd) {
    std::lock_guard<std::mutex> l(mutex_);
    auto it = channels_.find(chid);
    if (it == channels_.end())
        return false;
    it->second->connecting_fd = fd;
    return true;
}

// False tells the caller that the channel was stopped, or no longer refers to this descriptor,
// while it was blocked; whatever it has built by then must be ended.
bool Connections::Impl::release(const std::string& chid, int fd) {
    std::lock_guard<std::mutex> l(mutex_);
    auto it = channels_.find(chid);
    if (it == channels_.end() || it->second->connecting_fd != fd)
        return false;
    it->second->connecting_fd = -1;
    return true;
}

void Connections::Impl::on_handshake_answer(const std::string& chid,
                                            const orvandel::IO::Transport::Ptr& transport,
                                            const boost::shared_ptr<void>& keep_alive, const char* data,
                                            size_t length, int error) {
    ORV_LOGGER(log);
    Json::Value message;
    std::string peer_nid;
    const bool known = get_channel(chid, nullptr, &peer_nid, nullptr);
    // The answer must name both the channel and the peer node that the hub announced. A failed or
    // timed-out read arrives here too, through error, and is refused the same way.
    const bool valid = ParseHandshake(data, length, error, message) && message["chid"].isString() &&
                       message["chid"].asString() == chid && message["nid"].isString() &&
                       message["nid"].asString() == peer_nid;
    // For a channel already gone only the transport is ended: fail finds no entry and does
    // nothing, so a stop is not reported as an error.
    if (!known || !valid) {
        if (known)
            log.Warning("channel %s: handshake answer refused", chid.c_str());
        Terminate(transport);
        fail(chid);
        return;
    }
    // Refused if the channel was stopped or became ready through another connection. That is no
    // failure of the channel, so fail is not called.
    if (!take_transport(chid, &peer_nid, transport, keep_alive)) {
        Terminate(transport);
        return;
    }
    report(chid);
}

// The expected id is empty for connections from the shared listeners, where the hello itself picks
// the channel; a punched UDP connection passes its own id and can take no other channel.
void Connections::Impl::on_handshake_hello(const std::string& expected, const std::string& local_nid,
                                           const orvandel::IO::Transport::Ptr& transport,
                                           const boost::shared_ptr<void>& keep_alive, const char* data,
                                           size_t length, int error) {
    ORV_LOGGER(log);
    Json::Value message;
    std::string chid, nid;
    if (!ParseHandshake(data, length, error, message) || !hubtext::Text(message, "chid", chid) ||
        !hubtext::Text(message, "nid", nid)) {
        Terminate(transport);
        return;
    }
    // Only the announced peer, and only on a channel still waiting, takes the channel: any
    // other hello is answered and its connection closed, and the hub hears nothing.
    std::string peer_nid;
    bool waiting = false;
    {
        std::lock_guard<std::mutex> l(mutex_);
        auto it = channels_.find(chid);
        if (it != channels_.end()) {
            peer_nid = it->second->peer_nid;
            // With channel 7 announced for node 42, a hello for channel 7 from node 43 leaves
            // waiting false, and so does a second hello from node 42 once the channel is ready.
            waiting = it->second->phase < Channel::Phase::ready && peer_nid == nid &&
                      (expected.empty() || expected == chid);
        }
    }
    // Sent before the channel turns ready, so that the answer is the first message the peer reads
    // on this transport. If sending fails, the channel fails only when this hello was entitled to
    // it; a stranger's broken connection leaves it waiting.
    if (!SendWhole(transport, HandshakeMessage(chid, local_nid))) {
        Terminate(transport);
        if (waiting)
            fail(chid);
        return;
    }
    // The lock was released during the send, so waiting may be out of date; take_transport checks
    // phase and node again under the lock.
    if (!waiting || !take_transport(chid, &peer_nid, transport, keep_alive)) {
        log.Warning("handshake for channel %s from node %s not taken", chid.c_str(), nid.c_str());
        Terminate(transport);
        return;
    }
    report(chid);
}

// Test and change happen under one lock, so of two connections that finish together exactly one
// gets the channel. The loser's transport is left untouched for the caller to end. A null nid
// skips the node check.
bool Connections::Impl::take_transport(const std::string& chid, const std::string* nid,
                                       const orvandel::IO::Transport::Ptr& transport,
                                       const boost::shared_ptr<void>& keep_alive) {
    std::lock_guard<std::mutex> l(mutex_);
    auto it = channels_.find(chid);
    if (it == channels_.end() || it->second->phase >= Channel::Phase::ready ||
        (nid && it->second->peer_nid != *nid))
        return false;
    Channel& channel = *it->second;
    channel.transport = transport;
    // Keeps the TLS context, and for a connecting end the name it checks against, alive along with
    // the transport.
    channel.keep_alive = keep_alive;
    channel.handshaking.reset();
    // Channels made by accept have no kind until a connection arrives; connect attempts and UDP
    // channels set theirs beforehand.
    if (channel.kind.empty())
        channel.kind = kind_of(channel);
    set_phase(channel, Channel::Phase::ready);
    return true;
}

// ---- relay ----

std::string Connections::Impl::tunnel_name(const unsigned char* field) {
    return channel_wire::TunnelName(field);
}

// Owns fd on every path: it is closed here or passes to the transport. It blocks the calling
// thread for the relay's answer and the TLS set-up. False lets the caller try the next address.
bool Connections::Impl::connect_tunnel(int fd, const std::string& chid, const std::string& peer_nid) {
    ORV_LOGGER(log);
    const std::string local = Nodes::instance().get_local_nid();
    if (local.empty()) {
        close(fd);
        return false;
    }
    int64_t own = 0, peer = 0, channel = 0;
    // Ids are text everywhere else, but the tunnel request carries them as 8-byte integers.
    if (!DecimalInt64(local, own) || !DecimalInt64(peer_nid, peer) || !DecimalInt64(chid, channel)) {
        log.Error("tunnel for channel %s refused: node or channel id is not a decimal id", chid.c_str());
        close(fd);
        return false;
    }
    unsigned char request[kTunnelSize];
    // The fields fill bytes 0 to 31: two of 4 bytes, then this node, the peer and the channel at
    // 8, 16 and 24. A peer id of 258 puts 2 and 1 in bytes 16 and 17 and zeros up to byte 23.
    PutLE(request, 1, 4);
    PutLE(request + 4, 0, 4);
    PutLE(request + 8, static_cast<uint64_t>(own), 8);
    PutLE(request + 16, static_cast<uint64_t>(peer), 8);
    PutLE(request + 24, static_cast<uint64_t>(channel), 8);
    // A stopped channel wakes the steps below through its descriptor; a relay that says
    // nothing is given up after the peer wait (one bound for the whole answer).
    if (!hold(chid, fd)) {
        close(fd);
        return false;
    }
    const int wait = peer_wait_ms();
    orvandel::Net::Tools::SetSocketTimeouts(fd, wait);
    unsigned char answer[kTunnelSize];
    // MSG_NOSIGNAL turns a connection closed by the relay into an error instead of a SIGPIPE that
    // could end the process. MSG_WAITALL gathers an answer that arrives in pieces; a short count
    // means a timeout, a close or a stop.
    if (send(fd, request, sizeof(request), MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof(request)) ||
        recv(fd, answer, sizeof(answer), MSG_WAITALL) != static_cast<ssize_t>(sizeof(answer))) {
        log.Warning("channel %s: no answer from the relay", chid.c_str());
        // Released before it is closed, here and below: once closed, the number can be given to an
        // unrelated descriptor, which a stop of this channel would then hit.
        release(chid, fd);
        close(fd);
        return false;
    }
    const channel_wire::TunnelAnswer reply = channel_wire::ParseTunnelAnswer(answer);
    const unsigned status = reply.status;
    const unsigned role = reply.role;
    if (status != 0) {
        log.Warning("relay refused channel %s: status %u", chid.c_str(), status);
        release(chid, fd);
        close(fd);
        return false;
    }
    const std::string& name = reply.name;
    orvandel::IO::Transport::Ptr transport;
    boost::shared_ptr<void> keep_alive;
    // The relay assigns the TLS sides, since both nodes connected to it as clients: role 0 acts as
    // server under this node's id, any other role as client that checks the peer's name.
    if (role == 0) {
        orvandel::SSL::Context context = orvandel::SSL::CreateContextEC(local);
        if (context)
            transport = orvandel::Net::CreateSSLTransport(name, fd, context, true, nullptr, wait);
        keep_alive = context;
    } else {
        boost::shared_ptr<ClientTls> tls = MakeClientTls(peer_nid);
        if (tls)
            transport = orvandel::Net::CreateSSLTransport(name, fd, tls->context, false, nullptr, wait);
        keep_alive = tls;
    }
    // Held until the TLS set-up is over, so that a stop can interrupt that as well.
    const bool live = release(chid, fd);
    // Without a transport the descriptor is still ours to close; with one, Terminate is the way to
    // end it.
    if (!transport) {
        close(fd);
        return false;
    }
    if (!live) {
        transport->Terminate();
        return false;
    }
    if (handshake(chid, transport, keep_alive))
        return true;
    transport->Terminate();
    return false;
}

// ---- connect attempts ----

bool Connections::Impl::add_channel(const std::string& chid, const std::string& peer_nid,
                                    const std::string& tid, const std::string& kind, const std::string& tag) {
    // The test for a duplicate and the insertion share one lock, so a repeated request cannot
    // replace a channel in use.
    std::lock_guard<std::mutex> l(mutex_);
    if (terminated_ || channels_.count(chid))
        return false;
    auto channel = std::make_shared<Channel>();
    channel->chid = chid;
    channel->peer_nid = peer_nid;
    channel->tid = tid;
    channel->kind = kind;
    channel->tag = tag;
    // An accepted channel (no kind yet) was answered at once; a connect attempt answers later.
    channel->owes_reply = !kind.empty();
    channels_[chid] = channel;
    return true;
}

bool Connections::Impl::has_channel(const std::string& chid) {
    std::lock_guard<std::mutex> l(mutex_);
    return channels_.count(chid) > 0;
}

bool Connections::Impl::accept(const std::string& chid, const std::string& peer_nid, const std::string& tag) {
    // No hello can name an empty channel id: such a channel could never complete.
    if (chid.empty())
        return false;
    {
        std::lock_guard<std::mutex> l(mutex_);
        // With no listener running no peer could ever connect, so the channel is refused at once.
        if (!ipv4_ && !ipv6_ && !quic_)
            return false;
    }
    // The empty tid makes handshake read first; the empty kind is filled in by take_transport.
    return add_channel(chid, peer_nid, "", "", tag);
}

bool Connections::Impl::connect_tcp(const std::string& chid, const std::string& peer_nid,
                                    const std::string& tid, const std::deque<std::string>& addrs,
                                    const std::string& tag) {
    if (addrs.empty() || !add_channel(chid, peer_nid, tid, tid.empty() ? kKinds[3] : kKinds[0], tag))
        return false;
    auto attempt = std::make_shared<Attempt>(Attempt{chid, peer_nid, tid, tag, addrs, addrs});
    return start_tcp(attempt, orvandel::Net::TCPConnector::kDirectThenProxy);
}

bool Connections::Impl::connect_quic(const std::string& chid, const std::string& peer_nid,
                                     const std::string& tid, const std::deque<std::string>& addrs,
                                     const std::string& tag) {
    if (addrs.empty() || !add_channel(chid, peer_nid, tid, tid.empty() ? kKinds[2] : kKinds[0], tag))
        return false;
    auto attempt = std::make_shared<Attempt>(Attempt{chid, peer_nid, tid, tag, addrs, addrs});
    // QUIC is tried only for direct connections. A relay attempt, or a QUIC start that fails at
    // once, goes on over TCP with the same Attempt.
    if (tid.empty() && start_quic(attempt))
        return true;
    {
        // The channel may have been stopped while start_quic ran without the lock.
        std::lock_guard<std::mutex> l(mutex_);
        auto it = channels_.find(chid);
        if (it == channels_.end())
            return false;
        if (tid.empty())
            it->second->kind = kKinds[3];
    }
    return start_tcp(attempt, orvandel::Net::TCPConnector::kDirectThenProxy);
}

// Tries the first address left; the list must not be empty. True means on_tcp_connected will carry
// the attempt on, false that nothing will, so the caller must deal with the failure.
bool Connections::Impl::start_tcp(const std::shared_ptr<Attempt>& attempt, uint32_t mode) {
    boost::shared_ptr<orvandel::Net::TCPConnector> connector = orvandel::Net::TCPConnector::Create(mode);
    if (!connector || !has_channel(attempt->chid))
        return false;
    // A reference into the list, for use before Connect only: the completion removes this element.
    const std::string& address = attempt->addrs.front();
    if (attempt->tid.empty())
        Protocol::instance().reply_chan_tcp_progress(attempt->chid, address, attempt->tag);
    std::string host, port;
    orvandel::Net::Tools::ParseHostPort(address, host, port);
    // The run keeps the connector alive until the completion has returned; the table keeps it
    // until then too, so that terminate can wait for it.
    const std::function<void()> end = [connector] { connector->Terminate(); };
    const uint64_t run = add_run(end);
    if (run == 0)
        return false;
    const bool started =
        connector->Connect(host, port, [weak = weak_from_this(), attempt, run](int fd, std::string endpoint) {
            // The connector can finish after the table has gone; then nobody else would close the
            // descriptor.
            std::shared_ptr<Impl> self = weak.lock();
            if (!self) {
                if (fd > 0)
                    close(fd);
                return;
            }
            // The run is forgotten only after this returns, so the connector outlives its own
            // completion. A next address started in here has a run of its own.
            self->on_tcp_connected(attempt, fd, endpoint);
            self->forget_run(run);
        });
    if (!started)
        forget_run(run);
    end_run_if_taken(run, end);
    return started;
}

bool Connections::Impl::start_quic(const std::shared_ptr<Attempt>& attempt) {
    if (!orvandel::Platform::IsQuicSupported())
        return false;
    boost::shared_ptr<orvandel::Net::QuicConnector> connector = orvandel::Net::QuicConnector::Create();
    if (!connector || !has_channel(attempt->chid))
        return false;
    const std::string& address = attempt->addrs.front();
    // Sent without a test of the tid, unlike in start_tcp, because only direct attempts get here.
    Protocol::instance().reply_chan_tcp_progress(attempt->chid, address, attempt->tag);
    std::string host, port;
    orvandel::Net::Tools::ParseHostPort(address, host, port);
    // As with TCP, the run keeps the connector alive until the completion has returned.
    const std::function<void()> end = [connector] { connector->Terminate(); };
    const uint64_t run = add_run(end);
    if (run == 0)
        return false;
    const bool started = connector->Connect(
        host, port,
        [weak = weak_from_this(), attempt, run](QUIC_HANDLE* connection, QUIC_HANDLE* stream,
                                                std::string endpoint) {
            std::shared_ptr<Impl> self = weak.lock();
            if (!self)
                return false;
            // The return value tells the connector whether the handles were taken over. With the
            // table gone the answer is false, and they stay with the connector.
            const bool kept = self->on_quic_connected(attempt, connection, stream, endpoint);
            self->forget_run(run);
            return kept;
        },
        0, kQuicConnectMs);
    if (!started)
        forget_run(run);
    end_run_if_taken(run, end);
    return started;
}

void Connections::Impl::on_tcp_connected(const std::shared_ptr<Attempt>& attempt, int fd,
                                         std::string endpoint) {
    ORV_LOGGER(log);
    // This address is used up whatever comes of it, so what remains is what is still to try. With
    // A and B given, a failure at A leaves B for start_tcp; a failure at B leaves nothing, and the
    // channel fails.
    attempt->addrs.pop_front();
    if (fd > 0) {
        bool started = false;
        if (attempt->tid.empty()) {
            // A stopped channel wakes the TLS handshake through its descriptor.
            boost::shared_ptr<ClientTls> tls =
                hold(attempt->chid, fd) ? MakeClientTls(attempt->peer_nid) : nullptr;
            orvandel::IO::Transport::Ptr transport =
                tls ? orvandel::Net::CreateSSLTransport(endpoint, fd, tls->context, false, nullptr,
                                                        peer_wait_ms())
                    : nullptr;
            // Three outcomes follow: a transport for a stopped channel is ended, one for a live
            // channel starts its handshake, and without a transport the bare descriptor is closed.
            const bool live = release(attempt->chid, fd);
            if (transport && !live) {
                transport->Terminate();
            } else if (transport) {
                started = handshake(attempt->chid, transport, tls);
                if (!started)
                    transport->Terminate();
            } else {
                log.Warning("channel %s: no TLS with node %s at %s", attempt->chid.c_str(),
                            attempt->peer_nid.c_str(), endpoint.c_str());
                close(fd);
            }
        } else {
            started = connect_tunnel(fd, attempt->chid, attempt->peer_nid);
        }
        // From here the answer decides: a handshake that fails later fails the channel, and the
        // remaining addresses are not tried.
        if (started)
            return;
    }
    if (attempt->addrs.empty()) {
        fail(attempt->chid);
        return;
    }
    // Only the first address of a list may go through the proxy; later ones are tried directly.
    // For a stopped channel start_tcp returns false and fail finds nothing to do.
    if (!start_tcp(attempt, orvandel::Net::TCPConnector::kDirectOnly))
        fail(attempt->chid);
}

bool Connections::Impl::on_quic_connected(const std::shared_ptr<Attempt>& attempt, QUIC_HANDLE* connection,
                                          QUIC_HANDLE* stream, std::string endpoint) {
    ORV_LOGGER(log);
    attempt->addrs.pop_front();
    bool kept = false;
    if (connection && stream) {
        // Here the name is compared after the connection is up, not during the handshake as with
        // TLS over TCP. On a mismatch kept stays false and the handles are left to the connector.
        if (orvandel::Net::QuicPeerCommonName(connection) != "node " + attempt->peer_nid) {
            log.Warning("channel %s: %s is not node %s", attempt->chid.c_str(), endpoint.c_str(),
                        attempt->peer_nid.c_str());
        } else if (orvandel::IO::Transport::Ptr transport =
                       orvandel::Net::CreateQuicTransport(endpoint, connection, stream, false)) {
            if (handshake(attempt->chid, transport, nullptr))
                return true;
            // The transport holds the handles now: ended here, they are not the connector's.
            transport->Terminate();
            // True although the attempt failed: the result is about who owns the handles, not
            // about success.
            kept = true;
        }
    }
    if (attempt->addrs.empty()) {
        // QUIC has failed on every address, so the full list is restored for TLS over TCP. With A
        // and B the order is QUIC to A, QUIC to B, TCP to A, TCP to B.
        attempt->addrs = attempt->all;
        {
            std::lock_guard<std::mutex> l(mutex_);
            auto it = channels_.find(attempt->chid);
            if (it == channels_.end())
                return kept;
            it->second->kind = kKinds[3];
        }
        if (!start_tcp(attempt, orvandel::Net::TCPConnector::kDirectThenProxy))
            fail(attempt->chid);
        return kept;
    }
    if (!start_quic(attempt))
        fail(attempt->chid);
    return kept;
}

// ---- outcome ----

bool Connections::Impl::reply(const std::string& chid, bool ok) {
    std::string tid, tag;
    bool udp;
    {
        // The fields are copied under the lock and the message is sent after it, so a slow send
        // does not hold up the other channels.
        std::lock_guard<std::mutex> l(mutex_);
        auto it = channels_.find(chid);
        if (it == channels_.end())
            return false;
        tid = it->second->tid;
        tag = it->second->tag;
        udp = udp_.count(chid) > 0;
        // Cleared before sending, so that a stop arriving now does not answer the hub a second
        // time.
        it->second->owes_reply = false;
    }
    Protocol& protocol = Protocol::instance();
    if (udp)
        protocol.reply_chan_udp(chid, ok ? "ok" : "hub/udp_error", tag);
    else
        protocol.reply_chan_tcp(chid, tid, ok ? "ok" : "connect_error", tag);
    return true;
}

void Connections::Impl::report(const std::string& chid) {
    reply(chid, true);
}

void Connections::Impl::fail(const std::string& chid) {
    // The reply comes first because it reads tid and tag from the entry that close_channel
    // removes. If the channel is already gone nothing is sent or closed, so callers may call fail
    // without checking for a stop.
    if (reply(chid, false))
        close_channel(chid, false);
}
