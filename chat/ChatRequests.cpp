// Remote-access request states reported by the chat server, the client's answer to a request,
// and the end of a client's session.

#include <iterator>
#include <optional>
#include <vector>

#include "chat/ChatSessionImpl.h"
#include "common/Core/Logging.h"

namespace corvane {
namespace ks2 {
namespace chat {

void Session::Impl::ApplyStatuses(const std::string& client_id, const std::string& nid,
                                  const sio_map_t& statuses) {
    HubCalls& hub = GetHubCalls();
    const Ids ids = CurrentIds();
    std::vector<UrlRequest> connects;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Node& node = nodes_[nid];
        node.nid = nid;
        for (const auto& [request_id, value] : statuses) {
            const std::string word =
                value && value->get_flag() == sio::message::flag_string ? value->get_string() : std::string();
            const RemoteRequestState state = ParseRequestState(word);
            if (state == allowed && request_id == ids.request_id && client_id == ids.client_id &&
                !nid.empty() && !url_requests_.count(nid) && !ended_requests_.count(request_id))
                connects.push_back(UrlRequest{request_id, client_id, nid});
            if (state == no_access)
                url_requests_.erase(nid);
            // A request stays under remote control until every "rc" report is balanced.
            int64_t& count = node.rc_counts[request_id];
            if (state == rc)
                ++count;
            else if (count != 0)
                --count;
            RemoteRequestState& stored = node.requests[request_id];
            RemoteRequestState next = state;
            if (stored == allowed && state == no_access)
                next = revoked;
            if (count != 0)
                next = rc;
            stored = next;
        }
    }
    for (const auto& c : connects)
        hub.connect(c.request_id, c.client_id, c.nid, UntilEnded(c.request_id));
    info_.NotifyClient(ids.client_id);
}

void Session::Impl::OnStatusChanged(sio_map_t& event) {
    ORV_LOGGER(log);
    auto status = event.find("status");
    if (status == event.end() || !status->second || status->second->get_flag() != sio::message::flag_object) {
        log.Warning("Chat: status_changed without a \"status\" object; ignored");
        return;
    }
    ApplyStatuses(std::to_string(GetInt64(event, "client_id", 0)), std::to_string(GetInt64(event, "nid", 0)),
                  status->second->get_map());
}

void Session::Impl::OnRemoteRequestChoice(sio_map_t& event) {
    const Ids ids = CurrentIds();
    if (!ids.quick)
        return;
    const auto enable = GetBool(event, "enable");
    if (GetString(event, "req_id", "") != ids.request_id ||
        std::to_string(GetInt64(event, "client_id", 0)) != ids.client_id || !enable || *enable)
        return;
    SendEndSession(GetSocket(), TargetClientId());
}

bool Session::Impl::SendEndSession(const sio::socket::ptr& socket, const std::string& client_id) {
    ORV_LOGGER(log);
    auto client = MakeIntFromText(client_id);
    if (!client) {
        log.Error("Chat: client id '%s' is not a number; end_session not sent", client_id.c_str());
        return false;
    }
    auto request = MakeRequest("end_session");
    request->get_map()["client_id"] = client;
    return Emit(socket, "end_session", request);
}

bool Session::Impl::EndSession() {
    ORV_LOGGER(log);
    const Ids ids = CurrentIds();
    const std::string client = TargetClientId();
    // Whatever the chat connection, the end holds here from now on: nothing more is asked for
    // the request, and the server is told until it confirms.
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!ids.request_id.empty())
            ended_requests_[ids.request_id] = EndedBy::console;
        pending_ends_[client] = PendingEnd{ids.request_id, 0};
    }
    auto socket = GetSocket();
    const bool sent = socket && SendPendingEnd(socket, client, false);
    if (!sent)
        log.Info("Chat: the chat server is not connected: it is told of the end of request %s once it is",
                 ids.request_id.c_str());
    GetHubCalls().stop_connections();
    std::lock_guard<std::mutex> lock(mutex_);
    nodes_.clear();
    return sent;
}

