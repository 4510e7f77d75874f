// Connect requests to the hub (uchannel_open / uchannel_add), channel groups and their end.
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "common/Core/Logging.h"
#include "common/Platform/Platform.h"
#include "common/Settings/Settings.h"
#include "hubmodule/ConnectionsImpl.h"
#include "hubmodule/HubText.h"
#include "hubmodule/Nodes.h"
#include "hubmodule/ProtocolImpl.h"

namespace {

const uint64_t kConnectDelayMs = 250;

// Node and user ids travel as 32-bit integers.
bool DecimalInt32(const std::string& text, Json::Int& value) {
    char* end = nullptr;
    errno = 0;
    long long v = std::strtoll(text.c_str(), &end, 10);
    if (text.empty() || errno || *end || v < INT32_MIN || v > INT32_MAX)
        return false;
    value = static_cast<Json::Int>(v);
    return true;
}

}  // namespace

bool Protocol::Impl::connect(const std::string& req_id, const std::string& uid, const std::string& nid) {
    if (!Connections::has_connection(nid, nullptr, nullptr))
        notify_result("pending", "", uid, nid);
    std::lock_guard<std::mutex> l(request_lock_);
    auto it = queued_.find(nid);
    if (it != queued_.end()) {
        if (it->second.id != 0)
            connector_->Cancel(it->second.id);
        queued_.erase(it);
    }
    orvandel::Core::WorkLoop::Operation op = [this, req_id, uid, nid] { connect_request(req_id, uid, nid); };
    uint64_t id = connector_->PostDelayed(kConnectDelayMs, op);
    queued_[nid] = QueuedRequest{id, op};
    return true;
}

void Protocol::Impl::connect_request(const std::string& req_id, const std::string& uid,
                                     const std::string& nid) {
    ORV_LOGGER(log);
    Nodes& nodes = Nodes::instance();
    const std::string local = nodes.get_local_nid();
    if (local.empty() || !nodes.is_online(nid)) {
        log.Warning("%s", "unknown local node id or remote node is offline. will retry later");
        notify_result("hub/node_offline", "", uid, nid);
        return;
    }
    Json::Int from = 0, to = 0, uid_to = 0;
    if (!DecimalInt32(local, from) || !DecimalInt32(nid, to) || !DecimalInt32(uid, uid_to)) {
        log.Error("connect request skipped: node %s or user %s is not a decimal id", nid.c_str(),
                  uid.c_str());
        return;
    }

    const bool root = orvandel::Platform::IsRoot();
    Json::Value link(Json::arrayValue);
    if (orvandel::Settings::Global::GetInt("force_tunnel", 0, root) != 0)
        link.append("tunnel");
    if (orvandel::Settings::Global::GetInt("force_udp", 0, root) != 0)
        link.append("udp");

    std::set<std::string> kinds;
    bool existing = Connections::has_connection(nid, nullptr, &kinds);
    const bool direct = nodes.is_direct(nid, 3);
    std::string cmd = "uchannel_open";
    const std::string tag = make_tid();
    {
        std::lock_guard<std::mutex> l(request_lock_);
        if (existing || opening_.count(nid)) {
            cmd = "uchannel_add";
            if (!link.empty())
                return;
            if (direct && !kinds.count("direct") && !kinds.count("direct-quic"))
                link = "direct";
            else if (!kinds.count("natt-quic"))
                link = "udp";
            else if (!kinds.count("tunnel"))
                link = "tunnel";
            else
                return;
        }
        opening_.insert(nid);
        opening_tags_[tag] = nid;
    }
    if (cmd == "uchannel_open" && link.empty())
        link.append(direct ? "direct" : "tunnel");

    Json::Value msg(Json::objectValue);
    msg["_"] = cmd;
    msg["_t"] = tag;
    msg["use"] = "rc";
    msg["nid_from"] = from;
    msg["nid_to"] = to;
    msg["uid_to"] = uid_to;
    msg["req_id"] = req_id;
    msg["link"] = link;
    bool sent = request(tag, msg, [this, tag, req_id, uid, nid](const Json::Value& reply) {
        on_uchannel_reply(reply, tag, req_id, uid, nid);
    });
    if (!sent) {
        // Unsent, it awaits no reply: the next attempt asks anew rather than only adding.
        {
            std::lock_guard<std::mutex> l(request_lock_);
            opening_tags_.erase(tag);
            opening_.erase(nid);
        }
        connect(req_id, uid, nid);
    }
}

