#pragma once

// Network namespaces for the tests of the interface monitor and the gateway engines. The whole
// test program runs in a private network namespace of its own, entered before main (so before
// any thread starts) with only "lo" up; the interfaces a test makes there are removed by it.
// A gateway is a second namespace, held open by a child process, joined to ours by a veth
// pair, with miniupnpd as a real UPnP IGD and NAT-PMP gateway; it goes away with its processes.

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/Process.h"
#include "tests/support/TempDir.h"

namespace kstest {

// True when the program runs in its own network namespace with "lo" up.
inline bool PrivateNetwork() {
    static const bool entered = [] {
        if (unshare(CLONE_NEWNET) != 0)
            return false;
        const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (s < 0)
            return false;
        ifreq request{};
        snprintf(request.ifr_name, sizeof(request.ifr_name), "lo");
        bool up = ioctl(s, SIOCGIFFLAGS, &request) == 0;
        request.ifr_flags |= IFF_UP;
        up = up && ioctl(s, SIOCSIFFLAGS, &request) == 0;
        close(s);
        return up;
    }();
    return entered;
}

// Entered during static initialisation, while the program has no other thread: a namespace
// change applies to the calling thread only, and later threads inherit it from their starter.
[[maybe_unused]] static const bool kPrivateNetworkAtStart = PrivateNetwork();

// Runs a command to its end; its exit status (output in *output when given).
inline int Run(const std::vector<std::string>& argv, std::string* output = nullptr) {
    Process p(argv);
    const int status = p.Wait(20000);
    if (output)
        *output = p.Output();
    return status;
}

// Runs the commands in order; the text of the first that fails ("" when all succeed).
inline std::string RunAll(const std::vector<std::vector<std::string>>& commands) {
    for (const auto& argv : commands) {
        std::string output;
        if (Run(argv, &output) != 0) {
            std::string line;
            for (const auto& a : argv)
                line += a + " ";
            return line + ": " + output;
        }
    }
    return std::string();
}

// A second network namespace, alive while its holder process runs.
class Namespace {
public:
    Namespace() : holder_({"unshare", "-n", "sh", "-c", "echo $$; exec sleep 100000"}) {
        std::string line;
        if (holder_.ReadLine(line, 10000))
            pid_ = line;
    }
    bool Ok() const { return !pid_.empty(); }
    const std::string& Pid() const { return pid_; }
    // The command run inside the namespace.
    std::vector<std::string> In(std::vector<std::string> argv) const {
        argv.insert(argv.begin(), {"nsenter", "-t", pid_, "-n"});
        return argv;
    }

private:
    Process holder_;
    std::string pid_;
};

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
        if (!daemon_->WaitForOutput("HTTP listening on port", 10000) ||
            !daemon_->WaitForOutput("Listening for NAT-PMP", 10000))
            error_ = "miniupnpd did not start: " + daemon_->Output();
    }
    ~Router() {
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

private:
    TempDir dir_;
    Namespace gw_;
    std::unique_ptr<Process> daemon_;
    std::string error_;
};

}  // namespace kstest
