/*
 * Keeps one connection to the server up and carries events over its default namespace. A call from
 * outside changes the state under the core's lock and posts the work to the io_context, whose
 * network thread owns the transport and the retry timer. Incoming frames go through the core to
 * the socket, which rebuilds packets and runs handlers; the outcome it returns tells the core
 * whether to end the run. Work posted for a run carries its number, so leftovers of an older run
 * can tell that they are stale. The core's lock_ comes last: after join_lock_, and after the
 * socket's own lock.
 */
#include "protocols/sio/Client.h"

#include <openssl/ssl.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/Core/Logging.h"
#include "common/Core/OwnedThreads.h"
#include "common/Core/Utils.h"
#include "protocols/sio/Transport.h"

namespace sio {
namespace detail {

namespace net = boost::asio;

// Must be owned by a shared_ptr: posted work, the retry wait and the network thread hold
// shared_from_this(), so the core can outlive its client until they are done.
class core : public transport::owner, public std::enable_shared_from_this<core> {
public:
    core() : tls_(net::ssl::context::tls_client) {
        SSL_CTX_set_min_proto_version(tls_.native_handle(), TLS1_2_VERSION);
        // The error code overload keeps a failure to load the default paths from throwing;
        // verify_peer is set either way.
        boost::system::error_code ignored;
        tls_.set_default_verify_paths(ignored);
        tls_.set_verify_mode(net::ssl::verify_peer);
    }

    // Apart from the constructor because weak_from_this() is empty until make_shared has finished.
    // The socket gets a weak reference, so that it and the core do not keep each other alive.
    void init() { socket_.reset(new sio::socket(weak_from_this())); }

    // Listeners, copied under the lock and called without it.
    client::con_listener open_, fail_;
    client::close_listener close_;
    client::reconnect_listener reconnect_;
    client::socket_listener socket_close_;

    // closing lasts from the request until finish_close runs on the network thread. connect is
    // accepted in closed and in closing, and ignored in the other two.
    enum class state { closed, connecting, open, closing };

    // Guards the state, the listeners and the current run. Release it before calling into socket_:
    // the socket calls send() with its own lock held, so the opposite order could deadlock.
    mutable std::mutex lock_;
    std::mutex join_lock_;  // serialises the threads that start or join the network thread
    state state_ = state::closed;
    uint64_t gen_ = 0;  // one per connect; work of an older one is stale
    std::string url_;
    unsigned delay_ms_ = 1500;
    unsigned delay_max_ms_ = 5000;
    // Atomic because set_logs_quiet writes it without lock_ while the network thread reads it.
    std::atomic<bool> quiet_{false};
    // Null until the first connect, then kept after a run has ended, so send() may still post to a
    // loop that no longer runs.
    std::shared_ptr<net::io_context> ioc_;
    // Keeps run() from returning while nothing is pending. Resetting it when a run ends lets the
    // network thread run out of work and finish.
    std::optional<net::executor_work_guard<net::io_context::executor_type>> guard_;
    // The network thread. A core whose last reference goes on it (its client was destroyed
    // there) leaves it to be joined once it has ended.
    orvandel::Core::OwnedThreads thread_;
    // Set back to the default id after a join; that id matches no running thread.
    std::thread::id thread_id_;
    bool joining_ = false;  // a waiting close is under way: the network thread must end

    // Network thread only.
    net::ssl::context tls_;
    // The transport in use. The callbacks compare their sender with it and ignore one that has
    // been replaced or released.
    std::shared_ptr<transport> conn_;
    // Not reset between runs, so frames queued for an earlier transport cannot match the id of a
    // later one.
    uint64_t conn_ids_ = 0;
    // Reconnection attempts since the last successful opening. Changed under lock_, since
    // begin_locked also runs on the thread that calls connect.
    unsigned attempts_ = 0;
    std::unique_ptr<net::steady_timer> retry_;

    std::shared_ptr<sio::socket> socket_;

    // The id outlives the thread object while a waiting close joins it, so that the thread
    // being joined still knows itself.
    bool on_network_thread_locked() const { return std::this_thread::get_id() == thread_id_; }

