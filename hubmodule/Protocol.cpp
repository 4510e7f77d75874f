#include "hubmodule/Protocol.h"

#include <cstdlib>
#include <ctime>
#include <deque>
#include <vector>

#include "common/Core/Logging.h"
#include "common/Platform/Platform.h"
#include "hubmodule/ConnectionsImpl.h"
#include "hubmodule/HubText.h"
#include "hubmodule/Nodes.h"
#include "hubmodule/ProtocolImpl.h"
#include "hubmodule/hub/Hub.h"

using hubtext::Text;

bool is_error(const std::string& code) {
    return !(code.empty() || code == "0" || code == "ok");
}

namespace {

// Channel and tunnel ids travel as 32-bit integers; a text that is not one gives 0.
Json::Int ToInt32(const std::string& text) {
    char* end = nullptr;
    errno = 0;
    long long v = std::strtoll(text.c_str(), &end, 10);
    if (errno || end == text.c_str() || *end || v < INT32_MIN || v > INT32_MAX)
        return 0;
    return static_cast<Json::Int>(v);
}

}  // namespace

// ---- facade ----

Protocol& Protocol::instance() {
    static Protocol protocol;
    return protocol;
}

Protocol::Protocol() : impl_(new Impl) {}
Protocol::~Protocol() = default;

uint64_t Protocol::subscribe_login(LoginListener listener) {
    return impl_->subscribe_login(std::move(listener));
}
uint64_t Protocol::subscribe(ResultListener listener) {
    return impl_->subscribe(std::move(listener));
}
void Protocol::unsubscribe(uint64_t id) {
    impl_->unsubscribe(id);
}
void Protocol::process(const std::string& text) {
    impl_->process(text);
}
void Protocol::reset() {
    impl_->reset();
}
void Protocol::stop_connections() {
    impl_->stop_connections();
}
bool Protocol::hello(const std::string& token, bool as_client) {
    return impl_->hello(token, as_client);
}
bool Protocol::login(const std::string& token, bool as_client) {
    return impl_->login(token, as_client);
}
bool Protocol::connect(const std::string& req_id, const std::string& uid, const std::string& nid) {
    return impl_->connect(req_id, uid, nid);
}
void Protocol::send_node_info(const orvandel::USB::Notifications::DeviceMap& devices,
                              const orvandel::Net::Info::Interfaces& interfaces,
                              const orvandel::Net::NATT::MappedEndpoints& endpoints, bool udp, bool quic) {
    impl_->send_node_info(devices, interfaces, endpoints, udp, quic);
}
void Protocol::send_local_addr(const orvandel::Net::Info::Interfaces& added,
                               const orvandel::Net::Info::Interfaces& removed) {
    impl_->send_local_addr(added, removed);
}
void Protocol::send_mapped_addr(const orvandel::Net::NATT::MappedEndpoints& added,
                                const orvandel::Net::NATT::MappedEndpoints& removed) {
    impl_->send_mapped_addr(added, removed);
}
void Protocol::send_udp(bool udp) {
    impl_->send_udp(udp);
}
void Protocol::send_devs(const orvandel::USB::Notifications::DeviceMap& added,
                         const orvandel::USB::Notifications::DeviceMap& removed) {
    impl_->send_devs(added, removed);
}
void Protocol::send_reachability(const std::string& nid, int mask, bool reachable) {
    impl_->send_reachability(nid, mask, reachable);
}
void Protocol::reply_chan_tcp_progress(const std::string& chid, const std::string& address,
                                       const std::string& tag) {
    impl_->reply_chan_tcp_progress(chid, address, tag);
}
void Protocol::reply_chan_tcp(const std::string& chid, const std::string& tid, const std::string& code,
                              const std::string& tag) {
    impl_->reply_chan_tcp(chid, tid, code, tag);
}
void Protocol::reply_chan_udp(const std::string& chid, const std::string& code, const std::string& tag) {
    impl_->reply_chan_udp(chid, code, tag);
}
void Protocol::reply_chan_udp_start(const std::string& chid, const std::string& address,
                                    const std::string& code, const std::string& tag) {
    impl_->reply_chan_udp_start(chid, address, code, tag);
}

