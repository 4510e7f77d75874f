// Hello, the registration of the event handlers, and what the operator sends: chat messages
// (kept in the send queue until the server echoes them) and deletions of own messages.

#include "chat/ChatHelpers.h"
#include "chat/ChatSessionImpl.h"
#include "common/Core/Logging.h"
#include "common/Core/Utils.h"
#include "common/Platform/Platform.h"
#include "common/Settings/Settings.h"
#include "hubmodule/Protocol.h"

namespace corvane {
namespace ks2 {
namespace chat {

using orvandel::gui::chat::UnescapeHtml;

// First step of a connection: sends hello with the operator's identity and registers the event
// listeners. The session is only open after this; OnHello makes it ready once the server has
// accepted.
void Session::Impl::OnOpen(const Ids& ids) {
    ORV_LOGGER(log);
    auto socket = client_.socket("");
    if (!socket)
        return;
    SetPhase(Phase::open);
    NextConnection();
    log.Debug("Chat: connected to chat server");
    log.Debug("cs: connected in %lld ms",
              static_cast<long long>(orvandel::Core::GetMonotonicMs() - connect_start_ms_.load()));

    auto hello = MakeRequest("hello");
    auto& m = hello->get_map();
    m["ver"] = MakeInt(5);
    m["token"] = sio::message::make_string(ids.token);
    // An empty node id is normal and is left out without a word; one that is not a number is
    // logged, and hello still goes out.
    if (!ids.own_nid.empty()) {
        if (auto nid = MakeIntFromText(ids.own_nid))
            m["nid"] = nid;
        else
            log.Error("Chat: node id '%s' is not a number; hello goes without it", ids.own_nid.c_str());
    }
    m["kind"] = sio::message::make_string("operator");
    m["ui"] = sio::message::make_string("native");
    if (auto client = MakeIntFromText(ids.client_id))
        m["client_id"] = client;
    else
        log.Error("Chat: client id '%s' is not a number; hello goes without it", ids.client_id.c_str());
    if (ids.client_nid == "0")
        m["demo"] = sio::message::make_bool(true);
    Emit(socket, "hello", hello);

    // The vector is a temporary that lives until the loop ends, and the bindings refer to its
    // elements, so each handler can be moved out of it.
    for (auto& [event, handler] : EventHandlers(ids))
        socket->on(event, MakeEventListener(std::move(handler)));
}

// Pairs each event name with its handler. The handlers run long after this call returned, so they
// capture the ids by value: they keep those of the connection they were made for, even if the
// session's current ids change later.
std::vector<std::pair<std::string, Session::Impl::Handler>> Session::Impl::EventHandlers(const Ids& ids) {
    std::vector<std::pair<std::string, Handler>> handlers;
    const std::string client_id = ids.client_id;
    auto on = [&](const char* event, Handler handler) { handlers.emplace_back(event, std::move(handler)); };
    // Does nothing with the event; the session's state does not depend on the events registered
    // with it.
    auto logged = [](const sio::socket::ptr&, sio_map_t&, const std::string&) {};
    on("hello", [this, ids](const sio::socket::ptr& s, sio_map_t& members, const std::string& code) {
        OnHello(s, members, code, ids);
    });
    on("get_client_info",
       [this](const sio::socket::ptr&, sio_map_t& members, const std::string&) { OnClientInfo(members); });
    on("get_history", [this](const sio::socket::ptr& s, sio_map_t& members, const std::string& code) {
        OnHistory(s, members, code);
    });
    on("node_changed",
       [this](const sio::socket::ptr&, sio_map_t& members, const std::string&) { OnNodeChanged(members); });
    on("get_nodes_info", [this](const sio::socket::ptr&, sio_map_t& members, const std::string& code) {
        OnNodesInfo(members, code);
    });
    on("new_msg", [this, ids](const sio::socket::ptr&, sio_map_t& members, const std::string&) {
        ConvertMessage(ids, members);
    });
    on("delete_msg", logged);
    on("msg_deleted", [this, client_id](const sio::socket::ptr&, sio_map_t& members, const std::string&) {
        OnMessagesDeleted(members, client_id);
    });
    on("remote_request", logged);
    on("remote_request_choice", [this](const sio::socket::ptr&, sio_map_t& members, const std::string&) {
        OnRemoteRequestChoice(members);
    });
    on("session_status",
       [this](const sio::socket::ptr&, sio_map_t& members, const std::string&) { OnSessionStatus(members); });
    on("status_changed",
       [this](const sio::socket::ptr&, sio_map_t& members, const std::string&) { OnStatusChanged(members); });
    on("user_was_deleted", logged);
    on("disconnect", [this](const sio::socket::ptr&, sio_map_t&, const std::string&) { OnDisconnect(); });
    return handlers;
}

// Handles the server's answer to hello. A refusal ends the connection; otherwise the operator is
// recorded, a pending end is sent, client information and history are requested, and the phase
// becomes ready.
void Session::Impl::OnHello(const sio::socket::ptr& socket, sio_map_t& members, const std::string& code,
                            const Ids& ids) {
    ORV_LOGGER(log);
    // On a refusal the code is stored under "login_error" and the client is marked "cant_chat".
    // The return keeps the requests below from being sent and the phase from becoming ready.
    if (is_error(code)) {
        log.Info("Chat: hello refused: '%s'", code.c_str());
        Disconnect(true, Phase::disconnected);
        GetHubCalls().close();
        orvandel::Settings::Global::Set("login_error", code, orvandel::Platform::IsRoot());
        info_.SetStatus(ids.client_id, "cant_chat");
        return;
    }
    // A missing or non-integer user_id reads as 0 and is recorded as the text "0".
    const std::string user_id = std::to_string(GetInt64(members, "user_id", 0));
    std::string previous;
    {
        std::lock_guard<std::mutex> lock(idsLock_);
        previous = own_user_id_;
    }
    // Going from "" to "7" only records the id, a reconnect from "7" to "7" changes nothing, and
    // "7" to "9" resets the model first. The lock is taken twice for a short time, so idsLock_ is
    // not held during the call to Reset.
    if (user_id != previous) {
        // Another operator: what the model holds belongs to the previous one.
        if (!previous.empty())
            info_.Reset();
        std::lock_guard<std::mutex> lock(idsLock_);
        own_user_id_ = user_id;
    }
    const std::string name = UnescapeHtml(GetString(members, "name", ""));
    const std::string company = UnescapeHtml(GetString(members, "company_name", ""));
    // Has to follow the reset above, or the new operator's details would be cleared along with the
    // old ones.
    info_.UpdateUser(ids.client_id, user_id, name, GetString(members, "avatar", ""), company,
                     GetString(members, "company_logo", ""),
                     GetBool(members, "parent").value_or(false) ? 1 : 0);

    // An end the server has not confirmed goes before anything else is asked for the client;
    // the window, which waits for it before a new request, hears that it went.
    if (SendPendingEnd(socket, TargetClientId(), true))
        info_.NotifyClient(ids.client_id);

    // A client id that is not a number costs only this request; the rest of the handshake goes on
    // and the session still becomes ready.
    if (auto client = MakeIntFromText(ids.client_id)) {
        auto request = MakeRequest("get_client_info");
        auto& m = request->get_map();
        m["client_id"] = client;
        m["nodes"] = sio::message::make_string("online");
        m["client_info"] = sio::message::make_string("short");
        m["node_info"] = sio::message::make_string("detailed");
        Emit(socket, "get_client_info", request);
    } else {
        log.Error("Chat: client id '%s' is not a number; no client information asked", ids.client_id.c_str());
    }
    // A quick session asks for no history and does not get the "ready" status here, but its phase
    // becomes ready like that of the others.
    if (!ids.quick) {
        RequestHistory(socket);
        info_.SetStatus(ids.client_id, "ready");
    }
    SetPhase(Phase::ready);
    // The statuses are optional in the answer. A member that is present but not an object is
    // applied as an empty set.
    if (members.count("statuses"))
        ApplyStatuses(user_id, ids.own_nid, GetObject(members, "statuses"));
    log.Info("Chat: Requested history");
}

// True means that the text was queued, not that the server has it. False comes back only for an
// empty text or a target that is not a number, before anything is queued.
bool Session::Impl::SendMessage(const std::string& text) {
    ORV_LOGGER(log);
    if (text.empty())
        return false;
    const Ids ids = CurrentIds();
    const std::string target = TargetClientId();
    // Tested before any piece is built, so that the same conversion in the loop below cannot yield
    // null for the "client_id" member.
    if (!MakeIntFromText(target)) {
        log.Error("Chat: client id '%s' is not a number; message not sent", target.c_str());
        return false;
    }
    std::vector<sio::message::ptr> pieces;
    // Each piece becomes a request of its own with a tag from its own MakeTag call. An ASCII text
    // of 10000 bytes goes out as 4096, 4096 and 1808 bytes; what lies beyond the limits of
    // SplitChatText is dropped, and the result is still true.
    for (auto& piece : SplitChatText(text)) {
        auto request = MakeRequest("send_msg");
        auto& m = request->get_map();
        m["_t"] = sio::message::make_string(MakeTag());
        m["msg"] = sio::message::make_string(std::move(piece));
        m["client_id"] = MakeIntFromText(target);
        LogMessage(request, false);
        pieces.push_back(request);
    }
    {
        // One insertion under one lock keeps the pieces of a text together and in order, even if
        // another thread sends at the same time. It comes before the emit below, so an echo cannot
        // arrive for a piece that is not queued yet.
        std::lock_guard<std::mutex> lock(mutex_);
        send_queue_.insert(send_queue_.end(), pieces.begin(), pieces.end());
    }
    // With a socket the pieces go out at once. Without one they stay in the queue: if the session
    // does not count as connected, a new start is made with the current ids; if it does, nothing
    // more happens here.
    if (auto socket = GetSocket()) {
        for (const auto& piece : pieces)
            socket->emit("send_msg", piece);
    } else if (!IsConnected()) {
        Startup(ids.token, ids.request_id, ids.client_id, ids.client_nid, ids.quick);
    }
    return true;
}

// Asks the server to delete the messages, all or none: a single id that is not a number returns
// before anything is sent. The model is left alone here; its entries go when "msg_deleted" arrives
// and OnMessagesDeleted runs.
bool Session::Impl::DeleteMessages(const std::vector<std::string>& ids) {
    ORV_LOGGER(log);
    auto socket = GetSocket();
    if (!socket)
        return false;
    const std::string client_id = CurrentIds().client_id;
    auto client = MakeIntFromText(client_id);
    if (!client) {
        log.Error("Chat: client id '%s' is not a number; nothing deleted", client_id.c_str());
        return false;
    }
    auto msgs = sio::message::make_array();
    for (const auto& id : ids) {
        auto value = MakeIntFromText(id);
        if (!value) {
            log.Error("Chat: message id '%s' is not a number; nothing deleted", id.c_str());
            return false;
        }
        msgs->get_vector().push_back(value);
    }
    auto request = MakeRequest("delete_msg");
    request->get_map()["client_id"] = client;
    request->get_map()["msgs"] = msgs;
    // The result tells only how the sending went. An empty list of ids is sent as well, with an
    // empty "msgs" array.
    return Emit(socket, "delete_msg", request);
}

// Removes from the model what the server reports as deleted. client_id is the one captured when
// the handlers were made, not the session's current one.
void Session::Impl::OnMessagesDeleted(sio_map_t& members, const std::string& client_id) {
    auto it = members.find("msgs");
    if (it == members.end() || !it->second || it->second->get_flag() != sio::message::flag_array)
        return;
    for (const auto& element : it->second->get_vector()) {
        // The model takes ids as text, so integer 42 is passed on as "42". An element that is null
        // or of another kind is not skipped but passed on as "0".
        const int64_t id =
            element && element->get_flag() == sio::message::flag_integer ? element->get_int() : 0;
        info_.DeleteMessages(client_id, std::to_string(id));
    }
}

}  // namespace chat
}  // namespace ks2
}  // namespace corvane
