#pragma once
// QUIC endpoint of the console: a function table (version 2) of registrations, configurations,
// listeners, connections and streams, with event handlers per handle. One engine thread runs
// every connection: handlers are called on it, and a call made from inside a handler runs
// inline. Calls from other threads are queued to the engine; no close waits for the network.
//
// Wire: QUIC version 1, TLS 1.3, the ALPN of the configuration (exactly one protocol),
// DATAGRAM frames offered when datagram reception is enabled on the connection.

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

typedef uint32_t QUIC_STATUS;

// Success codes; every other value is a failure.
#define QUIC_STATUS_SUCCESS ((QUIC_STATUS)0u)
#define QUIC_STATUS_PENDING ((QUIC_STATUS)1u)
// Failures.
#define QUIC_STATUS_OUT_OF_MEMORY ((QUIC_STATUS)0x80410001u)
#define QUIC_STATUS_INVALID_PARAMETER ((QUIC_STATUS)0x80410002u)
#define QUIC_STATUS_INVALID_STATE ((QUIC_STATUS)0x80410003u)
#define QUIC_STATUS_NOT_SUPPORTED ((QUIC_STATUS)0x80410004u)
#define QUIC_STATUS_NOT_FOUND ((QUIC_STATUS)0x80410005u)
#define QUIC_STATUS_BUFFER_TOO_SMALL ((QUIC_STATUS)0x80410006u)
#define QUIC_STATUS_HANDSHAKE_FAILURE ((QUIC_STATUS)0x80410007u)
#define QUIC_STATUS_ABORTED ((QUIC_STATUS)0x80410008u)
#define QUIC_STATUS_ADDRESS_IN_USE ((QUIC_STATUS)0x80410009u)
#define QUIC_STATUS_CONNECTION_TIMEOUT ((QUIC_STATUS)0x8041000Au)
#define QUIC_STATUS_CONNECTION_IDLE ((QUIC_STATUS)0x8041000Bu)
#define QUIC_STATUS_INTERNAL_ERROR ((QUIC_STATUS)0x8041000Cu)
#define QUIC_STATUS_UNREACHABLE ((QUIC_STATUS)0x8041000Du)
#define QUIC_STATUS_PROTOCOL_ERROR ((QUIC_STATUS)0x8041000Eu)
#define QUIC_STATUS_ALPN_NEG_FAILURE ((QUIC_STATUS)0x8041000Fu)
#define QUIC_STATUS_TLS_ERROR ((QUIC_STATUS)0x80410010u)
#define QUIC_STATUS_CONNECTION_REFUSED ((QUIC_STATUS)0x80410011u)

inline constexpr bool KsQuicSucceeded(QUIC_STATUS status) {
    return status == QUIC_STATUS_SUCCESS || status == QUIC_STATUS_PENDING;
}
// Each evaluates its argument once.
#define QUIC_SUCCEEDED(status) (KsQuicSucceeded(status))
#define QUIC_FAILED(status) (!KsQuicSucceeded(status))

typedef struct QUIC_HANDLE QUIC_HANDLE;
typedef QUIC_HANDLE* HQUIC;
typedef uint8_t BOOLEAN;
typedef uint64_t QUIC_UINT62;

// Socket address of either family; an all-zero address means "unspecified".
typedef union QUIC_ADDR {
    struct sockaddr Ip;
    struct sockaddr_in Ipv4;
    struct sockaddr_in6 Ipv6;
} QUIC_ADDR;

typedef uint16_t QUIC_ADDRESS_FAMILY;
#define QUIC_ADDRESS_FAMILY_UNSPEC ((QUIC_ADDRESS_FAMILY)AF_UNSPEC)
#define QUIC_ADDRESS_FAMILY_INET ((QUIC_ADDRESS_FAMILY)AF_INET)
#define QUIC_ADDRESS_FAMILY_INET6 ((QUIC_ADDRESS_FAMILY)AF_INET6)

typedef struct QUIC_BUFFER {
    uint32_t Length;
    uint8_t* Buffer;
} QUIC_BUFFER;

