#pragma once
// Helpers of the QUIC endpoint tests: node certificates like the console's TLS contexts make,
// an event log that handlers write and tests wait on, and an echo server on our own listener.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "protocols/quic/Quic.h"
#include "tests/quic/BareQuic.h"
#include "tests/support/EventLog.h"
#include "tests/support/Eventually.h"
#include "tests/support/Process.h"
#include "tests/support/Udp.h"

namespace kstest {

inline const QUIC_API_TABLE* Api() {
    static const QUIC_API_TABLE* table = [] {
        const void* t = nullptr;
        MsQuicOpenVersion(QUIC_API_VERSION_2, &t);
        return static_cast<const QUIC_API_TABLE*>(t);
    }();
    return table;
}

inline const QUIC_BUFFER* Alpn(const char* text = "ks2quic") {
    static thread_local QUIC_BUFFER buffer;
    buffer.Buffer = reinterpret_cast<uint8_t*>(const_cast<char*>(text));
    buffer.Length = uint32_t(std::strlen(text));
    return &buffer;
}

enum class KeyKind { Ed25519, P521 };

// A self-signed X.509 v1 certificate with an empty issuer and the common name "node " + id,
// packed with its key as a password-less PKCS#12 bundle in DER, as the listener is given it.
inline std::vector<uint8_t> MakeNodeBundle(const std::string& id, KeyKind kind) {
    EVP_PKEY* key = nullptr;
    if (kind == KeyKind::Ed25519) {
        EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
        EVP_PKEY_keygen_init(kctx);
        EVP_PKEY_keygen(kctx, &key);
        EVP_PKEY_CTX_free(kctx);
    } else {
        key = EVP_EC_gen("P-521");
    }
    X509* cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 0x7a5f);
    std::string cn = "node " + id;
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    X509_gmtime_adj(X509_getm_notBefore(cert), -86400);
    X509_gmtime_adj(X509_getm_notAfter(cert), 31536000);
    X509_set_pubkey(cert, key);
    X509_sign(cert, key, kind == KeyKind::Ed25519 ? nullptr : EVP_sha256());
    std::vector<uint8_t> der = Pkcs12Der(key, cert);
    X509_free(cert);
    EVP_PKEY_free(key);
    return der;
}

// A counterpart program (the quic-go peer, the example programs): only its standard output is
// read; its standard error, noisy even when asked to be quiet, is dropped unless
// KS_TEST_VERBOSE is set.
class PeerProcess : public Process {
public:
    explicit PeerProcess(const std::vector<std::string>& argv)
        : Process(argv, std::string(), std::getenv("KS_TEST_VERBOSE") ? "/dev/stderr" : "/dev/null") {}
};

inline const char* ConnEventName(QUIC_CONNECTION_EVENT_TYPE t) {
    switch (t) {
        case QUIC_CONNECTION_EVENT_CONNECTED:
            return "CONNECTED";
        case QUIC_CONNECTION_EVENT_SHUTDOWN_INITIATED_BY_TRANSPORT:
            return "SHUTDOWN_INITIATED_BY_TRANSPORT";
        case QUIC_CONNECTION_EVENT_SHUTDOWN_INITIATED_BY_PEER:
            return "SHUTDOWN_INITIATED_BY_PEER";
        case QUIC_CONNECTION_EVENT_SHUTDOWN_COMPLETE:
            return "SHUTDOWN_COMPLETE";
        case QUIC_CONNECTION_EVENT_PEER_STREAM_STARTED:
            return "PEER_STREAM_STARTED";
        case QUIC_CONNECTION_EVENT_DATAGRAM_RECEIVED:
            return "DATAGRAM_RECEIVED";
    }
    return "?";
}

// The event log line of a connection event: "conn:<event>", with the error code, the transport
// status or the datagram's text where the event has one.
inline std::string ConnEventLine(const QUIC_CONNECTION_EVENT* ev) {
    std::string line = std::string("conn:") + ConnEventName(ev->Type);
    if (ev->Type == QUIC_CONNECTION_EVENT_SHUTDOWN_INITIATED_BY_PEER)
        line += ":" + std::to_string(ev->SHUTDOWN_INITIATED_BY_PEER.ErrorCode);
    if (ev->Type == QUIC_CONNECTION_EVENT_SHUTDOWN_INITIATED_BY_TRANSPORT)
        line += ":" + std::to_string(ev->SHUTDOWN_INITIATED_BY_TRANSPORT.Status);
    if (ev->Type == QUIC_CONNECTION_EVENT_DATAGRAM_RECEIVED)
        line += ":" + std::string(reinterpret_cast<const char*>(ev->DATAGRAM_RECEIVED.Buffer->Buffer),
                                  ev->DATAGRAM_RECEIVED.Buffer->Length);
    return line;
}

inline const char* StreamEventName(QUIC_STREAM_EVENT_TYPE t) {
    switch (t) {
        case QUIC_STREAM_EVENT_RECEIVE:
            return "RECEIVE";
        case QUIC_STREAM_EVENT_SEND_COMPLETE:
            return "SEND_COMPLETE";
        case QUIC_STREAM_EVENT_PEER_SEND_SHUTDOWN:
            return "PEER_SEND_SHUTDOWN";
        case QUIC_STREAM_EVENT_PEER_SEND_ABORTED:
            return "PEER_SEND_ABORTED";
        case QUIC_STREAM_EVENT_PEER_RECEIVE_ABORTED:
            return "PEER_RECEIVE_ABORTED";
        case QUIC_STREAM_EVENT_SHUTDOWN_COMPLETE:
            return "SHUTDOWN_COMPLETE";
    }
    return "?";
}

// Listener settings of the console's acceptor: no idle time-out, 1000 peer streams, pacing.
inline QUIC_SETTINGS ListenerSettings() {
    QUIC_SETTINGS s;
    std::memset(&s, 0, sizeof s);
    s.IdleTimeoutMs = 0;
    s.IsSet.IdleTimeoutMs = 1;
    s.PeerBidiStreamCount = 1000;
    s.IsSet.PeerBidiStreamCount = 1;
    s.PeerUnidiStreamCount = 1000;
    s.IsSet.PeerUnidiStreamCount = 1;
    s.PacingEnabled = 1;
    s.IsSet.PacingEnabled = 1;
    return s;
}

// Dialling settings of the console's connector, with an optional keep-alive.
inline QUIC_SETTINGS DialSettings(uint32_t keepAliveMs = 0) {
    QUIC_SETTINGS s;
    std::memset(&s, 0, sizeof s);
    s.IdleTimeoutMs = 0;
    s.IsSet.IdleTimeoutMs = 1;
    s.PacingEnabled = 1;
    s.IsSet.PacingEnabled = 1;
    if (keepAliveMs > 0) {
        s.KeepAliveIntervalMs = keepAliveMs;
        s.IsSet.KeepAliveIntervalMs = 1;
    }
    return s;
}

}  // namespace kstest
