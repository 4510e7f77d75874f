#pragma once

// The hub's side of a UDP channel between two nodes: chan_udp_start to both (tagged "s-" and
// the node's id), then chan_udp to each (tagged "u-" and its id) with the other's public address.

#include <map>
#include <string>

#include "tests/hubmodule/HubFixture.h"

namespace kstest {

// Sends chan_udp_start to both nodes; the public addresses they answer with, by the node's
// place in nids (fewer than two when not both came within timeoutMs).
inline std::map<int, std::string> UdpStart(TestHub& hub, const std::string (&nids)[2],
                                           const std::string& chid, int timeoutMs) {
    for (int i = 0; i < 2; ++i)
        hub.SendTo(nids[i], Members({{"_", "chan_udp_start"},
                                     {"_t", "s-" + nids[i]},
                                     {"chid", chid},
                                     {"peer_nid", nids[1 - i]}}));
    std::map<int, std::string> addresses;
    hub.WaitFor(
        [&](const TestHub::State& s) {
            addresses.clear();
            for (const Json::Value& m : s.MessagesOf("chan_udp_start"))
                if (m["chid"].asString() == chid && m["_e"] == "ok" && m["addr"].size() == 1)
                    addresses[m["_t"] == "s-" + nids[0] ? 0 : 1] = m["addr"].getMemberNames()[0];
            return addresses.size() == 2;
        },
        timeoutMs);
    return addresses;
}

// Sends chan_udp to each node with the other's public address.
inline void UdpConnect(TestHub& hub, const std::string (&nids)[2], const std::string& chid,
                       const std::map<int, std::string>& addresses) {
    for (int i = 0; i < 2; ++i) {
        const auto other = addresses.find(1 - i);
        hub.SendTo(nids[i], Members({{"_", "chan_udp"},
                                     {"_t", "u-" + nids[i]},
                                     {"chid", chid},
                                     {"addr", other == addresses.end() ? std::string() : other->second}}));
    }
}

}  // namespace kstest
