#pragma once

// How a local IPv4 address looks from outside: its external address and whether the address
// translation on the way keeps UDP ports, learnt by one 8-byte UDP exchange with the probe
// server (port 5002) and cached per local address for the life of the process. Also the UDP
// socket on a given or random local port that the probe and the hole puncher use.

#include <string>

#include <boost/asio/ip/address_v4.hpp>

#include "common/Net/Tools.h"

namespace orvandel {
namespace Net {
namespace NATT {

// The support service's external-address probe server (UDP port kProbePort).
constexpr const char* kProbeServer = "eipd.kestrune.com";
constexpr const char* kProbePort = "5002";

class InterfaceState {
public:
    virtual ~InterfaceState() = default;

    // The external address of the last probe; 0.0.0.0 when it got no answer.
    boost::asio::ip::address_v4 external_ip;
    // Whether the last answered probe saw the local address itself (no translation).
    bool external_visible = false;
    // Whether the last answered probe saw the local UDP port unchanged: UDP traversal possible.
    bool same_port = false;
};

// The cached state of the local address, probed (up to three times, blocking) on the first
// question; every later question returns the same state at once. The reference stays valid
// until the process ends. server names the probe server's host.
const InterfaceState& LocalInterfaceState(const boost::asio::ip::address_v4& local,
                                          const std::string& server = kProbeServer);

namespace Testing {
// For test programs only: forgets every cached state, so that a test run again in the same
// process probes again. No reference from LocalInterfaceState may be held across it.
void ForgetInterfaceStates();
}  // namespace Testing

namespace Tools {

// One probe from a fresh socket on local and a random port to server:5002, waiting up to 1 s
// for the answer, which counts only from that server. True when an answer of at least 8 bytes
// came; external and same_port then hold what it says (else 0.0.0.0 and false).
bool PollEIPD(const boost::asio::ip::address_v4& local, boost::asio::ip::address_v4& external,
              bool& same_port, const std::string& server = kProbeServer);

// A UDP socket bound to local and port; port 0, or a port refused as busy (EADDRINUSE) or
// forbidden (EACCES), is replaced by a random one from 20000 to 49999, at most 100 times.
// True with the socket and its port; false with socket 0.
bool CreateBoundUDPSocket(const boost::asio::ip::address_v4& local, SOCKET& socket, unsigned short& port);

}  // namespace Tools
}  // namespace NATT
}  // namespace Net
}  // namespace orvandel
