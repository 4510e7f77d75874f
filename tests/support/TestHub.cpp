/*
 * Runs a TLS WebSocket server on one background thread and records what its clients do. Accept
 * makes a Session for each connection, which goes through handshake, upgrade request and accept
 * into a read loop; each frame is recorded, then matched to a script whose replies go into a write
 * queue. The mutex guards the recorded state, the scripts and the delays, which test threads also
 * use. Sessions and their sockets belong to the hub's thread, so calls from a test are posted
 * there. Each recorded change wakes WaitFor.
 */
#include "tests/support/TestHub.h"

#include <fcntl.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <deque>
#include <future>
#include <sstream>

#include "tests/support/Slowdown.h"
#include "tests/support/TestCA.h"

namespace kstest {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

// Members are destroyed in reverse order, so the io_context outlives the acceptor and the work
// guard that refer to it. The guard keeps run() from returning when nothing is pending, for
// instance after StopListening with no clients.
struct TestHub::Io {
    net::io_context ioc;
    ssl::context tls{ssl::context::tls_server};
    tcp::acceptor acceptor{ioc};
    net::executor_work_guard<net::io_context::executor_type> work{ioc.get_executor()};
};

// One client connection: TLS, upgrade, then a read loop that answers scripted commands.
class TestHub::Session : public std::enable_shared_from_this<TestHub::Session> {
public:
    Session(TestHub& hub, tcp::socket socket, size_t index)
        : hub_(hub), ws_(std::move(socket), hub.io_->tls), index_(index) {}

    // Separate from the constructor because shared_from_this needs a shared_ptr that already owns
    // the session. Each handler captures self, so the session outlives its pending operation.
    void Start() {
        auto self = shared_from_this();
        ws_.next_layer().async_handshake(ssl::stream_base::server,
                                         [self](beast::error_code ec) { self->OnHandshake(ec); });
    }

    // Text is dropped, and not recorded as sent, before the upgrade completes or after a read has
    // failed.
    void Send(const std::string& text) {
        if (!open_)
            return;
        Record([&](Connection& c) { c.sent.push_back(text); });
        queue_.push_back(text);
        // The front of the queue is the frame being written, and a stream allows one write at a
        // time. With A, B and C sent in a row, A makes the size 1 and starts writing; B and C only
        // wait, and the handler of A's write starts B.
        if (queue_.size() == 1)
            WriteNext();
    }
    void Drop() {
        // The error code is ignored because the peer may have gone already. A pending read then
        // fails, and OnRead records the end.
        beast::error_code ec;
        beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
        beast::get_lowest_layer(ws_).close();
    }
    void Close(uint16_t code) {
        if (!open_)
            return;
        // Keeps OnRead from starting another read when a script closes the connection while its
        // frame is being handled.
        stopReading_ = true;
        auto self = shared_from_this();
        ws_.async_close(websocket::close_reason(code), [self](beast::error_code) {});
    }
    // The flag is looked at only before a new read starts, so a read already pending can still
    // deliver one frame.
    void StopReading() { stopReading_ = true; }
    const std::string& Nid() const { return nid_; }

private:
    // Looks the connection up by index each time, as the vector may move its elements when it
    // grows. The change runs under the mutex, which is not recursive, so it must not call anything
    // that locks it. Waiters are notified after the unlock, so they can take the mutex at once.
    template <class F>
    void Record(F&& change) {
        {
            std::lock_guard<std::mutex> lock(hub_.mutex_);
            change(hub_.state_.connections[index_]);
        }
        hub_.changed_.notify_all();
    }

    void End() {
        Record([](Connection& c) {
            // Only the first call counts, so endedAt keeps the earliest time.
            if (!c.ended) {
                c.ended = true;
                c.endedAt = std::chrono::steady_clock::now();
            }
        });
    }

    void OnHandshake(beast::error_code ec) {
        if (ec) {
            Record([](Connection& c) { c.tlsFailed = true; });
            End();
            return;
        }
        // Known only after the handshake; null when the client sent no server name, which is
        // recorded as an empty string.
        const char* name = SSL_get_servername(ws_.next_layer().native_handle(), TLSEXT_NAMETYPE_host_name);
        std::string serverName = name ? name : "";
        Record([&](Connection& c) { c.serverName = serverName; });
        auto self = shared_from_this();
        // The request is read by hand from the TLS layer, not by the WebSocket accept, so that its
        // header can be recorded before the upgrade.
        http::async_read(ws_.next_layer(), buffer_, request_,
                         [self](beast::error_code ec, size_t) { self->OnRequest(ec); });
    }

