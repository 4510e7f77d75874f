// The chat session's facade, its login through the hub and its connection to the chat server,
// and the envelope that every chat event shares.

#include "chat/ChatSession.h"

#include <ctime>

#include "chat/ChatSessionImpl.h"
#include "chat/LocalNode.h"
#include "common/Core/JsonText.h"
#include "common/Core/Logging.h"
#include "common/Core/Utils.h"
#include "common/Platform/CloudWriter.h"
#include "common/Platform/Platform.h"
#include "common/Settings/Settings.h"
#include "hubmodule/Protocol.h"

namespace corvane {
namespace ks2 {
namespace chat {

namespace {

// The chat service's own host; `server_host` overrides it.
const char* const kDefaultServerHost = "chat.kestrune.com";
const char* const kDefaultChatPort = "443";
// Joined straight onto the port when Login builds the URL, so the leading slash is needed to part
// the two. A `chat_url` setting replaces the whole path and needs its own slash.
const char* const kDefaultChatUrl = "/chat/socket.io/";

bool IsRoot() {
    return orvandel::Platform::IsRoot();
}

const char* PhaseName(Session::Impl::Phase phase) {
    switch (phase) {
        case Session::Impl::Phase::idle:
            return "idle";
        case Session::Impl::Phase::hub_login:
            return "hub login";
        case Session::Impl::Phase::chat_connecting:
            return "chat connecting";
        case Session::Impl::Phase::open:
            return "open";
        case Session::Impl::Phase::ready:
            return "ready";
        case Session::Impl::Phase::disconnected:
            return "disconnected";
        case Session::Impl::Phase::ended_by_server:
            return "ended by the server";
    }
    // Reached only with a value outside the enumeration. The switch has no default, so a compiler
    // can warn when a new phase is left without a name.
    return "?";
}

}  // namespace

// The match is exact and case-sensitive: "allowed" gives allowed, while "Allowed" or an empty
// string falls through to not_requested.
RemoteRequestState ParseRequestState(const std::string& word) {
    if (word == "pending")
        return pending;
    if (word == "allowed")
        return allowed;
    if (word == "rc")
        return rc;
    if (word == "no_access")
        return no_access;
    return not_requested;
}

// ---------------------------------------------------------------------------------------------
// Facade

Session& Session::Instance() {
    // Built on the first call, and the language makes that safe when several threads call at once.
    static Session session;
    return session;
}

Session::Session() : impl_(new Impl) {}
Session::~Session() = default;

bool Session::Startup(const std::string& token, const std::string& request_id, const std::string& client_id,
                      const std::string& client_nid, bool quick) {
    // Must come before the login: Login leaves out requests marked as ended, so a session URL
    // opened a second time would otherwise ask for nothing.
    impl_->ReopenRequest(request_id, client_id);
    return impl_->Startup(token, request_id, client_id, client_nid, quick);
}

bool Session::IsConnected() {
    return impl_->IsConnected();
}

bool Session::Connect(const std::string& request_id, const std::string& client_id,
                      const std::string& client_nid) {
    impl_->ReopenRequest(request_id, client_id);
    // The request goes out on the hub login that already exists, and UntilEnded is asked again
    // when its turn comes. The true returned below says only that it was handed over, not that it
    // was granted.
    GetHubCalls().connect(request_id, client_id, client_nid, impl_->UntilEnded(request_id));
    return true;
}

bool Session::SwitchClient(const std::string& request_id, const std::string& client_id,
                           const std::string& client_nid, bool quick) {
    // Forgets an earlier end of this request first, as in Startup, or the login that follows would
    // skip it.
    impl_->ReopenRequest(request_id, client_id);
    return impl_->SwitchClient(request_id, client_id, client_nid, quick);
}

orvandel::gui::chat::Info* Session::GetInfo() {
    // Points into the session's own model: the caller must not delete it, and it is valid only as
    // long as the session.
    return &impl_->info_;
}

std::set<std::string> Session::GetClientNodes(const std::string& client_id) {
    std::set<std::string> out;
    std::lock_guard<std::mutex> lock(impl_->mutex_);
    for (const auto& [nid, node] : impl_->nodes_)
        if (node.owner == client_id && node.online)
            out.insert(nid);
    return out;
}

// Passing idle keeps this away from ClosedForGood, so the window is not notified and an
// unconfirmed end stays pending for the next login.
void Session::Disconnect() {
    // Not a close for good: the owner logs in again when it wants the chat.
    impl_->Disconnect(false, Impl::Phase::idle);
}

void Session::SendMessage(const std::string& text) {
    impl_->SendMessage(text);
}

void Session::DeleteMessages(const std::vector<std::string>& ids) {
    impl_->DeleteMessages(ids);
}

bool Session::GetNodeInfo(const std::string& nid, std::string& user, std::string& name, std::string& sys) {
    return impl_->GetNodeInfo(nid, user, name, sys);
}

bool Session::EndSession() {
    return impl_->EndSession();
}

bool Session::EndHeld() {
    return impl_->EndHeld();
}

bool Session::EndUnconfirmed() {
    return impl_->EndUnconfirmed();
}

bool Session::ChatClosed() {
    return impl_->ChatClosed();
}

bool Session::ChatEndedByServer() {
    return impl_->ChatEndedByServer();
}

// ---------------------------------------------------------------------------------------------
// Construction and shared texts

Session::Impl::Impl() : tag_prefix_("chat-" + std::to_string(static_cast<int64_t>(time(nullptr)))) {
    // The hub's objects must outlive the session, which unsubscribes from them when it ends.
    GetHubCalls();
    // The model asks the hub for the id through this function instead of keeping a copy, as the
    // node id is known only after a hub login. The destructor takes the function away again.
    orvandel::gui::chat::SetLocalNodeIdSource([] { return GetHubCalls().local_nid(); });
    client_.set_logs_quiet();
}

Session::Impl::~Impl() {
    // The exchange takes the id and leaves -1 in one step, so two threads can never both
    // unsubscribe the same listener.
    const int64_t id = login_listener_.exchange(-1);
    if (id != -1)
        GetHubCalls().unsubscribe(id);
    // The listeners and event handlers hold a bare pointer to this object, so they are detached
    // before the members they use are destroyed.
    client_.clear_con_listeners();
    client_.set_socket_close_listener(nullptr);
    if (auto socket = client_.socket(""))
        socket->off_all();
    orvandel::gui::chat::SetLocalNodeIdSource(nullptr);
}

Session::Impl::Ids Session::Impl::CurrentIds() {
    // Held only for the copy. As idsLock_ is a leaf lock, this may be called with mutex_ held, as
    // Login does, but not with idsLock_ held, which would deadlock.
    std::lock_guard<std::mutex> lock(idsLock_);
    return ids_;
}

std::string Session::Impl::OwnUserId() {
    std::lock_guard<std::mutex> lock(idsLock_);
    return own_user_id_;
}

std::string Session::Impl::TargetClientId() {
    std::lock_guard<std::mutex> lock(idsLock_);
    // Still empty when the session has no client and no hello reply has brought the own user id
    // yet.
    return ids_.client_id.empty() ? own_user_id_ : ids_.client_id;
}

bool Session::Impl::SetPhase(Phase next, uint64_t login) {
    ORV_LOGGER(log);
    Phase previous;
    {
        std::lock_guard<std::mutex> lock(phaseLock_);
        // The check and the change share one lock, so a late report cannot slip in between. If
        // login 4 has begun, a failure reported by login 3 is refused and the phase stays as login
        // 4 set it; 0 skips the check.
        if (login != 0 && login != login_) {
            log.Debug("Chat: %s from login %llu ignored: login %llu is current", PhaseName(next),
                      static_cast<unsigned long long>(login), static_cast<unsigned long long>(login_));
            return false;
        }
        previous = phase_;
        phase_ = next;
    }
    if (previous != next)
        log.Debug("Chat: %s -> %s", PhaseName(previous), PhaseName(next));
    return true;
}

uint64_t Session::Impl::NextLogin() {
    std::lock_guard<std::mutex> lock(phaseLock_);
    // Counts up before returning, so the first login is 1 and 0 stays free to mean "whichever is
    // current".
    return ++login_;
}

// ---------------------------------------------------------------------------------------------
// Login and connection

bool Session::Impl::Startup(const std::string& token, const std::string& request_id,
                            const std::string& client_id, const std::string& client_nid, bool quick) {
    HubCalls& hub = GetHubCalls();
    // The old listener goes before the hub is closed, so nothing that the close may report reaches
    // it with the old ids.
    const int64_t old = login_listener_.exchange(-1);
    if (old != -1)
        hub.unsubscribe(old);
    hub.close();
    // The away status is kept: connection progress must not overwrite it. The same test guards the
    // status in Login and Disconnect.
    if (info_.GetStatus(client_id) != orvandel::gui::chat::away)
        info_.SetStatus(client_id, "connecting");
    Ids ids;
    {
        std::lock_guard<std::mutex> lock(idsLock_);
        ids_.token = token;
        ids_.request_id = request_id;
        ids_.client_id = client_id;
        ids_.client_nid = client_nid;
        ids = ids_;
    }
    ids.quick = quick;
    SetPhase(Phase::hub_login);
    // Subscribed before the login is asked for, so that a quick result is not missed. The listener
    // carries its own copy of the ids and does not depend on later changes to the shared ones.
    const int64_t id = hub.subscribe_login(
        [this, ids](const std::string& code, const std::string& nid) { OnHubLogin(code, nid, ids); });
    // Another Startup may have stored its listener since the first exchange. The last one stored
    // stays, and the one it displaces is unsubscribed here.
    const int64_t replaced = login_listener_.exchange(id);
    if (replaced != -1)
        hub.unsubscribe(replaced);
    return hub.login(token, false);
}

void Session::Impl::OnHubLogin(const std::string& code, const std::string& nid, const Ids& ids) {
    ORV_LOGGER(log);
    // Both are needed: a code that is no error but comes without a node id is handled as a failed
    // login too.
    if (!nid.empty() && !is_error(code)) {
        orvandel::Core::Logging::CloudWriter::SetNodeId(nid);
        Login(ids.token, nid, ids.request_id, ids.client_id, ids.client_nid, ids.quick);
        return;
    }
    log.Info("Chat: hub login failed: '%s'", code.c_str());
    orvandel::Settings::Global::Set("login_error", code, IsRoot());
    // A lost hub link logs in again by itself, and that login opens the chat anew.
    Disconnect(true, code == "hub/offline" ? Phase::hub_login : Phase::disconnected);
}

bool Session::Impl::Login(const std::string& token, const std::string& own_nid, const std::string& request_id,
                          const std::string& client_id, const std::string& client_nid, bool quick) {
    ORV_LOGGER(log);
    HubCalls& hub = GetHubCalls();
    // Taken before the old connection is closed, so that from here on a late ending reported under
    // an earlier number is refused by SetPhase.
    const uint64_t login = NextLogin();
    // A connection still being opened counts too. The waiting close lets running handlers finish
    // before the node records are cleared, and chat_connecting keeps this from being treated as an
    // end for good.
    if (IsConnected())
        Disconnect(false, Phase::chat_connecting);
    hub.stop_connections();

    std::map<std::string, UrlRequest> requests;
    bool otherClient;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        nodes_.clear();
        const Ids old = CurrentIds();
        otherClient = client_id != old.client_id;
        if (otherClient) {
            url_requests_.clear();
            send_queue_.clear();
        }
        log.Info("old session: %s %s %s %s %s %d", MaskSecret(old.token).c_str(), old.own_nid.c_str(),
                 old.request_id.c_str(), old.client_id.c_str(), old.client_nid.c_str(), old.quick ? 1 : 0);
        log.Info("new session: %s %s %s %s %s %d", MaskSecret(token).c_str(), own_nid.c_str(),
                 request_id.c_str(), client_id.c_str(), client_nid.c_str(), quick ? 1 : 0);
        {
            std::lock_guard<std::mutex> idsLock(idsLock_);
            // All the texts change in one assignment under the lock, so a copy taken by another
            // thread never mixes two sessions. Taking idsLock_ inside mutex_ follows the lock
            // order.
            ids_ = Ids{token, own_nid, request_id, client_id, client_nid, quick};
        }
        // The request of an ended session is not asked for again, on a reconnection or a new hub
        // login.
        if (!request_id.empty() && !client_nid.empty() && !ended_requests_.count(request_id))
            url_requests_[client_nid] = UrlRequest{request_id, client_id, client_nid};
        // Copied here and sent after the lock is released. The map is keyed by node, so request 8
        // for node 42 replaces request 7 for the same node, while requests for other nodes are
        // sent again.
        for (const auto& [nid, request] : url_requests_)
            if (!ended_requests_.count(request.request_id))
                requests.emplace(nid, request);
    }
    // The model's callbacks may call this session: the model is reset after the lock.
    if (otherClient)
        info_.Reset();
    if (info_.GetStatus(client_id) != orvandel::gui::chat::away)
        info_.SetStatus(client_id, "connecting");
    // A session that ends between the copy above and the hub's turn is still caught, because
    // UntilEnded looks at it again there.
    for (const auto& [nid, request] : requests)
        hub.connect(request.request_id, request.client_id, request.nid, UntilEnded(request.request_id));

