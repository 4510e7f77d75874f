// QUIC transports against the bare endpoint stream on the loopback address. As in the
// endpoint's own benchmark, the far end runs in a child process (this program started again),
// so each side has an endpoint thread of its own.
//
// BM_Transport_Bulk: 32 MiB per iteration from a dialled transport's socket (WriteAll, 128 KiB
// pieces) to our acceptor's transport in the child (ReadAll), which answers one byte at the
// end. Reference BM_Bare_Bulk: the same bytes queued on a bare stream in 128 KiB sends, counted
// by the child's stream handler, which answers one byte the same way.
// BM_Transport_RoundTrip: 8 bytes out and back through transports (WriteAll, ReadAll), a
// thread echoing in the child. Reference BM_Bare_RoundTrip: 8 bytes on a bare stream, echoed
// inside the child's stream handler.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/Child.h"
#include "bench/support/Ratios.h"
#include "bench/support/StallGuard.h"
#include "common/IO/Socket.h"
#include "common/IO/Transport.h"
#include "common/Net/QuicAcceptor.h"
#include "common/Net/QuicApi.h"
#include "common/Net/QuicConnector.h"
#include "common/Net/QuicSocket.h"
#include "common/SSL/Context.h"
#include "tests/quic/BareQuic.h"
#include "tests/support/Udp.h"