    // Takes f by reference so that the listener is read under the lock, not before it. The caller
    // runs the copy unlocked, which lets a listener set listeners, connect or close without
    // deadlock.
    template <class F>
    F copy(const F& f) {
        std::lock_guard<std::mutex> g(lock_);
        return f;
    }

    // On the network thread a new run reuses the thread and its context, as a thread cannot join
    // itself. Elsewhere the old thread is joined first, and the run gets a new thread and context.
    void connect(const std::string& url) {
        ORV_LOGGER(log);
        // Deferred, because the network thread must not wait for this lock: its holder may be in
        // Join(), waiting for that very thread to end.
        std::unique_lock<std::mutex> join(join_lock_, std::defer_lock);
        {
            std::lock_guard<std::mutex> g(lock_);
            if (on_network_thread_locked()) {
                // Another thread is waiting for this one to end; a new run here would install a
                // new guard and keep it waiting.
                if (joining_) {
                    log.Warning("connect ignored: a waiting close is under way");
                } else if (state_ == state::connecting || state_ == state::open) {
                    log.Warning("connect ignored: already connecting or connected");
                } else {
                    begin_locked(url);
                }
                return;
            }
        }
        join.lock();
        std::unique_lock<std::mutex> g(lock_);
        // Checked after join_lock_ is held, since another thread's connect may have gone first
        // during the wait.
        if (state_ == state::connecting || state_ == state::open) {
            log.Warning("connect ignored: already connecting or connected");
            return;
        }
        if (thread_.Count() > 0) {
            // The previous run is over or closing; its thread ends once its close is done.
            joining_ = true;
            // The ending thread needs lock_ in finish_close, so holding it across Join() would
            // deadlock. join_lock_ stays held and keeps other threads from starting a run
            // meanwhile.
            g.unlock();
            thread_.Join();
            g.lock();
            joining_ = false;
            thread_id_ = std::thread::id();
        }
        ioc_ = std::make_shared<net::io_context>(1);
        begin_locked(url);
        // lock_ is still held here. The first attempt takes it too, so it waits until thread_id_
        // is stored, and listeners are then recognised as running on the network thread.
        thread_id_ = thread_.Start([self = shared_from_this(), ioc = ioc_] {
            orvandel::Core::SetThreadName("sio");
            run(*ioc);
            // Nothing made on this run's context outlives it: the next run has a context of
            // its own, and this one goes with its last reference.
            self->release_run();
        });
    }

    // Runs the network thread's work. Whatever a handler throws is logged and the thread goes
    // on with the rest: no outside input may end the process or leave the client deaf.
    static void run(net::io_context& ioc) {
        // After an exception run() can be called again without a restart; a normal return means
        // that no work is left, and ends the loop.
        for (;;) {
            try {
                ioc.run();
                return;
            } catch (const std::exception& e) {
                ORV_LOGGER(log);
                log.Error("network thread: exception dropped: %s", e.what());
            } catch (...) {
                ORV_LOGGER(log);
                log.Error("network thread: exception dropped");
            }
        }
    }

    // Needs lock_ held and ioc_ set. The new number makes an unfinished close stale: if run 3 is
    // closing and a listener connects, run 4 begins, and finish_close(3) still drops the old
    // transport but neither changes the state nor calls a listener.
    void begin_locked(const std::string& url) {
        ++gen_;
        state_ = state::connecting;
        url_ = url;
        attempts_ = 0;
        guard_.emplace(ioc_->get_executor());
        net::post(*ioc_, [self = shared_from_this(), gen = gen_] { self->attempt(gen); });
    }

    void close(bool wait) {
        std::lock_guard<std::mutex> g(lock_);
        // Set before the state check, so that a listener cannot start a new run even when the
        // close was already under way.
        if (wait)
            joining_ = true;
        // A second close posts nothing. Beyond this check a connect has been made, so ioc_ is set.
        if (state_ == state::closed || state_ == state::closing)
            return;
        state_ = state::closing;
        net::post(*ioc_, [self = shared_from_this(), gen = gen_] { self->finish_close(gen); });
    }

