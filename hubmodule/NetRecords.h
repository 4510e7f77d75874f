#pragma once

// Records of the interface monitor and the port mapper, as the hub link and the hub protocol
// read them: the address set and gateway of each interface, and the gateway port mappings.

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include <cstdint>
#include <set>
#include <string>
#include <tuple>

namespace orvandel {
namespace Net {
namespace Info {

// One network interface.
struct Interface {
    int index = 0;                                 // kernel interface index
    std::string name;                              // interface name, e.g. "eth0"
    std::string mac;                               // MAC address text
    std::set<boost::asio::ip::address> addrs;      // IPv4 and IPv6 addresses of the interface
    boost::asio::ip::address_v4 primary;           // primary IPv4 address; 0.0.0.0 when none
    boost::asio::ip::address_v4 gateway;           // default IPv4 gateway; 0.0.0.0 when none
    std::string gatewayMac = "00-00-00-00-00-00";  // MAC address text of the gateway

    bool operator<(const Interface& o) const { return std::tie(mac, addrs) < std::tie(o.mac, o.addrs); }
    bool operator==(const Interface& o) const { return mac == o.mac && addrs == o.addrs; }
};

// Ordered by MAC text, then by address set.
using Interfaces = std::set<Interface>;

}  // namespace Info

namespace NATT {

// One port mapping made on a gateway.
struct MappedEndpoint {
    boost::asio::ip::address_v4 gateway;   // the gateway that holds the mapping
    boost::asio::ip::address_v4 local;     // local address the mapping points to
    uint16_t localPort = 0;                // local port the mapping points to
    boost::asio::ip::address_v4 external;  // external address of the mapping; 0.0.0.0 when unknown
    uint16_t externalPort = 0;             // external port of the mapping
    int64_t expiry = 0;                    // end of the lease, Unix time in seconds

    auto Key() const { return std::tie(gateway, local, localPort, external, externalPort, expiry); }
    bool operator<(const MappedEndpoint& o) const { return Key() < o.Key(); }
    bool operator==(const MappedEndpoint& o) const { return Key() == o.Key(); }
};

using MappedEndpoints = std::set<MappedEndpoint>;

}  // namespace NATT
}  // namespace Net
}  // namespace orvandel
