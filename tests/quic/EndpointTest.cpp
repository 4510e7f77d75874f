// Our dialler against our listener on loopback.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>

#include "tests/quic/Peers.h"

using namespace kstest;

namespace {

// One row of the handshake table: the kind of key the server's certificate is made with, and the
// host text the dialler is given. Both go into the test's name, so two rows must differ in at
// least one of them.
struct HandshakeCase {
    KeyKind key;
    const char* host;
};

class Handshake : public testing::TestWithParam<HandshakeCase> {};

// The inner block ends the lives of client and server, in that order, before EndpointIdle is
// asked; inside it their handles would still be open. The other tests here use the same block for
// the same reason.
TEST_P(Handshake, EchoesOnTheClientsStreamAndShowsTheNodeName) {
    {
        OurServer server;
        ASSERT_TRUE(server.Start(GetParam().key, "ks2quic", "42"));
        OurClient client;
        ASSERT_TRUE(client.Open());
        ASSERT_TRUE(client.Connect(GetParam().host, server.port));
        // The name comes from the third argument of Start: "42" there is seen by the dialler as
        // "node 42".
        EXPECT_EQ(client.PeerName(), "node 42");
        ASSERT_TRUE(client.OpenStream());
        ASSERT_TRUE(QUIC_SUCCEEDED(client.Send("hello")));
        ASSERT_TRUE(client.WaitReceived(5));
        EXPECT_EQ(client.Received(), "hello");
        EXPECT_TRUE(client.log.WaitForLine("stream:SEND_COMPLETE"));
        EXPECT_EQ(server.log.With("conn:PEER_STREAM_STARTED").size(), 1u);
        EXPECT_EQ(server.log.With("NEW_CONNECTION").size(), 1u);
    }
    EXPECT_TRUE(EndpointIdle());
}

// Both key kinds run over IPv4; the IPv6 literal and the name that needs resolving run with
// Ed25519 alone.
INSTANTIATE_TEST_SUITE_P(
    KeysAndFamilies, Handshake,
    testing::Values(HandshakeCase{KeyKind::Ed25519, "127.0.0.1"}, HandshakeCase{KeyKind::P521, "127.0.0.1"},
                    HandshakeCase{KeyKind::Ed25519, "::1"}, HandshakeCase{KeyKind::Ed25519, "localhost"}),
    [](const testing::TestParamInfo<HandshakeCase>& info) {
        std::string host = info.param.host;
        for (char& ch : host)
            if (!isalnum(static_cast<unsigned char>(ch)))
                ch = '_';
        return std::string(info.param.key == KeyKind::Ed25519 ? "Ed25519_" : "P521_") + host;
    });

TEST(Endpoint, BulkEchoArrivesWholeAndInOrder) {
    {
        OurServer server;
        ASSERT_TRUE(server.Start(KeyKind::Ed25519));
        OurClient client;
        ASSERT_TRUE(client.Open());
        ASSERT_TRUE(client.Connect("127.0.0.1", server.port));
        ASSERT_TRUE(client.OpenStream());
        // More than the receive windows and the send buffer, in uneven pieces.
        std::string all;
        for (size_t i = 0; all.size() < (12u << 20); ++i) {
            // Sizes run 1000, 8919, 16838 and so on, and wrap at i = 38, where 300922 % 300000
            // gives a piece of 1922 bytes; none exceeds 300999. The letter changes with each
            // piece, so pieces that arrive swapped or cut show up in the comparison. The loop
            // stops once 12 MiB is reached, at most one piece beyond it.
            std::string piece(1000 + (i * 7919) % 300000, char('a' + i % 26));
            all += piece;
            ASSERT_TRUE(QUIC_SUCCEEDED(client.Send(piece)));
        }
        ASSERT_TRUE(client.WaitReceived(all.size(), 30000)) << client.ReceivedSize() << " of " << all.size();
        // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of more than
        // 12 MiB.
        EXPECT_TRUE(client.Received() == all);
    }
    EXPECT_TRUE(EndpointIdle());
}

TEST(Endpoint, AlpnMismatchIsRefused) {
    {
        OurServer server;
        ASSERT_TRUE(server.Start(KeyKind::Ed25519, "ks2quic"));
        OurClient client;
        // The first argument is the keep-alive interval, 0 for none; the second is the protocol
        // name, which differs from the listener's "ks2quic".
        ASSERT_TRUE(client.Open(0, "other"));
        EXPECT_FALSE(client.Connect("127.0.0.1", server.port));
        EXPECT_TRUE(client.log.WaitForLine("conn:SHUTDOWN_COMPLETE"));
        auto lines = client.log.With("conn:");
        // Exactly two lines also proves that "conn:CONNECTED" was never reported.
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0],
                  "conn:SHUTDOWN_INITIATED_BY_TRANSPORT:" + std::to_string(QUIC_STATUS_ALPN_NEG_FAILURE));
        EXPECT_EQ(lines[1], "conn:SHUTDOWN_COMPLETE");
    }
    EXPECT_TRUE(EndpointIdle());
}

