/*
 * Tests how the external address and port of a local UDP address are found, and how the sockets
 * for that are bound. The probing tests run a ProbeServer on loopback with a scripted answer:
 * PollEIPD makes one exchange, while LocalInterfaceState makes up to three and keeps the result.
 * The server's list of request ports then shows how many probes went out and from where. The
 * remaining tests call CreateBoundUDPSocket with ports that are free, busy or privileged and with
 * a foreign address.
 */
#include <gtest/gtest.h>

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "common/Core/Utils.h"
#include "common/Net/InterfaceState.h"
#include "tests/support/LogCapture.h"
#include "tests/support/NetNamespace.h"
#include "tests/support/ProbeServer.h"
#include "tests/support/TempDir.h"
#include "tests/support/Udp.h"

namespace NATT = orvandel::Net::NATT;
using boost::asio::ip::make_address_v4;
using kstest::ProbeServer;

namespace {

// The probe server of these tests; every test asks from a local address of its own, because
// the answers are cached per local address for the life of the process.
const char* const kServer = "127.0.0.1";

// Asks the kernel for the bound port, in host byte order, so a test can check the port reported to
// it. If the call fails, the zeroed address makes the result 0, which matches no expected port.
int LocalPort(int fd) {
    sockaddr_in a{};
    socklen_t length = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    return ntohs(a.sin_port);
}

}  // namespace

TEST(ProbeExchange, AnswersAsTheServerSendsThem) {
    struct Case {
        const char* name;
        ProbeServer::Answer answer;
        bool answered;
        bool same_port;
    };
    const Case cases[] = {
        {"right", ProbeServer::Answer::kRight, true, true},
        {"9 bytes read as 8", ProbeServer::Answer::kLong, true, true},
        {"another port", ProbeServer::Answer::kOtherPort, true, false},
        {"7 bytes are no answer", ProbeServer::Answer::kShort, false, false},
        {"another sender is no answer", ProbeServer::Answer::kOtherSocket, false, false},
        {"silent", ProbeServer::Answer::kNone, false, false},
    };
    ProbeServer server(kServer);
    ASSERT_TRUE(server.Ok());
    const auto local = make_address_v4("127.0.0.9");
    for (const Case& c : cases) {
        server.SetAnswer(c.answer);
        boost::asio::ip::address_v4 external = make_address_v4("1.2.3.4");
        bool same_port = !c.same_port;
        const int64_t start = orvandel::Core::GetMonotonicMs();
        EXPECT_EQ(NATT::Tools::PollEIPD(local, external, same_port, kServer), c.answered) << c.name;
        EXPECT_LT(orvandel::Core::GetMonotonicMs() - start, 2500) << c.name;
        // Nothing translates on loopback, so an answered probe returns the local address; an
        // unanswered one must reset the result to 0.0.0.0.
        EXPECT_EQ(external, c.answered ? local : boost::asio::ip::address_v4()) << c.name;
        EXPECT_EQ(same_port, c.same_port) << c.name;
    }
    const std::vector<int> ports = server.RequestPorts();
    // Six cases give six requests: the unanswered ones reached the server too, and a single call
    // does not retry.
    ASSERT_EQ(ports.size(), 6u);
    for (int port : ports) {
        EXPECT_GE(port, 20000);
        EXPECT_LE(port, 49999);
    }
}

TEST(ProbeExchange, UnresolvableServerFails) {
    if (!kstest::PrivateNetwork())
        GTEST_SKIP() << "a name look-up could leave this host";
    kstest::LogCapture log;
    boost::asio::ip::address_v4 external;
    bool same_port = true;
    EXPECT_FALSE(
        NATT::Tools::PollEIPD(make_address_v4("127.0.0.1"), external, same_port, "no-such-host.invalid"));
    EXPECT_FALSE(same_port);
    EXPECT_TRUE(log.Contains("getaddrinfo(no-such-host.invalid,5002) failed: ", 1));
}

