// Throughput and latency of the QUIC endpoint on loopback.
//
// BM_OurDownload/<MiB>: a fresh connection, one stream, the listener (in a child process, as
// the reference's server is) sends that many mebibytes. Reference: ngtcp2's example client
// downloading the same number of bytes from ngtcp2's example server. The reference's time
// includes starting the example client and closing its connection, ours only the connection
// set-up and the transfer; so beside the ratio of the totals, the per-byte ratio (the growth
// of the time from 1 to 50 and from 50 to 200 MiB, ours over the reference's) compares the
// transfer rates alone.
// BM_OurRoundTrip: 8 bytes out and echoed back on one stream. Reference: the same 8 bytes
// over plain UDP to an echo thread.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/Child.h"
#include "bench/support/Ratios.h"
#include "protocols/quic/Quic.h"
#include "tests/quic/BareQuic.h"
#include "tests/support/Udp.h"

namespace {

// The API table is opened on the first call and kept for the life of the process. A function-local
// static makes that happen once even when several threads call, and lets code that runs before
// main, such as kServeIfAsked, use the table without depending on the order of namespace-scope
// initialisers.
const QUIC_API_TABLE* Q() {
    static const QUIC_API_TABLE* table = [] {
        const void* t = nullptr;
        MsQuicOpenVersion(QUIC_API_VERSION_2, &t);
        return static_cast<const QUIC_API_TABLE*>(t);
    }();
    return table;
}

// 7 is the length of "ks2quic" without the terminating zero. Listener and dialler both pass this
// buffer, because the handshake fails when they share no protocol name. It must stay above
// kServeIfAsked, whose initialiser already reads it.
QUIC_BUFFER kAlpn{7, reinterpret_cast<uint8_t*>(const_cast<char*>("ks2quic"))};

// Makes a fresh Ed25519 key. The caller owns it and releases it with EVP_PKEY_free; key has to
// start as null, which tells the generator to allocate a new object.
EVP_PKEY* NewKey() {
    EVP_PKEY* key = nullptr;
    EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(kctx);
    EVP_PKEY_keygen(kctx, &key);
    EVP_PKEY_CTX_free(kctx);
    return key;
}

// Builds a certificate for key, signed with that same key. The caller owns the result and still
// owns key, since X509_set_pubkey takes a reference of its own.
X509* NewCertificate(EVP_PKEY* key) {
    X509* cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>("node bench"), -1, -1, 0);
    // The validity runs from one hour (3600 s) before now to one hour after, so a certificate is
    // meant for the run that made it.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    // Signing comes last because the signature covers the fields set above. The digest must be
    // null: Ed25519 hashes internally and refuses a separately named one.
    X509_sign(cert, key, nullptr);
    return cert;
}

// ---- our listener, run in a child process -----------------------------------------------------

struct ServeStream {
    // The request line as received so far. It may arrive in several pieces, so it is collected
    // here until its newline shows up.
    std::string head;
    // Set once the newline was seen; from then on, head is no longer looked at and echo alone
    // decides what happens to incoming bytes.
    bool decided = false;
    bool echo = false;
};

// One mebibyte of filler, made once and reused by each download, so that producing the payload
// costs the listener next to nothing during the measurement.
std::vector<uint8_t>& Chunk() {
    static std::vector<uint8_t> chunk(1 << 20, 0x5a);
    return chunk;
}

// Queues n bytes in pieces of at most 1 MiB: 50 MiB (52428800 bytes) becomes 50 sends, and n = 0
// sends nothing. The stream is not finished afterwards; the dialler knows the end by counting
// bytes.
void SendBytes(HQUIC s, uint64_t n) {
    while (n > 0) {
        // The minimum is taken in 64 bits and narrowed afterwards, so a count above 4 GiB is not
        // cut to its low 32 bits first.
        uint32_t len = uint32_t(std::min<uint64_t>(n, Chunk().size()));
        QUIC_BUFFER b{len, Chunk().data()};
        Q()->StreamSend(s, &b, 1, QUIC_SEND_FLAG_NONE, nullptr);
        n -= len;
    }
}