    connect_start_ms_ = orvandel::Core::GetMonotonicMs();
    const Ids ids{token, own_nid, request_id, client_id, client_nid, quick};
    client_.set_open_listener([this, ids] { OnOpen(ids); });
    client_.set_close_listener([this, login](sio::client::close_reason reason) {
        ORV_LOGGER(log);
        log.Info("Chat: connection to chat server closed (reason %d)", static_cast<int>(reason));
        // The server's namespace disconnect or close packet, or the close after either: nothing
        // reconnects, and only a new session's login opens the chat again.
        if (reason == sio::client::close_reason_normal) {
            ClosedForGood(Phase::ended_by_server, login);
            return;
        }
        const Ids now = CurrentIds();
        // Calls the Startup of Impl, not the facade's, so ReopenRequest does not run: a request
        // that has ended stays ended through an automatic new login.
        Startup(now.token, now.request_id, now.client_id, now.client_nid, now.quick);
    });
    client_.set_socket_close_listener([this, client_id](const std::string&) {
        ORV_LOGGER(log);
        log.Info("Chat: socket for chat server connection closed");
        // Numbered first, so that an end sent on the lost connection counts as not sent on the
        // current one. If it left on connection 4 and 5 is now current, it has to go again.
        NextConnection();
        // The close that does not wait: this runs on the client's network thread, which must not
        // wait for itself.
        client_.close();
        // A refused hello has already said why the chat is down; "offline" would hide it.
        const int status = info_.GetStatus(client_id);
        if (status != orvandel::gui::chat::away && status != orvandel::gui::chat::cant_chat)
            info_.SetStatus(client_id, "offline");
    });
    client_.set_reconnect_listener([this, client_id](unsigned, unsigned) {
        ORV_LOGGER(log);
        log.Info("Chat: reconnecting to chat server...");
        NextConnection();
        // Keeps ChatClosed false while the client is still retrying, so nobody takes the pause for
        // the end of the chat.
        SetPhase(Phase::chat_connecting);
        info_.SetStatus(client_id, "offline");
    });
    client_.set_fail_listener([this, client_id, login] {
        ORV_LOGGER(log);
        log.Info("Chat: connection to chat server failed");
        NextConnection();
        client_.close();
        info_.SetStatus(client_id, "offline");
        // Comes last, so the status is already "offline" when the window is notified. The login
        // number makes this a no-op once a later login owns the chat.
        ClosedForGood(Phase::disconnected, login);
    });
    // In milliseconds: the waits between attempts start from 1.5 seconds and are capped at 5.
    client_.set_reconnect_delay(1500);
    client_.set_reconnect_delay_max(5000);

