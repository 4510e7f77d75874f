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

    // A text received on the connection that Hub::connection() names (0: the open one now).
    void process(const std::string& text, uint64_t connection = 0);
    void reset();
    // The connection has ended: the answers that its requests waited for go with it, so that a
    // hub that sends one on the next connection finds it no answer there. Any thread.
    void forget_replies();
    // Drops every queued connect request and group, then ends every channel group: waiting here
    // for the hub to stop each one (Connections::Impl::close_all), or, on the hub's work loop,
    // which handles the hub's chan_stop itself, without waiting (Connections::Impl::end_all).
    // closing: the hub link is being closed (Hub::close), which ends every connect request made
    // before it, also one that another thread holds at this instant (connect_since refuses it).
    void stop_connections(bool wait_for_hub = true, bool closing = false);
    // How many closes of the hub link have come so far: a connect request made now carries it.
    uint64_t closes();

    // On the connection that Hub::connection() names (0: the open one now); the login that a
    // successful hello brings follows on the same connection.
    bool hello(const std::string& token, bool as_client, uint64_t connection = 0);
    bool login(const std::string& token, bool as_client, uint64_t connection = 0);
    bool connect(const std::string& req_id, const std::string& uid, const std::string& nid);
    // connect for a request made when closes() was made_at; false, and nothing queued or told,
    // when the hub link was closed since.
    bool connect_since(uint64_t made_at, const std::string& req_id, const std::string& uid,
                       const std::string& nid);
    // Runs the node's queued request named queued (QueuedRequest::request); nothing when the
    // node's queued request is another one or none (a close or an end took it, or a newer one
    // replaced it).
    void connect_request(const std::string& req_id, const std::string& uid, const std::string& nid,
                         uint64_t queued);
    bool reconnect_group(const std::string& gid);
    bool disconnect(const std::string& gid, bool keep);

    // How long a connect request may go without its result and how the node is asked again.
    struct RetryTiming {
        // A sent request without its final answer after this many ms is given up.
        uint64_t result_ms = 45000;
        // Wait in ms before asking again after a first request came to nothing; doubles with
        // each further one.
        uint64_t first_retry_ms = 2000;
        // Longest wait in ms before asking again.
        uint64_t max_retry_ms = 60000;
        // Wait in ms before asking again for a kind of channel that did not come; doubles with
        // each further ask.
        uint64_t kind_retry_ms = 10000;
        // Asks for a kind of channel that does not come, at most.
        unsigned kind_tries = 4;
        // How long after a login's answer a connect request waits for the hub's report of the
        // nodes when none comes.
        uint64_t report_wait_ms = 2000;
    };
    RetryTiming retry_timing();
    // Tests shorten the waits; the caller restores the earlier timing.
    void set_retry_timing(const RetryTiming& timing);
    // This side reported channel chid failed: when it was its peer's only channel, the peer's
    // requests still waiting for their result came to nothing and the peer is asked again.
    void channel_failed(const std::string& chid);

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

    // Points where a test may hold the protocol. NodeReportApplied: a node's record of a report
    // is in the node table, the rest of its handling to come; RequestRuns: a connect request's
    // run begins; StopCounted: a stop (an end or a close) is counted, the requests it ends to
    // be forgotten. The hook runs on the thread at that point, with the request lock held at
    // NodeReportApplied and StopCounted: it must not call into the protocol.
    enum class Seam { NodeReportApplied, RequestRuns, StopCounted };
    using SeamHook = std::function<void(Seam seam, const std::string& nid)>;
    // Installs the hook (null: none); tests only.
    void set_seam(SeamHook hook);