    // On the network thread this is close() without the wait, since the thread cannot join itself.
    // Elsewhere it returns once the thread has ended, having run the close listeners.
    void sync_close() {
        {
            std::lock_guard<std::mutex> g(lock_);
            if (on_network_thread_locked()) {
                if (state_ != state::closed && state_ != state::closing) {
                    state_ = state::closing;
                    net::post(*ioc_, [self = shared_from_this(), gen = gen_] { self->finish_close(gen); });
                }
                return;
            }
        }
        std::lock_guard<std::mutex> join(join_lock_);
        close(true);
        // lock_ is free again here, as finish_close needs it before the thread can end.
        thread_.Join();
        std::lock_guard<std::mutex> g(lock_);
        joining_ = false;
        thread_id_ = std::thread::id();
    }

    // Called by the client's destructor: nothing may call its listeners any more.
    void shutdown() {
        {
            std::lock_guard<std::mutex> g(lock_);
            open_ = nullptr;
            fail_ = nullptr;
            close_ = nullptr;
            reconnect_ = nullptr;
            socket_close_ = nullptr;
            if (on_network_thread_locked()) {
                if (state_ != state::closed && state_ != state::closing) {
                    state_ = state::closing;
                    net::post(*ioc_, [self = shared_from_this(), gen = gen_] { self->finish_close(gen); });
                }
                // This thread keeps the core alive until it has run out of work; the core's
                // end there leaves the thread to be joined once it has ended.
                return;
            }
        }
        sync_close();
    }

    // Hands frames to the transport they were made for; dropped once it is gone.
    void send(uint64_t conn, std::vector<transport::frame> frames) {
        // Callable from any thread: conn_ belongs to the network thread, so the frames are posted
        // there. One call carries a packet's text frame and its attachments together. Frames made
        // for transport 1 are dropped if transport 2 has taken its place.
        std::lock_guard<std::mutex> g(lock_);
        if (!ioc_)
            return;
        // Weak: a send that never runs (its loop has ended) must not keep the core alive.
        net::post(*ioc_, [weak = weak_from_this(), conn, f = std::move(frames)]() mutable {
            auto self = weak.lock();
            if (self && self->conn_ && self->conn_->id() == conn)
                self->conn_->send(std::move(f));
        });
    }

    bool is(state s) const {
        std::lock_guard<std::mutex> g(lock_);
        return state_ == s;
    }

    // --- network thread ---

    bool current(uint64_t gen, state s) {
        std::lock_guard<std::mutex> g(lock_);
        return gen == gen_ && state_ == s;
    }

    // Reached from begin_locked and from the retry timer. A close or a newer connect in between
    // makes it do nothing.
    void attempt(uint64_t gen) {
        ORV_LOGGER(log);
        std::string url;
        {
            std::lock_guard<std::mutex> g(lock_);
            if (gen != gen_ || state_ != state::connecting)
                return;
            url = url_;
        }
        endpoint where;
        // An unusable URL ends the run as failed, without a retry.
        if (!endpoint::parse(url, where)) {
            log.Error("not a usable https URL");
            return end_run(gen, true);
        }
        // conn_ must be set before start(), because the callbacks ignore a transport that is not
        // conn_.
        conn_ = std::make_shared<transport>(*ioc_, tls_, where, this, ++conn_ids_, quiet_);
        conn_->start();
    }

    uint64_t gen() {
        std::lock_guard<std::mutex> g(lock_);
        return gen_;
    }

    void on_transport_open(transport& t) override {
        if (conn_.get() != &t)
            return;
        {
            std::lock_guard<std::mutex> g(lock_);
            // A close asked for while connecting has moved the state to closing; the late opening
            // must not undo that.
            if (state_ != state::connecting)
                return;
            state_ = state::open;
            attempts_ = 0;
        }
        // Comes before the open listener: it makes the namespace pending, so events emitted in the
        // listener are queued instead of dropped.
        socket_->transport_open(t.id());
        if (auto l = copy(open_))
            l();
    }

    void on_transport_text(transport& t, const std::string& text) override {
        ORV_LOGGER(log);
        if (conn_.get() != &t)
            return;
        wire::packet p;
        std::string error;
        if (!wire::decode(text, p, error)) {
            log.Warning("packet of %zu bytes ignored: %s", text.size(), error.c_str());
            return;
        }
        // receive has released the socket's lock when it returns, so the core can act on the
        // outcome and call back into the socket.
        handle(socket_->receive(std::move(p)));
    }

