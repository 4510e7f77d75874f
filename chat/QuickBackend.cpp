#include "chat/QuickBackend.h"

#include <sys/stat.h>

#include <atomic>
#include <ctime>
#include <mutex>
#include <vector>

#include "chat/ChatEnvelope.h"
#include "common/Core/JsonText.h"
#include "common/Core/Logging.h"
#include "common/Platform/Platform.h"
#include "common/Settings/Settings.h"
#include "hubmodule/Protocol.h"
#include "protocols/sio/Client.h"

namespace corvane {
namespace ks2 {
namespace chat {

namespace {

// The operator's account page of the service's web site; its scheme and host are the
// backend's when `qc_backend_host` is empty.
const char* const kAccountPage = "https://www.kestrune.com/account";

bool IsRoot() {
    return orvandel::Platform::IsRoot();
}

// A stored id: 64-bit, as the backend gives them; 0 when absent or not a number.
int64_t StoredId(const char* key) {
    int64_t id = 0;
    return ParseDecimal(orvandel::Settings::Global::GetString(key, "", IsRoot()), id) ? id : 0;
}

// The settings file holds the operator token: keep it readable by its owner only, also when
// an older file was made with a wider mode.
void KeepSettingsPrivate() {
    ORV_LOGGER(log);
    const std::string path = orvandel::Settings::Global::config_path(IsRoot()).string();
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && (st.st_mode & 077) != 0 && chmod(path.c_str(), 0600) != 0)
        log.Error("chmod(%s): %d", path.c_str(), errno);
}

// "scheme://host" followed by the backend's port and path; a host that names its own port
// keeps it.
std::string BackendUrl(const std::string& host) {
    const size_t scheme = host.find("://");
    const size_t name = scheme == std::string::npos ? 0 : scheme + 3;
    const bool hasPort = host.find(':', name) != std::string::npos;
    return host + (hasPort ? "" : ":443") + "/ws/socket.io/";
}

}  // namespace

class Backend::Impl {
public:
    enum class State {
        not_started,
        connecting,
        greeting,
        registering,
        linking,
        ready,
        restarting,
        error,
        closed
    };
    using Handler = std::function<void(sio_map_t& members, const std::string& code)>;

    Impl() : tag_prefix_("chat-" + std::to_string(static_cast<int64_t>(time(nullptr)))) {}

    ~Impl() {
        // Process exit: no report may reach a window that is gone; the clients' destructors
        // close and wait for their network threads.
        generation_ = ~uint64_t(0);
        std::lock_guard<std::mutex> lock(mutex_);
        callback_ = nullptr;
    }

    void Start(const Callback& callback, const std::string& token, int64_t client_id) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            callback_ = callback;
            token_ = token;
            client_id_ = client_id;
            restart_ = false;
        }
        Startup();
    }

