/*
 * Turns the events of a QUIC connection into text lines, so that a test can wait for a line and
 * compare whole sequences. Callbacks run on the engine's side and write to an EventLog, while
 * received bytes go into a string guarded by a mutex that the test thread also takes. On the
 * dialling side the order is Open, Connect, OpenStream, Send; on the listening side Start does all
 * the setup and the callbacks do the rest. Handles are released by destructors, and EndpointIdle
 * is meant for after those have run.
 */
#pragma once
// A listener and a dialler on our own endpoint, recording every event they see, and the quic-go
// peer as a server.

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "protocols/quic/Diagnostics.h"
#include "tests/quic/QuicFixtures.h"

namespace kstest {

// Our listener. Every accepted stream echoes what it receives unless the bytes are one of
// the commands "abort" (abort the stream, code 7) or "close" (shut the connection down, code 5).
class OurServer {
public:
    ~OurServer() { Stop(); }

    // Opens registration, configuration, credential and listener in that order, each step needing
    // the one before. A failure returns false at once and leaves the handles opened so far to
    // Stop, which the destructor calls.
    bool Start(KeyKind kind, const char* alpn = "ks2quic", const std::string& id = "42") {
        const QUIC_API_TABLE* q = Api();
        QUIC_REGISTRATION_CONFIG rc{"ks2quic", QUIC_EXECUTION_PROFILE_LOW_LATENCY};
        if (QUIC_FAILED(q->RegistrationOpen(&rc, &reg)))
            return false;
        QUIC_SETTINGS s = ListenerSettings();
        if (QUIC_FAILED(q->ConfigurationOpen(reg, Alpn(alpn), 1, &s, sizeof s, nullptr, &cfg)))
            return false;
        bundle = MakeNodeBundle(id, kind);
        if (QUIC_FAILED(LoadListenerCredential(q, cfg, bundle)))
            return false;
        if (QUIC_FAILED(q->ListenerOpen(reg, ListenerCb, this, &listener)))
            return false;
        // Another test process may take the same free port first: try a few.
        for (int attempt = 0; attempt < 5; ++attempt) {
            // Nothing reserves the port between finding it and binding it. Only ADDRESS_IN_USE
            // leads to another attempt; success or any other error is returned straight away, and
            // five collisions in a row give false.
            port = FreeUdpPort();
            QUIC_STATUS status = StartListener(q, listener, Alpn(alpn), port);
            if (status != QUIC_STATUS_ADDRESS_IN_USE)
                return QUIC_SUCCEEDED(status);
        }
        return false;
    }

    // Closes the listener first so that no new connection comes in, and the registration last
    // because the others were opened under it. Handles that were never opened are skipped, and all
    // are reset to null, so the destructor can run this again after an explicit call.
    void Stop() {
        const QUIC_API_TABLE* q = Api();
        if (listener)
            q->ListenerClose(listener);
        if (cfg)
            q->ConfigurationClose(cfg);
        if (reg) {
            // Ends the connections still open under the registration; their SHUTDOWN_COMPLETE
            // events then let ConnCb close the handles.
            q->RegistrationShutdown(reg, QUIC_CONNECTION_SHUTDOWN_FLAG_NONE, 0);
            q->RegistrationClose(reg);
        }
        listener = cfg = reg = nullptr;
    }

    // Returns a copy made under the lock, because StreamCb may be appending at the same time.
    std::string Received() {
        std::lock_guard<std::mutex> lk(mu);
        return received;
    }

