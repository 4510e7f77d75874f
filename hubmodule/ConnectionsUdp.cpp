// UDP channels: the public address of a fresh UDP socket by STUN (chan_udp_start), the hole
// punched towards the peer's public address (chan_udp), and QUIC over the punched port, this
// node as QUIC client or server by how the two node ids compare.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/address_v4.hpp>

#include "common/Core/Logging.h"
#include "common/Net/QuicAcceptor.h"
#include "common/Net/QuicApi.h"
#include "common/Net/QuicConnector.h"
#include "common/Net/QuicSocket.h"
#include "common/Net/Tools.h"
#include "common/Net/UDPHolePuncher.h"
#include "common/Platform/Platform.h"
#include "common/SSL/Context.h"
#include "common/Settings/Settings.h"
#include "hubmodule/ConnectionsImpl.h"
#include "hubmodule/Nodes.h"
#include "hubmodule/Protocol.h"

namespace {

// The name of the client end's transport; the server end names its transport after the peer
// text of its listener.
const char kUdpTransportName[] = "udp-p2p";
const char kAnyHost[] = "0.0.0.0";

std::string DefaultStunServer() {
    return std::string(orvandel::Net::NATT::kStunServer) + ":" + orvandel::Net::NATT::kStunPort;
}

}  // namespace

bool Connections::Impl::udp_start(const std::string& chid, const std::string& peer_nid,
                                  const std::string& tag) {
    Protocol& protocol = Protocol::instance();
    protocol.reply_chan_udp_start(chid, "", "ack", tag);
    const std::string stun =
        orvandel::Settings::Global::Get("stun_addr", DefaultStunServer(), orvandel::Platform::IsRoot());
    boost::shared_ptr<orvandel::Net::NATT::UDPHolePuncher> puncher;
    {
        std::lock_guard<std::mutex> l(mutex_);
        if (terminated_ || channels_.count(chid))
            return false;
        puncher = orvandel::Net::NATT::UDPHolePuncher::Create(stun);
        udp_[chid].puncher = puncher;
        auto channel = std::make_shared<Channel>();
        channel->chid = chid;
        channel->peer_nid = peer_nid;
        channel->kind = kKinds[1];
        channel->tag = tag;
        channels_[chid] = channel;
    }
    // Up to about 3 s: the STUN server's three chances to answer.
    boost::asio::ip::address_v4 ip;
    unsigned short port = 0;
    if (!puncher->Bind(ip, port) || ip.is_unspecified() || port == 0)
        return false;
    protocol.reply_chan_udp_start(chid, ip.to_string() + ":" + std::to_string(port), "ok", tag);
    return true;
}

bool Connections::Impl::connect_udp(const std::string& chid, const std::string& addr, const std::string&) {
    ORV_LOGGER(log);
    boost::shared_ptr<orvandel::Net::QuicAcceptor> acceptor = orvandel::Net::QuicAcceptor::Create();
    boost::shared_ptr<orvandel::Net::QuicConnector> connector = orvandel::Net::QuicConnector::Create();
    std::string host, port;
    orvandel::Net::Tools::ParseHostPort(addr, host, port);
    boost::shared_ptr<orvandel::Net::NATT::UDPHolePuncher> puncher;
    {
        std::lock_guard<std::mutex> l(mutex_);
        if (!channels_.count(chid)) {
            log.Error("no channel");
            return false;
        }
        auto u = udp_.find(chid);
        if (u == udp_.end() || !u->second.puncher) {
            log.Error("no channel or udp socket");
            return false;
        }
        // Nothing would be punched, and the hub would wait for an answer for ever.
        if (host.empty() || port.empty()) {
            log.Error("channel %s: peer address '%s' has no host and port", chid.c_str(), addr.c_str());
            return false;
        }
        u->second.acceptor = acceptor;
        u->second.connector = connector;
        puncher = u->second.puncher;
        // From here chan_udp waits for its final reply, also when the channel is stopped first.
        channels_[chid]->owes_reply = true;
    }
    puncher->Launch(host, port, [weak = weak_from_this(), chid, host, port](int fd, std::string peer) {
        if (std::shared_ptr<Impl> self = weak.lock())
            self->on_udp_punched(chid, host, port, fd, peer);
        else if (fd > 0)
            close(fd);
    });
    return true;
}

bool Connections::Impl::udp_quic_client(const std::string& local_nid, const std::string& peer_nid) {
    return local_nid <= peer_nid;
}

