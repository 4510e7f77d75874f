/*
 * Keeps the peer table fed by the hub's records and checks the reported addresses itself. An
 * update first validates the whole record, then merges it under the table lock and posts one probe
 * per announced address to the work loop. Each probe connects without the lock, then stores its
 * result in the shared node record and reports newly gained reachability. Queries combine what the
 * hub claims with what the probes found. The facade forwards to Impl, whose probe and report hooks
 * lead to the connection table and the protocol.
 */
#include "hubmodule/Nodes.h"

#include <chrono>

#include "common/Core/Logging.h"
#include "common/Net/Tools.h"
#include "hubmodule/ConnectionsImpl.h"
#include "hubmodule/NodesImpl.h"
#include "hubmodule/Protocol.h"

namespace {

// The members of a node record that are read, with the types the hub sends; a record with any
// other type is not used (the work loop that handles hs_info goes on).
bool WellFormed(const Json::Value& record, std::string& why) {
    // An absent member is fine, but one present with null is refused here, as null is not a
    // string.
    if (record.isMember("st") && !record["st"].isString()) {
        why = "\"st\" is not a text";
        return false;
    }
    if (record.isMember("addr") && !record["addr"].isObject()) {
        why = "\"addr\" is not an object";
        return false;
    }
    if (record.isMember("func")) {
        const Json::Value& func = record["func"];
        if (!func.isArray()) {
            why = "\"func\" is not an array";
            return false;
        }
        for (const Json::Value& f : func)
            if (!f.isString()) {
                why = "\"func\" holds a member that is not a text";
                return false;
            }
    }
    for (const char* name : {"direct", "quic"}) {
        if (!record.isMember(name))
            continue;
        const Json::Value& map = record[name];
        bool ok = map.isObject();
        // FindOwn reads these values with asBool or asDouble, so only booleans and numbers may
        // pass. The loop ends at the first bad value.
        for (auto it = map.begin(); ok && it != map.end(); ++it)
            ok = it->isBool() || it->isNumeric();
        if (!ok) {
            why = std::string("\"") + name + "\" is not an object of booleans";
            return false;
        }
    }
    return true;
}

// The member of an observer map ("direct", "quic") whose key is the local node id.
bool FindOwn(const Json::Value& map, const std::string& local, bool& value) {
    for (const std::string& key : map.getMemberNames())  // ascending
        if (key == local) {
            // Numbers count as true unless zero: 0 gives false, 2 gives true. When the key is
            // missing, value stays unset and only the return value may be used.
            value = map[key].isBool() ? map[key].asBool() : map[key].asDouble() != 0;
            return true;
        }
    return false;
}

}  // namespace

// ---- facade ----

Nodes& Nodes::instance() {
    static Nodes nodes;
    return nodes;
}

Nodes::Nodes() : impl_(new Impl) {}
Nodes::~Nodes() = default;

std::string Nodes::get_local_nid() {
    return impl_ ? impl_->get_local_nid() : std::string();
}
void Nodes::set_local_nid(const std::string& nid) {
    if (impl_)
        impl_->set_local_nid(nid);
}
void Nodes::clear() {
    if (impl_)
        impl_->clear();
}
void Nodes::update(const std::string& nid, const Json::Value& record) {
    if (impl_)
        impl_->update(nid, record);
}
bool Nodes::is_online(const std::string& nid) {
    return impl_ && impl_->is_online(nid);
}
bool Nodes::is_direct(const std::string& nid, int mask) {
    return impl_ && impl_->is_direct(nid, mask);
}
std::set<std::string> Nodes::get_addrs(const std::string& nid, int mask) {
    std::set<std::string> out;
    // The result of the inner call is dropped, so an unknown node and a node without verified
    // addresses both give an empty set.
    if (impl_)
        impl_->get_addrs(nid, mask, out);
    return out;
}
bool Nodes::has_func(const std::string& nid, const std::string& name) {
    return impl_ && impl_->has_func(nid, name);
}
void Nodes::set_udp(uint32_t address) {
    if (impl_)
        impl_->set_udp(address);
}

// ---- table ----

Nodes::Impl::Impl() {
    probe_tcp = [](const std::string& host, const std::string& port, const std::string& nid) {
        // The table is looked up on each call and held by the shared pointer until the probe
        // returns. Without a table the probe counts as failed.
        std::shared_ptr<Connections::Impl> table = Connections::table();
        return table && table->probe_tcp(host, port, nid);
    };
    probe_quic = [](const std::string& host, const std::string& port, const std::string& nid) {
        std::shared_ptr<Connections::Impl> table = Connections::table();
        return table && table->probe_quic(host, port, nid);
    };
    report = [](const std::string& nid, int mask, bool reachable) {
        Protocol::instance().send_reachability(nid, mask, reachable);
    };
    prober_ = orvandel::Core::WorkLoop::Create("prober");
    prober_->Launch(5);
}

