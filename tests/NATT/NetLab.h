#pragma once

// A home router for the tests of the interface monitor and the gateway engines. The whole test
// program runs in a private network namespace of its own (tests/support/NetNamespace.h); the
// interfaces a test makes there are removed by it. The gateway is a second namespace joined to
// ours by a veth pair, with miniupnpd as a real UPnP IGD and NAT-PMP gateway; it goes away with
// its processes.

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/NetNamespace.h"
#include "tests/support/Process.h"
#include "tests/support/TempDir.h"

namespace kstest {

// A home router: LAN 192.168.77.0/24 (the router 192.168.77.1, this namespace 192.168.77.2 on
// "ksl0", with a default route through the router), WAN 11.22.33.44 on a link of its own with
// no route out, miniupnpd answering UPnP IGD and NAT-PMP on the LAN side.
class Router {
public:
    static constexpr const char* kLan = "ksl0";
    static constexpr const char* kLocal = "192.168.77.2";
    static constexpr const char* kGateway = "192.168.77.1";
    static constexpr const char* kExternal = "11.22.33.44";

    Router() {
        if (!gw_.Ok()) {
            error_ = "no gateway namespace";
            return;
        }
        error_ = RunAll({
            {"ip", "link", "add", kLan, "type", "veth", "peer", "name", "ksg0"},
            {"ip", "link", "set", "ksg0", "netns", gw_.Pid()},
            {"ip", "addr", "add", std::string(kLocal) + "/24", "dev", kLan},
            {"ip", "link", "set", kLan, "up"},
            {"ip", "route", "add", "default", "via", kGateway},
            gw_.In({"ip", "link", "set", "lo", "up"}),
            gw_.In({"ip", "addr", "add", std::string(kGateway) + "/24", "dev", "ksg0"}),
            gw_.In({"ip", "link", "set", "ksg0", "up"}),
            gw_.In({"ip", "link", "add", "kswan", "type", "veth", "peer", "name", "kswan1"}),
            gw_.In({"ip", "addr", "add", std::string(kExternal) + "/24", "dev", "kswan"}),
            gw_.In({"ip", "link", "set", "kswan", "up"}),
            gw_.In({"ip", "link", "set", "kswan1", "up"}),
        });
        if (!error_.empty())
            return;
        const std::string nft = dir_.str() + "/filter.nft";
        std::ofstream(nft) << "table inet filter {\n"
                              "  chain miniupnpd { }\n"
                              "  chain prerouting_miniupnpd { }\n"
                              "  chain postrouting_miniupnpd { }\n"
                              "  chain forward { type filter hook forward priority 0; policy accept; "
                              "jump miniupnpd; }\n"
                              "  chain prerouting { type nat hook prerouting priority -100; policy accept; "
                              "jump prerouting_miniupnpd; }\n"
                              "  chain postrouting { type nat hook postrouting priority 100; policy accept; "
                              "jump postrouting_miniupnpd; }\n"
                              "}\n";
        error_ = RunAll({gw_.In({"nft", "-f", nft})});
        if (!error_.empty())
            return;
        const std::string conf = dir_.str() + "/miniupnpd.conf";
        std::ofstream(conf) << "ext_ifname=kswan\n"
                               "listening_ip=ksg0\n"
                               "enable_upnp=yes\n"
                               "enable_natpmp=yes\n"
                               "secure_mode=no\n"
                               "uuid=3d3cec3a-8cf0-11e0-98ee-001a6bd2d07b\n"
                               "lease_file="
                            << dir_.str()
                            << "/leases\n"
                               "upnp_table_name=filter\n"
                               "upnp_nat_table_name=filter\n"
                               "upnp_forward_chain=miniupnpd\n"
                               "upnp_nat_chain=prerouting_miniupnpd\n"
                               "upnp_nat_postrouting_chain=postrouting_miniupnpd\n"
                               "allow 1024-65535 192.168.77.0/24 1024-65535\n"
                               "deny 0-65535 0.0.0.0/0 0-65535\n";
        daemon_.reset(
            new Process(gw_.In({"miniupnpd", "-d", "-f", conf, "-P", dir_.str() + "/miniupnpd.pid"})));
        if (!daemon_->WaitForOutput("HTTP listening on port", kProcessWaitMs) ||
            !daemon_->WaitForOutput("Listening for NAT-PMP", kProcessWaitMs))
            error_ = "miniupnpd did not start: " + daemon_->Output();
    }
    ~Router() {
        web_.reset();
        daemon_.reset();
        Run({"ip", "link", "del", kLan});
    }
    Router(const Router&) = delete;
    Router& operator=(const Router&) = delete;

    // Empty when the router runs.
    const std::string& Error() const { return error_; }
    // The mapping table as `upnpc -l` lists it from this namespace.
    std::string List() {
        std::string output;
        Run({"upnpc", "-m", kLan, "-l"}, &output);
        return output;
    }
    std::string DaemonOutput() { return daemon_ ? daemon_->Output() : std::string(); }
    // The router's own web server on all its addresses and TCP port `port`, as long as the router
    // runs; false when it did not start.
    bool ServeWeb(int port) {
        web_.reset(new Process(gw_.In({"python3", "-c",
                                       "import socket, sys, time\n"
                                       "s = socket.socket()\n"
                                       "s.bind(('0.0.0.0', " +
                                           std::to_string(port) +
                                           "))\n"
                                           "s.listen()\n"
                                           "print('serving', flush=True)\n"
                                           "time.sleep(3600)\n"})));
        return web_->WaitForOutput("serving", kProcessWaitMs);
    }

private:
    TempDir dir_;
    Namespace gw_;
    std::unique_ptr<Process> daemon_;
    std::unique_ptr<Process> web_;
    std::string error_;
};

}  // namespace kstest