    HQUIC reg = nullptr, cfg = nullptr, listener = nullptr;
    uint16_t port = 0;
    uint16_t lastRemotePort = 0;
    std::vector<uint8_t> bundle;
    EventLog log;
    std::mutex mu;
    std::string received;
    // Atomic because a test may switch it while StreamCb reads it; when false, data is recorded
    // but not sent back.
    std::atomic<bool> echo{true};
    HQUIC lastConn = nullptr;  // engine thread only

private:
    static QUIC_STATUS ListenerCb(HQUIC, void* ctx, QUIC_LISTENER_EVENT* ev) {
        auto* self = static_cast<OurServer*>(ctx);
        const QUIC_API_TABLE* q = Api();
        HQUIC c = ev->NEW_CONNECTION.Connection;
        const QUIC_ADDR* ra = ev->NEW_CONNECTION.RemoteAddress;
        // The address is a union, so the family decides which port field is valid; the port is
        // stored in network order and converted here.
        self->lastRemotePort = ntohs(ra->Ip.sa_family == AF_INET6 ? ra->Ipv6.sin6_port : ra->Ipv4.sin_port);
        self->log.Add("NEW_CONNECTION");
        // The handler is set before the configuration, which lets the handshake go on, so that no
        // later event finds the connection without one.
        q->SetCallbackHandler(c, reinterpret_cast<void*>(ConnCb), self);
        q->ConnectionSetConfiguration(c, self->cfg);
        BOOLEAN on = 1;
        // The status is also the listener's verdict: if datagrams cannot be enabled, the
        // connection is refused.
        return q->SetParam(c, QUIC_PARAM_CONN_DATAGRAM_RECEIVE_ENABLED, sizeof on, &on);
    }

    static QUIC_STATUS ConnCb(HQUIC c, void* ctx, QUIC_CONNECTION_EVENT* ev) {
        auto* self = static_cast<OurServer*>(ctx);
        const QUIC_API_TABLE* q = Api();
        std::string line = ConnEventLine(ev);
        self->log.Add(line);
        if (ev->Type == QUIC_CONNECTION_EVENT_PEER_STREAM_STARTED) {
            // A stream callback is given only its stream, so the connection is remembered here for
            // the "close" command. It is the one on which a stream was started last.
            self->lastConn = c;
            // A stream opened by the peer arrives without a handler, so it must get one inside
            // this event or its data would go unseen.
            q->SetCallbackHandler(ev->PEER_STREAM_STARTED.Stream, reinterpret_cast<void*>(StreamCb), self);
        }
        // AppCloseInProgress means that ConnectionClose is already running for this handle, and a
        // second close must not follow.
        if (ev->Type == QUIC_CONNECTION_EVENT_SHUTDOWN_COMPLETE && !ev->SHUTDOWN_COMPLETE.AppCloseInProgress)
            q->ConnectionClose(c);
        return QUIC_STATUS_SUCCESS;
    }

    static QUIC_STATUS StreamCb(HQUIC s, void* ctx, QUIC_STREAM_EVENT* ev) {
        auto* self = static_cast<OurServer*>(ctx);
        const QUIC_API_TABLE* q = Api();
        self->log.Add(std::string("stream:") + StreamEventName(ev->Type));
        if (ev->Type == QUIC_STREAM_EVENT_RECEIVE) {
            std::string data;
            // One event may carry several buffers; they are joined so that the command check sees
            // the whole content.
            for (uint32_t i = 0; i < ev->RECEIVE.BufferCount; ++i)
                data.append(reinterpret_cast<const char*>(ev->RECEIVE.Buffers[i].Buffer),
                            ev->RECEIVE.Buffers[i].Length);
            {
                // The lock covers only the append, so the engine calls below run without it.
                std::lock_guard<std::mutex> lk(self->mu);
                self->received += data;
            }
            // A command must be exactly the content of one event: "abort" aborts the stream, while
            // "abort\n" is ordinary data and is echoed.
            if (data == "abort") {
                q->StreamShutdown(s, QUIC_STREAM_SHUTDOWN_FLAG_ABORT, 7);
            } else if (data == "close") {
                q->ConnectionShutdown(self->lastConn, QUIC_CONNECTION_SHUTDOWN_FLAG_NONE, 5);
            } else if (self->echo) {
                QUIC_BUFFER b{uint32_t(data.size()), reinterpret_cast<uint8_t*>(data.data())};
                q->StreamSend(s, &b, 1, QUIC_SEND_FLAG_NONE, nullptr);
            }
        }
        if (ev->Type == QUIC_STREAM_EVENT_SHUTDOWN_COMPLETE && !ev->SHUTDOWN_COMPLETE.AppCloseInProgress)
            q->StreamClose(s);
        // Success with the event's length left unchanged reports all received bytes as consumed.
        return QUIC_STATUS_SUCCESS;
    }
};

// Our dialler: one connection and one bidirectional stream, everything recorded.
class OurClient {
public:
    ~OurClient() { Close(); }

