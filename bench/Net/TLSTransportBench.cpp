// Throughput over TLS over TCP on the loopback address, one direction and both at once, in
// 128 KiB pieces, against plain SSL_write/SSL_read on the same kind of connection in the same
// run (see the ratios printed at the end):
// - BM_SSLSocket_*: our TLS socket alone, driven by ReadAll/WriteAll from plain threads;
// - BM_Transport_*: the whole transport path as the channels use it: asynchronous sends queued
//   on the transport's send work loop (at most kWindow pieces in flight) and receives chained
//   one after the other on its receive work loop.
//
// Both directions at once: the transport reads and writes one TLS connection from two
// threads. One SSL object must not be used by two threads at once, so plain OpenSSL's best on
// one connection is one thread per end that writes and reads in turn on a non-blocking socket
// (BM_Bare_Duplex, the reference). BM_BareTwoConnections_Duplex shows, for information, the
// two directions over two connections, one thread per SSL object.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "bench/support/Ratios.h"
#include "common/Core/Semaphore.h"
#include "common/IO/Socket.h"
#include "common/IO/Transport.h"
#include "common/Net/SSLSocket.h"
#include "common/SSL/Context.h"

namespace {

constexpr size_t kPiece = 128 << 10;
constexpr size_t kPerIteration = 32 << 20;
constexpr int kWindow = 4;  // asynchronous sends in flight on one transport

struct TcpPair {
    int a = -1, b = -1;
};

TcpPair ConnectLoopback() {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(listener, 1) != 0)
        abort();
    getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    TcpPair p;
    p.a = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(p.a, reinterpret_cast<sockaddr*>(&addr), len) != 0)
        abort();
    p.b = accept(listener, nullptr, nullptr);
    close(listener);
    return p;
}

struct SslPair {
    SSL* client = nullptr;
    SSL* server = nullptr;
};

SslPair Handshake(const orvandel::SSL::Context& serverCtx, const orvandel::SSL::Context& clientCtx) {
    TcpPair tcp = ConnectLoopback();
    auto accepted = std::async(std::launch::async,
                               [&] { return orvandel::Net::CreateSSL(tcp.b, serverCtx.get(), true); });
    SslPair p;
    p.client = orvandel::Net::CreateSSL(tcp.a, clientCtx.get(), false);
    p.server = accepted.get();
    if (!p.client || !p.server)
        abort();
    return p;
}

void FreePair(SslPair& p) {
    for (SSL* s : {p.client, p.server}) {
        int fd = SSL_get_fd(s);
        SSL_free(s);
        close(fd);
    }
}

void BareWrite(SSL* ssl, const char* data) {
    for (size_t done = 0; done < kPerIteration; done += kPiece) {
        size_t off = 0;
        while (off < kPiece) {
            int n = SSL_write(ssl, data + off, static_cast<int>(kPiece - off));
            if (n <= 0)
                abort();
            off += static_cast<size_t>(n);
        }
    }
}

void BareRead(SSL* ssl, char* buf) {
    for (size_t done = 0; done < kPerIteration; done += kPiece) {
        size_t off = 0;
        while (off < kPiece) {
            int n = SSL_read(ssl, buf + off, static_cast<int>(kPiece - off));
            if (n <= 0)
                abort();
            off += static_cast<size_t>(n);
        }
    }
}

void OursWrite(const std::shared_ptr<orvandel::IO::Socket>& s, const char* data) {
    for (size_t done = 0; done < kPerIteration; done += kPiece) {
        int err = 0;
        if (orvandel::IO::WriteAll(s, data, kPiece, &err) != static_cast<int>(kPiece) || err)
            abort();
    }
}

void OursRead(const std::shared_ptr<orvandel::IO::Socket>& s, char* buf) {
    for (size_t done = 0; done < kPerIteration; done += kPiece) {
        int err = 0;
        if (orvandel::IO::ReadAll(s, buf, kPiece, &err) != static_cast<int>(kPiece) || err)
            abort();
    }
}

struct Contexts {
    orvandel::SSL::Context server = orvandel::SSL::CreateContextEC("1");
    orvandel::SSL::Context client = orvandel::SSL::CreateContextEC("");
};

void BM_Bare_OneWay(benchmark::State& state) {
    Contexts ctx;
    SslPair p = Handshake(ctx.server, ctx.client);
    std::vector<char> out(kPiece, 'x'), in(kPiece);
    for (auto _ : state) {
        std::thread reader(BareRead, p.server, in.data());
        BareWrite(p.client, out.data());
        reader.join();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPerIteration));
    FreePair(p);
}