// Probes not yet started are dropped; running ones finish on their own records.
Nodes::Impl::~Impl() {
    prober_->Terminate(true);
}

void Nodes::Impl::update(const std::string& nid, const Json::Value& record) {
    ORV_LOGGER(log);
    std::string why;
    if (!WellFormed(record, why)) {
        log.Error("skipped the record of node %s: %s", nid.c_str(), why.c_str());
        return;
    }
    // The shared pointer lets this update and its probes go on using the record after clear() has
    // emptied the map.
    std::shared_ptr<Node> node;
    std::string local;
    {
        std::lock_guard<std::mutex> l(lock_);
        local = local_nid_;
        auto it = nodes_.find(nid);
        if (it != nodes_.end()) {
            node = it->second;
            // For a known node only "st" and "udp" are copied into info. "addr" is merged key by
            // key further down, as a record may carry just the changes.
            node->info["nid"] = nid;
            if (record.isMember("st"))
                node->info["st"] = record["st"];
            if (record.isMember("udp"))
                node->info["udp"] = record["udp"];
        } else {
            node = std::make_shared<Node>();
            node->info = record;
            node->info["nid"] = nid;
            // Starts empty so that the address loop below fills it; addresses sent as null then
            // never become members.
            node->info["addr"] = Json::Value(Json::objectValue);
            nodes_[nid] = node;
        }
    }

    if (record.isMember("st")) {
        const std::string st = record["st"].asString();
        // Either state keeps the record in the table but wipes all reachability. The early return
        // means that "func", "addr" and the observer maps of such a record are ignored.
        if (st == "off" || st == "del") {
            {
                std::lock_guard<std::mutex> l(lock_);
                node->hub_direct = node->hub_quic = false;
                node->tcp_verified.clear();
                node->quic_verified.clear();
                // Probes still queued or running look for their address here when they finish, and
                // drop their result once it is gone.
                node->info["addr"] = Json::Value(Json::objectValue);
                node->capabilities.clear();
            }
            // Mask 3 withdraws TCP and QUIC together, whatever was verified before. The call runs
            // on the updating thread, where on_hs_info holds request_lock_.
            report(nid, 3, false);
            return;
        }
    }

    // Names are only added here; they go when the node is off or deleted. This comes before the
    // addresses because a probe tries QUIC only if "quic" is already listed.
    if (record.isMember("func")) {
        std::lock_guard<std::mutex> l(lock_);
        for (const Json::Value& f : record["func"])
            node->capabilities.insert(f.asString());
    }

    if (record.isMember("addr")) {
        const Json::Value& addr = record["addr"];
        bool had_tcp, had_quic;
        {
            std::lock_guard<std::mutex> l(lock_);
            // Taken before any address changes, so that losses below and gains in the probes are
            // both measured against the state at the start of this update.
            had_tcp = !node->tcp_verified.empty();
            had_quic = !node->quic_verified.empty();
        }
        for (const std::string& address : addr.getMemberNames()) {
            const Json::Value& value = addr[address];
            std::lock_guard<std::mutex> l(lock_);
            if (value.isNull()) {
                node->info["addr"].removeMember(address);
                node->tcp_verified.erase(address);
                node->quic_verified.erase(address);
                continue;
            }
            // Stored before the probe is posted, since probe() discards results for an address
            // that is not listed. A known address that is sent again is probed again.
            node->info["addr"][address] = value;
            {
                std::lock_guard<std::mutex> c(idle_lock_);
                // Counted before posting; otherwise a fast probe could count down first and
                // wait_idle could see a wrong total. The lock order here is lock_, then
                // idle_lock_.
                ++probes_;
            }
            prober_->Post([this, nid, node, address, had_tcp, had_quic] {
                probe(nid, node, address, had_tcp, had_quic);
                {
                    std::lock_guard<std::mutex> c(idle_lock_);
                    --probes_;
                }
                idle_.notify_all();
            });
        }
        // A kind is lost only when its last verified address went. If the sole address was
        // verified for both, removing it gives 1 | 2 = 3 and one report.
        int lost = 0;
        {
            std::lock_guard<std::mutex> l(lock_);
            if (had_tcp && node->tcp_verified.empty())
                lost |= 1;
            if (had_quic && node->quic_verified.empty())
                lost |= 2;
        }
        if (lost)
            report(nid, lost, false);
    }

    for (auto field :
         {std::make_pair("direct", &Node::hub_direct), std::make_pair("quic", &Node::hub_quic)}) {
        if (!record.isMember(field.first))
            continue;
        bool value;
        // If the map does not name the local node, the flag keeps its earlier value.
        if (FindOwn(record[field.first], local, value)) {
            std::lock_guard<std::mutex> l(lock_);
            (*node).*(field.second) = value;
        }
    }
}

