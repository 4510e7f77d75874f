// QUIC sockets and transports end to end: our acceptor and connector on the loopback address,
// and the quic-go peer both ways.
#include <dirent.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <algorithm>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <json/value.h>

#include "common/IO/Socket.h"
#include "tests/Net/QuicTestUtil.h"
#include "tests/support/ChannelGreeting.h"
#include "tests/support/LogCapture.h"

namespace {

using namespace kstest;
using namespace std::chrono_literals;
using orvandel::IO::Socket;

constexpr size_t kBulk = 10 << 20;

// Waits for one delimited message on the transport's receive loop.
std::string ReceiveUntil(const Transport::Ptr& t, char delim) {
    auto got = std::make_shared<std::promise<std::string>>();
    if (!t->RecvUntil(delim, [got](const char* data, size_t len, int err) {
            got->set_value(err ? std::string() : std::string(data, len));
        }))
        return std::string();
    auto f = got->get_future();
    return f.wait_for(120s) == std::future_status::ready ? f.get() : std::string();
}

// Printable bytes in lines of at most 1000 (none starts with '!'), the last ending the text;
// different for each seed.
std::string Lines(size_t n, unsigned seed) {
    std::string s(n, ' ');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        s[i] = (i % 1000 == 999 || i + 1 == n) ? '\n' : char('a' + (x >> 16) % 26);
    }
    return s;
}

// Writes `out` on one thread while reading `expected.size()` bytes on another.
bool WriteWhileReading(const std::shared_ptr<Socket>& writer, const std::string& out,
                       const std::shared_ptr<Socket>& reader, const std::string& expected) {
    auto written = std::async(std::launch::async, [&] {
        int err = -1;
        int n = orvandel::IO::WriteAll(writer, out.data(), out.size(), &err);
        return err == 0 && size_t(n) == out.size();
    });
    std::string in(expected.size(), '\0');
    int err = -1;
    int n = orvandel::IO::ReadAll(reader, &in[0], in.size(), &err);
    const bool wrote = written.get();
    EXPECT_EQ(err, 0);
    EXPECT_EQ(size_t(n), expected.size());
    return wrote && std::hash<std::string>()(in) == std::hash<std::string>()(expected);
}

// Runs fn on a thread that gets no CPU while busy() holds (for at most 10 s), as on a machine
// too busy to wake it: every thread of the process is held to one CPU (their own CPU sets are
// put back after), a thread of normal priority spins on it meanwhile, and fn's thread runs at
// idle priority. The endpoint's thread still gets its share.
template <typename Fn>
auto Starved(const std::function<bool()>& busy, Fn fn) -> decltype(fn()) {
    cpu_set_t own;
    CPU_ZERO(&own);
    EXPECT_EQ(sched_getaffinity(0, sizeof own, &own), 0);
    int cpu = 0;
    while (cpu < CPU_SETSIZE - 1 && !CPU_ISSET(cpu, &own))
        ++cpu;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    std::vector<std::pair<pid_t, cpu_set_t>> saved;
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (dirent* e = readdir(tasks)) {
            const pid_t tid = pid_t(std::atoi(e->d_name));
            cpu_set_t was;
            if (tid > 0 && sched_getaffinity(tid, sizeof was, &was) == 0 &&
                sched_setaffinity(tid, sizeof one, &one) == 0)
                saved.emplace_back(tid, was);
        }
        closedir(tasks);
    }
    std::atomic<bool> started{false};
    std::thread spinner([&] {
        const auto until = std::chrono::steady_clock::now() + 10s;
        started = true;
        // busy() is asked once a millisecond: it may wait on a lock, which would hand the CPU
        // over.
        for (auto next = std::chrono::steady_clock::now(); next < until;) {
            if (std::chrono::steady_clock::now() >= next) {
                if (!busy())
                    break;
                next += 1ms;
            }
        }
    });
    while (!started)
        std::this_thread::yield();
    decltype(fn()) result{};
    std::thread starved([&] {
        sched_param param{};
        EXPECT_EQ(pthread_setschedparam(pthread_self(), SCHED_IDLE, &param), 0);
        result = fn();
    });
    starved.join();
    spinner.join();
    for (const auto& entry : saved)
        sched_setaffinity(entry.first, sizeof entry.second, &entry.second);
    return result;
}