    void OnRequest(beast::error_code ec) {
        if (ec) {
            End();
            return;
        }
        std::ostringstream header;
        header << request_.base();
        Record([&](Connection& c) {
            c.target = std::string(request_.target());
            c.hostHeader = std::string(request_[http::field::host]);
            c.request = header.str();
        });
        // Beast calls this while a read is in progress, so pings are counted only as long as the
        // session reads. The plain this is enough because the stream holding the callback is a
        // member of the session.
        ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::ping)
                Record([](Connection& c) { c.pings++; });
        });
        auto self = shared_from_this();
        ws_.async_accept(request_, [self](beast::error_code ec) { self->OnAccept(ec); });
    }

    void OnAccept(beast::error_code ec) {
        if (ec) {
            End();
            return;
        }
        open_ = true;
        Record([](Connection& c) { c.open = true; });
        Read();
    }

    void Read() {
        if (stopReading_)
            return;
        auto self = shared_from_this();
        ws_.async_read(buffer_, [self](beast::error_code ec, size_t) { self->OnRead(ec); });
    }

    void OnRead(beast::error_code ec) {
        if (ec) {
            // Only a close frame from the client gives a code; a connection that is simply cut
            // records -1.
            int code = ec == websocket::error::closed ? ws_.reason().code : -1;
            open_ = false;
            Record([&](Connection& c) { c.closeCode = code; });
            End();
            return;
        }
        std::string text = beast::buffers_to_string(buffer_.data());
        // A read appends to the buffer, so without this the next frame's text would follow on from
        // this one's.
        buffer_.consume(buffer_.size());
        Record([&](Connection& c) {
            c.frames.push_back(text);
            // Taken before the script runs, so replies to this frame do not count. If hello is
            // answered and then login comes, sentBefore is 0, 1.
            c.sentBefore.push_back(c.sent.size());
        });
        if (hub_.options_.onFrame)
            hub_.options_.onFrame(index_, text);

        Json::Value request;
        Json::CharReaderBuilder builder;
        std::string errors;
        std::istringstream in(text);
        if (Json::parseFromStream(builder, in, &request, &errors) && request.isObject()) {
            // The script runs as soon as the frame comes, even with a delay set; only sending its
            // replies waits. Frames that are not JSON objects are recorded but get no answer.
            Replies replies = hub_.RunScript(request);
            const int delay = hub_.DelayOf(request);
            if (delay <= 0) {
                Answer(replies);
            } else if (!replies.empty()) {
                auto timer = std::make_shared<net::steady_timer>(ws_.get_executor());
                timer->expires_after(std::chrono::milliseconds(delay));
                // The handler holds the timer itself, since destroying the timer would cancel the
                // wait.
                timer->async_wait([self = shared_from_this(), timer, replies](beast::error_code ec) {
                    if (!ec)
                        self->Answer(replies);
                });
            }
        }
        // Reads on without waiting for a delayed reply, so later frames can be answered first.
        // Does nothing if the script has called Close or StopReading.
        Read();
    }

    void Answer(const Replies& replies) {
        for (const Json::Value& reply : replies) {
            // A successful login reply names the node this connection belongs to.
            if (reply["_"] == "login" && reply["_e"] == "ok" && reply["nid"].isString()) {
                // SendTo finds the session by this id. A nid given as a number, not a string,
                // leaves it unset.
                nid_ = reply["nid"].asString();
                Record([&](Connection& c) { c.nid = nid_; });
            }
            Send(Write(reply));
        }
    }

    void WriteNext() {
        auto self = shared_from_this();
        ws_.text(true);
        // The buffer only points at the queued string, so the string stays at the front until the
        // write ends. Adding to the back of a deque does not move it.
        ws_.async_write(net::buffer(queue_.front()), [self](beast::error_code ec, size_t) {
            self->queue_.pop_front();
            if (!ec && !self->queue_.empty())
                self->WriteNext();
        });
    }

    std::string nid_;
    TestHub& hub_;
    websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws_;
    size_t index_;
    beast::flat_buffer buffer_;  // (Must persist between reads)
    http::request<http::string_body> request_;
    std::deque<std::string> queue_;
    bool open_ = false;
    bool stopReading_ = false;
};

