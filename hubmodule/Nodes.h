#pragma once

#include <json/value.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>

// The process-wide table of peer nodes. The hub protocol keeps this node's own id here and
// reports the hub's node records to it; reachability and capabilities of peers are answered
// from it.
class Nodes {
public:
    static Nodes& instance();

    std::string get_local_nid();
    void set_local_nid(const std::string& nid);
    // Forgets every peer node and the local node id.
    void clear();

    // A node record of an "hs_info" message from the hub.
    void update(const std::string& nid, const Json::Value& record);
    bool is_online(const std::string& nid);
    // Whether a probe verified an address of the node; mask 1 TCP, 2 QUIC, 3 either.
    bool is_direct(const std::string& nid, int mask);
    // The node's probe-verified addresses ("host:port"), for mask 1 TCP or 2 QUIC.
    std::set<std::string> get_addrs(const std::string& nid, int mask);
    bool has_func(const std::string& nid, const std::string& name);
    // The local IPv4 address (network order) through which UDP traversal works; 0 when none.
    void set_udp(uint32_t address);

    class Impl;
    Impl& impl() { return *impl_; }

private:
    Nodes();
    ~Nodes();
    std::unique_ptr<Impl> impl_;
};