// What the dialler sees when the listener's side ends the stream or the connection.
struct PeerEndCase {
    // Sent as ordinary stream data; the server's reaction to this text is what the case tests.
    const char* command;
    std::vector<std::string> connEvents;    // in order
    // Must not be empty, since the test takes its last entry as the event to wait for. The list
    // for the connection may be empty, which means that the connection has to report nothing after
    // it connected.
    std::vector<std::string> streamEvents;  // in order, after the echo traffic
};

class PeerEnds : public testing::TestWithParam<PeerEndCase> {};

TEST_P(PeerEnds, EventsArriveInOrder) {
    {
        OurServer server;
        ASSERT_TRUE(server.Start(KeyKind::Ed25519));
        OurClient client;
        ASSERT_TRUE(client.Open());
        ASSERT_TRUE(client.Connect("127.0.0.1", server.port));
        ASSERT_TRUE(client.OpenStream());
        ASSERT_TRUE(QUIC_SUCCEEDED(client.Send(GetParam().command)));
        const std::string last = GetParam().streamEvents.back();
        ASSERT_TRUE(client.log.WaitForLine(last));
        // The log is read only after the last expected event of both kinds has come; reading it
        // after the stream's alone could miss the connection's end.
        if (!GetParam().connEvents.empty()) {
            ASSERT_TRUE(client.log.WaitForLine(GetParam().connEvents.back()));
        }
        std::vector<std::string> stream;
        // Send completions are left out because their place among the other events depends on when
        // acknowledgements arrive.
        for (const std::string& l : client.log.With("stream:"))
            if (l != "stream:SEND_COMPLETE")
                stream.push_back(l);
        // A copy, because the order may be changed below. If the log of the "abort" case starts
        // with the receive abort, the first two entries are swapped and the rest must still match.
        // The "close" case expects a single stream event, so the size check keeps it from being
        // swapped.
        std::vector<std::string> want = GetParam().streamEvents;
        // The two abort notices travel in one packet; their order is the peer's choice.
        if (stream.size() == want.size() && stream.size() >= 2 && stream[0] != want[0])
            std::swap(want[0], want[1]);
        EXPECT_EQ(stream, want);
        std::vector<std::string> conn;
        for (const std::string& l : client.log.With("conn:"))
            if (l != "conn:CONNECTED")
                conn.push_back(l);
        EXPECT_EQ(conn, GetParam().connEvents);
        if (!GetParam().connEvents.empty()) {
            // Streams end before their connection reports its end.
            auto lines = client.log.Lines();
            auto streamEnd = std::find(lines.begin(), lines.end(), last);
            auto connEnd = std::find(lines.begin(), lines.end(), "conn:SHUTDOWN_COMPLETE");
            // Both lines have been waited for above, so both searches find an entry and the
            // difference from begin() is its place in the log.
            EXPECT_LT(streamEnd - lines.begin(), connEnd - lines.begin());
        }
    }
    EXPECT_TRUE(EndpointIdle());
}

