#pragma once

// One Engine.IO session over a secure WebSocket: resolve, connect, TLS, WebSocket upgrade,
// the open handshake, pings and the frames in both directions. A transport lives for one
// connection attempt; the client makes a new one for every reconnection. Every member runs
// on the client's network thread.

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "protocols/sio/Packet.h"

namespace sio {

// Where a transport connects: parsed from an "https://host[:port][/path/]" URL.
struct endpoint {
    std::string host;  // name or address, without IPv6 brackets
    std::string port;  // decimal, "443" when the URL gives none
    std::string path;  // the Engine.IO path, "/socket.io/" when the URL gives none

    // False when the URL is not an https URL with a host and a valid port.
    static bool parse(const std::string& url, endpoint& out);
};

class transport : public std::enable_shared_from_this<transport> {
public:
    enum class end_kind {
        dropped,           // lost, timed out or closed abnormally: worth reconnecting
        closed_by_server,  // the server ended the session cleanly
        refused,           // the server's certificate or name did not verify: retrying cannot help
    };

    // Receives what happens on the transport; never called after detach().
    class owner {
    public:
        virtual ~owner() = default;
        virtual void on_transport_open(transport& t) = 0;
        virtual void on_transport_text(transport& t, const std::string& text) = 0;
        virtual void on_transport_binary(transport& t, std::string bytes) = 0;
        virtual void on_transport_end(transport& t, end_kind kind, const std::string& what) = 0;
    };

    using frame = wire::frame;

    transport(boost::asio::io_context& ioc, boost::asio::ssl::context& tls, endpoint where, owner* o,
              uint64_t id, bool quiet);
    ~transport();

    uint64_t id() const { return id_; }

    void start();
    // Queues Socket.IO packet frames (each text frame gets the Engine.IO message prefix).
    void send(std::vector<frame> frames);
    // Stops reporting to the owner.
    void detach() { owner_ = nullptr; }
    // Sends what is queued, then closes the WebSocket; abandons a connection still being
    // set up. Bounded in time; nothing is reported.
    void close();

private:
    using ws_stream = boost::beast::websocket::stream<boost::beast::ssl_stream<boost::beast::tcp_stream>>;

    void on_resolve(boost::system::error_code ec, boost::asio::ip::tcp::resolver::results_type results);
    void on_connect(boost::system::error_code ec);
    void on_tls(boost::system::error_code ec);
    void on_upgrade(boost::system::error_code ec);
    void read();
    void on_read(boost::system::error_code ec, size_t bytes);
    void on_text(const std::string& text);
    void write_next();
    void on_write(boost::system::error_code ec, size_t bytes);
    void close_websocket();
    void arm_watchdog(int64_t ms, const char* what);
    void end(end_kind kind, const std::string& what);
    void shut();

    endpoint where_;
    owner* owner_;
    uint64_t id_;
    bool quiet_;

    boost::asio::ip::tcp::resolver resolver_;
    ws_stream ws_;
    boost::asio::steady_timer watchdog_;  // handshake deadline, then the ping deadline
    boost::asio::steady_timer kill_;      // bounds a graceful close
    boost::beast::flat_buffer buffer_;    // must persist between reads

    std::deque<frame> queue_;
    bool upgraded_ = false;  // the WebSocket handshake has completed
    bool opened_ = false;    // the Engine.IO open packet has arrived
    bool writing_ = false;
    bool ended_ = false;     // no more reports; set by end() and close()
    bool closing_ = false;   // close() asked for: close once the queue is sent
    wire::open_info info_;
};

}  // namespace sio
