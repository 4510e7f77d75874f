// Connect requests to the hub (uchannel_open / uchannel_add), channel groups and their end.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "common/Core/Logging.h"
#include "common/Platform/Platform.h"
#include "common/Settings/Settings.h"
#include "hubmodule/ConnectionsImpl.h"
#include "hubmodule/HubText.h"
#include "hubmodule/Nodes.h"
#include "hubmodule/ProtocolImpl.h"
#include "hubmodule/hub/Hub.h"

namespace {

const uint64_t kConnectDelayMs = 250;
// How long a failed channel's node may wait for the hub's next channel before its request is given up.
const uint64_t kChannelFollowUpMs = 1000;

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
    queue(req_id, uid, nid, kConnectDelayMs);
    return true;
}

bool Protocol::Impl::connect_since(uint64_t made_at, const std::string& req_id, const std::string& uid,
                                   const std::string& nid) {
    const Since since{made_at, false};
    return queue(req_id, uid, nid, kConnectDelayMs, &since);
}

bool Protocol::Impl::queue(const std::string& req_id, const std::string& uid, const std::string& nid,
                           uint64_t delayMs, const Since* since) {
    // Looked at before the listeners hear "pending", and decided with the queueing, under the
    // lock that a stop takes to count itself and empty the queue.
    if (since) {
        std::lock_guard<std::mutex> l(request_lock_);
        if (!still(*since))
            return false;
    }
    if (!Connections::has_connection(nid, nullptr, nullptr))
        notify_result("pending", "", uid, nid);
    std::lock_guard<std::mutex> l(request_lock_);
    if (since && !still(*since))
        return false;
    post_queued(req_id, uid, nid, delayMs);
    return true;
}

void Protocol::Impl::post_queued(const std::string& req_id, const std::string& uid, const std::string& nid,
                                 uint64_t delayMs) {
    auto it = queued_.find(nid);
    if (it != queued_.end()) {
        if (it->second.id != 0)
            connector_->Cancel(it->second.id);
        queued_.erase(it);
    }
    const uint64_t queued = ++request_counter_;
    orvandel::Core::WorkLoop::Operation op = [this, req_id, uid, nid, queued] {
        connect_request(req_id, uid, nid, queued);
    };
    uint64_t id = connector_->PostDelayed(delayMs, op);
    queued_[nid] = QueuedRequest{id, op, queued};
}

std::string Protocol::Impl::better_kind(const std::set<std::string>& kinds, bool direct) {
    if (direct && !kinds.count("direct") && !kinds.count("direct-quic"))
        return "direct";
    if (!kinds.count("natt-quic"))
        return "udp";
    if (!kinds.count("tunnel"))
        return "tunnel";
    return std::string();
}

namespace {

// Whether the channels' kinds hold the link kind asked for.
bool Brought(const std::set<std::string>& kinds, const std::string& link) {
    if (link == "direct")
        return kinds.count("direct") || kinds.count("direct-quic");
    if (link == "udp")
        return kinds.count("natt-quic") > 0;
    return kinds.count(link) > 0;
}

// first doubled for each earlier try, at most longest.
uint64_t Doubled(uint64_t first, unsigned earlier, uint64_t longest) {
    uint64_t wait = first;
    for (unsigned i = 0; i < earlier && wait < longest; ++i)
        wait *= 2;
    return std::min(wait, longest);
}

}  // namespace

Protocol::Impl::RetryTiming Protocol::Impl::retry_timing() {
    std::lock_guard<std::mutex> l(request_lock_);
    return timing_;
}

void Protocol::Impl::set_retry_timing(const RetryTiming& timing) {
    std::lock_guard<std::mutex> l(request_lock_);
    timing_ = timing;
}

bool Protocol::Impl::kind_wait(const std::string& nid, const std::string& kind, uint64_t& waitMs) {
    unsigned failed = 0;
    auto r = retries_.find(nid);
    if (r != retries_.end()) {
        auto k = r->second.kinds.find(kind);
        if (k != r->second.kinds.end())
            failed = k->second;
    }
    if (failed >= timing_.kind_tries)
        return false;
    waitMs = failed == 0 ? kConnectDelayMs : Doubled(timing_.kind_retry_ms, failed - 1, timing_.max_retry_ms);
    return true;
}

