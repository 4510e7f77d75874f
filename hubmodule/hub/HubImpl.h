#pragma once

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/Core/Logging.h"
#include "common/Core/WorkLoop.h"
#include "common/Net/NetInfo.h"
#include "common/Net/PortMapper.h"
#include "common/USB/Notifications.h"
#include "desktop/ScreenCapture.h"
#include "hubmodule/hub/Hub.h"

// What the link's activation uses of the interface monitor, the port mapper, the
// external-address probe and the local monitor list. Tests hand in their own.
class HubServices {
public:
    virtual ~HubServices() = default;
    virtual void StartInterfaces();
    virtual void StopInterfaces();
    virtual int AddInterfaceClient(orvandel::Net::Info::ClientCallback callback);
    virtual void RemoveInterfaceClient(int id);
    virtual int AddPortMapperClient(uint16_t port, const std::string& saved,
                                    orvandel::Net::NATT::ClientCallback callback);
    virtual void RemovePortMapperClient(int id);
    virtual void InterfacesUpdated(const orvandel::Net::Info::Interfaces& interfaces);
    // Whether UDP traversal works from the local IPv4 address, and its external address (0
    // when unknown).
    virtual bool Traversal(const boost::asio::ip::address_v4& local, boost::asio::ip::address_v4& external);
    virtual std::vector<TQ::Screen_Capture::Monitor> Monitors();
};

// The link is a succession of connection attempts. Each attempt (Hub::Impl::Attempt) owns its
// resolver, WebSocket stream, timers and send queue, and runs its chain - resolve, TCP connect,
// TLS, WebSocket upgrade, then reads, writes and pings - on a strand of its own. The link holds
// the current attempt; a handler of any other attempt finds itself stale by that identity and
// does nothing but finish its own close. One attempt ends for one of three reasons: it fails
// (the one fail path tears the link down and waits 3 s to start the next attempt), a login
// replaces it, or Hub::close takes it away.
class Hub::Impl {
public:
    // Where the link stands; changed only by set_state, which logs each change.
    enum class State { idle, resolving, connecting, tls, upgrading, open, closing, waiting, stopped };

    class Attempt;

    Impl();
    ~Impl();

    void start();
    bool login(const std::string& token, bool as_client);
    void close();
    void join();
    bool send(const std::string& text);
    uint64_t connection();
    bool send_on_connection(uint64_t connection, const std::string& text);
    uint64_t logged_in();
    bool send_logged_in(uint64_t login, const std::string& text);
    bool schedule_ping(int64_t seconds);
    bool connect(const std::string& req_id, const std::string& uid, const std::string& nid,
                 std::function<bool()> wanted);
    void stop_connections();

    // Login outcome, activation after a successful login, device reports.
    void login_result(const std::string& code, const std::string& nid);
    void activate();
    void on_devices(const orvandel::USB::Notifications::DeviceMap& devices);
    // Interface and port-mapping reports, on the services' threads.
    void on_interfaces(const orvandel::Net::Info::Interfaces& interfaces);
    void on_mappings(const orvandel::Net::NATT::MappedEndpoints& endpoints, const std::string& json);

    // Replaces the services (null: the real ones). Only while the link is not activated.
    void set_services(std::shared_ptr<HubServices> services);

private:
    // The server of one connection attempt.
    struct Query {
        std::string host;  // `server_host`: resolved, sent as the server name and the Host header
        std::string port;  // `hub_port`
    };

    // Makes a new attempt the current one and starts it once the one it replaces is closed.
    // With replacing set, only while that attempt is still the current one (a reconnect); false
    // when the stop flag is set or the attempt was replaced meanwhile.
    bool start_attempt(const std::string& token, bool as_client, const Attempt* replacing);
    // True when a is the current attempt.
    bool is_current(const Attempt* a);
    bool is_current(const std::weak_ptr<Attempt>& a);
    std::shared_ptr<Attempt> current();
    // Moves the link to next, with a log line, when a is the current attempt (or a is null);
    // false (and nothing changed) otherwise.
    bool set_state(const Attempt* a, State next);
    void set_state_locked(State next);
    // Wakes a close that waits for its attempt to end.
    void attempt_ended();

