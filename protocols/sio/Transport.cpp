/*
 * Runs one connection as a chain of asynchronous steps, from name lookup through TCP, TLS and the
 * WebSocket upgrade to a read loop that handles Engine.IO packets and passes payloads to the
 * owner. Writes go through one queue, one frame at a time. Each pending operation holds a shared
 * pointer to the transport, so it must be owned by a shared_ptr before start is called. A session
 * finishes either through end, which reports once to the owner, or through close, which drains the
 * queue silently. Both set ended_, which late completions check before acting.
 */
#include "protocols/sio/Transport.h"

#include <iterator>

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/ip/address.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "common/Core/Logging.h"
#include "common/Core/TlsPeerName.h"

namespace sio {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

namespace {

// Each step of setting up a connection (TCP, TLS, upgrade, open packet) gets this long.
constexpr auto kStepTimeout = std::chrono::seconds(10);
// The same ten seconds as kStepTimeout, in the unit arm_watchdog takes; change the two together.
constexpr int64_t kStepTimeoutMs = 10000;
// A graceful close gives up and drops the socket after this long.
constexpr auto kCloseTimeout = std::chrono::seconds(2);

bool IsPortText(const std::string& s) {
    if (s.empty() || s.size() > 5)
        return false;
    for (char c : s)
        if (c < '0' || c > '9')
            return false;
    // At most five digits reach stoi, so it sees 99999 at worst and cannot throw. Leading zeros
    // pass, "00000" does not.
    const int port = std::stoi(s);
    return port > 0 && port <= 65535;
}

}  // namespace

bool endpoint::parse(const std::string& url, endpoint& out) {
    static const std::string kScheme = "https://";
    if (url.size() <= kScheme.size())
        return false;
    for (size_t i = 0; i < kScheme.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(url[i])) != kScheme[i])
            return false;
    const size_t start = kScheme.size();
    const size_t slash = url.find('/', start);
    const std::string authority = url.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    std::string path = slash == std::string::npos ? std::string() : url.substr(slash);
    if (authority.empty() || authority.find('@') != std::string::npos)
        return false;

    std::string host, port;
    if (authority[0] == '[') {
        const size_t close = authority.find(']');
        if (close == std::string::npos || close == 1)
            return false;
        host = authority.substr(1, close - 1);
        const std::string rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':')
                return false;
            port = rest.substr(1);
        }
    } else {
        // An IPv6 address without brackets fails: "fe80::1" splits into host "fe80" and port ":1",
        // which is no port number, and "::1" leaves the host empty. A colon with nothing after it
        // falls back to 443.
        const size_t colon = authority.find(':');
        host = authority.substr(0, colon);
        if (colon != std::string::npos)
            port = authority.substr(colon + 1);
        else if (authority.find(':') != std::string::npos)
            return false;
    }
    if (host.empty())
        return false;
    if (port.empty())
        port = "443";
    if (!IsPortText(port))
        return false;
    // Host and path are placed in the HTTP upgrade request, where a space or line break would
    // split the request line or a header.
    for (char c : host + path)
        if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f)
            return false;
    if (path.empty() || path == "/")
        path = "/socket.io/";
    out.host = host;
    out.port = port;
    out.path = path;
    return true;
}

// The owner is held as a plain pointer, so it must outlive the transport or call detach or close
// before it goes. quiet leaves out the progress log lines, not the reports to the owner.
transport::transport(net::io_context& ioc, net::ssl::context& tls, endpoint where, owner* o, uint64_t id,
                     bool quiet)
    : where_(std::move(where)),
      owner_(o),
      id_(id),
      quiet_(quiet),
      resolver_(ioc),
      ws_(ioc, tls),
      watchdog_(ioc),
      kill_(ioc) {}

transport::~transport() = default;

void transport::start() {
    ORV_LOGGER(log);
    orvandel::Core::ExpectPeerName(ws_.next_layer().native_handle(), where_.host);
    // Must be set before on_connect starts the handshake. It makes a certificate that does not
    // verify fail the handshake, which on_tls then reports as refused.
    ws_.next_layer().set_verify_mode(net::ssl::verify_peer);

    if (!quiet_)
        log.Info("connecting to %s port %s", where_.host.c_str(), where_.port.c_str());
    // The resolver has no time limit of its own, so the watchdog covers this step; the TCP and TLS
    // steps use the stream's own expiry instead.
    arm_watchdog(kStepTimeoutMs, "resolving the server timed out");
    resolver_.async_resolve(where_.host, where_.port,
                            [self = shared_from_this()](boost::system::error_code ec,
                                                        net::ip::tcp::resolver::results_type results) {
                                self->on_resolve(ec, std::move(results));
                            });
}

void transport::on_resolve(boost::system::error_code ec, net::ip::tcp::resolver::results_type results) {
    if (ended_)
        return;
    if (ec)
        return end(end_kind::dropped, "resolve: " + ec.message());
    watchdog_.cancel();
    beast::get_lowest_layer(ws_).expires_after(kStepTimeout);
    beast::get_lowest_layer(ws_).async_connect(
        results, [self = shared_from_this()](boost::system::error_code ec, const net::ip::tcp::endpoint&) {
            self->on_connect(ec);
        });
}