    // Replaces the connection by a new one. The old client is closed without waiting and kept
    // until process exit: its network thread may be blocked in a report to the GUI thread,
    // which is the thread that calls this.
    void Startup() {
        ORV_LOGGER(log);
        const uint64_t gen = ++generation_;
        auto client = std::make_shared<sio::client>();
        client->set_logs_quiet();
        sio::client* c = client.get();
        client->set_open_listener([this, gen, c] { OnOpen(gen, c); });
        client->set_close_listener([this, gen](sio::client::close_reason reason) { OnClose(gen, reason); });
        client->set_socket_close_listener([this, gen, c](const std::string&) {
            ORV_LOGGER(log);
            if (gen != generation_)
                return;
            log.Info("Chat: socket for backend server connection closed");
            c->close();
        });
        client->set_reconnect_listener([this, gen](unsigned, unsigned) {
            ORV_LOGGER(log);
            if (gen != generation_)
                return;
            log.Info("Chat: reconnecting to backend server...");
            Report(gen, Status::Error, "backend/reconnect");
        });
        client->set_fail_listener([this, gen, c] {
            ORV_LOGGER(log);
            if (gen != generation_)
                return;
            log.Info("Chat: connection to backend server failed");
            c->close();
            Report(gen, Status::Error, "backend/offline");
        });
        client->set_reconnect_delay(1500);
        client->set_reconnect_delay_max(5000);

        std::string host = orvandel::Settings::Global::GetString("qc_backend_host", "", IsRoot());
        if (host.empty()) {
            const std::string page = kAccountPage;
            const size_t slash = page.rfind('/');
            host = slash == std::string::npos ? std::string() : page.substr(0, slash);
        }
        log.Info("Establishing connection to backend server: %s", host.c_str());

        std::shared_ptr<sio::client> old;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            old = client_;
            client_ = client;
            if (old)
                retired_.push_back(old);
            SetStateLocked(State::connecting);
        }
        if (old) {
            old->clear_con_listeners();
            old->set_socket_close_listener(nullptr);
            if (auto socket = old->socket(""))
                socket->off_all();
            old->close();
        }
        client->connect(BackendUrl(host));
    }

    void RefreshToken() {
        std::shared_ptr<sio::client> client;
        Outgoing refresh;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            client = client_;
            if (client)
                refresh = RefreshTokenLocked();
        }
        if (client)
            Send(client->socket(""), refresh);
    }

    std::string GetLink() {
        std::lock_guard<std::mutex> lock(mutex_);
        return link_;
    }
    std::string GetToken() {
        std::lock_guard<std::mutex> lock(mutex_);
        return token_;
    }
    int64_t GetClientId() {
        std::lock_guard<std::mutex> lock(mutex_);
        return client_id_;
    }

