#include <gtest/gtest.h>

#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "common/Net/SSLSocket.h"
#include "common/Net/Tools.h"
#include "common/SSL/Context.h"
#include "tests/support/Eventually.h"
#include "tests/support/LogCapture.h"
#include "tests/support/Loopback.h"
#include "tests/support/TempDir.h"
#include "tests/support/Threads.h"

namespace {

using namespace std::chrono_literals;
using orvandel::IO::Transport;
using orvandel::SSL::Context;

// A connected TCP pair on the loopback address.
struct TcpPair {
    TcpPair() {
        client = kstest::ConnectTcp("127.0.0.1", listener.port);
        server = listener.Accept();
        if (client < 0 || server < 0)
            abort();
    }
    kstest::Listener listener;
    int client = -1;
    int server = -1;
};

struct TransportPair {
    Transport::Ptr server, client;
    long serverSerial = 7, clientSerial = 7;
};

// Both handshakes at once, each side on its own thread.
TransportPair MakeTransports(TcpPair& tcp, const Context& serverCtx, const Context& clientCtx) {
    TransportPair p;
    auto accepted = std::async(std::launch::async, [&] {
        return orvandel::Net::CreateSSLTransport("srv", tcp.server, serverCtx, true, &p.serverSerial);
    });
    p.client = orvandel::Net::CreateSSLTransport("cli", tcp.client, clientCtx, false, &p.clientSerial);
    p.server = accepted.get();
    return p;
}

struct Received {
    std::string data;
    int err = -1;
};

Received Await(const std::function<bool(Transport::OnRecv)>& start) {
    auto promise = std::make_shared<std::promise<Received>>();
    auto future = promise->get_future();
    bool queued = start([promise](const char* data, size_t len, int err) {
        promise->set_value({std::string(data, len), err});
    });
    EXPECT_TRUE(queued);
    if (!queued || future.wait_for(10s) != std::future_status::ready) {
        ADD_FAILURE() << "no completion";
        return {};
    }
    return future.get();
}

class SSLTransportTest : public ::testing::Test {
protected:
    void SetUp() override {
        p = MakeTransports(tcp, orvandel::SSL::CreateContextEC("5"), orvandel::SSL::CreateContextEC(""));
        ASSERT_TRUE(p.server && p.client);
    }
    void TearDown() override {
        if (p.server)
            p.server->Terminate();
        if (p.client)
            p.client->Terminate();
    }
    TcpPair tcp;
    TransportPair p;
};

TEST(CreateSSLTransport, RolesAndPeerSerials) {
    kstest::LogCapture log;
    TcpPair tcp;
    TransportPair p =
        MakeTransports(tcp, orvandel::SSL::CreateContextEC("5"), orvandel::SSL::CreateContextEC(""));
    ASSERT_TRUE(p.server && p.client);
    EXPECT_EQ(p.server->GetRole(), 1u);
    EXPECT_EQ(p.client->GetRole(), 2u);
    EXPECT_EQ(p.client->GetSocketType(), 1u);
    // The connecting side sent no certificate; the node certificate's serial does not fit.
    EXPECT_EQ(p.serverSerial, 0);
    EXPECT_EQ(p.clientSerial, -1);
    EXPECT_TRUE(log.Contains("Cert serial of 'cli' is -1", 4)) << log.All();
    EXPECT_FALSE(log.Contains("Cert serial of 'srv'")) << log.All();
    p.server->Terminate();
    p.client->Terminate();
}

TEST(CreateSSLTransport, HandshakeFailuresLeaveTheDescriptorOpen) {
    kstest::LogCapture log;
    {
        TcpPair tcp;
        EXPECT_FALSE(orvandel::Net::CreateSSLTransport("x", tcp.client, Context(), false, nullptr));
        EXPECT_TRUE(log.Contains("No SSL Context provided", 1));
        EXPECT_TRUE(log.Contains("Failed to create SSL object", 1));
        EXPECT_NE(fcntl(tcp.client, F_GETFD), -1);
        close(tcp.client);
        close(tcp.server);
    }
    {
        // A server without a certificate cannot complete the handshake.
        TcpPair tcp;
        TransportPair p =
            MakeTransports(tcp, orvandel::SSL::CreateContextEC(""), orvandel::SSL::CreateContextEC(""));
        EXPECT_FALSE(p.server);
        EXPECT_FALSE(p.client);
        EXPECT_TRUE(log.Contains("Failed to perform SSL accept", 1));
        EXPECT_TRUE(log.Contains("Failed to perform SSL connect", 1));
        EXPECT_NE(fcntl(tcp.client, F_GETFD), -1);
        EXPECT_NE(fcntl(tcp.server, F_GETFD), -1);
        close(tcp.client);
        close(tcp.server);
    }
}

TEST_F(SSLTransportTest, GreetingEachWayThenPeerClosesMidMessage) {
    const std::string hello = std::string("{\"chid\":\"17\",\"nid\":\"4242\"}") + '\0';
    const std::string answer = std::string("{\"chid\":\"17\",\"nid\":\"5\"}") + '\0';
    EXPECT_EQ(p.client->Send(hello.data(), hello.size()), static_cast<int>(hello.size()));
    Received r = Await([&](Transport::OnRecv done) { return p.server->RecvUntil('\0', done); });
    EXPECT_EQ(r.data, hello);
    EXPECT_EQ(r.err, 0);
    EXPECT_EQ(p.server->Send(answer.data(), answer.size()), static_cast<int>(answer.size()));
    r = Await([&](Transport::OnRecv done) { return p.client->RecvUntil('\0', done); });
    EXPECT_EQ(r.data, answer);

    EXPECT_EQ(p.server->Send("0123456789", 10), 10);
    p.server->Terminate();  // sends the close notification
    r = Await([&](Transport::OnRecv done) { return p.client->RecvExact(100, done); });
    EXPECT_EQ(r.data, "0123456789");
    EXPECT_EQ(r.err, 104);
    EXPECT_FALSE(p.client->IsConnected());

    uint64_t received = 0, sent = 0;
    p.client->GetStatistics(received, sent);
    EXPECT_EQ(received, answer.size() + 10);
    EXPECT_EQ(sent, hello.size());
}

TEST_F(SSLTransportTest, SocketReadEdges) {
    auto socket = p.client->GetSocket();
    int err = 1234;
    char c;
    EXPECT_EQ(socket->Read(&c, 0, &err), 0);
    EXPECT_EQ(err, 1234);

    // A peer that drops the connection without a close notification also reads as closed.
    shutdown(tcp.server, SHUT_RDWR);
    EXPECT_EQ(socket->Read(&c, 1, &err), 0);
    EXPECT_EQ(err, 104);
}

TEST_F(SSLTransportTest, ReadWaitHonoursTheDescriptorTimeout) {
    ASSERT_TRUE(orvandel::Net::Tools::SetSocketTimeouts(tcp.client, 200));
    auto socket = p.client->GetSocket();
    char buf[16];
    int err = 0;
    auto start = std::chrono::steady_clock::now();
    EXPECT_LT(socket->Read(buf, sizeof(buf), &err), 0);
    EXPECT_EQ(err, SSL_ERROR_WANT_READ);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 150ms);
    EXPECT_LT(took, 5s);
    EXPECT_TRUE(socket->IsConnected());
}