// A Read on its own thread, to see it blocked and then woken.
struct BlockedRead {
    explicit BlockedRead(std::shared_ptr<Socket> s) : socket(std::move(s)) {
        result = std::async(std::launch::async, [this] {
            char c;
            int n = socket->Read(&c, 1, &err);
            woken = std::chrono::steady_clock::now();
            return n;
        });
    }
    bool Blocked() { return result.wait_for(200ms) == std::future_status::timeout; }
    std::shared_ptr<Socket> socket;
    std::future<int> result;
    int err = 0;
    std::chrono::steady_clock::time_point woken;
};

TEST(QuicTransport, ChannelExchangeBetweenOurAcceptorAndConnector) {
    const size_t threads = ThreadCount();
    {
        QuicNode node("4242");
        ASSERT_TRUE(node.Start());
        Dialled client = Dial("127.0.0.1", node.port);
        ASSERT_TRUE(client.transport);
        EXPECT_EQ(client.endpoint, "[127.0.0.1]:" + std::to_string(node.port));
        EXPECT_EQ(client.peerName, "node 4242");

        // The connecting side speaks first; the acceptor sees the stream with its first bytes.
        const std::string hello = Greeting("17", "1001");
        ASSERT_EQ(client.transport->Send(hello.data(), hello.size()), int(hello.size()));
        Transport::Ptr server = node.Next();
        ASSERT_TRUE(server);
        EXPECT_EQ(node.Peers(), std::vector<std::string>{"..."});
        Json::Value got = ParseGreeting(ReceiveUntil(server, '\0').data(), hello.size());
        EXPECT_EQ(got["nid"].asString(), "1001");
        const std::string answer = Greeting(got["chid"].asString(), "4242");
        ASSERT_EQ(server->Send(answer.data(), answer.size()), int(answer.size()));
        std::string back = ReceiveUntil(client.transport, '\0');
        EXPECT_EQ(ParseGreeting(back.data(), back.size())["nid"].asString(), "4242");

        EXPECT_EQ(server->GetRole(), Transport::kRoleAccepted);
        EXPECT_EQ(client.transport->GetRole(), Transport::kRoleConnecting);
        EXPECT_EQ(server->GetSocketType(), orvandel::IO::kSocketQuic);
        EXPECT_EQ(client.transport->GetSocketType(), orvandel::IO::kSocketQuic);

        // Then bulk both ways at once, straight on the sockets as the remote-desktop engine does.
        const std::string up = Lines(kBulk, 1), down = Lines(kBulk, 2);
        auto s = server->GetSocket(), c = client.transport->GetSocket();
        auto upward = std::async(std::launch::async, [&] { return WriteWhileReading(c, up, s, up); });
        EXPECT_TRUE(WriteWhileReading(s, down, c, down));
        EXPECT_TRUE(upward.get());
        EXPECT_EQ(c->Sent(), hello.size() + kBulk);
        EXPECT_EQ(s->Received(), hello.size() + kBulk);

        client.transport->Terminate();
        node.Stop();
    }
    EXPECT_TRUE(AllReleased(threads));
}

TEST(QuicTransport, OurConnectorExchangesWithTheGoServer) {
    const size_t threads = ThreadCount();
    {
        GoQuicServer go;
        ASSERT_NE(go.port, 0);
        Dialled client = Dial("127.0.0.1", go.port);
        ASSERT_TRUE(client.transport);
        EXPECT_EQ(client.peerName, "node go");
        // The Go server echoes lines.
        const std::string hello = "{\"chid\":\"17\",\"nid\":\"1001\"}\n";
        ASSERT_EQ(client.transport->Send(hello.data(), hello.size()), int(hello.size()));
        EXPECT_EQ(ReceiveUntil(client.transport, '\n'), hello);
        auto socket = client.transport->GetSocket();
        const std::string bulk = Lines(kBulk, 3);
        EXPECT_TRUE(WriteWhileReading(socket, bulk, socket, bulk));
        client.transport->Terminate();
    }
    EXPECT_TRUE(AllReleased(threads));
}