// ---- implementation ----

Protocol::Impl::Impl() {
    uint64_t h = std::hash<std::string>()(orvandel::Platform::GetSystemHID());
    tag_prefix_ =
        "hub-" + std::to_string(h) + "-" + std::to_string(static_cast<long long>(std::time(nullptr)));
    connector_ = orvandel::Core::WorkLoop::Create("connector");
    connector_->Launch(1);
}

// The connector loop is released, not terminated: the process is ending.
// Queued connect requests go; one that runs ends first.
Protocol::Impl::~Impl() {
    connector_->Terminate(true);
}

std::string Protocol::Impl::make_tid() {
    return tag_prefix_ + "-" + std::to_string(tag_counter_++);
}

uint64_t Protocol::Impl::subscribe_login(LoginListener listener) {
    uint64_t id = listener_counter_++;
    std::lock_guard<std::mutex> l(listener_lock_);
    login_listeners_[id] = std::move(listener);
    return id;
}

uint64_t Protocol::Impl::subscribe(ResultListener listener) {
    uint64_t id = listener_counter_++;
    std::lock_guard<std::mutex> l(listener_lock_);
    result_listeners_[id] = std::move(listener);
    return id;
}

void Protocol::Impl::unsubscribe(uint64_t id) {
    std::lock_guard<std::mutex> l(listener_lock_);
    if (!login_listeners_.erase(id))
        result_listeners_.erase(id);
}

void Protocol::Impl::notify_login(const std::string& code, const std::string& nid) {
    std::map<uint64_t, LoginListener> copy;
    {
        std::lock_guard<std::mutex> l(listener_lock_);
        copy = login_listeners_;
    }
    for (auto& entry : copy)
        call_listener("login", [&] { entry.second(code, nid); });
}

void Protocol::Impl::notify_result(const std::string& code, const std::string& gid, const std::string& uid,
                                   const std::string& nid) {
    std::map<uint64_t, ResultListener> copy;
    {
        std::lock_guard<std::mutex> l(listener_lock_);
        copy = result_listeners_;
    }
    for (auto& entry : copy)
        call_listener("result", [&] { entry.second(code, gid, uid, nid); });
}

// A listener that fails is logged and the others still hear the news: one faulty listener must
// not keep the hub link from learning the outcome of its own login.
void Protocol::Impl::call_listener(const char* kind, const std::function<void()>& call) {
    ORV_LOGGER(log);
    try {
        call();
    } catch (const std::exception& e) {
        log.Error("%s listener failed: %s", kind, e.what());
    } catch (...) {
        log.Error("%s listener failed", kind);
    }
}

bool Protocol::Impl::send(const Json::Value& message, uint64_t login) {
    const std::string text = hubtext::Write(message);
    return login != 0 ? Hub::instance().send_logged_in(login, text) : Hub::instance().send(text);
}

bool Protocol::Impl::request(const std::string& tag, const Json::Value& message, ReplyHandler handler,
                             uint64_t login, uint64_t connection) {
    // The answer is taken only on the connection that the request goes on.
    const uint64_t on = login != 0 ? login : connection != 0 ? connection : Hub::instance().connection();
    if (on == 0)
        return false;
    {
        std::lock_guard<std::mutex> l(pending_lock_);
        pending_[tag] = Pending{std::move(handler), on};
    }
    const std::string text = hubtext::Write(message);
    if (login != 0 ? Hub::instance().send_logged_in(login, text)
                   : Hub::instance().send_on_connection(on, text))
        return true;
    std::lock_guard<std::mutex> l(pending_lock_);
    pending_.erase(tag);
    return false;
}

void Protocol::Impl::forget_replies() {
    std::lock_guard<std::mutex> l(pending_lock_);
    pending_.clear();
}

