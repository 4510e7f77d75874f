// UDP channels between two console nodes behind two address translators: each node runs as its
// own process in a host namespace of the NAT lab (tests/support/NatLab.h), logged in to the test
// hub on the lab's public link, with coturn there as its STUN server and the lab's probe server
// as its external-address probe.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "common/Platform/Platform.h"
#include "tests/hubmodule/HubFixture.h"
#include "tests/hubmodule/TestNodeQuery.h"
#include "tests/hubmodule/UdpHubSide.h"
#include "tests/support/NatLab.h"
#include "tests/support/NetNamespace.h"
#include "tests/support/Process.h"
#include "tests/support/TempDir.h"

namespace {

using kstest::Members;
using kstest::NatLab;
using kstest::TestHub;

const int kWaitMs = 20000;
const std::string kNids[2] = {"1001", "1002"};

class UdpNatLabTest : public ::testing::Test {
protected:
    void Start(NatLab::Nat nat0, NatLab::Nat nat1) {
        lab_.reset(new NatLab(nat0, nat1));
        ASSERT_EQ(lab_->Error(), "");
        static kstest::TestCA ca;
        ca.Trust(dir_ / "trusted-ca.pem");
        TestHub::Options options;
        options.ca = &ca;
        options.host = NatLab::kPublic;
        options.address = NatLab::kPublic;
        ASSERT_TRUE(lab_->Public().Call([&] { hub_.reset(new TestHub(options)); }));
        hub_->On("login", [](const Json::Value& req) {
            const std::string nid = req["key"].asString() == "n0" ? kNids[0] : kNids[1];
            return TestHub::Replies{TestHub::ReplyTo(req, Members({{"_e", "ok"}, {"nid", nid}}))};
        });
        for (int i = 0; i < 2; ++i) {
            const std::string name = "n" + std::to_string(i);
            mkdir((dir_ / name).c_str(), 0700);
            nodes_[i].reset(new kstest::Process(
                lab_->Host(i).In({KS_TEST_NODE, dir_ / name, std::to_string(hub_->Port()), "5000", name,
                                  NatLab::kPublic, lab_->StunServer(), lab_->ProbeServerHost()})));
        }
        for (int i = 0; i < 2; ++i)
            ASSERT_TRUE(nodes_[i]->WaitForOutput(std::string("login ok ") + kNids[i], kWaitMs))
                << nodes_[i]->Output();
    }
    void TearDown() override {
        for (auto& node : nodes_)
            if (node) {
                node->CloseStdin();
                node->Wait(10000);
                node.reset();
            }
        hub_.reset();
        lab_.reset();
    }

    std::map<int, std::string> UdpStart(const std::string& chid) {
        return kstest::UdpStart(*hub_, kNids, chid, kWaitMs);
    }
    void UdpConnect(const std::string& chid, const std::map<int, std::string>& addresses) {
        kstest::UdpConnect(*hub_, kNids, chid, addresses);
    }
    // Final replies of chan_udp for chid: "code/tag".
    std::multiset<std::string> Finals(const std::string& chid) {
        std::multiset<std::string> out;
        for (const Json::Value& m : hub_->Snapshot().MessagesOf("chan_udp"))
            if (m["chid"].asString() == chid)
                out.insert(m["_e"].asString() + "/" + m["_t"].asString());
        return out;
    }
    bool WaitFinals(const std::string& chid, int timeoutMs) {
        return kstest::Eventually([&] { return Finals(chid).size() >= 2; }, timeoutMs);
    }
    std::string Outputs() { return nodes_[0]->Output() + "\n----\n" + nodes_[1]->Output(); }