    // Prepares everything up to an unstarted connection. On failure the handles opened so far stay
    // in the members for Close to release.
    bool Open(uint32_t keepAliveMs = 0, const char* alpn = "ks2quic") {
        const QUIC_API_TABLE* q = Api();
        QUIC_REGISTRATION_CONFIG rc{"ks2quic", QUIC_EXECUTION_PROFILE_LOW_LATENCY};
        if (QUIC_FAILED(q->RegistrationOpen(&rc, &reg)))
            return false;
        QUIC_SETTINGS s = DialSettings(keepAliveMs);
        if (peerUnidiStreams) {
            // The engine ignores a setting whose IsSet bit is clear, so both are written. With 0
            // the choice made by DialSettings stands.
            s.PeerUnidiStreamCount = peerUnidiStreams;
            s.IsSet.PeerUnidiStreamCount = 1;
        }
        if (QUIC_FAILED(q->ConfigurationOpen(reg, Alpn(alpn), 1, &s, sizeof s, nullptr, &cfg)))
            return false;
        if (QUIC_FAILED(LoadDiallerCredential(q, cfg)))
            return false;
        if (QUIC_FAILED(q->ConnectionOpen(reg, ConnCb, this, &conn)))
            return false;
        // Datagram support is announced to the peer during the handshake, so it has to be enabled
        // before Connect starts the connection.
        BOOLEAN on = 1;
        return QUIC_SUCCEEDED(q->SetParam(conn, QUIC_PARAM_CONN_DATAGRAM_RECEIVE_ENABLED, sizeof on, &on));
    }

    bool Connect(const char* host, uint16_t port) {
        if (QUIC_FAILED(Api()->ConnectionStart(conn, cfg, QUIC_ADDRESS_FAMILY_UNSPEC, host, port)))
            return false;
        // Either outcome ends the wait, so a refused handshake returns promptly instead of running
        // into the time-out. The second check then tells success from failure.
        return log.WaitFor([](const std::vector<std::string>& l) {
            return EventLog::Count(l, "conn:CONNECTED") > 0 ||
                   EventLog::Count(l, "conn:SHUTDOWN_COMPLETE") > 0;
        }) && EventLog::Count(log.Lines(), "conn:CONNECTED") > 0;
    }

    // IMMEDIATE announces the stream to the peer at once instead of with the first data, so a
    // server can see it before Send is called.
    bool OpenStream() {
        const QUIC_API_TABLE* q = Api();
        return QUIC_SUCCEEDED(q->StreamOpen(conn, QUIC_STREAM_OPEN_FLAG_NONE, StreamCb, this, &stream)) &&
               QUIC_SUCCEEDED(q->StreamStart(stream, QUIC_STREAM_START_FLAG_IMMEDIATE));
    }

    // Success means only that the send was accepted; its end is reported by a SEND_COMPLETE event,
    // which hands back the context. The cast is needed because QUIC_BUFFER has no const pointer.
    QUIC_STATUS Send(const std::string& data, void* context = nullptr) {
        QUIC_BUFFER b{uint32_t(data.size()), reinterpret_cast<uint8_t*>(const_cast<char*>(data.data()))};
        return Api()->StreamSend(stream, &b, 1, QUIC_SEND_FLAG_NONE, context);
    }

    // True once at least n bytes have arrived since the start, so n is a running total and not the
    // size of the next reply.
    bool WaitReceived(size_t n, int ms = 120000) {
        // Only the size is read on each wake: copying megabytes per event would starve the engine.
        return log.WaitFor([&](const std::vector<std::string>&) { return ReceivedSize() >= n; }, ms);
    }

    size_t ReceivedSize() {
        std::lock_guard<std::mutex> lk(mu);
        return received.size();
    }

    std::string Received() {
        std::lock_guard<std::mutex> lk(mu);
        return received;
    }

    std::string PeerName() {
        char name[256];
        // Goes in as the buffer's capacity and comes back as the length of the name, which then
        // bounds the string.
        uint32_t len = sizeof name;
        if (QUIC_FAILED(Api()->GetParam(conn, QUIC_PARAM_CONN_PEER_CERTIFICATE_COMMON_NAME, &len, name)))
            return "";
        return std::string(name, len);
    }

    void Close() { CloseDialler(Api(), stream, conn, cfg, reg); }