typedef enum QUIC_EXECUTION_PROFILE {
    QUIC_EXECUTION_PROFILE_LOW_LATENCY = 0,  // the only profile: one engine thread
} QUIC_EXECUTION_PROFILE;

typedef struct QUIC_REGISTRATION_CONFIG {
    const char* AppName;                      // name of the application, for log lines
    QUIC_EXECUTION_PROFILE ExecutionProfile;  // QUIC_EXECUTION_PROFILE_LOW_LATENCY
} QUIC_REGISTRATION_CONFIG;

// Settings of a configuration. Fields whose IsSet bit is 0 keep the endpoint's default
// (given in the comment).
typedef struct QUIC_SETTINGS {
    union {
        uint64_t IsSetFlags;
        struct {
            uint64_t IdleTimeoutMs : 1;
            uint64_t PeerBidiStreamCount : 1;
            uint64_t PeerUnidiStreamCount : 1;
            uint64_t PacingEnabled : 1;
            uint64_t KeepAliveIntervalMs : 1;
            uint64_t RESERVED : 59;
        } IsSet;
    };
    uint64_t IdleTimeoutMs;         // idle time-out offered to the peer, ms; 0 none (default 30000)
    uint32_t KeepAliveIntervalMs;   // PING after this much quiet time, ms; 0 none (default 0)
    uint16_t PeerBidiStreamCount;   // bidirectional streams the peer may open (default 0)
    uint16_t PeerUnidiStreamCount;  // unidirectional streams the peer may open (default 0)
    uint8_t PacingEnabled : 1;      // spread sends over the round trip (default 1)
    uint8_t RESERVED : 7;
} QUIC_SETTINGS;

typedef enum QUIC_CREDENTIAL_TYPE {
    QUIC_CREDENTIAL_TYPE_NONE = 0,                // no certificate (client)
    QUIC_CREDENTIAL_TYPE_CERTIFICATE_PKCS12 = 6,  // DER PKCS#12 bundle of key and certificate
} QUIC_CREDENTIAL_TYPE;

typedef enum QUIC_CREDENTIAL_FLAGS {
    QUIC_CREDENTIAL_FLAG_NONE = 0,
    QUIC_CREDENTIAL_FLAG_CLIENT = 1,
    QUIC_CREDENTIAL_FLAG_NO_CERTIFICATE_VALIDATION = 4,
} QUIC_CREDENTIAL_FLAGS;

typedef struct QUIC_CERTIFICATE_PKCS12 {
    const uint8_t* Asn1Blob;         // DER bytes of the bundle
    uint32_t Asn1BlobLength;         // their count
    const char* PrivateKeyPassword;  // null for a bundle made without a password
} QUIC_CERTIFICATE_PKCS12;

typedef struct QUIC_CREDENTIAL_CONFIG {
    QUIC_CREDENTIAL_TYPE Type;
    uint32_t Flags;  // QUIC_CREDENTIAL_FLAGS
    union {
        QUIC_CERTIFICATE_PKCS12* CertificatePkcs12;  // Type QUIC_CREDENTIAL_TYPE_CERTIFICATE_PKCS12
        void* Reserved;
    };
} QUIC_CREDENTIAL_CONFIG;

// Parameters of a connection (SetParam before ConnectionStart; GetParam at any time).
#define QUIC_PARAM_CONN_LOCAL_ADDRESS 0x05000001u             // QUIC_ADDR
#define QUIC_PARAM_CONN_DATAGRAM_RECEIVE_ENABLED 0x0500000Du  // BOOLEAN
// The common name of the certificate the peer presented, as text without a terminator
// (GetParam only; QUIC_STATUS_NOT_FOUND when the peer presented none).
#define QUIC_PARAM_CONN_PEER_CERTIFICATE_COMMON_NAME 0x05800001u

typedef enum QUIC_CONNECTION_SHUTDOWN_FLAGS {
    QUIC_CONNECTION_SHUTDOWN_FLAG_NONE = 0,
} QUIC_CONNECTION_SHUTDOWN_FLAGS;

typedef enum QUIC_STREAM_OPEN_FLAGS {
    QUIC_STREAM_OPEN_FLAG_NONE = 0,  // bidirectional
} QUIC_STREAM_OPEN_FLAGS;

