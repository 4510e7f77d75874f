// Hello, login and node information.
#include "common/Core/Logging.h"
#include "common/Platform/Platform.h"
#include "common/Settings/Settings.h"
#include "hubmodule/ConnectionsImpl.h"
#include "hubmodule/HubText.h"
#include "hubmodule/NodeInfo.h"
#include "hubmodule/Nodes.h"
#include "hubmodule/ProtocolImpl.h"
#include "hubmodule/hub/Hub.h"

using hubtext::Text;
using orvandel::Net::Info::Interfaces;
using orvandel::Net::NATT::MappedEndpoints;

namespace {

// The port of the peer listener; empty when there is none.
std::string P2pPort() {
    // The shared pointer is held across the test and the call, so the table cannot be destroyed
    // between them.
    std::shared_ptr<Connections::Impl> table = Connections::table();
    return table ? table->get_p2p_port() : std::string();
}

}  // namespace

// Returning true says nothing about the hub's verdict: the answer arrives later in on_hello, which
// goes on to the login or tells the login listeners why there is none.
bool Protocol::Impl::hello(const std::string& token, bool as_client, uint64_t connection) {
    Json::Value msg(Json::objectValue);
    std::string tag = make_tid();
    msg["_"] = "hello";
    msg["_t"] = tag;
    msg["ver"] = 6;
    msg["supported"] = Json::Value(Json::arrayValue);
    // Resolved once and given to both the request and its handler, so that the login which follows
    // the answer names the connection the hello went on, even if the link has been replaced by
    // then.
    const uint64_t on = connection != 0 ? connection : Hub::instance().connection();
    return request(
        tag, msg,
        [this, token, as_client, on](const Json::Value& reply) { on_hello(reply, token, as_client, on); }, 0,
        on);
}

void Protocol::Impl::on_hello(const Json::Value& reply, const std::string& token, bool as_client,
                              uint64_t connection) {
    ORV_LOGGER(log);
    std::string code;
    Text(reply, "_e", code);
    if (is_error(code)) {
        notify_login(code, "");
        return;
    }
    int64_t ping = 0;
    if (!hubtext::PingSeconds(reply, ping)) {
        // Ends the attempt as a refused hello does: the link closes.
        log.Error("refused hello reply: \"ping\" is not a whole number of seconds from 0 to 3600");
        notify_login("error", "");
        return;
    }
    Hub::instance().schedule_ping(ping);
    // Without a token the link stays at hello: the listeners hear "no_token" with an empty nid,
    // and the hub link's listener marks a connection logged in only for a nid that is not empty.
    if (!token.empty())
        login(token, as_client, connection);
    else
        notify_login("no_token", "");
}

bool Protocol::Impl::login(const std::string& token, bool as_client, uint64_t connection) {
    Json::Value msg(Json::objectValue);
    std::string tag = make_tid();
    msg["_"] = "login";
    msg["_t"] = tag;
    msg["key"] = token;
    msg["hid"] = orvandel::Platform::GetSystemHID();
    msg["kind"] = as_client ? "client" : "operator";
    msg["name"] = orvandel::Platform::GetHostName();
    msg["lang"] = "en";
    msg["build"] = orvandel::Platform::GetBuild();
    Json::Value system(Json::objectValue);
    system["os"] = orvandel::Platform::GetOSName();
    system["vnum"] = orvandel::Platform::GetKernelVersion();
    system["ver"] = orvandel::Platform::GetOSVersion();
    system["arch"] = orvandel::Platform::GetArch();
    system["metal"] = orvandel::Platform::GetVirtualization();
    msg["system"] = system;
    const uint64_t on = connection != 0 ? connection : Hub::instance().connection();
    return request(
        tag, msg, [this, on](const Json::Value& reply) { on_login(reply, on); }, 0, on);
}

