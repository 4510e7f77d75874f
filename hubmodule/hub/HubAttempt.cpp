// One connection attempt of the hub link: its chain of asynchronous steps, its reads, writes
// and pings, its one fail path and the close of its connection.
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "common/Core/TlsPeerName.h"
#include "common/Net/Tools.h"
#include "common/Platform/Platform.h"
#include "common/Settings/Settings.h"
#include "hubmodule/Protocol.h"
#include "hubmodule/ProtocolImpl.h"
#include "hubmodule/hub/HubImpl.h"

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using State = Hub::Impl::State;

namespace {

// Used when the setting "hub_url" is absent.
const char* const kDefaultHubUrl = "/internal/hub/";
const auto kReconnectDelay = std::chrono::seconds(3);
const auto kCloseLimit = std::chrono::seconds(5);  // close handshake
const int kMaxMissedPongs = 3;

long long MsBetween(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

// Runs f; an exception from it (a log writer that throws, for one) goes no further.
template <class F>
void Quietly(F&& f) noexcept {
    try {
        f();
    } catch (...) {
    }
}

}  // namespace

// Resolver, stream and both timers share one strand, so their handlers do not run at the same time
// and the plain members need no lock. The serial, one higher for each attempt, marks which
// connection a received message came from.
Hub::Impl::Attempt::Attempt(Impl& link, Query query, std::string token, bool as_client)
    : link_(link),
      query_(std::move(query)),
      token_(std::move(token)),
      as_client_(as_client),
      serial_(++link.attempts_),
      strand_(net::make_strand(link.io_)),
      resolver_(strand_),
      ws_(strand_, link.tls_),
      ping_timer_(strand_),
      reconnect_timer_(strand_) {
    // Beast calls this from within a read, so pongs are noticed because on_read keeps a read
    // outstanding. One pong wipes out all misses counted so far.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
        if (kind == websocket::frame_type::pong)
            missed_pongs_ = 0;
    });
    // The upgrade request stays the bare standard one.
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& request) { request.erase(beast::http::field::user_agent); }));
}

// Pending handlers own the attempt, so this runs only when none is left, and the link can count on
// it to know that the attempt is drained.
Hub::Impl::Attempt::~Attempt() {
    link_.attempt_ended();
}

// Wraps a step as a completion handler: it runs on the strand, keeps the attempt alive through its
// shared_ptr until it has run, and sends exceptions to guarded(). The attempt must already be
// owned by a shared_ptr, so the constructor cannot use it.
template <class... Args>
auto Hub::Impl::Attempt::handler(const char* name, void (Attempt::*step)(Args...)) {
    return net::bind_executor(strand_, [self = shared_from_this(), name, step](auto&&... args) {
        self->guarded(name, [&] { ((*self).*step)(args...); });
    });
}

// Runs one step and turns any exception into an ordinary failure of the attempt, so the close and
// reconnect path is taken instead of the exception leaving the I/O thread.
void Hub::Impl::Attempt::guarded(const char* name, const std::function<void()>& body) {
    const char* error = nullptr;
    std::string text;
    try {
        body();
        return;
    } catch (const std::exception& e) {
        // Copied because the exception object is gone once the catch block ends, while the message
        // is logged after it.
        text = e.what();
        error = text.c_str();
    } catch (...) {
        error = "unknown exception";
    }
    Quietly([&] {
        ORV_LOGGER(log);
        log.Warning("%s exception: %s", name, error);
    });
    // Passes no text, since the exception has already been logged.
    fail(boost::system::error_code(), nullptr);
}

// Asked again in each step of the chain, since a completion can arrive after the link has moved on
// to another attempt or has been stopped. on_closed does not ask it, so a replaced attempt still
// finishes its close and reports it.
bool Hub::Impl::Attempt::stale() {
    return IoContextSingleton::stopped() || !link_.is_current(this);
}

// ---- connection chain ----

void Hub::Impl::Attempt::start() {
    net::post(strand_, [self = shared_from_this()] {
        self->guarded("start", [&] {
            if (self->stale() || !self->link_.set_state(self.get(), State::resolving))
                return;
            self->login_at_ = std::chrono::steady_clock::now();
            // address_configured limits the answer to address families this machine has set up, so
            // a host with IPv4 only is not given IPv6 endpoints.
            self->resolver_.async_resolve(self->query_.host, self->query_.port,
                                          tcp::resolver::address_configured,
                                          self->handler("resolve", &Attempt::on_resolve));
        });
    });
}