void Protocol::Impl::on_uchannel_reply(const Json::Value& reply, const std::string& tag,
                                       const std::string& req_id, const std::string& uid,
                                       const std::string& nid) {
    std::string code, gid;
    hubtext::Text(reply, "_e", code);
    hubtext::Text(reply, "gid", gid);
    if (code == "ack") {
        notify_result("ack", gid, uid, nid);
        return;
    }
    {
        std::lock_guard<std::mutex> l(request_lock_);
        // A reply to a request of a link that is gone finds its tag forgotten.
        if (opening_tags_.erase(tag))
            opening_.erase(nid);
    }
    if (is_error(code)) {
        if (code == "hub/node_offline")
            connect(req_id, uid, nid);
        notify_result(code, gid, uid, nid);
        return;
    }
    std::set<std::string> kinds;
    Connections::has_connection(nid, nullptr, &kinds);
    bool again = false;
    {
        std::lock_guard<std::mutex> l(request_lock_);
        groups_[gid] = Group{nid, uid, req_id};
        if (kinds.count("direct") || kinds.count("direct-quic")) {
            auto it = queued_.find(nid);
            if (it != queued_.end()) {
                if (it->second.id != 0)
                    connector_->Cancel(it->second.id);
                queued_.erase(it);
            }
        } else {
            bool t = kinds.count("tunnel") > 0, q = kinds.count("natt-quic") > 0;
            again = (t || q) && (Nodes::instance().is_direct(nid, 3) || !q);
        }
    }
    if (again)
        connect(req_id, uid, nid);
    notify_result(code, gid, uid, nid);
}

bool Protocol::Impl::reconnect_group(const std::string& gid) {
    Group group;
    {
        std::lock_guard<std::mutex> l(request_lock_);
        auto it = groups_.find(gid);
        if (it == groups_.end())
            return false;
        group = it->second;
        groups_.erase(it);
    }
    return connect(group.req_id, group.uid, group.nid);
}

bool Protocol::Impl::disconnect(const std::string& gid, bool keep) {
    std::string uid, nid;
    {
        std::lock_guard<std::mutex> l(request_lock_);
        auto it = groups_.find(gid);
        if (it != groups_.end()) {
            uid = it->second.uid;
            nid = it->second.nid;
        } else {
            std::string peer;
            std::shared_ptr<Connections::Impl> table = Connections::table();
            if (table && table->get_group(gid, &peer, nullptr, nullptr))
                nid = peer;
        }
        if (!keep) {
            groups_.erase(gid);
            auto q = queued_.find(nid);
            if (q != queued_.end()) {
                if (q->second.id != 0)
                    connector_->Cancel(q->second.id);
                queued_.erase(q);
            }
        }
    }
    const std::string tag = make_tid();
    Json::Value msg(Json::objectValue);
    msg["_"] = "uchannel_gend";
    msg["_t"] = tag;
    msg["gid"] = gid;
    {
        std::lock_guard<std::mutex> l(pending_lock_);
        pending_[tag] = [](const Json::Value&) {};
    }
    notify_result("disconnected", gid, uid, nid);
    if (send(msg))
        return true;
    std::lock_guard<std::mutex> l(pending_lock_);
    pending_.erase(tag);
    return false;
}

void Protocol::Impl::forget_open_requests() {
    std::map<std::string, std::string> tags;
    {
        std::lock_guard<std::mutex> l(request_lock_);
        tags.swap(opening_tags_);
        opening_.clear();
    }
    std::lock_guard<std::mutex> l(pending_lock_);
    for (const auto& entry : tags)
        pending_.erase(entry.first);
}