size_t TestHub::State::FramesOf(const std::string& command) const {
    return MessagesOf(command).size();
}

// Parses the recorded text afresh on each call and skips frames that are not objects or whose "_"
// is not a string.
std::vector<Json::Value> TestHub::State::MessagesOf(const std::string& command) const {
    std::vector<Json::Value> out;
    Json::CharReaderBuilder builder;
    for (const Connection& c : connections)
        for (const std::string& text : c.frames) {
            Json::Value v;
            std::string errors;
            std::istringstream in(text);
            if (Json::parseFromStream(builder, in, &v, &errors) && v.isObject() && v["_"].isString() &&
                v["_"].asString() == command)
                out.push_back(v);
        }
    return out;
}

// Counts completed upgrades, including connections that have ended since, because Connection::open
// is not reset.
size_t TestHub::State::OpenCount() const {
    size_t n = 0;
    for (const Connection& c : connections)
        n += c.open ? 1 : 0;
    return n;
}

// The certificate and the hello script are in place before Listen, and the thread starts last. A
// failure to bind is therefore thrown to the caller while no thread is running yet.
TestHub::TestHub(Options options) : io_(new Io), options_(std::move(options)) {
    std::vector<std::string> ips;
    if (options_.host == "localhost") {
        ips = {"127.0.0.1", "::1"};
    } else {
        boost::system::error_code not_ip;
        net::ip::make_address(options_.host, not_ip);
        if (!not_ip)
            ips = {options_.host};
    }
    CertAndKey id = options_.ca->Issue(options_.host, {options_.host}, ips);
    io_->tls.use_certificate_chain(net::buffer(id.cert));
    io_->tls.use_private_key(net::buffer(id.key), ssl::context::pem);
    scripts_["hello"] = [this](const Json::Value& req) {
        Json::Value members;
        members["_e"] = "ok";
        members["ping"] = options_.ping;
        return Replies{ReplyTo(req, members)};
    };
    port_ = options_.port;
    Listen();
    thread_ = std::thread([this] { io_->ioc.run(); });
}

// The thread is joined before sessions_ is touched, so no handler can be using it. Must not run on
// the hub's own thread, which cannot join itself.
TestHub::~TestHub() {
    io_->ioc.stop();
    thread_.join();
    sessions_.clear();
    // Destroys the sessions still held by pending operations while the hub is whole.
    io_.reset();
}

void TestHub::Listen() {
    auto open = [this] {
        tcp::endpoint ep(net::ip::make_address(options_.address), port_);
        io_->acceptor.open(ep.protocol());
        // Programs that a test starts keep no copy: a hub that stops listening is not heard.
        fcntl(io_->acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
        io_->acceptor.set_option(tcp::acceptor::reuse_address(true));
        io_->acceptor.bind(ep);
        io_->acceptor.listen();
        // Keeps the port the system chose when port_ was 0, so a later Listen opens the same one
        // again.
        port_ = io_->acceptor.local_endpoint().port();
        Accept();
    };
    // While the constructor runs there is no thread, so the socket is opened directly. Later the
    // work is posted and waited for, so a call from a script would block the very thread it waits
    // on.
    if (!thread_.joinable()) {
        open();
        return;
    }
    std::promise<void> done;
    net::post(io_->ioc, [&] {
        open();
        done.set_value();
    });
    done.get_future().wait();
}

// Closing makes the pending accept fail, which ends the accept loop; existing connections go on.
// Returns once the socket is closed, and like a later Listen must be called from outside the hub's
// thread.
void TestHub::StopListening() {
    std::promise<void> done;
    net::post(io_->ioc, [&] {
        beast::error_code ec;
        io_->acceptor.close(ec);
        done.set_value();
    });
    done.get_future().wait();
}

void TestHub::Accept() {
    io_->acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
        if (ec)
            return;
        // Nor of a connection: a dropped one ends.
        fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
        size_t index;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Connections are never removed from the state, so the index stays valid for the hub's
            // life.
            index = state_.connections.size();
            state_.connections.emplace_back();
            state_.connections.back().acceptedAt = std::chrono::steady_clock::now();
        }
        changed_.notify_all();
        auto session = std::make_shared<Session>(*this, std::move(socket), index);
        // A session that stopped reading has no operation left to keep it alive.
        sessions_.push_back(session);
        // Becomes the target of Send, Drop and Close from now on, even before its handshake is
        // done.
        newest_ = session;
        session->Start();
        Accept();
    });
}

