// The channel manager's listeners and its two probes, against openssl s_server, the quic-go
// peer, our own listeners and silent addresses, inside a private network namespace.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "common/Core/Logging.h"
#include "common/Platform/Platform.h"
#include "hubmodule/ConnectionsImpl.h"
#include "hubmodule/Nodes.h"
#include "tests/support/Loopback.h"
#include "tests/support/NetNamespace.h"
#include "tests/support/Process.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestCA.h"

namespace {

using Clock = std::chrono::steady_clock;

// Seconds on the steady clock, which a change of the system time does not move, so the bounds on
// probe durations hold.
double Since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

bool Connects(const std::string& host, int port) {
    int fd = kstest::ConnectTcp(host, port);
    if (fd >= 0)
        close(fd);
    return fd >= 0;
}

// The manager with its listeners up on a free port, this node being node 5.
class PeerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Comes first, so that the listeners and the fixed addresses and ports used later belong
        // to the private network and not to the machine.
        ASSERT_TRUE(kstest::PrivateNetwork());
        // Has to precede setup(): without a local node id the manager opens no QUIC listener.
        Nodes::instance().set_local_nid("5");
        port_ = std::to_string(kstest::FreeTcpPort());
        ASSERT_TRUE(manager_.setup(port_));
    }
    void TearDown() override {
        // The manager and the node table outlive the fixture, so each test leaves them without
        // listeners and without a node id.
        manager_.reset();
        Nodes::instance().clear();
    }

    Connections::Impl& manager_ = *Connections::table();
    std::string port_;
};

// ---- listeners ----

TEST_F(PeerTest, ListenersOnOnePortAndGoneAfterReset) {
    const int port = std::stoi(port_);
    EXPECT_EQ(manager_.get_p2p_port(), port_);
    EXPECT_TRUE(Connects("127.0.0.1", port));
    // The IPv6 listener takes IPv6 only, so both bind the same port.
    EXPECT_TRUE(Connects("::1", port));
    // Compared with the platform's own answer, so the test holds on machines with and without
    // QUIC.
    EXPECT_EQ(manager_.has_quic_listener(), orvandel::Platform::IsQuicSupported());

    manager_.reset();
    EXPECT_FALSE(Connects("127.0.0.1", port));
    EXPECT_FALSE(Connects("::1", port));
    EXPECT_FALSE(manager_.has_quic_listener());
    // reset() closes the listeners but keeps the port's text, so a port from get_p2p_port() does
    // not mean that something listens there.
    EXPECT_EQ(manager_.get_p2p_port(), port_);
}

TEST_F(PeerTest, NoQuicListenerWithoutLocalNodeId) {
    // SetUp has already opened listeners as node 5; they are closed here so that setup() can run
    // again without an id.
    manager_.reset();
    Nodes::instance().clear();
    port_ = std::to_string(kstest::FreeTcpPort());
    ASSERT_TRUE(manager_.setup(port_));
    EXPECT_FALSE(manager_.has_quic_listener());
}

TEST_F(PeerTest, PortChoice) {
    manager_.reset();
    kstest::Listener busy;  // 127.0.0.1:P, which a listener on 0.0.0.0:P cannot share
    struct Case {
        std::string given;
        int low, high;  // range of the port taken
    };
    // An empty port means 5000. If the given port P is busy, the one taken lies in P + 1 to P +
    // 100; for P = 40000 that is 40001 to 40100. Text that is no number ends in 1 to 100.
    const std::vector<Case> cases = {
        {"", 5000, 5000},
        {std::to_string(busy.port), busy.port + 1, busy.port + 100},
        {"abc", 1, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("given \"" + c.given + "\"");
        // A copy, because setup() writes the port it took back into its argument.
        std::string port = c.given;
        ASSERT_TRUE(manager_.setup(port));
        const int taken = std::stoi(port);
        EXPECT_GE(taken, c.low);
        EXPECT_LE(taken, c.high);
        EXPECT_EQ(manager_.get_p2p_port(), port);
        EXPECT_TRUE(Connects("127.0.0.1", taken));
        // Gives the port back before the next case calls setup() again.
        manager_.reset();
    }
}

// ---- TCP probe ----

class TcpProbeTest : public PeerTest {
protected:
    // openssl s_server on loopback presenting a certificate with that common name.
    std::unique_ptr<kstest::Process> SServer(const std::string& commonName, int& port) {
        kstest::CertAndKey leaf = ca_.Issue(commonName);
        const std::string cert = dir_ / (commonName + ".pem"), key = dir_ / (commonName + ".key");
        leaf.Save(cert, key);
        port = kstest::FreeTcpPort();
        std::unique_ptr<kstest::Process> server(
            new kstest::Process({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port),
                                 "-cert", cert, "-key", key}));
        // s_server prints ACCEPT once it listens; a probe before that would find the port closed
        // and fail for the wrong reason. EXPECT_TRUE is used because ASSERT_TRUE works only in
        // functions that return void.
        EXPECT_TRUE(server->WaitForOutput("ACCEPT")) << server->Output();
        return server;
    }

    kstest::TempDir dir_;
    kstest::TestCA ca_;
};