namespace {

using orvandel::IO::Socket;
using orvandel::IO::Transport;
using orvandel::Net::QuicApi;

constexpr size_t kPiece = 128 << 10;
constexpr size_t kPerIteration = 32 << 20;

// ---- the far end, in the child ----------------------------------------------------------------

// Our acceptor; each accepted transport gets a thread that reads the mode byte: 'E' echoes
// 8-byte blocks, 'B' reads kPerIteration bytes and answers one, over and over.
void ServeOurs(uint16_t port) {
    // Kept until the child exits.
    static auto acceptor = orvandel::Net::QuicAcceptor::Create();
    static std::mutex m;
    static std::vector<Transport::Ptr> transports;
    bool ok = acceptor->Launch(
        orvandel::SSL::CreateContextEC("1"),
        [](QUIC_HANDLE* c, QUIC_HANDLE* s, std::string peer) {
            Transport::Ptr t = orvandel::Net::CreateQuicTransport(peer, c, s, true);
            std::lock_guard<std::mutex> lock(m);
            transports.push_back(t);
            std::shared_ptr<Socket> socket = t->GetSocket();
            std::thread([socket] {
                std::vector<char> buf(kPerIteration);
                int err = 0;
                if (orvandel::IO::ReadAll(socket, buf.data(), 1, &err) != 1)
                    return;
                const bool echo = buf[0] == 'E';
                const size_t block = echo ? 8 : kPerIteration;
                while (orvandel::IO::ReadAll(socket, buf.data(), block, &err) == int(block))
                    if (orvandel::IO::WriteAll(socket, buf.data(), echo ? 8 : 1, &err) <= 0)
                        return;
            }).detach();
            return true;
        },
        std::to_string(port), "0.0.0.0");
    if (!ok)
        _exit(1);
}

struct BareFar {
    const QUIC_API_TABLE* q = QuicApi();
    QUIC_HANDLE* cfg = nullptr;
};
BareFar gFar;

struct FarStream {
    bool decided = false, echo = false;
    uint64_t counted = 0;
};

QUIC_STATUS FarStreamCb(QUIC_HANDLE* s, void* ctx, QUIC_STREAM_EVENT* ev) {
    auto* st = static_cast<FarStream*>(ctx);
    if (ev->Type == QUIC_STREAM_EVENT_RECEIVE) {
        uint64_t n = ev->RECEIVE.TotalBufferLength;
        if (!st->decided && n > 0) {
            st->decided = true;
            st->echo = ev->RECEIVE.Buffers[0].Buffer[0] == 'E';
            --n;
            if (st->echo && n == 0)
                return QUIC_STATUS_SUCCESS;
        }
        if (st->echo) {
            std::string data;
            for (uint32_t i = 0; i < ev->RECEIVE.BufferCount; ++i)
                data.append(reinterpret_cast<const char*>(ev->RECEIVE.Buffers[i].Buffer),
                            ev->RECEIVE.Buffers[i].Length);
            data.erase(0, data.size() - n);
            QUIC_BUFFER b{uint32_t(data.size()), reinterpret_cast<uint8_t*>(&data[0])};
            gFar.q->StreamSend(s, &b, 1, QUIC_SEND_FLAG_NONE, nullptr);
        } else {
            const uint64_t before = st->counted / kPerIteration;
            st->counted += n;
            for (uint64_t k = before; k < st->counted / kPerIteration; ++k) {
                QUIC_BUFFER b{1, reinterpret_cast<uint8_t*>(const_cast<char*>("!"))};
                gFar.q->StreamSend(s, &b, 1, QUIC_SEND_FLAG_NONE, nullptr);
            }
        }
    } else if (ev->Type == QUIC_STREAM_EVENT_SHUTDOWN_COMPLETE) {
        if (!ev->SHUTDOWN_COMPLETE.AppCloseInProgress)
            gFar.q->StreamClose(s);
        delete st;
    }
    return QUIC_STATUS_SUCCESS;
}

QUIC_STATUS FarConnectionCb(QUIC_HANDLE* c, void*, QUIC_CONNECTION_EVENT* ev) {
    if (ev->Type == QUIC_CONNECTION_EVENT_PEER_STREAM_STARTED)
        gFar.q->SetCallbackHandler(ev->PEER_STREAM_STARTED.Stream, reinterpret_cast<void*>(FarStreamCb),
                                   new FarStream);
    if (ev->Type == QUIC_CONNECTION_EVENT_SHUTDOWN_COMPLETE && !ev->SHUTDOWN_COMPLETE.AppCloseInProgress)
        gFar.q->ConnectionClose(c);
    return QUIC_STATUS_SUCCESS;
}

QUIC_STATUS FarListenerCb(QUIC_HANDLE*, void*, QUIC_LISTENER_EVENT* ev) {
    QUIC_HANDLE* c = ev->NEW_CONNECTION.Connection;
    gFar.q->SetCallbackHandler(c, reinterpret_cast<void*>(FarConnectionCb), nullptr);
    gFar.q->ConnectionSetConfiguration(c, gFar.cfg);
    return QUIC_STATUS_SUCCESS;
}

// A bare listener with the acceptor's settings and a node certificate.
void ServeBare(uint16_t port) {
    const QUIC_API_TABLE* q = gFar.q;
    QUIC_HANDLE *reg = nullptr, *listener = nullptr;
    orvandel::Net::OpenQuicRegistration(&reg);
    QUIC_SETTINGS s = orvandel::Net::QuicListenerSettings();
    q->ConfigurationOpen(reg, orvandel::Net::QuicAlpn(), 1, &s, sizeof s, nullptr, &gFar.cfg);
    orvandel::SSL::Context ctx = orvandel::SSL::CreateContextEC("1");
    kstest::LoadListenerCredential(
        q, gFar.cfg,
        kstest::Pkcs12Der(SSL_CTX_get0_privatekey(ctx.get()), SSL_CTX_get0_certificate(ctx.get())));
    q->ListenerOpen(reg, FarListenerCb, nullptr, &listener);
    if (QUIC_FAILED(kstest::StartListener(q, listener, orvandel::Net::QuicAlpn(), port)))
        _exit(1);
}

// Runs before main in the child: serves until its standard input ends.
const int kServeIfAsked = [] {
    const char* ours = std::getenv("KS_QUIC_BENCH_OURS");
    const char* bare = std::getenv("KS_QUIC_BENCH_BARE");
    if (!ours && !bare)
        return 0;
    if (ours)
        ServeOurs(uint16_t(std::atoi(ours)));
    else
        ServeBare(uint16_t(std::atoi(bare)));
    ksbench::ServeUntilInputEnds();
}();

// The child serving `kind` ("OURS" or "BARE") on a free port, until the object goes.
struct Far {
    ksbench::Child child;
    uint16_t port = kstest::FreeUdpPort();
    explicit Far(const char* kind) {
        const std::string env = std::string("KS_QUIC_BENCH_") + kind + "=" + std::to_string(port);
        if (!child.Start({ksbench::SelfPath()}, {env}, true, true))
            port = 0;
    }
    ~Far() { child.Stop(); }
};

// ---- ours ---------------------------------------------------------------------------------------

// A far end that has not answered by then never will.
constexpr std::chrono::seconds kBound{60};

Transport::Ptr DialOurs(uint16_t port, char mode) {
    // Shared with the callback: it may still come after we gave up.
    auto out = std::make_shared<std::promise<Transport::Ptr>>();
    std::future<Transport::Ptr> dialled = out->get_future();
    auto connector = orvandel::Net::QuicConnector::Create();
    const bool started = connector->Connect(
        "127.0.0.1", std::to_string(port),
        [out](QUIC_HANDLE* c, QUIC_HANDLE* s, std::string ep) {
            Transport::Ptr t = c && s ? orvandel::Net::CreateQuicTransport(ep, c, s, false) : nullptr;
            out->set_value(t);
            return t != nullptr;
        },
        0, 5000);
    // The connector gives up on the endpoint after 5 s and says so; this bound is for a
    // connector that does not.
    Transport::Ptr t;
    if (started && dialled.wait_for(kBound) == std::future_status::ready)
        t = dialled.get();
    else
        std::fprintf(stderr, "no connection to the far end within %ld s\n", long(kBound.count()));
    connector->Terminate();
    int err = 0;
    if (t && t->GetSocket()->Write(&mode, 1, &err) != 1)
        t.reset();
    return t;
}

void BM_Transport_Bulk(benchmark::State& state) {
    Far far("OURS");
    Transport::Ptr t = far.port ? DialOurs(far.port, 'B') : nullptr;
    if (!t) {
        state.SkipWithError("no transport");
        return;
    }
    std::shared_ptr<Socket> socket = t->GetSocket();
    std::vector<char> data(kPerIteration, 'q');
    // Our socket's reads wait without limit: a far end that stops answering is cut off.
    ksbench::StallGuard guard(kBound, [socket] { socket->Close(); });
    for (auto _ : state) {
        int err = 0;
        char ack;
        if (orvandel::IO::WriteAll(socket, data.data(), data.size(), &err) != int(data.size()) ||
            orvandel::IO::ReadAll(socket, &ack, 1, &err) != 1) {
            state.SkipWithError(guard.Stalled() ? "no answer from the far end within 60 s"
                                                : "transfer failed");
            break;
        }
        guard.Progress();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPerIteration));
    t->Terminate();
}
BENCHMARK(BM_Transport_Bulk)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