    // The link's part of every teardown: channel groups ended, login listener and activation
    // dropped, the answers the ended connection waited for forgotten (Protocol::Impl::
    // forget_replies), the work queued on the loop "hub" cancelled but for the connect requests and ends,
    // which run in their order before the loss is reported to the protocol's listeners (unless
    // the link is closing), `node_id` cleared. Any thread; never waits for the work loop "hub".
    void teardown(bool closing);
    // The WebSocket of a is open: the login listener is registered for it on the work loop "hub".
    void opened(const std::shared_ptr<Attempt>& a);
    // True when the link's handlers must return at once.
    bool halted() const;
    void log_traffic(const char* format, const std::string& text);
    // Queues text on the current attempt while it is open and, unless connection is 0, while it
    // is the attempt that connection names (and, with logged_in_only, is logged in).
    bool send_where(uint64_t connection, bool logged_in_only, const std::string& text);
    // Hands a text received on the connection serial (the attempt from) to the protocol, on the
    // work loop "hub".
    void post_to_protocol(const std::weak_ptr<Attempt>& from, uint64_t serial, std::string text);

    void io_service_run(const char* name);
    static bool try_catch(const std::function<void()>& f, const char* name);
    // Activation state dropped by the teardown, registrations removed.
    void release_activation();
    // What an interface report found, handled on the work loop "hub".
    struct InterfaceReport {
        orvandel::Net::Info::Interfaces interfaces;
        bool found = false;
        uint32_t udp = 0;                // network order
        std::vector<uint32_t> external;  // network order, in report order
    };
    void apply_interfaces(const InterfaceReport& report);
    std::shared_ptr<HubServices> services();

    std::mutex lock_;  // guards current_ and state_; closing_ is written under it
    std::condition_variable changed_;
    std::shared_ptr<Attempt> current_;
    State state_ = State::idle;
    std::atomic<bool> closing_{false};  // from Hub::close until the next login
    std::atomic<bool> active_{false};   // from activation until the teardown
    std::atomic<uint64_t> attempts_{0};  // attempts made so far: the last one's serial

    std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    std::vector<std::thread> threads_;
    boost::asio::ssl::context tls_;
    std::shared_ptr<orvandel::Core::Logging::Logger> traffic_;  // scope "hub", channel 7

    // Activation state, kept on the work loop "hub" and dropped by the teardown.
    std::mutex activation_lock_;
    int info_client_ = 0;  // interface-monitor client id; 0 = none
    orvandel::Net::Info::Interfaces interfaces_;
    uint32_t udp_address_ = 0;  // IPv4, network order; 0 = none
    int mapper_client_ = 0;     // port-mapper client id; 0 = none
    uint64_t teardowns_ = 0;    // counts release_activation: registrations made across one are dropped
    orvandel::Net::NATT::MappedEndpoints mapped_;
    orvandel::USB::Notifications::DeviceMap devices_;
    std::map<int32_t, TQ::Screen_Capture::Monitor> monitors_;  // by id; refilled at activation
    std::shared_ptr<HubServices> services_;                    // guarded by activation_lock_

    // The device registry keeps its callback for the life of the process; the callback reaches
    // the link through this and finds nothing once the link is joined or gone.
    struct DeviceSink {
        std::mutex lock;
        Impl* impl = nullptr;
    };
    std::shared_ptr<DeviceSink> device_sink_ = std::make_shared<DeviceSink>();
    void detach_devices();

    static constexpr uint64_t kNoListener = ~uint64_t(0);
    std::atomic<uint64_t> login_listener_{kNoListener};
    orvandel::Core::WorkLoop::Ptr hub_loop_;

    // A connect request (Hub::connect) or an end (Hub::stop_connections) waiting for the work
    // loop "hub".
    struct Request {
        bool end = false;  // an end; otherwise a connect request for the rest
        std::string req_id;
        std::string uid;
        std::string nid;
        std::function<bool()> wanted;
        // Closes of the link when it was made (Protocol::Impl::closes): a close since ends it.
        uint64_t closes = 0;
    };
    // The requests made and not yet run, oldest first; guarded by posts_lock_. Each one has a
    // run posted to the loop after it, and a run takes the oldest, so the loop runs them in the
    // order they were made. The teardown cancels the loop's work and posts a run for each one
    // again, so that a lost link loses none and each keeps its place among the others; a close
    // drops them, since it ends every connection asked for before it, and the protocol refuses
    // one that a run had already taken.
    std::mutex posts_lock_;
    std::deque<Request> requests_;
    // Adds a request and posts its run. posts_lock_ held.
    void post_request_locked(Request request);
    // A posted run, on the work loop "hub": runs the oldest request; false when none was left (a
    // run that a teardown posted again, or a close, took it).
    bool run_request();
    // Runs every request left, oldest first, on the calling thread.
    void run_requests();