bool Protocol::Impl::close_open(const std::string& tag, bool abandon, OpenRequest* request) {
    auto it = opening_tags_.find(tag);
    if (it == opening_tags_.end())
        return false;
    OpenRequest open = it->second;
    opening_tags_.erase(it);
    if (open.deadline != 0)
        connector_->Cancel(open.deadline);
    bool other = false;
    for (const auto& entry : opening_tags_)
        other = other || entry.second.nid == open.nid;
    if (!other)
        opening_.erase(open.nid);
    if (abandon)
        abandoned_[tag] = open.nid;
    if (request)
        *request = open;
    return true;
}

void Protocol::Impl::abandon_requests(const std::string& nid, bool additions_only) {
    std::vector<std::string> tags;
    for (const auto& entry : opening_tags_)
        if (entry.second.nid == nid && (!additions_only || !entry.second.kind.empty()))
            tags.push_back(entry.first);
    for (const std::string& tag : tags)
        close_open(tag, true, nullptr);
}

void Protocol::Impl::connect_request(const std::string& req_id, const std::string& uid,
                                     const std::string& nid, uint64_t queued) {
    ORV_LOGGER(log);
    seam(Seam::RequestRuns, nid);
    const bool root = orvandel::Platform::IsRoot();
    Json::Value link(Json::arrayValue);
    if (orvandel::Settings::Global::GetInt("force_tunnel", 0, root) != 0)
        link.append("tunnel");
    if (orvandel::Settings::Global::GetInt("force_udp", 0, root) != 0)
        link.append("udp");
    std::set<std::string> kinds;
    const bool existing = Connections::has_connection(nid, nullptr, &kinds);

    // What the run finds, decided in one step with what the node report and the stops do to the
    // request (they take the same lock): nothing changes between the look and the decision.
    enum class Found { Nothing, LoginDue, ReportDue, Offline, NotDecimal, Send };
    Found found = Found::Nothing;
    std::string cmd = "uchannel_open", kind;
    const std::string tag = make_tid();
    Json::Int from = 0, to = 0, uid_to = 0;
    bool direct = false;
    uint64_t login = 0;
    {
        std::lock_guard<std::mutex> l(request_lock_);
        // A run that its loop had taken when a close, an end or a newer request took the
        // request away: nothing of it goes out.
        if (!is_queued(nid, queued))
            return;
        // Asked only on a connection whose login the hub has answered, with what the hub told on
        // it: the node table is emptied as each login is answered, and the request waits for the
        // report of the nodes that follows the answer (login_reported runs it then).
        login = Hub::instance().logged_in();
        Nodes& nodes = Nodes::instance();
        const std::string local = nodes.get_local_nid();
        if (login == 0 || login != reported_) {
            queued_[nid].waits = true;
            found = login == 0 ? Found::LoginDue : Found::ReportDue;
        } else if (local.empty() || !nodes.is_online(nid)) {
            found = Found::Offline;
        } else if (!DecimalInt32(local, from) || !DecimalInt32(nid, to) || !DecimalInt32(uid, uid_to)) {
            found = Found::NotDecimal;
        } else {
            direct = nodes.is_direct(nid, 3);
            // The node's channels are gone: an addition still waiting for its answer was for a
            // group that has ended. It is given up, and the node is asked with a request of its
            // own rather than another addition. While the node's own request waits for its
            // answer, its additions are for the group still to come and stay.
            bool own_request = false;
            for (const auto& entry : opening_tags_)
                own_request = own_request || (entry.second.nid == nid && entry.second.kind.empty());
            if (!existing && !own_request)
                abandon_requests(nid, true);
            found = Found::Send;
            if (existing || opening_.count(nid)) {
                cmd = "uchannel_add";
                uint64_t wait = 0;
                // Forced kinds are asked for only by uchannel_open; a kind that did not come after
                // as many tries is not asked for any more.
                kind = link.empty() ? better_kind(kinds, direct) : std::string();
                if (kind.empty() || !kind_wait(nid, kind, wait))
                    found = Found::Nothing;
                // Nor is one that a request of the node still waiting for its answer asks for:
                // the queued request runs again on each report that the node is reachable.
                for (const auto& entry : opening_tags_)
                    if (entry.second.nid == nid && entry.second.link == kind)
                        found = Found::Nothing;
                link = kind;
            }
        }
        if (found == Found::Send) {
            opening_.insert(nid);
            // A hub may answer a request once, or not at all: without its result in time the
            // request is given up and the node asked again.
            const uint64_t deadline =
                connector_->PostDelayed(timing_.result_ms, [this, tag] { give_up(tag, false); });
            const std::string asked = !kind.empty()  ? kind
                                      : link.empty() ? (direct ? "direct" : "tunnel")
                                                     : "";
            opening_tags_[tag] = OpenRequest{nid, uid, req_id, kind, asked, deadline, queued};
            // This run has read everything that a re-run posted meanwhile (a report that the
            // node is online or reachable) was posted for: that re-run would ask a second time.
            // The entry keeps its id for the triggers to come.
            uint64_t rerun = queued_[nid].id;
            connector_->Cancel(rerun);
        }
    }
    switch (found) {
        case Found::Nothing:
            return;
        case Found::LoginDue:
        case Found::ReportDue:
            // Runs again once the login is answered and its report of the nodes handled.
            log.Info("connect request %s for node %s waits for the hub's %s", req_id.c_str(), nid.c_str(),
                     found == Found::LoginDue ? "login" : "report of the nodes");
            return;
        case Found::Offline:
            log.Warning("%s", "unknown local node id or remote node is offline. will retry later");
            notify_result("hub/node_offline", "", uid, nid);
            return;
        case Found::NotDecimal:
            log.Error("connect request skipped: node %s or user %s is not a decimal id", nid.c_str(),
                      uid.c_str());
            return;
        case Found::Send:
            break;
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
    bool sent = request(
        tag, msg,
        [this, tag, req_id, uid, nid](const Json::Value& reply) { on_uchannel_reply(reply, tag, req_id, uid, nid); },
        login);
    if (!sent) {
        // The connection ended since it was looked at (or a close is under way): unsent, the
        // request awaits no reply, and the next attempt asks anew rather than only adding. It
        // stays queued, unless a close or an end took it, and runs again once the next login
        // is answered and reported.
        log.Info("connect request %s for node %s waits for the hub's next login: its connection ended",
                 req_id.c_str(), nid.c_str());
        std::lock_guard<std::mutex> l(request_lock_);
        close_open(tag, false, nullptr);
        if (is_queued(nid, queued))
            queued_[nid].waits = true;
    }
}

bool Protocol::Impl::is_queued(const std::string& nid, uint64_t queued) const {
    auto it = queued_.find(nid);
    return it != queued_.end() && it->second.request == queued;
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
    OpenRequest open;
    bool late = false;
    Since since;
    {
        std::lock_guard<std::mutex> l(request_lock_);
        if (!close_open(tag, false, &open)) {
            late = abandoned_.erase(tag) > 0;
            // A close, an end or the loss of the link forgot the request after this answer was
            // taken from the hub: the answer is no news, and nothing of it is asked again.
            if (!late) {
                ORV_LOGGER(log);
                log.Info("answer '%s' for node %s dropped: its request has ended", code.c_str(), nid.c_str());
                return;
            }
        }
        since = reask_since();
    }
    if (is_error(code)) {
        // The request was given up and asked again: its failure is no news.
        if (late)
            return;
        if (code == "hub/node_offline") {
            queue(req_id, uid, nid, kConnectDelayMs, &since);
        } else if (!open.kind.empty()) {
            std::lock_guard<std::mutex> l(request_lock_);
            ++retries_[nid].kinds[open.kind];
        } else {
            // The hub refused the request itself: it is over, and no report that the node is
            // reachable runs it again. A later request for the node may have taken its place
            // meanwhile; that one stays.
            std::lock_guard<std::mutex> l(request_lock_);
            auto it = queued_.find(nid);
            if (it != queued_.end() && it->second.request == open.request) {
                if (it->second.id != 0)
                    connector_->Cancel(it->second.id);
                queued_.erase(it);
            }
        }
        notify_result(code, gid, uid, nid);
        return;
    }
    std::set<std::string> kinds;
    Connections::has_connection(nid, nullptr, &kinds);
    bool again = false;
    uint64_t wait = kConnectDelayMs;
    std::string given_up;  // a better kind no longer asked for
    {
        std::lock_guard<std::mutex> l(request_lock_);
        groups_[gid] = Group{nid, uid, req_id};
        Retry& retry = retries_[nid];
        retry.failures = 0;
        if (!open.kind.empty()) {
            if (Brought(kinds, open.kind))
                retry.kinds.erase(open.kind);
            else
                ++retry.kinds[open.kind];
        }
        if (kinds.count("direct") || kinds.count("direct-quic")) {
            auto it = queued_.find(nid);
            if (it != queued_.end()) {
                if (it->second.id != 0)
                    connector_->Cancel(it->second.id);
                queued_.erase(it);
            }
        } else {
            bool t = kinds.count("tunnel") > 0, q = kinds.count("natt-quic") > 0;
            const bool direct = Nodes::instance().is_direct(nid, 3);
            again = (t || q) && (direct || !q);
            // A kind that did not come is asked for again later each time, and only so often.
            const std::string next = again ? better_kind(kinds, direct) : std::string();
            again = again && !next.empty() && kind_wait(nid, next, wait);
            if (!again && !next.empty() && next == open.kind)
                given_up = next;
        }
    }
    if (!given_up.empty()) {
        ORV_LOGGER(log);
        log.Info("node %s: a %s channel is not asked for any more; it did not come after %u tries",
                 nid.c_str(), given_up.c_str(), retry_timing().kind_tries);
    }
    if (again)
        queue(req_id, uid, nid, wait, &since);
    notify_result(code, gid, uid, nid);
}

void Protocol::Impl::give_up(const std::string& tag, bool only_without_channels) {
    ORV_LOGGER(log);
    std::string nid;
    {
        std::lock_guard<std::mutex> l(request_lock_);
        auto it = opening_tags_.find(tag);
        if (it == opening_tags_.end())
            return;
        nid = it->second.nid;
    }
    const bool channels = Connections::has_connection(nid, nullptr, nullptr);
    if (only_without_channels && channels)
        return;
    OpenRequest open;
    bool again = false;
    uint64_t wait = 0;
    {
        // Decided and queued under the lock: an end the operator chose meanwhile has taken
        // the request out of the open ones, or takes the queued one away after.
        std::lock_guard<std::mutex> l(request_lock_);
        if (!close_open(tag, true, &open))
            return;
        Retry& retry = retries_[nid];
        if (!channels) {
            wait = Doubled(timing_.first_retry_ms, retry.failures++, timing_.max_retry_ms);
            again = true;
        } else if (!open.kind.empty()) {
            ++retry.kinds[open.kind];
            again = kind_wait(nid, open.kind, wait);
        }
        if (again)
            post_queued(open.req_id, open.uid, nid, wait);
    }
    const char* why = only_without_channels ? "its channel failed" : "no result in time";
    if (again)
        log.Warning("connect request for node %s came to nothing (%s); asking again in %llu ms", nid.c_str(),
                    why, static_cast<unsigned long long>(wait));
    else
        log.Warning("connect request for node %s came to nothing (%s)", nid.c_str(), why);
    // The node's page says that it is being connected again.
    if (again && !channels)
        notify_result("pending", "", open.uid, nid);
}

void Protocol::Impl::channel_failed(const std::string& chid) {
    std::shared_ptr<Connections::Impl> table = Connections::table();
    std::string peer;
    if (!table || !table->get_channel(chid, nullptr, &peer, nullptr) || peer.empty())
        return;
    std::set<std::string> chids;
    table->has_connection(peer, &chids, nullptr);
    chids.erase(chid);
    if (!chids.empty())
        return;
    // The hub may follow a failed channel with another one for the same request: the request
    // is given up only when the node still has none a moment later.
    std::lock_guard<std::mutex> l(request_lock_);
    for (const auto& entry : opening_tags_)
        if (entry.second.nid == peer) {
            const std::string tag = entry.first;
            connector_->PostDelayed(kChannelFollowUpMs, [this, tag] { give_up(tag, true); });
        }
}

bool Protocol::Impl::reconnect_group(const std::string& gid) {
    Group group;
    Since since;
    {
        // Taken with the stops so far: one that comes before the request is queued ends it, as
        // it ended the group.
        std::lock_guard<std::mutex> l(request_lock_);
        auto it = groups_.find(gid);
        if (it == groups_.end())
            return false;
        group = it->second;
        groups_.erase(it);
        since = reask_since();
    }
    return queue(group.req_id, group.uid, group.nid, kConnectDelayMs, &since);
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
            retries_.erase(nid);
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
    notify_result("disconnected", gid, uid, nid);
    return request(tag, msg, [](const Json::Value&) {});
}

void Protocol::Impl::forget_open_requests() {
    std::lock_guard<std::mutex> l(pending_lock_);
    for (auto& entry : opening_tags_) {
        if (entry.second.deadline != 0)
            connector_->Cancel(entry.second.deadline);
        pending_.erase(entry.first);
    }
    for (const auto& entry : abandoned_)
        pending_.erase(entry.first);
    opening_tags_.clear();
    abandoned_.clear();
    opening_.clear();
}