TEST(QuicTransport, GoClientExchangesWithOurAcceptor) {
    const size_t threads = ThreadCount();
    {
        QuicNode node("4242");
        ASSERT_TRUE(node.Start());
        PeerProcess go({KS_QUIC_PEER, "-mode", "client", "-addr", "127.0.0.1:" + std::to_string(node.port)});
        Transport::Ptr server = node.Next();
        ASSERT_TRUE(server);
        const std::string line = ReceiveUntil(server, '\n');
        EXPECT_EQ(line, "hello from go\n");
        ASSERT_EQ(server->Send(line.data(), line.size()), int(line.size()));
        EXPECT_EQ(go.LineAfter("connected "), "node 4242");
        EXPECT_EQ(go.LineAfter("echo "), "hello from go");
        EXPECT_EQ(go.Wait(), 0);
        // The Go client closes its connection: our socket closes with it.
        EXPECT_TRUE(Eventually([&] { return !server->IsConnected(); }));
        node.Stop();
    }
    EXPECT_TRUE(AllReleased(threads));
}

TEST(QuicSocket, ReadOfNothingAndCloseTwice) {
    const size_t threads = ThreadCount();
    {
        QuicNode node;
        ASSERT_TRUE(node.Start());
        Dialled client = Dial("127.0.0.1", node.port);
        ASSERT_TRUE(client.transport);
        auto socket = client.transport->GetSocket();
        char buf[4];
        int err = 12345;
        EXPECT_EQ(socket->Read(buf, 0, &err), 0);
        EXPECT_EQ(err, 12345);
        EXPECT_EQ(socket->Write(buf, 0, &err), 0);
        EXPECT_EQ(err, 12345);

        socket->Close();
        socket->Close();
        EXPECT_FALSE(socket->IsConnected());
        EXPECT_EQ(socket->Read(buf, 0, &err), 0);
        EXPECT_EQ(err, 12345);
        EXPECT_EQ(socket->Read(buf, sizeof buf, &err), -1);
        EXPECT_EQ(err, orvandel::IO::kNoConnection);
        err = 0;
        EXPECT_EQ(socket->Write("abc", 3, &err), -1);
        EXPECT_EQ(err, orvandel::IO::kNoConnection);
        client.transport->Terminate();
        node.Stop();
    }
    EXPECT_TRUE(AllReleased(threads));
}

TEST(QuicSocket, DeliveriesJoinOneBufferInArrivalOrder) {
    const size_t threads = ThreadCount();
    {
        LogCapture log;
        GoQuicServer go;
        Dialled client = Dial("127.0.0.1", go.port);
        ASSERT_TRUE(client.transport);
        auto socket = client.transport->GetSocket();
        // The peer echoes a long line on the stream, then sends three datagrams. QUIC does not
        // order datagrams against stream data, so a datagram may land inside the echo; each one
        // joins the buffer whole, in the order it arrived.
        const std::string line = std::string(5000, 'y') + "\n";
        const std::string commands = line + "!dgram 3\n";
        int err = 0;
        ASSERT_EQ(socket->Write(commands.data(), commands.size(), &err), int(commands.size()));
        ASSERT_TRUE(Eventually([&] { return log.Count("datagram of 7 bytes joins the stream") == 3; }));
        // One read takes everything buffered.
        std::string buf(10000, '\0');
        int n = socket->Read(&buf[0], buf.size(), &err);
        ASSERT_GT(n, 0);
        std::string got = buf.substr(0, size_t(n));
        std::vector<size_t> at;
        for (const char* d : {"dgram-0", "dgram-1", "dgram-2"}) {
            size_t pos = got.find(d);
            ASSERT_NE(pos, std::string::npos) << d;
            at.push_back(pos);
            got.erase(pos, 7);
        }
        EXPECT_EQ(got, line);
        EXPECT_TRUE(std::is_sorted(at.begin(), at.end()));
        client.transport->Terminate();
    }
    EXPECT_TRUE(AllReleased(threads));
}

