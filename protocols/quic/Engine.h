#pragma once
// Internals of the QUIC endpoint: handle objects and the engine that runs them. Everything
// here except the Engine's queue is touched only on the engine thread.

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/Core/OwnedThreads.h"
#include "protocols/quic/Diagnostics.h"
#include "protocols/quic/Quic.h"

namespace ksquic {

enum class Kind { Registration, Configuration, Listener, Connection, Stream };

// Length of the connection ids we choose for ourselves.
constexpr size_t kCidLength = 16;

class Engine;
struct Binding;
struct Registration;
struct Configuration;
struct Listener;
struct Connection;
struct Stream;

// Effective settings of a configuration, with the endpoint's defaults filled in.
struct Settings {
    uint64_t idleTimeoutMs = 30000;     // idle time-out offered to the peer; 0 none
    uint32_t keepAliveIntervalMs = 0;   // PING after this much quiet; 0 none
    uint16_t peerBidiStreamCount = 0;   // bidirectional streams the peer may open
    uint16_t peerUnidiStreamCount = 0;  // unidirectional streams the peer may open
    bool pacing = true;                 // spread bursts over the round trip
};

}  // namespace ksquic

// Every handle starts with one reference held by the application (dropped by its close call);
// the engine takes more while objects refer to each other or events are queued.
struct QUIC_HANDLE {
    explicit QUIC_HANDLE(ksquic::Kind k);
    virtual ~QUIC_HANDLE();
    QUIC_HANDLE(const QUIC_HANDLE&) = delete;
    QUIC_HANDLE& operator=(const QUIC_HANDLE&) = delete;

    void AddRef() { ++refs; }
    void Release();

    const ksquic::Kind kind;
    int refs = 1;
    bool appClosed = false;  // the application's close call has run: no more events
    void* handler = nullptr;
    void* context = nullptr;
};

namespace ksquic {

struct Registration : QUIC_HANDLE {
    Registration() : QUIC_HANDLE(Kind::Registration) {}
    ~Registration() override;
    std::string appName;
    std::set<Connection*> connections;  // opened here or accepted by a listener of this registration
    std::set<Listener*> listeners;
};

struct Configuration : QUIC_HANDLE {
    Configuration() : QUIC_HANDLE(Kind::Configuration) {}
    ~Configuration() override;
    std::string alpn;  // the one protocol, without length prefix
    Settings settings;
    bool credentialLoaded = false;
    bool client = false;
    gnutls_certificate_credentials_t cred = nullptr;
};

struct Listener : QUIC_HANDLE {
    Listener() : QUIC_HANDLE(Kind::Listener) {}
    ~Listener() override;
    Registration* registration = nullptr;  // not owned; cleared when the registration goes
    std::string alpn;
    Binding* binding = nullptr;  // referenced while started
};

// One UDP socket. A listener's binding serves every connection it accepted; a dialled
// connection has a binding of its own. Reference-counted by the listener and its connections.
struct Binding {
    int fd = -1;
    int family = AF_INET;
    sockaddr_storage local{};
    socklen_t localLen = 0;
    bool gso = true;  // UDP_SEGMENT works on this socket
    int refs = 0;
    Listener* listener = nullptr;              // accepting side, while started
    std::map<std::string, Connection*> byCid;  // our connection ids (and client-chosen ones)
    uint16_t Port() const;
};

struct SendRequest {
    std::vector<uint8_t> data;
    void* context = nullptr;
    uint64_t end = 0;  // stream offset just past this request
    bool completed = false;
};

struct Stream : QUIC_HANDLE {
    Stream() : QUIC_HANDLE(Kind::Stream) {}
    ~Stream() override;
    Connection* connection = nullptr;  // referenced
    int64_t id = -1;                   // -1 until started
    bool unidirectional = false;
    bool remote = false;            // opened by the peer
    bool startRequested = false;    // waiting for the peer's stream limit
    bool inTransport = false;       // known to the QUIC library (between open and its close)
    bool shutdownComplete = false;  // SHUTDOWN_COMPLETE queued or delivered
    bool sendClosed = false;        // aborted (by us or by the peer's STOP_SENDING)
    bool recvClosed = false;        // FIN or RESET_STREAM seen, or we aborted reading
    std::deque<SendRequest> sends;  // copied bytes, kept until acknowledged
    // Bytes of cancelled sends that the QUIC library took: after a reset it may still send a
    // lost frame of them again, so they stay until it lets the stream go.
    std::deque<SendRequest> retired;
    uint64_t queuedEnd = 0;         // offset just past the last queued byte
    uint64_t writtenOffset = 0;     // bytes handed to the QUIC library
    uint64_t ackedOffset = 0;       // bytes acknowledged by the peer
    bool HasUnsent() const { return !sendClosed && writtenOffset < queuedEnd; }
};

enum class ConnState {
    Idle,         // opened, not started
    Handshaking,  // started (client) or accepted (server)
    Connected,    // handshake done
    Closing,      // CONNECTION_CLOSE sent or received; kept a while for the peer's stragglers
    Done,         // the QUIC library's connection is gone
};

struct Connection : QUIC_HANDLE {
    Connection() : QUIC_HANDLE(Kind::Connection) {}
    ~Connection() override;

