#include "hubmodule/hub/Hub.h"

#include <openssl/ssl.h>

#include "common/Platform/Platform.h"
#include "common/SSL/Context.h"
#include "common/Settings/Settings.h"
#include "hubmodule/HubText.h"
#include "hubmodule/Protocol.h"
#include "hubmodule/ProtocolImpl.h"
#include "hubmodule/hub/HubImpl.h"

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;

namespace {

// The service's own hub; `server_host` overrides it.
const char* const kDefaultServerHost = "hub.kestrune.com";
const char* const kDefaultHubPort = "443";

bool IsRoot() {
    return orvandel::Platform::IsRoot();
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
uint64_t Hub::connection() {
    return impl_->connection();
}
bool Hub::send_on_connection(uint64_t connection, const std::string& text) {
    return impl_->send_on_connection(connection, text);
}
uint64_t Hub::logged_in() {
    return impl_->logged_in();
}
bool Hub::send_logged_in(uint64_t login, const std::string& text) {
    return impl_->send_logged_in(login, text);
}
bool Hub::schedule_ping(int64_t seconds) {
    return impl_->schedule_ping(seconds);
}
bool Hub::connect(const std::string& req_id, const std::string& uid, const std::string& nid,
                  std::function<bool()> wanted) {
    return impl_->connect(req_id, uid, nid, std::move(wanted));
}
void Hub::stop_connections() {
    impl_->stop_connections();
}

// ---- implementation ----

namespace {

const char* StateName(Hub::Impl::State state) {
    using State = Hub::Impl::State;
    switch (state) {
        case State::idle:
            return "idle";
        case State::resolving:
            return "resolving";
        case State::connecting:
            return "connecting";
        case State::tls:
            return "TLS handshake";
        case State::upgrading:
            return "WebSocket handshake";
        case State::open:
            return "open";
        case State::closing:
            return "closing";
        case State::waiting:
            return "waiting to reconnect";
        case State::stopped:
            return "stopped";
    }
    return "?";
}

}  // namespace

Hub::Impl::Impl()
    : tls_(MakeTlsContext()), traffic_(std::make_shared<orvandel::Core::Logging::Logger>("hub", 7)) {
    hub_loop_ = orvandel::Core::WorkLoop::Create("hub");
    hub_loop_->Launch(1);
}

// Reached at process exit; a link that was never joined still has its threads.
Hub::Impl::~Impl() {
    detach_devices();
    // The guard refers to the event loop, which is destroyed before it.
    work_.reset();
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

bool Hub::Impl::is_current(const Attempt* a) {
    std::lock_guard<std::mutex> l(lock_);
    return a && current_.get() == a;
}

bool Hub::Impl::is_current(const std::weak_ptr<Attempt>& a) {
    std::lock_guard<std::mutex> l(lock_);
    // Compared by owner, so that no strong reference is made here.
    return current_ && !current_.owner_before(a) && !a.owner_before(current_);
}

std::shared_ptr<Hub::Impl::Attempt> Hub::Impl::current() {
    std::lock_guard<std::mutex> l(lock_);
    return current_;
}

bool Hub::Impl::set_state(const Attempt* a, State next) {
    std::lock_guard<std::mutex> l(lock_);
    if (a && current_.get() != a)
        return false;
    set_state_locked(next);
    return true;
}

void Hub::Impl::set_state_locked(State next) {
    State previous = state_;
    state_ = next;
    if (previous == next)
        return;
    // A log writer that throws must not leave the state half changed for its callers.
    try {
        ORV_LOGGER(log);
        log.Debug("hub link: %s -> %s", StateName(previous), StateName(next));
    } catch (...) {
    }
}

void Hub::Impl::attempt_ended() {
    // Taken so that a waiter between its test and its wait does not miss this.
    { std::lock_guard<std::mutex> l(lock_); }
    changed_.notify_all();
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
    {
        std::lock_guard<std::mutex> l(lock_);
        if (state_ == State::stopped)
            set_state_locked(State::idle);
    }
    hub_loop_->Launch(1);
    if (!std::atomic_load(&traffic_))
        std::atomic_store(&traffic_, std::make_shared<orvandel::Core::Logging::Logger>("hub", 7));
    work_.reset(new net::executor_work_guard<net::io_context::executor_type>(io_.get_executor()));
    if (threads_.empty())
        for (int i = 0; i < 2; ++i)
            threads_.emplace_back([this] { io_service_run("thread(io_service::run)"); });
    orvandel::SSL::Initialize();
    services()->StartInterfaces();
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
    return start_attempt(token, as_client, nullptr);
}

bool Hub::Impl::start_attempt(const std::string& token, bool as_client, const Attempt* replacing) {
    if (IoContextSingleton::stopped())
        return false;
    bool root = IsRoot();
    Query query{orvandel::Settings::Global::GetString("server_host", kDefaultServerHost, root),
                orvandel::Settings::Global::GetString("hub_port", kDefaultHubPort, root)};
    auto next = std::make_shared<Attempt>(*this, std::move(query), token, as_client);
    std::shared_ptr<Attempt> previous;
    bool was_closing;
    {
        std::lock_guard<std::mutex> l(lock_);
        if (replacing && current_.get() != replacing)
            return false;
        previous = std::move(current_);
        current_ = next;
        was_closing = closing_.exchange(false);
        // The hub sees the old WebSocket closed before the new attempt connects.
        if (previous && previous->is_open())
            set_state_locked(State::closing);
    }
    // A close that waits for the previous attempt has nothing left to wait for.
    changed_.notify_all();
    teardown(was_closing);
    if (previous)
        previous->stop([next] { next->start(); });
    else
        next->start();
    return true;
}

void Hub::Impl::opened(const std::shared_ptr<Attempt>& a) {
    orvandel::Settings::Global::Set("login_error", "", IsRoot());
    // Registered on the work loop "hub", behind the loss report of the link before, which is
    // not this link's to hear, and ahead of every reply that this connection brings.
    std::weak_ptr<Attempt> weak = a;
    hub_loop_->Post([this, weak] {
        if (!is_current(weak))
            return;
        uint64_t old = login_listener_.exchange(kNoListener);
        if (old != kNoListener)
            Protocol::instance().unsubscribe(old);
        login_listener_ = Protocol::instance().subscribe_login(
            [this, weak](const std::string& code, const std::string& nid) {
                if (!is_current(weak))
                    return;
                // The protocol has emptied the node table for this login: from here on what the
                // hub tells of the nodes is told on this connection.
                if (!is_error(code) && !nid.empty())
                    if (std::shared_ptr<Attempt> a = weak.lock())
                        a->set_logged_in();
                login_result(code, nid);
            });
    });
}

// Messages of an attempt that is no longer current are dropped: they belong to a link the
// protocol has already been told is gone. Only a weak reference waits in the work loop, so
// a busy loop never keeps an attempt (and a close waiting for it) alive.
void Hub::Impl::post_to_protocol(const std::weak_ptr<Attempt>& from, uint64_t serial, std::string text) {
    hub_loop_->Post([this, from, serial, text = std::move(text)] {
        // A frame that cannot be handled fails its attempt, as a failed read does.
        if (is_current(from) &&
            try_catch([&] { Protocol::instance().impl().process(text, serial); }, "process"))
            if (std::shared_ptr<Attempt> a = from.lock())
                a->fail_later();
    });
}

bool Hub::Impl::send(const std::string& text) {
    return send_where(0, false, text);
}

uint64_t Hub::Impl::connection() {
    std::shared_ptr<Attempt> a = current();
    return a && a->is_open() ? a->serial() : 0;
}

bool Hub::Impl::send_on_connection(uint64_t connection, const std::string& text) {
    return connection != 0 && send_where(connection, false, text);
}

uint64_t Hub::Impl::logged_in() {
    std::shared_ptr<Attempt> a = current();
    return a && a->is_open() && a->logged_in() ? a->serial() : 0;
}

bool Hub::Impl::send_logged_in(uint64_t login, const std::string& text) {
    return login != 0 && send_where(login, true, text);
}

bool Hub::Impl::send_where(uint64_t connection, bool logged_in_only, const std::string& text) {
    if (halted())
        return false;
    std::shared_ptr<Attempt> a = current();
    if (!a || !a->is_open() || (connection != 0 && a->serial() != connection) ||
        (logged_in_only && !a->logged_in()))
        return false;
    a->send(std::make_shared<const std::string>(text));
    return true;
}

bool Hub::Impl::schedule_ping(int64_t seconds) {
    if (std::shared_ptr<Attempt> a = current())
        a->ping_every(seconds);
    return true;
}

bool Hub::Impl::connect(const std::string& req_id, const std::string& uid, const std::string& nid,
                        std::function<bool()> wanted) {
    const uint64_t closes = Protocol::instance().impl().closes();
    std::lock_guard<std::mutex> l(posts_lock_);
    post_request_locked(Request{false, req_id, uid, nid, std::move(wanted), closes});
    return true;
}

void Hub::Impl::stop_connections() {
    // Behind the connect requests made before it; the groups end as the hub stops them, and
    // the loop, which handles the hub's chan_stop itself, waits for none of them.
    std::lock_guard<std::mutex> l(posts_lock_);
    post_request_locked(Request{true, "", "", "", nullptr, 0});
}

void Hub::Impl::post_request_locked(Request request) {
    // A loop that has stopped for good runs nothing more.
    if (hub_loop_->Post([this] { run_request(); }))
        requests_.push_back(std::move(request));
}

bool Hub::Impl::run_request() {
    Request request;
    {
        std::lock_guard<std::mutex> l(posts_lock_);
        if (requests_.empty())
            return false;
        request = std::move(requests_.front());
        requests_.pop_front();
    }
    if (request.end) {
        Protocol::instance().impl().stop_connections(false);
    } else if (request.wanted && !request.wanted()) {
        ORV_LOGGER(log);
        log.Info("connect request %s for node %s dropped: its session has ended", request.req_id.c_str(),
                 request.nid.c_str());
    } else if (!Protocol::instance().impl().connect_since(request.closes, request.req_id, request.uid,
                                                          request.nid)) {
        // Taken off the queue (and found wanted) just before a close, which ends it all the same.
        ORV_LOGGER(log);
        log.Info("connect request %s for node %s dropped: the hub link was closed after it was made",
                 request.req_id.c_str(), request.nid.c_str());
    }
    return true;
}

void Hub::Impl::run_requests() {
    bool more = true;
    while (more)
        try_catch([&] { more = run_request(); }, "run_request");
}