TEST(QuicSocket, GracefulEndDeliversBufferedBytesFirst) {
    const size_t threads = ThreadCount();
    {
        GoQuicServer go;
        // The peer's end may come before the writing thread wakes from the send's completion
        // (starved of CPU here; whether it wakes in time is luck, so a few rounds): the bytes
        // were taken all the same.
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(round);
            Dialled client = Dial("127.0.0.1", go.port);
            ASSERT_TRUE(client.transport);
            auto socket = client.transport->GetSocket();
            const std::string commands = "abc\n!fin\n";
            int err = 0;
            ASSERT_EQ(Starved([&] { return socket->IsConnected(); },
                              [&] { return socket->Write(commands.data(), commands.size(), &err); }),
                      int(commands.size()));
            // The end closes the socket; what came before it is still read.
            ASSERT_TRUE(Eventually([&] { return !socket->IsConnected(); }));
            std::string buf(100, '\0');
            int n = socket->Read(&buf[0], buf.size(), &err);
            ASSERT_EQ(n, 4);
            EXPECT_EQ(buf.substr(0, 4), "abc\n");
            EXPECT_EQ(socket->Read(&buf[0], buf.size(), &err), -1);
            EXPECT_EQ(err, orvandel::IO::kNoConnection);
            client.transport->Terminate();
        }
    }
    EXPECT_TRUE(AllReleased(threads));
}

// What ends the peer's side, and how a blocked Read learns of it.
struct PeerEndCase {
    const char* name;
    const char* goCommand;  // empty: our own acceptor's socket closes
};

class QuicPeerEnds : public testing::TestWithParam<PeerEndCase> {};

TEST_P(QuicPeerEnds, WakeABlockedRead) {
    const size_t threads = ThreadCount();
    {
        std::unique_ptr<GoQuicServer> go;
        QuicNode node;
        Dialled client;
        Transport::Ptr server;
        if (*GetParam().goCommand) {
            go.reset(new GoQuicServer);
            client = Dial("127.0.0.1", go->port);
        } else {
            ASSERT_TRUE(node.Start());
            client = Dial("127.0.0.1", node.port);
        }
        ASSERT_TRUE(client.transport);
        auto socket = client.transport->GetSocket();
        int err = 0;
        if (!go) {
            ASSERT_EQ(socket->Write("hi", 2, &err), 2);
            server = node.Next();
            ASSERT_TRUE(server);
        }
        BlockedRead read(socket);
        ASSERT_TRUE(read.Blocked());
        const auto start = std::chrono::steady_clock::now();
        if (go) {
            // The write waits for its completion, by which time the peer may already have
            // acted on the command and ended the stream: then the write reports the close.
            const std::string command = std::string(GetParam().goCommand) + "\n";
            const int written = socket->Write(command.data(), command.size(), &err);
            if (written != int(command.size())) {
                ASSERT_EQ(written, 0);
                EXPECT_EQ(err, orvandel::IO::kClosedByPeer);
            }
        } else {
            server->GetSocket()->Close();
        }
        ASSERT_EQ(read.result.wait_for(120s), std::future_status::ready);
        EXPECT_EQ(read.result.get(), -1);
        EXPECT_EQ(read.err, orvandel::IO::kNoConnection);
        EXPECT_LT(read.woken - start, 20s);  // not the Go peer's idle timeout of 30 s
        EXPECT_FALSE(socket->IsConnected());
        client.transport->Terminate();
        node.Stop();
    }
    EXPECT_TRUE(AllReleased(threads));
}

INSTANTIATE_TEST_SUITE_P(Ends, QuicPeerEnds,
                         testing::Values(PeerEndCase{"GoAbortsItsStream", "!abort"},
                                         PeerEndCase{"GoClosesTheConnection", "!close"},
                                         PeerEndCase{"OurPeerClosesItsSocket", ""}),
                         [](const testing::TestParamInfo<PeerEndCase>& info) { return info.param.name; });