INSTANTIATE_TEST_SUITE_P(
    Commands, PeerEnds,
    testing::Values(PeerEndCase{"abort",
                                {},
                                {"stream:PEER_SEND_ABORTED:7", "stream:PEER_RECEIVE_ABORTED:7",
                                 "stream:SHUTDOWN_COMPLETE"}},
                    PeerEndCase{"close",
                                {"conn:SHUTDOWN_INITIATED_BY_PEER:5", "conn:SHUTDOWN_COMPLETE"},
                                {"stream:SHUTDOWN_COMPLETE:conn"}}),
    [](const testing::TestParamInfo<PeerEndCase>& info) { return std::string(info.param.command); });

TEST(Endpoint, CloseFromInsideAHandlerEndsEverythingOnce) {
    {
        OurServer server;
        ASSERT_TRUE(server.Start(KeyKind::Ed25519));
        OurClient client;
        ASSERT_TRUE(client.Open());
        ASSERT_TRUE(client.Connect("127.0.0.1", server.port));
        ASSERT_TRUE(client.OpenStream());
        // What a socket does when its peer is done: abort the stream and close the connection,
        // from inside the stream's handler; the stream is closed when its shutdown completes.
        HQUIC conn = client.conn;
        // The handle is captured by value because client.conn is cleared before the handler can
        // run. The handler is set before the send, as the echo of "bye" is what triggers it.
        client.onReceive = [&client, conn](HQUIC s) {
            Api()->StreamShutdown(s, QUIC_STREAM_SHUTDOWN_FLAG_ABORT | QUIC_STREAM_SHUTDOWN_FLAG_IMMEDIATE,
                                  0);
            Api()->ConnectionClose(conn);
            client.log.Add("closed");
        };
        // The handler now owns the closing of this handle; left here, it could be closed a second
        // time when the client is cleaned up.
        client.conn = nullptr;
        ASSERT_TRUE(QUIC_SUCCEEDED(client.Send("bye")));
        ASSERT_TRUE(client.log.WaitForLine("closed"));
        // The stream's own end may be logged after "closed", so it needs its own wait before the
        // log is copied.
        ASSERT_TRUE(client.log.WaitForLine("stream:SHUTDOWN_COMPLETE"));
        auto lines = client.log.Lines();
        auto closed = std::find(lines.begin(), lines.end(), "closed") - lines.begin();
        // If the line were missing, this would be the size of the log, which is greater than the
        // place of "closed", and the comparison below would fail.
        auto appDone = std::find(lines.begin(), lines.end(), "conn:SHUTDOWN_COMPLETE:app") - lines.begin();
        EXPECT_LT(appDone, closed) << "the close reports the shutdown before it returns";
        EXPECT_EQ(EventLog::Count(lines, "conn:SHUTDOWN_COMPLETE:app"), 1u);
        EXPECT_EQ(EventLog::Count(lines, "stream:SHUTDOWN_COMPLETE"), 1u);
        EXPECT_TRUE(server.log.WaitForLine("conn:SHUTDOWN_INITIATED_BY_PEER:0"));
    }
    EXPECT_TRUE(EndpointIdle());
}

TEST(Endpoint, NoSendCompleteAfterTheStreamIsClosed) {
    {
        OurServer server;
        ASSERT_TRUE(server.Start(KeyKind::Ed25519));
        // Without an echo the client's stream gets no data back, so the events under test come
        // from its sends alone.
        server.echo = false;
        OurClient client;
        ASSERT_TRUE(client.Open());
        ASSERT_TRUE(client.Connect("127.0.0.1", server.port));
        ASSERT_TRUE(client.OpenStream());
        // More than the send buffer, so that the later sends wait for acknowledgements.
        std::string piece(1 << 20, 'x');
        for (int i = 0; i < 12; ++i)
            ASSERT_TRUE(QUIC_SUCCEEDED(client.Send(piece)));
        Api()->StreamClose(client.stream);
        client.stream = nullptr;
        // Marks the moment at which StreamClose has returned. Stream events before this line are
        // allowed, as sends may complete until then.
        client.log.Add("stream closed");
        // Let the abort and the acknowledgements before it arrive: none may reach the handler.
        EXPECT_TRUE(server.log.WaitForLine("stream:PEER_SEND_ABORTED"));
        auto lines = client.log.Lines();
        auto closed = std::find(lines.begin(), lines.end(), "stream closed");
        // Counts lines that begin with "stream:" from the marker on. The marker itself is not
        // counted, because "stream closed" has a space where the events have a colon.
        EXPECT_EQ(std::count_if(closed, lines.end(),
                                [](const std::string& l) { return l.rfind("stream:", 0) == 0; }),
                  0);
    }
    EXPECT_TRUE(EndpointIdle());
}