void Protocol::Impl::set_seam(SeamHook hook) {
    std::atomic_store(&seam_, hook ? std::make_shared<const SeamHook>(std::move(hook)) : nullptr);
}

void Protocol::Impl::seam(Seam at, const std::string& nid) {
    if (std::shared_ptr<const SeamHook> hook = std::atomic_load(&seam_))
        (*hook)(at, nid);
}

void Protocol::Impl::process(const std::string& text, uint64_t connection) {
    ORV_LOGGER(log);
    // Whatever the hub sends, a failure to handle it loses that message only.
    try {
        dispatch(text, connection != 0 ? connection : Hub::instance().connection());
    } catch (const std::exception& e) {
        log.Error("message dropped (%s): %s", e.what(), hubtext::MaskSecrets(text).c_str());
    } catch (...) {
        log.Error("message dropped: %s", hubtext::MaskSecrets(text).c_str());
    }
}

void Protocol::Impl::dispatch(const std::string& text, uint64_t connection) {
    ORV_LOGGER(log);
    Json::Value msg;
    if (!hubtext::Parse(text, msg)) {
        log.Warning("failed to parse message: %s", hubtext::MaskSecrets(text).c_str());
        return;
    }
    // The envelope is checked here once; every handler below reads its own members through
    // hubtext::Text, which refuses arrays and objects where text is expected.
    std::string cmd, tag, code;
    if (!msg.isObject() || !Text(msg, "_", cmd) || !Text(msg, "_t", tag) || !Text(msg, "_e", code)) {
        log.Error("refused message with a malformed envelope: %s", hubtext::MaskSecrets(text).c_str());
        return;
    }

    ReplyHandler handler;
    bool elsewhere = false;
    {
        std::lock_guard<std::mutex> l(pending_lock_);
        auto it = pending_.find(tag);
        if (it != pending_.end() && it->second.connection != connection) {
            // Asked on a connection that has ended: its answer can come only there.
            elsewhere = true;
            pending_.erase(it);
        } else if (it != pending_.end()) {
            handler = it->second.handler;
            if (code != "ack")
                pending_.erase(it);
        }
    }
    if (elsewhere) {
        log.Warning("dropped '%s' answer '%s': its request went on an earlier connection", cmd.c_str(),
                    code.c_str());
        return;
    }
    if (handler) {
        handler(msg);
        return;
    }
    if (cmd == "hs_info") {
        on_hs_info(msg, connection);
        return;
    }

    static const std::pair<const char*, void (Impl::*)(const Json::Value&)> kCommands[] = {
        {"chan_accept", &Impl::on_chan_accept},
        {"chan_tcp", &Impl::on_chan_tcp},
        {"chan_tunnel", &Impl::on_chan_tunnel},
        {"chan_udp_start", &Impl::on_chan_udp_start},
        {"chan_udp", &Impl::on_chan_udp},
        {"chan_use", &Impl::on_chan_use},
        {"chan_stop", &Impl::on_chan_stop},
    };
    for (const auto& command : kCommands)
        if (cmd == command.first) {
            (this->*command.second)(msg);
            return;
        }
    // The hub acknowledges node information, which registers no handler.
    if (cmd == "node_info" && !code.empty()) {
        log.Debug("node_info answered '%s'", code.c_str());
        return;
    }
    log.Warning("unknown command '%s': %s", cmd.c_str(), hubtext::MaskSecrets(text).c_str());
}

void Protocol::Impl::reply(const Json::Value& command, const std::string& code) {
    Json::Value r(Json::objectValue);
    r["_"] = command["_"];
    r["_t"] = command["_t"];
    // Ids are echoed as they came, unless they are not ids at all (an object or an array).
    for (const char* key : {"chid", "tid"})
        if (command.isMember(key) && (command[key].isString() || command[key].isNumeric()))
            r[key] = command[key];
    r["_e"] = code;
    send(r);
}

void Protocol::Impl::refuse(const Json::Value& command, const std::string& code) {
    ORV_LOGGER(log);
    log.Error("refused %s with malformed members", command["_"].asString().c_str());
    reply(command, code);
}