typedef enum QUIC_STREAM_START_FLAGS {
    QUIC_STREAM_START_FLAG_NONE = 0,
    QUIC_STREAM_START_FLAG_IMMEDIATE = 1,  // announce the stream to the peer at once
} QUIC_STREAM_START_FLAGS;

typedef enum QUIC_STREAM_SHUTDOWN_FLAGS {
    QUIC_STREAM_SHUTDOWN_FLAG_NONE = 0,
    QUIC_STREAM_SHUTDOWN_FLAG_ABORT_SEND = 2,     // RESET_STREAM
    QUIC_STREAM_SHUTDOWN_FLAG_ABORT_RECEIVE = 4,  // STOP_SENDING
    QUIC_STREAM_SHUTDOWN_FLAG_ABORT = 6,
    QUIC_STREAM_SHUTDOWN_FLAG_IMMEDIATE = 8,  // complete the shutdown without waiting for the peer
} QUIC_STREAM_SHUTDOWN_FLAGS;

typedef enum QUIC_SEND_FLAGS {
    QUIC_SEND_FLAG_NONE = 0,
} QUIC_SEND_FLAGS;

typedef enum QUIC_RECEIVE_FLAGS {
    QUIC_RECEIVE_FLAG_NONE = 0,
    QUIC_RECEIVE_FLAG_FIN = 1,  // the peer's last bytes on this stream
} QUIC_RECEIVE_FLAGS;

typedef enum QUIC_STREAM_FLAGS {
    QUIC_STREAM_FLAG_NONE = 0,
    QUIC_STREAM_FLAG_UNIDIRECTIONAL = 1,
} QUIC_STREAM_FLAGS;

// Flag sets combine with | and & and keep their type.
#define KS_QUIC_FLAG_OPERATORS(T)            \
    inline constexpr T operator|(T a, T b) { \
        return T(uint32_t(a) | uint32_t(b)); \
    }                                        \
    inline constexpr T operator&(T a, T b) { \
        return T(uint32_t(a) & uint32_t(b)); \
    }                                        \
    inline T& operator|=(T& a, T b) {        \
        return a = a | b;                    \
    }
KS_QUIC_FLAG_OPERATORS(QUIC_CREDENTIAL_FLAGS)
KS_QUIC_FLAG_OPERATORS(QUIC_CONNECTION_SHUTDOWN_FLAGS)
KS_QUIC_FLAG_OPERATORS(QUIC_STREAM_OPEN_FLAGS)
KS_QUIC_FLAG_OPERATORS(QUIC_STREAM_START_FLAGS)
KS_QUIC_FLAG_OPERATORS(QUIC_STREAM_SHUTDOWN_FLAGS)
KS_QUIC_FLAG_OPERATORS(QUIC_SEND_FLAGS)
#undef KS_QUIC_FLAG_OPERATORS

// ---- listener events -------------------------------------------------------------------------

typedef enum QUIC_LISTENER_EVENT_TYPE {
    QUIC_LISTENER_EVENT_NEW_CONNECTION = 0,
} QUIC_LISTENER_EVENT_TYPE;

// A handler that accepts the connection sets its callback handler and its configuration
// (ConnectionSetConfiguration) and returns success; a failure status refuses it.
typedef struct QUIC_LISTENER_EVENT {
    QUIC_LISTENER_EVENT_TYPE Type;
    union {
        struct {
            const QUIC_ADDR* RemoteAddress;
            HQUIC Connection;
        } NEW_CONNECTION;
    };
} QUIC_LISTENER_EVENT;

// ---- connection events -----------------------------------------------------------------------

typedef enum QUIC_CONNECTION_EVENT_TYPE {
    QUIC_CONNECTION_EVENT_CONNECTED = 0,
    QUIC_CONNECTION_EVENT_SHUTDOWN_INITIATED_BY_TRANSPORT = 1,
    QUIC_CONNECTION_EVENT_SHUTDOWN_INITIATED_BY_PEER = 2,
    QUIC_CONNECTION_EVENT_SHUTDOWN_COMPLETE = 3,
    QUIC_CONNECTION_EVENT_PEER_STREAM_STARTED = 6,
    QUIC_CONNECTION_EVENT_DATAGRAM_RECEIVED = 12,
} QUIC_CONNECTION_EVENT_TYPE;