// Serves one stream. The first line chooses the mode: "E" echoes what follows, another letter is
// followed by the number of bytes to send. After a download request, further input is ignored,
// since decided is set and echo is not.
QUIC_STATUS ServerStreamCb(HQUIC s, void* ctx, QUIC_STREAM_EVENT* ev) {
    auto* st = static_cast<ServeStream*>(ctx);
    if (ev->Type == QUIC_STREAM_EVENT_RECEIVE) {
        // One receive event can carry several buffers; they are joined so that the request parser
        // and the echo both see contiguous bytes.
        std::string data;
        for (uint32_t i = 0; i < ev->RECEIVE.BufferCount; ++i)
            data.append(reinterpret_cast<const char*>(ev->RECEIVE.Buffers[i].Buffer),
                        ev->RECEIVE.Buffers[i].Length);
        if (!st->decided) {
            st->head += data;
            size_t nl = st->head.find('\n');
            if (nl == std::string::npos)
                return QUIC_STATUS_SUCCESS;
            st->decided = true;
            // The first character exists here, because a newline was found in head.
            if (st->head[0] == 'E') {
                st->echo = true;
                // Bytes behind the newline already belong to the echo. For "E\n12345678" nl is 1
                // and data becomes "12345678"; for "E\n" alone it becomes empty and nothing is
                // sent back.
                data = st->head.substr(nl + 1);
            } else {
                // Parsing starts behind the letter and stops at the newline: "D1048576\n" gives
                // 1048576.
                SendBytes(s, std::strtoull(st->head.c_str() + 1, nullptr, 10));
                return QUIC_STATUS_SUCCESS;
            }
        }
        if (st->echo && !data.empty()) {
            QUIC_BUFFER b{uint32_t(data.size()), reinterpret_cast<uint8_t*>(data.data())};
            Q()->StreamSend(s, &b, 1, QUIC_SEND_FLAG_NONE, nullptr);
        }
    } else if (ev->Type == QUIC_STREAM_EVENT_SHUTDOWN_COMPLETE) {
        // When the application is already closing the handle, this event comes from within that
        // close, and closing again would release the stream twice.
        if (!ev->SHUTDOWN_COMPLETE.AppCloseInProgress)
            Q()->StreamClose(s);
        // This is the stream's last event, so the state that ServerConnCb allocated is released
        // here and nowhere else.
        delete st;
    }
    return QUIC_STATUS_SUCCESS;
}

// Gives each stream the peer opens its own ServeStream, and installs the handler inside the
// started event, before the stream's data is delivered. ServerStreamCb takes over ownership of
// that state.
QUIC_STATUS ServerConnCb(HQUIC c, void*, QUIC_CONNECTION_EVENT* ev) {
    if (ev->Type == QUIC_CONNECTION_EVENT_PEER_STREAM_STARTED)
        Q()->SetCallbackHandler(ev->PEER_STREAM_STARTED.Stream, reinterpret_cast<void*>(ServerStreamCb),
                                new ServeStream);
    // As with streams, the handle is closed here unless a close by the application is what caused
    // the event.
    if (ev->Type == QUIC_CONNECTION_EVENT_SHUTDOWN_COMPLETE && !ev->SHUTDOWN_COMPLETE.AppCloseInProgress)
        Q()->ConnectionClose(c);
    return QUIC_STATUS_SUCCESS;
}

// Written by Serve before the listener is opened and read by ListenerCb for each connection, so no
// lock is needed.
HQUIC gServerConfig = nullptr;