void BM_Transport_RoundTrip(benchmark::State& state) {
    Far far("OURS");
    Transport::Ptr t = far.port ? DialOurs(far.port, 'E') : nullptr;
    if (!t) {
        state.SkipWithError("no transport");
        return;
    }
    std::shared_ptr<Socket> socket = t->GetSocket();
    char buf[8];
    ksbench::StallGuard guard(kBound, [socket] { socket->Close(); });
    for (auto _ : state) {
        int err = 0;
        if (orvandel::IO::WriteAll(socket, "12345678", 8, &err) != 8 ||
            orvandel::IO::ReadAll(socket, buf, 8, &err) != 8) {
            state.SkipWithError(guard.Stalled() ? "no echo from the far end within 60 s" : "no echo");
            break;
        }
        guard.Progress();
    }
    t->Terminate();
}
BENCHMARK(BM_Transport_RoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);

// ---- reference: a bare stream ------------------------------------------------------------------

struct BareClient {
    const QUIC_API_TABLE* q = QuicApi();
    QUIC_HANDLE *reg = nullptr, *cfg = nullptr, *conn = nullptr, *stream = nullptr;
    std::mutex mu;
    std::condition_variable cv;
    bool connected = false;
    uint64_t received = 0;

    static QUIC_STATUS ConnectionCb(QUIC_HANDLE*, void* ctx, QUIC_CONNECTION_EVENT* ev) {
        auto* self = static_cast<BareClient*>(ctx);
        if (ev->Type == QUIC_CONNECTION_EVENT_CONNECTED) {
            std::lock_guard<std::mutex> lk(self->mu);
            self->connected = true;
            self->cv.notify_all();
        }
        return QUIC_STATUS_SUCCESS;
    }
    static QUIC_STATUS StreamCb(QUIC_HANDLE*, void* ctx, QUIC_STREAM_EVENT* ev) {
        auto* self = static_cast<BareClient*>(ctx);
        if (ev->Type == QUIC_STREAM_EVENT_RECEIVE) {
            std::lock_guard<std::mutex> lk(self->mu);
            self->received += ev->RECEIVE.TotalBufferLength;
            self->cv.notify_all();
        }
        return QUIC_STATUS_SUCCESS;
    }
    bool Open(uint16_t port, char mode) {
        if (!q || QUIC_FAILED(orvandel::Net::OpenQuicRegistration(&reg)))
            return false;
        QUIC_SETTINGS s = orvandel::Net::QuicDialSettings(0);
        q->ConfigurationOpen(reg, orvandel::Net::QuicAlpn(), 1, &s, sizeof s, nullptr, &cfg);
        if (QUIC_FAILED(kstest::LoadDiallerCredential(q, cfg)) ||
            QUIC_FAILED(q->ConnectionOpen(reg, ConnectionCb, this, &conn)) ||
            QUIC_FAILED(q->ConnectionStart(conn, cfg, QUIC_ADDRESS_FAMILY_UNSPEC, "127.0.0.1", port)))
            return false;
        {
            std::unique_lock<std::mutex> lk(mu);
            if (!cv.wait_for(lk, std::chrono::seconds(5), [&] { return connected; }))
                return false;
        }
        if (QUIC_FAILED(q->StreamOpen(conn, QUIC_STREAM_OPEN_FLAG_NONE, StreamCb, this, &stream)) ||
            QUIC_FAILED(q->StreamStart(stream, QUIC_STREAM_START_FLAG_IMMEDIATE)))
            return false;
        Send(&mode, 1);
        return true;
    }
    void Send(const char* data, size_t len) {
        QUIC_BUFFER b{uint32_t(len), reinterpret_cast<uint8_t*>(const_cast<char*>(data))};
        q->StreamSend(stream, &b, 1, QUIC_SEND_FLAG_NONE, nullptr);
    }
    bool WaitFor(uint64_t n) {
        std::unique_lock<std::mutex> lk(mu);
        return cv.wait_for(lk, std::chrono::seconds(30), [&] { return received >= n; });
    }
    ~BareClient() {
        if (q)
            kstest::CloseDialler(q, stream, conn, cfg, reg);
    }
};