TEST(Endpoint, DiallerLeavesFromTheGivenLocalPort) {
    {
        OurServer server;
        ASSERT_TRUE(server.Start(KeyKind::Ed25519));
        OurClient client;
        ASSERT_TRUE(client.Open());
        uint16_t local = FreeUdpPort();
        QUIC_ADDR addr;
        std::memset(&addr, 0, sizeof addr);
        addr.Ipv4.sin_family = AF_INET;
        addr.Ipv4.sin_port = htons(local);
        inet_pton(AF_INET, "127.0.0.1", &addr.Ipv4.sin_addr);
        // Set before the connection starts, so that its first packet already leaves from this
        // port.
        ASSERT_TRUE(
            QUIC_SUCCEEDED(Api()->SetParam(client.conn, QUIC_PARAM_CONN_LOCAL_ADDRESS, sizeof addr, &addr)));
        ASSERT_TRUE(client.Connect("127.0.0.1", server.port));
        // The port as the listener saw it; the query below then checks that the dialler's own side
        // reports the same one.
        EXPECT_EQ(server.lastRemotePort, local);
        QUIC_ADDR got;
        // Passed in as the room in the buffer; GetParam writes the length used back into it.
        uint32_t len = sizeof got;
        ASSERT_TRUE(QUIC_SUCCEEDED(Api()->GetParam(client.conn, QUIC_PARAM_CONN_LOCAL_ADDRESS, &len, &got)));
        EXPECT_EQ(ntohs(got.Ipv4.sin_port), local);
    }
    EXPECT_TRUE(EndpointIdle());
}

