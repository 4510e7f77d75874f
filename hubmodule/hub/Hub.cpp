#include "hubmodule/hub/Hub.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include "common/Core/Semaphore.h"
#include "common/Platform/Platform.h"
#include "common/SSL/Context.h"
#include "common/Settings/Settings.h"
#include "hubmodule/HubText.h"
#include "hubmodule/Protocol.h"
#include "hubmodule/hub/HubImpl.h"

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

namespace {

// The service's own hub; `server_host` overrides it.
const char* const kDefaultServerHost = "hub.kestrune.com";
const char* const kDefaultHubPort = "443";
const char* const kDefaultHubUrl = "/internal/hub/";
const int kReconnectSeconds = 3;

bool IsRoot() {
    return orvandel::Platform::IsRoot();
}

long long MsBetween(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

// TLS 1.2 only, no compression; the hub's certificate chain is verified against the system's
// authorities (OpenSSL's default paths, which honour SSL_CERT_FILE).
ssl::context MakeTlsContext() {
    ssl::context ctx(ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx.native_handle(), TLS1_2_VERSION);
    ctx.set_options(ssl::context::no_compression);
    ctx.set_default_verify_paths();
    return ctx;
}

void set_keepalive(int fd, int idle, int count, int interval) {
    int one = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof(one)) != 0)
        return;
    if (idle > 0 && setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle)) != 0)
        return;
    if (count > 0 && setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof(count)) != 0)
        return;
    if (interval > 0)
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof(interval));
}

net::io_context& StopFlag() {
    static net::io_context flag;
    return flag;
}

}  // namespace

// ---- stop flag ----

void IoContextSingleton::stop() {
    StopFlag().stop();
}
bool IoContextSingleton::stopped() {
    return StopFlag().stopped();
}
void IoContextSingleton::clear() {
    StopFlag().restart();
}

// ---- facade ----

Hub& Hub::instance() {
    static Hub hub;
    return hub;
}

Hub::Hub() : impl_(new Impl) {}
Hub::~Hub() = default;

void Hub::start() {
    impl_->start();
}
bool Hub::login(const std::string& token, bool as_client) {
    return impl_->login(token, as_client);
}
void Hub::close() {
    impl_->close();
}
void Hub::join() {
    impl_->join();
}
bool Hub::send(const std::string& text) {
    return impl_->send(text);
}
bool Hub::schedule_ping(int64_t seconds) {
    return impl_->schedule_ping(seconds);
}
bool Hub::connect(const std::string& req_id, const std::string& uid, const std::string& nid) {
    return impl_->connect(req_id, uid, nid);
}
void Hub::stop_connections() {
    impl_->stop_connections();
}

// ---- implementation ----

Hub::Impl::Impl()
    : strand_(net::make_strand(io_)),
      reconnect_timer_(strand_),
      ping_timer_(strand_),
      tls_(MakeTlsContext()),
      traffic_(std::make_shared<orvandel::Core::Logging::Logger>("hub", 7)) {
    hub_loop_ = orvandel::Core::WorkLoop::Create("hub");
    hub_loop_->Launch(1);
}

// Reached at process exit; a link that was never joined still has its threads.
Hub::Impl::~Impl() {
    detach_devices();
    if (threads_.empty())
        return;
    io_.stop();
    for (std::thread& t : threads_)
        if (t.joinable())
            t.join();
    hub_loop_->Terminate(true);
}

void Hub::Impl::detach_devices() {
    std::lock_guard<std::mutex> l(device_sink_->lock);
    device_sink_->impl = nullptr;
}

bool Hub::Impl::halted() const {
    return IoContextSingleton::stopped() || closing_;
}

std::string Hub::Impl::token() {
    std::lock_guard<std::mutex> l(token_lock_);
    return token_;
}

void Hub::Impl::on_strand(std::function<void()> op, int64_t waitMs) {
    if (strand_.running_in_this_thread() || !running_ || io_.stopped()) {
        op();
        return;
    }
    auto done = std::make_shared<orvandel::Core::Semaphore>();
    net::post(strand_, [op, done] {
        op();
        done->Post();
    });
    if (!done->TimedWait(waitMs)) {
        ORV_LOGGER(log);
        log.Warning("strand busy for %lld ms", static_cast<long long>(waitMs));
    }
}