// Prepares a new connection: its handler has to be in place before the callback returns, or later
// events would have nowhere to go. The status of the last call is returned, so a failure to enable
// datagrams refuses the connection.
QUIC_STATUS ListenerCb(HQUIC, void*, QUIC_LISTENER_EVENT* ev) {
    HQUIC c = ev->NEW_CONNECTION.Connection;
    Q()->SetCallbackHandler(c, reinterpret_cast<void*>(ServerConnCb), nullptr);
    Q()->ConnectionSetConfiguration(c, gServerConfig);
    BOOLEAN on = 1;
    return Q()->SetParam(c, QUIC_PARAM_CONN_DATAGRAM_RECEIVE_ENABLED, sizeof on, &on);
}

// Turns the process into the listener. The configuration and its credential must be complete
// before StartListener, because connections can come in from that moment on.
[[noreturn]] void Serve(uint16_t port) {
    HQUIC reg, listener;
    QUIC_REGISTRATION_CONFIG rc{"ks2quic", QUIC_EXECUTION_PROFILE_LOW_LATENCY};
    Q()->RegistrationOpen(&rc, &reg);
    QUIC_SETTINGS s;
    std::memset(&s, 0, sizeof s);
    // A setting counts when its IsSet bit is 1. The value stays 0 from the memset, so this
    // switches the idle timeout off instead of leaving the library's default.
    s.IsSet.IdleTimeoutMs = 1;
    // The dialler opens bidirectional streams, and a listener grants none unless a count is set.
    s.PeerBidiStreamCount = 1000;
    s.IsSet.PeerBidiStreamCount = 1;
    s.PacingEnabled = 1;
    s.IsSet.PacingEnabled = 1;
    Q()->ConfigurationOpen(reg, &kAlpn, 1, &s, sizeof s, nullptr, &gServerConfig);
    EVP_PKEY* key = NewKey();
    X509* cert = NewCertificate(key);
    kstest::LoadListenerCredential(Q(), gServerConfig, kstest::Pkcs12Der(key, cert));
    Q()->ListenerOpen(reg, ListenerCb, nullptr, &listener);
    // _exit skips static destructors and exit handlers, which suits a process that is still in the
    // middle of its static initialisation.
    if (QUIC_FAILED(kstest::StartListener(Q(), listener, &kAlpn, port)))
        _exit(1);
    ksbench::ServeUntilInputEnds();
}

// Runs before main in the child that the benchmarks start for our listener.
const int kServeIfAsked = [] {
    // The child is this same executable with the variable set, so it turns into the listener here
    // and does not reach the benchmark registrations further down. Whatever Serve reads at
    // namespace scope has to be initialised above this point.
    if (const char* p = std::getenv("KS_QUIC_BENCH_SERVE"))
        Serve(uint16_t(std::atoi(p)));
    return 0;
}();

// ---- our dialler ----------------------------------------------------------------------------

struct Client {
    // reg and cfg last for the whole benchmark, conn and stream for one connection; null means not
    // open.
    HQUIC reg = nullptr, cfg = nullptr, conn = nullptr, stream = nullptr;
    // Guards connected, ended and received, which the library's callbacks write and the benchmark
    // thread waits on.
    std::mutex mu;
    std::condition_variable cv;
    bool connected = false, ended = false;
    uint64_t received = 0;