TEST(Endpoint, GarbageOnTheListeningPortIsIgnored) {
    {
        OurServer server;
        ASSERT_TRUE(server.Start(KeyKind::Ed25519));
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(server.port);
        inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        // A late hole-punch probe, a short random datagram, and a full-size random one.
        std::vector<std::vector<uint8_t>> junk = {
            {0x00, 0x01, 0x02, 0x03}, std::vector<uint8_t>(50, 0x5a), std::vector<uint8_t>(1200, 0xc3)};
        // Sent before the client dials, so the listener meets the junk ahead of the real handshake
        // on the same port.
        for (auto& j : junk)
            sendto(fd, j.data(), j.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        close(fd);
        OurClient client;
        ASSERT_TRUE(client.Open());
        ASSERT_TRUE(client.Connect("127.0.0.1", server.port));
        // One connection in all, the client's: none of the three datagrams may have been reported
        // as a new one.
        EXPECT_EQ(server.log.With("NEW_CONNECTION").size(), 1u);
    }
    EXPECT_TRUE(EndpointIdle());
}

TEST(Endpoint, KeepAliveHoldsAConnectionThePeerWouldIdleOut) {
    // The listener offers a 1 s idle time-out; only the dialler with keep-alive survives 2.5 s.
    for (uint32_t keepAlive : {300u, 0u}) {
        // Adds the interval to each failure message, as both rounds run the same lines.
        SCOPED_TRACE(keepAlive);
        OurServer server;
        ASSERT_TRUE(server.Start(KeyKind::Ed25519));
        // Re-open the listener's configuration with a short idle time-out.
        QUIC_SETTINGS s = ListenerSettings();
        s.IdleTimeoutMs = 1000;
        HQUIC cfg;
        ASSERT_TRUE(
            QUIC_SUCCEEDED(Api()->ConfigurationOpen(server.reg, Alpn(), 1, &s, sizeof s, nullptr, &cfg)));
        ASSERT_TRUE(QUIC_SUCCEEDED(LoadListenerCredential(Api(), cfg, server.bundle)));
        // The old configuration is closed only after the new one has been opened and given its
        // credential, and the swap is done before the client dials, so the connection is accepted
        // with the short time-out.
        Api()->ConfigurationClose(server.cfg);
        server.cfg = cfg;

        OurClient client;
        ASSERT_TRUE(client.Open(keepAlive));
        ASSERT_TRUE(client.Connect("127.0.0.1", server.port));
        // With 300 ms about three keep-alives fall within each idle second, so the wait runs its
        // full 2.5 s and gives false. With 0 the connection falls silent after the handshake and
        // the line comes after about 1 s.
        bool idled = server.log.WaitForLine(
            "conn:SHUTDOWN_INITIATED_BY_TRANSPORT:" + std::to_string(QUIC_STATUS_CONNECTION_IDLE), 2500);
        EXPECT_EQ(idled, keepAlive == 0);
    }
    EXPECT_TRUE(EndpointIdle());
}

TEST(Endpoint, RegistrationCloseLeavesLiveConnectionsWorking) {
    {
        OurServer server;
        ASSERT_TRUE(server.Start(KeyKind::Ed25519));
        OurClient client;
        ASSERT_TRUE(client.Open());
        ASSERT_TRUE(client.Connect("127.0.0.1", server.port));
        ASSERT_TRUE(client.OpenStream());
        Api()->ConfigurationClose(client.cfg);
        Api()->RegistrationClose(client.reg);
        // Cleared so that the client's clean-up does not close them again; its connection and
        // stream handles stay open and carry the echo below.
        client.cfg = client.reg = nullptr;
        ASSERT_TRUE(QUIC_SUCCEEDED(client.Send("still here")));
        ASSERT_TRUE(client.WaitReceived(10));
        EXPECT_EQ(client.Received(), "still here");
    }
    EXPECT_TRUE(EndpointIdle());
}

TEST(Endpoint, RegistrationShutdownEndsAcceptedConnections) {
    {
        OurServer server;
        ASSERT_TRUE(server.Start(KeyKind::Ed25519));
        OurClient client;
        ASSERT_TRUE(client.Open());
        ASSERT_TRUE(client.Connect("127.0.0.1", server.port));
        // Before its handshake is confirmed an application close travels as a transport error.
        ASSERT_TRUE(server.log.WaitForLine("conn:CONNECTED"));
        // Stops the server while the client is still connected; the client must learn of it from
        // its peer, with code 0, and not through a time-out.
        server.Stop();
        EXPECT_TRUE(client.log.WaitForLine("conn:SHUTDOWN_INITIATED_BY_PEER:0"));
        EXPECT_TRUE(client.log.WaitForLine("conn:SHUTDOWN_COMPLETE"));
    }
    EXPECT_TRUE(EndpointIdle());
}

TEST(Endpoint, UnsupportedCallsAreRefused) {
    const void* table = nullptr;
    EXPECT_TRUE(QUIC_FAILED(MsQuicOpenVersion(1, &table)));
    EXPECT_EQ(table, nullptr);
    ASSERT_NE(Api(), nullptr);
    HQUIC reg;
    QUIC_REGISTRATION_CONFIG rc{"ks2quic", QUIC_EXECUTION_PROFILE_LOW_LATENCY};
    ASSERT_TRUE(QUIC_SUCCEEDED(Api()->RegistrationOpen(&rc, &reg)));
    HQUIC cfg;
    ASSERT_TRUE(QUIC_SUCCEEDED(Api()->ConfigurationOpen(reg, Alpn(), 1, nullptr, 0, nullptr, &cfg)));
    // A client credential that would have to check the server: this endpoint cannot.
    QUIC_CREDENTIAL_CONFIG cred;
    std::memset(&cred, 0, sizeof cred);
    // LoadDiallerCredential also sets the flag that turns certificate validation off; without it
    // the load has to fail.
    cred.Flags = QUIC_CREDENTIAL_FLAG_CLIENT;
    EXPECT_EQ(Api()->ConfigurationLoadCredential(cfg, &cred), QUIC_STATUS_NOT_SUPPORTED);
    // A server credential that is not a bundle.
    uint8_t junk[16] = {1, 2, 3};
    QUIC_CERTIFICATE_PKCS12 p12{junk, sizeof junk, nullptr};
    // The structure is reused, so the client flag has to go, or this would not be tried as a
    // server credential.
    cred.Flags = QUIC_CREDENTIAL_FLAG_NONE;
    cred.Type = QUIC_CREDENTIAL_TYPE_CERTIFICATE_PKCS12;
    cred.CertificatePkcs12 = &p12;
    EXPECT_TRUE(QUIC_FAILED(Api()->ConfigurationLoadCredential(cfg, &cred)));
    // Starting with a configuration that has no credential.
    HQUIC conn;
    ASSERT_TRUE(QUIC_SUCCEEDED(Api()->ConnectionOpen(
        reg, [](HQUIC, void*, QUIC_CONNECTION_EVENT*) { return QUIC_STATUS_SUCCESS; }, nullptr, &conn)));
    // Both loads above failed, so cfg still has no credential. The refusal must come from the call
    // itself, so nothing needs to listen on the port.
    EXPECT_TRUE(
        QUIC_FAILED(Api()->ConnectionStart(conn, cfg, QUIC_ADDRESS_FAMILY_UNSPEC, "127.0.0.1", 4433)));
    Api()->ConnectionClose(conn);
    Api()->ConfigurationClose(cfg);
    Api()->RegistrationClose(reg);
    EXPECT_TRUE(EndpointIdle());
}

size_t ThreadCount() {
    // Linux lists one entry per thread in this directory; names starting with a dot are "." and
    // "..". The result is 0 if the directory cannot be opened.
    size_t n = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (const dirent* entry = readdir(dir))
            n += entry->d_name[0] != '.';
        closedir(dir);
    }
    return n;
}