void Hub::Impl::log_traffic(const char* format, const std::string& text) {
    ORV_LOGGER(log);
    std::shared_ptr<orvandel::Core::Logging::Logger> traffic = std::atomic_load(&traffic_);
    bool wanted = log.Enabled(orvandel::Core::Logging::kInfo) ||
                  (traffic && traffic->Enabled(orvandel::Core::Logging::kWarning));
    if (!wanted)
        return;
    std::string masked = hubtext::MaskSecrets(text);
    if (traffic)
        traffic->Warning(format, masked.c_str());
    log.Info(format, masked.c_str());
}

bool Hub::Impl::try_catch(const std::function<void()>& f, const char* name) {
    ORV_LOGGER(log);
    try {
        f();
        return false;
    } catch (const std::exception& e) {
        log.Debug("%s exception: %s", name, e.what());
    } catch (...) {
        log.Debug("%s unknown exception", name);
    }
    return true;
}

void Hub::Impl::io_service_run(const char* name) {
    ORV_LOGGER(log);
    log.Debug("%s enter", name);
    while (!io_.stopped())
        if (!try_catch([this] { io_.run(); }, name))
            break;
    log.Debug("%s exit", name);
}

void Hub::Impl::start() {
    // After join(): the event loop, the work loop and the traffic log are made ready again.
    if (io_.stopped())
        io_.restart();
    hub_loop_->Launch(1);
    if (!std::atomic_load(&traffic_))
        std::atomic_store(&traffic_, std::make_shared<orvandel::Core::Logging::Logger>("hub", 7));
    work_.reset(new net::executor_work_guard<net::io_context::executor_type>(io_.get_executor()));
    if (threads_.empty()) {
        for (int i = 0; i < 2; ++i)
            threads_.emplace_back([this] { io_service_run("thread(io_service::run)"); });
        running_ = true;
    }
    orvandel::SSL::Initialize();
    {
        std::lock_guard<std::mutex> l(device_sink_->lock);
        device_sink_->impl = this;
    }
    orvandel::USB::Notifications::Start(
        [sink = device_sink_](const orvandel::USB::Notifications::DeviceMap& devices) {
            std::lock_guard<std::mutex> l(sink->lock);
            if (sink->impl)
                sink->impl->on_devices(devices);
        });
}

bool Hub::Impl::login(const std::string& token, bool as_client) {
    ORV_LOGGER(log);
    log.Debug("%s", "login");
    if (IoContextSingleton::stopped())
        return false;
    deactivate();
    closing_ = false;
    {
        std::lock_guard<std::mutex> l(token_lock_);
        token_ = token;
    }
    as_client_ = as_client;
    uint64_t attempt = ++attempt_;

    bool root = IsRoot();
    Query query{orvandel::Settings::Global::GetString("server_host", kDefaultServerHost, root),
                orvandel::Settings::Global::GetString("hub_port", kDefaultHubPort, root)};
    net::post(strand_, [this, query, attempt, g = guard()] {
        if (halted() || attempt != attempt_)
            return;
        send_queue_.clear();
        resolver_ = std::make_shared<tcp::resolver>(strand_);
        login_at_ = std::chrono::steady_clock::now();
        resolver_->async_resolve(query.host, query.port, tcp::resolver::address_configured,
                                 on_strand_handler([this, query, attempt, r = resolver_, g = guard()](
                                                       const boost::system::error_code& error,
                                                       tcp::resolver::results_type endpoints) {
                                     resolve_handler(error, endpoints, query, attempt);
                                 }));
    });
    return true;
}

void Hub::Impl::resolve_handler(const boost::system::error_code& error,
                                const tcp::resolver::results_type& endpoints, const Query& query,
                                uint64_t attempt) {
    ORV_LOGGER(log);
    if (halted() || attempt != attempt_)
        return;
    if (error) {
        log.Error("%s: resolve failed: %s", "resolve_handler", error.message().c_str());
        schedule_reconnect(false);
        return;
    }
    ws_ = std::make_shared<Stream>(strand_, tls_);
    ws_->control_callback([this](websocket::frame_type kind, beast::string_view) {
        if (kind == websocket::frame_type::pong)
            missed_pongs_ = 0;
    });
    // The upgrade request stays the bare standard one.
    ws_->set_option(websocket::stream_base::decorator(
        [](websocket::request_type& request) { request.erase(beast::http::field::user_agent); }));
    ping_in_flight_ = false;
    // A new link is judged by its own pongs only.
    missed_pongs_ = 0;
    resolved_at_ = std::chrono::steady_clock::now();
    log.Debug("hs: resolved in %lld ms", MsBetween(login_at_, resolved_at_));
    std::shared_ptr<Stream> ws = ws_;
    net::async_connect(ws->next_layer().next_layer(), endpoints,
                       on_strand_handler([this, ws, query, g = guard()](
                                             const boost::system::error_code& error, const tcp::endpoint&) {
                           connect_handler(error, ws, query);
                       }));
}