    kstest::TempDir dir_;
    std::unique_ptr<NatLab> lab_;
    std::unique_ptr<TestHub> hub_;
    std::unique_ptr<kstest::Process> nodes_[2];
};

TEST_F(UdpNatLabTest, NodesBehindPortKeepingTranslatorsBothReachOk) {
    if (!orvandel::Platform::IsQuicSupported())
        GTEST_SKIP() << "no QUIC";
    Start(NatLab::Nat::kKeepsPorts, NatLab::Nat::kKeepsPorts);
    const std::string chid = "701";
    std::map<int, std::string> addresses = UdpStart(chid);
    ASSERT_EQ(addresses.size(), 2u) << Outputs();
    // Each node learnt the public address of its translator.
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(addresses[i].rfind(lab_->WanAddress(i) + ":", 0), 0u) << addresses[i];
    UdpConnect(chid, addresses);
    ASSERT_TRUE(WaitFinals(chid, 40000)) << Outputs();
    EXPECT_EQ(Finals(chid), (std::multiset<std::string>{"ok/s-1001", "ok/s-1002"})) << Outputs();
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(kstest::NodeHasChannel(*nodes_[i], chid), "1");
}

// Translations of UDP flows that end after 2 quiet seconds: the QUIC client's keep-alive every
// second holds both translators' entries of the path open through a longer quiet spell.
TEST_F(UdpNatLabTest, KeepAliveHoldsTheTranslationsOpenThroughQuietSpells) {
    if (!orvandel::Platform::IsQuicSupported())
        GTEST_SKIP() << "no QUIC";
    Start(NatLab::Nat::kKeepsPorts, NatLab::Nat::kKeepsPorts);
    if (kstest::Run(lab_->Translator(0).In({"test", "-r", "/proc/net/nf_conntrack"})) != 0)
        GTEST_SKIP() << "the kernel shows no connection-tracking table";
    for (int i = 0; i < 2; ++i)
        for (const char* key : {"nf_conntrack_udp_timeout", "nf_conntrack_udp_timeout_stream"})
            ASSERT_EQ(kstest::Run(lab_->Translator(i).In(
                          {"sh", "-c", std::string("echo 2 > /proc/sys/net/netfilter/") + key})),
                      0);
    const std::string chid = "703";
    std::map<int, std::string> addresses = UdpStart(chid);
    ASSERT_EQ(addresses.size(), 2u) << Outputs();
    UdpConnect(chid, addresses);
    ASSERT_TRUE(WaitFinals(chid, 40000)) << Outputs();
    ASSERT_EQ(Finals(chid), (std::multiset<std::string>{"ok/s-1001", "ok/s-1002"})) << Outputs();

    // Three times as long as an unused entry lives; nothing but the keep-alive and its answers
    // passes meanwhile.
    std::this_thread::sleep_for(std::chrono::seconds(6));
    for (int i = 0; i < 2; ++i) {
        std::string table;
        ASSERT_EQ(kstest::Run(lab_->Translator(i).In({"cat", "/proc/net/nf_conntrack"}), &table), 0);
        const std::string flow = "src=" + lab_->HostAddress(i) + " dst=" + lab_->WanAddress(1 - i) + " ";
        EXPECT_NE(table.find(flow), std::string::npos) << "translator " << i << ":\n" << table;
    }
}

// The translator of node 1 draws a new port for the path to node 0, which therefore sends to a
// port that leads nowhere: neither end gets through.
TEST_F(UdpNatLabTest, OneTranslatorWithRandomPortsFailsBothEndsAndRemovesTheChannels) {
    Start(NatLab::Nat::kKeepsPorts, NatLab::Nat::kRandomPorts);
    const std::string chid = "702";
    std::map<int, std::string> addresses = UdpStart(chid);
    ASSERT_EQ(addresses.size(), 2u) << Outputs();
    UdpConnect(chid, addresses);
    // 15 tries of 500 ms each.
    ASSERT_TRUE(WaitFinals(chid, 30000)) << Outputs();
    EXPECT_EQ(Finals(chid), (std::multiset<std::string>{"hub/udp_error/s-1001", "hub/udp_error/s-1002"}));
    for (int i = 0; i < 2; ++i)
        EXPECT_TRUE(
            kstest::Eventually([&] { return kstest::NodeHasChannel(*nodes_[i], chid) == "0"; }, kWaitMs));
}

}  // namespace