typedef struct QUIC_CONNECTION_EVENT {
    QUIC_CONNECTION_EVENT_TYPE Type;
    union {
        struct {
            uint8_t NegotiatedAlpnLength;
            const uint8_t* NegotiatedAlpn;
        } CONNECTED;
        struct {
            QUIC_STATUS Status;     // why the endpoint ended the connection
            QUIC_UINT62 ErrorCode;  // the transport error code sent or received
        } SHUTDOWN_INITIATED_BY_TRANSPORT;
        struct {
            QUIC_UINT62 ErrorCode;  // the application's error code of the peer's close
        } SHUTDOWN_INITIATED_BY_PEER;
        struct {
            BOOLEAN HandshakeCompleted;
            BOOLEAN PeerAcknowledgedShutdown;
            BOOLEAN AppCloseInProgress;  // delivered from inside ConnectionClose
        } SHUTDOWN_COMPLETE;
        struct {
            HQUIC Stream;
            uint32_t Flags;  // QUIC_STREAM_FLAGS
        } PEER_STREAM_STARTED;
        struct {
            const QUIC_BUFFER* Buffer;
            uint32_t Flags;
        } DATAGRAM_RECEIVED;
    };
} QUIC_CONNECTION_EVENT;

// ---- stream events ---------------------------------------------------------------------------

typedef enum QUIC_STREAM_EVENT_TYPE {
    QUIC_STREAM_EVENT_RECEIVE = 1,
    QUIC_STREAM_EVENT_SEND_COMPLETE = 2,
    QUIC_STREAM_EVENT_PEER_SEND_SHUTDOWN = 3,
    QUIC_STREAM_EVENT_PEER_SEND_ABORTED = 4,
    QUIC_STREAM_EVENT_PEER_RECEIVE_ABORTED = 5,
    QUIC_STREAM_EVENT_SHUTDOWN_COMPLETE = 7,
} QUIC_STREAM_EVENT_TYPE;

typedef struct QUIC_STREAM_EVENT {
    QUIC_STREAM_EVENT_TYPE Type;
    union {
        // Every byte handed over counts as consumed when the handler returns.
        struct {
            uint64_t AbsoluteOffset;
            uint64_t TotalBufferLength;
            const QUIC_BUFFER* Buffers;
            uint32_t BufferCount;
            uint32_t Flags;  // QUIC_RECEIVE_FLAGS
        } RECEIVE;
        // The buffer of one StreamSend is no longer referenced; Canceled when its bytes will
        // never be delivered (stream or connection aborted).
        struct {
            BOOLEAN Canceled;
            void* ClientContext;
        } SEND_COMPLETE;
        struct {
            QUIC_UINT62 ErrorCode;
        } PEER_SEND_ABORTED;
        struct {
            QUIC_UINT62 ErrorCode;
        } PEER_RECEIVE_ABORTED;
        struct {
            BOOLEAN ConnectionShutdown;  // the stream ended because its connection did
            BOOLEAN AppCloseInProgress;  // delivered from inside StreamClose
        } SHUTDOWN_COMPLETE;
    };
} QUIC_STREAM_EVENT;

typedef QUIC_STATUS (*QUIC_LISTENER_CALLBACK_HANDLER)(HQUIC Listener, void* Context,
                                                      QUIC_LISTENER_EVENT* Event);
typedef QUIC_STATUS (*QUIC_CONNECTION_CALLBACK_HANDLER)(HQUIC Connection, void* Context,
                                                        QUIC_CONNECTION_EVENT* Event);
typedef QUIC_STATUS (*QUIC_STREAM_CALLBACK_HANDLER)(HQUIC Stream, void* Context, QUIC_STREAM_EVENT* Event);

// ---- the function table ----------------------------------------------------------------------