void Hub::Impl::connect_handler(const boost::system::error_code& error, const std::shared_ptr<Stream>& ws,
                                const Query& query) {
    ORV_LOGGER(log);
    if (halted() || ws != ws_)
        return;
    if (error) {
        log.Error("%s: connect failed: %s", "connect_handler", error.message().c_str());
        schedule_reconnect(false);
        return;
    }
    log.Debug("connection established with %s:%s", query.host.c_str(), query.port.c_str());

    int fd = ws->next_layer().next_layer().native_handle();
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    set_keepalive(fd, 10, 9, 1);
    unsigned int user_timeout = 10000;
    setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout, sizeof(user_timeout));

    SSL* tls = ws->next_layer().native_handle();
    SSL_set_tlsext_host_name(tls, query.host.c_str());
    boost::system::error_code ec;
    net::ip::make_address(query.host, ec);
    if (ec)
        SSL_set1_host(tls, query.host.c_str());
    else
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(tls), query.host.c_str());
    ws->next_layer().set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
    ws->next_layer().set_verify_callback([this](bool preverified, ssl::verify_context& context) {
        return verifyCertificate(preverified, context);
    });

    connected_at_ = std::chrono::steady_clock::now();
    log.Debug("hs: connected in %lld ms", MsBetween(resolved_at_, connected_at_));
    ws->next_layer().async_handshake(
        ssl::stream_base::client,
        on_strand_handler([this, ws, query, g = guard()](const boost::system::error_code& error) {
            ssl_handshake_handler(error, ws, query);
        }));
}