    void on_transport_binary(transport& t, std::string bytes) override {
        if (conn_.get() != &t)
            return;
        socket_->receive_binary(std::move(bytes));
    }

    void handle(sio::socket::outcome o) {
        ORV_LOGGER(log);
        if (o == sio::socket::outcome::none)
            return;
        // Read before the listener runs. If the listener closes and connects again, the number
        // changes and end_run leaves the new run alone.
        const uint64_t g = gen();
        if (o == sio::socket::outcome::refused) {
            log.Error("the server refused the namespace");
            socket_->transport_lost();
            return end_run(g, true);
        }
        if (!quiet_)
            log.Info("the server ended the namespace");
        // receive has already set the namespace idle, so stop_network will send no disconnect
        // packet of our own.
        socket_->transport_lost();
        if (auto l = copy(socket_close_))
            l("");
        end_run(g, false);
    }

    void on_transport_end(transport& t, transport::end_kind kind, const std::string& what) override {
        ORV_LOGGER(log);
        if (conn_.get() != &t)
            return;
        conn_.reset();
        const bool wasConnected = socket_->transport_lost();
        const uint64_t g = gen();
        switch (kind) {
            case transport::end_kind::refused:
                log.Error("%s", what.c_str());
                return end_run(g, true);
            case transport::end_kind::closed_by_server:
                // Only a namespace disconnect ends the run for good; a transport closed
                // without our asking is reconnected like a lost one.
                if (!quiet_)
                    log.Info("%s", what.c_str());
                if (wasConnected)
                    if (auto l = copy(socket_close_))
                        l("");
                return retry(g);
            // The socket-close listener is not called, even if the namespace was connected; retry
            // reports the drop through the reconnect listener.
            case transport::end_kind::dropped: log.Warning("connection lost: %s", what.c_str()); return retry(g);
        }
    }

    void retry(uint64_t gen) {
        unsigned attempt, delay;
        {
            std::lock_guard<std::mutex> g(lock_);
            if (gen != gen_ || (state_ != state::connecting && state_ != state::open))
                return;
            state_ = state::connecting;
            attempt = ++attempts_;
            // With the defaults the waits are 1500, 3000, 5000, 5000 ms: the third doubles to 6000
            // and is cut to the maximum. Doubling stops once the maximum is reached, so d cannot
            // overflow however many attempts are made.
            uint64_t d = delay_ms_;
            for (unsigned i = 1; i < attempt && d < delay_max_ms_; ++i)
                d *= 2;
            // A maximum below the first delay gives way to it: 1500 with a maximum of 1000 waits
            // 1500 each time.
            delay = static_cast<unsigned>(std::min<uint64_t>(d, std::max(delay_max_ms_, delay_ms_)));
        }
        if (auto l = copy(reconnect_))
            l(attempt, delay);
        // The listener may have closed the client, or closed and connected again. Either makes
        // this retry stale, so no timer is armed.
        if (!current(gen, state::connecting))
            return;
        retry_ = std::make_unique<net::steady_timer>(*ioc_, std::chrono::milliseconds(delay));
        // Resetting retry_ cancels the wait and sets ec. If the timer had already expired by then,
        // the checks in attempt stop the stale call.
        retry_->async_wait([self = shared_from_this(), gen](boost::system::error_code ec) {
            if (!ec)
                self->attempt(gen);
        });
    }

    // Ends the run for good: a failure, or a clean end decided by the server.
    void end_run(uint64_t gen, bool failed) {
        {
            std::lock_guard<std::mutex> g(lock_);
            // While closing, the posted finish_close does the ending and the reporting, so
            // listeners are not called twice.
            if (gen != gen_ || state_ == state::closed || state_ == state::closing)
                return;
            // Set before the listeners run, so that one of them can connect again; begin_locked
            // then installs a new guard before the loop runs dry.
            state_ = state::closed;
            guard_.reset();
        }
        stop_network();
        if (failed) {
            if (auto l = copy(fail_))
                l();
        } else if (auto l = copy(close_)) {
            l(client::close_reason_normal);
        }
    }

