#include "hubmodule/NodeInfo.h"

namespace nodeinfo {

namespace {

using boost::asio::ip::address;

bool AddressKey(const address& a, const std::string& port, std::string& key) {
    try {
        key = a.is_v4() ? a.to_string() + ":" + port : "[" + a.to_string() + "]:" + port;
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool IsLoopback(const address& a) {
    return a.is_v4() ? (a.to_v4().to_uint() >> 24) == 127 : a.is_loopback();
}

}  // namespace

Json::Value LocalAddresses(const orvandel::Net::Info::Interfaces& added,
                           const orvandel::Net::Info::Interfaces& removed, const std::string& port) {
    Json::Value addr(Json::objectValue);
    if (port.empty())
        return addr;
    for (const auto& itf : added)
        for (const auto& a : itf.addrs) {
            std::string key;
            if (a.is_unspecified() || IsLoopback(a) || !AddressKey(a, port, key))
                continue;
            Json::Value value(Json::objectValue);
            value["gate"] = itf.gateway.to_string();
            value["gmac"] = itf.gatewayMac;
            addr[key] = value;
        }
    // Loopback addresses are reported gone although they were never reported.
    for (const auto& itf : removed)
        for (const auto& a : itf.addrs) {
            std::string key;
            if (a.is_unspecified() || !AddressKey(a, port, key))
                continue;
            addr[key] = Json::Value::null;
        }
    return addr;
}

void AddMapped(Json::Value& addr, const orvandel::Net::NATT::MappedEndpoints& added,
               const orvandel::Net::NATT::MappedEndpoints& removed) {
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

Json::Value Functions(bool quic, bool elevated, int osType) {
    static const char* const kOsNames[] = {"win", "mac", "linux", "android"};
    Json::Value func(Json::arrayValue);
    if (quic)
        func.append("quic");
    if (elevated)
        func.append("root");
    if (osType >= 0 && osType < 4)
        func.append(kOsNames[osType]);
    return func;
}

}  // namespace nodeinfo
