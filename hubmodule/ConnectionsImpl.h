#pragma once

#include <json/value.h>

#include <deque>
#include <set>
#include <string>

#include "hubmodule/Connections.h"

// What the hub link and the hub protocol call on the channel manager. Out-parameters may be
// null. Until the manager proper is in place it has no listeners and no channels: every
// channel command is refused and every query finds nothing.
class Connections::Impl {
public:
    // Opens the peer listeners on port or a higher free one, writing the port taken back;
    // true when the TCP listener is up.
    bool setup(std::string& port);
    // The port text of the TCP listener; empty until setup succeeded.
    std::string get_p2p_port();
    bool has_quic_listener();

    // Ends every channel group and stops the listeners; run when the hub link is torn down.
    void reset();
    // Ends every channel group; always true.
    bool close_all();

    // Channel commands of the hub; false when the channel cannot be started.
    bool accept(const std::string& chid, const std::string& peer_nid, const std::string& tag);
    bool connect_tcp(const std::string& chid, const std::string& peer_nid, const std::string& tid,
                     const std::deque<std::string>& addrs, const std::string& tag);
    bool connect_quic(const std::string& chid, const std::string& peer_nid, const std::string& tid,
                      const std::deque<std::string>& addrs, const std::string& tag);
    bool udp_start(const std::string& chid, const std::string& peer_nid, const std::string& tag);
    bool connect_udp(const std::string& chid, const std::string& addr, const std::string& tag);
    bool use(const std::string& gid, const std::string& chid, const std::string& use,
             const Json::Value& params);
    // Closes one channel; true when it existed.
    bool close_channel(const std::string& chid, bool requeue);

    // Queries.
    bool has_connection(const std::string& nid, std::set<std::string>* chids, std::set<std::string>* kinds);
    bool get_channel(const std::string& chid, std::string* gid, std::string* peer_nid, std::string* tid);
    bool get_group(const std::string& gid, std::string* peer_nid, std::set<std::string>* chids,
                   std::set<std::string>* kinds);
};