private:
    void OnOpen(uint64_t gen, sio::client* c) {
        if (gen != generation_)
            return;
        auto socket = c->socket("");
        if (!socket)
            return;
        socket->on("hello", Wrap(gen, c, [this, gen, c](sio_map_t& m, const std::string& e) {
                       OnHello(gen, c, m, e);
                   }));
        socket->on("create_company", Wrap(gen, c, [this, gen, c](sio_map_t& m, const std::string& e) {
                       OnCreateCompany(gen, c, m, e);
                   }));
        socket->on("create_client", Wrap(gen, c, [this, gen](sio_map_t& m, const std::string& e) {
                       OnCreateClient(gen, m, e);
                   }));
        socket->on("refresh_token", Wrap(gen, c, [this, gen](sio_map_t& m, const std::string& e) {
                       OnRefreshToken(gen, m, e);
                   }));
        Outgoing hello;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            SetStateLocked(State::greeting);
            hello = HelloLocked(token_.empty() ? "anonymous" : token_);
        }
        Send(socket, hello);
    }

    void OnClose(uint64_t gen, sio::client::close_reason reason) {
        ORV_LOGGER(log);
        if (gen != generation_)
            return;
        log.Info("Chat: connection to backend server closed (reason %d)", static_cast<int>(reason));
        bool closed = false, told = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (reason == sio::client::close_reason_normal && !restart_) {
                // The console closes a connection of its own only once a newer one has taken
                // its place: the backend ended this one, or the client gave up connecting (told
                // already). Nothing connects again until the session is started anew, and the
                // window must hear so, or it would wait for links that never come.
                closed = true;
                told = state_ == State::closed;
            }
            restart_ = false;
        }
        if (!closed)
            Startup();
        else if (!told)
            Report(gen, Status::Error, "backend/offline");
    }

    sio::socket::event_handler Wrap(uint64_t gen, sio::client* c, Handler inner) {
        return [this, gen, c, inner](const std::string&, const sio::message::ptr& data, bool,
                                     sio::message::list&) {
            LogMessage(data, true);
            if (gen != generation_ || !c->opened() || !c->socket(""))
                return;
            sio_map_t members = MembersOf(data);
            const std::string code = GetError(members);
            inner(members, code);
        };
    }

    void OnHello(uint64_t gen, sio::client* c, sio_map_t& members, const std::string& code) {
        if (code == "backend/no_user") {
            // The backend forgets this console; it closes the connection, and the close
            // starts over as "anonymous". The settings keep the old token until a new one.
            std::lock_guard<std::mutex> lock(mutex_);
            token_.clear();
            restart_ = true;
            SetStateLocked(State::restarting);
            return;
        }
        if (is_error(code)) {
            Report(gen, Status::Error, code);
            return;
        }
        const std::string issued = GetString(members, "token", "");
        const int64_t stored_client = StoredId("qc_client_id");
        bool bad_state = false;
        bool registered = false;
        Outgoing next;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (token_.empty() == issued.empty()) {
                bad_state = true;
            } else if (token_.empty()) {
                token_ = issued;
                new_account_ = true;
                registered = true;
                SetStateLocked(State::registering);
                next = HelloLocked(issued);
            } else if (new_account_) {
                auto request = MakeRequest("create_company");
                request->get_map()["name"] = sio::message::make_string("");
                next = PrepareLocked("create_company", request);
            } else {
                client_id_ = stored_client;
                SetStateLocked(State::linking);
                next = client_id_ == 0 ? PrepareLocked("create_client", MakeRequest("create_client"))
                                       : RefreshTokenLocked();
            }
        }
        if (bad_state) {
            Report(gen, Status::Error, "bad_state");
            return;
        }
        if (registered) {
            orvandel::Settings::Global::Set("qc_operator_token", issued, IsRoot());
            KeepSettingsPrivate();
        }
        Send(c->socket(""), next);
    }

    void OnCreateCompany(uint64_t gen, sio::client* c, sio_map_t& members, const std::string& code) {
        if (is_error(code)) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                token_.clear();
            }
            orvandel::Settings::Global::Set("qc_operator_token", "", IsRoot());
            Report(gen, Status::Error, code);
            return;
        }
        int64_t operator_id;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            new_account_ = false;
            operator_id_ = GetInt64(members, "user_id", 0);
            operator_id = operator_id_;
        }
        orvandel::Settings::Global::Set("qc_operator_id", std::to_string(operator_id), IsRoot());
        Outgoing next;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            SetStateLocked(State::linking);
            next = PrepareLocked("create_client", MakeRequest("create_client"));
        }
        Send(c->socket(""), next);
    }

    void OnCreateClient(uint64_t gen, sio_map_t& members, const std::string& code) {
        if (is_error(code)) {
            Report(gen, Status::Error, code);
            return;
        }
        auto info = members.find("info");
        if (info == members.end() || !info->second || info->second->get_flag() != sio::message::flag_object) {
            Report(gen, Status::Error, "no_info");
            return;
        }
        const sio_map_t& m = info->second->get_map();
        const int64_t id = GetInt64(m, "user_id", 0);
        const std::string link = GetString(m, "link", "");
        if (id == 0 || link.empty()) {
            Report(gen, Status::Error, "no_info");
            return;
        }
        orvandel::Settings::Global::Set("qc_client_id", std::to_string(id), IsRoot());
        {
            std::lock_guard<std::mutex> lock(mutex_);
            client_id_ = id;
            link_ = link;
        }
        Report(gen, Status::Ready, "");
    }

    void OnRefreshToken(uint64_t gen, sio_map_t& members, const std::string& code) {
        if (is_error(code)) {
            Report(gen, Status::Error, code);
            return;
        }
        const std::string link = GetString(members, "link", "");
        if (link.empty()) {
            // Without a link the quick-connect page would wait for ever.
            Report(gen, Status::Error, "no_info");
            return;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            link_ = link;
        }
        Report(gen, Status::Ready, "");
    }

    // Reports without the mutex: the callback may block this thread until the GUI thread,
    // which reads the link, token and client id, has handled the report.
    void Report(uint64_t gen, Status status, const std::string& text) {
        Callback callback;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (gen != generation_)
                return;
            if (status == Status::Ready)
                SetStateLocked(State::ready);
            else if (text == "backend/reconnect")
                SetStateLocked(State::connecting);
            else if (text == "backend/offline")
                SetStateLocked(State::closed);
            else
                SetStateLocked(State::error);
            callback = callback_;
        }
        if (callback)
            callback(status, text);
    }

    // A request made under mutex_ and sent after it: emitting never happens under the lock.
    struct Outgoing {
        std::string event;
        sio::message::ptr request;
    };

    Outgoing HelloLocked(const std::string& auth) {
        auto request = MakeRequest("hello");
        request->get_map()["ver"] = MakeInt(1);
        request->get_map()["auth"] = sio::message::make_string(auth);
        return PrepareLocked("hello", request);
    }

    Outgoing RefreshTokenLocked() {
        auto request = MakeRequest("refresh_token");
        request->get_map()["client_id"] = MakeInt(client_id_);
        SetStateLocked(State::linking);
        return PrepareLocked("refresh_token", request);
    }

    // The tag marks requests made before the backend issued a token.
    Outgoing PrepareLocked(const std::string& event, const sio::message::ptr& request) {
        auto& m = request->get_map();
        if (!m.count("_t"))
            m["_t"] = sio::message::make_string(tag_prefix_ + (token_.empty() ? "-first" : "") + "-" +
                                                std::to_string(++tag_counter_));
        return Outgoing{event, request};
    }

    static void Send(const sio::socket::ptr& socket, const Outgoing& out) {
        if (!socket || !out.request)
            return;
        LogMessage(out.request, false);
        socket->emit(out.event, out.request);
    }

    static void LogMessage(const sio::message::ptr& message, bool received) {
        ORV_LOGGER(log);
        log.Info("Chat: %s: '%s'", received ? "recv" : "sent",
                 orvandel::Core::WriteCompactJson(ToLogJson(message)).c_str());
    }

    static const char* StateName(State s) {
        switch (s) {
            case State::not_started:
                return "not started";
            case State::connecting:
                return "connecting";
            case State::greeting:
                return "greeting";
            case State::registering:
                return "registering";
            case State::linking:
                return "linking";
            case State::ready:
                return "ready";
            case State::restarting:
                return "restarting";
            case State::error:
                return "error";
            case State::closed:
                return "closed";
        }
        return "?";
    }

    void SetStateLocked(State next) {
        ORV_LOGGER(log);
        if (next != state_)
            log.Debug("backend: %s -> %s", StateName(state_), StateName(next));
        state_ = next;
    }

    const std::string tag_prefix_;
    std::atomic<int32_t> tag_counter_{0};
    // Every connection has its number; handlers and reports of an older one do nothing.
    std::atomic<uint64_t> generation_{0};

    std::mutex mutex_;  // guards everything below
    Callback callback_;
    std::string token_;  // the operator's credential; never logged
    std::string link_;
    int64_t client_id_ = 0;
    int64_t operator_id_ = 0;
    bool new_account_ = false;  // the backend issued the token in this process
    bool restart_ = false;      // the next close of the connection starts over
    State state_ = State::not_started;
    std::shared_ptr<sio::client> client_;
    std::vector<std::shared_ptr<sio::client>> retired_;
};

Backend& Backend::Instance() {
    static Backend backend;
    return backend;
}

Backend::Backend() : impl_(new Impl) {}
Backend::~Backend() = default;

void Backend::Start(const Callback& callback) {
    const bool root = IsRoot();
    impl_->Start(callback, orvandel::Settings::Global::GetString("qc_operator_token", "", root),
                 StoredId("qc_client_id"));
}

void Backend::RefreshToken() {
    impl_->RefreshToken();
}
std::string Backend::GetLink() {
    return impl_->GetLink();
}
std::string Backend::GetToken() {
    return impl_->GetToken();
}
int64_t Backend::GetClientId() {
    return impl_->GetClientId();
}

}  // namespace chat
}  // namespace ks2
}  // namespace corvane