    // Called once before the first Connect. Registration, configuration and credential are thereby
    // kept out of the timed part, and one configuration serves each later connection.
    bool Open() {
        QUIC_REGISTRATION_CONFIG rc{"ks2quic", QUIC_EXECUTION_PROFILE_LOW_LATENCY};
        Q()->RegistrationOpen(&rc, &reg);
        QUIC_SETTINGS s;
        std::memset(&s, 0, sizeof s);
        s.IsSet.IdleTimeoutMs = 1;
        s.PacingEnabled = 1;
        s.IsSet.PacingEnabled = 1;
        Q()->ConfigurationOpen(reg, &kAlpn, 1, &s, sizeof s, nullptr, &cfg);
        return QUIC_SUCCEEDED(kstest::LoadDiallerCredential(Q(), cfg));
    }
    // Opens a connection and one stream on it, and returns false on a failure or after 10 s. An
    // earlier connection must have been closed, since its handles are overwritten.
    bool Connect(uint16_t port) {
        {
            std::lock_guard<std::mutex> lk(mu);
            // Reset before the connection exists, so no callback can interfere. A byte count left
            // from the previous download would let WaitFor succeed at once.
            connected = ended = false;
            received = 0;
        }
        Q()->ConnectionOpen(reg, ConnCb, this, &conn);
        if (QUIC_FAILED(Q()->ConnectionStart(conn, cfg, QUIC_ADDRESS_FAMILY_UNSPEC, "127.0.0.1", port)))
            return false;
        std::unique_lock<std::mutex> lk(mu);
        // Waiting for ended too makes a refused connection fail at once instead of after the full
        // 10 s.
        cv.wait_for(lk, std::chrono::seconds(10), [&] { return connected || ended; });
        if (!connected)
            return false;
        // The mutex is released before calling into the library again, because the callbacks take
        // it as well.
        lk.unlock();
        // The immediate flag announces the stream to the peer without waiting for its first data.
        return QUIC_SUCCEEDED(Q()->StreamOpen(conn, QUIC_STREAM_OPEN_FLAG_NONE, StreamCb, this, &stream)) &&
               QUIC_SUCCEEDED(Q()->StreamStart(stream, QUIC_STREAM_START_FLAG_IMMEDIATE));
    }
    void Send(const std::string& text) {
        QUIC_BUFFER b{uint32_t(text.size()), reinterpret_cast<uint8_t*>(const_cast<char*>(text.data()))};
        Q()->StreamSend(stream, &b, 1, QUIC_SEND_FLAG_NONE, nullptr);
    }
    // False when the connection ended first or nothing came for 30 s: a long download on a busy
    // machine goes on as long as bytes come.
    bool WaitFor(uint64_t n) {
        std::unique_lock<std::mutex> lk(mu);
        for (;;) {
            // A snapshot under the lock: any growth beyond it ends this round and starts a new 30
            // s wait, so the limit applies to silence and not to the whole transfer.
            const uint64_t before = received;
            cv.wait_for(lk, std::chrono::seconds(30),
                        [&] { return received >= n || ended || received != before; });
            // Tested before ended, so a connection that closed after delivering the last byte
            // still counts as a success.
            if (received >= n)
                return true;
            // With received unchanged, the wait ran out; with ended set, no more bytes can come.
            if (ended || received == before)
                return false;
        }
    }
    // Closes the stream before its connection and keeps reg and cfg for the next Connect. The
    // handles are nulled so that a repeated call does nothing.
    void CloseConnection() {
        if (stream)
            Q()->StreamClose(stream);
        if (conn)
            Q()->ConnectionClose(conn);
        stream = conn = nullptr;
    }
    // The final release, which includes the configuration and registration. After a completed
    // download iteration stream and conn are already null.
    void Close() { kstest::CloseDialler(Q(), stream, conn, cfg, reg); }
    static QUIC_STATUS ConnCb(HQUIC, void* ctx, QUIC_CONNECTION_EVENT* ev) {
        auto* self = static_cast<Client*>(ctx);
        std::lock_guard<std::mutex> lk(self->mu);
        if (ev->Type == QUIC_CONNECTION_EVENT_CONNECTED)
            self->connected = true;
        if (ev->Type == QUIC_CONNECTION_EVENT_SHUTDOWN_COMPLETE)
            self->ended = true;
        self->cv.notify_all();
        return QUIC_STATUS_SUCCESS;
    }
    // Counts the bytes without looking at them; returning success accepts the whole buffer, so the
    // flow of data goes on.
    static QUIC_STATUS StreamCb(HQUIC, void* ctx, QUIC_STREAM_EVENT* ev) {
        auto* self = static_cast<Client*>(ctx);
        if (ev->Type == QUIC_STREAM_EVENT_RECEIVE) {
            std::lock_guard<std::mutex> lk(self->mu);
            self->received += ev->RECEIVE.TotalBufferLength;
            self->cv.notify_all();
        }
        return QUIC_STATUS_SUCCESS;
    }
};