void BM_SSLSocket_OneWay(benchmark::State& state) {
    Contexts ctx;
    SslPair p = Handshake(ctx.server, ctx.client);
    auto a = std::make_shared<orvandel::Net::SSLSocket>("a", p.client);
    auto b = std::make_shared<orvandel::Net::SSLSocket>("b", p.server);
    std::vector<char> out(kPiece, 'x'), in(kPiece);
    for (auto _ : state) {
        std::thread reader([&] { OursRead(b, in.data()); });
        OursWrite(a, out.data());
        reader.join();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPerIteration));
}

// One end of a duplex transfer on one connection: writes kPerIteration bytes and reads as many,
// in turn, waiting in poll when neither can go on.
void BareDuplexEnd(SSL* ssl, const char* data, char* buf) {
    const int fd = SSL_get_fd(ssl);
    size_t sent = 0, received = 0, off = 0;
    while (sent < kPerIteration || received < kPerIteration) {
        bool progress = false;
        short events = 0;
        if (sent < kPerIteration) {
            int n = SSL_write(ssl, data + off, static_cast<int>(kPiece - off));
            if (n > 0) {
                off += static_cast<size_t>(n);
                if (off == kPiece) {
                    sent += kPiece;
                    off = 0;
                }
                progress = true;
            } else {
                int e = SSL_get_error(ssl, n);
                if (e != SSL_ERROR_WANT_WRITE && e != SSL_ERROR_WANT_READ)
                    abort();
                events |= e == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN;
            }
        }
        if (received < kPerIteration) {
            int n = SSL_read(ssl, buf, static_cast<int>(std::min(kPiece, kPerIteration - received)));
            if (n > 0) {
                received += static_cast<size_t>(n);
                progress = true;
            } else {
                int e = SSL_get_error(ssl, n);
                if (e != SSL_ERROR_WANT_WRITE && e != SSL_ERROR_WANT_READ)
                    abort();
                events |= e == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN;
            }
        }
        if (!progress) {
            pollfd p = {fd, events, 0};
            poll(&p, 1, 1000);
        }
    }
}

void BM_Bare_Duplex(benchmark::State& state) {
    Contexts ctx;
    SslPair p = Handshake(ctx.server, ctx.client);
    for (SSL* s : {p.client, p.server}) {
        SSL_set_mode(s, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        int fd = SSL_get_fd(s);
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    std::vector<char> out1(kPiece, 'x'), out2(kPiece, 'y'), in1(kPiece), in2(kPiece);
    for (auto _ : state) {
        std::thread other(BareDuplexEnd, p.server, out2.data(), in2.data());
        BareDuplexEnd(p.client, out1.data(), in1.data());
        other.join();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPerIteration * 2));
    FreePair(p);
}

void BM_BareTwoConnections_Duplex(benchmark::State& state) {
    Contexts ctx;
    SslPair up = Handshake(ctx.server, ctx.client);
    SslPair down = Handshake(ctx.server, ctx.client);
    std::vector<char> out1(kPiece, 'x'), out2(kPiece, 'y'), in1(kPiece), in2(kPiece);
    for (auto _ : state) {
        std::thread r1(BareRead, up.server, in1.data());
        std::thread r2(BareRead, down.client, in2.data());
        std::thread w2(BareWrite, down.server, out2.data());
        BareWrite(up.client, out1.data());
        w2.join();
        r1.join();
        r2.join();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPerIteration * 2));
    FreePair(up);
    FreePair(down);
}

void BM_SSLSocket_Duplex(benchmark::State& state) {
    Contexts ctx;
    SslPair p = Handshake(ctx.server, ctx.client);
    auto a = std::make_shared<orvandel::Net::SSLSocket>("a", p.client);
    auto b = std::make_shared<orvandel::Net::SSLSocket>("b", p.server);
    std::vector<char> out1(kPiece, 'x'), out2(kPiece, 'y'), in1(kPiece), in2(kPiece);
    for (auto _ : state) {
        std::thread r1([&] { OursRead(b, in1.data()); });
        std::thread r2([&] { OursRead(a, in2.data()); });
        std::thread w2([&] { OursWrite(b, out2.data()); });
        OursWrite(a, out1.data());
        w2.join();
        r1.join();
        r2.join();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPerIteration * 2));
}

// ---- the transport path --------------------------------------------------------------------

using orvandel::Core::Semaphore;
using orvandel::IO::Transport;

// A completion of the transports that has not come by then never will: the benchmark fails.
constexpr int kBoundMs = 60000;

// The two ends of one TLS connection as transports, made as the connectors and acceptors make
// them.
struct TransportPair {
    explicit TransportPair(const Contexts& ctx) {
        TcpPair tcp = ConnectLoopback();
        auto accepted = std::async(std::launch::async, [&] {
            return orvandel::Net::CreateSSLTransport("bench-b", tcp.b, ctx.server, true, nullptr);
        });
        a = orvandel::Net::CreateSSLTransport("bench-a", tcp.a, ctx.client, false, nullptr);
        b = accepted.get();
        if (!a || !b)
            abort();
    }
    ~TransportPair() { Terminate(); }
    // Runs what is still queued (it fails) and waits for the loops' workers: afterwards no
    // completion refers to the senders and receivers.
    void Terminate() {
        a->Terminate();
        b->Terminate();
    }
    Transport::Ptr a, b;
};