void Hub::Impl::Attempt::on_resolve(const boost::system::error_code& ec,
                                    const tcp::resolver::results_type& endpoints) {
    ORV_LOGGER(log);
    if (stale())
        return;
    if (ec)
        return fail(ec, "resolve_handler: resolve failed");
    link_.set_state(this, State::connecting);
    resolved_at_ = std::chrono::steady_clock::now();
    log.Debug("hs: resolved in %lld ms", MsBetween(login_at_, resolved_at_));
    // Tries the resolved endpoints one after another and reports an error only when none of them
    // accepts.
    net::async_connect(beast::get_lowest_layer(ws_), endpoints, handler("connect", &Attempt::on_connect));
}

void Hub::Impl::Attempt::on_connect(const boost::system::error_code& ec, const tcp::endpoint&) {
    ORV_LOGGER(log);
    if (stale())
        return;
    if (ec)
        return fail(ec, "connect_handler: connect failed");
    log.Debug("connection established with %s:%s", query_.host.c_str(), query_.port.c_str());
    orvandel::Net::Tools::TuneConnection(beast::get_lowest_layer(ws_).native_handle());

    // The expected name, the verify mode and the callback must all be in place before
    // async_handshake starts, since the certificate is checked during it.
    orvandel::Core::ExpectPeerName(ws_.next_layer().native_handle(), query_.host);
    ws_.next_layer().set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
    ws_.next_layer().set_verify_callback([this](bool preverified, ssl::verify_context& context) {
        return verify_certificate(preverified, context);
    });

    link_.set_state(this, State::tls);
    connected_at_ = std::chrono::steady_clock::now();
    log.Debug("hs: connected in %lld ms", MsBetween(resolved_at_, connected_at_));
    ws_.next_layer().async_handshake(ssl::stream_base::client, handler("tls", &Attempt::on_tls));
}

// OpenSSL calls this for the certificates of the chain, the hub's own being depth 0. Everything
// here but the result is logging: the verdict returned equals preverified, and one false ends the
// handshake.
bool Hub::Impl::Attempt::verify_certificate(bool preverified, ssl::verify_context& context) {
    ORV_LOGGER(log);
    X509_STORE_CTX* store = context.native_handle();
    X509* cert = X509_STORE_CTX_get_current_cert(store);
    if (!cert)
        return preverified;
    int depth = X509_STORE_CTX_get_error_depth(store);
    X509_NAME* subject = X509_get_subject_name(cert);
    for (int nid : {NID_commonName, NID_description}) {
        int index = X509_NAME_get_index_by_NID(subject, nid, -1);
        if (index < 0)
            continue;
        unsigned char* utf8 = nullptr;
        // On success OpenSSL allocates the UTF-8 copy, which OPENSSL_free below must release; a
        // negative length means there is nothing to free.
        if (ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index))) < 0)
            continue;
        log.Debug("%s: [%d]: %s: '%.255s'", "verifyCertificate", depth,
                  nid == NID_commonName ? "commonName" : "description", reinterpret_cast<char*>(utf8));
        OPENSSL_free(utf8);
    }
    char line[256];
    X509_NAME_oneline(subject, line, sizeof(line));
    if (preverified) {
        log.Debug("%s: [%d]: OK: '%.255s'", "verifyCertificate", depth, line);
        return true;
    }
    int code = X509_STORE_CTX_get_error(store);
    log.Debug("%s: [%d]: '%s': '%.255s'", "verifyCertificate", depth,
              code ? X509_verify_cert_error_string(code) : "!preverified", line);
    // The login carries the operator's token: a chain or name that does not verify is refused.
    return false;
}

void Hub::Impl::Attempt::on_tls(const boost::system::error_code& ec) {
    ORV_LOGGER(log);
    if (stale())
        return;
    if (ec)
        return fail(ec, "ssl_handshake_handler: ssl handshake failed");
    link_.set_state(this, State::upgrading);
    tls_at_ = std::chrono::steady_clock::now();
    log.Debug("hs: ssl handshake in %lld ms", MsBetween(connected_at_, tls_at_));
    // Read anew for each attempt, so a changed setting applies from the next reconnect on.
    std::string path =
        orvandel::Settings::Global::GetString("hub_url", kDefaultHubUrl, orvandel::Platform::IsRoot());
    ws_.async_handshake(query_.host, path, handler("upgrade", &Attempt::on_upgrade));
}

void Hub::Impl::Attempt::on_upgrade(const boost::system::error_code& ec) {
    ORV_LOGGER(log);
    if (stale())
        return;
    if (ec)
        return fail(ec, "wss_handshake_handler: wss handshake failed");
    auto now = std::chrono::steady_clock::now();
    log.Debug("hs: wss handshake in %lld ms (total %lld ms)", MsBetween(tls_at_, now),
              MsBetween(login_at_, now));
    // Must be true before hello() below, because send() drops any text while it is false.
    open_ = true;
    if (!link_.set_state(this, State::open))
        return;
    link_.opened(shared_from_this());
    read();
    Protocol::instance().impl().hello(token_, as_client_, serial_);
}