// ---- the hub's commands ----

void Protocol::Impl::on_hs_info(const Json::Value& msg, uint64_t connection) {
    ORV_LOGGER(log);
    const Json::Value& info = msg["info"];
    if (!info.isObject() || !info.isMember("nodes"))
        return;
    const Json::Value& nodes = info["nodes"];
    if (!nodes.isObject()) {
        log.Error("refused hs_info: \"nodes\" is not an object");
        return;
    }
    Nodes& table = Nodes::instance();
    // The report and what it does to the requests are one step: a request's run, which decides
    // under the same lock, sees the table before the report or after all of it, never a node
    // online whose requests are still to be given up and run again.
    std::lock_guard<std::mutex> l(request_lock_);
    for (const std::string& nid : nodes.getMemberNames()) {
        const Json::Value& record = nodes[nid];
        if (!record.isObject()) {
            log.Error("refused hs_info record of node %s: not an object", nid.c_str());
            continue;
        }
        bool was_online = table.is_online(nid);
        bool was_direct = was_online ? table.is_direct(nid, 3) : false;
        table.update(nid, record);
        seam(Seam::NodeReportApplied, nid);
        if (!table.is_online(nid))
            continue;
        bool now_direct = table.is_direct(nid, 3);
        if (was_online && !(now_direct && !was_direct))
            continue;
        if (!was_online) {
            // Back online: what was asked of the node before cannot come any more, and the node
            // is asked again without waiting out a back-off.
            abandon_requests(nid, false);
            retries_.erase(nid);
        }
        rerun_queued(nid, now_direct, 1000);
    }
    login_reported(connection);
}

void Protocol::Impl::login_reported(uint64_t login) {
    if (login == 0 || reported_ == login || Hub::instance().logged_in() != login)
        return;
    reported_ = login;
    for (auto& entry : queued_)
        if (entry.second.waits) {
            entry.second.waits = false;
            rerun_queued(entry.first, true, 0);
        }
}

void Protocol::Impl::rerun_queued(const std::string& nid, bool now, uint64_t delayMs) {
    auto it = queued_.find(nid);
    if (it == queued_.end() || it->second.id == 0 || !it->second.op)
        return;
    orvandel::Core::WorkLoop::Operation op = it->second.op;
    connector_->Cancel(it->second.id);
    // The entry stays until the request is answered or ended, as one run from the queue does:
    // a lost link or the node going offline runs it again. Posted with a delay of 0 so that it
    // has an id; a further re-run before this one ran takes its place.
    it->second.id = connector_->PostDelayed(now ? 0 : delayMs, op);
}

void Protocol::Impl::on_chan_accept(const Json::Value& msg) {
    ORV_LOGGER(log);
    std::string chid, peer_nid, tag;
    if (!Text(msg, "chid", chid) || !Text(msg, "peer_nid", peer_nid) || !Text(msg, "_t", tag)) {
        refuse(msg, "error");
        return;
    }
    std::shared_ptr<Connections::Impl> table = Connections::table();
    reply(msg, table && table->accept(chid, peer_nid, tag) ? "ok" : "error");
}

void Protocol::Impl::on_chan_tcp(const Json::Value& msg) {
    ORV_LOGGER(log);
    std::string chid, peer_nid, tag;
    const Json::Value& addr = msg["addr"];
    std::vector<std::string> given;
    bool ok = Text(msg, "chid", chid) && Text(msg, "peer_nid", peer_nid) && Text(msg, "_t", tag);
    if (ok && addr.isArray())
        for (const Json::Value& a : addr) {
            std::string text;
            ok = ok && hubtext::ValueText(a, text);
            given.push_back(text);
        }
    if (!ok) {
        refuse(msg, "error");
        return;
    }

    std::set<std::string> quic = Nodes::instance().get_addrs(peer_nid, 2);
    std::set<std::string> tcp = Nodes::instance().get_addrs(peer_nid, 1);
    std::deque<std::string> list(quic.begin(), quic.end());
    for (const std::string& a : tcp)
        if (!quic.count(a))
            list.push_back(a);
    for (const std::string& a : given)
        if (!quic.count(a) && !tcp.count(a))
            list.push_back(a);
    if (list.empty()) {
        reply(msg, "error");
        return;
    }
    std::shared_ptr<Connections::Impl> table = Connections::table();
    bool started = table && (quic.empty() ? table->connect_tcp(chid, peer_nid, "", list, tag)
                                          : table->connect_quic(chid, peer_nid, "", list, tag));
    if (!started)
        reply(msg, "error");
}

