#pragma once

#include <json/value.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "common/Core/Semaphore.h"
#include "common/Core/WorkLoop.h"
#include "common/IO/Transport.h"
#include "hubmodule/Connections.h"

namespace orvandel {
namespace Net {
class TCPAcceptor;
class QuicAcceptor;
class QuicConnector;
namespace NATT {
class UDPHolePuncher;
}
}  // namespace Net
}  // namespace orvandel
struct QUIC_HANDLE;
class RDCClientBackend;
class RDCConnection;
class InboundHellos;

// One peer channel.
struct Channel {
    // Where the channel is; changed only through Connections::Impl::set_phase.
    //   connecting: a connect attempt runs, or an accepted channel waits for its peer's hello
    //   handshake:  the channel hello goes over a transport of the channel
    //   ready:      handshaken, the transport is the channel's, waiting for its use
    //   in_use:     handed to its group's viewing session or served connection
    //   closing:    taken out of the table, its transport and set-up step being ended
    //   closed:     nothing of it runs any more
    enum class Phase { connecting, handshake, ready, in_use, closing, closed };
    Phase phase = Phase::connecting;

    Channel() { ++live; }
    ~Channel() { --live; }
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;
    // Channels of every table in the process that still exist.
    static std::atomic<long> live;
    std::string chid;      // given by the hub (decimal text)
    std::string peer_nid;  // the other node
    std::string gid;       // empty until the channel is attached to a group
    std::string tid;       // tunnel id; only for a channel the hub relays
    std::string kind;      // one of the kind names; empty until an accepted channel's handshake ends
    std::string tag;       // "_t" of the hub command that made the channel
    // The command that set the channel up (chan_tcp, chan_tunnel, chan_udp) waits for its final
    // reply: "ok" once handshaken, its failure code when its attempt fails or the channel is
    // closed before that.
    bool owes_reply = false;
    orvandel::IO::Transport::Ptr transport;  // set when ready
    boost::shared_ptr<void> keep_alive;      // outlives the transport (its TLS context)
    // While a connect attempt sets the channel up: the descriptor of its tunnel request or TLS
    // handshake (-1 when none), then the transport of its channel handshake. Closing the
    // channel shuts the one down and ends the other, so no phase outlives the channel.
    int connecting_fd = -1;
    orvandel::IO::Transport::Ptr handshaking;
};

// One channel group.
struct Connection {
    std::string gid;
    std::string peer_nid;
    std::set<std::string> chids;
    // Posted once when the group's last channel is closed; an end that takes it puts it back,
    // so that every end waiting for the group sees it.
    orvandel::Core::Semaphore ended;
    bool told = false;  // an end told the hub (uchannel_gend); under the main mutex

    Connection() { ++live; }
    ~Connection() { --live; }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    // Groups of every table in the process that still exist.
    static std::atomic<long> live;
};

// The UDP machinery of one UDP channel.
struct UdpEntry {
    boost::shared_ptr<orvandel::Net::NATT::UDPHolePuncher> puncher;
    boost::shared_ptr<orvandel::Net::QuicAcceptor> acceptor;
    boost::shared_ptr<orvandel::Net::QuicConnector> connector;
};

// What the hub link and the hub protocol call on the channel manager. Out-parameters may be
// null. The main mutex guards every table below except the monitor listeners; it is never
// held while a probe or a listener waits, nor over a call into a session, the sharing server,
// a transport, a connector or the hub protocol.
//
// Made by create() and held by a shared pointer: the handlers of work it started elsewhere (a
// transport's reads, a connect attempt, a punched port, a session's reports) hold it weakly and
// do nothing once it is gone. terminate() ends everything it runs and returns when its threads
// have ended; the destructor does it too when nobody did.
class Connections::Impl : public std::enable_shared_from_this<Connections::Impl> {
    struct Key {
        explicit Key() = default;
    };

public:
    static std::shared_ptr<Impl> create();
    explicit Impl(Key);
    ~Impl();
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    // Ends the listeners, the probes, every channel (the hub hears nothing), the viewing
    // sessions and served connections, and waits for the connect attempts, the hello gate and
    // the handshake timer to end. The table takes no channel afterwards. Not to be called from
    // one of the table's handlers.
    void terminate();
    static const char* phase_name(Channel::Phase phase);

    // Opens the peer listeners on port or a higher free one, writing the port taken back, and
    // resumes a sharing side that reset stopped; true when the IPv4 TCP listener is up.
    bool setup(std::string& port);
    // The port text of the TCP listener; empty until setup succeeded.
    std::string get_p2p_port();
    bool has_quic_listener();