void transport::on_connect(boost::system::error_code ec) {
    if (ended_)
        return;
    if (ec)
        return end(end_kind::dropped, "connect: " + ec.message());
    beast::get_lowest_layer(ws_).expires_after(kStepTimeout);
    ws_.next_layer().async_handshake(net::ssl::stream_base::client,
                                     [self = shared_from_this()](boost::system::error_code ec) { self->on_tls(ec); });
}

void transport::on_tls(boost::system::error_code ec) {
    if (ended_)
        return;
    if (ec) {
        // A failed verification would fail again on every retry, so it is kept apart from network
        // trouble. When the link breaks before a certificate is presented, the result is still
        // X509_V_OK and the end counts as dropped.
        const long verify = SSL_get_verify_result(ws_.next_layer().native_handle());
        if (verify != X509_V_OK)
            return end(end_kind::refused,
                       std::string("server certificate refused: ") + X509_verify_cert_error_string(verify));
        return end(end_kind::dropped, "TLS handshake: " + ec.message());
    }
    // The WebSocket layer keeps its own time limits from here on.
    beast::get_lowest_layer(ws_).expires_never();
    websocket::stream_base::timeout limits{};
    limits.handshake_timeout = kStepTimeout;
    // Silence on the socket is judged by the watchdog from the Engine.IO pings, so the WebSocket
    // layer neither times out idle links nor sends pings of its own.
    limits.idle_timeout = websocket::stream_base::none();
    limits.keep_alive_pings = false;
    ws_.set_option(limits);
    // endpoint stores IPv6 hosts without brackets, and the Host header needs them back: "::1" with
    // port 443 becomes "[::1]:443".
    std::string hostHeader = where_.host.find(':') != std::string::npos ? "[" + where_.host + "]" : where_.host;
    hostHeader += ":" + where_.port;
    const char* sep = where_.path.find('?') == std::string::npos ? "?" : "&";
    ws_.async_handshake(hostHeader, where_.path + sep + "EIO=4&transport=websocket",
                        [self = shared_from_this()](boost::system::error_code ec) { self->on_upgrade(ec); });
}

void transport::on_upgrade(boost::system::error_code ec) {
    if (ended_)
        return;
    if (ec)
        return end(end_kind::dropped, "WebSocket upgrade: " + ec.message());
    upgraded_ = true;
    arm_watchdog(kStepTimeoutMs, "no open packet from the server");
    read();
    // Frames handed to send before the upgrade were only queued, and nothing else would start
    // writing them.
    if (!queue_.empty())
        write_next();
}

void transport::read() {
    ws_.async_read(buffer_, [self = shared_from_this()](boost::system::error_code ec, size_t bytes) {
        self->on_read(ec, bytes);
    });
}

void transport::on_read(boost::system::error_code ec, size_t) {
    if (ended_)
        return;
    if (ec) {
        // Only close code 1000 counts as a clean end; a server closing with another code, such as
        // 1001, is reported as dropped.
        if (ec == websocket::error::closed && ws_.reason().code == websocket::close_code::normal)
            return end(end_kind::closed_by_server, "the server closed the WebSocket");
        return end(end_kind::dropped, "read: " + ec.message());
    }
    std::string data = beast::buffers_to_string(buffer_.data());
    // The data was copied out above. Without emptying the buffer, the next message would be
    // appended to this one.
    buffer_.consume(buffer_.size());
    if (ws_.got_text()) {
        on_text(data);
    } else if (!opened_) {
        return end(end_kind::dropped, "binary frame before the open packet");
    } else if (owner_) {
        owner_->on_transport_binary(*this, std::move(data));
    }
    // Handling the frame may have ended the session, or the owner may have called close from its
    // callback, so the loop checks again before reading.
    if (!ended_)
        read();
}

void transport::on_text(const std::string& text) {
    ORV_LOGGER(log);
    if (text.empty())
        return end(end_kind::dropped, "empty frame");
    switch (text[0]) {
        case wire::engine_open: {
            std::string error;
            if (opened_ || !wire::parse_open(text.substr(1), info_, error))
                return end(end_kind::dropped, opened_ ? "second open packet" : error);
            opened_ = true;
            if (!quiet_)
                log.Info("session open, ping interval %lld ms, time-out %lld ms",
                         static_cast<long long>(info_.ping_interval_ms), static_cast<long long>(info_.ping_timeout_ms));
            // Armed before the owner is told, because the owner may call close in that callback
            // and close cancels the watchdog. With an interval of 25000 ms and a time-out of 20000
            // ms, the first ping has 45 seconds to arrive; each ping restarts the same span.
            arm_watchdog(info_.ping_interval_ms + info_.ping_timeout_ms, "no ping from the server");
            if (owner_)
                owner_->on_transport_open(*this);
            return;
        }
        case wire::engine_close: return end(end_kind::closed_by_server, "the server closed the session");
        case wire::engine_ping:
            if (!opened_)
                return end(end_kind::dropped, "ping before the open packet");
            arm_watchdog(info_.ping_interval_ms + info_.ping_timeout_ms, "no ping from the server");
            // The pong joins the common queue instead of being written directly, since the
            // WebSocket stream allows one write at a time.
            queue_.push_back(frame{false, std::string(1, wire::engine_pong)});
            if (!writing_)
                write_next();
            return;
        case wire::engine_message:
            if (!opened_)
                return end(end_kind::dropped, "message before the open packet");
            if (owner_)
                owner_->on_transport_text(*this, text.substr(1));
            return;
        case wire::engine_pong:
        case wire::engine_upgrade:
        case wire::engine_noop: return;
        default: return end(end_kind::dropped, "unknown Engine.IO packet type");
    }
}