// A peer that stops reading: a send waits at most the descriptor's send deadline, and then the
// connection is closed, so that its reader fails as on any broken connection.
TEST_F(SSLTransportTest, PeerThatStopsReadingEndsTheConnectionAfterTheSendDeadline) {
    timeval deadline = {1, 0};
    ASSERT_EQ(setsockopt(tcp.server, SOL_SOCKET, SO_SNDTIMEO, &deadline, sizeof(deadline)), 0);
    auto received = std::make_shared<std::promise<Received>>();
    ASSERT_TRUE(p.server->Recv(100, [received](const char* d, size_t n, int err) {
        received->set_value({std::string(d, n), err});
    }));
    // The client reads nothing: the sends fill both sides' buffers, then wait.
    const std::string chunk(1 << 20, 'x');
    auto sending = std::async(std::launch::async, [&] {
        int err = 0;
        for (int i = 0; i < 1024; ++i)
            if (p.server->Send(chunk.data(), chunk.size(), err) != static_cast<int>(chunk.size()))
                return err;
        return 0;
    });
    ASSERT_EQ(sending.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(sending.get(), orvandel::IO::kTimedOut);
    auto future = received->get_future();
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    EXPECT_NE(future.get().err, 0);
    EXPECT_FALSE(p.server->IsConnected());
}

// A handshake given a deadline ends against a peer that says nothing; the descriptor stays
// the caller's, blocking as before.
TEST(CreateSSLTransport, HandshakeDeadlineEndsAgainstASilentPeer) {
    for (bool server : {false, true}) {
        SCOPED_TRACE(server ? "server" : "client");
        TcpPair tcp;
        const int fd = server ? tcp.server : tcp.client;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(orvandel::Net::CreateSSLTransport(
            "x", fd, orvandel::SSL::CreateContextEC(server ? "5" : ""), server, nullptr, 500));
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_GE(took, 400ms);
        EXPECT_LT(took, 20s);
        EXPECT_NE(fcntl(fd, F_GETFD), -1);
        EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
        close(tcp.client);
        close(tcp.server);
    }
}

TEST_F(SSLTransportTest, TerminateWhileAReceiveIsBlocked) {
    auto promise = std::make_shared<std::promise<Received>>();
    ASSERT_TRUE(p.client->Recv(100, [promise](const char* d, size_t n, int err) {
        promise->set_value({std::string(d, n), err});
    }));
    // The receive waits in poll (nothing else of this process waits for input).
    ASSERT_TRUE(kstest::Eventually([&] { return kstest::OtherThreadWaitsIn(kstest::InputWaits()); }));
    auto start = std::chrono::steady_clock::now();
    p.client->Terminate();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    auto future = promise->get_future();
    ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
    Received r = future.get();
    EXPECT_EQ(r.data, "");
    EXPECT_NE(r.err, 0);
}

// Both directions at once, each read on one thread while another thread writes the same TLS
// connection: the data must arrive whole and in order (run under -DSANITIZE=thread too).
TEST_F(SSLTransportTest, FullDuplexReadAllWriteAll) {
    const size_t total = 8 << 20;
    std::vector<char> up(total), down(total);
    for (size_t i = 0; i < total; ++i) {
        up[i] = static_cast<char>(i * 7 + 1);
        down[i] = static_cast<char>(i * 13 + 5);
    }
    auto a = p.client->GetSocket();
    auto b = p.server->GetSocket();
    const size_t piece = 128 << 10;
    auto writer = [piece, total](std::shared_ptr<orvandel::IO::Socket> s, const std::vector<char>* data) {
        for (size_t off = 0; off < total; off += piece) {
            int err = -1;
            if (orvandel::IO::WriteAll(s, data->data() + off, piece, &err) != static_cast<int>(piece) || err)
                return false;
        }
        return true;
    };
    auto reader = [piece, total](std::shared_ptr<orvandel::IO::Socket> s, const std::vector<char>* expected) {
        std::vector<char> buf(piece);
        for (size_t off = 0; off < total; off += piece) {
            int err = -1;
            if (orvandel::IO::ReadAll(s, buf.data(), piece, &err) != static_cast<int>(piece) || err)
                return false;
            if (memcmp(buf.data(), expected->data() + off, piece) != 0)
                return false;
        }
        return true;
    };
    auto w1 = std::async(std::launch::async, writer, a, &up);
    auto w2 = std::async(std::launch::async, writer, b, &down);
    auto r1 = std::async(std::launch::async, reader, b, &up);
    auto r2 = std::async(std::launch::async, reader, a, &down);
    EXPECT_TRUE(w1.get());
    EXPECT_TRUE(w2.get());
    EXPECT_TRUE(r1.get());
    EXPECT_TRUE(r2.get());
    uint64_t received = 0, sent = 0;
    p.client->GetStatistics(received, sent);
    EXPECT_EQ(received, total);
    EXPECT_EQ(sent, total);
}

TEST(SSLSocket, ClosesItsDescriptorExactlyOnce) {
    TcpPair tcp;
    Context server = orvandel::SSL::CreateContextEC("9");
    auto accepted = std::async(std::launch::async,
                               [&] { return orvandel::Net::CreateSSL(tcp.server, server.get(), true); });
    SSL* ssl = orvandel::Net::CreateSSL(tcp.client, orvandel::SSL::CreateContextEC("").get(), false);
    SSL* peer = accepted.get();
    ASSERT_TRUE(ssl && peer);
    int reused = -1;
    {
        orvandel::Net::SSLSocket socket("once", ssl);
        EXPECT_EQ(socket.GetDescriptor(), tcp.client);
        EXPECT_TRUE(socket.IsConnected());
        socket.Close();
        EXPECT_FALSE(socket.IsConnected());
        EXPECT_EQ(fcntl(tcp.client, F_GETFD), -1);
        // The number is free again; whoever gets it next must keep it through a second Close
        // and the destruction.
        reused = ::socket(AF_INET, SOCK_STREAM, 0);
        socket.Close();
    }
    EXPECT_NE(fcntl(reused, F_GETFD), -1);
    close(reused);
    SSL_free(peer);
    close(tcp.server);
}

// A program without the console's signal set-up (a node of its own): SIGPIPE keeps its default
// action, which ends the process on a write to a connection that has ended. A TLS transport
// whose peer has gone must fail its sends and close, and the program live on; the TLS object
// made by CreateSSL or given its descriptor by AttachDescriptor, as the channel gate does.
enum class Made { kCreateSSL, kAttachDescriptor };

// In a child process: exits 0 when the send failed and the transport closed, another code
// when the send went through or a set-up step failed; SIGPIPE kills it before the fix.
void SendAndCloseAfterThePeerWent(Made made) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        _exit(10);
    Context serverCtx = orvandel::SSL::CreateContextEC("5");
    auto accepted = std::async(std::launch::async, [&]() -> Transport::Ptr {
        if (made == Made::kCreateSSL)
            return orvandel::Net::CreateSSLTransport("srv", fds[0], serverCtx, true, nullptr, 5000);
        SSL* ssl = SSL_new(serverCtx.get());
        if (!ssl || !orvandel::Net::AttachDescriptor(ssl, fds[0]) || SSL_accept(ssl) != 1)
            return Transport::Ptr();
        return orvandel::Net::WrapSSLTransport("srv", ssl, true, 5000);
    });
    Transport::Ptr client =
        orvandel::Net::CreateSSLTransport("cli", fds[1], orvandel::SSL::CreateContextEC(""), false, nullptr, 5000);
    Transport::Ptr server = accepted.get();
    if (!client || !server)
        _exit(11);
    client->Terminate();  // closes its end of the pair
    signal(SIGPIPE, SIG_DFL);
    const int sent = server->Send("x", 1);
    server->Terminate();
    _exit(sent == 1 ? 12 : 0);
}

TEST(SSLSocket, WritesToAPeerThatWentFailWithoutSigPipe) {
    const std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (Made made : {Made::kCreateSSL, Made::kAttachDescriptor})
        EXPECT_EXIT(SendAndCloseAfterThePeerWent(made), testing::ExitedWithCode(0), "")
            << (made == Made::kCreateSSL ? "CreateSSL" : "AttachDescriptor");
    GTEST_FLAG_SET(death_test_style, style);
}

}  // namespace
