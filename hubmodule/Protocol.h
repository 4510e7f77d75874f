#pragma once

// The hub's JSON command protocol: requests to the hub, replies matched by transaction tag,
// the hub's channel commands, and the listeners that hear about logins and remote-control
// requests. Listeners run on the hub link's work loop "hub", from a copy of the registry and
// without any lock of the protocol held, so they may subscribe, unsubscribe or send.

#include <json/value.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "common/USB/Notifications.h"
#include "common/Net/NetInfo.h"
#include "common/Net/PortMapper.h"

// Outcome of a login: the hub's result code and this node's id (empty unless the login
// succeeded). Also "no_token" when there was no token to log in with and "hub/offline" when
// the hub link was lost.
using LoginListener = std::function<void(const std::string& code, const std::string& nid)>;
// State of a remote-control request for node nid on behalf of chat user uid in channel group
// gid (empty while no group is known): "pending", "ack", a final result code, "disconnected".
using ResultListener = std::function<void(const std::string& code, const std::string& gid,
                                          const std::string& uid, const std::string& nid)>;

// A result code is an error unless it is "", "0" or "ok".
bool is_error(const std::string& code);

class Protocol {
public:
    static Protocol& instance();

    // Listener registries; ids come from one counter shared by both, starting at 0.
    uint64_t subscribe_login(LoginListener listener);
    uint64_t subscribe(ResultListener listener);
    // Removes a login or result listener; an unknown id does nothing.
    void unsubscribe(uint64_t id);

    // Handles one text received from the hub (on the work loop "hub").
    void process(const std::string& text);
    // The hub link was lost: forgets the peer nodes, holds queued connect requests and tells
    // the login listeners "hub/offline".
    void reset();
    // Drops every queued connect request and group, then ends every channel group, waiting on
    // the calling thread for the hub to stop each (a second per group at most); not for the
    // hub's work loop, which handles those stops (Hub::stop_connections ends from there).
    void stop_connections();

    // Requests; true when the text was handed to the hub link.
    bool hello(const std::string& token, bool as_client);
    bool login(const std::string& token, bool as_client);
    // Queues a remote-control connect request for node nid on behalf of user uid.
    bool connect(const std::string& req_id, const std::string& uid, const std::string& nid);

    // Node information: the full report after login, then differences.
    void send_node_info(const orvandel::USB::Notifications::DeviceMap& devices,
                        const orvandel::Net::Info::Interfaces& interfaces,
                        const orvandel::Net::NATT::MappedEndpoints& endpoints, bool udp, bool quic);
    void send_local_addr(const orvandel::Net::Info::Interfaces& added,
                         const orvandel::Net::Info::Interfaces& removed);
    void send_mapped_addr(const orvandel::Net::NATT::MappedEndpoints& added,
                          const orvandel::Net::NATT::MappedEndpoints& removed);
    void send_udp(bool udp);
    void send_devs(const orvandel::USB::Notifications::DeviceMap& added,
                   const orvandel::USB::Notifications::DeviceMap& removed);
    // mask: 1 TCP, 2 QUIC.
    void send_reachability(const std::string& nid, int mask, bool reachable);

    // Replies of the channel manager to the hub's channel commands; tag is the command's "_t".
    void reply_chan_tcp_progress(const std::string& chid, const std::string& address, const std::string& tag);
    void reply_chan_tcp(const std::string& chid, const std::string& tid, const std::string& code,
                        const std::string& tag);
    void reply_chan_udp(const std::string& chid, const std::string& code, const std::string& tag);
    void reply_chan_udp_start(const std::string& chid, const std::string& address, const std::string& code,
                              const std::string& tag);

    class Impl;
    Impl& impl() { return *impl_; }

private:
    Protocol();
    ~Protocol();
    std::unique_ptr<Impl> impl_;
};
