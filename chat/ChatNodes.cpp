// The client's nodes as the chat server describes them, the accessors that answer from them,
// and the decision, per node report, about asking for remote access.

#include <optional>

#include "chat/ChatHelpers.h"
#include "chat/ChatSessionImpl.h"
#include "common/Core/Logging.h"
#include "hubmodule/Protocol.h"

namespace corvane {
namespace ks2 {
namespace chat {

using orvandel::gui::chat::UnescapeHtml;

namespace {

// A null pointer counts as no object, so a map value can be passed unchecked and its get_map()
// used once this returns true.
bool IsObject(const sio::message::ptr& m) {
    return m && m->get_flag() == sio::message::flag_object;
}

// A display key: optional blanks and sign, then digits, as std::stoi reads it.
bool ParseDisplayIndex(const std::string& key, int32_t& index) {
    // Parsed as 64 bits first so that the range can be checked before narrowing: "3000000000" is
    // refused instead of wrapping to a negative index.
    int64_t value = 0;
    if (!ParseDecimal(key, value) || value < INT32_MIN || value > INT32_MAX)
        return false;
    index = static_cast<int32_t>(value);
    return true;
}

}  // namespace

// Merges one report into the node's entry, then acts on it. identity supplies nid, status,
// rc_status and client_id; description supplies name, system, display and permit. Members the
// report leaves out keep their stored values. It locks mutex_ itself, so the caller must not hold
// it.
void Session::Impl::ProcessNodeInfo(const sio_map_t& description, const sio_map_t& identity) {
    ORV_LOGGER(log);
    HubCalls& hub = GetHubCalls();
    const Ids ids = CurrentIds();
    const std::string own_user_id = OwnUserId();
    const std::string nid = std::to_string(GetInt64(identity, "nid", 0));
    // "st" wins over "status". With neither, the word is empty: the online flag stays as it was
    // and nothing is requested or connected.
    std::string status = GetOptionalString(identity, "st").value_or(GetString(identity, "status", ""));
    const std::string name = GetString(description, "name", "");

    // Decided under the lock, done after it: the model's callbacks, the hub and the end of the
    // session may all lead back into this session.
    bool notify = false;
    std::optional<UrlRequest> connect;
    std::string new_status;
    sio::message::ptr remote_request;
    bool end_session = false;

    std::unique_lock<std::mutex> lock(mutex_);
    // The first report of a node creates its entry. The reference may be used only while the lock
    // is held, because EndSession clears nodes_ under the same mutex.
    Node& node = nodes_[nid];
    node.nid = nid;
    // An offline report never replaces a known name.
    if (!name.empty() && (status != "offline" || node.name.empty()))
        node.name = name;
    if (status == "online")
        node.online = true;
    else if (status == "offline")
        node.online = false;

    for (const char* key : {"system", "permit"})
        if (description.count(key) && !IsObject(description.at(key)))
            log.Warning("Chat: node %s: \"%s\" is not an object; skipped", nid.c_str(), key);
    if (description.count("system")) {
        const sio_map_t system = GetObject(description, "system");
        for (auto [key, field] : {std::make_pair("ver", &node.ver), std::make_pair("os", &node.os),
                                  std::make_pair("vnum", &node.vnum)})
            if (system.count(key))
                *field = GetString(system, key, "");
    }

    auto display = description.find("display");
    if (display != description.end()) {
        if (!IsObject(display->second)) {
            log.Warning("Chat: node %s: \"display\" is not an object; skipped", nid.c_str());
        } else {
            // The reported set replaces the old one, so a display that is no longer listed
            // disappears; a report without "display" keeps the earlier set.
            node.displays.clear();
            for (const auto& [key, value] : display->second->get_map()) {
                int32_t index = 0;
                if (!ParseDisplayIndex(key, index) || !IsObject(value)) {
                    log.Warning("Chat: node %s: display '%s' skipped", nid.c_str(), key.c_str());
                    continue;
                }
                const sio_map_t& d = value->get_map();
                // Keys that read as the same number share one entry, and the later one wins.
                node.displays[index] =
                    Display{index, GetString(d, "name", ""), GetInt(d, "w", 0), GetInt(d, "h", 0)};
            }
        }
    }

    const sio_map_t permit = GetObject(GetObject(description, "permit"), "new");
    const auto view = GetBool(permit, "view");
    const auto ctrl = GetBool(permit, "ctrl");
    // Stored only when both marks are present, so half a report cannot clear the other bit. Bit 1
    // is view and bit 2 is ctrl: view true with ctrl false gives 1, both true give 3.
    // GetNodePermissions takes them apart again.
    if (view && ctrl) {
        node.permit = static_cast<uint8_t>((*ctrl ? 2 : 0) + (*view ? 1 : 0));
        notify = true;
    }

    if (auto rc_status = GetOptionalString(identity, "rc_status"))
        node.rc_status = ParseRequestState(*rc_status);
    // 0 stands for a missing client_id, and the known owner is then kept.
    const int64_t owner = GetInt64(identity, "client_id", 0);
    if (owner != 0)
        node.owner = std::to_string(owner);

    // A session that ended asks nothing more, in either kind of session.
    const bool ended = EndedLocked(ids);
    if (!ids.quick) {
        // A node already in url_requests_ is not connected again by a repeated report.
        // ApplyStatuses drops that entry on no_access, which lets a later "allowed" connect.
        if (!ended && status == "online" && node.rc_status == allowed && !url_requests_.count(nid))
            connect = UrlRequest{own_user_id, ids.client_id, nid};
    } else if (!ended && status == "online") {
        // try_emplace leaves a known state alone, so only the first online report under this
        // request id starts at not_requested.
        RemoteRequestState& state = node.requests.try_emplace(ids.request_id, not_requested).first->second;
        switch (state) {
            case not_requested:
                // A request the server already reports as pending is not sent twice. Otherwise one
                // is built and the state becomes pending, so the next online report takes the
                // branch below and connects instead of asking again.
                if (node.rc_status == pending)
                    new_status = "ready";
                else
                    remote_request = MakeRemoteRequestLocked(node, ids);
                break;
            case pending:
            case allowed:
                connect = UrlRequest{ids.request_id, ids.client_id, nid};
                new_status = "ready";
                break;
            case rc:
                connect = UrlRequest{ids.request_id, ids.client_id, nid};
                new_status = "rc";
                break;
            case no_access:
                end_session = true;
                break;
            // Covers revoked, which ApplyStatuses stores when an allowed request loses access:
            // access is asked for again, whereas a plain no_access ends the session.
            default:
                remote_request = MakeRemoteRequestLocked(node, ids);
                break;
        }
    }
    // Must come before the calls below: EndSession locks mutex_ again, and a std::mutex cannot be
    // locked twice by one thread.
    lock.unlock();

    if (notify)
        info_.NotifyClient(ids.client_id);
    // The end is watched under ids.request_id, the key of ended_requests_; connect->request_id
    // holds the own user id when the session is not a quick one.
    if (connect)
        hub.connect(connect->request_id, connect->client_id, connect->nid, UntilEnded(ids.request_id));
    if (!new_status.empty())
        info_.SetStatus(ids.client_id, new_status);
    if (remote_request)
        Emit(GetSocket(), "remote_request", remote_request);
    if (end_session)
        EndSession();
}

// The caller holds mutex_ and sends the result after releasing it. Returns null when an id is not
// a number.
sio::message::ptr Session::Impl::MakeRemoteRequestLocked(Node& node, const Ids& ids) {
    ORV_LOGGER(log);
    auto client = MakeIntFromText(ids.client_id);
    auto nid = MakeIntFromText(node.nid);
    if (!client || !nid) {
        log.Error("Chat: client id '%s' or node id '%s' is not a number; no remote request",
                  ids.client_id.c_str(), node.nid.c_str());
        return nullptr;
    }
    // Marked only after both ids have converted, so a failure leaves the state unchanged and the
    // next online report tries again.
    node.requests[ids.request_id] = pending;
    auto request = MakeRequest("remote_request");
    auto& m = request->get_map();
    m["client_id"] = client;
    m["nid"] = nid;
    m["req_id"] = sio::message::make_string(ids.request_id);
    m["func"] = sio::message::make_string("rc");
    return request;
}

void Session::Impl::OnClientInfo(sio_map_t& reply) {
    const auto client = reply.find("client_id");
    // Only an integer is accepted; a missing or wrongly typed client_id gives an empty id rather
    // than "0".
    const std::string user_id =
        client != reply.end() && client->second && client->second->get_flag() == sio::message::flag_integer
            ? std::to_string(client->second->get_int())
            : std::string();
    const std::string name = UnescapeHtml(GetString(reply, "name", ""));
    for (const auto& element : GetArray(reply, "nodes_info")) {
        const sio_map_t node = MembersOf(element);
        // A list element is flat and carries both groups of members, so it serves as description
        // and identity alike.
        ProcessNodeInfo(node, node);
    }
    info_.UpdateUser(CurrentIds().client_id, user_id, name, "", "", "", 0);
}

void Session::Impl::OnNodesInfo(sio_map_t& reply, const std::string& code) {
    if (is_error(code))
        return;
    for (const auto& element : GetArray(reply, "nodes_info")) {
        const sio_map_t node = MembersOf(element);
        ProcessNodeInfo(node, node);
    }
    info_.UpdateUser(CurrentIds().client_id, "", "", "", "", "", 0);
}

void Session::Impl::OnNodeChanged(sio_map_t& event) {
    if (!event.count("info"))
        return;
    // Here the description is nested under "info", while nid, status and client_id sit on the
    // event itself.
    ProcessNodeInfo(GetObject(event, "info"), event);
    info_.UpdateUser(CurrentIds().client_id, "", "", "", "", "", 0);
}

// For an unknown node it returns false and leaves the outputs untouched. sys receives the stored
// ver, not os.
bool Session::Impl::GetNodeInfo(const std::string& nid, std::string& user, std::string& name,
                                std::string& sys) {
    ORV_LOGGER(log);
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = nodes_.find(nid);
    if (it == nodes_.end())
        return false;
    user = it->second.owner;
    name = it->second.name;
    sys = it->second.ver;
    log.Debug("nid=%s => user=%s name=%s sys=%s", nid.c_str(), user.c_str(), name.c_str(), sys.c_str());
    return true;
}

bool Session::GetNodeSystem(const std::string& nid, std::string& ver, std::string& os, std::string& vnum) {
    std::lock_guard<std::mutex> lock(impl_->mutex_);
    auto it = impl_->nodes_.find(nid);
    if (it == impl_->nodes_.end())
        return false;
    ver = it->second.ver;
    os = it->second.os;
    vnum = it->second.vnum;
    return true;
}

// index is both input and output: a negative value asks for the first display, and the index
// chosen is written back.
bool Session::GetNodeDisplay(const std::string& nid, int& index, std::string& name, int& w, int& h) {
    std::lock_guard<std::mutex> lock(impl_->mutex_);
    auto it = impl_->nodes_.find(nid);
    if (it == impl_->nodes_.end())
        return false;
    const auto& displays = it->second.displays;
    if (index < 0) {
        if (displays.empty())
            return false;
        index = displays.begin()->first;
        // A reported key may itself be negative, and a negative index never names a display to the
        // caller.
        if (index < 0)
            return false;
    }
    auto d = displays.find(index);
    if (d == displays.end())
        return false;
    name = d->second.name;
    w = d->second.w;
    h = d->second.h;
    return true;
}

bool Session::GetNodePermissions(const std::string& nid, bool& view, bool& ctrl) {
    std::lock_guard<std::mutex> lock(impl_->mutex_);
    auto it = impl_->nodes_.find(nid);
    if (it == impl_->nodes_.end())
        return false;
    view = (it->second.permit & 1) != 0;
    ctrl = (it->second.permit & 2) != 0;
    return true;
}

// Walks all nodes and counts offline ones too. user is compared with the owner as decimal text,
// the form ProcessNodeInfo stores.
uint64_t Session::GetNodeCount(const std::string& user) {
    std::lock_guard<std::mutex> lock(impl_->mutex_);
    uint64_t count = 0;
    for (const auto& [nid, node] : impl_->nodes_)
        if (node.owner == user)
            ++count;
    return count;
}

}  // namespace chat
}  // namespace ks2
}  // namespace corvane