    // Whether host:port is a TLS listener whose certificate names node nid: at most about
    // 15 s to connect and 15 s for each read or write of the handshake.
    bool probe_tcp(const std::string& host, const std::string& port, const std::string& nid);
    // Whether host:port answers QUIC with a certificate that names node nid; at most 20 s.
    bool probe_quic(const std::string& host, const std::string& port, const std::string& nid);

    // Stops the listeners, the running probes and the sharing side and ends every channel
    // group; run when the hub link is torn down.
    void reset();
    // Ends every channel group, waiting for the hub to stop each one, and closes every other
    // channel; always true. Not on the hub's work loop, which handles those stops.
    bool close_all();
    // The same without waiting on the calling thread, for the hub's work loop: each group is
    // told ended at the hub now and channels in no group are closed; on the table's loop
    // "group-end", a group that the hub has not stopped within kGroupEndWaitMs of the end has
    // its channels closed, then the viewing sessions kept for the nodes go.
    void end_all();

    // Channel commands of the hub; false when the channel cannot be started.
    bool accept(const std::string& chid, const std::string& peer_nid, const std::string& tag);
    bool connect_tcp(const std::string& chid, const std::string& peer_nid, const std::string& tid,
                     const std::deque<std::string>& addrs, const std::string& tag);
    bool connect_quic(const std::string& chid, const std::string& peer_nid, const std::string& tid,
                      const std::deque<std::string>& addrs, const std::string& tag);
    bool udp_start(const std::string& chid, const std::string& peer_nid, const std::string& tag);
    bool connect_udp(const std::string& chid, const std::string& addr, const std::string& tag);
    // Hands a handshaken channel to group gid: on the controlling side to the group's viewing
    // session, on the controlled side (params "nid_to" is this node) to the group's connection
    // of the sharing server. The first channel of a group makes them. False when the channel
    // is unknown or in another group, has no transport, this node's id is unknown or use is
    // not "rc".
    bool use(const std::string& gid, const std::string& chid, const std::string& use,
             const Json::Value& params);
    // Closes one channel; true when it existed. With its group's last channel the group ends,
    // and with requeue its connect request is queued again.
    bool close_channel(const std::string& chid, bool requeue);

    // Monitor listeners and viewer options (see the facade).
    uint64_t subscribe(MonitorListener listener);
    void unsubscribe(uint64_t id);
    int set_options(const std::string& gid, uint32_t frame_rate, uint32_t encoding, uint32_t quality,
                    uint32_t disable_ui_effects, uint32_t adjust_resolution,
                    const std::set<uint32_t>* monitors);

    // A new transport of a channel: accepted by a listener, or made by a connect attempt.
    void on_tcp_accepted(int fd, std::string peer);
    bool on_quic_accepted(QUIC_HANDLE* connection, QUIC_HANDLE* stream, std::string peer);
    // Starts the channel handshake on the transport; true when this end sent first and now
    // waits for the answer. An end that reads first and is given a chid takes only a hello for
    // that channel.
    bool handshake(const std::string& chid, orvandel::IO::Transport::Ptr transport,
                   boost::shared_ptr<void> keep_alive);
    // The relay's tunnel request on a connection to it, TLS on top, then the handshake. The
    // descriptor is closed when false comes back.
    bool connect_tunnel(int fd, const std::string& chid, const std::string& peer_nid);
    // The transport name of a relay's answer from its 28-byte field: up to the first NUL,
    // printable ASCII only (it names work loops and log lines).
    static std::string tunnel_name(const unsigned char* field);
    // The channel's success to the hub: its transport is the channel's now.
    void report(const std::string& chid);
    // The one fail path of a channel's set-up: the failure to the hub (chan_tcp/chan_tunnel
    // "connect_error", chan_udp "hub/udp_error") and the channel closed. Nothing when the
    // channel is gone already (stopped channels get no final reply).
    void fail(const std::string& chid);

    // A UDP channel's steps after chan_udp: the punched socket (0 when punching failed) towards
    // host:port, then QUIC over its local port, as client or server by udp_quic_client, and
    // the QUIC connection of either side. Each failure is reported (hub/udp_error).
    void on_udp_punched(const std::string& chid, const std::string& host, const std::string& port, int fd,
                        std::string peer);
    bool on_udp_quic_connected(const std::string& chid, QUIC_HANDLE* connection, QUIC_HANDLE* stream,
                               std::string endpoint);
    bool on_udp_quic_accepted(const std::string& chid, QUIC_HANDLE* connection, QUIC_HANDLE* stream,
                              std::string peer);
    // Whether this node is the QUIC client of a UDP channel: its id is below or equal to the
    // peer's, compared as texts ("10" is below "9").
    static bool udp_quic_client(const std::string& local_nid, const std::string& peer_nid);