// ---- reads and writes ----

void Hub::Impl::Attempt::read() {
    // Gathers one whole message into buffer_. A stream takes a single read at a time, so the next
    // one starts from on_read, after the buffer has been emptied.
    ws_.async_read(buffer_, handler("recv", &Attempt::on_read));
}

void Hub::Impl::Attempt::on_read(const boost::system::error_code& ec, size_t) {
    if (stale())
        return;
    // A close by the hub also arrives here as an error and so leads to a reconnect.
    if (ec)
        return fail(ec, "recv");
    std::string text = beast::buffers_to_string(buffer_.data());
    // Without this the next message would be appended to the one just handled.
    buffer_.consume(buffer_.size());
    link_.log_traffic("recv: '%s'", text);
    // The queued message holds the attempt weakly, so waiting messages do not keep a dead
    // connection alive. Reading goes on without waiting for the message to be processed.
    link_.post_to_protocol(weak_from_this(), serial_, std::move(text));
    read();
}

// May be called from any thread; the text joins the queue on the strand. Nothing is reported back
// if the attempt has closed by then: the text is just dropped.
void Hub::Impl::Attempt::send(std::shared_ptr<const std::string> text) {
    net::post(strand_, [self = shared_from_this(), text = std::move(text)] {
        self->guarded("send", [&] {
            if (self->stale() || !self->open_)
                return;
            self->queue_.push_back(text);
            // A size of 1 means no write was running. With A, B and C sent in a row, A starts the
            // write and on_write then sends B and C, as the stream allows one write at a time.
            if (self->queue_.size() == 1)
                self->write();
        });
    });
}

void Hub::Impl::Attempt::write() {
    const std::shared_ptr<const std::string>& text = queue_.front();
    link_.log_traffic("sent: '%s'", *text);
    ws_.text(true);
    ws_.async_write(net::buffer(*text), handler("send", &Attempt::on_write));
}

void Hub::Impl::Attempt::on_write(const boost::system::error_code& ec, size_t) {
    // close_stream empties the queue even while a write is pending, so there may be nothing left
    // to pop.
    if (stale() || queue_.empty())
        return;
    queue_.pop_front();
    if (ec)
        return fail(ec, "send");
    if (!queue_.empty())
        write();
}

// ---- ping ----

void Hub::Impl::Attempt::ping_every(int64_t seconds) {
    net::post(strand_, [self = shared_from_this(), seconds] {
        self->guarded("schedule_ping", [&] {
            ORV_LOGGER(log);
            if (self->stale())
                return;
            if (seconds == 0) {
                log.Debug("%s: ping disabled", "schedule_ping");
                // The pending wait ends with an error, and on_ping_timer then returns without
                // setting the timer again.
                self->ping_timer_.cancel();
                return;
            }
            self->ping_interval_ = std::chrono::seconds(seconds);
            self->ping();
        });
    });
}

// Sends a ping and waits one interval for the next.

void Hub::Impl::Attempt::ping() {
    ORV_LOGGER(log);
    // Setting a new expiry cancels a wait still pending, so calling ping_every again replaces the
    // old rhythm instead of adding a second one. The timer is set before the checks below, so a
    // skipped ping does not end the cycle.
    ping_timer_.expires_after(ping_interval_);
    ping_timer_.async_wait(handler("ping", &Attempt::on_ping_timer));
    // The stream allows one ping in flight; if the last is still being written, this round sends
    // none.
    if (!open_ || ping_in_flight_)
        return;
    log.Debug("%s: send ping", "ping");
    ping_in_flight_ = true;
    ws_.async_ping({}, handler("ping", &Attempt::on_ping_sent));
}

void Hub::Impl::Attempt::on_ping_sent(const boost::system::error_code&) {
    // A ping that could not be written shows up as a failed read.
    ping_in_flight_ = false;
}

void Hub::Impl::Attempt::on_ping_timer(const boost::system::error_code& ec) {
    ORV_LOGGER(log);
    if (stale())
        return;
    if (ec) {
        log.Warning("ping timer error: %s", ec.message().c_str());
        return;
    }
    // Every tick counts as a miss until a pong sets the count back to 0. With a 10 s interval and
    // no pong, the ticks at 10, 20 and 30 s give 1, 2 and 3, and the one at 40 s gives 4 and fails
    // the attempt.
    if (++missed_pongs_ > kMaxMissedPongs)
        return fail(boost::system::error_code(), nullptr);
    ping();
}

// ---- failure, reconnect and close ----

