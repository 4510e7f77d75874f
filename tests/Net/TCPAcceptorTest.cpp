/*
 * Runs a TCP acceptor against real loopback sockets: a test launches it with a callback, connects
 * a client, and then checks what the callback, the socket options and the captured log show.
 * Ownership of an accepted descriptor passes to the callback, which is why the callbacks here
 * close it. Callbacks run on other threads, so results come back through promises, atomics or a
 * mutex with a condition variable. A log capture has to be in place before the lines it is asked
 * about are written, and that decides where each one is declared.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/Net/TCPAcceptor.h"
#include "tests/support/Eventually.h"
#include "tests/support/LogCapture.h"
#include "tests/support/Loopback.h"

namespace {

using namespace std::chrono_literals;
using orvandel::Net::TCPAcceptor;

// The result of getsockopt is not checked; a failed call leaves -1 in place, which matches none of
// the values expected below.
int IntOption(int fd, int level, int name) {
    int value = -1;
    socklen_t len = sizeof(value);
    getsockopt(fd, level, name, &value, &len);
    return value;
}

TEST(TCPAcceptor, HandsOverTunedConnectionsWithThePeerText) {
    const int port = kstest::FreeTcpPort();
    struct Seen {
        std::string peer;
        int nodelay, keepalive, userTimeout;
    };
    // A std::promise cannot be copied, so the callback shares it through a pointer. That also
    // keeps it alive if an ASSERT leaves the test early while the acceptor still holds the
    // callback.
    auto promise = std::make_shared<std::promise<Seen>>();
    auto acceptor = TCPAcceptor::Create();
    ASSERT_TRUE(acceptor->Launch(
        [promise](int fd, std::string peer) {
            // The options must be read before the close below, while the descriptor is still
            // valid. A promise takes one value, so this test may make only one connection.
            promise->set_value({peer, IntOption(fd, IPPROTO_TCP, TCP_NODELAY),
                                IntOption(fd, SOL_SOCKET, SO_KEEPALIVE),
                                IntOption(fd, IPPROTO_TCP, TCP_USER_TIMEOUT)});
            close(fd);
        },
        std::to_string(port), "127.0.0.1", false));
    int client = kstest::ConnectTcp("127.0.0.1", port);
    ASSERT_GE(client, 0);
    auto future = promise->get_future();
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    Seen seen = future.get();
    EXPECT_EQ(seen.peer, "[127.0.0.1]:" + kstest::LocalPort(client));
    EXPECT_EQ(seen.nodelay, 1);
    EXPECT_EQ(seen.keepalive, 1);
    // TCP_USER_TIMEOUT counts milliseconds, so unacknowledged data may wait 10 s before the
    // connection is dropped.
    EXPECT_EQ(seen.userTimeout, 10000);
    close(client);
    acceptor->Terminate();
}

TEST(TCPAcceptor, IPv4AndIPv6ListenersShareAPort) {
    const int port = kstest::FreeTcpPort();
    kstest::LogCapture log;
    auto v4 = TCPAcceptor::Create();
    auto v6 = TCPAcceptor::Create();
    auto noop = [](int fd, std::string) { close(fd); };
    ASSERT_TRUE(v4->Launch(noop, std::to_string(port), "0.0.0.0", false)) << log.All();
    // On Linux a dual-stack wildcard socket would collide with the IPv4 listener on this port, so
    // this Launch can succeed only if the second listener takes IPv6 traffic alone.
    ASSERT_TRUE(v6->Launch(noop, std::to_string(port), "::0", false)) << log.All();
    const std::string p = std::to_string(port);
    // The threads write these lines on their own time, hence a wait and not a plain check. The
    // name holds the address as it was passed in: "::0" with port 5000 gives "accept:::0:5000".
    EXPECT_TRUE(log.WaitFrom("Thread started", "accept:0.0.0.0:" + p)) << log.All();
    EXPECT_TRUE(log.WaitFrom("Thread started", "accept:::0:" + p)) << log.All();
    int c6 = kstest::ConnectTcp("::1", port);
    EXPECT_GE(c6, 0);
    close(c6);
    v4->Terminate();
    v6->Terminate();
}

TEST(TCPAcceptor, LaunchFailures) {
    // Holds its port for the whole test, so the first Launch cannot bind. The same acceptor is
    // then launched again, so a failed Launch must leave it usable.
    kstest::Listener busy;
    auto acceptor = TCPAcceptor::Create();
    {
        kstest::LogCapture log;
        EXPECT_FALSE(acceptor->Launch([](int fd, std::string) { close(fd); }, std::to_string(busy.port),
                                      "127.0.0.1", false));
        // 98 is EADDRINUSE on Linux.
        EXPECT_TRUE(log.Contains("bind(): 98", 1)) << log.All();
        EXPECT_TRUE(log.Contains("Terminating...", 4));
        EXPECT_TRUE(log.Contains("Terminated.", 4));
    }
    {
        kstest::LogCapture log;
        EXPECT_FALSE(
            acceptor->Launch([](int fd, std::string) { close(fd); }, "no-such-port", "127.0.0.1", false));
        EXPECT_TRUE(log.Contains("getaddrinfo(127.0.0.1, no-such-port) failed", 1)) << log.All();
        // Name resolution comes before the socket is made, so a bad service name must not lead to
        // a socket error as well.
        EXPECT_FALSE(log.Contains("socket() error"));
    }
}

// A node started again announces the port it had: the connections its listener closed before
// still wait out TIME_WAIT on that port. A port that another listener holds stays refused, also
// to a listener that asks for port reuse.
TEST(TCPAcceptor, ListenerStartedAgainTakesItsPortBackButNotABusyOne) {
    const int port = kstest::FreeTcpPort();
    const std::string p = std::to_string(port);
    auto closeAtOnce = [](int fd, std::string) { close(fd); };
    auto first = TCPAcceptor::Create();
    ASSERT_TRUE(first->Launch(closeAtOnce, p, "0.0.0.0", false));
    {
        kstest::LogCapture log;
        auto second = TCPAcceptor::Create();
        // The last argument asks for port reuse. The first listener was launched without it, and
        // Linux shares a port only when both sockets ask.
        EXPECT_FALSE(second->Launch(closeAtOnce, p, "0.0.0.0", true));
        EXPECT_TRUE(log.Contains("bind(): 98", 1)) << log.All();
    }
    // The listener's side closes first, so its end of each connection stays in TIME_WAIT.
    for (int i = 0; i < 3; ++i) {
        const int client = kstest::ConnectTcp("127.0.0.1", port);
        ASSERT_GE(client, 0);
        char byte;
        // Blocks until the acceptor's side has closed, which recv reports as 0. Closing the client
        // earlier could put TIME_WAIT on the client's end, and the relaunch below would prove
        // nothing.
        EXPECT_EQ(recv(client, &byte, 1, 0), 0);
        close(client);
    }
    first->Terminate();
    kstest::LogCapture log;
    auto again = TCPAcceptor::Create();
    EXPECT_TRUE(again->Launch(closeAtOnce, p, "0.0.0.0", false)) << log.All();
    const int client = kstest::ConnectTcp("127.0.0.1", port);
    EXPECT_GE(client, 0);
    if (client >= 0)
        close(client);
    again->Terminate();
}

TEST(TCPAcceptor, TerminateLines) {
    {
        kstest::LogCapture log;
        auto idle = TCPAcceptor::Create();
        idle->Terminate();
        EXPECT_TRUE(log.Contains("Terminating..."));
        EXPECT_TRUE(log.Contains("Terminated."));
        // An acceptor that was never launched has no thread to wait for.
        EXPECT_FALSE(log.Contains("Waiting for thread..."));
    }
    // Loggers take their level when made: the accept thread's must already see verbose.
    kstest::LogCapture whole;
    const int port = kstest::FreeTcpPort();
    auto acceptor = TCPAcceptor::Create();
    ASSERT_TRUE(
        acceptor->Launch([](int fd, std::string) { close(fd); }, std::to_string(port), "127.0.0.1", false));
    {
        // A second Launch stops the first listener before it binds again.
        kstest::LogCapture log;
        // The inner capture starts after the first Launch, so the lines checked below can only
        // come from this one. The port is the same, so the bind would fail if the old listener
        // were still open.
        ASSERT_TRUE(acceptor->Launch([](int fd, std::string) { close(fd); }, std::to_string(port),
                                     "127.0.0.1", false));
        EXPECT_TRUE(log.Contains("Waiting for thread...")) << log.All();
        EXPECT_TRUE(log.Contains("Thread stopped")) << log.All();
        EXPECT_FALSE(log.Contains("accept() failed", 1)) << log.All();  // a listener closed is no error
    }
    kstest::LogCapture log;
    auto start = std::chrono::steady_clock::now();
    acceptor->Terminate();  // wakes the accept that is waiting
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_TRUE(log.Contains("Thread stopped")) << log.All();
    EXPECT_TRUE(log.Contains("Terminated.")) << log.All();
    EXPECT_FALSE(log.Contains("accept() failed", 1)) << log.All();
    // A negative descriptor means that the connection was refused: the listening socket is gone,
    // not just its thread.
    EXPECT_LT(kstest::ConnectTcp("127.0.0.1", port), 0);
}

// Each callback holds its thread until both have arrived. Run one after the other, the first would
// wait 10 s with arrived at 1 and give up, the second would see 2 at once, and sawBoth would end
// at 1.
TEST(TCPAcceptor, CallbacksOfTwoConnectionsRunInParallel) {
    const int port = kstest::FreeTcpPort();
    std::mutex m;
    std::condition_variable cv;
    // Guarded by m. The callback captures these locals by reference, so they have to outlive both
    // callbacks.
    int arrived = 0;
    std::atomic<int> sawBoth{0};
    auto acceptor = TCPAcceptor::Create();
    ASSERT_TRUE(acceptor->Launch(
        [&](int fd, std::string) {
            std::unique_lock<std::mutex> lock(m);
            ++arrived;
            cv.notify_all();
            if (cv.wait_for(lock, 10s, [&] { return arrived == 2; }))
                ++sawBoth;
            close(fd);
        },
        std::to_string(port), "127.0.0.1", false));
    int a = kstest::ConnectTcp("127.0.0.1", port);
    int b = kstest::ConnectTcp("127.0.0.1", port);
    {
        std::unique_lock<std::mutex> lock(m);
        cv.wait_for(lock, 10s, [&] { return arrived == 2; });
    }
    // Both arrivals do not mean that both callbacks have woken and counted themselves, so this
    // polls for up to 500 * 10 ms = 5 s.
    for (int i = 0; i < 500 && sawBoth.load() < 2; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(sawBoth.load(), 2);
    close(a);
    close(b);
    acceptor->Terminate();
}

// A callback still handing its socket over when the acceptor terminates finishes first, so
// the owner may go away right after Terminate; the wait is bounded for a callback that hangs.
TEST(TCPAcceptor, TerminateWaitsForCallbacksBeingHandedOver) {
    struct Case {
        const char* name;
        std::chrono::milliseconds hold;  // how long the callback keeps running after Terminate starts
        bool finishedFirst;              // the callback has returned when Terminate does
    };
    for (const Case& c : {Case{"short", 300ms, true}, Case{"hanging", 6000ms, false}}) {
        SCOPED_TRACE(c.name);
        const int port = kstest::FreeTcpPort();
        // Shared with the callback because the hanging case goes on running after Terminate has
        // returned.
        auto entered = std::make_shared<std::promise<void>>();
        auto finished = std::make_shared<std::atomic<bool>>(false);
        auto acceptor = TCPAcceptor::Create();
        ASSERT_TRUE(acceptor->Launch(
            [entered, finished, hold = c.hold](int fd, std::string) {
                entered->set_value();
                std::this_thread::sleep_for(hold);
                close(fd);
                *finished = true;
            },
            std::to_string(port), "127.0.0.1", false));
        int peer = kstest::ConnectTcp("127.0.0.1", port);
        // Terminate may start only once the callback is running; otherwise there might be no
        // handover for it to wait for.
        ASSERT_EQ(entered->get_future().wait_for(10s), std::future_status::ready);
        const auto start = std::chrono::steady_clock::now();
        acceptor->Terminate();
        const auto took = std::chrono::steady_clock::now() - start;
        // With a 300 ms hold Terminate has to outlast the callback. With 6000 ms it has to give up
        // in under 5 s, while the callback is still asleep.
        EXPECT_EQ(finished->load(), c.finishedFirst);
        EXPECT_LT(took, 5s);
        close(peer);
        // The hanging callback ends on its own; its thread holds the acceptor until then.
        EXPECT_TRUE(kstest::Eventually([&] { return finished->load(); }));
    }
}

}  // namespace