    // Queries; each true when the key is known. Kinds are the channels' kinds, derived for an
    // accepted channel. has_connection leaves out the channels of groups told ended at the hub.
    bool has_connection(const std::string& nid, std::set<std::string>* chids, std::set<std::string>* kinds);
    bool get_channel(const std::string& chid, std::string* gid, std::string* peer_nid, std::string* tid);
    bool get_group(const std::string& gid, std::string* peer_nid, std::set<std::string>* chids,
                   std::set<std::string>* kinds);
    // Whether group gid is known and an end has told the hub of it.
    bool told_ended(const std::string& gid);

    // Transport priorities by channel: relayed by the hub, UDP, any other.
    static const int kTunnelPriority = 1;
    static const int kUdpPriority = 5;
    static const int kDirectPriority = 10;
    // How long close_all waits for the hub to stop a group's channels before closing them itself.
    static constexpr int64_t kGroupEndWaitMs = 1000;

    // Channel kinds.
    static const char* const kKinds[4];  // "tunnel", "natt-quic", "direct-quic", "direct"

    // Every wait on a peer while a channel is set up, on both ends: the relay's tunnel answer,
    // the TLS handshake, the channel handshake (the hello after an accept, the answer after a
    // hello); and afterwards every send on the channel.
    static constexpr int kPeerWaitMs = 30000;
    // Accepted connections that may wait for their hello at once, per listener; past it the
    // oldest is dropped.
    static constexpr size_t kPendingPerListener = 32;
    // The wait above, shorter in tests.
    void set_peer_wait_ms(int ms) { peer_wait_ms_ = ms; }
    int peer_wait_ms() const { return peer_wait_ms_; }
    // Accepted connections that wait for their TLS handshake or hello.
    size_t pending_hellos();
    // Each address's wait for a QUIC connection.
    static const long kQuicConnectMs = 20000;
    // The QUIC client of a UDP channel: keep-alive that holds the translations open, and the
    // wait for the connection.
    static const long kUdpKeepAliveMs = 1000;
    static const long kUdpConnectMs = 20000;

private:
    struct Attempt;
    // The listeners and probes, taken out of the table to be ended.
    struct Listeners {
        boost::shared_ptr<orvandel::Net::TCPAcceptor> ipv4, ipv6;
        boost::shared_ptr<orvandel::Net::QuicAcceptor> quic;
        std::set<boost::shared_ptr<orvandel::Net::QuicConnector>> probes;
        // Ends them, and with them the connections that wait for their hello.
        void end(InboundHellos& hellos);
    };
    // Main mutex held; the probes' descriptors are woken.
    Listeners take_listeners();
    // The channel's final reply to the hub; false when the channel is gone.
    bool reply(const std::string& chid, bool ok);
    // Moves a channel on to next, logging the transition. Main mutex held.
    void set_phase(Channel& channel, Channel::Phase next);
    // The run of a connect attempt's connector: ended (and waited for) by terminate. The key
    // given back names it to forget_run once its completion has returned; 0 when the table is
    // ending and takes no run.
    uint64_t add_run(std::function<void()> end);
    void forget_run(uint64_t key);
    // After a run's start: a run that terminate took before it began is ended here.
    void end_run_if_taken(uint64_t key, const std::function<void()>& end);
    void on_handshake_answer(const std::string& chid, const orvandel::IO::Transport::Ptr& transport,
                             const boost::shared_ptr<void>& keep_alive, const char* data, size_t length,
                             int error);
    // expected: the only chid the hello may name; empty takes any waiting channel.
    void on_handshake_hello(const std::string& expected, const std::string& local_nid,
                            const orvandel::IO::Transport::Ptr& transport,
                            const boost::shared_ptr<void>& keep_alive, const char* data, size_t length,
                            int error);
    // An accepted connection of listener `listener` (4: IPv4, 6: IPv6).
    void on_tcp_accepted(int fd, const std::string& peer, int listener);
    // The accept handler of listener `listener`: closes the descriptor when the table is gone.
    boost::function<void(int, std::string)> accepted(int listener);
    // A connect attempt's descriptor while it sets the channel up: hold registers it with the
    // channel (false when the channel is gone: the caller closes it), release takes it back
    // (false when the channel went meanwhile).
    bool hold(const std::string& chid, int fd);
    // The channel's handshake runs on transport: closing the channel ends it. False when the
    // channel is gone.
    bool watch_handshake(const std::string& chid, const orvandel::IO::Transport::Ptr& transport);
    // The read handler of a handshake step on transport: cancels the step's timer and runs
    // step(table, data, length, error) while the table exists, else ends the transport.
    template <class Step>
    orvandel::IO::Transport::OnRecv on_read(const orvandel::IO::Transport::Ptr& transport, uint64_t timer,
                                            Step step);
    bool release(const std::string& chid, int fd);
    void on_tcp_connected(const std::shared_ptr<Attempt>& attempt, int fd, std::string endpoint);
    bool on_quic_connected(const std::shared_ptr<Attempt>& attempt, QUIC_HANDLE* connection,
                           QUIC_HANDLE* stream, std::string endpoint);
    // Connects to the attempt's first address over TCP (mode of the connector) or QUIC.
    bool start_tcp(const std::shared_ptr<Attempt>& attempt, uint32_t mode);
    bool start_quic(const std::shared_ptr<Attempt>& attempt);
    // Creates the channel of a connect attempt; false when the chid is taken.
    bool add_channel(const std::string& chid, const std::string& peer_nid, const std::string& tid,
                     const std::string& kind, const std::string& tag);
    bool has_channel(const std::string& chid);
    // Gives a handshaken transport to its channel: only to a known channel without one whose
    // peer is nid (when nid is given). False when refused.
    bool take_transport(const std::string& chid, const std::string* nid,
                        const orvandel::IO::Transport::Ptr& transport,
                        const boost::shared_ptr<void>& keep_alive);