void Nodes::Impl::probe(const std::string& nid, const std::shared_ptr<Node>& node, const std::string& address,
                        bool had_tcp, bool had_quic) {
    std::string host, port;
    orvandel::Net::Tools::ParseHostPort(address, host, port);
    bool tcp_ok = probe_tcp(host, port, nid);
    bool quic_ok = false;
    // QUIC is tried only after TCP reached the node, and only for nodes that list the capability,
    // which saves a pointless connection attempt.
    if (tcp_ok) {
        bool capable;
        {
            std::lock_guard<std::mutex> l(lock_);
            capable = node->capabilities.count("quic") != 0;
        }
        quic_ok = capable && probe_quic(host, port, nid);
    }
    {
        std::lock_guard<std::mutex> l(lock_);
        // The address may have been withdrawn while the probe was connecting; a late success must
        // not bring it back.
        if (!node->info["addr"].isMember(address))
            tcp_ok = quic_ok = false;
        if (tcp_ok)
            node->tcp_verified.insert(address);
        else
            node->tcp_verified.erase(address);
        if (quic_ok)
            node->quic_verified.insert(address);
        else
            node->quic_verified.erase(address);
    }
    // Only a kind that had no verified address before the update is news. With both probes good,
    // had_tcp true and had_quic false, the mask is 0 | 2 = 2.
    int mask = (tcp_ok && !had_tcp ? 1 : 0) | (quic_ok && !had_quic ? 2 : 0);
    if (mask)
        report(nid, mask, true);
}

bool Nodes::Impl::wait_idle(int64_t ms) {
    std::unique_lock<std::mutex> l(idle_lock_);
    // The predicate is checked before waiting, so an idle table returns at once, and spurious
    // wake-ups do no harm.
    return idle_.wait_for(l, std::chrono::milliseconds(ms), [this] { return probes_ == 0; });
}

bool Nodes::Impl::is_online(const std::string& nid) {
    std::lock_guard<std::mutex> l(lock_);
    auto it = nodes_.find(nid);
    if (it == nodes_.end())
        return false;
    const Json::Value& st = it->second->info["st"];
    // Any state other than "onl" counts as offline, as does a record that came without "st".
    return st.isString() && st.asString() == "onl";
}

bool Nodes::Impl::is_direct(const std::string& nid, int mask) {
    std::lock_guard<std::mutex> l(lock_);
    auto it = nodes_.find(nid);
    if (it == nodes_.end())
        return false;
    const Node& n = *it->second;
    // The hub's word is enough here, so this can be true while get_addrs, which lists only probed
    // addresses, finds none. With mask 3 either kind will do.
    return ((mask & 1) && (n.hub_direct || !n.tcp_verified.empty())) ||
           ((mask & 2) && (n.hub_quic || !n.quic_verified.empty()));
}

// Adds to out without clearing it; mask 3 gives the union of both sets. For an unknown node it
// returns false and leaves out untouched.
bool Nodes::Impl::get_addrs(const std::string& nid, int mask, std::set<std::string>& out) {
    std::lock_guard<std::mutex> l(lock_);
    auto it = nodes_.find(nid);
    if (it == nodes_.end())
        return false;
    if (mask & 1)
        out.insert(it->second->tcp_verified.begin(), it->second->tcp_verified.end());
    if (mask & 2)
        out.insert(it->second->quic_verified.begin(), it->second->quic_verified.end());
    return true;
}

bool Nodes::Impl::has_func(const std::string& nid, const std::string& name) {
    std::lock_guard<std::mutex> l(lock_);
    auto it = nodes_.find(nid);
    return it != nodes_.end() && it->second->capabilities.count(name) != 0;
}

std::string Nodes::Impl::get_local_nid() {
    std::lock_guard<std::mutex> l(lock_);
    return local_nid_;
}

void Nodes::Impl::set_local_nid(const std::string& nid) {
    std::lock_guard<std::mutex> l(lock_);
    local_nid_ = nid;
}

// Probes under way are not stopped; they hold their own records, which no query can reach any
// more.
void Nodes::Impl::clear() {
    std::lock_guard<std::mutex> l(lock_);
    local_nid_.clear();
    nodes_.clear();
    udp_ = 0;
}

// The value is stored as given, in network order; it is 0 until the first call and again after
// clear().
void Nodes::Impl::set_udp(uint32_t address) {
    std::lock_guard<std::mutex> l(lock_);
    udp_ = address;
}

uint32_t Nodes::Impl::get_udp() {
    std::lock_guard<std::mutex> l(lock_);
    return udp_;
}