    // A close asked for by close(), sync_close() or the destructor.
    void finish_close(uint64_t gen) {
        // Done even when superseded: the old transport and timer are still in place, and the new
        // run's attempt was posted behind this work.
        const bool wasConnected = stop_network();
        bool superseded;
        {
            std::lock_guard<std::mutex> g(lock_);
            superseded = gen != gen_;
            if (!superseded) {
                state_ = state::closed;
                guard_.reset();
            }
        }
        // A connect made meanwhile owns the client now; this close has nothing to report.
        if (superseded)
            return;
        if (wasConnected)
            if (auto l = copy(socket_close_))
                l("");
        if (auto l = copy(close_))
            l(client::close_reason_normal);
    }

    // Drops what the run made on its context, the retry timer and the transport; on the
    // network thread, once its context has no more work.
    void release_run() {
        retry_.reset();
        conn_.reset();
    }

    // Stops the retry timer and closes the transport politely; true when the namespace was
    // connected. Both are released here, on the network thread while their context lives: a
    // later run may have another context.
    bool stop_network() {
        // Its wait, if any, ends as cancelled.
        retry_.reset();
        // Read first, because transport_lost below sets the socket idle. The disconnect packet is
        // sent for an accepted namespace alone, and has to go before close().
        const bool wasConnected = socket_->connected();
        if (conn_) {
            if (wasConnected)
                conn_->send({transport::frame{false, wire::encode_disconnect("/")}});
            conn_->close();
            conn_.reset();
        }
        socket_->transport_lost();
        return wasConnected;
    }
};

}  // namespace detail

// ---------------------------------------------------------------------------------------------

socket::socket(std::weak_ptr<detail::core> owner) : owner_(std::move(owner)) {}

// One handler per event name; a later one replaces it. An event already being dispatched keeps the
// copy it took.
void socket::on(const std::string& event, event_handler handler) {
    std::lock_guard<std::mutex> g(lock_);
    handlers_[event] = std::move(handler);
}

void socket::off_all() {
    std::lock_guard<std::mutex> g(lock_);
    handlers_.clear();
}

void socket::emit(const std::string& event, const message::ptr& arg) {
    ORV_LOGGER(log);
    std::vector<std::string> binaries;
    message::list args;
    if (arg)
        args.push_back(arg);
    frames f;
    // The text frame comes first and its attachments follow in order. The id -1 asks for no
    // acknowledgement; a null arg sends the name alone.
    f.push_back({false, wire::encode(wire::packet_type::event, nsp_, -1, event, args, binaries)});
    for (auto& b : binaries)
        f.push_back({true, std::move(b)});

    // State check and sending share one hold of the lock; otherwise an event could enter waiting_
    // just after receive had emptied it, and stay there.
    std::lock_guard<std::mutex> g(lock_);
    switch (state_) {
        case ns_state::connected: send_locked(std::move(f)); break;
        case ns_state::pending: waiting_.push_back(std::move(f)); break;
        case ns_state::idle: log.Debug("not connected: event \"%s\" dropped", event.c_str()); break;
    }
}

// Needs the socket's lock held and takes the core's inside it. A socket can outlive its core; the
// frames are then dropped.
void socket::send_locked(frames f) {
    if (auto o = owner_.lock())
        o->send(conn_, std::move(f));
}

bool socket::connected() const {
    std::lock_guard<std::mutex> g(lock_);
    return state_ == ns_state::connected;
}

// Starts the namespace on a new transport: pending until the server answers the connect packet
// sent here. conn_ ties later frames to this transport.
void socket::transport_open(uint64_t conn) {
    std::lock_guard<std::mutex> g(lock_);
    state_ = ns_state::pending;
    conn_ = conn;
    waiting_.clear();
    drop_parts_locked();
    send_locked({transport::frame{false, wire::encode_connect(nsp_)}});
}

// Returns whether the namespace was connected, which decides on the socket-close listener; a
// repeated call returns false. Queued events are discarded, not carried over to the next
// connection.
bool socket::transport_lost() {
    std::lock_guard<std::mutex> g(lock_);
    const bool was = state_ == ns_state::connected;
    state_ = ns_state::idle;
    waiting_.clear();
    drop_parts_locked();
    return was;
}

socket::outcome socket::receive(wire::packet p) {
    ORV_LOGGER(log);
    if (p.nsp != nsp_)
        return outcome::none;
    std::unique_lock<std::mutex> g(lock_);
    if (assembling_ || skipping_ > 0) {
        if (assembling_)
            log.Warning("packet before the attachments of the previous one: both dropped");
        drop_parts_locked();
    }
    switch (p.type) {
        case wire::packet_type::connect:
            if (state_ == ns_state::pending) {
                state_ = ns_state::connected;
                // Flushed in order under the lock, so an emit from another thread cannot overtake
                // the events that waited.
                while (!waiting_.empty()) {
                    send_locked(std::move(waiting_.front()));
                    waiting_.pop_front();
                }
            }
            return outcome::none;
        // Counts only as the answer to our own connect packet; the core then ends the run as
        // failed.
        case wire::packet_type::connect_error: return state_ == ns_state::pending ? outcome::refused : outcome::none;
        case wire::packet_type::disconnect:
            if (state_ != ns_state::connected)
                return outcome::none;
            state_ = ns_state::idle;
            return outcome::closed;
        case wire::packet_type::event:
        case wire::packet_type::binary_event:
        case wire::packet_type::ack:
        case wire::packet_type::binary_ack: break;
    }
    // Held until receive_binary has all the parts. Binary acks are held as well, so that their
    // attachments are not taken for stray frames, and are dropped once complete.
    if (p.attachments > 0) {
        assembling_ = true;
        partial_ = std::move(p);
        return outcome::none;
    }
    // dispatch takes this lock itself and runs a handler that may emit.
    g.unlock();
    message::ptr payload;
    if (p.type == wire::packet_type::event) {
        // User data that merely looks like a placeholder stays an ordinary object.
        payload = from_json(p.data);
    } else if (p.type == wire::packet_type::binary_event) {
        if (!wire::resolve(p.data, {}, payload)) {
            log.Warning("event with a bad attachment reference dropped");
            return outcome::none;
        }
    } else {
        return outcome::none;
    }
    dispatch(p, payload);
    return outcome::none;
}

// partial_ may keep old contents; it is read only while assembling_ is true.
void socket::drop_parts_locked() {
    assembling_ = false;
    skipping_ = 0;
    parts_.clear();
    parts_bytes_ = 0;
}

void socket::receive_binary(std::string bytes) {
    ORV_LOGGER(log);
    std::unique_lock<std::mutex> g(lock_);
    // Swallows the remaining attachments of a packet that was dropped for its size.
    if (skipping_ > 0) {
        --skipping_;
        return;
    }
    if (!assembling_) {
        log.Warning("binary frame without a packet: dropped");
        return;
    }
    // The limit is on the sum of a packet's parts. Each addition has passed this check, so
    // parts_bytes_ never exceeds the limit and the subtraction cannot wrap.
    if (bytes.size() > wire::kMaxAttachmentBytes - parts_bytes_) {
        log.Warning("attachments of more than %zu bytes: packet dropped", wire::kMaxAttachmentBytes);
        // With 5 attachments, 2 stored and the third too large, 5 - 2 - 1 = 2 frames are still to
        // come. skipping_ is set after drop_parts_locked, which zeroes it.
        const int rest = partial_.attachments - static_cast<int>(parts_.size()) - 1;
        drop_parts_locked();
        skipping_ = rest;
        return;
    }
    parts_bytes_ += bytes.size();
    parts_.push_back(std::move(bytes));
    if (static_cast<int>(parts_.size()) < partial_.attachments)
        return;
    wire::packet p = std::move(partial_);
    std::vector<std::string> parts = std::move(parts_);
    drop_parts_locked();
    g.unlock();
    if (p.type != wire::packet_type::binary_event)
        return;
    message::ptr payload;
    if (!wire::resolve(p.data, parts, payload)) {
        log.Warning("event with a bad attachment reference dropped");
        return;
    }
    dispatch(p, payload);
}

// Expects an array whose first element is the event name, as in ["name", argument]. The handler
// gets the first argument, or a null message if there is none; further ones are not passed on.
void socket::dispatch(const wire::packet& p, const message::ptr& payload) {
    ORV_LOGGER(log);
    if (!payload || payload->get_flag() != message::flag_array || payload->get_vector().empty() ||
        !payload->get_vector()[0] || payload->get_vector()[0]->get_flag() != message::flag_string) {
        log.Warning("event without a name dropped");
        return;
    }
    event_handler handler;
    const auto& args = payload->get_vector();
    const std::string name = args[0]->get_string();
    {
        std::lock_guard<std::mutex> g(lock_);
        // receive does not check the state for events, so one that comes before the namespace is
        // accepted ends here, without handler or acknowledgement.
        if (state_ != ns_state::connected)
            return;
        auto it = handlers_.find(name);
        if (it != handlers_.end())
            handler = it->second;
    }
    // An event without a handler is still acknowledged, with this empty list, if the server gave
    // it an id. A handler that throws sends no acknowledgement.
    message::list ack;
    if (handler) {
        // A handler that fails on what the server sent loses that event, nothing more.
        try {
            handler(name, args.size() > 1 && args[1] ? args[1] : message::make_null(), p.id >= 0, ack);
        } catch (const std::exception& e) {
            log.Error("handler of \"%s\" failed: %s; event dropped", name.c_str(), e.what());
            return;
        } catch (...) {
            log.Error("handler of \"%s\" failed; event dropped", name.c_str());
            return;
        }
    }
    if (p.id < 0)
        return;
    std::vector<std::string> binaries;
    frames f;
    f.push_back({false, wire::encode(wire::packet_type::ack, nsp_, p.id, "", ack, binaries)});
    for (auto& b : binaries)
        f.push_back({true, std::move(b)});
    std::lock_guard<std::mutex> g(lock_);
    if (state_ == ns_state::connected)
        send_locked(std::move(f));
}

// ---------------------------------------------------------------------------------------------

client::client() : core_(std::make_shared<detail::core>()) { core_->init(); }

client::~client() { core_->shutdown(); }

void client::set_logs_quiet() { core_->quiet_ = true; }

// The setters take the lock under which copy() reads, so they may be called at any time; a call
// already in progress finishes with the old listener.
void client::set_open_listener(con_listener l) {
    std::lock_guard<std::mutex> g(core_->lock_);
    core_->open_ = std::move(l);
}

void client::set_fail_listener(con_listener l) {
    std::lock_guard<std::mutex> g(core_->lock_);
    core_->fail_ = std::move(l);
}

void client::set_close_listener(close_listener l) {
    std::lock_guard<std::mutex> g(core_->lock_);
    core_->close_ = std::move(l);
}

void client::set_reconnect_listener(reconnect_listener l) {
    std::lock_guard<std::mutex> g(core_->lock_);
    core_->reconnect_ = std::move(l);
}

void client::set_socket_close_listener(socket_listener l) {
    std::lock_guard<std::mutex> g(core_->lock_);
    core_->socket_close_ = std::move(l);
}

void client::clear_con_listeners() {
    std::lock_guard<std::mutex> g(core_->lock_);
    core_->open_ = nullptr;
    core_->fail_ = nullptr;
    core_->close_ = nullptr;
    core_->reconnect_ = nullptr;
}

// Read when the next retry is planned; a wait already running keeps its length.
void client::set_reconnect_delay(unsigned delay_ms) {
    std::lock_guard<std::mutex> g(core_->lock_);
    core_->delay_ms_ = delay_ms;
}

void client::set_reconnect_delay_max(unsigned delay_ms) {
    std::lock_guard<std::mutex> g(core_->lock_);
    core_->delay_max_ms_ = delay_ms;
}

void client::connect(const std::string& url) { core_->connect(url); }

socket::ptr client::socket(const std::string& nsp) {
    if (!nsp.empty() && nsp != "/")
        return nullptr;
    // Read without the lock: socket_ is set once in init(), before the client can be used.
    return core_->socket_;
}

void client::close() { core_->close(false); }

void client::sync_close() { core_->sync_close(); }

// True as soon as the transport is open, even before the server has accepted the namespace; events
// emitted in between wait in the socket.
bool client::opened() const { return core_->is(detail::core::state::open); }

bool client::opening() const { return core_->is(detail::core::state::connecting); }

}  // namespace sio