// Global because a function registered with atexit takes no arguments.
size_t g_threadsBeforeTheEndpoint = 0;
OurServer* g_server = nullptr;  // left to the process's end, as a program may leave them
OurClient* g_client = nullptr;

// Registered before the endpoint's first use, so run at the process's end after whatever the
// endpoint ends then: the engine's thread must have been joined by that time.
void ExitFailingWhenTheEngineThreadIsLeft() {
    // _Exit ends the process at once with status 3 in place of the 0 already under way; calling
    // exit again from such a function is undefined.
    if (ThreadCount() != g_threadsBeforeTheEndpoint || ksquic::EngineThreadRunning())
        std::_Exit(3);
}

// A connection on loopback, left open or just closed (its ends in their closing periods, the
// engine's thread still running), and the process ends.
void ExitWithTheEngineBusy(bool closeFirst) {
    // Counted before anything of the endpoint is used, so its thread is not part of the baseline.
    // Functions registered with atexit run in reverse order, so the check registered next runs
    // after those the endpoint registers later.
    g_threadsBeforeTheEndpoint = ThreadCount();
    std::atexit(ExitFailingWhenTheEngineThreadIsLeft);
    g_server = new OurServer;
    g_client = new OurClient;
    // The first step that fails ends the process with 2, which tells a failed set-up from a thread
    // left over (3) and from success (0).
    if (!g_server->Start(KeyKind::Ed25519) || !g_client->Open() ||
        !g_client->Connect("127.0.0.1", g_server->port) || !g_client->OpenStream() ||
        QUIC_FAILED(g_client->Send("hello")) || !g_client->WaitReceived(5))
        std::_Exit(2);
    if (closeFirst) {
        g_client->Close();
        g_server->Stop();
    }
    // Ends through exit, so that the registered functions run; _Exit would skip them and the check
    // with them.
    std::exit(0);
}

// Nothing of the endpoint runs or is left unjoined once the process has ended, whether the
// program closed its handles just before or left them open.
TEST(EndpointDeathTest, EngineThreadIsJoinedWhenTheProcessEnds) {
    // The "threadsafe" style starts the test program afresh for the child, so no engine thread or
    // endpoint state from this process is carried into its thread count. The previous style is put
    // back at the end, as the flag is shared by the whole program.
    const std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (bool closeFirst : {false, true})
        EXPECT_EXIT(ExitWithTheEngineBusy(closeFirst), testing::ExitedWithCode(0), "")
            << "closed first: " << closeFirst;
    GTEST_FLAG_SET(death_test_style, style);
}

}  // namespace
