#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "common/Core/WorkLoop.h"
#include "hubmodule/Protocol.h"

class Protocol::Impl {
public:
    using ReplyHandler = std::function<void(const Json::Value& reply)>;

    Impl();
    ~Impl();

    uint64_t subscribe_login(LoginListener listener);
    uint64_t subscribe(ResultListener listener);
    void unsubscribe(uint64_t id);

    void process(const std::string& text);
    void reset();
    void stop_connections();

    bool hello(const std::string& token, bool as_client);
    bool login(const std::string& token, bool as_client);
    bool connect(const std::string& req_id, const std::string& uid, const std::string& nid);
    void connect_request(const std::string& req_id, const std::string& uid, const std::string& nid);
    bool reconnect_group(const std::string& gid);
    bool disconnect(const std::string& gid, bool keep);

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
    void send_reachability(const std::string& nid, int mask, bool reachable);

    void reply_chan_tcp_progress(const std::string& chid, const std::string& address, const std::string& tag);
    void reply_chan_tcp(const std::string& chid, const std::string& tid, const std::string& code,
                        const std::string& tag);
    void reply_chan_udp(const std::string& chid, const std::string& code, const std::string& tag);
    void reply_chan_udp_start(const std::string& chid, const std::string& address, const std::string& code,
                              const std::string& tag);

    // A fresh transaction tag: "hub-" H "-" T "-" N.
    std::string make_tid();

    void notify_login(const std::string& code, const std::string& nid);
    static void call_listener(const char* kind, const std::function<void()>& call);
    void notify_result(const std::string& code, const std::string& gid, const std::string& uid,
                       const std::string& nid);

private:
    // Reads and handles one message; process() keeps what it throws from the caller.
    void dispatch(const std::string& text);

    // A node's connect request waiting on the connector loop.
    struct QueuedRequest {
        uint64_t id = 0;                         // operation id on the connector loop; 0 = not queued
        orvandel::Core::WorkLoop::Operation op;  // runs the request
    };
    // The request that produced a channel group.
    struct Group {
        std::string nid;
        std::string uid;
        std::string req_id;
    };

    // Registers handler under tag, sends message and removes the entry again when the link
    // refuses it.
    bool request(const std::string& tag, const Json::Value& message, ReplyHandler handler);
    bool send(const Json::Value& message);
    // Answers a hub command with its "_", "_t" ("chid", "tid" when present) and code.
    void reply(const Json::Value& command, const std::string& code);
    // A command whose members are malformed: logged, and answered with its failure code so
    // that the hub does not wait for a reply that never comes.
    void refuse(const Json::Value& command, const std::string& code);

    void on_hello(const Json::Value& reply, const std::string& token, bool as_client);
    void on_login(const Json::Value& reply);

    void on_hs_info(const Json::Value& msg);
    void on_chan_accept(const Json::Value& msg);
    void on_chan_tcp(const Json::Value& msg);
    void on_chan_tunnel(const Json::Value& msg);
    void on_chan_udp_start(const Json::Value& msg);
    void on_chan_udp(const Json::Value& msg);
    void on_chan_use(const Json::Value& msg);
    void on_chan_stop(const Json::Value& msg);

    // Runs the node's queued connect request again: at once, or after delayMs as a new
    // queued operation. Caller holds the request lock.
    void rerun_queued(const std::string& nid, bool now, uint64_t delayMs);
    // Final or "ack" reply of a uchannel_open / uchannel_add sent under tag.
    void on_uchannel_reply(const Json::Value& reply, const std::string& tag, const std::string& req_id,
                           const std::string& uid, const std::string& nid);
    // The link is gone: requests sent on it get no reply, so their nodes leave the opening set
    // and their reply handlers go.
    void forget_open_requests();
    // A "node_info" message with the node's whole record, or with the changes only (diff).
    void send_node(const Json::Value& node, bool diff);

    std::atomic<uint64_t> tag_counter_{0};
    std::string tag_prefix_;
    std::map<std::string, ReplyHandler> pending_;
    std::mutex pending_lock_;
    orvandel::Core::WorkLoop::Ptr connector_;
    std::map<std::string, QueuedRequest> queued_;
    std::map<std::string, Group> groups_;
    std::set<std::string> opening_;
    std::map<std::string, std::string> opening_tags_;  // tag of a sent uchannel request -> node
    std::mutex request_lock_;
    std::atomic<uint64_t> listener_counter_{0};
    std::map<uint64_t, LoginListener> login_listeners_;
    std::map<uint64_t, ResultListener> result_listeners_;
    std::mutex listener_lock_;
};
