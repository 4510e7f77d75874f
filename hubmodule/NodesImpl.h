#pragma once

#include <json/value.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "common/Core/WorkLoop.h"
#include "hubmodule/Nodes.h"

// One peer node as the hub describes it and as the probes found it.
struct Node {
    std::set<std::string> tcp_verified;   // addresses whose last TLS-over-TCP probe succeeded
    std::set<std::string> quic_verified;  // addresses whose last QUIC probe succeeded
    bool hub_direct = false;              // the hub says this node reaches it over TCP
    bool hub_quic = false;                // the same for QUIC
    Json::Value info;                     // the record as received, "nid" set, "addr" kept here
    std::set<std::string> capabilities;   // "func"
};

// The node table. Every record and field is guarded by one lock, which is never held while a
// probe connects or a report is sent. Probes run on the work loop "prober" (5 threads).
class Nodes::Impl {
public:
    // (host, port, expected node id) -> reached that node.
    using Probe =
        std::function<bool(const std::string& host, const std::string& port, const std::string& nid)>;
    // (node id, mask: 1 TCP, 2 QUIC, reachable).
    using Report = std::function<void(const std::string& nid, int mask, bool reachable)>;

    Impl();
    ~Impl();

    void update(const std::string& nid, const Json::Value& record);
    bool is_online(const std::string& nid);
    bool is_direct(const std::string& nid, int mask);
    bool get_addrs(const std::string& nid, int mask, std::set<std::string>& out);
    bool has_func(const std::string& nid, const std::string& name);
    std::string get_local_nid();
    void set_local_nid(const std::string& nid);
    void clear();
    void set_udp(uint32_t address);
    uint32_t get_udp();

    // The probes and the reporter; the channel manager's probes and the protocol's
    // reachability diff unless replaced (tests). Set before the first update.
    Probe probe_tcp;
    Probe probe_quic;
    Report report;
    // Waits until no probe is queued or running; false after ms.
    bool wait_idle(int64_t ms);

private:
    void probe(const std::string& nid, const std::shared_ptr<Node>& node, const std::string& address,
               bool had_tcp, bool had_quic);

    std::string local_nid_;
    std::map<std::string, std::shared_ptr<Node>> nodes_;
    std::mutex lock_;
    uint32_t udp_ = 0;
    orvandel::Core::WorkLoop::Ptr prober_;

    std::mutex idle_lock_;
    std::condition_variable idle_;
    int probes_ = 0;  // queued or running
};