// Our listener in a child process; port 0 when it did not come up.
struct OurListener {
    ksbench::Child child;
    uint16_t port = 0;
    OurListener() {
        // The parent picks the port and hands it over in the environment, so both sides know it
        // without a reply from the child.
        port = kstest::FreeUdpPort();
        if (!child.Start({ksbench::SelfPath()}, {"KS_QUIC_BENCH_SERVE=" + std::to_string(port)}, true))
            port = 0;
    }
    ~OurListener() { child.Stop(); }
};

void BM_OurDownload(benchmark::State& state) {
    OurListener listener;
    // Mebibytes to bytes: 50 becomes 52428800.
    uint64_t bytes = uint64_t(state.range(0)) << 20;
    Client client;
    if (!listener.port) {
        state.SkipWithError("our listener did not start");
        return;
    }
    if (!client.Open()) {
        state.SkipWithError("no client configuration");
        return;
    }
    for (auto _ : state) {
        // The clock covers the handshake, the request and the transfer. Closing happens after
        // SetIterationTime and is not counted.
        auto start = std::chrono::steady_clock::now();
        if (!client.Connect(listener.port)) {
            state.SkipWithError("connect failed");
            break;
        }
        client.Send("D" + std::to_string(bytes) + "\n");
        bool ok = client.WaitFor(bytes);
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        // Runs before the result is examined, so the connection is closed after a failed download
        // too.
        client.CloseConnection();
        if (!ok) {
            state.SkipWithError("download incomplete");
            break;
        }
    }
    client.Close();
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}

// A download of at most 200 MiB on loopback takes seconds; one that has not ended by then will not.
constexpr int kDownloadBoundMs = 120000;

void BM_Ngtcp2ExampleDownload(benchmark::State& state) {
    uint64_t bytes = uint64_t(state.range(0)) << 20;
    // mkdtemp replaces the X characters in place, hence a writable array and not a string literal.
    char dir[] = "/tmp/ks-quic-bench-XXXXXX";
    if (!mkdtemp(dir)) {
        state.SkipWithError("no temporary folder");
        return;
    }
    std::string keyPath = std::string(dir) + "/key.pem", certPath = std::string(dir) + "/cert.pem";
    EVP_PKEY* key = NewKey();
    X509* cert = NewCertificate(key);
    FILE* f = fopen(keyPath.c_str(), "w");
    PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    fclose(f);
    f = fopen(certPath.c_str(), "w");
    PEM_write_X509(f, cert);
    fclose(f);
    X509_free(cert);
    EVP_PKEY_free(key);
    uint16_t port = kstest::FreeUdpPort();
    ksbench::Child server;
    if (!server.Start({"/usr/sbin/gtlsserver", "-q", "--max-dyn-length=1G", "127.0.0.1", std::to_string(port),
                       keyPath, certPath},
                      {}, false))
        state.SkipWithError("the example server did not start");  // the loop does not run
    else
        usleep(300000);  // the example server prints nothing when it is ready
    // The example server reads the path as a length and generates that many bytes: 1 MiB is asked
    // for as "/1048576". The 1G limit given at its start leaves room for the largest size.
    std::string url = "https://127.0.0.1:" + std::to_string(port) + "/" + std::to_string(bytes);
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        ksbench::Child client;
        if (!client.Start({"/usr/bin/gtlsclient", "-q", "--exit-on-all-streams-close", "127.0.0.1",
                           std::to_string(port), url},
                          {}, false)) {
            state.SkipWithError("the example client did not start");
            break;
        }
        close(client.in);
        // Leaves no stale descriptor number behind, which could by then belong to another file.
        client.in = -1;
        int st = 0;
        const bool ended = client.Wait(kDownloadBoundMs, &st);
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        if (!ended) {
            client.Stop();
            state.SkipWithError("the example client did not end within 120 s");
            break;
        }
        // The exit code has a meaning only after a normal exit, so WIFEXITED is asked first; a
        // client killed by a signal counts as failed.
        if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
            state.SkipWithError("example client failed");
            break;
        }
    }
    // Reached after failures as well. The server ends before its files are removed, and rmdir
    // needs the folder empty.
    server.Stop();
    unlink(keyPath.c_str());
    unlink(certPath.c_str());
    rmdir(dir);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}