// Text frames get '4' in front, so 2["a"] goes out as 42["a"]; attachments go out as they are.
// Before the upgrade frames just wait, and during a write on_write picks them up.
void transport::send(std::vector<frame> frames) {
    if (ended_ && !closing_)
        return;
    for (auto& f : frames) {
        if (!f.binary)
            f.data.insert(f.data.begin(), wire::engine_message);
        queue_.push_back(std::move(f));
    }
    if (upgraded_ && !writing_)
        write_next();
}

void transport::write_next() {
    if (queue_.empty()) {
        if (closing_)
            close_websocket();
        return;
    }
    writing_ = true;
    // The frame stays at the front of the queue until on_write, because the write reads from its
    // memory. Appending to a deque does not move existing elements, so send may queue more
    // meanwhile.
    ws_.text(!queue_.front().binary);
    ws_.async_write(net::buffer(queue_.front().data),
                    [self = shared_from_this()](boost::system::error_code ec, size_t bytes) { self->on_write(ec, bytes); });
}

void transport::on_write(boost::system::error_code ec, size_t) {
    writing_ = false;
    if (ec) {
        // The failed write no longer uses the front frame, so the whole queue can go. During a
        // close the failure is not reported; the socket is just shut.
        queue_.clear();
        if (closing_)
            return shut();
        return end(end_kind::dropped, "write: " + ec.message());
    }
    queue_.pop_front();
    if (ended_ && !closing_)
        return;
    write_next();
}

void transport::close() {
    if (closing_)
        return;
    const bool wasEnded = ended_;
    ended_ = true;
    closing_ = true;
    owner_ = nullptr;
    watchdog_.cancel();
    // Without a completed upgrade there is no WebSocket to close. Shutting the socket aborts the
    // pending step, whose completion sees ended_ and returns.
    if (wasEnded || !upgraded_)
        return shut();
    // Whatever happens to the close handshake, the socket goes after a bounded time.
    kill_.expires_after(kCloseTimeout + std::chrono::seconds(1));
    kill_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
        if (!ec)
            self->shut();
    });
    // A write in progress continues the drain from on_write; otherwise it starts here and goes
    // straight to the close handshake if the queue is empty.
    if (!writing_)
        write_next();
}

// Reached from write_next once the queue is empty, so queued frames precede the close frame. The
// handshake gets two seconds, within the three that kill_ allows for draining and closing
// together.
void transport::close_websocket() {
    websocket::stream_base::timeout limits{};
    limits.handshake_timeout = kCloseTimeout;
    limits.idle_timeout = websocket::stream_base::none();
    limits.keep_alive_pings = false;
    ws_.set_option(limits);
    ws_.async_close(websocket::close_code::normal, [self = shared_from_this()](boost::system::error_code) {
        self->kill_.cancel();
        self->shut();
    });
}

// Setting a new expiry cancels the earlier wait, whose handler then gets an error and does
// nothing, so one deadline is active at a time. what is kept as a bare pointer until the timer
// fires and must outlive it, as string literals do.
void transport::arm_watchdog(int64_t ms, const char* what) {
    watchdog_.expires_after(std::chrono::milliseconds(ms));
    watchdog_.async_wait([self = shared_from_this(), what](boost::system::error_code ec) {
        if (!ec && !self->ended_)
            self->end(end_kind::dropped, what);
    });
}

// The first cause wins; later failures, including those caused by shutting the socket, return at
// once. owner_ is cleared before the report, so the owner may close or release the transport
// inside its callback and hears nothing afterwards.
void transport::end(end_kind kind, const std::string& what) {
    if (ended_)
        return;
    ended_ = true;
    // What was not sent yet goes with the session; a frame being written stays until its write
    // completes, since the write reads from it and its completion takes it off the queue.
    queue_.erase(writing_ ? std::next(queue_.begin()) : queue_.begin(), queue_.end());
    shut();
    owner* o = owner_;
    owner_ = nullptr;
    if (o)
        o->on_transport_end(*this, kind, what);
}

// May run more than once, for example from the kill timer and again from the write it aborts. The
// shutdown error is ignored because the socket may not be connected yet or may already be gone.
// Closing the stream makes pending operations complete with an error, which releases the
// references they hold.
void transport::shut() {
    boost::system::error_code ignored;
    resolver_.cancel();
    watchdog_.cancel();
    kill_.cancel();
    beast::get_lowest_layer(ws_).socket().shutdown(net::ip::tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).close();
}

}  // namespace sio