    // Callbacks of a group's viewing session (controlled node nid) and of its served connection.
    void on_monitor(const std::string& nid, const std::string& gid,
                    const TQ::Screen_Capture::Monitor& monitor, void* view, unsigned value);
    void on_backend_disconnected(const std::string& gid);
    void on_served_closed(const std::string& gid);
    // Whether group gid holds chid. Main mutex held.
    bool in_group(const std::string& gid, const std::string& chid);
    // Ends the viewing sessions and served connections without telling anyone: the manager goes.
    void end_sessions();
    // Tells the hub of the end of group (unless an end did already); false when it cannot be
    // told.
    bool tell_ended(const std::shared_ptr<Connection>& group);
    // Whether group ends within ms milliseconds.
    static bool group_ended(Connection& group, int64_t ms);
    // Closes the channels that group has now.
    void close_group(const std::shared_ptr<Connection>& group);
    // Terminates the viewing sessions kept for nodes, and forgets those that are still kept.
    void end_node_sessions(const std::map<std::string, std::shared_ptr<RDCClientBackend>>& sessions);

    // The channel's kind, or for an accepted one the kind its transport shows. Main mutex held.
    std::string kind_of(const Channel& channel);

    std::string p2p_port_;
    boost::shared_ptr<orvandel::Net::TCPAcceptor> ipv4_;
    boost::shared_ptr<orvandel::Net::TCPAcceptor> ipv6_;
    boost::shared_ptr<orvandel::Net::QuicAcceptor> quic_;
    std::map<std::string, std::shared_ptr<Connection>> groups_;
    std::map<std::string, std::shared_ptr<Channel>> channels_;
    std::map<std::string, UdpEntry> udp_;
    std::map<std::string, std::shared_ptr<RDCClientBackend>> sessions_by_group_;
    std::map<std::string, std::shared_ptr<RDCClientBackend>> sessions_by_node_;
    std::map<std::string, std::shared_ptr<RDCConnection>> served_;
    std::atomic<uint64_t> listener_counter_{0};
    std::map<uint64_t, MonitorListener> monitor_listeners_;
    std::mutex listener_mutex_;
    std::mutex mutex_;
    std::set<int> probing_sockets_;
    std::set<boost::shared_ptr<orvandel::Net::QuicConnector>> probing_connectors_;
    orvandel::Core::WorkLoop::Ptr timer_;  // handshake time-outs
    orvandel::Core::WorkLoop::Ptr ender_;  // end_all's waits for the hub
    std::atomic<int> peer_wait_ms_{kPeerWaitMs};
    std::unique_ptr<InboundHellos> hellos_;  // accepted TLS connections until their hello
    // Accepted QUIC streams until their hello, oldest first; under the main mutex.
    std::list<std::weak_ptr<orvandel::IO::Transport>> quic_waiting_;
    bool ending_ = false;                  // the manager goes; under the main mutex
    bool terminated_ = false;              // terminate ran or runs; under the main mutex
    uint64_t run_counter_ = 0;             // under the main mutex
    std::map<uint64_t, std::function<void()>> runs_;  // connect attempts' runs; main mutex
};
