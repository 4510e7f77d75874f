/*
 * Builds the JSON pieces that describe the local node, without I/O or state of its own. Addresses
 * become object keys: a key with an object announces an address, a key with null withdraws it.
 * LocalAddresses makes a fresh object from interfaces, and AddMapped writes router mappings into
 * an object the caller passes in. Both handle additions first, so an entry that is in both lists
 * ends as null.
 */
#include "hubmodule/NodeInfo.h"

#include <arpa/inet.h>

namespace nodeinfo {

namespace {

using boost::asio::ip::address;

bool AddressKey(const address& a, const std::string& port, std::string& key) {
    try {
        // The brackets keep the colons of an IPv6 address apart from the one before the port.
        key = a.is_v4() ? a.to_string() + ":" + port : "[" + a.to_string() + "]:" + port;
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

std::string Dotted(uint32_t networkOrder) {
    // address_v4 takes an integer in host order, hence the ntohl.
    return boost::asio::ip::address_v4(ntohl(networkOrder)).to_string();
}

bool IsLoopback(const address& a) {
    // to_uint is in host order, so the shift leaves the first octet and the whole 127 block
    // matches.
    return a.is_v4() ? (a.to_v4().to_uint() >> 24) == 127 : a.is_loopback();
}

}  // namespace

Json::Value LocalAddresses(const orvandel::Net::Info::Interfaces& added,
                           const orvandel::Net::Info::Interfaces& removed, const std::string& port) {
    Json::Value addr(Json::objectValue);
    // The result is still an object, so AddMapped can write into it.
    if (port.empty())
        return addr;
    for (const auto& itf : added)
        for (const auto& a : itf.addresses) {
            std::string key;
            if (a.is_unspecified() || IsLoopback(a) || !AddressKey(a, port, key))
                continue;
            Json::Value value(Json::objectValue);
            value["gate"] = Dotted(itf.gateway);
            value["gmac"] = itf.gateway_mac;
            addr[key] = value;
        }
    // Loopback addresses are reported gone although they were never reported.
    for (const auto& itf : removed)
        for (const auto& a : itf.addresses) {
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
        return Dotted(e.ext_ip) + ":" + std::to_string(e.ext_port);
    };
    for (const auto& e : added)
        if (e.ext_ip != 0)
            addr[key(e)] = Json::Value(Json::objectValue);
    for (const auto& e : removed)
        if (e.ext_ip != 0)
            addr[key(e)] = Json::Value::null;
}

Json::Value Functions(bool quic, bool elevated, int osType) {
    static const char* const kOsNames[] = {"win", "mac", "linux", "android"};
    Json::Value func(Json::arrayValue);
    if (quic)
        func.append("quic");
    if (elevated)
        func.append("root");
    // The range check guards the array index; other values add no name. With quic true, elevated
    // false and osType 2 the result is "quic", "linux".
    if (osType >= 0 && osType < 4)
        func.append(kOsNames[osType]);
    return func;
}

}  // namespace nodeinfo