    // Declared last, so destroyed first: the attempts that its handlers still hold end while
    // the rest of the link is whole.
    boost::asio::io_context io_;
};

// One connection attempt: made by Hub::login or a reconnect, kept alive by its pending
// handlers (each holds it through shared_from_this) and by the link while it is current.
// Everything below runs on the attempt's strand.
class Hub::Impl::Attempt : public std::enable_shared_from_this<Attempt> {
public:
    using Stream = boost::beast::websocket::stream<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>>;

    Attempt(Impl& link, Query query, std::string token, bool as_client);
    ~Attempt();

    // Any thread. Begins with the resolve.
    void start();
    // Any thread. Ends the attempt: its timers and resolver stop, an open WebSocket is closed
    // with code 1000 (5 s at most), any other connection is dropped; then done runs.
    void stop(std::function<void()> done);
    // Any thread. Queues one text frame; dropped unless the WebSocket is open.
    void send(std::shared_ptr<const std::string> text);
    // Any thread. Fails the attempt (its handling of a received frame went wrong elsewhere).
    void fail_later();
    // Any thread. Pings every seconds; 0 stops pinging.
    void ping_every(int64_t seconds);

    bool is_open() const { return open_; }
    // Names the attempt among all of the link's (Hub::logged_in); never 0.
    uint64_t serial() const { return serial_; }
    // The hub has answered this attempt's login with success; from then until its end.
    bool logged_in() const { return logged_in_; }
    void set_logged_in() { logged_in_ = true; }
    const std::string& token() const { return token_; }
    bool as_client() const { return as_client_; }

private:
    // One handler per asynchronous step.
    void on_resolve(const boost::system::error_code& ec,
                    const boost::asio::ip::tcp::resolver::results_type& endpoints);
    void on_connect(const boost::system::error_code& ec, const boost::asio::ip::tcp::endpoint& endpoint);
    void on_tls(const boost::system::error_code& ec);
    void on_upgrade(const boost::system::error_code& ec);
    void on_read(const boost::system::error_code& ec, size_t bytes);
    void on_write(const boost::system::error_code& ec, size_t bytes);
    void on_ping_timer(const boost::system::error_code& ec);
    void on_ping_sent(const boost::system::error_code& ec);
    void on_reconnect_timer(const boost::system::error_code& ec);
    void on_closed(const boost::system::error_code& ec);

    void read();
    void write();
    // Sends a ping and waits one interval for the next.
    void ping();
    // The one fail path: logs "what: error text" (what null: no line), tears the link down and
    // starts the next attempt 3 s later. A stale attempt only closes its own connection.
    void fail(const boost::system::error_code& ec, const char* what);
    // Closes the connection (code 1000 when the WebSocket is open); done runs once it is closed.
    void close_stream(std::function<void()> done);
    bool stale();
    bool verify_certificate(bool preverified, boost::asio::ssl::verify_context& context);

    // A completion handler for step: holds the attempt, runs on its strand, and turns an
    // exception thrown by the step into a failure of the attempt.
    template <class... Args>
    auto handler(const char* name, void (Attempt::*step)(Args...));
    // Runs body; an exception fails the attempt instead of leaving the handler.
    void guarded(const char* name, const std::function<void()>& body);

    Impl& link_;
    const Query query_;
    const std::string token_;
    const bool as_client_;
    const uint64_t serial_;
    boost::asio::strand<boost::asio::io_context::executor_type> strand_;
    boost::asio::ip::tcp::resolver resolver_;
    Stream ws_;
    boost::asio::steady_timer ping_timer_;
    boost::asio::steady_timer reconnect_timer_;
    boost::beast::flat_buffer buffer_;                      // one receive buffer for the whole connection
    std::deque<std::shared_ptr<const std::string>> queue_;  // front: the text being written
    std::vector<std::function<void()>> on_closed_;          // run once the connection is closed
    std::chrono::seconds ping_interval_{0};
    int missed_pongs_ = 0;
    bool ping_in_flight_ = false;
    bool closing_ = false;  // close_stream began
    bool closed_ = false;   // the connection is closed
    bool failed_ = false;
    std::atomic<bool> open_{false};  // the WebSocket is open and not closing
    std::atomic<bool> logged_in_{false};
    std::chrono::steady_clock::time_point login_at_, resolved_at_, connected_at_, tls_at_;
};