void Protocol::Impl::on_chan_tunnel(const Json::Value& msg) {
    ORV_LOGGER(log);
    std::string chid, peer_nid, tid, tag;
    const Json::Value& addr = msg["addr"];
    std::deque<std::string> list;
    bool ok = Text(msg, "chid", chid) && Text(msg, "peer_nid", peer_nid) && Text(msg, "tid", tid) &&
              Text(msg, "_t", tag);
    if (ok && addr.isArray()) {
        for (const Json::Value& a : addr) {
            std::string text;
            ok = ok && hubtext::ValueText(a, text);
            list.push_back(text);
        }
    } else if (ok) {
        std::string text;
        ok = hubtext::ValueText(addr, text);
        list.push_back(text);
    }
    if (!ok) {
        refuse(msg, "error");
        return;
    }
    std::shared_ptr<Connections::Impl> table = Connections::table();
    if (!table || !table->connect_tcp(chid, peer_nid, tid, list, tag))
        reply(msg, "error");
}

void Protocol::Impl::on_chan_udp_start(const Json::Value& msg) {
    ORV_LOGGER(log);
    std::string chid, peer_nid, tag;
    if (!Text(msg, "chid", chid) || !Text(msg, "peer_nid", peer_nid) || !Text(msg, "_t", tag)) {
        refuse(msg, "hub/udp_error");
        return;
    }
    std::shared_ptr<Connections::Impl> table = Connections::table();
    if (!table || !table->udp_start(chid, peer_nid, tag))
        reply(msg, "hub/udp_error");
}

void Protocol::Impl::on_chan_udp(const Json::Value& msg) {
    ORV_LOGGER(log);
    std::string chid, addr, tag;
    if (!Text(msg, "chid", chid) || !Text(msg, "addr", addr) || !Text(msg, "_t", tag)) {
        refuse(msg, "hub/udp_error");
        return;
    }
    std::shared_ptr<Connections::Impl> table = Connections::table();
    if (!table || !table->connect_udp(chid, addr, tag))
        reply(msg, "hub/udp_error");
}

void Protocol::Impl::on_chan_use(const Json::Value& msg) {
    ORV_LOGGER(log);
    std::string gid, chid, use;
    if (!Text(msg, "gid", gid) || !Text(msg, "chid", chid) || !Text(msg, "use", use)) {
        refuse(msg, "error");
        return;
    }
    std::shared_ptr<Connections::Impl> table = Connections::table();
    reply(msg, table && table->use(gid, chid, use, msg["params"]) ? "ok" : "error");
}

void Protocol::Impl::on_chan_stop(const Json::Value& msg) {
    ORV_LOGGER(log);
    std::string chid, st;
    if (!Text(msg, "chid", chid) || !Text(msg, "st", st)) {
        refuse(msg, "error");
        return;
    }
    bool revoke = msg.isMember("st") && st == "revoke";
    std::shared_ptr<Connections::Impl> table = Connections::table();
    std::string gid, nid, uid, peer;
    if (table && table->get_channel(chid, &gid, &peer, nullptr))
        nid = peer;
    if (!gid.empty()) {
        std::lock_guard<std::mutex> l(request_lock_);
        auto it = groups_.find(gid);
        if (it != groups_.end()) {
            uid = it->second.uid;
            nid = it->second.nid;
        } else if (table && table->get_group(gid, &peer, nullptr, nullptr)) {
            nid = peer;
        }
        if (revoke)
            groups_.erase(gid);
    }
    // The listeners heard "disconnected" for a group when it was told ended; its channels'
    // stops that follow say nothing more, as a new request for the node may be under way.
    const bool told = !gid.empty() && table && table->told_ended(gid);
    if (table && table->close_channel(chid, !revoke)) {
        reply(msg, "ok");
        if (!told)
            notify_result("disconnected", gid, uid, nid);
    } else {
        reply(msg, "error");
    }
}