    Registration* registration = nullptr;    // not owned; cleared when the registration goes
    Configuration* configuration = nullptr;  // referenced
    Binding* binding = nullptr;              // referenced
    bool server = false;
    ConnState state = ConnState::Idle;
    bool datagramReceive = false;
    bool localAddressSet = false;
    QUIC_ADDR localAddress{};
    sockaddr_storage remote{};
    socklen_t remoteLen = 0;
    ngtcp2_conn* conn = nullptr;
    gnutls_session_t tls = nullptr;
    ngtcp2_crypto_conn_ref connRef{};
    std::vector<std::string> cids;       // registered in the binding
    std::map<int64_t, Stream*> streams;  // referenced while in the transport
    std::deque<Stream*> pendingStarts;   // referenced; waiting for stream credit
    bool handshakeCompleted = false;
    bool shutdownStarted = false;   // SHUTDOWN_INITIATED_* or a local shutdown happened
    bool shutdownComplete = false;  // SHUTDOWN_COMPLETE delivered (or suppressed by close)
    bool peerCloseAcknowledged = false;
    bool finalized = false;            // the QUIC library's connection and binding are released
    std::string serverName;            // host text given to ConnectionStart (TLS server name)
    std::vector<uint8_t> closePacket;  // resent in answer to packets in the closing period
    uint64_t closingDeadline = 0;      // engine clock, ns
    std::string peerCommonName;
    bool peerHasCertificate = false;
    std::string negotiatedAlpn;
};

// The engine: one thread, an epoll set of bindings, a command queue and the connections'
// timers. Made on first use, never destroyed; its thread runs while any handle lives, and no
// longer than the process's static objects made after the engine.
class Engine {
public:
    static Engine& Get();
    // Run when the process ends: the thread stops once the work queued before has run, whatever
    // handles and closing connections are left (the process drops them), and is joined; no
    // thread starts after that, so opening a registration fails and every other call does
    // nothing.
    void End();

    bool OnEngineThread() const;
    // Runs fn on the engine thread and returns its result: inline when already there,
    // otherwise queued and waited for. Starts the engine thread when start is true.
    QUIC_STATUS Call(const std::function<QUIC_STATUS()>& fn, bool start = false);
    // Queues an event delivery to run after the current engine step.
    void Defer(std::function<void()> fn);

    void HandleCreated();
    void HandleFreed();
    size_t LiveHandles();
    bool ThreadRunning();
    bool Usable();

    uint64_t Now() const;  // ns, monotonic

    // Bindings.
    Binding* OpenBinding(const sockaddr* local, socklen_t len, int family, QUIC_STATUS* status);
    Binding* FindListeningBinding(const sockaddr* local, socklen_t len);
    void ReleaseBinding(Binding* b);
    void SendPackets(Binding* b, const sockaddr* to, socklen_t toLen, const uint8_t* data, size_t packetSize,
                     size_t total);

    // Connections that need a write or timer pass.
    void MarkDirty(Connection* c);
    void Track(Connection* c);
    void Untrack(Connection* c);

private:
    Engine();
    void Run();
    void StartThreadLocked();
    // Wakes the thread to look at the queue (once until it has looked); mu_ held, thread running.
    void WakeLocked();
    void ProcessQueue();
    void DrainDeferred();
    void OnReadable(Binding* b);
    void OnDatagram(Binding* b, const sockaddr_storage& from, socklen_t fromLen, uint8_t* data, size_t len);
    void Service();
    uint64_t NextExpiry();
    bool UsableLocked();

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    bool running_ = false;
    size_t handles_ = 0;
    std::thread::id thread_;
    bool ended_ = false;  // End has run
    // The engine's thread. It ends by itself once no handle is left; a later start joins it
    // once it has ended, End at the latest (the engine is never destroyed).
    orvandel::Core::OwnedThreads threads_;
    int epfd_ = -1;
    int wakefd_ = -1;
    bool wakePending_ = false;

    std::deque<std::function<void()>> deferred_;
    std::set<Connection*> connections_;  // every connection with a QUIC library object
    std::set<Connection*> dirty_;
    std::vector<Binding*> listeningBindings_;
    std::vector<Binding*> deadBindings_;
    int usable_ = -1;
};

// Connection work (Connection.cpp).
QUIC_STATUS StartClient(Connection* c, Configuration* cfg, const sockaddr* remote, socklen_t remoteLen);
bool AcceptServer(Binding* b, const sockaddr_storage& from, socklen_t fromLen, const uint8_t* data,
                  size_t len, const ngtcp2_pkt_hd& hd);
void ReadPacket(Connection* c, const sockaddr_storage& from, socklen_t fromLen, const uint8_t* data,
                size_t len);
void WritePackets(Connection* c);
void HandleExpiry(Connection* c);
uint64_t ExpiryOf(Connection* c);
void ShutdownConnection(Connection* c, QUIC_UINT62 errorCode, bool silent);
void CloseConnection(Connection* c);
QUIC_STATUS StartStream(Stream* s);
QUIC_STATUS SendOnStream(Stream* s, std::vector<uint8_t>&& data, void* context);
QUIC_STATUS ShutdownStream(Stream* s, uint32_t flags, QUIC_UINT62 errorCode);
void CloseStream(Stream* s);

// TLS (Tls.cpp).
QUIC_STATUS LoadCredential(Configuration* cfg, const QUIC_CREDENTIAL_CONFIG* cred);
bool SetUpTls(Connection* c, const char* serverName);
void ReadPeerCertificate(Connection* c);

// Event delivery: skipped once the application closed the handle.
QUIC_STATUS DeliverConnectionEvent(Connection* c, QUIC_CONNECTION_EVENT* ev);
void DeliverStreamEvent(Stream* s, QUIC_STREAM_EVENT* ev);

}  // namespace ksquic