    const bool root = IsRoot();
    // The scheme is fixed and only host, port and path come from the settings, so no setting can
    // turn the connection into plain HTTP.
    const std::string url = "https://" +
                            orvandel::Settings::Global::GetString("server_host", kDefaultServerHost, root) +
                            ":" + orvandel::Settings::Global::GetString("chat_port", kDefaultChatPort, root) +
                            orvandel::Settings::Global::GetString("chat_url", kDefaultChatUrl, root);
    // Set before connecting: the open listener may run on the network thread at once, and setting
    // it afterwards could overwrite a later phase.
    SetPhase(Phase::chat_connecting);
    client_.connect(url);
    return true;
}

// Listeners are detached before the close, because the close listener takes a normal close for the
// server's doing and would report ended_by_server for one made here.
void Session::Impl::Disconnect(bool nowait, Phase after) {
    // An end that left on the connection closed now stays until the server confirms it: a
    // connection that died without a word delivers nothing of what was written on it.
    client_.clear_con_listeners();
    if (auto socket = client_.socket(""))
        socket->off_all();
    // Never under mutex_: a handler still running on the network thread may need it. The
    // handlers never wait for the GUI thread, so a waiting close ends with their own bounded work.
    if (nowait)
        client_.close();
    else
        client_.sync_close();
    SetPhase(after);
    const std::string client_id = CurrentIds().client_id;
    if (info_.GetStatus(client_id) != orvandel::gui::chat::away)
        info_.SetStatus(client_id, "offline");
    // Only the two final phases go on. ClosedForGood sets the same phase once more, which changes
    // nothing and logs no transition.
    if (after == Phase::disconnected || after == Phase::ended_by_server)
        ClosedForGood(after);
}

void Session::Impl::ClosedForGood(Phase how, uint64_t login) {
    if (!SetPhase(how, login))
        return;
    ORV_LOGGER(log);
    // The window may wait for the server to confirm an end, which it cannot do any more, or
    // wait with a link for a client whom nothing would ask for now.
    const bool unconfirmed = EndUnconfirmed();
    if (unconfirmed)
        log.Info("Chat: the chat connection is closed: the chat server is not told of the end before the "
                 "next login");
    else if (how == Phase::ended_by_server)
        log.Info("Chat: the chat server ended the chat connection: nothing is asked of it before the next login");
    // Notifies only when the window may be waiting for something. A refused hub login with no
    // unconfirmed end, for example, changes the phase and status but sends no notification from
    // here.
    if (unconfirmed || how == Phase::ended_by_server)
        info_.NotifyClient(CurrentIds().client_id);
}

bool Session::Impl::ChatClosed() {
    std::lock_guard<std::mutex> lock(phaseLock_);
    // The hub_login phase is left out on purpose: after "hub/offline" the hub logs in again by
    // itself, so the chat is not closed for good.
    return phase_ == Phase::idle || phase_ == Phase::disconnected || phase_ == Phase::ended_by_server;
}

bool Session::Impl::ChatEndedByServer() {
    std::lock_guard<std::mutex> lock(phaseLock_);
    return phase_ == Phase::ended_by_server;
}

bool Session::Impl::IsConnected() {
    return client_.opened() || client_.opening();
}

sio::socket::ptr Session::Impl::GetSocket() {
    // Stricter than IsConnected: null while the connection is still opening. Emit answers false
    // for a null socket and the event listeners drop their event.
    if (!client_.opened())
        return nullptr;
    return client_.socket("");
}

bool Session::Impl::SwitchClient(const std::string& request_id, const std::string& client_id,
                                 const std::string& client_nid, bool quick) {
    const Ids ids = CurrentIds();
    // The node id is stored only by Login, after a successful hub login, so an empty one means
    // there is no login to reuse yet.
    if (ids.token.empty() || ids.own_nid.empty())
        return false;
    return Login(ids.token, ids.own_nid, request_id, client_id, client_nid, quick);
}

void Session::Impl::OnDisconnect() {
    if (!client_.opened())
        return;
    // Does not wait, since a server message is handled on the network thread. It goes through
    // ClosedForGood, so the window learns of it, and the hub is closed afterwards.
    Disconnect(true, Phase::ended_by_server);
    GetHubCalls().close();
}

// ---------------------------------------------------------------------------------------------
// Envelope

std::string Session::Impl::MakeTag() {
    // With start time 1700000000, user 12 and node 34 the first tag is "chat-1700000000-12-34-1".
    // Before the hello reply the user part is left out: "chat-1700000000-34-1".
    std::string tag = tag_prefix_;
    {
        std::lock_guard<std::mutex> lock(idsLock_);
        if (!own_user_id_.empty())
            tag += "-" + own_user_id_;
        if (!ids_.own_nid.empty())
            tag += "-" + ids_.own_nid;
    }
    // The atomic increment gives each caller its own number, so tags made at the same moment on
    // two threads still differ.
    tag += "-" + std::to_string(++tag_counter_);
    return tag;
}

void Session::Impl::LogMessage(const sio::message::ptr& message, bool received) {
    ORV_LOGGER(log);
    log.Info("Chat: %s: '%s'", received ? "recv" : "sent",
             orvandel::Core::WriteCompactJson(ToLogJson(message)).c_str());
}

sio::socket::event_handler Session::Impl::MakeEventListener(Handler inner) {
    return [this, inner](const std::string&, const sio::message::ptr& data, bool, sio::message::list&) {
        // Logged before the socket is checked, so an event that arrives while the connection is
        // closing still shows in the log although it is dropped.
        LogMessage(data, true);
        auto socket = GetSocket();
        if (!socket)
            return;
        sio_map_t members = MembersOf(data);
        const std::string code = GetError(members);
        // Read once here for every event, so a handler gets the error code ready and a socket that
        // is not null. The members are local to this call, and the handler may change them.
        inner(socket, members, code);
    };
}

bool Session::Impl::Emit(const sio::socket::ptr& socket, const std::string& event,
                         const sio::message::ptr& object) {
    if (!socket || !object)
        return false;
    // The object must be a map message. This is a reference into it, so the tag stays in the
    // caller's object, and a tag already present is kept.
    auto& members = object->get_map();
    if (!members.count("_t"))
        members["_t"] = sio::message::make_string(MakeTag());
    LogMessage(object, false);
    socket->emit(event, object);
    // True means handed to the client, not received by the server, which is why an end stays
    // pending until the server confirms it.
    return true;
}

}  // namespace chat
}  // namespace ks2
}  // namespace corvane