void BM_Bare_Bulk(benchmark::State& state) {
    Far far("BARE");
    BareClient client;
    if (!far.port || !client.Open(far.port, 'B')) {
        state.SkipWithError("no bare stream");
        return;
    }
    std::vector<char> data(kPiece, 'q');
    uint64_t acks = 0;
    for (auto _ : state) {
        for (size_t sent = 0; sent < kPerIteration; sent += kPiece)
            client.Send(data.data(), kPiece);
        if (!client.WaitFor(++acks)) {
            state.SkipWithError("transfer failed");
            break;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPerIteration));
}
BENCHMARK(BM_Bare_Bulk)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

void BM_Bare_RoundTrip(benchmark::State& state) {
    Far far("BARE");
    BareClient client;
    if (!far.port || !client.Open(far.port, 'E')) {
        state.SkipWithError("no bare stream");
        return;
    }
    uint64_t expected = 0;
    for (auto _ : state) {
        client.Send("12345678", 8);
        expected += 8;
        if (!client.WaitFor(expected)) {
            state.SkipWithError("no echo");
            break;
        }
    }
}
BENCHMARK(BM_Bare_RoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);

ksbench::Ratio kBulk("BM_Transport_Bulk", "BM_Bare_Bulk");
ksbench::Ratio kRoundTrip("BM_Transport_RoundTrip", "BM_Bare_RoundTrip");

}  // namespace