// Set once a benchmark gave up on its transports: the completions that the teardown fails
// are expected then.
std::atomic<bool> abandoned{false};

// Queues kPerIteration bytes on t's send loop, at most kWindow pieces at a time, and returns
// once all were written; false when a completion did not come within kBoundMs. The window
// lives as long as the benchmark: a completion may still be inside Post when the last Wait
// returns.
class WindowedSender {
public:
    WindowedSender(Transport& t, const char* data) : t_(t), data_(data) {
        for (int i = 0; i < kWindow; ++i)
            window_.Post();
    }

    bool Send() {
        for (size_t done = 0; done < kPerIteration; done += kPiece) {
            if (!window_.TimedWait(kBoundMs))
                return false;
            const bool queued = t_.Send(data_, kPiece, [this](size_t sent, int err) {
                if ((sent != kPiece || err) && !abandoned)
                    abort();
                window_.Post();
            });
            if (!queued)
                abort();
        }
        for (int i = 0; i < kWindow; ++i)
            if (!window_.TimedWait(kBoundMs))
                return false;
        for (int i = 0; i < kWindow; ++i)
            window_.Post();
        return true;
    }

private:
    Transport& t_;
    const char* data_;
    Semaphore window_;
};

// Receives kPerIteration bytes on t's receive loop, each RecvExact queued by the completion
// of the one before; posts finished at the end.
class ChainedReceiver {
public:
    ChainedReceiver(Transport& t, Semaphore& finished) : t_(t), finished_(finished) {}

    void Start() {
        received_ = 0;
        Next();
    }

private:
    void Next() {
        const bool queued = t_.RecvExact(kPiece, [this](const char*, size_t n, int err) {
            if (n != kPiece || err) {
                if (abandoned)
                    return;
                abort();
            }
            received_ += n;
            if (received_ == kPerIteration)
                finished_.Post();
            else
                Next();
        });
        if (!queued && !abandoned)
            abort();
    }

    Transport& t_;
    Semaphore& finished_;
    size_t received_ = 0;
};

// Fails the benchmark and ends the transports before the senders and receivers go.
void GiveUp(benchmark::State& state, TransportPair& p) {
    state.SkipWithError("a transfer did not complete within 60 s");
    abandoned = true;
    p.Terminate();
}

void BM_Transport_OneWay(benchmark::State& state) {
    Contexts ctx;
    TransportPair p(ctx);
    std::vector<char> out(kPiece, 'x');
    Semaphore finished;
    WindowedSender sender(*p.a, out.data());
    ChainedReceiver receiver(*p.b, finished);
    for (auto _ : state) {
        receiver.Start();
        if (!sender.Send() || !finished.TimedWait(kBoundMs)) {
            GiveUp(state, p);
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPerIteration));
}

void BM_Transport_Duplex(benchmark::State& state) {
    Contexts ctx;
    TransportPair p(ctx);
    std::vector<char> out1(kPiece, 'x'), out2(kPiece, 'y');
    Semaphore finished;
    WindowedSender fromA(*p.a, out1.data()), fromB(*p.b, out2.data());
    ChainedReceiver atA(*p.a, finished), atB(*p.b, finished);
    for (auto _ : state) {
        atA.Start();
        atB.Start();
        bool sentB = false;
        std::thread other([&] { sentB = fromB.Send(); });
        const bool sentA = fromA.Send();
        other.join();
        if (!sentA || !sentB || !finished.TimedWait(kBoundMs) || !finished.TimedWait(kBoundMs)) {
            GiveUp(state, p);
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPerIteration * 2));
}

}  // namespace

BENCHMARK(BM_Bare_OneWay)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_SSLSocket_OneWay)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_Transport_OneWay)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_Bare_Duplex)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_BareTwoConnections_Duplex)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_SSLSocket_Duplex)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_Transport_Duplex)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);

static ksbench::Ratio socketOneWay("BM_SSLSocket_OneWay", "BM_Bare_OneWay");
static ksbench::Ratio socketDuplex("BM_SSLSocket_Duplex", "BM_Bare_Duplex");
static ksbench::Ratio socketDuplexTwo("BM_SSLSocket_Duplex", "BM_BareTwoConnections_Duplex");
static ksbench::Ratio transportOneWay("BM_Transport_OneWay", "BM_Bare_OneWay");
static ksbench::Ratio transportDuplex("BM_Transport_Duplex", "BM_Bare_Duplex");
static ksbench::Ratio transportDuplexTwo("BM_Transport_Duplex", "BM_BareTwoConnections_Duplex");