bool Hub::Impl::verifyCertificate(bool preverified, ssl::verify_context& context) {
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

void Hub::Impl::ssl_handshake_handler(const boost::system::error_code& error,
                                      const std::shared_ptr<Stream>& ws, const Query& query) {
    ORV_LOGGER(log);
    if (halted() || ws != ws_)
        return;
    if (error) {
        log.Error("%s: ssl handshake failed: %s", "ssl_handshake_handler", error.message().c_str());
        schedule_reconnect(true);
        return;
    }
    tls_at_ = std::chrono::steady_clock::now();
    log.Debug("hs: ssl handshake in %lld ms", MsBetween(connected_at_, tls_at_));
    std::string path = orvandel::Settings::Global::GetString("hub_url", kDefaultHubUrl, IsRoot());
    ws->async_handshake(
        query.host, path,
        on_strand_handler([this, ws, query, g = guard()](const boost::system::error_code& error) {
            wss_handshake_handler(error, ws, query);
        }));
}

void Hub::Impl::wss_handshake_handler(const boost::system::error_code& error,
                                      const std::shared_ptr<Stream>& ws, const Query&) {
    ORV_LOGGER(log);
    if (halted() || ws != ws_)
        return;
    if (error) {
        log.Error("%s: wss handshake failed: %s", "wss_handshake_handler", error.message().c_str());
        schedule_reconnect(true);
        return;
    }
    auto now = std::chrono::steady_clock::now();
    log.Debug("hs: wss handshake in %lld ms (total %lld ms)", MsBetween(tls_at_, now),
              MsBetween(login_at_, now));

    uint64_t old = login_listener_.exchange(kNoListener);
    if (old != kNoListener)
        Protocol::instance().unsubscribe(old);
    login_listener_ = Protocol::instance().subscribe_login(
        [this](const std::string& code, const std::string& nid) { login_result(code, nid); });
    orvandel::Settings::Global::Set("login_error", "", IsRoot());

    schedule_read(std::make_shared<beast::flat_buffer>(), ws);
    Protocol::instance().hello(token(), as_client_);
}

void Hub::Impl::schedule_read(const std::shared_ptr<beast::flat_buffer>& buffer,
                              const std::shared_ptr<Stream>& ws) {
    if (halted())
        return;
    ws->async_read(*buffer, on_strand_handler([this, buffer, ws, g = guard()](
                                                  const boost::system::error_code& error, size_t) {
        ORV_LOGGER(log);
        if (halted() || ws != ws_)
            return;
        if (error) {
            log.Warning("recv: %s", error.message().c_str());
            schedule_reconnect(true);
            return;
        }
        std::string text = beast::buffers_to_string(buffer->data());
        log_traffic("recv: '%s'", text);
        hub_loop_->Post([text] { Protocol::instance().process(text); });
        buffer->consume(buffer->size());
        schedule_read(buffer, ws);
    }));
}

bool Hub::Impl::send(const std::string& text) {
    if (halted())
        return false;
    auto item = std::make_shared<const std::string>(text);
    net::post(strand_, [this, item, g = guard()] {
        if (halted() || !ws_ || !ws_->is_open())
            return;
        send_queue_.push_back(item);
        if (send_queue_.size() == 1)
            schedule_write();
    });
    return true;
}

void Hub::Impl::schedule_write() {
    if (halted() || send_queue_.empty() || !ws_)
        return;
    std::shared_ptr<const std::string> item = send_queue_.front();
    log_traffic("sent: '%s'", *item);
    std::shared_ptr<Stream> ws = ws_;
    ws->text(true);
    ws->async_write(
        net::buffer(*item),
        on_strand_handler([this, item, ws, g = guard()](const boost::system::error_code& error, size_t) {
            ORV_LOGGER(log);
            if (halted() || ws != ws_ || send_queue_.empty())
                return;
            send_queue_.pop_front();
            if (error) {
                log.Warning("send: %s", error.message().c_str());
                schedule_reconnect(true);
                return;
            }
            if (!send_queue_.empty())
                schedule_write();
        }));
}

bool Hub::Impl::schedule_ping(int64_t seconds) {
    net::post(strand_, [this, seconds, g = guard()] { schedule_ping_on_strand(seconds); });
    return true;
}

void Hub::Impl::schedule_ping_on_strand(int64_t seconds) {
    ORV_LOGGER(log);
    if (halted())
        return;
    if (seconds == 0) {
        log.Debug("%s: ping disabled", "schedule_ping");
        ping_timer_.cancel();
        return;
    }
    ping_timer_.expires_after(std::chrono::seconds(seconds));
    ping_timer_.async_wait(
        on_strand_handler([this, seconds, g = guard()](const boost::system::error_code& error) {
            ORV_LOGGER(log);
            if (halted())
                return;
            if (error) {
                log.Warning("ping timer error: %s", error.message().c_str());
                return;
            }
            if (++missed_pongs_ > 3) {
                deactivate();
                schedule_reconnect(true);
                return;
            }
            schedule_ping_on_strand(seconds);
        }));
    ping();
}

void Hub::Impl::ping() {
    ORV_LOGGER(log);
    if (!ws_ || !ws_->is_open() || ping_in_flight_)
        return;
    log.Debug("%s: send ping", "ping");
    ping_in_flight_ = true;
    std::shared_ptr<Stream> ws = ws_;
    ws->async_ping({}, on_strand_handler([this, ws, g = guard()](const boost::system::error_code&) {
                       if (ws == ws_)
                           ping_in_flight_ = false;
                   }));
}

void Hub::Impl::schedule_reconnect(bool graceful) {
    if (halted())
        return;
    deactivate();
    reconnect_timer_.expires_after(std::chrono::seconds(kReconnectSeconds));
    reconnect_timer_.async_wait(
        on_strand_handler([this, graceful, g = guard()](const boost::system::error_code& error) {
            reconnect(error, graceful);
        }));
}

void Hub::Impl::reconnect(const boost::system::error_code& error, bool graceful) {
    ORV_LOGGER(log);
    if (error == net::error::operation_aborted) {
        log.Debug("%s: %s", "reconnect", error.message().c_str());
        return;
    }
    if (halted())
        return;
    if (error) {
        log.Warning("%s: %s", "reconnect", error.message().c_str());
        if (graceful)
            do_schedule_ssl_shutdown([] { IoContextSingleton::stop(); });
        else
            IoContextSingleton::stop();
        return;
    }
    auto again = [this] {
        ORV_LOGGER(log);
        log.Info("reconnecting");
        net::post(strand_, [this, g = guard()] { login(token(), as_client_); });
    };
    if (graceful)
        do_schedule_ssl_shutdown(again);
    else
        again();
}

bool Hub::Impl::connect(const std::string& req_id, const std::string& uid, const std::string& nid) {
    hub_loop_->Post([req_id, uid, nid] { Protocol::instance().connect(req_id, uid, nid); });
    return true;
}

void Hub::Impl::stop_connections() {
    Protocol::instance().stop_connections();
}