TEST(InterfaceState, SilentServerIsProbedThreeTimesOnce) {
    NATT::Testing::ForgetInterfaceStates();
    ProbeServer server(kServer, ProbeServer::Answer::kNone);
    ASSERT_TRUE(server.Ok());
    kstest::LogCapture log;
    const auto local = make_address_v4("127.0.0.10");
    const int64_t start = orvandel::Core::GetMonotonicMs();
    const NATT::InterfaceState& state = NATT::LocalInterfaceState(local, kServer);
    const int64_t took = orvandel::Core::GetMonotonicMs() - start;
    // The waits add up: 2700 ms is 900 ms for each of the three silent probes.
    EXPECT_GE(took, 2700);
    EXPECT_LT(took, 6000);
    EXPECT_TRUE(state.external_ip.is_unspecified());
    EXPECT_FALSE(state.same_port);
    EXPECT_FALSE(state.external_visible);
    const std::vector<int> ports = server.RequestPorts();
    EXPECT_EQ(ports.size(), 3u);
    EXPECT_EQ(std::set<int>(ports.begin(), ports.end()).size(), ports.size());  // a socket per probe
    EXPECT_TRUE(log.Contains("Probing UDP NAT-T compat from local '127.0.0.10'", 4));
    EXPECT_TRUE(log.Contains("Performing UDP NAT-Traversal probe #3", 4));
    EXPECT_TRUE(log.Contains("UDP NAT-T probing server is unavailable", 2));

    // Asked again, even with the server answering now: the cached state at once.
    server.SetAnswer(ProbeServer::Answer::kRight);
    // Compares addresses, not contents: the second call must return the same object. The server
    // would now report a kept port, so the unchanged count and flag below show that no new probe
    // went out.
    EXPECT_EQ(&NATT::LocalInterfaceState(local, kServer), &state);
    EXPECT_EQ(server.RequestPorts().size(), 3u);
    EXPECT_FALSE(state.same_port);
}

TEST(InterfaceState, ChangedPortIsProbedAgain) {
    NATT::Testing::ForgetInterfaceStates();
    ProbeServer server(kServer, ProbeServer::Answer::kOtherPort);
    ASSERT_TRUE(server.Ok());
    kstest::LogCapture log;
    const NATT::InterfaceState& state = NATT::LocalInterfaceState(make_address_v4("127.0.0.11"), kServer);
    // An answer with another port is not final, so all three tries are used; the address it
    // carries is still kept.
    EXPECT_EQ(server.RequestPorts().size(), 3u);
    EXPECT_FALSE(state.same_port);
    EXPECT_EQ(state.external_ip, make_address_v4("127.0.0.11"));
    EXPECT_TRUE(log.Contains("UDP NAT-Traversal from local '127.0.0.11' is impossible", 2));
    EXPECT_FALSE(log.Contains("is possible"));
}

TEST(InterfaceState, KeptPortEndsProbingAtOnce) {
    NATT::Testing::ForgetInterfaceStates();
    ProbeServer server(kServer);
    ASSERT_TRUE(server.Ok());
    kstest::LogCapture log;
    const NATT::InterfaceState& state = NATT::LocalInterfaceState(make_address_v4("127.0.0.12"), kServer);
    EXPECT_EQ(server.RequestPorts().size(), 1u);
    EXPECT_TRUE(state.same_port);
    EXPECT_TRUE(state.external_visible);  // the local address itself came back
    EXPECT_EQ(state.external_ip, make_address_v4("127.0.0.12"));
    EXPECT_TRUE(log.Contains("UDP NAT-Traversal: probably we have externally visible ip '127.0.0.12'", 4));
}

TEST(BoundUDPSocket, RandomPortInRange) {
    const auto local = make_address_v4("127.0.0.1");
    std::set<int> ports;
    for (int i = 0; i < 5; ++i) {
        SOCKET s = 0;
        unsigned short port = 0;
        ASSERT_TRUE(NATT::Tools::CreateBoundUDPSocket(local, s, port));
        EXPECT_GT(s, 0);
        EXPECT_GE(port, 20000);
        EXPECT_LE(port, 49999);
        EXPECT_EQ(LocalPort(s), port);
        ports.insert(port);
        close(s);
    }
    // The range has 30000 ports, so a repeat among five picks is allowed, but five equal ones
    // would mean the port is not random.
    EXPECT_GT(ports.size(), 1u);
}