void Hub::Impl::Attempt::fail(const boost::system::error_code& ec, const char* what) {
    // One broken connection can fail its read, its write and its ping in turn; only the first
    // counts, so a single reconnect is scheduled.
    if (failed_)
        return;
    failed_ = true;
    // Failures on the way to an open link are errors; a lost open link is a warning.
    const bool wasOpen = open_;
    if (what)
        Quietly([&] {
            ORV_LOGGER(log);
            log.Log(wasOpen ? orvandel::Core::Logging::kWarning : orvandel::Core::Logging::kError, "%s: %s",
                    what, ec.message().c_str());
        });
    close_stream(nullptr);
    if (IoContextSingleton::stopped() || !link_.set_state(this, State::waiting))
        return;
    // Set before the teardown, so an exception thrown there cannot cost the reconnect. One that is
    // not a std::exception reaches guarded(), whose own fail() returns at once.
    reconnect_timer_.expires_after(kReconnectDelay);
    reconnect_timer_.async_wait(handler("reconnect", &Attempt::on_reconnect_timer));
    try {
        link_.teardown(link_.closing_);
    } catch (const std::exception& e) {
        Quietly([&] {
            ORV_LOGGER(log);
            log.Warning("%s: %s", "deactivate", e.what());
        });
    }
}

// For callers outside the strand. Staleness is checked when the posted step runs, so an attempt
// replaced in the meantime is left alone.
void Hub::Impl::Attempt::fail_later() {
    net::post(strand_, [self = shared_from_this()] {
        self->guarded("fail", [&] {
            if (!self->stale())
                self->fail(boost::system::error_code(), nullptr);
        });
    });
}

void Hub::Impl::Attempt::on_reconnect_timer(const boost::system::error_code& ec) {
    ORV_LOGGER(log);
    // The expected result when stop() cancels the timer, hence a debug line and nothing more.
    if (ec == net::error::operation_aborted) {
        log.Debug("%s: %s", "reconnect", ec.message().c_str());
        return;
    }
    if (stale())
        return;
    // With a broken timer no retry can be scheduled, so the whole link is stopped and later logins
    // are refused.
    if (ec) {
        log.Warning("%s: %s", "reconnect", ec.message().c_str());
        IoContextSingleton::stop();
        link_.set_state(this, State::stopped);
        return;
    }
    log.Info("reconnecting");
    // The successor logs in with the same token and role but gets a serial of its own.
    link_.start_attempt(token_, as_client_, this);
}

// May be called from any thread; done runs on the strand once the connection is closed, or right
// away there if it already is.
void Hub::Impl::Attempt::stop(std::function<void()> done) {
    net::post(strand_, [self = shared_from_this(), done = std::move(done)]() mutable {
        self->guarded("stop", [&] {
            // Keeps an attempt that failed earlier from starting a successor after it was told to
            // stop.
            self->reconnect_timer_.cancel();
            self->close_stream(std::move(done));
        });
    });
}

// Safe to repeat: the first call starts the close, a call during it only adds its done to the
// waiting list, and a call after it runs done at once.
void Hub::Impl::Attempt::close_stream(std::function<void()> done) {
    if (done)
        on_closed_.push_back(std::move(done));
    if (closed_)
        return on_closed(boost::system::error_code());
    if (closing_)
        return;
    closing_ = true;
    // Reads and clears the flag in one step: from here on send() drops new texts, and wasOpen
    // tells whether there is a WebSocket to say goodbye on.
    const bool wasOpen = open_.exchange(false);
    queue_.clear();
    resolver_.cancel();
    ping_timer_.cancel();
    if (wasOpen && ws_.is_open()) {
        // The first value limits the close handshake, so on_closed comes after about 5 s even if
        // the hub does not answer. Idle timeout and automatic pings are switched off.
        websocket::stream_base::timeout limits{kCloseLimit, websocket::stream_base::none(), false};
        ws_.set_option(limits);
        ws_.async_close(websocket::close_code::normal, handler("shutdown", &Attempt::on_closed));
        return;
    }
    // Before the upgrade, or with the connection already lost, there is no close frame to send.
    // Closing the socket makes a pending connect or handshake complete with an error.
    boost::system::error_code ec;
    beast::get_lowest_layer(ws_).close(ec);
    on_closed(ec);
}

// Can be entered more than once: the socket is closed and the outcome logged the first time, while
// callbacks that are waiting are run on each entry.
void Hub::Impl::Attempt::on_closed(const boost::system::error_code& ec) {
    if (!closed_) {
        closed_ = true;
        ORV_LOGGER(log);
        if (ec)
            log.Warning("shutdown: %s", ec.message().c_str());
        else
            log.Debug("connection shutdown");
        boost::system::error_code ignored;
        beast::get_lowest_layer(ws_).close(ignored);
    }
    std::vector<std::function<void()>> waiting;
    // Emptied before the callbacks run, so each runs once, and one that registers another does not
    // change the list being walked.
    waiting.swap(on_closed_);
    for (auto& done : waiting)
        done();
}