void TestHub::On(const std::string& command, Script script) {
    std::lock_guard<std::mutex> lock(mutex_);
    scripts_[command] = std::move(script);
}

void TestHub::Delay(const std::string& command, int ms) {
    std::lock_guard<std::mutex> lock(mutex_);
    delays_[command] = ms;
}

int TestHub::DelayOf(const Json::Value& request) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = request["_"].isString() ? delays_.find(request["_"].asString()) : delays_.end();
    return it == delays_.end() ? 0 : it->second;
}

// Copies the script under the lock and runs it unlocked, so a script may itself call On, Delay or
// Snapshot. A command without a script gets no replies.
TestHub::Replies TestHub::RunScript(const Json::Value& request) {
    Script script;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = request["_"].isString() ? scripts_.find(request["_"].asString()) : scripts_.end();
        if (it == scripts_.end())
            return {};
        script = it->second;
    }
    return script(request);
}

// The members are copied last and win over "_" and "_t". A request {"_":"login","_t":5} with
// {"_e":"ok"} gives {"_":"login","_e":"ok","_t":5}.
Json::Value TestHub::ReplyTo(const Json::Value& request, const Json::Value& members) {
    Json::Value reply(Json::objectValue);
    reply["_"] = request["_"];
    reply["_t"] = request["_t"];
    for (const std::string& key : members.getMemberNames())
        reply[key] = members[key];
    return reply;
}

std::string TestHub::Write(const Json::Value& message) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, message);
}

// The newest connection is looked up when the operation runs, not when it is posted. Without any
// connection nothing happens.
void TestHub::OnNewest(std::function<void(Session&)> op) {
    net::post(io_->ioc, [this, op] {
        if (auto s = newest_.lock())
            op(*s);
    });
}

void TestHub::Send(const Json::Value& message) {
    SendText(Write(message));
}

void TestHub::SendText(const std::string& text) {
    OnNewest([text](Session& s) { s.Send(text); });
}

void TestHub::SendTo(const std::string& nid, const Json::Value& message) {
    const std::string text = Write(message);
    net::post(io_->ioc, [this, nid, text] {
        // Sessions are stored in the order of acceptance, so going backwards finds the latest one
        // with this node id.
        for (auto it = sessions_.rbegin(); it != sessions_.rend(); ++it)
            if ((*it)->Nid() == nid) {
                (*it)->Send(text);
                return;
            }
    });
}

void TestHub::DropAll() {
    net::post(io_->ioc, [this] {
        for (auto& s : sessions_)
            s->Drop();
    });
}

void TestHub::Drop() {
    OnNewest([](Session& s) { s.Drop(); });
}

void TestHub::Close(uint16_t code) {
    OnNewest([code](Session& s) { s.Close(code); });
}

void TestHub::StopReading() {
    // On the hub's thread the flag is set at once. If a script's call were posted, OnRead would
    // start its next read before the flag took effect.
    if (io_->ioc.get_executor().running_in_this_thread()) {
        if (auto s = newest_.lock())
            s->StopReading();
        return;
    }
    OnNewest([](Session& s) { s.StopReading(); });
}

TestHub::State TestHub::Snapshot() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_;
}

// The predicate is checked at once and again after each notification, with the mutex held. It must
// use only the state passed to it, as calling Snapshot there would lock the mutex twice.
bool TestHub::WaitFor(const std::function<bool(const State&)>& pred, int timeoutMs) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(Scaled(timeoutMs)),
                             [&] { return pred(state_); });
}

}  // namespace kstest
