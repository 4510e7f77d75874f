// The gate that takes accepted peer connections up to their hello.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "common/Net/SSLSocket.h"
#include "common/SSL/Context.h"
#include "hubmodule/ConnectionsInbound.h"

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

}  // namespace