TEST(BoundUDPSocket, ChosenPortIsAPreference) {
    const auto local = make_address_v4("127.0.0.1");
    // Holds its port until the test ends, so binding to that port below cannot succeed.
    kstest::UdpSocket busy("127.0.0.1");
    const unsigned short wanted = static_cast<unsigned short>(busy.Port());
    // A busy chosen port is replaced by a random one.
    SOCKET s = 0;
    unsigned short port = wanted;
    ASSERT_TRUE(NATT::Tools::CreateBoundUDPSocket(local, s, port));
    EXPECT_NE(port, wanted);
    EXPECT_GE(port, 20000);
    EXPECT_LE(port, 49999);
    EXPECT_EQ(LocalPort(s), port);
    // A free one is taken as it is.
    const unsigned short taken = port;
    close(s);
    port = taken;
    ASSERT_TRUE(NATT::Tools::CreateBoundUDPSocket(local, s, port));
    EXPECT_EQ(port, taken);
    close(s);
}

TEST(BoundUDPSocket, ForeignAddressFails) {
    kstest::LogCapture log;
    // A non-zero start value shows that failure resets the socket to 0. The address below is from
    // a range reserved for documentation, so no interface is expected to have it.
    SOCKET s = 7;
    unsigned short port = 0;
    EXPECT_FALSE(NATT::Tools::CreateBoundUDPSocket(make_address_v4("192.0.2.99"), s, port));
    EXPECT_EQ(s, 0);
    EXPECT_EQ(port, 0);
    EXPECT_TRUE(log.Contains("Failed to bind socket: 99", 1));  // EADDRNOTAVAIL
}

TEST(BoundUDPSocket, GivesUpWhenEveryPortIsRefused) {
    // Every port of the range becomes privileged in this program's own namespace, and the
    // thread that binds drops its right to bind such ports: each bind fails with EACCES.
    if (!kstest::PrivateNetwork())
        GTEST_SKIP() << "the setting would change for the whole host";
    // The kernel keeps the privileged ports below the ephemeral range.
    const std::string range = "/proc/sys/net/ipv4/ip_local_port_range";
    const std::string start = "/proc/sys/net/ipv4/ip_unprivileged_port_start";
    const std::string saved_range = kstest::ReadFile(range);
    const std::string saved_start = kstest::ReadFile(start);
    ASSERT_FALSE(saved_range.empty());
    ASSERT_FALSE(saved_start.empty());
    // The range has to move up first: the kernel refuses a privileged limit above its lower end.
    // With 50001 there, 50000 is accepted, and ports 20000 to 49999 all become privileged. Undoing
    // it needs the opposite order, as the old range could start below the raised limit.
    std::ofstream(range) << "50001 60999\n";
    std::ofstream(start) << "50000\n";
    ASSERT_EQ(kstest::ReadFile(start), "50000\n");
    kstest::LogCapture log;
    bool created = true;
    SOCKET s = 7;
    unsigned short port = 0;
    int64_t took = 0;
    // Linux keeps capabilities per thread, so the right is dropped in a short-lived one and the
    // main thread keeps its own. The join also makes the captured results ready to read.
    std::thread([&] {
        __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2] = {};
        ASSERT_EQ(syscall(SYS_capget, &header, data), 0);
        // The current sets were read first and a single bit is cleared, so the other rights stay.
        // CAP_NET_BIND_SERVICE is 10: 10 / 32 picks data[0] and 10 % 32 gives the mask 1 << 10.
        data[CAP_NET_BIND_SERVICE / 32].effective &= ~(1u << (CAP_NET_BIND_SERVICE % 32));
        ASSERT_EQ(syscall(SYS_capset, &header, data), 0);
        const int64_t start = orvandel::Core::GetMonotonicMs();
        created = NATT::Tools::CreateBoundUDPSocket(make_address_v4("127.0.0.1"), s, port);
        took = orvandel::Core::GetMonotonicMs() - start;
    }).join();
    std::ofstream(start) << saved_start;
    std::ofstream(range) << saved_range;
    EXPECT_EQ(kstest::ReadFile(range), saved_range);
    EXPECT_FALSE(created);
    // The number of tries must be limited, since looping until some port could be bound would
    // never end here.
    EXPECT_LT(took, 1000);
    EXPECT_EQ(s, 0);
    EXPECT_EQ(port, 0);
    EXPECT_TRUE(log.Contains("Failed to bind socket: 13", 1));  // EACCES
}