// ---- replies built for the channel manager ----

void Protocol::Impl::reply_chan_tcp_progress(const std::string& chid, const std::string& address,
                                             const std::string& tag) {
    Json::Value r(Json::objectValue);
    r["_"] = "chan_tcp";
    if (!tag.empty())
        r["_t"] = tag;
    r["_e"] = "ack";
    r["chid"] = ToInt32(chid);
    r["addr"] = address;
    send(r);
}

void Protocol::Impl::reply_chan_tcp(const std::string& chid, const std::string& tid, const std::string& code,
                                    const std::string& tag) {
    Json::Value r(Json::objectValue);
    r["_"] = tid.empty() ? "chan_tcp" : "chan_tunnel";
    if (!tag.empty())
        r["_t"] = tag;
    r["_e"] = code;
    r["chid"] = ToInt32(chid);
    if (!tid.empty())
        r["tid"] = ToInt32(tid);
    send(r);
    if (is_error(code))
        channel_failed(chid);
}

void Protocol::Impl::reply_chan_udp(const std::string& chid, const std::string& code,
                                    const std::string& tag) {
    Json::Value r(Json::objectValue);
    r["_"] = "chan_udp";
    if (!tag.empty())
        r["_t"] = tag;
    r["_e"] = code;
    r["chid"] = ToInt32(chid);
    send(r);
    if (is_error(code))
        channel_failed(chid);
}

void Protocol::Impl::reply_chan_udp_start(const std::string& chid, const std::string& address,
                                          const std::string& code, const std::string& tag) {
    Json::Value r(Json::objectValue);
    r["_"] = "chan_udp_start";
    if (!tag.empty())
        r["_t"] = tag;
    r["_e"] = code;
    r["chid"] = ToInt32(chid);
    if (!address.empty() && code == "ok")
        r["addr"][address] = "ext";
    send(r);
}

// ---- link state ----

void Protocol::Impl::reset() {
    {
        // What the lost link told and what was asked on it go in one step. Every queued request
        // waits for the next login's report of the nodes, which runs it; the entries keep their
        // ids, for the re-runs that look for a non-zero one.
        std::lock_guard<std::mutex> l(request_lock_);
        Nodes::instance().clear();
        reported_ = 0;
        for (auto& entry : queued_) {
            entry.second.waits = true;
            if (entry.second.id != 0) {
                uint64_t id = entry.second.id;
                connector_->Cancel(id);
            }
        }
        forget_open_requests();
    }
    notify_login("hub/offline", "");
}

uint64_t Protocol::Impl::closes() {
    std::lock_guard<std::mutex> l(request_lock_);
    return closes_;
}

void Protocol::Impl::stop_connections(bool wait_for_hub, bool closing) {
    {
        // Counted in one step with the emptying of the queue and the forgetting of the requests
        // on their way: a request made before the stop is either queued before this and dropped
        // here, or refused by connect_since after; an answer handled before this finds the count
        // it re-asks with ended, and one handled after finds its request gone.
        std::lock_guard<std::mutex> l(request_lock_);
        ++stops_;
        if (closing)
            ++closes_;
        seam(Seam::StopCounted, "");
        for (auto& entry : queued_)
            if (entry.second.id != 0)
                connector_->Cancel(entry.second.id);
        queued_.clear();
        groups_.clear();
        retries_.clear();
        forget_open_requests();
    }
    std::shared_ptr<Connections::Impl> table = Connections::table();
    if (table && wait_for_hub)
        table->close_all();
    else if (table)
        table->end_all();
}