TEST(QuicSocket, WriteThatIsNeverTakenTimesOutAndCloseWakesTheNext) {
    const size_t threads = ThreadCount();
    {
        GoQuicServer go;
        Dialled client = Dial("127.0.0.1", go.port);
        ASSERT_TRUE(client.transport);
        auto socket = client.transport->GetSocket();
        // A stopped peer acknowledges nothing: after a few megabytes the endpoint takes no more.
        go.process.Signal(SIGSTOP);
        const std::string piece = Lines(128 << 10, 4);
        int err = 0;
        int n = 0, writes = 0;
        auto start = std::chrono::steady_clock::now();
        while (writes < 200 && (++writes, n = socket->Write(piece.data(), piece.size(), &err)) > 0)
            start = std::chrono::steady_clock::now();
        EXPECT_EQ(n, -1);
        EXPECT_EQ(err, 0);
        EXPECT_GE(std::chrono::steady_clock::now() - start, 9s);

        auto blocked = std::async(std::launch::async, [&] {
            int e = 0;
            int r = socket->Write(piece.data(), piece.size(), &e);
            return std::make_pair(r, e);
        });
        ASSERT_EQ(blocked.wait_for(300ms), std::future_status::timeout);
        // Completions of the earlier sends (the one that timed out among them), however late,
        // are not this write's.
        auto* quic = dynamic_cast<orvandel::Net::QuicSocket*>(socket.get());
        ASSERT_TRUE(quic);
        for (int id = 1; id <= writes; ++id) {
            QUIC_STREAM_EVENT event{};
            event.Type = QUIC_STREAM_EVENT_SEND_COMPLETE;
            event.SEND_COMPLETE.ClientContext = reinterpret_cast<void*>(uintptr_t(id));
            orvandel::Net::QuicSocket::StreamCallback(nullptr, quic, &event);
        }
        ASSERT_EQ(blocked.wait_for(300ms), std::future_status::timeout);
        socket->Close();
        ASSERT_EQ(blocked.wait_for(120s), std::future_status::ready);
        EXPECT_EQ(blocked.get(), std::make_pair(0, int(orvandel::IO::kClosedByPeer)));
        go.process.Signal(SIGCONT);
        client.transport->Terminate();
    }
    EXPECT_TRUE(AllReleased(threads));
}

TEST(QuicSocket, WriteOnTheEndpointThreadFailsAtOnce) {
    const size_t threads = ThreadCount();
    {
        LogCapture log;
        QuicNode node;
        std::atomic<int> result{0}, code{0};
        std::atomic<bool> tried{false};
        std::vector<Transport::Ptr> kept;
        node.take = [&](QUIC_HANDLE* c, QUIC_HANDLE* s) {
            Transport::Ptr t = orvandel::Net::CreateQuicTransport("inside", c, s, true);
            int err = 77;
            const auto start = std::chrono::steady_clock::now();
            result = t->GetSocket()->Write("x", 1, &err);
            code = err;
            EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);  // not the 10 s send timeout
            kept.push_back(t);
            tried = true;
            return true;
        };
        ASSERT_TRUE(node.Start());
        Dialled client = Dial("127.0.0.1", node.port);
        ASSERT_TRUE(client.transport);
        int err = 0;
        ASSERT_EQ(client.transport->GetSocket()->Write("hi", 2, &err), 2);
        ASSERT_TRUE(Eventually([&] { return tried.load(); }));
        EXPECT_EQ(result, -1);
        EXPECT_EQ(code, 77);
        EXPECT_TRUE(log.Contains("on the QUIC endpoint's thread refused", orvandel::Core::Logging::kError));
        for (auto& t : kept)
            t->Terminate();
        client.transport->Terminate();
        node.Stop();
    }
    EXPECT_TRUE(AllReleased(threads));
}

TEST(QuicSocket, KeepAliveHoldsAnIdleConnectionPastThePeersIdleTimeout) {
    const size_t threads = ThreadCount();
    {
        GoQuicServer go({"-idle", "1500"});
        Dialled kept = Dial("127.0.0.1", go.port, 1000);
        Dialled idle = Dial("127.0.0.1", go.port, 0);
        ASSERT_TRUE(kept.transport);
        ASSERT_TRUE(idle.transport);
        // Without keep-alive the peer drops the quiet connection after 1.5 s.
        auto socket = idle.transport->GetSocket();
        BlockedRead read(socket);
        ASSERT_EQ(read.result.wait_for(120s), std::future_status::ready);
        EXPECT_EQ(read.result.get(), -1);
        std::this_thread::sleep_for(1500ms);  // the kept one is quiet as long again
        ASSERT_TRUE(kept.transport->IsConnected());
        const std::string line = "still here\n";
        ASSERT_EQ(kept.transport->Send(line.data(), line.size()), int(line.size()));
        EXPECT_EQ(ReceiveUntil(kept.transport, '\n'), line);
        kept.transport->Terminate();
        idle.transport->Terminate();
    }
    EXPECT_TRUE(AllReleased(threads));
}

}  // namespace