TEST_F(TcpProbeTest, TrueOnlyForTheNodeTheCertificateNames) {
    struct Case {
        std::string commonName;
        bool reached;
    };
    // The probe asks for node 77 each time. A server that completes TLS under another name still
    // counts as not reached.
    for (const Case& c : std::vector<Case>{{"node 77", true}, {"node 78", false}, {"localhost", false}}) {
        SCOPED_TRACE(c.commonName);
        int port = 0;
        auto server = SServer(c.commonName, port);
        EXPECT_EQ(manager_.probe_tcp("127.0.0.1", std::to_string(port), "77"), c.reached);
    }
}

TEST_F(TcpProbeTest, ClosedPortFailsAtOnce) {
    const auto start = Clock::now();
    // Nothing listens on the free port, so the connection is refused at once, and the second host
    // is no usable name. Both together must stay far below the 14 seconds or more that a silent
    // peer takes.
    EXPECT_FALSE(manager_.probe_tcp("127.0.0.1", std::to_string(kstest::FreeTcpPort()), "77"));
    EXPECT_FALSE(manager_.probe_tcp("no such host", "5000", "77"));
    EXPECT_LT(Since(start), 2.0);
}

TEST_F(TcpProbeTest, FailsWithoutTheManagersListener) {
    int port = 0;
    auto server = SServer("node 77", port);
    // The server is up and names the right node, so the failure below comes from the missing
    // listener alone.
    manager_.reset();
    EXPECT_FALSE(manager_.probe_tcp("127.0.0.1", std::to_string(port), "77"));
}

// A peer that accepts and never speaks holds a probe for the handshake's bound only.
TEST_F(TcpProbeTest, MuteTlsPeerIsBounded) {
    kstest::Listener mute;
    const auto start = Clock::now();
    EXPECT_FALSE(manager_.probe_tcp("127.0.0.1", std::to_string(mute.port), "77"));
    // The lower bound shows that the probe really waited in the handshake and did not fail at
    // connecting; the upper one leaves room for a slow machine.
    EXPECT_GE(Since(start), 14.0);
    EXPECT_LT(Since(start), 25.0);
}

// An address inside this namespace whose SYNs are dropped; removed again by the destructor.
struct SilentAddress {
    SilentAddress() {
        // The address is put on loopback so that packets to it pass this namespace's input hook,
        // where the rule drops each SYN. The connecting side then gets neither an answer nor a
        // refusal and keeps waiting, which a closed port would not give.
        error = kstest::RunAll({
            {"ip", "addr", "add", "10.77.0.1/32", "dev", "lo"},
            {"nft", "add", "table", "inet", "kstest_silent"},
            {"nft", "add", "chain", "inet", "kstest_silent", "in",
             "{ type filter hook input priority 0; policy accept; }"},
            {"nft", "add", "rule", "inet", "kstest_silent", "in", "ip", "daddr", "10.77.0.1", "tcp", "flags",
             "syn", "drop"},
        });
    }
    // Deleting the table takes its chain and rule along. The results are not checked, so both
    // steps also run after a constructor that failed half way.
    ~SilentAddress() {
        kstest::Run({"nft", "delete", "table", "inet", "kstest_silent"});
        kstest::Run({"ip", "addr", "del", "10.77.0.1/32", "dev", "lo"});
    }
    // Empty on success. A constructor returns nothing, so the tests assert on this before they
    // rely on the address.
    std::string error;
};

TEST_F(TcpProbeTest, SilentAddressRunsOutOfRounds) {
    SilentAddress silent;
    ASSERT_EQ(silent.error, "");
    const auto start = Clock::now();
    EXPECT_FALSE(manager_.probe_tcp("10.77.0.1", "5000", "77"));
    // Here the time goes into connecting; no handshake ever begins.
    EXPECT_GE(Since(start), 14.5);
    EXPECT_LT(Since(start), 25.0);
}

