// Our endpoint against an independent QUIC implementation (quic-go), both ways.
#include <gtest/gtest.h>

#include <chrono>

#include "tests/quic/Peers.h"

using namespace kstest;

namespace {

// Sends a short line and a long one in a single call and expects both back unchanged. The common
// name that PeerName reads shows that the Go server's certificate reached our side.
TEST(GoPeer, OurClientEchoesWithTheGoServer) {
    {
        GoQuicServer go;
        // The port stays 0 when the peer never printed its "listening " line.
        ASSERT_NE(go.port, 0);
        OurClient client;
        ASSERT_TRUE(client.Open());
        ASSERT_TRUE(client.Connect("127.0.0.1", go.port));
        EXPECT_EQ(client.PeerName(), "node go");
        ASSERT_TRUE(client.OpenStream());
        std::string big(300000, 'q');
        ASSERT_TRUE(QUIC_SUCCEEDED(client.Send("ping\n" + big + "\n")));
        // "ping\n" has 5 bytes and the last newline 1, so 300006 bytes must come back.
        ASSERT_TRUE(client.WaitReceived(big.size() + 6));
        // A plain comparison keeps a failure from printing two strings of 300006 bytes, as
        // EXPECT_EQ would.
        EXPECT_TRUE(client.Received() == "ping\n" + big + "\n");
    }
    EXPECT_TRUE(EndpointIdle());
}

TEST(GoPeer, GoClientEchoesWithOurListenerAndItsDatagramsArrive) {
    // Each key kind gets a fresh server, which its destructor stops before the next round begins.
    for (KeyKind key : {KeyKind::Ed25519, KeyKind::P521}) {
        OurServer server;
        ASSERT_TRUE(server.Start(key));
        PeerProcess go({KS_QUIC_PEER, "-mode", "client", "-addr", "127.0.0.1:" + std::to_string(server.port),
                        "-dgrams", "3"});
        EXPECT_EQ(go.LineAfter("connected "), "node 42");
        EXPECT_EQ(go.LineAfter("echo "), "hello from go");
        EXPECT_EQ(go.Wait(), 0);
        // Each datagram is awaited on its own, so the order of arrival does not matter: QUIC
        // promises none for datagrams.
        for (const char* d : {"conn:DATAGRAM_RECEIVED:go-dgram-0", "conn:DATAGRAM_RECEIVED:go-dgram-1",
                              "conn:DATAGRAM_RECEIVED:go-dgram-2"})
            EXPECT_TRUE(server.log.WaitForLine(d)) << d;
        EXPECT_TRUE(server.log.WaitForLine("conn:SHUTDOWN_INITIATED_BY_PEER:0"));
    }
    EXPECT_TRUE(EndpointIdle());
}

TEST(GoPeer, GoClientWithAnotherAlpnIsRefused) {
    {
        OurServer server;
        ASSERT_TRUE(server.Start(KeyKind::Ed25519));
        PeerProcess go({KS_QUIC_PEER, "-mode", "client", "-addr", "127.0.0.1:" + std::to_string(server.port),
                        "-alpn", "h3"});
        // Waiting for the process to exit comes first, so the attempt is over by the time the log
        // is searched for a CONNECTED that must not be there.
        EXPECT_EQ(go.Wait(), 1);
        EXPECT_NE(go.LineAfter("error ", 1000), "");
        EXPECT_TRUE(server.log.With("conn:CONNECTED").empty());
    }
    EXPECT_TRUE(EndpointIdle());
}

TEST(GoPeer, DatagramsReachOurClient) {
    {
        GoQuicServer go;
        OurClient client;
        ASSERT_TRUE(client.Open());
        ASSERT_TRUE(client.Connect("127.0.0.1", go.port));
        ASSERT_TRUE(client.OpenStream());
        // The command travels on the stream, but the replies come back as datagrams and so show up
        // as connection events.
        ASSERT_TRUE(QUIC_SUCCEEDED(client.Send("!dgram 3\n")));
        for (const char* d : {"conn:DATAGRAM_RECEIVED:dgram-0", "conn:DATAGRAM_RECEIVED:dgram-1",
                              "conn:DATAGRAM_RECEIVED:dgram-2"})
            EXPECT_TRUE(client.log.WaitForLine(d)) << d;
    }
    EXPECT_TRUE(EndpointIdle());
}

// What our dialler sees when the Go server ends its side, aborts, stops reading or closes.
struct GoEndCase {
    const char* command;
    const char* after;  // sent once the last expected event arrived (empty: nothing)
    // Every stream event expected, in order, leaving out SEND_COMPLETE. It must not be empty,
    // since the test waits for its last entry.
    std::vector<std::string> stream;
    // Connection events expected after CONNECTED; empty means that there must be none.
    std::vector<std::string> conn;
};

class GoEnds : public testing::TestWithParam<GoEndCase> {};

TEST_P(GoEnds, EventsArriveInOrder) {
    {
        GoQuicServer go;
        OurClient client;
        ASSERT_TRUE(client.Open());
        ASSERT_TRUE(client.Connect("127.0.0.1", go.port));
        ASSERT_TRUE(client.OpenStream());
        ASSERT_TRUE(QUIC_SUCCEEDED(client.Send(std::string(GetParam().command) + "\n")));
        if (*GetParam().after) {
            // A peer's STOP_SENDING shows once we write again.
            EXPECT_TRUE(Eventually([&] {
                // The send's result is ignored because the loop is decided by the log alone; it
                // writes again until the abort has been recorded.
                client.Send(GetParam().after);
                return !client.log.With("stream:PEER_RECEIVE_ABORTED").empty();
            }));
        }
        // Once the last expected line is in, the whole list is compared, which also catches events
        // that are extra or out of order.
        ASSERT_TRUE(client.log.WaitForLine(GetParam().stream.back()));
        if (!GetParam().conn.empty()) {
            ASSERT_TRUE(client.log.WaitForLine(GetParam().conn.back()));
        }
        std::vector<std::string> stream;
        // SEND_COMPLETE lines are dropped, with or without ":canceled", because the loop above may
        // send any number of times.
        for (const std::string& l : client.log.With("stream:"))
            if (l.rfind("stream:SEND_COMPLETE", 0) != 0)
                stream.push_back(l);
        EXPECT_EQ(stream, GetParam().stream);
        std::vector<std::string> conn;
        for (const std::string& l : client.log.With("conn:"))
            if (l != "conn:CONNECTED")
                conn.push_back(l);
        EXPECT_EQ(conn, GetParam().conn);
    }
    EXPECT_TRUE(EndpointIdle());
}

// The suffixes tell the cases apart. After "!abort" the stream finishes alone, with code 7 in both
// directions and a bare SHUTDOWN_COMPLETE; after "!close" the connection takes it down, hence
// ":conn". The name generator skips the "!", which gtest does not allow in test names, so "!fin"
// becomes "fin".
INSTANTIATE_TEST_SUITE_P(
    Commands, GoEnds,
    testing::Values(GoEndCase{"!fin", "", {"stream:PEER_SEND_SHUTDOWN"}, {}},
                    GoEndCase{"!abort",
                              "",
                              {"stream:PEER_SEND_ABORTED:7", "stream:PEER_RECEIVE_ABORTED:7",
                               "stream:SHUTDOWN_COMPLETE"},
                              {}},
                    GoEndCase{"!stopsending", "more\n", {"stream:PEER_RECEIVE_ABORTED:0"}, {}},
                    GoEndCase{"!close",
                              "",
                              {"stream:SHUTDOWN_COMPLETE:conn"},
                              {"conn:SHUTDOWN_INITIATED_BY_PEER:5", "conn:SHUTDOWN_COMPLETE"}}),
    [](const testing::TestParamInfo<GoEndCase>& info) { return std::string(info.param.command + 1); });

TEST(GoPeer, ClosingAfterThePeerVanishedDoesNotWait) {
    {
        GoQuicServer go;
        OurClient client;
        ASSERT_TRUE(client.Open());
        ASSERT_TRUE(client.Connect("127.0.0.1", go.port));
        ASSERT_TRUE(client.OpenStream());
        // The server goes first, so nobody is left to acknowledge the bytes sent next, and Close
        // runs with that data outstanding.
        go.process.Stop();
        ASSERT_TRUE(QUIC_SUCCEEDED(client.Send("anyone?\n")));
        // The clock starts right before Close so that connecting and sending do not count towards
        // the 500 ms.
        auto start = std::chrono::steady_clock::now();
        client.Close();
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    }
    EXPECT_TRUE(EndpointIdle());
}

TEST(GoPeer, KeepAliveHoldsTheConnectionPastTheGoServersIdleTimeout) {
    // With 300 ms, keep-alives fall well inside the server's 1000 ms limit; 0 is the control run,
    // which shows that the limit really does end a quiet connection.
    for (uint32_t keepAlive : {300u, 0u}) {
        SCOPED_TRACE(keepAlive);
        GoQuicServer go({"-idle", "1000"});
        OurClient client;
        ASSERT_TRUE(client.Open(keepAlive));
        ASSERT_TRUE(client.Connect("127.0.0.1", go.port));
        ASSERT_TRUE(client.OpenStream());
        ASSERT_TRUE(QUIC_SUCCEEDED(client.Send("first\n")));
        ASSERT_TRUE(client.WaitReceived(6));
        // Quiet for well over the server's idle time-out.
        bool ended = go.process.WaitForLineStart("connection ended", nullptr, 2500);
        // Checks both rounds: the connection must have ended within 2500 ms without keep-alive,
        // and must not have ended with it.
        EXPECT_EQ(ended, keepAlive == 0);
        if (keepAlive) {
            ASSERT_TRUE(QUIC_SUCCEEDED(client.Send("second\n")));
            // The count is cumulative: 6 bytes of "first\n" plus 7 of "second\n" make 13.
            EXPECT_TRUE(client.WaitReceived(13));
        }
    }
    EXPECT_TRUE(EndpointIdle());
}

}  // namespace
