#pragma once

// Two hosts behind two address translators on a shared public link, in network namespaces of
// their own (documentation addresses only; nothing leaves the namespaces):
//
//   host 0  192.0.2.2     kseth - kslan  NAT 0  kswan 203.0.113.10 - kswan0 +
//                                                                           bridge ksbr0 203.0.113.1
//   host 1  198.51.100.2  kseth - kslan  NAT 1  kswan 203.0.113.20 - kswan1 +  (coturn :3478,
//                                                                              probe server :5002)
//
// Each NAT box masquerades on its WAN, keeping source ports where it can or drawing them at
// random, forwards what comes from its LAN and the answers to it, and drops new traffic that
// arrives on its WAN for itself. Without that drop the peer's first probe would leave a
// connection-tracking entry on the box, and masquerading would then pick another port for the
// host's own traffic to the peer. Everything goes away with the namespaces' holder processes.

#include <fstream>
#include <memory>
#include <string>

#include "tests/support/Coturn.h"
#include "tests/support/NetNamespace.h"
#include "tests/support/ProbeServer.h"
#include "tests/support/TempDir.h"

namespace kstest {

class NatLab {
public:
    enum class Nat { kKeepsPorts, kRandomPorts };

    static constexpr const char* kPublic = "203.0.113.1";
    static constexpr int kStunPort = 3478;

    NatLab(Nat nat0, Nat nat1) {
        for (const Namespace* ns : {&public_, &nat_[0], &nat_[1], &host_[0], &host_[1]})
            if (!ns->Ok()) {
                error_ = "no namespace";
                return;
            }
        error_ = RunAll({
            public_.In({"ip", "link", "set", "lo", "up"}),
            public_.In({"ip", "link", "add", "ksbr0", "type", "bridge"}),
            public_.In({"ip", "addr", "add", std::string(kPublic) + "/24", "dev", "ksbr0"}),
            public_.In({"ip", "link", "set", "ksbr0", "up"}),
        });
        for (int i = 0; i < 2 && error_.empty(); ++i)
            error_ = MakeSite(i, i == 0 ? nat0 : nat1);
        if (!error_.empty())
            return;
        coturn_.reset(new Coturn(kPublic, kStunPort, &public_));
        public_.Call([&] { probe_.reset(new ProbeServer(kPublic)); });
        if (!coturn_->Ready())
            error_ = "coturn did not answer: " + coturn_->Output();
        else if (!probe_ || !probe_->Ok())
            error_ = "no probe server";
    }
    ~NatLab() {
        probe_.reset();
        coturn_.reset();
    }
    NatLab(const NatLab&) = delete;
    NatLab& operator=(const NatLab&) = delete;

    // Empty when the lab is up.
    const std::string& Error() const { return error_; }
    const Namespace& Host(int i) const { return host_[i]; }
    // The public link's namespace, where servers of a test listen on kPublic.
    const Namespace& Public() const { return public_; }
    // The address translator in front of host i.
    const Namespace& Translator(int i) const { return nat_[i]; }
    std::string HostAddress(int i) const { return i == 0 ? "192.0.2.2" : "198.51.100.2"; }
    std::string WanAddress(int i) const { return i == 0 ? "203.0.113.10" : "203.0.113.20"; }
    std::string StunServer() const { return std::string(kPublic) + ":" + std::to_string(kStunPort); }
    std::string ProbeServerHost() const { return kPublic; }
    ProbeServer& Probe() { return *probe_; }

private:
    std::string MakeSite(int i, Nat nat) {
        const Namespace& box = nat_[i];
        const Namespace& host = host_[i];
        const std::string lan = i == 0 ? "192.0.2." : "198.51.100.";
        const std::string bridge_port = "kswan" + std::to_string(i);
        const std::string rules = dir_ / ("nat" + std::to_string(i) + ".nft");
        std::ofstream(rules)
            << "table ip ksnat {\n"
               "  chain postrouting { type nat hook postrouting priority 100; policy accept;\n"
               "    oifname \"kswan\" masquerade"
            << (nat == Nat::kRandomPorts ? " random" : "")
            << "; }\n"
               "  chain forward { type filter hook forward priority 0; policy drop;\n"
               "    iifname \"kslan\" accept; ct state established,related accept; }\n"
               "  chain input { type filter hook input priority 0; policy accept;\n"
               "    iifname \"kswan\" ct state new drop; }\n"
               "}\n";
        return RunAll({
            box.In({"ip", "link", "set", "lo", "up"}),
            box.In({"ip", "link", "add", "kswan", "type", "veth", "peer", "name", bridge_port, "netns",
                    public_.Pid()}),
            public_.In({"ip", "link", "set", bridge_port, "master", "ksbr0"}),
            public_.In({"ip", "link", "set", bridge_port, "up"}),
            box.In({"ip", "addr", "add", WanAddress(i) + "/24", "dev", "kswan"}),
            box.In({"ip", "link", "set", "kswan", "up"}),
            box.In(
                {"ip", "link", "add", "kslan", "type", "veth", "peer", "name", "kseth", "netns", host.Pid()}),
            box.In({"ip", "addr", "add", lan + "1/24", "dev", "kslan"}),
            box.In({"ip", "link", "set", "kslan", "up"}),
            box.In({"sh", "-c", "echo 1 > /proc/sys/net/ipv4/ip_forward"}),
            box.In({"nft", "-f", rules}),
            host.In({"ip", "link", "set", "lo", "up"}),
            host.In({"ip", "addr", "add", HostAddress(i) + "/24", "dev", "kseth"}),
            host.In({"ip", "link", "set", "kseth", "up"}),
            host.In({"ip", "route", "add", "default", "via", lan + "1"}),
        });
    }

    TempDir dir_;
    Namespace public_;
    Namespace nat_[2];
    Namespace host_[2];
    std::unique_ptr<Coturn> coturn_;
    std::unique_ptr<ProbeServer> probe_;
    std::string error_;
};

}  // namespace kstest
