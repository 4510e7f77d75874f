// Hello, login and node information.
#include <boost/asio/ip/address.hpp>

#include "common/Core/Logging.h"
#include "common/Platform/Platform.h"
#include "common/Settings/Settings.h"
#include "hubmodule/ConnectionsImpl.h"
#include "hubmodule/HubText.h"
#include "hubmodule/Nodes.h"
#include "hubmodule/ProtocolImpl.h"
#include "hubmodule/hub/Hub.h"

using hubtext::Text;
using orvandel::Net::Info::Interfaces;
using orvandel::Net::NATT::MappedEndpoints;

namespace {

// "a.b.c.d:port" or "[v6]:port"; false for an address whose text cannot be made.
bool AddressKey(const boost::asio::ip::address& a, const std::string& port, std::string& key) {
    try {
        key = a.is_v4() ? a.to_string() + ":" + port : "[" + a.to_string() + "]:" + port;
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool IsUnspecified(const boost::asio::ip::address& a) { return a.is_unspecified(); }

bool IsLoopback(const boost::asio::ip::address& a) {
    return a.is_v4() ? (a.to_v4().to_uint() >> 24) == 127 : a.is_loopback();
}

// The "addr" object of the local addresses, keyed with the peer-channel port.
Json::Value LocalAddresses(const Interfaces& added, const Interfaces& removed) {
    Json::Value addr(Json::objectValue);
    std::string port = Connections::instance().impl().get_p2p_port();
    if (port.empty())
        return addr;
    for (const auto& itf : added)
        for (const auto& a : itf.addrs) {
            std::string key;
            if (IsUnspecified(a) || IsLoopback(a) || !AddressKey(a, port, key))
                continue;
            Json::Value value(Json::objectValue);
            value["gate"] = itf.gateway.to_string();
            value["gmac"] = itf.gatewayMac;
            addr[key] = value;
        }
    for (const auto& itf : removed)
        for (const auto& a : itf.addrs) {
            std::string key;
            if (IsUnspecified(a) || !AddressKey(a, port, key))
                continue;
            addr[key] = Json::Value::null;
        }
    return addr;
}

void AddMapped(Json::Value& addr, const MappedEndpoints& added, const MappedEndpoints& removed) {
    auto key = [](const orvandel::Net::NATT::MappedEndpoint& e) {
        return e.external.to_string() + ":" + std::to_string(e.externalPort);
    };
    for (const auto& e : added)
        if (e.external.to_uint() != 0)
            addr[key(e)] = Json::Value(Json::objectValue);
    for (const auto& e : removed)
        if (e.external.to_uint() != 0)
            addr[key(e)] = Json::Value::null;
}

const char* OsTypeName(int type) {
    switch (type) {
        case 0: return "win";
        case 1: return "mac";
        case 2: return "linux";
        case 3: return "android";
        default: return nullptr;
    }
}

}  // namespace

bool Protocol::Impl::hello(const std::string& token, bool as_client) {
    Json::Value msg(Json::objectValue);
    std::string tag = make_tid();
    msg["_"] = "hello";
    msg["_t"] = tag;
    msg["ver"] = 6;
    msg["supported"] = Json::Value(Json::arrayValue);
    return request(tag, msg, [this, token, as_client](const Json::Value& reply) { on_hello(reply, token, as_client); });
}

void Protocol::Impl::on_hello(const Json::Value& reply, const std::string& token, bool as_client) {
    ORV_LOGGER(log);
    std::string code;
    Text(reply, "_e", code);
    if (is_error(code)) {
        notify_login(code, "");
        return;
    }
    const Json::Value& ping = reply["ping"];
    if (!ping.isNull() && !(ping.isIntegral() || ping.isDouble())) {
        log.Error("refused hello reply: \"ping\" is not a number");
        return;
    }
    Hub::instance().schedule_ping(ping.isNull() ? 0 : static_cast<int64_t>(ping.asDouble()));
    if (!token.empty())
        login(token, as_client);
    else
        notify_login("no_token", "");
}

bool Protocol::Impl::login(const std::string& token, bool as_client) {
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
    return request(tag, msg, [this](const Json::Value& reply) { on_login(reply); });
}

void Protocol::Impl::on_login(const Json::Value& reply) {
    ORV_LOGGER(log);
    std::string code, nid;
    if (!Text(reply, "_e", code) || !Text(reply, "nid", nid)) {
        log.Error("refused login reply: \"nid\" is not a text");
        return;
    }
    if (!is_error(code)) {
        Nodes::instance().clear();
        Nodes::instance().set_local_nid(nid);
        bool root = orvandel::Platform::IsRoot();
        std::string port = orvandel::Settings::Global::GetString("p2p_port", "5000", root);
        if (Connections::instance().impl().setup(port))
            orvandel::Settings::Global::Set("p2p_port", port, root);
    }
    notify_login(code, nid);
}

void Protocol::Impl::send_node_info(const orvandel::USB::Notifications::DeviceMap&,
                                    const Interfaces& interfaces, const MappedEndpoints& endpoints, bool udp,
                                    bool quic) {
    Json::Value addr = LocalAddresses(interfaces, {});
    AddMapped(addr, endpoints, {});
    Json::Value node(Json::objectValue);
    node["addr"] = addr;
    node["udp"] = udp;
    Json::Value func(Json::arrayValue);
    if (quic)
        func.append("quic");
    if (orvandel::Platform::IsElevated())
        func.append("root");
    if (const char* os = OsTypeName(orvandel::Platform::GetOSType()))
        func.append(os);
    if (!func.empty())
        node["func"] = func;

    Json::Value msg(Json::objectValue);
    msg["_"] = "node_info";
    msg["_t"] = make_tid();
    msg["info"]["diff"] = false;
    msg["info"]["node"] = node;
    send(msg);
}

void Protocol::Impl::send_node_diff(const Json::Value& node) {
    Json::Value msg(Json::objectValue);
    msg["_"] = "node_info";
    msg["_t"] = make_tid();
    msg["info"]["diff"] = true;
    msg["info"]["node"] = node;
    send(msg);
}

void Protocol::Impl::send_local_addr(const Interfaces& added, const Interfaces& removed) {
    Json::Value node(Json::objectValue);
    node["addr"] = LocalAddresses(added, removed);
    send_node_diff(node);
}

void Protocol::Impl::send_mapped_addr(const MappedEndpoints& added, const MappedEndpoints& removed) {
    Json::Value node(Json::objectValue);
    node["addr"] = Json::Value(Json::objectValue);
    AddMapped(node["addr"], added, removed);
    send_node_diff(node);
}

void Protocol::Impl::send_udp(bool udp) {
    Json::Value node(Json::objectValue);
    node["udp"] = udp;
    send_node_diff(node);
}

void Protocol::Impl::send_devs(const orvandel::USB::Notifications::DeviceMap&,
                               const orvandel::USB::Notifications::DeviceMap&) {
    Json::Value node(Json::objectValue);
    node["devs"] = Json::Value(Json::objectValue);
    send_node_diff(node);
}

void Protocol::Impl::send_reachability(const std::string& nid, int mask, bool reachable) {
    Json::Value node(Json::objectValue);
    if (mask & 1)
        node["direct"][nid] = reachable;
    if (mask & 2)
        node["quic"][nid] = reachable;
    send_node_diff(node);
    if (reachable) {
        std::lock_guard<std::mutex> l(request_lock_);
        rerun_queued(nid, true, 0);
    }
}
