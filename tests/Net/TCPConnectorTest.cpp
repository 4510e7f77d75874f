/*
 * Drives a TCP connector through direct and proxied attempts against loopback listeners, ports
 * that refuse, and a fake proxy. Connect only starts a run; the outcome arrives later through a
 * callback, as a descriptor with an endpoint text, and a descriptor of 0 means failure. Tests set
 * the proxy configuration before they create a connector, because SetProxy is not tied to one and
 * an earlier test may have left another setting. Terminate is called before the log is checked,
 * since it waits for the run to end and so makes the log and the call count final.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>

#include "common/Net/TCPConnector.h"
#include "tests/Net/ConnectTestUtil.h"
#include "tests/Net/FakeProxy.h"
#include "tests/support/LogCapture.h"
#include "tests/support/Loopback.h"

namespace {

using namespace std::chrono_literals;
using orvandel::Net::TCPConnector;
using orvandel::Net::TCPConnectorImpl;

TEST(TCPConnector, BadArguments) {
    kstest::SetProxy("");
    auto connector = TCPConnector::Create(2);
    kstest::LogCapture log;
    // Both arguments are bad here and only the missing endpoints are reported, so that check comes
    // first.
    EXPECT_FALSE(connector->Connect(TCPConnector::Endpoints(), TCPConnector::OnConnect()));
    EXPECT_TRUE(log.Contains("Bad arguments: no endpoints", 1));
    EXPECT_FALSE(log.Contains("Bad arguments: no callback"));
    EXPECT_FALSE(connector->Connect("127.0.0.1", "1", TCPConnector::OnConnect()));
    EXPECT_TRUE(log.Contains("Bad arguments: no callback", 1));
}

// The first two ports refuse and the third accepts, so the run logs two retries and then calls
// back once with the third endpoint.
TEST(TCPConnector, TriesTheQueueInOrderAndReportsOnce) {
    kstest::SetProxy("");
    const int refused1 = kstest::FreeTcpPort(), refused2 = kstest::FreeTcpPort();
    kstest::Listener target;
    TCPConnector::Endpoints endpoints;
    endpoints.emplace("127.0.0.1", std::to_string(refused1));
    endpoints.emplace("127.0.0.1", std::to_string(refused2));
    endpoints.emplace("127.0.0.1", std::to_string(target.port));
    kstest::LogCapture log;
    kstest::ConnectWaiter waiter;
    auto connector = TCPConnector::Create(2);
    ASSERT_TRUE(connector->Connect(endpoints, waiter.Callback()));
    kstest::Connected c = waiter.Get();
    connector->Terminate();
    ASSERT_GT(c.fd, 0);
    EXPECT_EQ(c.endpoint, "[127.0.0.1]:" + std::to_string(target.port) + ":" + kstest::LocalPort(c.fd));
    EXPECT_EQ(log.Count("Going to retry another ep..."), 2u);
    // 111 is ECONNREFUSED on Linux.
    EXPECT_TRUE(log.Contains(
        "Failed to connect to '[127.0.0.1]:" + std::to_string(refused1) + "' using TCP: 111", 1));
    EXPECT_EQ(waiter.calls->load(), 1);
    EXPECT_FALSE(fcntl(c.fd, F_GETFL) & O_NONBLOCK) << "handed over in blocking mode";
    close(c.fd);
}

TEST(TCPConnector, EveryEndpointFailing) {
    kstest::SetProxy("");
    const int a = kstest::FreeTcpPort(), b = kstest::FreeTcpPort();
    TCPConnector::Endpoints endpoints;
    endpoints.emplace("127.0.0.1", std::to_string(a));
    // The .invalid domain is reserved and never resolves, so this endpoint fails at the lookup,
    // before any connection attempt.
    endpoints.emplace("no-such-host.invalid", std::to_string(b));
    kstest::LogCapture log;
    kstest::ConnectWaiter waiter;
    auto connector = TCPConnector::Create(1);
    ASSERT_TRUE(connector->Connect(endpoints, waiter.Callback()));
    kstest::Connected c = waiter.Get();
    connector->Terminate();
    EXPECT_EQ(c.fd, 0);
    // A failed run names the last endpoint it tried, without a local port.
    EXPECT_EQ(c.endpoint, "[no-such-host.invalid]:" + std::to_string(b));
    // The retry line is written between attempts, not after the last: two endpoints give one line.
    EXPECT_EQ(log.Count("Going to retry another ep..."), 1u);
    EXPECT_TRUE(log.Contains("Failed to resolve address of remote peer '[no-such-host.invalid]:", 1));
    EXPECT_FALSE(log.Contains("Connected to"));
}

// Which attempts each mode makes, with the proxy enabled or not. The endpoint refuses and the
// proxy is not there either, so every attempt shows in the log.
TEST(TCPConnector, ProxyUseModes) {
    const int endpoint = kstest::FreeTcpPort(), proxy = kstest::FreeTcpPort();
    const std::string enabled =
        "{\"enabled\": true, \"type\": \"socks5\", \"host\": \"127.0.0.1\", \"port\": " +
        std::to_string(proxy) + "}";
    // With the proxy on, mode 1 tries both ways, mode 2 goes direct only, and 0 and 7 use the
    // proxy only. With it off, modes 0 and 1 both go direct, so mode 0 does not fail merely
    // because there is no proxy.
    struct Case {
        uint32_t mode;
        bool proxyOn;
        bool direct, viaProxy;
    } cases[] = {
        {0, true, false, true}, {7, true, false, true},  {1, true, true, true},
        {2, true, true, false}, {1, false, true, false}, {0, false, true, false},
    };
    for (const auto& c : cases) {
        kstest::SetProxy(c.proxyOn ? enabled : "");
        kstest::LogCapture log;
        kstest::ConnectWaiter waiter;
        auto connector = TCPConnector::Create(c.mode);
        ASSERT_TRUE(connector->Connect("127.0.0.1", std::to_string(endpoint), waiter.Callback()));
        // Neither port has a listener, so every mode ends in failure; the modes differ only in the
        // attempts that the log shows.
        EXPECT_EQ(waiter.Get().fd, 0);
        connector->Terminate();
        const std::string what = "mode " + std::to_string(c.mode) + (c.proxyOn ? " with proxy" : "");
        EXPECT_EQ(log.Contains("Connecting directly to '127.0.0.1:" + std::to_string(endpoint) + "'...", 3),
                  c.direct)
            << what;
        EXPECT_EQ(log.Contains("Connecting to socks5 Proxy '127.0.0.1:" + std::to_string(proxy) + "'...", 3),
                  c.viaProxy)
            << what;
        EXPECT_EQ(log.Contains(
                      "Failed to connect to socks5 Proxy '127.0.0.1:" + std::to_string(proxy) + "': 111.", 1),
                  c.viaProxy)
            << what;
    }
}

TEST(TCPConnector, DirectThenProxyFallsBackToTheProxy) {
    const int refused = kstest::FreeTcpPort();
    // Two scripted exchanges complete the proxy handshake, after which HELLO stands in for data
    // from the destination.
    kstest::FakeProxy proxy({{3, false, {std::string("\x05\x00", 2)}},
                             {10, false, {std::string("\x05\x00\x00\x01\x7f\x00\x00\x01\x13\x88", 10)}}},
                            "HELLO");
    // Here "enabled" is the text "true", while ProxyUseModes passes a JSON boolean; the connector
    // has to accept both.
    kstest::SetProxy(
        "{\"enabled\": \"true\", \"type\": \"socks5\", \"host\": \"127.0.0.1\", \"dns\": false, \"port\": " +
        std::to_string(proxy.Port()) + "}");
    kstest::LogCapture log;
    kstest::ConnectWaiter waiter;
    auto connector = TCPConnector::Create(1);
    ASSERT_TRUE(connector->Connect("127.0.0.1", std::to_string(refused), waiter.Callback()));
    kstest::Connected c = waiter.Get();
    connector->Terminate();
    ASSERT_GT(c.fd, 0) << log.All();
    EXPECT_TRUE(
        log.Contains("Failed to connect directly to '127.0.0.1:" + std::to_string(refused) + "': 111.", 1));
    // The text names the requested destination and not the proxy, though the local port is that of
    // the connection to the proxy.
    EXPECT_EQ(c.endpoint, "[127.0.0.1]:" + std::to_string(refused) + ":" + kstest::LocalPort(c.fd));
    // The connector must not read past the proxy's last reply, or the first bytes meant for the
    // caller would be lost.
    EXPECT_EQ(kstest::ReadSome(c.fd, 5), "HELLO");
    close(c.fd);
}

// A listener whose queue is full: new connections are neither accepted nor refused.
struct SilentListener {
    SilentListener() {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        bind(fd, reinterpret_cast<sockaddr*>(&a), len);
        listen(fd, 0);
        // The address was bound with port 0, so the system picked a port. This call writes it back
        // into the address that the fillers then connect to.
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        for (int i = 0; i < 16; ++i) {
            // Non-blocking, so that the connect which finds the queue full returns at once and can
            // be watched with poll.
            int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            connect(c, reinterpret_cast<sockaddr*>(&a), len);
            fillers.push_back(c);
            pollfd p = {c, POLLOUT, 0};
            // Even a backlog of 0 lets Linux queue a connection, so fillers are added until one is
            // still not writable after 200 ms.
            if (poll(&p, 1, 200) == 0)
                return;  // this one hangs: the queue is full
        }
    }
    ~SilentListener() {
        for (int c : fillers)
            close(c);
        close(fd);
    }
    int fd, port;
    std::vector<int> fillers;
};

TEST(TCPConnector, AttemptThatNeverCompletesTimesOut) {
    kstest::SetProxy("");
    SilentListener silent;
    kstest::LogCapture log;
    kstest::ConnectWaiter waiter;
    // The implementation class is built directly because its second argument sets a short time
    // limit; Create is given only the mode.
    auto connector = boost::make_shared<TCPConnectorImpl>(2, 300);
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(connector->Connect("127.0.0.1", std::to_string(silent.port), waiter.Callback()));
    kstest::Connected c = waiter.Get();
    connector->Terminate();
    EXPECT_EQ(c.fd, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_TRUE(log.Contains(
        "Timed out connecting to '[127.0.0.1]:" + std::to_string(silent.port) + "' using TCP", 1))
        << log.All();
    // 110 is ETIMEDOUT on Linux; the connector reports it also when its own limit ends the
    // attempt.
    EXPECT_TRUE(log.Contains(
        "Failed to connect directly to '127.0.0.1:" + std::to_string(silent.port) + "': 110.", 1))
        << log.All();
}

TEST(TCPConnector, RunOutlivesTheCallersPointer) {
    kstest::SetProxy("");
    kstest::Listener target;
    kstest::ConnectWaiter waiter;
    // Watches the connector without keeping it alive.
    boost::weak_ptr<TCPConnector> weak;
    {
        // The test's only owning pointer goes at the end of this block, possibly in the middle of
        // the run, so the run has to hold its own.
        auto connector = TCPConnector::Create(2);
        weak = connector;
        ASSERT_TRUE(connector->Connect("127.0.0.1", std::to_string(target.port), waiter.Callback()));
    }
    kstest::Connected c = waiter.Get();
    ASSERT_GT(c.fd, 0);
    close(c.fd);
    // The callback reports before the run has let go of the connector, so its end is polled for up
    // to 5 s.
    for (int i = 0; i < 500 && !weak.expired(); ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(weak.expired()) << "destroyed on the worker once the run ended";
    EXPECT_EQ(waiter.calls->load(), 1);
}

TEST(TCPConnector, TerminateWaitsForTheRunButNotFromInside) {
    kstest::SetProxy("");
    kstest::Listener target;
    auto connector = TCPConnector::Create(2);
    std::atomic<bool> insideReturned{false}, callbackDone{false};
    ASSERT_TRUE(connector->Connect("127.0.0.1", std::to_string(target.port), [&](int fd, std::string) {
        // Waiting here for its own run to end would deadlock.
        connector->Terminate();  // from the run itself: returns at once
        insideReturned = true;
        std::this_thread::sleep_for(200ms);
        close(fd);
        callbackDone = true;
    }));
    // Called from outside, this has to wait for the callback, which uses the test's locals by
    // reference. The 200 ms sleep makes a return that comes too early show up as callbackDone
    // still false.
    connector->Terminate();
    EXPECT_TRUE(insideReturned.load());
    EXPECT_TRUE(callbackDone.load());

    // Two runs at once: both report.
    kstest::ConnectWaiter first, second;
    // The connector can be used again after Terminate, and one run need not end before the next
    // begins.
    ASSERT_TRUE(connector->Connect("127.0.0.1", std::to_string(target.port), first.Callback()));
    ASSERT_TRUE(connector->Connect("127.0.0.1", std::to_string(target.port), second.Callback()));
    kstest::Connected a = first.Get(), b = second.Get();
    EXPECT_GT(a.fd, 0);
    EXPECT_GT(b.fd, 0);
    close(a.fd);
    close(b.fd);
    connector->Terminate();
}

}  // namespace