typedef struct QUIC_API_TABLE {
    // Replaces the handler and context of a listener, connection or stream.
    void (*SetCallbackHandler)(HQUIC Handle, void* Handler, void* Context);
    QUIC_STATUS (*SetParam)(HQUIC Handle, uint32_t Param, uint32_t BufferLength, const void* Buffer);
    // BufferLength in: capacity; out: the size of the value (also on QUIC_STATUS_BUFFER_TOO_SMALL).
    QUIC_STATUS (*GetParam)(HQUIC Handle, uint32_t Param, uint32_t* BufferLength, void* Buffer);

    QUIC_STATUS (*RegistrationOpen)(const QUIC_REGISTRATION_CONFIG* Config, HQUIC* Registration);
    // Does not wait: connections that are still open stay usable until they are closed.
    void (*RegistrationClose)(HQUIC Registration);
    // Shuts down every connection opened on the registration or accepted by its listeners.
    void (*RegistrationShutdown)(HQUIC Registration, QUIC_CONNECTION_SHUTDOWN_FLAGS Flags,
                                 QUIC_UINT62 ErrorCode);

    QUIC_STATUS (*ConfigurationOpen)
    (HQUIC Registration, const QUIC_BUFFER* AlpnBuffers, uint32_t AlpnBufferCount,
     const QUIC_SETTINGS* Settings, uint32_t SettingsSize, void* Context, HQUIC* Configuration);
    void (*ConfigurationClose)(HQUIC Configuration);
    QUIC_STATUS (*ConfigurationLoadCredential)(HQUIC Configuration, const QUIC_CREDENTIAL_CONFIG* CredConfig);

    QUIC_STATUS (*ListenerOpen)
    (HQUIC Registration, QUIC_LISTENER_CALLBACK_HANDLER Handler, void* Context, HQUIC* Listener);
    void (*ListenerClose)(HQUIC Listener);
    // An unspecified address (family 0) listens on every local IPv6 and IPv4 address.
    QUIC_STATUS (*ListenerStart)
    (HQUIC Listener, const QUIC_BUFFER* AlpnBuffers, uint32_t AlpnBufferCount, const QUIC_ADDR* LocalAddress);

    QUIC_STATUS (*ConnectionOpen)
    (HQUIC Registration, QUIC_CONNECTION_CALLBACK_HANDLER Handler, void* Context, HQUIC* Connection);
    void (*ConnectionClose)(HQUIC Connection);
    void (*ConnectionShutdown)(HQUIC Connection, QUIC_CONNECTION_SHUTDOWN_FLAGS Flags, QUIC_UINT62 ErrorCode);
    // ServerName is a host name or an address literal; it is resolved before the call returns.
    QUIC_STATUS (*ConnectionStart)
    (HQUIC Connection, HQUIC Configuration, QUIC_ADDRESS_FAMILY Family, const char* ServerName,
     uint16_t ServerPort);
    QUIC_STATUS (*ConnectionSetConfiguration)(HQUIC Connection, HQUIC Configuration);

    QUIC_STATUS (*StreamOpen)
    (HQUIC Connection, QUIC_STREAM_OPEN_FLAGS Flags, QUIC_STREAM_CALLBACK_HANDLER Handler, void* Context,
     HQUIC* Stream);
    void (*StreamClose)(HQUIC Stream);
    QUIC_STATUS (*StreamStart)(HQUIC Stream, QUIC_STREAM_START_FLAGS Flags);
    QUIC_STATUS (*StreamShutdown)(HQUIC Stream, QUIC_STREAM_SHUTDOWN_FLAGS Flags, QUIC_UINT62 ErrorCode);
    // The bytes are copied before the call returns; SEND_COMPLETE follows with ClientSendContext.
    QUIC_STATUS (*StreamSend)
    (HQUIC Stream, const QUIC_BUFFER* Buffers, uint32_t BufferCount, QUIC_SEND_FLAGS Flags,
     void* ClientSendContext);
} QUIC_API_TABLE;

#define QUIC_API_VERSION_2 2u

// Fills *QuicApi with the process-wide table; the table is never released. Only version 2.
QUIC_STATUS MsQuicOpenVersion(uint32_t Version, const void** QuicApi);