private:
    // Reads and handles one message; process() keeps what it throws from the caller.
    void dispatch(const std::string& text, uint64_t connection);
    void seam(Seam at, const std::string& nid);

    // A node's connect request waiting on the connector loop.
    struct QueuedRequest {
        uint64_t id = 0;                         // operation id on the connector loop; 0 = not queued
        orvandel::Core::WorkLoop::Operation op;  // runs the request
        uint64_t request = 0;                    // names the request through its runs; a new
                                                 // request for the node gets a new one
        bool waits = false;  // a run found no login answered and reported (reported_), or the
                             // link was lost: it runs again once the next login is reported
    };
    // The request that produced a channel group.
    struct Group {
        std::string nid;
        std::string uid;
        std::string req_id;
    };

    // Registers handler under tag for the connection the message goes on, sends it there and
    // removes the entry again when the link refuses it. login: only on that logged-in connection
    // (Hub::logged_in); else only on the connection named (Hub::connection), 0: the open one.
    bool request(const std::string& tag, const Json::Value& message, ReplyHandler handler, uint64_t login = 0,
                 uint64_t connection = 0);
    bool send(const Json::Value& message, uint64_t login = 0);
    // Answers a hub command with its "_", "_t" ("chid", "tid" when present) and code.
    void reply(const Json::Value& command, const std::string& code);
    // A command whose members are malformed: logged, and answered with its failure code so
    // that the hub does not wait for a reply that never comes.
    void refuse(const Json::Value& command, const std::string& code);

    void on_hello(const Json::Value& reply, const std::string& token, bool as_client, uint64_t connection);
    void on_login(const Json::Value& reply, uint64_t connection);

    void on_hs_info(const Json::Value& msg, uint64_t connection);
    // The hub has reported the nodes after the login of connection login (or had its while to):
    // what the node table says is what that login told, and the requests that waited for it run
    // now. Nothing while login is not the logged-in connection. Caller holds the request lock.
    void login_reported(uint64_t login);
    void on_chan_accept(const Json::Value& msg);
    void on_chan_tcp(const Json::Value& msg);
    void on_chan_tunnel(const Json::Value& msg);
    void on_chan_udp_start(const Json::Value& msg);
    void on_chan_udp(const Json::Value& msg);
    void on_chan_use(const Json::Value& msg);
    void on_chan_stop(const Json::Value& msg);

    // A connect request sent and waiting for its final answer.
    struct OpenRequest {
        std::string nid;
        std::string uid;
        std::string req_id;
        std::string kind;       // the kind asked for by uchannel_add; empty for uchannel_open
        std::string link;       // the one kind asked for; empty when the forced kinds were
        uint64_t deadline = 0;  // operation id of the result deadline on the connector loop
        uint64_t request = 0;   // the queued request it was sent for
    };
    // What a node's requests came to since the node was last served or came online.
    struct Retry {
        unsigned failures = 0;                  // requests that came to nothing
        std::map<std::string, unsigned> kinds;  // asks for a kind of channel that did not bring it
    };

    // When a request was made, for the stops that end it. A close of the hub link ends every
    // request made before it. The chat session's requests are ordered with its ends on the hub's
    // work loop, so only closes count for them; the protocol's own re-asks (an ended group asked
    // for again, a request asked again on its answer) end with any end as well.
    struct Since {
        uint64_t count = 0;  // closes_, or stops_ with ends
        bool ends = false;
    };
    // Since for a re-ask decided now. Caller holds the request lock.
    Since reask_since() const { return Since{stops_, true}; }
    // Whether no stop that ends a request made at since came after it. Caller holds the
    // request lock.
    bool still(const Since& since) const { return since.count == (since.ends ? stops_ : closes_); }
    // Queues the node's connect request to run after delayMs, replacing a queued one; the
    // listeners hear "pending" while the node has no channel. With since, only while no stop
    // ended it (false otherwise, and nothing queued or told).
    bool queue(const std::string& req_id, const std::string& uid, const std::string& nid, uint64_t delayMs,
               const Since* since = nullptr);
    // The queueing itself. Caller holds the request lock.
    void post_queued(const std::string& req_id, const std::string& uid, const std::string& nid,
                     uint64_t delayMs);
    // Whether queued names the node's queued request. Caller holds the request lock.
    bool is_queued(const std::string& nid, uint64_t queued) const;
    // Runs the node's queued connect request again, at once or after delayMs; its entry stays
    // queued with the new operation's id. Caller holds the request lock.
    void rerun_queued(const std::string& nid, bool now, uint64_t delayMs);
    // The kind a uchannel_add asks for, given the kinds of the node's channels; empty when
    // nothing better is to be had.
    static std::string better_kind(const std::set<std::string>& kinds, bool direct);
    // The wait before asking for kind again, or false when the node has been asked for it too
    // often. Caller holds the request lock.
    bool kind_wait(const std::string& nid, const std::string& kind, uint64_t& waitMs);
    // Takes the open request sent under tag out of the open ones: its deadline goes and its
    // node leaves the opening set unless another of its requests is open. With abandon its late
    // answer is still taken. Caller holds the request lock.
    bool close_open(const std::string& tag, bool abandon, OpenRequest* request);
    // Abandons (close_open) the node's open requests, or only its additions (uchannel_add).
    // Caller holds the request lock.
    void abandon_requests(const std::string& nid, bool additions_only);
    // The request sent under tag came to nothing (its result deadline passed, or its node's
    // only channel failed; then only when the node still has no channel): it is given up, and
    // the node asked again after a wait that grows with each such request, or, when the node
    // has channels and the request asked for a better kind, as kind_wait says.
    void give_up(const std::string& tag, bool only_without_channels);
    // Final or "ack" reply of a uchannel_open / uchannel_add sent under tag.
    void on_uchannel_reply(const Json::Value& reply, const std::string& tag, const std::string& req_id,
                           const std::string& uid, const std::string& nid);
    // The link is gone or a stop ends them: requests sent get no reply, so their nodes leave
    // the opening set and their reply handlers go. Caller holds the request lock.
    void forget_open_requests();
    // A "node_info" message with the node's whole record, or with the changes only (diff).
    void send_node(const Json::Value& node, bool diff);

    // A request waiting for its answer, which comes on the connection it went on or not at all.
    struct Pending {
        ReplyHandler handler;
        uint64_t connection = 0;  // Hub::connection
    };

    std::atomic<uint64_t> tag_counter_{0};
    std::string tag_prefix_;
    std::map<std::string, Pending> pending_;
    std::mutex pending_lock_;  // taken after the request lock where both are held
    orvandel::Core::WorkLoop::Ptr connector_;
    std::map<std::string, QueuedRequest> queued_;
    uint64_t request_counter_ = 0;  // names of queued requests
    uint64_t closes_ = 0;           // closes of the hub link so far (stop_connections, closing)
    uint64_t stops_ = 0;            // ends and closes so far (every stop_connections)
    uint64_t reported_ = 0;         // the logged-in connection whose node report was handled
    std::map<std::string, Group> groups_;
    std::set<std::string> opening_;
    std::map<std::string, OpenRequest> opening_tags_;  // tag of a sent uchannel request -> the request
    std::map<std::string, std::string> abandoned_;     // tag of a request given up -> node; a late answer is
                                                       // still taken
    std::map<std::string, Retry> retries_;
    RetryTiming timing_;
    std::mutex request_lock_;
    std::atomic<uint64_t> listener_counter_{0};
    std::map<uint64_t, LoginListener> login_listeners_;
    std::map<uint64_t, ResultListener> result_listeners_;
    std::mutex listener_lock_;
    std::shared_ptr<const SeamHook> seam_;  // atomic_load / atomic_store
};