// A reset wakes a probe that connects or handshakes; it ends within about one round.
TEST_F(TcpProbeTest, ResetEndsRunningProbes) {
    SilentAddress silent;
    ASSERT_EQ(silent.error, "");
    kstest::Listener mute;
    struct Case {
        const char* name;
        std::string host;
        int port;
    };
    // The first address keeps the probe in connecting. The mute listener lets it connect and then
    // holds it in the handshake, so both kinds of waiting are woken once.
    for (const Case& c :
         std::vector<Case>{{"connecting", "10.77.0.1", 5000}, {"handshake", "127.0.0.1", mute.port}}) {
        SCOPED_TRACE(c.name);
        auto probe = std::async(std::launch::async,
                                [&] { return manager_.probe_tcp(c.host, std::to_string(c.port), "77"); });
        // Still running after half a second, so the reset below meets a probe in progress and not
        // one that failed early.
        ASSERT_EQ(probe.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
        const auto start = Clock::now();
        manager_.reset();
        ASSERT_EQ(probe.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        EXPECT_FALSE(probe.get());
        // Left alone, either probe would take 14 seconds or more, so ending within one second is
        // the work of the reset.
        EXPECT_LT(Since(start), 1.0);
        // A probe after the reset sees no listener and closes its own socket.
        EXPECT_FALSE(manager_.probe_tcp("127.0.0.1", std::to_string(mute.port), "77"));
        // The next case needs listeners again, since a probe without them fails by itself. The
        // check after the loop also connects to this port.
        port_ = std::to_string(kstest::FreeTcpPort());
        ASSERT_TRUE(manager_.setup(port_));
    }
    // Descriptors still work: nothing that the probes used was closed under another socket.
    EXPECT_TRUE(Connects("127.0.0.1", std::stoi(port_)));
}

// ---- QUIC probe ----

// A bound UDP socket on loopback that never answers.
struct SilentUdpPort {
    SilentUdpPort() {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        // The port in the zeroed address is 0, so bind picks a free one and getsockname reads it
        // back. As the socket stays bound, datagrams to it bring no "port unreachable" that could
        // end a probe early.
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            abort();
        port = std::to_string(ntohs(a.sin_port));
    }
    ~SilentUdpPort() { close(fd); }
    int fd = -1;
    std::string port;
};

class QuicProbeTest : public PeerTest {
protected:
    void SetUp() override {
        // Skipping leaves SetUp before the base class opens anything, and gtest then does not run
        // the test body.
        if (!orvandel::Platform::IsQuicSupported())
            GTEST_SKIP() << "no QUIC endpoint on this machine";
        PeerTest::SetUp();
    }
};

TEST_F(QuicProbeTest, OurListenerNamesThisNode) {
    ASSERT_TRUE(manager_.has_quic_listener());
    // The listener presents the node id set in SetUp, so the same port passes for "5" and fails
    // for "6".
    EXPECT_TRUE(manager_.probe_quic("127.0.0.1", port_, "5"));
    EXPECT_FALSE(manager_.probe_quic("127.0.0.1", port_, "6"));
}

TEST_F(QuicProbeTest, OtherNamesAndSilentPortsFail) {
    kstest::Process peer({KS_QUIC_PEER, "-mode", "server", "-addr", "127.0.0.1:0"});
    std::string line;
    // Port 0 lets the peer choose its port, and its first line tells which. Waiting for that line
    // also makes sure that the peer is up before it is probed.
    ASSERT_TRUE(peer.ReadLine(line)) << peer.Output();
    ASSERT_EQ(line.rfind("listening ", 0), 0u) << line;
    const std::string port = line.substr(strlen("listening "));
    EXPECT_FALSE(manager_.probe_quic("127.0.0.1", port, "77"));  // "node go"

    SilentUdpPort silent;
    const auto start = Clock::now();
    EXPECT_FALSE(manager_.probe_quic("127.0.0.1", silent.port, "77"));
    EXPECT_LT(Since(start), 25.0);
}

TEST_F(QuicProbeTest, ResetEndsAWaitingProbe) {
    SilentUdpPort silent;
    auto probe =
        std::async(std::launch::async, [&] { return manager_.probe_quic("127.0.0.1", silent.port, "5"); });
    // The probe must still be waiting for an answer here, or the reset would have nothing to end.
    ASSERT_EQ(probe.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
    const auto start = Clock::now();
    manager_.reset();
    ASSERT_EQ(probe.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_FALSE(probe.get());
    EXPECT_LT(Since(start), 2.0);
}

}  // namespace