bool Session::Impl::SendPendingEnd(const sio::socket::ptr& socket, const std::string& client_id, bool again) {
    ORV_LOGGER(log);
    std::string request;
    uint64_t connection;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = pending_ends_.find(client_id);
        if (it == pending_ends_.end())
            return false;
        request = it->second.request_id;
        connection = connection_;
    }
    if (again)
        log.Info("Chat: telling the chat server of the end of request %s, which it has not confirmed",
                 request.c_str());
    if (!SendEndSession(socket, client_id))
        return false;
    // Unless the connection was lost meanwhile or the end replaced by a newer one.
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = pending_ends_.find(client_id);
    if (it != pending_ends_.end() && it->second.request_id == request && connection_ == connection)
        it->second.sent_on = connection;
    return true;
}

void Session::Impl::ReopenRequest(const std::string& request_id, const std::string& client_id) {
    ORV_LOGGER(log);
    std::vector<std::string> superseded;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ended_requests_.erase(request_id);
        for (auto it = pending_ends_.begin(); it != pending_ends_.end();) {
            // "end_session" names only the client: sent from now on, an earlier request's end
            // would end this request's session.
            const bool earlier = it->first == client_id && it->second.request_id != request_id;
            if (earlier)
                superseded.push_back(it->second.request_id);
            it = earlier || it->second.request_id == request_id ? pending_ends_.erase(it) : std::next(it);
        }
    }
    for (const std::string& request : superseded)
        log.Info("Chat: the end of request %s is not sent: request %s of the same client has begun",
                 request.c_str(), request_id.c_str());
}

HubCalls::Wanted Session::Impl::UntilEnded(const std::string& request_id) {
    // An end that falls between the decision and the hub's work loop has marked the request by
    // then, and stops the connections behind this request on that loop.
    return [this, request_id] {
        std::lock_guard<std::mutex> lock(mutex_);
        return ended_requests_.count(request_id) == 0;
    };
}

bool Session::Impl::EndHeld() {
    const std::string client = TargetClientId();
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = pending_ends_.find(client);
    return it != pending_ends_.end() && it->second.sent_on != connection_;
}

bool Session::Impl::EndUnconfirmed() {
    const std::string client = TargetClientId();
    std::lock_guard<std::mutex> lock(mutex_);
    return pending_ends_.count(client) != 0;
}

void Session::Impl::NextConnection() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++connection_;
}

void Session::Impl::OnSessionStatus(sio_map_t& event) {
    ORV_LOGGER(log);
    const Ids ids = CurrentIds();
    int64_t session_client = 0;
    if (!ParseDecimal(ids.client_id, session_client) || GetInt64(event, "client_id", 0) != session_client ||
        !event.count("status"))
        return;
    const std::string status = GetString(event, "status", "");
    if (status == "end") {
        // The confirmation of an end of this console's: for an earlier request than the
        // session's (the console went on with the next one while the chat was gone), it ends
        // nothing of the session now under way.
        std::optional<std::string> confirmed;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = pending_ends_.find(ids.client_id);
            if (it != pending_ends_.end()) {
                confirmed = it->second.request_id;
                pending_ends_.erase(it);
            }
            if (!confirmed || *confirmed == ids.request_id) {
                if (!ids.request_id.empty())
                    ended_requests_.emplace(ids.request_id, EndedBy::server);
                url_requests_.clear();
                send_queue_.clear();
                if (ids.quick)
                    nodes_.clear();
            }
        }
        if (confirmed)
            log.Info("Chat: the chat server confirmed the end of request %s", confirmed->c_str());
        if (confirmed && *confirmed != ids.request_id) {
            // The window may wait for the confirmation.
            info_.NotifyClient(ids.client_id);
            return;
        }
        info_.SetStatus(ids.client_id, "away");
        GetHubCalls().stop_connections();
    } else if (status == "start") {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = ended_requests_.find(ids.request_id);
            if (it != ended_requests_.end() && it->second == EndedBy::server)
                ended_requests_.erase(it);
        }
        info_.SetStatus(ids.client_id, "ready");
    }
}

}  // namespace chat
}  // namespace ks2
}  // namespace corvane