    HQUIC reg = nullptr, cfg = nullptr, conn = nullptr, stream = nullptr;
    uint16_t peerUnidiStreams = 0;  // set before Open
    EventLog log;
    std::mutex mu;
    std::string received;
    // Called inside the stream handler for RECEIVE, after the bytes were recorded.
    std::function<void(HQUIC stream)> onReceive;

private:
    static QUIC_STATUS ConnCb(HQUIC, void* ctx, QUIC_CONNECTION_EVENT* ev) {
        auto* self = static_cast<OurClient*>(ctx);
        std::string line = ConnEventLine(ev);
        // The ":app" suffix marks a shutdown that completed while our own close was running. The
        // handle is not closed here, as Close does that.
        if (ev->Type == QUIC_CONNECTION_EVENT_SHUTDOWN_COMPLETE && ev->SHUTDOWN_COMPLETE.AppCloseInProgress)
            line += ":app";
        self->log.Add(line);
        return QUIC_STATUS_SUCCESS;
    }

    // Builds the line from the event name plus details, such as "stream:PEER_SEND_ABORTED:7" for
    // code 7. If both flags are set at shutdown, the suffixes read ":conn:app".
    static QUIC_STATUS StreamCb(HQUIC s, void* ctx, QUIC_STREAM_EVENT* ev) {
        auto* self = static_cast<OurClient*>(ctx);
        std::string line = std::string("stream:") + StreamEventName(ev->Type);
        if (ev->Type == QUIC_STREAM_EVENT_PEER_SEND_ABORTED)
            line += ":" + std::to_string(ev->PEER_SEND_ABORTED.ErrorCode);
        if (ev->Type == QUIC_STREAM_EVENT_PEER_RECEIVE_ABORTED)
            line += ":" + std::to_string(ev->PEER_RECEIVE_ABORTED.ErrorCode);
        if (ev->Type == QUIC_STREAM_EVENT_SEND_COMPLETE && ev->SEND_COMPLETE.Canceled)
            line += ":canceled";
        if (ev->Type == QUIC_STREAM_EVENT_SHUTDOWN_COMPLETE) {
            if (ev->SHUTDOWN_COMPLETE.ConnectionShutdown)
                line += ":conn";
            if (ev->SHUTDOWN_COMPLETE.AppCloseInProgress)
                line += ":app";
        }
        if (ev->Type == QUIC_STREAM_EVENT_RECEIVE) {
            std::lock_guard<std::mutex> lk(self->mu);
            for (uint32_t i = 0; i < ev->RECEIVE.BufferCount; ++i)
                self->received.append(reinterpret_cast<const char*>(ev->RECEIVE.Buffers[i].Buffer),
                                      ev->RECEIVE.Buffers[i].Length);
        }
        // Added after the bytes are stored, because the new line is what wakes WaitReceived: the
        // other way round, it could check the size too early. The lock is already released, since
        // that check takes it too.
        self->log.Add(line);
        if (ev->Type == QUIC_STREAM_EVENT_RECEIVE && self->onReceive)
            self->onReceive(s);
        return QUIC_STATUS_SUCCESS;
    }
};

// The quic-go peer as a server on the loopback address (see peer/main.go).
struct GoQuicServer {
    // Blocks until the peer reports its port. Port 0 in the arguments lets the system choose a
    // free one, so the number is known only from the "listening " line.
    explicit GoQuicServer(std::vector<std::string> extra = {}) : process(Args(extra)) {
        std::string p = process.LineAfter("listening ");
        port = uint16_t(p.empty() ? 0 : std::stoi(p));
    }
    // Static because it runs while process is still being constructed. Extra options come after
    // the fixed ones.
    static std::vector<std::string> Args(const std::vector<std::string>& extra) {
        std::vector<std::string> a = {KS_QUIC_PEER, "-mode", "server", "-addr", "127.0.0.1:0"};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }
    // Public so that tests can stop the peer or wait for its output; the server lives as long as
    // this object.
    PeerProcess process;
    uint16_t port = 0;
};

// After a test has closed everything: every handle is freed and the engine thread has ended.
inline bool EndpointIdle(int ms = 120000) {
    // Both conditions are polled, as the engine thread may end a little after the last handle is
    // freed. Call it outside the scope of the clients and servers: a handle still open would keep
    // it waiting for the full time-out.
    return Eventually([] { return ksquic::LiveHandleCount() == 0 && !ksquic::EngineThreadRunning(); }, ms);
}

}  // namespace kstest
