#pragma once

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/Core/Logging.h"
#include "common/Core/WorkLoop.h"
#include "common/USB/Notifications.h"
#include "common/Net/NetInfo.h"
#include "common/Net/PortMapper.h"
#include "hubmodule/hub/Hub.h"

// The link's connection chain is one conversation on one strand: resolve, TCP connect, TLS,
// WebSocket upgrade, then the read loop, the write queue, the ping and the reconnect timers.
// The stream, the resolver, the timers and the send queue are touched only on the strand;
// other threads post to it (and wait for it, within limits, where the order matters).
class Hub::Impl {
public:
    using Stream = boost::beast::websocket::stream<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>>;
    using shutdown_f = std::function<void()>;

    Impl();
    ~Impl();

    void start();
    bool login(const std::string& token, bool as_client);
    void close();
    void join();
    bool send(const std::string& text);
    bool schedule_ping(int64_t seconds);
    bool connect(const std::string& req_id, const std::string& uid, const std::string& nid);
    void stop_connections();

    // Teardown of the current attempt; any thread.
    void deactivate();
    // Closes an open WebSocket with code 1000, tears down, then runs done (also when there is
    // nothing to close).
    void do_schedule_ssl_shutdown(shutdown_f done);

    // Login outcome, activation after a successful login, device reports.
    void login_result(const std::string& code, const std::string& nid);
    void activate();
    void on_devices(const orvandel::USB::Notifications::DeviceMap& devices);

private:
    // Counts the live completion handlers of the link: made or copied adds one, destroyed
    // subtracts one, so the count is 0 only when no handler is left in the event loop.
    class HandlerGuard {
    public:
        explicit HandlerGuard(std::atomic<int32_t>& counter) : counter_(&counter) { counter_->fetch_add(1); }
        HandlerGuard(const HandlerGuard& o) : counter_(o.counter_) { counter_->fetch_add(1); }
        HandlerGuard(HandlerGuard&& o) noexcept : counter_(o.counter_) { counter_->fetch_add(1); }
        HandlerGuard& operator=(const HandlerGuard&) = delete;
        ~HandlerGuard() { counter_->fetch_sub(1); }

    private:
        std::atomic<int32_t>* counter_;
    };

    // The server of one connection attempt.
    struct Query {
        std::string host;  // `server_host`: resolved, sent as the server name and the Host header
        std::string port;  // `hub_port`
    };

    HandlerGuard guard() { return HandlerGuard(active_handlers_); }
    template <class F>
    auto on_strand_handler(F&& f) {
        return boost::asio::bind_executor(strand_, std::forward<F>(f));
    }
    // True when the handlers of the link must return at once.
    bool halted() const;
    // Runs op on the strand and waits for it at most waitMs; runs it in place when already on
    // the strand or when no I/O thread runs the event loop.
    void on_strand(std::function<void()> op, int64_t waitMs);

    void io_service_run(const char* name);
    static bool try_catch(const std::function<void()>& f, const char* name);

    void resolve_handler(const boost::system::error_code& error,
                         const boost::asio::ip::tcp::resolver::results_type& endpoints, const Query& query,
                         uint64_t attempt);
    void connect_handler(const boost::system::error_code& error, const std::shared_ptr<Stream>& ws,
                         const Query& query);
    bool verifyCertificate(bool preverified, boost::asio::ssl::verify_context& context);
    void ssl_handshake_handler(const boost::system::error_code& error, const std::shared_ptr<Stream>& ws,
                               const Query& query);
    void wss_handshake_handler(const boost::system::error_code& error, const std::shared_ptr<Stream>& ws,
                               const Query& query);
    void schedule_read(const std::shared_ptr<boost::beast::flat_buffer>& buffer,
                       const std::shared_ptr<Stream>& ws);
    void schedule_write();
    void schedule_ping_on_strand(int64_t seconds);
    void ping();
    void schedule_reconnect(bool graceful);
    void reconnect(const boost::system::error_code& error, bool graceful);
    // On the strand: closes the stream (code 1000 when open) and posts done once it is closed.
    void close_stream(const std::function<void()>& done);
    void wait_for_handlers_completion(const char* name);
    // Activation state dropped by the teardown.
    void release_activation();
    void log_traffic(const char* format, const std::string& text);
    std::string token();

    // Declared before the event loop: handlers still queued when it is destroyed release
    // their guards on it.
    std::atomic<int32_t> active_handlers_{0};
    boost::asio::io_context io_;
    boost::asio::strand<boost::asio::io_context::executor_type> strand_;
    std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    std::vector<std::thread> threads_;
    std::deque<std::shared_ptr<const std::string>> send_queue_;  // front: the text being written
    boost::asio::steady_timer reconnect_timer_;
    boost::asio::steady_timer ping_timer_;
    std::atomic<int32_t> missed_pongs_{0};
    bool ping_in_flight_ = false;
    boost::asio::ssl::context tls_;
    std::shared_ptr<Stream> ws_;
    std::shared_ptr<boost::asio::ip::tcp::resolver> resolver_;
    std::shared_ptr<orvandel::Core::Logging::Logger> traffic_;  // scope "hub", channel 7

    // Activation state, kept on the work loop "hub" and dropped by the teardown.
    std::mutex activation_lock_;
    int info_client_ = 0;  // interface-monitor client id; 0 = none
    orvandel::Net::Info::Interfaces interfaces_;
    uint32_t udp_address_ = 0;  // IPv4, network order; 0 = none
    int mapper_client_ = 0;     // port-mapper client id; 0 = none
    orvandel::Net::NATT::MappedEndpoints mapped_;
    orvandel::USB::Notifications::DeviceMap devices_;

    // The device registry keeps its callback for the life of the process; the callback reaches
    // the link through this and finds nothing once the link is joined or gone.
    struct DeviceSink {
        std::mutex lock;
        Impl* impl = nullptr;
    };
    std::shared_ptr<DeviceSink> device_sink_ = std::make_shared<DeviceSink>();
    void detach_devices();

    std::mutex token_lock_;
    std::string token_;
    std::atomic<bool> as_client_{false};
    std::atomic<bool> active_{false};
    std::atomic<bool> closing_{false};
    std::atomic<bool> running_{false};  // the I/O threads run the event loop
    static constexpr uint64_t kNoListener = ~uint64_t(0);
    std::atomic<uint64_t> login_listener_{kNoListener};
    // Number of the current connection attempt; handlers of an older attempt stand down.
    std::atomic<uint64_t> attempt_{0};
    orvandel::Core::WorkLoop::Ptr hub_loop_;

    std::chrono::steady_clock::time_point login_at_, resolved_at_, connected_at_, tls_at_;
};
