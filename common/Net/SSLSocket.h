#pragma once

// TLS over a connected TCP descriptor: the handshake, the byte socket over the TLS connection,
// the transport made of both, and probing which node answers at an address.

#include <openssl/ssl.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "common/IO/Socket.h"
#include "common/IO/Transport.h"
#include "common/Net/Tools.h"
#include "common/SSL/Context.h"

namespace orvandel {
namespace Net {

// The byte socket over one TLS connection; owns the TLS object and, from construction on, the
// descriptor. One thread may read while others write: every call into the TLS library runs
// under a short lock on a non-blocking descriptor, and a call that must wait for the network
// waits in poll outside the lock, so a blocked reader never holds up a writer. The waits honour
// the descriptor's SO_RCVTIMEO / SO_SNDTIMEO; Close from any thread wakes them. A write whose
// SO_SNDTIMEO passes (the peer stopped reading) closes the socket, so that its reader fails as
// on any broken connection.
class SSLSocket : public IO::Socket {
public:
    SSLSocket(const std::string& name, ::SSL* ssl);
    // Close, then free the TLS object.
    ~SSLSocket() override;

    // 0 bytes: 0. No TLS object: -1 with 88. Peer's close notification (or the peer dropping
    // the connection): 0 with 104. Other failures: the library's error class.
    int Read(char* buf, size_t len, int* err) override;
    int Write(const char* buf, size_t len, int* err) override;
    // The TLS object exists and no close notification was sent or received.
    bool IsConnected() override;
    // Once: sends our close notification (without waiting for the peer's) and shuts the
    // descriptor down both ways. The descriptor is closed as soon as no call is inside it.
    void Close() override;
    uint32_t GetType() override { return IO::kSocketTLS; }

    SOCKET GetDescriptor();

private:
    enum class Direction { kRead, kWrite };
    // Registers a call in progress; false once the socket is closed.
    bool Enter();
    void Leave();
    // Waits until the descriptor can move data the way the library asked for. False when the
    // descriptor's time-out for that direction passed.
    bool Await(int sslError, Direction direction);
    // One Read or Write: runs call(ssl_) under the lock until it moves bytes, waiting in
    // between for the descriptor when the library asks to; the count, or the failure in err.
    template <typename Call>
    int Transfer(Direction direction, int* err, Call call);

    std::mutex lock_;  // guards every call into ssl_ and the fields below
    ::SSL* ssl_;
    int fd_;
    bool closing_ = false;
    bool fdClosed_ = false;
    int inside_ = 0;  // Read/Write calls in progress
};

// Gives ssl the connected descriptor fd (which stays the caller's to close) as SSL_set_fd
// does, through a socket BIO whose writes never raise SIGPIPE: a write to a connection that
// has ended fails as any broken connection does, whatever the process does with the signal.
bool AttachDescriptor(::SSL* ssl, SOCKET fd);

// The TLS handshake on a connected, blocking descriptor (as server or client); null on
// failure, the descriptor then stays open and the caller's. With timeoutMs above 0 the whole
// handshake ends within that time (a shut-down descriptor ends it at once); the descriptor is
// blocking again afterwards.
::SSL* CreateSSL(SOCKET fd, SSL_CTX* ctx, bool server, int timeoutMs = 0);

// Handshake, socket and transport with role 1 (server) or 2. serial, when given, receives the
// peer certificate's serial (ASN1_INTEGER_get: -1 for a node certificate) or 0. Empty on
// failure; the descriptor then stays the caller's. With timeoutMs above 0 it bounds the
// handshake and then every send of the transport (a peer that stops reading for that long ends
// the transport); receives wait without a time-out.
IO::Transport::Ptr CreateSSLTransport(const std::string& name, SOCKET fd, orvandel::SSL::Context context,
                                      bool server, long* serial, int timeoutMs = 0);

// The transport over a TLS connection whose handshake is done (role 1 for a server); it owns
// ssl and its descriptor from here on. sendTimeoutMs above 0 bounds every send as above.
IO::Transport::Ptr WrapSSLTransport(const std::string& name, ::SSL* ssl, bool server, int sendTimeoutMs);

}  // namespace Net

namespace SSL {

// Client handshake on a connected, blocking descriptor to learn which node answers: the peer
// certificate's serial and the node id from its common name ("node " + id, or only digits).
// Closes the TLS connection in order (waiting for the peer's close notification) but leaves
// the descriptor open. True when both values are non-zero.
bool ProbePeer(SOCKET fd, Context context, uint64_t& serial, uint64_t& node_id);

}  // namespace SSL
}  // namespace orvandel
