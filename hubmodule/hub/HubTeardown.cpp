// Teardown, close and final shutdown of the hub link.
#include "common/Core/Semaphore.h"
#include "common/Platform/Platform.h"
#include "common/SSL/Context.h"
#include "common/Settings/Settings.h"
#include "hubmodule/ConnectionsImpl.h"
#include "hubmodule/Protocol.h"
#include "hubmodule/hub/HubImpl.h"

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

namespace {

const int64_t kCloseLimitMs = 5000;   // close handshake
const int64_t kStrandWaitMs = 5000;   // an operation handed to the strand
const int64_t kDrainLimitMs = 30000;  // outstanding handlers after a close
const int64_t kDrainStepMs = 50;

}  // namespace

void Hub::Impl::release_activation() {
    std::lock_guard<std::mutex> l(activation_lock_);
    // The interface monitor and the port mapper register clients only through activation;
    // their ids are dropped with the rest of its state.
    info_client_ = 0;
    mapper_client_ = 0;
    udp_address_ = 0;
    devices_.clear();
    interfaces_.clear();
    mapped_.clear();
}

void Hub::Impl::close_stream(const std::function<void()>& done) {
    std::shared_ptr<Stream> ws = std::move(ws_);
    ws_.reset();
    if (!ws) {
        done();
        return;
    }
    auto finish = [ws, done](const boost::system::error_code& error) {
        ORV_LOGGER(log);
        if (error)
            log.Warning("shutdown: %s", error.message().c_str());
        else
            log.Debug("connection shutdown");
        boost::system::error_code ignored;
        ws->next_layer().next_layer().close(ignored);
        done();
    };
    if (!ws->is_open()) {
        boost::system::error_code error;
        ws->next_layer().next_layer().close(error);
        finish(error);
        return;
    }
    websocket::stream_base::timeout limits{std::chrono::milliseconds(kCloseLimitMs),
                                           websocket::stream_base::none(), false};
    ws->set_option(limits);
    ws->async_close(
        websocket::close_code::normal,
        on_strand_handler([finish, g = guard()](const boost::system::error_code& error) { finish(error); }));
}

void Hub::Impl::deactivate() {
    ORV_LOGGER(log);
    log.Debug("%s", "deactivate");
    Connections::instance().impl().reset();
    uint64_t listener = login_listener_.exchange(kNoListener);
    if (listener != kNoListener)
        Protocol::instance().unsubscribe(listener);
    release_activation();

    on_strand(
        [this] {
            reconnect_timer_.cancel();
            ping_timer_.cancel();
        },
        kStrandWaitMs);
    hub_loop_->CancelAll();
    if (!closing_) {
        if (hub_loop_->IsWorkerThread())
            Protocol::instance().reset();
        else
            hub_loop_->PostAndWait([] { Protocol::instance().reset(); });
    }
    active_ = false;

    // The close handshake runs on the strand; a caller on another thread waits for it, as the
    // hub must see the old link closed before anything that follows.
    auto closed = std::make_shared<orvandel::Core::Semaphore>();
    bool wait = !strand_.running_in_this_thread() && running_ && !io_.stopped();
    on_strand(
        [this, closed] {
            if (resolver_)
                resolver_->cancel();
            send_queue_.clear();
            close_stream([closed] { closed->Post(); });
        },
        kStrandWaitMs);
    if (wait)
        closed->TimedWait(kCloseLimitMs);

    hub_loop_->CancelAll();
    orvandel::Settings::Global::Set("node_id", "", orvandel::Platform::IsRoot());
}

void Hub::Impl::do_schedule_ssl_shutdown(shutdown_f done) {
    if (io_.stopped()) {
        done();
        return;
    }
    net::post(strand_, [this, done, g = guard()] {
        std::shared_ptr<Stream> ws = ws_;
        if (!ws || !ws->is_open()) {
            done();
            return;
        }
        websocket::stream_base::timeout limits{std::chrono::milliseconds(kCloseLimitMs),
                                               websocket::stream_base::none(), false};
        ws->set_option(limits);
        ws->async_close(
            websocket::close_code::normal,
            on_strand_handler([this, done, ws, g = guard()](const boost::system::error_code& error) {
                struct Finally {
                    const shutdown_f& f;
                    ~Finally() { f(); }
                } finally{done};
                ORV_LOGGER(log);
                if (error)
                    log.Warning("%s: %s", "operator()", error.message().c_str());
                else
                    log.Debug("%s: SSL shutdown", "operator()");
                deactivate();
            }));
    });
}

void Hub::Impl::close() {
    ORV_LOGGER(log);
    log.Debug("%s", "close");
    Protocol::instance().stop_connections();
    closing_ = true;
    auto open = std::make_shared<std::atomic<bool>>(false);
    on_strand(
        [this, open] {
            reconnect_timer_.cancel();
            ping_timer_.cancel();
            *open = ws_ && ws_->is_open();
        },
        kStrandWaitMs);
    if (*open) {
        auto closed = std::make_shared<orvandel::Core::Semaphore>();
        do_schedule_ssl_shutdown([closed] { closed->Post(); });
        if (!closed->TimedWait(kCloseLimitMs))
            deactivate();
    } else {
        deactivate();
    }
    wait_for_handlers_completion("close");
}

void Hub::Impl::wait_for_handlers_completion(const char* name) {
    ORV_LOGGER(log);
    log.Debug("%s: %s", name, "wait_for_handlers_completion");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDrainLimitMs);
    try {
        while (active_handlers_ != 0) {
            size_t ran = io_.poll();
            if (ran) {
                log.Debug("%s(%s): %zu done, %d active", "wait_for_handlers_completion", name, ran,
                          active_handlers_.load());
                continue;
            }
            if (active_handlers_ == 0 ||
                std::chrono::steady_clock::now() + std::chrono::milliseconds(kDrainStepMs) >= deadline)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(kDrainStepMs));
        }
    } catch (const std::exception& e) {
        log.Warning("%s(%s): %s", "wait_for_handlers_completion", name, e.what());
    }
    if (active_handlers_ != 0)
        log.Debug("%s(%s): remain %d active async. operation(s)", "wait_for_handlers_completion", name,
                  active_handlers_.load());
}

void Hub::Impl::join() {
    ORV_LOGGER(log);
    log.Debug("%s", "join");
    std::atomic_store(&traffic_, std::shared_ptr<orvandel::Core::Logging::Logger>());
    on_strand(
        [this] {
            reconnect_timer_.cancel();
            ping_timer_.cancel();
        },
        kStrandWaitMs);
    if (!io_.stopped()) {
        close();
        work_.reset();
        io_.stop();
    }
    detach_devices();
    hub_loop_->Terminate(true);
    for (std::thread& t : threads_)
        if (t.joinable())
            try_catch([&t] { t.join(); }, "thread::join");
    threads_.clear();
    running_ = false;
    // Destroyed once no I/O thread can touch it any more.
    ws_.reset();
    resolver_.reset();
    orvandel::SSL::Cleanup();
    orvandel::Settings::Global::Set("login_error", "", orvandel::Platform::IsRoot());
    // As before start(): what still refuses now is the process stop flag.
    closing_ = false;
}