// Each size is measured on both sides back to back, so that both see the same load.
const int kDownloadsRegistered = [] {
    for (int mib : {1, 50, 200}) {
        // Manual time makes the library use the values given to SetIterationTime; otherwise it
        // would also count closing the connection.
        benchmark::RegisterBenchmark("BM_OurDownload", BM_OurDownload)
            ->Arg(mib)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond)
            ->MinTime(1.0);
        benchmark::RegisterBenchmark("BM_Ngtcp2ExampleDownload", BM_Ngtcp2ExampleDownload)
            ->Arg(mib)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond)
            ->MinTime(1.0);
    }
    return 0;
}();

void BM_OurRoundTrip(benchmark::State& state) {
    OurListener listener;
    Client client;
    if (!listener.port) {
        state.SkipWithError("our listener did not start");
        return;
    }
    if (!client.Open() || !client.Connect(listener.port)) {
        state.SkipWithError("connect failed");
        return;
    }
    // Switches the stream to echo. The listener answers nothing to this line, so expected starts
    // at 0.
    client.Send("E\n");
    uint64_t expected = 0;
    for (auto _ : state) {
        client.Send("12345678");
        // received is a running total for the connection, so the target grows too: the third round
        // trip waits for 24 bytes.
        expected += 8;
        if (!client.WaitFor(expected)) {
            state.SkipWithError("no echo");
            break;
        }
    }
    client.Close();
}
BENCHMARK(BM_OurRoundTrip)->Unit(benchmark::kMicrosecond);

void BM_UdpRoundTrip(benchmark::State& state) {
    int server = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in the address is 0, so the kernel chooses a free one; getsockname then reads it
    // back into a for the client's connect.
    bind(server, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(server, reinterpret_cast<sockaddr*>(&a), &len);
    std::thread echo([server] {
        char buf[64];
        sockaddr_storage from;
        for (;;) {
            socklen_t fl = sizeof from;
            ssize_t n = recvfrom(server, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
            // The payload starts with '1', so a 'q' cannot be confused with it. A result of 0 or
            // less, as after the shutdown below, ends the thread too.
            if (n <= 0 || buf[0] == 'q')
                return;
            sendto(server, buf, size_t(n), 0, reinterpret_cast<sockaddr*>(&from), fl);
        }
    });
    int client = socket(AF_INET, SOCK_DGRAM, 0);
    // Fixes the peer of the datagram socket, so send and recv need no address and datagrams from
    // other senders are not delivered.
    connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // A datagram may be lost, even on loopback: its echo is then waited for this long.
    const timeval bound{10, 0};
    setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    char buf[8];
    for (auto _ : state) {
        send(client, "12345678", 8, 0);
        if (recv(client, buf, sizeof buf, 0) != 8) {
            state.SkipWithError("no echo within 10 s");
            break;
        }
    }
    // Wakes the echo thread even when its "q" is lost.
    send(client, "q", 1, 0);
    shutdown(server, SHUT_RDWR);
    // The thread must have left recvfrom before the descriptor is closed, or the number could be
    // reused under it.
    echo.join();
    close(client);
    close(server);
}
BENCHMARK(BM_UdpRoundTrip)->Unit(benchmark::kMicrosecond);

// The names must match the registered benchmarks, ours first and the reference second.
ksbench::Ratio kDownload("BM_OurDownload", "BM_Ngtcp2ExampleDownload");
ksbench::SlopeRatio kDownloadPerByte("BM_OurDownload", "BM_Ngtcp2ExampleDownload");
ksbench::Ratio kRoundTrip("BM_OurRoundTrip", "BM_UdpRoundTrip");

}  // namespace