void Connections::Impl::on_udp_punched(const std::string& chid, const std::string& host,
                                       const std::string& port, int fd, std::string peer) {
    ORV_LOGGER(log);
    if (fd < 1) {
        fail(chid);
        return;
    }
    // QUIC binds the punched port itself, so that its traffic takes the translations that the
    // punching opened.
    std::string local_ip, local_port;
    sockaddr_storage local{};
    socklen_t length = sizeof(local);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0)
        orvandel::Net::Tools::SockAddrToString(reinterpret_cast<sockaddr*>(&local), length, local_ip,
                                               local_port);
    close(fd);

    const std::string local_nid = Nodes::instance().get_local_nid();
    std::string peer_nid;
    boost::shared_ptr<orvandel::Net::QuicAcceptor> acceptor;
    boost::shared_ptr<orvandel::Net::QuicConnector> connector;
    {
        std::lock_guard<std::mutex> l(mutex_);
        auto c = channels_.find(chid);
        auto u = udp_.find(chid);
        // Stopped meanwhile: nobody waits for an answer.
        if (c == channels_.end() || u == udp_.end())
            return;
        peer_nid = c->second->peer_nid;
        acceptor = u->second.acceptor;
        connector = u->second.connector;
    }
    bool started = false;
    if (udp_quic_client(local_nid, peer_nid)) {
        log.Info("channel %s: QUIC client from %s:%s to %s", chid.c_str(), local_ip.c_str(),
                 local_port.c_str(), peer.c_str());
        if (connector) {
            connector->SetLocalAddress(local_ip, local_port);
            started = connector->Connect(
                host, port,
                [weak = weak_from_this(), chid](QUIC_HANDLE* connection, QUIC_HANDLE* stream,
                                                std::string endpoint) {
                    std::shared_ptr<Impl> self = weak.lock();
                    return self && self->on_udp_quic_connected(chid, connection, stream, endpoint);
                },
                kUdpKeepAliveMs, kUdpConnectMs);
        }
    } else {
        log.Info("channel %s: QUIC server on port %s for %s", chid.c_str(), local_port.c_str(), peer.c_str());
        orvandel::SSL::Context context = orvandel::SSL::CreateContextEC(local_nid);
        if (acceptor && context && !local_port.empty()) {
            started = acceptor->Launch(
                context,
                [weak = weak_from_this(), chid](QUIC_HANDLE* connection, QUIC_HANDLE* stream,
                                                std::string from) {
                    std::shared_ptr<Impl> self = weak.lock();
                    return self && self->on_udp_quic_accepted(chid, connection, stream, from);
                },
                local_port, kAnyHost);
            // A stop that came while the listener started found nothing to end yet.
            bool stopped;
            {
                std::lock_guard<std::mutex> l(mutex_);
                stopped = udp_.count(chid) == 0;
            }
            if (stopped)
                acceptor->Terminate();
        }
    }
    if (!started)
        fail(chid);
}

bool Connections::Impl::on_udp_quic_connected(const std::string& chid, QUIC_HANDLE* connection,
                                              QUIC_HANDLE* stream, std::string endpoint) {
    ORV_LOGGER(log);
    if (!connection && !stream) {
        fail(chid);
        return false;
    }
    std::string peer_nid;
    if (!get_channel(chid, nullptr, &peer_nid, nullptr))
        return false;
    // Whoever answers on the peer's public address must be the peer node.
    if (!connection || orvandel::Net::QuicPeerCommonName(connection) != "node " + peer_nid) {
        log.Warning("channel %s: %s is not node %s", chid.c_str(), endpoint.c_str(), peer_nid.c_str());
        fail(chid);
        return false;
    }
    orvandel::IO::Transport::Ptr transport =
        orvandel::Net::CreateQuicTransport(kUdpTransportName, connection, stream, false);
    if (!transport) {
        fail(chid);
        return false;
    }
    if (!handshake(chid, transport, nullptr)) {
        // The transport holds the handles now: ended here, they are not the connector's.
        transport->Terminate();
        fail(chid);
    }
    return true;
}

bool Connections::Impl::on_udp_quic_accepted(const std::string& chid, QUIC_HANDLE* connection,
                                             QUIC_HANDLE* stream, std::string peer) {
    orvandel::IO::Transport::Ptr transport =
        orvandel::Net::CreateQuicTransport(peer, connection, stream, true);
    if (!transport)
        return false;
    // Reads first: the channel has no tid. Only a hello for this channel from its peer takes it.
    handshake(chid, transport, nullptr);
    return true;
}
