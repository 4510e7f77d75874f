// The function table: argument checks on the caller's thread, the work on the engine thread.
#include <netdb.h>

#include <cstring>

#include "common/Core/Logging.h"
#include "protocols/quic/Engine.h"

namespace ksquic {

namespace {

// Each entry point of the table reaches the engine through this. Call runs the given body on the
// engine thread and returns the body's status, so the objects' fields are changed there and need
// no lock here.
Engine& E() {
    return Engine::Get();
}

// Turns a handle into its object, or into nullptr when the handle is null or of another kind. A
// ListenerClose given a connection handle therefore does nothing. The kind is read from the object
// itself on the caller's thread, so the handle must not have been freed yet.
template <typename T>
T* As(HQUIC h, Kind k) {
    return h && h->kind == k ? static_cast<T*>(h) : nullptr;
}

// Works on a handle of whatever kind: the handler is kept untyped, so it must have the callback
// type that belongs to the handle's kind. Handler and context are set in one body on the engine
// thread, so code running there finds the old pair or the new one, not a mixture.
void SetCallbackHandler(HQUIC handle, void* handler, void* context) {
    if (!handle)
        return;
    E().Call([=] {
        handle->handler = handler;
        handle->context = context;
        return QUIC_STATUS_SUCCESS;
    });
}

// Values are copied out of the caller's buffer and checked for size here; whether the connection
// may still take them is decided on the engine thread, where its state is kept.
QUIC_STATUS SetParam(HQUIC handle, uint32_t param, uint32_t length, const void* buffer) {
    Connection* c = As<Connection>(handle, Kind::Connection);
    if (!c || !buffer)
        return QUIC_STATUS_INVALID_PARAMETER;
    switch (param) {
        case QUIC_PARAM_CONN_DATAGRAM_RECEIVE_ENABLED: {
            if (length != sizeof(BOOLEAN))
                return QUIC_STATUS_INVALID_PARAMETER;
            BOOLEAN on = *static_cast<const BOOLEAN*>(buffer);
            return E().Call([=] {
                // Offered in the transport parameters, so only before the handshake starts.
                if (c->conn || c->state == ConnState::Done)
                    return QUIC_STATUS_INVALID_STATE;
                c->datagramReceive = on != 0;
                return QUIC_STATUS_SUCCESS;
            });
        }
        // The address that StartClient is to bind to. ConnectionStart also takes the family for
        // name resolution from it.
        case QUIC_PARAM_CONN_LOCAL_ADDRESS: {
            if (length < sizeof(sockaddr_in))
                return QUIC_STATUS_INVALID_PARAMETER;
            QUIC_ADDR addr{};
            // At most sizeof addr bytes are read, however long the caller says the buffer is; a
            // shorter address leaves the rest zero.
            std::memcpy(&addr, buffer, std::min<size_t>(length, sizeof addr));
            if (addr.Ip.sa_family != AF_INET && addr.Ip.sa_family != AF_INET6)
                return QUIC_STATUS_INVALID_PARAMETER;
            // The first length check only guarantees room for an IPv4 address. An IPv6 family with
            // a length of 16 passes that one and is refused here, since sockaddr_in6 takes 28
            // bytes.
            if (addr.Ip.sa_family == AF_INET6 && length < sizeof(sockaddr_in6))
                return QUIC_STATUS_INVALID_PARAMETER;
            return E().Call([=] {
                // Only a client connection that has not started can choose its address; an
                // accepted one already came in through a listener.
                if (c->state != ConnState::Idle || c->server)
                    return QUIC_STATUS_INVALID_STATE;
                c->localAddress = addr;
                c->localAddressSet = true;
                return QUIC_STATUS_SUCCESS;
            });
        }
        default:
            return QUIC_STATUS_NOT_SUPPORTED;
    }
}

// Reports the needed size in *length even on failure, which lets a caller ask first and fetch
// second. For an 11-byte value, a call with a null buffer gives 11 and BUFFER_TOO_SMALL, and a
// second call with 11 bytes of room gets the value.
QUIC_STATUS CopyOut(const void* value, uint32_t size, uint32_t* length, void* buffer) {
    // Read before the next line overwrites it: the same variable carries the capacity in and the
    // size out.
    uint32_t capacity = *length;
    *length = size;
    if (!buffer || capacity < size)
        return QUIC_STATUS_BUFFER_TOO_SMALL;
    std::memcpy(buffer, value, size);
    return QUIC_STATUS_SUCCESS;
}

// The results are written to the caller's length and buffer from the engine thread. The status
// comes back only after the body has run, so both are filled in by the time this returns.
QUIC_STATUS GetParam(HQUIC handle, uint32_t param, uint32_t* length, void* buffer) {
    Connection* c = As<Connection>(handle, Kind::Connection);
    if (!c || !length)
        return QUIC_STATUS_INVALID_PARAMETER;
    return E().Call([=] {
        switch (param) {
            case QUIC_PARAM_CONN_DATAGRAM_RECEIVE_ENABLED: {
                BOOLEAN on = c->datagramReceive;
                return CopyOut(&on, sizeof on, length, buffer);
            }
            // The address of the socket in use, not the one asked for with SetParam, so there is
            // none until the connection has a binding. The size reported is that of the whole
            // QUIC_ADDR, for IPv4 as well.
            case QUIC_PARAM_CONN_LOCAL_ADDRESS: {
                if (!c->binding)
                    return QUIC_STATUS_INVALID_STATE;
                QUIC_ADDR addr{};
                std::memcpy(&addr, &c->binding->local, std::min<size_t>(c->binding->localLen, sizeof addr));
                return CopyOut(&addr, sizeof addr, length, buffer);
            }
            // Before the handshake completes it is not yet known whether the peer has a
            // certificate, hence INVALID_STATE first and NOT_FOUND only afterwards. The name is
            // copied by its length, without a terminating zero.
            case QUIC_PARAM_CONN_PEER_CERTIFICATE_COMMON_NAME:
                if (!c->handshakeCompleted)
                    return QUIC_STATUS_INVALID_STATE;
                if (!c->peerHasCertificate)
                    return QUIC_STATUS_NOT_FOUND;
                return CopyOut(c->peerCommonName.data(), uint32_t(c->peerCommonName.size()), length, buffer);
            default:
                return QUIC_STATUS_NOT_SUPPORTED;
        }
    });
}

QUIC_STATUS RegistrationOpen(const QUIC_REGISTRATION_CONFIG* config, HQUIC* out) {
    if (!out)
        return QUIC_STATUS_INVALID_PARAMETER;
    // A missing config or a missing name gives an empty name.
    std::string name = config && config->AppName ? config->AppName : "";
    return E().Call(
        [&] {
            auto* r = new Registration;
            r->appName = name;
            *out = r;
            return QUIC_STATUS_SUCCESS;
        },
        true);
}

// Shuts down every connection of the registration with the same error code. Listeners are left as
// they are, and the flags are ignored.
void RegistrationShutdown(HQUIC handle, QUIC_CONNECTION_SHUTDOWN_FLAGS, QUIC_UINT62 errorCode) {
    Registration* r = As<Registration>(handle, Kind::Registration);
    if (!r)
        return;
    E().Call([=] {
        // Loops over a copy, so that a connection leaving the set during its shutdown cannot
        // invalidate the iteration.
        std::vector<Connection*> all(r->connections.begin(), r->connections.end());
        for (Connection* c : all)
            ShutdownConnection(c, errorCode, false);
        return QUIC_STATUS_SUCCESS;
    });
}

// Gives up the application's reference. Connections and listeners need not be closed first: the
// destructor of the registration clears their pointers to it.
void RegistrationClose(HQUIC handle) {
    Registration* r = As<Registration>(handle, Kind::Registration);
    if (!r)
        return;
    E().Call([=] {
        r->appClosed = true;
        r->Release();
        return QUIC_STATUS_SUCCESS;
    });
}

// Takes exactly one protocol name. The registration is only checked for its kind; the new
// configuration stores no link to it.
QUIC_STATUS ConfigurationOpen(HQUIC registration, const QUIC_BUFFER* alpns, uint32_t alpnCount,
                              const QUIC_SETTINGS* settings, uint32_t settingsSize, void* context,
                              HQUIC* out) {
    Registration* r = As<Registration>(registration, Kind::Registration);
    if (!r || !out || !alpns || alpnCount == 0 || (settings && settingsSize < sizeof(QUIC_SETTINGS)))
        return QUIC_STATUS_INVALID_PARAMETER;
    if (alpnCount != 1)
        return QUIC_STATUS_NOT_SUPPORTED;
    // A protocol name travels in TLS behind a one-byte length, so 1 to 255 bytes are possible.
    if (alpns[0].Length == 0 || alpns[0].Length > 255 || !alpns[0].Buffer)
        return QUIC_STATUS_INVALID_PARAMETER;
    Settings s;
    if (settings) {
        // Only fields flagged in IsSet are taken over; the others keep the defaults of Settings.
        // An idle timeout of 0 with its flag set is thus a real 0, while without the flag it is
        // ignored.
        if (settings->IsSet.IdleTimeoutMs)
            s.idleTimeoutMs = settings->IdleTimeoutMs;
        if (settings->IsSet.KeepAliveIntervalMs)
            s.keepAliveIntervalMs = settings->KeepAliveIntervalMs;
        if (settings->IsSet.PeerBidiStreamCount)
            s.peerBidiStreamCount = settings->PeerBidiStreamCount;
        if (settings->IsSet.PeerUnidiStreamCount)
            s.peerUnidiStreamCount = settings->PeerUnidiStreamCount;
        if (settings->IsSet.PacingEnabled)
            s.pacing = settings->PacingEnabled != 0;
    }
    std::string alpn(reinterpret_cast<const char*>(alpns[0].Buffer), alpns[0].Length);
    return E().Call([&] {
        auto* cfg = new Configuration;
        cfg->alpn = alpn;
        cfg->settings = s;
        cfg->context = context;
        *out = cfg;
        return QUIC_STATUS_SUCCESS;
    });
}

void ConfigurationClose(HQUIC handle) {
    Configuration* cfg = As<Configuration>(handle, Kind::Configuration);
    if (!cfg)
        return;
    E().Call([=] {
        cfg->appClosed = true;
        cfg->Release();
        return QUIC_STATUS_SUCCESS;
    });
}

QUIC_STATUS ConfigurationLoadCredential(HQUIC handle, const QUIC_CREDENTIAL_CONFIG* cred) {
    Configuration* cfg = As<Configuration>(handle, Kind::Configuration);
    if (!cfg || !cred)
        return QUIC_STATUS_INVALID_PARAMETER;
    return E().Call([=] { return LoadCredential(cfg, cred); });
}

// The listener and its registration point at each other from here on, and whichever is destroyed
// first undoes the link. No socket is opened until ListenerStart.
QUIC_STATUS ListenerOpen(HQUIC registration, QUIC_LISTENER_CALLBACK_HANDLER handler, void* context,
                         HQUIC* out) {
    Registration* r = As<Registration>(registration, Kind::Registration);
    if (!r || !handler || !out)
        return QUIC_STATUS_INVALID_PARAMETER;
    return E().Call([&] {
        auto* l = new Listener;
        l->registration = r;
        r->listeners.insert(l);
        l->handler = reinterpret_cast<void*>(handler);
        l->context = context;
        *out = l;
        return QUIC_STATUS_SUCCESS;
    });
}

// Runs on the engine thread. Does nothing for a listener that never started or has already
// stopped. The binding may have other users, so it must forget this listener before the reference
// is given back.
void StopListener(Listener* l) {
    if (!l->binding)
        return;
    l->binding->listener = nullptr;
    E().ReleaseBinding(l->binding);
    l->binding = nullptr;
}

void ListenerClose(HQUIC handle) {
    Listener* l = As<Listener>(handle, Kind::Listener);
    if (!l)
        return;
    E().Call([=] {
        StopListener(l);
        l->appClosed = true;
        l->Release();
        return QUIC_STATUS_SUCCESS;
    });
}

// Without an address the family is unspecified and the port 0. For an unspecified family and port
// 4433 the listener first tries the IPv6 any-address on 4433, then the IPv4 any-address on 4433 if
// IPv6 cannot be opened.
QUIC_STATUS ListenerStart(HQUIC handle, const QUIC_BUFFER* alpns, uint32_t alpnCount,
                          const QUIC_ADDR* address) {
    Listener* l = As<Listener>(handle, Kind::Listener);
    if (!l || !alpns || alpnCount == 0)
        return QUIC_STATUS_INVALID_PARAMETER;
    if (alpnCount != 1)
        return QUIC_STATUS_NOT_SUPPORTED;
    std::string alpn(reinterpret_cast<const char*>(alpns[0].Buffer), alpns[0].Length);
    QUIC_ADDR addr{};
    if (address)
        addr = *address;
    return E().Call([=] {
        if (l->binding)
            return QUIC_STATUS_INVALID_STATE;
        // Stays in network byte order: it is copied from one socket address to another and never
        // converted.
        uint16_t port = addr.Ipv4.sin_port;  // same place in both families
        sockaddr_storage local{};
        socklen_t len;
        int family = addr.Ip.sa_family;
        if (family == AF_INET) {
            std::memcpy(&local, &addr.Ipv4, sizeof(sockaddr_in));
            len = sizeof(sockaddr_in);
        } else {
            // Unspecified: the IPv6 any-address, which also takes IPv4 (dual stack).
            auto* a6 = reinterpret_cast<sockaddr_in6*>(&local);
            if (family == AF_INET6)
                *a6 = addr.Ipv6;
            a6->sin6_family = AF_INET6;
            a6->sin6_port = port;
            len = sizeof(sockaddr_in6);
            family = AF_INET6;
        }
        QUIC_STATUS status = QUIC_STATUS_SUCCESS;
        // A socket already bound to this address is shared with one more reference, which
        // StopListener gives back; otherwise a new one starts with a single reference.
        Binding* b = E().FindListeningBinding(reinterpret_cast<sockaddr*>(&local), len);
        if (b) {
            ++b->refs;
        } else {
            b = E().OpenBinding(reinterpret_cast<sockaddr*>(&local), len, family, &status);
            // Tests the family the caller gave, since the local variable has become AF_INET6 by
            // now. A caller who named IPv6 gets no fallback. Neither does a port in use: IPv6
            // works then, and listening on IPv4 alone would hide the conflict.
            if (!b && addr.Ip.sa_family == AF_UNSPEC && status != QUIC_STATUS_ADDRESS_IN_USE) {
                // No IPv6 here: listen on IPv4 alone.
                sockaddr_in v4{};
                v4.sin_family = AF_INET;
                v4.sin_port = port;
                b = E().OpenBinding(reinterpret_cast<sockaddr*>(&v4), sizeof v4, AF_INET, &status);
            }
            if (!b)
                return status;
            b->refs = 1;
        }
        b->listener = l;
        l->binding = b;
        l->alpn = alpn;
        return QUIC_STATUS_SUCCESS;
    });
}

QUIC_STATUS ConnectionOpen(HQUIC registration, QUIC_CONNECTION_CALLBACK_HANDLER handler, void* context,
                           HQUIC* out) {
    Registration* r = As<Registration>(registration, Kind::Registration);
    if (!r || !handler || !out)
        return QUIC_STATUS_INVALID_PARAMETER;
    return E().Call([&] {
        auto* c = new Connection;
        c->registration = r;
        r->connections.insert(c);
        c->handler = reinterpret_cast<void*>(handler);
        c->context = context;
        *out = c;
        return QUIC_STATUS_SUCCESS;
    });
}

void ConnectionClose(HQUIC handle) {
    Connection* c = As<Connection>(handle, Kind::Connection);
    if (!c)
        return;
    E().Call([=] {
        CloseConnection(c);
        return QUIC_STATUS_SUCCESS;
    });
}

void ConnectionShutdown(HQUIC handle, QUIC_CONNECTION_SHUTDOWN_FLAGS, QUIC_UINT62 errorCode) {
    Connection* c = As<Connection>(handle, Kind::Connection);
    if (!c)
        return;
    E().Call([=] {
        ShutdownConnection(c, errorCode, false);
        return QUIC_STATUS_SUCCESS;
    });
}

// Runs in three steps: state check on the engine thread, name resolution on the caller's thread,
// then the start on the engine thread. The call therefore blocks for as long as the resolver
// takes.
QUIC_STATUS ConnectionStart(HQUIC handle, HQUIC configuration, QUIC_ADDRESS_FAMILY family,
                            const char* serverName, uint16_t port) {
    Connection* c = As<Connection>(handle, Kind::Connection);
    Configuration* cfg = As<Configuration>(configuration, Kind::Configuration);
    if (!c || !cfg || !serverName || port == 0 ||
        (family != QUIC_ADDRESS_FAMILY_UNSPEC && family != QUIC_ADDRESS_FAMILY_INET &&
         family != QUIC_ADDRESS_FAMILY_INET6))
        return QUIC_STATUS_INVALID_PARAMETER;
    // Captured by reference and possibly replaced in the body below: with a local IPv4 address
    // set, a request for IPv6 still resolves to IPv4.
    int wanted = family;
    QUIC_STATUS status = E().Call([&] {
        if (c->server || c->state != ConnState::Idle || c->shutdownStarted)
            return QUIC_STATUS_INVALID_STATE;
        if (!cfg->credentialLoaded || !cfg->client)
            return QUIC_STATUS_INVALID_PARAMETER;
        // A connection bound to a local address must reach the peer in that address's family.
        if (c->localAddressSet)
            wanted = c->localAddress.Ip.sa_family;
        return QUIC_STATUS_SUCCESS;
    });
    if (QUIC_FAILED(status))
        return status;
    // Name resolution may take a while: it runs on the caller's thread, not the engine's.
    addrinfo hints{};
    hints.ai_family = wanted;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* result = nullptr;
    // Room for the longest port, "65535", and its terminating zero.
    char service[8];
    snprintf(service, sizeof service, "%u", unsigned(port));
    if (getaddrinfo(serverName, service, &hints, &result) != 0 || !result) {
        ORV_LOGGER(log);
        log.Error("getaddrinfo(%s): no address", serverName);
        return QUIC_STATUS_UNREACHABLE;
    }
    // Only the first address found is used; the others are not tried if it does not answer. It is
    // copied because freeaddrinfo releases the list.
    sockaddr_storage remote{};
    socklen_t remoteLen = result->ai_addrlen;
    std::memcpy(&remote, result->ai_addr, remoteLen);
    freeaddrinfo(result);
    std::string name = serverName;
    return E().Call([&] {
        // Checked again because the engine went on running during the resolution: a
        // ConnectionShutdown or a second ConnectionStart may have come in between.
        if (c->state != ConnState::Idle || c->shutdownStarted)
            return QUIC_STATUS_INVALID_STATE;
        c->serverName = name;
        return StartClient(c, cfg, reinterpret_cast<sockaddr*>(&remote), remoteLen);
    });
}

QUIC_STATUS ConnectionSetConfiguration(HQUIC handle, HQUIC configuration) {
    Connection* c = As<Connection>(handle, Kind::Connection);
    Configuration* cfg = As<Configuration>(configuration, Kind::Configuration);
    if (!c || !cfg)
        return QUIC_STATUS_INVALID_PARAMETER;
    return E().Call([=] {
        // Accepted connections take their credential while the listener offers them.
        if (!c->server || c->conn || c->configuration)
            return QUIC_STATUS_INVALID_STATE;
        // The configuration must hold a server credential, the opposite of what ConnectionStart
        // asks for.
        if (!cfg->credentialLoaded || cfg->client)
            return QUIC_STATUS_INVALID_PARAMETER;
        // The connection's own reference, so that the application may close the configuration
        // while the connection still uses it.
        cfg->AddRef();
        c->configuration = cfg;
        return QUIC_STATUS_SUCCESS;
    });
}

// Opening with any flag is refused, so no unidirectional stream can be asked for here.
QUIC_STATUS StreamOpen(HQUIC connection, QUIC_STREAM_OPEN_FLAGS flags, QUIC_STREAM_CALLBACK_HANDLER handler,
                       void* context, HQUIC* out) {
    Connection* c = As<Connection>(connection, Kind::Connection);
    if (!c || !handler || !out)
        return QUIC_STATUS_INVALID_PARAMETER;
    if (flags != QUIC_STREAM_OPEN_FLAG_NONE)
        return QUIC_STATUS_NOT_SUPPORTED;
    return E().Call([&] {
        if (c->shutdownStarted || c->finalized)
            return QUIC_STATUS_ABORTED;
        auto* s = new Stream;
        s->connection = c;
        // The stream holds its connection, whose memory must last as long as the stream points to
        // it.
        c->AddRef();
        s->handler = reinterpret_cast<void*>(handler);
        s->context = context;
        *out = s;
        return QUIC_STATUS_SUCCESS;
    });
}

void StreamClose(HQUIC handle) {
    Stream* s = As<Stream>(handle, Kind::Stream);
    if (!s)
        return;
    E().Call([=] {
        CloseStream(s);
        return QUIC_STATUS_SUCCESS;
    });
}

// IMMEDIATE is accepted but makes no difference: StartStream is not told of it.
QUIC_STATUS StreamStart(HQUIC handle, QUIC_STREAM_START_FLAGS flags) {
    Stream* s = As<Stream>(handle, Kind::Stream);
    if (!s)
        return QUIC_STATUS_INVALID_PARAMETER;
    if (flags != QUIC_STREAM_START_FLAG_NONE && flags != QUIC_STREAM_START_FLAG_IMMEDIATE)
        return QUIC_STATUS_NOT_SUPPORTED;
    return E().Call([=] { return StartStream(s); });
}

QUIC_STATUS StreamShutdown(HQUIC handle, QUIC_STREAM_SHUTDOWN_FLAGS flags, QUIC_UINT62 errorCode) {
    Stream* s = As<Stream>(handle, Kind::Stream);
    if (!s)
        return QUIC_STATUS_INVALID_PARAMETER;
    return E().Call([=] { return ShutdownStream(s, flags, errorCode); });
}

// Gathers the buffers into one block and queues that on the stream. Buffers of 3, 0 and 5 bytes
// become one block of 8; the empty one may have a null pointer. A send without any bytes is
// refused, as is any send flag, so the end of the stream cannot be signalled along with data.
QUIC_STATUS StreamSend(HQUIC handle, const QUIC_BUFFER* buffers, uint32_t count, QUIC_SEND_FLAGS flags,
                       void* context) {
    Stream* s = As<Stream>(handle, Kind::Stream);
    if (!s || (count > 0 && !buffers))
        return QUIC_STATUS_INVALID_PARAMETER;
    if (flags != QUIC_SEND_FLAG_NONE)
        return QUIC_STATUS_NOT_SUPPORTED;
    size_t total = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (buffers[i].Length > 0 && !buffers[i].Buffer)
            return QUIC_STATUS_INVALID_PARAMETER;
        total += buffers[i].Length;
    }
    if (total == 0)
        return QUIC_STATUS_INVALID_PARAMETER;
    // Our own copy: it lives until the peer has acknowledged it.
    std::vector<uint8_t> data;
    data.reserve(total);
    for (uint32_t i = 0; i < count; ++i)
        data.insert(data.end(), buffers[i].Buffer, buffers[i].Buffer + buffers[i].Length);
    // The block is moved, not copied again. Capturing by reference is sound because Call returns
    // only after the body has run.
    return E().Call([&] { return SendOnStream(s, std::move(data), context); });
}

// The entries are matched to the fields of QUIC_API_TABLE by position. Several share a signature,
// such as the close functions, so two of them swapped would still compile and act on the wrong
// kind of handle.
const QUIC_API_TABLE kTable = {
    SetCallbackHandler,
    SetParam,
    GetParam,
    RegistrationOpen,
    RegistrationClose,
    RegistrationShutdown,
    ConfigurationOpen,
    ConfigurationClose,
    ConfigurationLoadCredential,
    ListenerOpen,
    ListenerClose,
    ListenerStart,
    ConnectionOpen,
    ConnectionClose,
    ConnectionShutdown,
    ConnectionStart,
    ConnectionSetConfiguration,
    StreamOpen,
    StreamClose,
    StreamStart,
    StreamShutdown,
    StreamSend,
};

}  // namespace

// Connections and listeners can outlive their registration; clearing their pointers keeps them
// from reaching into freed memory later.
Registration::~Registration() {
    for (Connection* c : connections)
        c->registration = nullptr;
    for (Listener* l : listeners)
        l->registration = nullptr;
}

// The pointer is null when the registration went first; otherwise the listener must leave the set,
// or the registration's destructor would write to a freed listener.
Listener::~Listener() {
    if (registration)
        registration->listeners.erase(this);
}

}  // namespace ksquic

// Hands out the one constant table, the same for each caller. The output is cleared before the
// version and engine checks, so after a refusal the caller holds null rather than an old pointer.
QUIC_STATUS MsQuicOpenVersion(uint32_t version, const void** api) {
    if (!api)
        return QUIC_STATUS_INVALID_PARAMETER;
    *api = nullptr;
    if (version != QUIC_API_VERSION_2)
        return QUIC_STATUS_NOT_SUPPORTED;
    if (!ksquic::EngineAvailable())
        return QUIC_STATUS_NOT_SUPPORTED;
    *api = &ksquic::kTable;
    return QUIC_STATUS_SUCCESS;
}
