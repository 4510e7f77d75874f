// The gate that takes accepted peer connections up to their hello.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/Net/SSLSocket.h"
#include "common/SSL/Context.h"
#include "hubmodule/ConnectionsInbound.h"
#include "tests/support/Eventually.h"
#include "tests/support/Slowdown.h"
#include "tests/support/Threads.h"

namespace {

using orvandel::IO::Transport;

// In a child process: a peer says its hello through the gate and goes; the channel's transport
// then sends and closes with SIGPIPE at its default action, as in a node without the console's
// signal set-up. Exits 0 when the send failed and the process lived on.
void ChannelOfAPeerThatWent() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        _exit(10);
    auto taken = std::make_shared<std::promise<Transport::Ptr>>();
    InboundHellos gate(
        [taken](const Transport::Ptr& transport, const boost::shared_ptr<void>&, const std::string& hello) {
            taken->set_value(hello == std::string("hello", 6) ? transport : Transport::Ptr());
        },
        4);
    gate.Add(fds[0], "peer", orvandel::SSL::CreateContextEC("5"), 1, 20000);
    Transport::Ptr peer =
        orvandel::Net::CreateSSLTransport("peer", fds[1], orvandel::SSL::CreateContextEC(""), false, nullptr, 20000);
    if (!peer || peer->Send("hello", 6) != 6)
        _exit(11);
    auto future = taken->get_future();
    if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
        _exit(12);
    Transport::Ptr channel = future.get();
    if (!channel)
        _exit(13);
    peer->Terminate();
    signal(SIGPIPE, SIG_DFL);
    const int sent = channel->Send("x", 1);
    channel->Terminate();
    gate.Stop();
    _exit(sent == 1 ? 14 : 0);
}

TEST(InboundHellos, ChannelOfAPeerThatWentEndsWithoutSigPipe) {
    const std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(ChannelOfAPeerThatWent(), testing::ExitedWithCode(0), "");
    GTEST_FLAG_SET(death_test_style, style);
}

// A peer on a socket pair whose other end the gate takes: its TLS handshake, then the hello
// with its NUL. Null when the gate did not take it up.
Transport::Ptr SayHello(InboundHellos& gate, const std::string& hello) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        return nullptr;
    gate.Add(fds[0], "peer", orvandel::SSL::CreateContextEC("5"), 1, 20000);
    Transport::Ptr peer =
        orvandel::Net::CreateSSLTransport("peer", fds[1], orvandel::SSL::CreateContextEC(""), false, nullptr, 20000);
    if (!peer || peer->Send(hello.c_str(), hello.size() + 1) != static_cast<int>(hello.size() + 1))
        return nullptr;
    return peer;
}

// The owner lets the gate go from the gate's own callback, by ending it or by stopping it:
// nothing aborts, the gate's thread ends once the callback returns, and a stopped gate takes
// the next connection on a thread of its own again.
TEST(InboundHellos, GateLetGoFromItsOwnCallback) {
    for (const bool end : {true, false}) {
        SCOPED_TRACE(end ? "ended there" : "stopped there");
        std::mutex lock;
        std::condition_variable changed;
        std::vector<std::string> hellos;                 // under lock
        std::vector<Transport::Ptr> channels;            // under lock
        std::vector<boost::shared_ptr<void>> contexts;   // under lock
        long gateThread = 0;                             // under lock
        size_t returned = 0;                             // under lock
        std::unique_ptr<InboundHellos> gate;
        gate.reset(new InboundHellos(
            [&](const Transport::Ptr& transport, const boost::shared_ptr<void>& context, const std::string& hello) {
                bool first;
                {
                    std::lock_guard<std::mutex> guard(lock);
                    first = hellos.empty();
                    hellos.push_back(hello.c_str());
                    channels.push_back(transport);
                    contexts.push_back(context);
                    if (first)
                        gateThread = kstest::ThreadId();
                }
                // The test waits for this call's return before it touches the gate again.
                if (first && end)
                    gate.reset();
                else if (first)
                    gate->Stop();
                std::lock_guard<std::mutex> guard(lock);
                ++returned;
                changed.notify_all();
            },
            4));
        auto waitReturned = [&](size_t n) {
            std::unique_lock<std::mutex> guard(lock);
            return changed.wait_for(guard, std::chrono::milliseconds(kstest::Scaled(20000)),
                                    [&] { return returned >= n; });
        };
        std::vector<Transport::Ptr> peers;
        peers.push_back(SayHello(*gate, "hello"));
        ASSERT_TRUE(peers.back());
        ASSERT_TRUE(waitReturned(1));
        const std::string task = "/proc/self/task/" + std::to_string(gateThread);
        EXPECT_TRUE(kstest::Eventually([&] { return !std::filesystem::exists(task); }));
        if (end) {
            EXPECT_FALSE(gate);
        } else {
            peers.push_back(SayHello(*gate, "again"));
            ASSERT_TRUE(peers.back());
            ASSERT_TRUE(waitReturned(2));
            gate.reset();
        }
        std::lock_guard<std::mutex> guard(lock);
        const std::vector<std::string> expected = {"hello", "again"};
        EXPECT_EQ(hellos, std::vector<std::string>(expected.begin(), expected.begin() + (end ? 1 : 2)));
        for (const auto& transport : channels)
            if (transport)
                transport->Terminate();
        for (const auto& peer : peers)
            peer->Terminate();
    }
}

}  // namespace
