/*
 * Tests the UDP hole puncher over loopback. Bind learns the socket's outside address from a STUN
 * server, Launch then trades probes and acknowledgements with a peer on a worker thread, and a
 * completion receives either the punched socket or a failure. One coturn process serves the whole
 * suite, while tests that need silence, false answers or an exact order use a plain UDP socket as
 * the server or peer. Outcome carries the result from the worker to the test thread under a mutex
 * and owns the socket from then on. Each Launch here follows a Bind made by the fixture.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/Core/Utils.h"
#include "common/Net/Stun.h"
#include "common/Net/UDPHolePuncher.h"
#include "tests/support/Coturn.h"
#include "tests/support/LogCapture.h"
#include "tests/support/NetNamespace.h"
#include "tests/support/Udp.h"

namespace NATT = orvandel::Net::NATT;
using boost::asio::ip::address_v4;
using boost::asio::ip::make_address_v4;
using Bytes = std::vector<uint8_t>;

namespace {

// The two messages of the punching exchange: a probe from the peer is answered with the
// acknowledgement, and an acknowledgement from the peer opens the hole. ScriptedPeer sends and
// compares them byte for byte, so they must match what the puncher uses.
const Bytes kProbe = {0xEE, 0xDD, 0xEE, 0xDD};
const Bytes kAck = {0xAC, 0xAC, 0xAC, 0xAC};

// What the completion of one Launch received.
class Outcome {
public:
    // The callback keeps a bare pointer to this object, so the Outcome must outlive the last call
    // the puncher makes. All values are stored under the lock, so a woken Wait finds a complete
    // result. The count lets tests check that the completion runs exactly once.
    NATT::UDPHolePuncher::Completion Completion() {
        return [this](int fd, std::string peer) {
            std::lock_guard<std::mutex> lock(mutex_);
            ++calls_;
            fd_ = fd;
            peer_ = peer;
            thread_ = orvandel::Core::GetThreadName();
            done_.notify_all();
        };
    }
    // The predicate looks at the count, so a completion that ran before Wait is not missed and a
    // spurious wakeup does not end the wait. Returns false on timeout.
    bool Wait(int timeoutMs = 15000) {
        std::unique_lock<std::mutex> lock(mutex_);
        return done_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return calls_ > 0; });
    }
    int Calls() {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    int Fd() {
        std::lock_guard<std::mutex> lock(mutex_);
        return fd_;
    }
    std::string Peer() {
        std::lock_guard<std::mutex> lock(mutex_);
        return peer_;
    }
    std::string Thread() {
        std::lock_guard<std::mutex> lock(mutex_);
        return thread_;
    }
    // A successful punch hands its socket over, so it is closed here. A failed one reports 0 and
    // the initial value is -1; neither is ours to close.
    ~Outcome() {
        if (fd_ > 0)
            close(fd_);
    }

private:
    std::mutex mutex_;
    std::condition_variable done_;
    int calls_ = 0;
    int fd_ = -1;
    std::string peer_;
    std::string thread_;
};

// Returns the port in host byte order. The structure starts zeroed, so a failed getsockname gives
// 0.
int LocalPort(int fd) {
    sockaddr_in a{};
    socklen_t length = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    return ntohs(a.sin_port);
}

// Whether a UDP port of 0.0.0.0 can be bound, i.e. nobody holds it.
bool PortFree(int port) {
    kstest::UdpSocket s("0.0.0.0", port);
    return s.Ok();
}

// A binding success response to the request with that id, carrying a MAPPED-ADDRESS.
Bytes Response(const Bytes& id, const std::string& mapped_attr) {
    // A STUN header is 20 bytes: the type, the length, the magic cookie and the 12-byte id. The
    // length counts only the attributes, at two hex digits a byte: the 24 digits of kMapped192
    // give 12. Only its low byte is filled in, so the attributes must stay below 256 bytes.
    Bytes message = {0x01, 0x01, 0x00, static_cast<uint8_t>(mapped_attr.size() / 2), 0x21, 0x12, 0xA4, 0x42};
    message.insert(message.end(), id.begin(), id.end());
    const Bytes attr = NATT::HexToBytes(mapped_attr);
    message.insert(message.end(), attr.begin(), attr.end());
    return message;
}

// Reads as type 0001, length 0008, a zero byte, family 01, then port and address: 8055 is 32853
// and c0000201 is 192.0.2.1. Neither address can be confused with the loopback address that coturn
// reports.
const std::string kMapped192 = "0001000800018055c0000201";  // 192.0.2.1:32853
const std::string kMapped198 = "0001000800010fa0c6336407";  // 198.51.100.7:4000

// Shares one coturn process between the tests instead of starting one for each. If the server is
// not ready, the assertion in SetUp fails and the test body does not run.
class HolePuncher : public ::testing::Test {
protected:
    static void SetUpTestSuite() { coturn_ = new kstest::Coturn("127.0.0.1"); }
    static void TearDownTestSuite() {
        delete coturn_;
        coturn_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(coturn_->Ready()) << coturn_->Output(); }

    // A bound puncher, its mapped port in *port.
    boost::shared_ptr<NATT::UDPHolePuncher> Bound(unsigned short* port) {
        // The checks are EXPECT because ASSERT needs a function returning void. No NAT lies
        // between the puncher and coturn, so the mapped port is also the socket's local port; the
        // tests use it both as the address to send to and as the port to look for.
        auto puncher = NATT::UDPHolePuncher::Create(coturn_->Address());
        address_v4 ip;
        *port = 0;
        EXPECT_TRUE(puncher->Bind(ip, *port));
        EXPECT_EQ(ip, make_address_v4("127.0.0.1"));
        return puncher;
    }

    static kstest::Coturn* coturn_;
};

kstest::Coturn* HolePuncher::coturn_ = nullptr;

}  // namespace

TEST_F(HolePuncher, BindLearnsTheSocketsAddressFromCoturn) {
    kstest::LogCapture log;
    auto puncher = NATT::UDPHolePuncher::Create(coturn_->Address());
    address_v4 ip;
    unsigned short port = 0;
    ASSERT_TRUE(puncher->Bind(ip, port));
    EXPECT_EQ(ip, make_address_v4("127.0.0.1"));
    EXPECT_TRUE(log.Contains("local port: " + std::to_string(port), 4));
    // Type 0001 is a binding request, length 0000 means no attributes, and 21 12 a4 42 is the
    // magic cookie. The expected text stops there because the id that follows differs from request
    // to request.
    EXPECT_TRUE(log.Contains("sent request to stun server: 00 01 00 00 21 12 a4 42 ", 4));
    EXPECT_TRUE(log.Contains("response from stun server: 01 01 ", 4));
    EXPECT_TRUE(log.Contains("address from stun server: 127.0.0.1:" + std::to_string(port), 4));
    // The socket has to stay bound after Bind, since Launch must punch from the port the server
    // saw.
    EXPECT_FALSE(PortFree(port));
    puncher->Shutdown();
    EXPECT_TRUE(PortFree(port));  // the socket went with it
}

TEST_F(HolePuncher, SilentServerFailsAfterThreeRequests) {
    kstest::UdpSocket server("127.0.0.1");
    kstest::LogCapture log;
    auto puncher = NATT::UDPHolePuncher::Create("127.0.0.1:" + std::to_string(server.Port()));
    // Nonzero start values make it visible that a failed Bind clears both outputs.
    address_v4 ip = make_address_v4("1.2.3.4");
    unsigned short port = 9;
    const int64_t start = orvandel::Core::GetMonotonicMs();
    EXPECT_FALSE(puncher->Bind(ip, port));
    const int64_t took = orvandel::Core::GetMonotonicMs() - start;
    // Three requests with a wait of about one second each; the lower bound leaves some slack for
    // timing.
    EXPECT_GE(took, 2900);
    EXPECT_LT(took, 5000);
    EXPECT_TRUE(ip.is_unspecified());
    EXPECT_EQ(port, 0);
    std::set<Bytes> ids;
    Bytes request;
    // The requests are already queued, so a zero timeout just drains them. Bytes 8 to 19 are the
    // id, and three entries in the set mean three different ids.
    while (server.Recv(request, nullptr, 0)) {
        ASSERT_EQ(request.size(), 20u);
        ids.insert(Bytes(request.begin() + 8, request.end()));
    }
    EXPECT_EQ(ids.size(), 3u);
    EXPECT_TRUE(log.Contains("bad response from stun server", 1));
}

TEST_F(HolePuncher, OnlyTheServersAnswerToOurRequestCounts) {
    kstest::UdpSocket server("127.0.0.1");
    kstest::UdpSocket stranger("127.0.0.1");
    auto puncher = NATT::UDPHolePuncher::Create("127.0.0.1:" + std::to_string(server.Port()));
    address_v4 ip;
    unsigned short port = 0;
    bool bound = false;
    std::thread binder([&] { bound = puncher->Bind(ip, port); });
    Bytes first, second;
    sockaddr_in from{};
    ASSERT_TRUE(server.Recv(first, &from, 3000));
    // The first request goes unanswered; during the wait for the second, a false answer comes
    // from another port and one with an id never sent, then the late answer to the first.
    ASSERT_TRUE(server.Recv(second, &from, 3000));
    const Bytes id1(first.begin() + 8, first.end());
    const Bytes id2(second.begin() + 8, second.end());
    const Bytes foreign(12, 0x5A);
    EXPECT_TRUE(stranger.SendTo(Response(id2, kMapped198), from));
    EXPECT_TRUE(server.SendTo(Response(foreign, kMapped198), from));
    EXPECT_TRUE(server.SendTo(Response(id1, kMapped192), from));
    binder.join();
    EXPECT_TRUE(bound);
    EXPECT_EQ(ip, make_address_v4("192.0.2.1"));
    EXPECT_EQ(port, 32853);
    Bytes third;
    EXPECT_FALSE(server.Recv(third, nullptr, 0));  // no third request
}

TEST_F(HolePuncher, AnswersWithoutAUsableAddress) {
    struct Case {
        const char* name;
        std::string attrs;
        const char* ip;
        unsigned short port;
    };
    // In the IPv6 entry the port is stored xored with the upper half of the magic cookie: a147 xor
    // 2112 is 8055, or 32853. Bind must fail in both cases, yet its outputs still show the part
    // that could be read.
    const Case cases[] = {
        // An IPv6 XOR-MAPPED-ADDRESS only: its text is no IPv4 address; the port is 32853.
        {"ipv6 only",
         "002000140002a147"
         "0113a9fa486e0c225a4b78691e0f3c2d",
         "0.0.0.0", 32853},
        {"port 0", "000100080001 0000 c0000201", "192.0.2.1", 0},
    };
    for (const Case& c : cases) {
        kstest::UdpSocket server("127.0.0.1");
        auto puncher = NATT::UDPHolePuncher::Create("127.0.0.1:" + std::to_string(server.Port()));
        address_v4 ip;
        unsigned short port = 0;
        // Starts as true, so the check below passes only if Bind itself returned false.
        bool bound = true;
        std::thread binder([&] { bound = puncher->Bind(ip, port); });
        Bytes request;
        sockaddr_in from{};
        EXPECT_TRUE(server.Recv(request, &from, 3000)) << c.name;
        std::string attrs = c.attrs;
        // The spaces only help the reader. Response derives the length from the text size, so with
        // them the second entry would claim 13 bytes instead of 12.
        attrs.erase(std::remove(attrs.begin(), attrs.end(), ' '), attrs.end());
        EXPECT_TRUE(server.SendTo(Response(Bytes(12, 0x5A), attrs), from)) << c.name;  // a foreign id first
        EXPECT_TRUE(server.SendTo(Response(Bytes(request.begin() + 8, request.end()), attrs), from))
            << c.name;
        binder.join();
        EXPECT_FALSE(bound) << c.name;
        EXPECT_EQ(ip, make_address_v4(c.ip)) << c.name;
        EXPECT_EQ(port, c.port) << c.name;
    }
}

TEST_F(HolePuncher, ServerTexts) {
    if (!kstest::PrivateNetwork())
        GTEST_SKIP() << "the built-in server's name would be looked up from this host";
    struct Case {
        const char* text;
        const char* lookup;
    };
    const Case cases[] = {
        {":3478", "getaddrinfo(stun.kestrune.com, 3478)"},
        {"3478", "getaddrinfo(stun.kestrune.com, 3478)"},
        {"", "getaddrinfo(stun.kestrune.com, 3478)"},
        {":4000", "getaddrinfo(stun.kestrune.com, 4000)"},
    };
    for (const Case& c : cases) {
        kstest::LogCapture log;
        auto puncher = NATT::UDPHolePuncher::Create(c.text);
        address_v4 ip;
        unsigned short port = 0;
        // The result is ignored, as only the logged lookup matters. A text that names just a port
        // keeps the built-in host, so :4000 changes the port alone.
        puncher->Bind(ip, port);
        EXPECT_TRUE(log.Contains(c.lookup)) << c.text;
    }
    // host:port uses that server.
    unsigned short port = 0;
    Bound(&port);
}

TEST_F(HolePuncher, TwoPunchersMeetWhicheverStartsFirst) {
    struct Case {
        bool a_first;
        int delay_ms;
    };
    // Tries both orders, each with no lag and with 300 ms, during which the first side probes a
    // peer that is bound but not yet launched.
    for (const Case& c : {Case{true, 0}, Case{true, 300}, Case{false, 300}, Case{false, 0}}) {
        SCOPED_TRACE(std::to_string(c.a_first) + " " + std::to_string(c.delay_ms));
        unsigned short port_a = 0, port_b = 0;
        auto a = Bound(&port_a);
        auto b = Bound(&port_b);
        Outcome done_a, done_b;
        auto first = [&] {
            if (c.a_first)
                a->Launch("127.0.0.1", std::to_string(port_b), done_a.Completion());
            else
                b->Launch("127.0.0.1", std::to_string(port_a), done_b.Completion());
        };
        auto second = [&] {
            if (c.a_first)
                b->Launch("127.0.0.1", std::to_string(port_a), done_b.Completion());
            else
                a->Launch("127.0.0.1", std::to_string(port_b), done_a.Completion());
        };
        first();
        std::this_thread::sleep_for(std::chrono::milliseconds(c.delay_ms));  // the other side's lag
        second();
        ASSERT_TRUE(done_a.Wait());
        ASSERT_TRUE(done_b.Wait());
        ASSERT_GT(done_a.Fd(), 0);
        ASSERT_GT(done_b.Fd(), 0);
        // The completion must hand over the very socket that Bind used; another one would have a
        // different port and miss the hole.
        EXPECT_EQ(LocalPort(done_a.Fd()), port_a);
        EXPECT_EQ(LocalPort(done_b.Fd()), port_b);
        EXPECT_EQ(done_a.Peer(), "[127.0.0.1]:" + std::to_string(port_b));
        EXPECT_EQ(done_a.Thread(), "udp:ph:[127.0.0.1]:" + std::to_string(port_b));
        // Both punchers are shut down before the calls are counted, so that a late second
        // completion would be noticed.
        a->Shutdown();
        b->Shutdown();
        EXPECT_FALSE(PortFree(port_a));  // handed over: the completion's socket stays open
        EXPECT_EQ(done_a.Calls(), 1);
        EXPECT_EQ(done_b.Calls(), 1);
    }
}

TEST_F(HolePuncher, ScriptedPeer) {
    kstest::LogCapture log;
    unsigned short port = 0;
    auto puncher = Bound(&port);
    kstest::UdpSocket peer("127.0.0.1");
    kstest::UdpSocket stranger("127.0.0.1");
    Outcome done;
    puncher->Launch("127.0.0.1", std::to_string(peer.Port()), done.Completion());
    const sockaddr_in puncher_address = kstest::Ipv4Address("127.0.0.1", port);

    Bytes got;
    sockaddr_in from{};
    // Try 1: an acknowledgement from a third address fails the try.
    ASSERT_TRUE(peer.Recv(got, &from, 3000));
    EXPECT_EQ(got, kProbe);
    EXPECT_EQ(ntohs(from.sin_port), port);
    ASSERT_TRUE(stranger.SendTo(kAck, puncher_address));
    // Try 2: our probe, which comes early, is answered, and the try fails.
    ASSERT_TRUE(peer.Recv(got, nullptr, 3000));
    EXPECT_EQ(got, kProbe);
    ASSERT_TRUE(peer.SendTo(kProbe, puncher_address));
    ASSERT_TRUE(peer.Recv(got, nullptr, 3000));
    EXPECT_EQ(got, kAck);
    // Try 3: our acknowledgement opens the hole; of what follows during the drain only our
    // probe is answered.
    ASSERT_TRUE(peer.Recv(got, nullptr, 3000));
    EXPECT_EQ(got, kProbe);
    ASSERT_TRUE(peer.SendTo(kAck, puncher_address));
    ASSERT_TRUE(stranger.SendTo(kAck, puncher_address));
    ASSERT_TRUE(peer.SendTo(kProbe, puncher_address));
    ASSERT_TRUE(done.Wait());
    EXPECT_GT(done.Fd(), 0);
    // The drain is over once the completion has run, so any reply is already waiting and a zero
    // timeout is enough. The one acknowledgement answers the probe sent during the drain; neither
    // of the acknowledgements sent to the puncher gets a reply.
    ASSERT_TRUE(peer.Recv(got, nullptr, 0));
    EXPECT_EQ(got, kAck);
    EXPECT_FALSE(peer.Recv(got, nullptr, 0));
    EXPECT_FALSE(stranger.Recv(got, nullptr, 0));
    EXPECT_TRUE(log.Contains("Punching UDP hole to '127.0.0.1:" + std::to_string(peer.Port()) + "'", 3));
    EXPECT_TRUE(
        log.Contains("UDP hole punched with 127.0.0.1:" + std::to_string(peer.Port()) + " at 3 retry", 3));
    // Two tries failed and the third succeeded, so the log must reach #3 and must not show a #4.
    EXPECT_TRUE(log.Contains("(#3 retry)", 4));
    EXPECT_FALSE(log.Contains("(#4 retry)", 4));
}

TEST_F(HolePuncher, UnreachablePeerFailsFifteenTimes) {
    kstest::LogCapture log;
    unsigned short port = 0;
    auto puncher = Bound(&port);
    Outcome done;
    puncher->Launch("::1", "9999", done.Completion());
    // The worker keeps the puncher alive and lets it go on its own thread.
    puncher.reset();
    ASSERT_TRUE(done.Wait());
    // Failure still runs the completion, with 0 in place of a socket and the same bracketed peer
    // text as on success. The log message below has the host without brackets.
    EXPECT_EQ(done.Fd(), 0);
    EXPECT_EQ(done.Peer(), "[::1]:9999");
    EXPECT_TRUE(log.Contains("(#15 retry)", 4));
    EXPECT_TRUE(log.Contains("Failed to punch UDP hole to ::1:9999", 1));
    // The completion runs while the worker is still finishing, so the test waits for this message
    // before it expects the port to be free.
    EXPECT_TRUE(log.WaitFor("Terminated."));
    EXPECT_TRUE(PortFree(port));
    EXPECT_EQ(done.Calls(), 1);
}

TEST_F(HolePuncher, ShutdownWhilePunching) {
    unsigned short port = 0;
    auto puncher = Bound(&port);
    kstest::UdpSocket peer("127.0.0.1");  // never answers
    Outcome done;
    puncher->Launch("127.0.0.1", std::to_string(peer.Port()), done.Completion());
    Bytes got;
    ASSERT_TRUE(peer.Recv(got, nullptr, 3000));

    // Sockets opened meanwhile may get the number of the puncher's socket once that is closed;
    // none of them may carry a probe.
    std::atomic<bool> stop{false};
    std::thread opener([&] {
        std::vector<std::unique_ptr<kstest::UdpSocket>> sockets;
        // The sockets are kept until stop is set, so a descriptor number that the puncher gives up
        // can be taken and stay taken. The cap bounds how many descriptors the test uses.
        while (!stop && sockets.size() < 2000)
            sockets.emplace_back(new kstest::UdpSocket("127.0.0.1"));
        while (!stop)
            std::this_thread::yield();
    });
    const int64_t start = orvandel::Core::GetMonotonicMs();
    puncher->Shutdown();
    // Shutdown must cut the wait for the peer short, and must not return before the completion has
    // reported the failure.
    EXPECT_LT(orvandel::Core::GetMonotonicMs() - start, 1000);
    EXPECT_EQ(done.Calls(), 1);  // Join returned after the completion
    EXPECT_EQ(done.Fd(), 0);
    // Joining again after Shutdown must simply return.
    puncher->Join();
    stop = true;
    opener.join();
    sockaddr_in from{};
    // A probe sent through a reused descriptor number would arrive from the port of one of the
    // opener's sockets instead of the puncher's.
    while (peer.Recv(got, &from, 0))
        EXPECT_EQ(ntohs(from.sin_port), port);
    EXPECT_TRUE(PortFree(port));
}

TEST_F(HolePuncher, ShutdownDuringBind) {
    kstest::UdpSocket server("127.0.0.1");  // never answers
    auto puncher = NATT::UDPHolePuncher::Create("127.0.0.1:" + std::to_string(server.Port()));
    address_v4 ip;
    unsigned short port = 0;
    bool bound = true;
    std::thread binder([&] { bound = puncher->Bind(ip, port); });
    Bytes request;
    sockaddr_in from{};
    ASSERT_TRUE(server.Recv(request, &from, 3000));
    // The request has arrived, so Bind is known to be waiting for its answer when Shutdown is
    // called from this thread.
    const int64_t start = orvandel::Core::GetMonotonicMs();
    puncher->Shutdown();
    binder.join();
    EXPECT_LT(orvandel::Core::GetMonotonicMs() - start, 400);  // well before the first wait ends
    EXPECT_FALSE(bound);
    // A failed Bind reports no port, so the one to check is taken from the source address of the
    // request.
    EXPECT_TRUE(PortFree(ntohs(from.sin_port)));
    EXPECT_FALSE(server.Recv(request, nullptr, 0));  // no further request
}
