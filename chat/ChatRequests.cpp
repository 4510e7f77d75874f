// Remote-access request states reported by the chat server, the client's answer to a request,
// and the end of a client's session.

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
        hub.connect(c.request_id, c.client_id, c.nid);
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
    SendEndSession(GetSocket());
}

bool Session::Impl::SendEndSession(const sio::socket::ptr& socket) {
    ORV_LOGGER(log);
    const std::string target = TargetClientId();
    auto client = MakeIntFromText(target);
    if (!client) {
        log.Error("Chat: client id '%s' is not a number; end_session not sent", target.c_str());
        return false;
    }
    auto request = MakeRequest("end_session");
    request->get_map()["client_id"] = client;
    return Emit(socket, "end_session", request);
}

bool Session::Impl::EndSession() {
    auto socket = GetSocket();
    if (!socket)
        return false;
    SendEndSession(socket);
    GetHubCalls().stop_connections();
    const Ids ids = CurrentIds();
    std::lock_guard<std::mutex> lock(mutex_);
    nodes_.clear();
    if (!ids.request_id.empty())
        ended_requests_.insert(ids.request_id);
    return true;
}

void Session::Impl::OnSessionStatus(sio_map_t& event) {
    const Ids ids = CurrentIds();
    int64_t session_client = 0;
    if (!ParseDecimal(ids.client_id, session_client) || GetInt64(event, "client_id", 0) != session_client ||
        !event.count("status"))
        return;
    const std::string status = GetString(event, "status", "");
    if (status == "end") {
        info_.SetStatus(ids.client_id, "away");
        {
            std::lock_guard<std::mutex> lock(mutex_);
            url_requests_.clear();
            send_queue_.clear();
            if (ids.quick)
                nodes_.clear();
        }
        GetHubCalls().stop_connections();
    } else if (status == "start") {
        info_.SetStatus(ids.client_id, "ready");
    }
}

}  // namespace chat
}  // namespace ks2
}  // namespace corvane