// A refused login leaves the node table and the port setting untouched and only reaches the
// listeners. An accepted one prepares the node table first, then tells the listeners, then starts
// the wait for the node report.
void Protocol::Impl::on_login(const Json::Value& reply, uint64_t connection) {
    ORV_LOGGER(log);
    std::string code, nid;
    if (!Text(reply, "_e", code) || !Text(reply, "nid", nid)) {
        log.Error("refused login reply: \"nid\" is not a text");
        return;
    }
    if (!is_error(code)) {
        // Must come before notify_login: the hub link's listener marks the connection logged in
        // during that call, and nodes reported from then on belong to this login and must not be
        // wiped.
        Nodes::instance().clear();
        Nodes::instance().set_local_nid(nid);
        bool root = orvandel::Platform::IsRoot();
        std::string port = orvandel::Settings::Global::GetString("p2p_port", "5000", root);
        std::shared_ptr<Connections::Impl> table = Connections::table();
        // The setting is written only after setup returned true; without a table, or when setup
        // fails, the stored value stays as it was.
        if (table && table->setup(port))
            orvandel::Settings::Global::Set("p2p_port", port, root);
    }
    notify_login(code, nid);
    if (is_error(code))
        return;
    // The hub reports the nodes right after the answer: connect requests wait for that report,
    // or as long as it may take to come.
    const uint64_t wait = retry_timing().report_wait_ms;
    // The fallback for a report that never comes, 2000 ms after the answer by default. The
    // connection is captured because login_reported ignores one that is no longer logged in, so a
    // timer left from an earlier link cannot release requests that wait for a newer login.
    connector_->PostDelayed(wait, [this, connection] {
        // login_reported expects its caller to hold this lock.
        std::lock_guard<std::mutex> l(request_lock_);
        login_reported(connection);
    });
}

// Sends the whole record, so the lists of removed addresses are empty. The device map is ignored
// here.
void Protocol::Impl::send_node_info(const orvandel::USB::Notifications::DeviceMap&,
                                    const Interfaces& interfaces, const MappedEndpoints& endpoints, bool udp,
                                    bool quic) {
    Json::Value addr = nodeinfo::LocalAddresses(interfaces, {}, P2pPort());
    nodeinfo::AddMapped(addr, endpoints, {});
    Json::Value node(Json::objectValue);
    node["addr"] = addr;
    node["udp"] = udp;
    Json::Value func =
        nodeinfo::Functions(quic, orvandel::Platform::IsElevated(), orvandel::Platform::GetOSType());
    // Left out of the record altogether when there is nothing to list.
    if (!func.empty())
        node["func"] = func;
    send_node(node, false);
}

// No handler is registered under the tag, so nothing here waits for an answer, and the result of
// the send is not passed on.
void Protocol::Impl::send_node(const Json::Value& node, bool diff) {
    Json::Value msg(Json::objectValue);
    msg["_"] = "node_info";
    msg["_t"] = make_tid();
    msg["info"]["diff"] = diff;
    msg["info"]["node"] = node;
    send(msg);
}

void Protocol::Impl::send_local_addr(const Interfaces& added, const Interfaces& removed) {
    Json::Value node(Json::objectValue);
    node["addr"] = nodeinfo::LocalAddresses(added, removed, P2pPort());
    send_node(node, true);
}

void Protocol::Impl::send_mapped_addr(const MappedEndpoints& added, const MappedEndpoints& removed) {
    Json::Value node(Json::objectValue);
    // Created as an object up front, so "addr" is present even if neither map holds an endpoint.
    node["addr"] = Json::Value(Json::objectValue);
    nodeinfo::AddMapped(node["addr"], added, removed);
    send_node(node, true);
}

void Protocol::Impl::send_udp(bool udp) {
    Json::Value node(Json::objectValue);
    node["udp"] = udp;
    send_node(node, true);
}

// Both maps are ignored: whatever changed, the message carries an empty "devs" object.
void Protocol::Impl::send_devs(const orvandel::USB::Notifications::DeviceMap&,
                               const orvandel::USB::Notifications::DeviceMap&) {
    Json::Value node(Json::objectValue);
    node["devs"] = Json::Value(Json::objectValue);
    send_node(node, true);
}

// mask is a set of bits: 1 reports under "direct", 2 under "quic". With mask 3 and reachable true,
// both members map nid to true; with mask 1 only "direct" is present.
void Protocol::Impl::send_reachability(const std::string& nid, int mask, bool reachable) {
    Json::Value node(Json::objectValue);
    if (mask & 1)
        node["direct"][nid] = reachable;
    if (mask & 2)
        node["quic"][nid] = reachable;
    send_node(node, true);
    // A node that has become reachable is worth asking at once, so its queued connect request does
    // not sit out the rest of its delay. The report is sent first, and the lock that rerun_queued
    // needs is taken only afterwards, so it is not held during the send.
    if (reachable) {
        std::lock_guard<std::mutex> l(request_lock_);
        rerun_queued(nid, true, 0);
    }
}
