// Connections and streams over the QUIC library. Library callbacks never call the
// application: they queue events (Engine::Defer) that run once the library call has returned,
// so that a handler may call back into the endpoint.
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "common/Core/Logging.h"
#include "common/Core/Utils.h"
#include "protocols/quic/Engine.h"

namespace ksquic {

namespace {

constexpr uint64_t kStreamWindow = 1 << 20;          // initial per-stream receive window
constexpr uint64_t kConnectionWindow = 4 << 20;      // initial connection receive window
constexpr uint64_t kMaxStreamWindow = 16 << 20;      // auto-tuning limit per stream
constexpr uint64_t kMaxConnectionWindow = 24 << 20;  // auto-tuning limit per connection
constexpr uint64_t kSendBufferIdeal = 4 << 20;       // unacknowledged bytes before sends wait for acks
// Durations passed to ngtcp2 are in nanoseconds, so this comes to ten seconds.
constexpr uint64_t kHandshakeTimeout = 10 * NGTCP2_SECONDS;
// Caps the packets in one batch and also sizes the shared output buffer in WritePackets, so both
// change together.
constexpr size_t kMaxPacketsPerWrite = 64;
constexpr uint64_t kMaxDatagramFrame = 65535;

Engine& E() {
    return Engine::Get();
}

// The user pointer handed to the callbacks is the Connection given as last argument to
// ngtcp2_conn_client_new or ngtcp2_conn_server_new in CreateLibConnection.
Connection* Conn(void* user) {
    return static_cast<Connection*>(user);
}

void Random(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) {
    orvandel::Core::RandomBytes(dest, len);
}

// Supplies another id under which the peer may address us. The id goes both into the binding's
// map, which leads from id to connection, and into the connection's own list, from which Finalize
// later removes the map entries. Leaving out the list would keep a dangling pointer in the map.
int GetNewConnectionId(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* user) {
    Connection* c = Conn(user);
    cid->datalen = cidlen;
    orvandel::Core::RandomBytes(cid->data, cidlen);
    orvandel::Core::RandomBytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    std::string key(reinterpret_cast<const char*>(cid->data), cidlen);
    c->binding->byCid[key] = c;
    c->cids.push_back(key);
    return 0;
}

int RemoveConnectionId(ngtcp2_conn*, const ngtcp2_cid* cid, void* user) {
    Connection* c = Conn(user);
    std::string key(reinterpret_cast<const char*>(cid->data), cid->datalen);
    // Registering an id overwrites whatever the map held for it, so the entry may by now belong to
    // another connection. It is erased only while it still points to this one.
    auto it = c->binding->byCid.find(key);
    if (it != c->binding->byCid.end() && it->second == c)
        c->binding->byCid.erase(it);
    c->cids.erase(std::remove(c->cids.begin(), c->cids.end(), key), c->cids.end());
    return 0;
}

// Holds a reference on the stream until the event has been delivered, so the stream survives a
// close in between. The fill function runs at delivery time, not now; whatever it captures must
// therefore be captured by value.
void QueueStreamEvent(Stream* s, std::function<void(QUIC_STREAM_EVENT&)> fill) {
    s->AddRef();
    E().Defer([s, fill] {
        QUIC_STREAM_EVENT ev;
        std::memset(&ev, 0, sizeof ev);
        fill(ev);
        DeliverStreamEvent(s, &ev);
        s->Release();
    });
}

void QueueSendComplete(Stream* s, void* context, bool canceled) {
    QueueStreamEvent(s, [context, canceled](QUIC_STREAM_EVENT& ev) {
        ev.Type = QUIC_STREAM_EVENT_SEND_COMPLETE;
        ev.SEND_COMPLETE.Canceled = canceled;
        ev.SEND_COMPLETE.ClientContext = context;
    });
}

// Completes sends in order while the bytes not yet acknowledged stay within the send buffer:
// the caller's buffer was copied, so it is free as soon as we are willing to take more.
void CompleteSends(Stream* s) {
    // Takes the sends in queue order and stops at the first that does not fit. With nothing
    // acknowledged, a 3 MiB send completes at once; a 2 MiB send after it ends at 5 MiB and waits
    // until 1 MiB is acknowledged, when exactly 4 MiB remain outstanding.
    for (SendRequest& r : s->sends) {
        if (r.completed)
            continue;
        // The first test keeps the unsigned subtraction from wrapping when the acknowledged offset
        // is already past the end of this send.
        if (r.end > s->ackedOffset && r.end - s->ackedOffset > kSendBufferIdeal)
            break;
        r.completed = true;
        QueueSendComplete(s, r.context, false);
    }
    // Completed does not mean disposable: ngtcp2 keeps pointers to stream data for retransmission,
    // so a request and its bytes stay queued until acknowledged up to their end.
    while (!s->sends.empty() && s->sends.front().completed && s->sends.front().end <= s->ackedOffset)
        s->sends.pop_front();
}

// Drops the whole send queue, reporting as canceled only those sends the application has not yet
// seen completed, so no context is reported twice.
void CancelSends(Stream* s) {
    for (SendRequest& r : s->sends) {
        if (!r.completed)
            QueueSendComplete(s, r.context, true);
        // A request that starts below writtenOffset has bytes the library may still point to.
        // Moving it to the retired list keeps its heap buffer at the same address until
        // DetachStream clears that list.
        if (s->inTransport && r.end - r.data.size() < s->writtenOffset)
            s->retired.push_back(std::move(r));
    }
    s->sends.clear();
    // Marks everything queued as written, leaving no gap for WritePackets to fill. This has to
    // follow the loop, which still compares against the old offset.
    s->writtenOffset = s->queuedEnd;
}

void QueueStreamShutdownComplete(Stream* s, bool connectionShutdown) {
    if (s->shutdownComplete)
        return;
    // Set before anything is queued, so the several paths that end a stream produce one completion
    // between them. CancelSends then queues its SEND_COMPLETE events ahead of the
    // SHUTDOWN_COMPLETE event.
    s->shutdownComplete = true;
    s->sendClosed = s->recvClosed = true;
    CancelSends(s);
    QueueStreamEvent(s, [connectionShutdown](QUIC_STREAM_EVENT& ev) {
        ev.Type = QUIC_STREAM_EVENT_SHUTDOWN_COMPLETE;
        ev.SHUTDOWN_COMPLETE.ConnectionShutdown = connectionShutdown;
    });
}

// The QUIC library answers a peer's STOP_SENDING by resetting our side on its own and has no
// callback for it; we learn of it when the stream refuses our data or closes while our side
// was still open.
void PeerStoppedReading(Connection* c, Stream* s, uint64_t code) {
    // If our sending side is already closed, by our own abort or by an earlier refusal, there is
    // nothing left to cancel and the application gets no second notice.
    if (s->shutdownComplete || s->sendClosed)
        return;
    s->sendClosed = true;
    CancelSends(s);
    QueueStreamEvent(s, [code](QUIC_STREAM_EVENT& ev) {
        ev.Type = QUIC_STREAM_EVENT_PEER_RECEIVE_ABORTED;
        ev.PEER_RECEIVE_ABORTED.ErrorCode = code;
    });
}

// Prefers the pointer attached to the stream when it was opened and falls back to a lookup by id.
// The result is null when the stream is unknown or already detached, and callers have to check for
// that.
Stream* StreamOf(Connection* c, int64_t id, void* streamUser) {
    if (streamUser)
        return static_cast<Stream*>(streamUser);
    auto it = c->streams.find(id);
    return it == c->streams.end() ? nullptr : it->second;
}

// The stream leaves the QUIC library: drop the library's reference.
void DetachStream(Connection* c, Stream* s) {
    if (!s->inTransport)
        return;
    // The flag makes a second call return early, so the library's reference is dropped once even
    // if both OnStreamClose and Finalize get here.
    s->inTransport = false;
    s->retired.clear();  // the library holds nothing of the stream any more
    c->streams.erase(s->id);
    // The release is deferred because callers still use the stream after or around this call, and
    // the last release would destroy it under them.
    E().Defer([s] { s->Release(); });
}

// The state changes at once, so code running before the event already sees a connected connection.
// The peer's certificate is read before CONNECTED is queued. The ALPN pointer in the event refers
// to the connection's own string, which the extra reference keeps alive until the handler returns.
int OnHandshakeCompleted(ngtcp2_conn*, void* user) {
    Connection* c = Conn(user);
    c->handshakeCompleted = true;
    c->state = ConnState::Connected;
    ReadPeerCertificate(c);
    c->AddRef();
    E().Defer([c] {
        QUIC_CONNECTION_EVENT ev;
        std::memset(&ev, 0, sizeof ev);
        ev.Type = QUIC_CONNECTION_EVENT_CONNECTED;
        ev.CONNECTED.NegotiatedAlpnLength = uint8_t(c->negotiatedAlpn.size());
        ev.CONNECTED.NegotiatedAlpn = reinterpret_cast<const uint8_t*>(c->negotiatedAlpn.data());
        DeliverConnectionEvent(c, &ev);
        c->Release();
    });
    return 0;
}

int OnStreamOpen(ngtcp2_conn* conn, int64_t id, void* user) {
    Connection* c = Conn(user);
    auto* s = new Stream;  // the application's reference, dropped by its StreamClose
    s->connection = c;
    // Owned by the stream and given back in its destructor, so a connection cannot go away before
    // its streams.
    c->AddRef();
    s->id = id;
    s->remote = true;
    s->unidirectional = !ngtcp2_is_bidi_stream(id);
    // A unidirectional stream opened by the peer carries data only towards us, so our sending side
    // counts as closed from the start.
    if (s->unidirectional)
        s->sendClosed = true;
    s->inTransport = true;
    s->AddRef();  // the library's reference
    c->streams[id] = s;
    // Later callbacks for this stream then receive the Stream pointer directly, and StreamOf needs
    // no lookup.
    ngtcp2_conn_set_stream_user_data(conn, id, s);
    c->AddRef();
    s->AddRef();
    E().Defer([c, s] {
        QUIC_CONNECTION_EVENT ev;
        std::memset(&ev, 0, sizeof ev);
        ev.Type = QUIC_CONNECTION_EVENT_PEER_STREAM_STARTED;
        ev.PEER_STREAM_STARTED.Stream = s;
        ev.PEER_STREAM_STARTED.Flags =
            s->unidirectional ? QUIC_STREAM_FLAG_UNIDIRECTIONAL : QUIC_STREAM_FLAG_NONE;
        DeliverConnectionEvent(c, &ev);
        // A handler accepts the stream by installing a stream handler during the event. One that
        // closed the stream itself has already dropped the application's reference, and closing it
        // again here would release it twice.
        if (!s->handler && !s->appClosed) {
            // Nobody took the stream: refuse it.
            ShutdownStream(s, QUIC_STREAM_SHUTDOWN_FLAG_ABORT | QUIC_STREAM_SHUTDOWN_FLAG_IMMEDIATE, 0);
            CloseStream(s);
        }
        s->Release();
        c->Release();
    });
    return 0;
}

int OnRecvStreamData(ngtcp2_conn* conn, uint32_t flags, int64_t id, uint64_t offset, const uint8_t* data,
                     size_t len, void* user, void* streamUser) {
    Connection* c = Conn(user);
    Stream* s = StreamOf(c, id, streamUser);
    // Bytes that nobody will read still used up flow control credit. It is returned immediately;
    // otherwise the connection window would shrink with each discarded piece and finally stall the
    // other streams.
    if (!s || s->shutdownComplete) {
        ngtcp2_conn_extend_max_stream_offset(conn, id, len);
        ngtcp2_conn_extend_max_offset(conn, len);
        return 0;
    }
    bool fin = flags & NGTCP2_STREAM_DATA_FLAG_FIN;
    if (len > 0) {
        // The library's data pointer is valid only during the callback, so the bytes are copied.
        // Sharing the copy lets the queued closure be copied without duplicating the data.
        auto bytes = std::make_shared<std::vector<uint8_t>>(data, data + len);
        // Keeps the stream until delivery, and through it the connection, which is why the
        // connection needs no reference of its own here.
        s->AddRef();
        E().Defer([c, s, bytes, offset, fin] {
            // Describes the copied bytes from this stack frame, so a handler may use the buffer
            // only until it returns.
            QUIC_BUFFER buffer{uint32_t(bytes->size()), bytes->data()};
            QUIC_STREAM_EVENT ev;
            std::memset(&ev, 0, sizeof ev);
            ev.Type = QUIC_STREAM_EVENT_RECEIVE;
            ev.RECEIVE.AbsoluteOffset = offset;
            ev.RECEIVE.TotalBufferLength = bytes->size();
            ev.RECEIVE.Buffers = &buffer;
            ev.RECEIVE.BufferCount = 1;
            ev.RECEIVE.Flags = fin ? QUIC_RECEIVE_FLAG_FIN : QUIC_RECEIVE_FLAG_NONE;
            DeliverStreamEvent(s, &ev);
            // Every byte handed over is consumed: give the peer the credit back.
            if (c->conn && c->state != ConnState::Closing && c->state != ConnState::Done) {
                // If the stream has left the library in the meantime, only the connection-wide
                // credit is returned. The credit counts all the bytes, whatever the handler did
                // with them, and reaches the peer in a later packet, hence MarkDirty.
                if (s->inTransport)
                    ngtcp2_conn_extend_max_stream_offset(c->conn, s->id, bytes->size());
                ngtcp2_conn_extend_max_offset(c->conn, bytes->size());
                E().MarkDirty(c);
            }
            s->Release();
        });
    }
    // The end of the stream may come with the last bytes or alone. With data, the RECEIVE event
    // carrying the FIN flag is queued first and PEER_SEND_SHUTDOWN after it; without data, only
    // the latter is queued.
    if (fin) {
        s->recvClosed = true;
        QueueStreamEvent(s, [](QUIC_STREAM_EVENT& ev) { ev.Type = QUIC_STREAM_EVENT_PEER_SEND_SHUTDOWN; });
    }
    return 0;
}

int OnAckedStreamData(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* user, void* streamUser) {
    Stream* s = StreamOf(Conn(user), id, streamUser);
    if (!s)
        return 0;
    // The library reports acknowledged ranges in order, so the end of the range is the new
    // acknowledged offset: offset 1000 with length 500 gives 1500. Moving it forward may let
    // waiting sends complete and frees buffers in CompleteSends.
    s->ackedOffset = std::max(s->ackedOffset, offset + len);
    CompleteSends(s);
    return 0;
}

// The order matters: a stop by the peer is reported first, along with the canceled sends, then the
// shutdown of the stream, and only then is the library's reference given up. The error code counts
// only if the flag says one was set; otherwise 0 is reported.
int OnStreamClose(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t code, void* user, void* streamUser) {
    Connection* c = Conn(user);
    Stream* s = StreamOf(c, id, streamUser);
    if (!s)
        return 0;
    // We never finish our side ourselves: if it is still open, the peer stopped it.
    if (!s->sendClosed && !s->unidirectional)
        PeerStoppedReading(c, s, (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) ? code : 0);
    QueueStreamShutdownComplete(s, false);
    DetachStream(c, s);
    return 0;
}

// A reset ends only the receiving direction; on a bidirectional stream the application can go on
// sending. A reset arriving after the receiving side has ended is ignored.
int OnStreamReset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t code, void* user, void* streamUser) {
    Stream* s = StreamOf(Conn(user), id, streamUser);
    if (!s || s->shutdownComplete || s->recvClosed)
        return 0;
    s->recvClosed = true;
    QueueStreamEvent(s, [code](QUIC_STREAM_EVENT& ev) {
        ev.Type = QUIC_STREAM_EVENT_PEER_SEND_ABORTED;
        ev.PEER_SEND_ABORTED.ErrorCode = code;
    });
    return 0;
}

int OnRecvDatagram(ngtcp2_conn*, uint32_t, const uint8_t* data, size_t len, void* user) {
    Connection* c = Conn(user);
    // Matches FillSettings, which advertises a datagram size of 0 in this case, so a peer should
    // not be sending any.
    if (!c->datagramReceive)
        return 0;
    auto bytes = std::make_shared<std::vector<uint8_t>>(data, data + len);
    c->AddRef();
    E().Defer([c, bytes] {
        QUIC_BUFFER buffer{uint32_t(bytes->size()), bytes->data()};
        QUIC_CONNECTION_EVENT ev;
        std::memset(&ev, 0, sizeof ev);
        ev.Type = QUIC_CONNECTION_EVENT_DATAGRAM_RECEIVED;
        ev.DATAGRAM_RECEIVED.Buffer = &buffer;
        DeliverConnectionEvent(c, &ev);
        c->Release();
    });
    return 0;
}

// The peer has raised its stream limit. Streams are not opened from inside the callback; the next
// WritePackets calls TryPendingStarts, which retries the ones that were blocked.
int OnExtendMaxLocalStreams(ngtcp2_conn*, uint64_t, void* user) {
    E().MarkDirty(Conn(user));
    return 0;
}

// Combines ngtcp2's ready-made crypto helpers with this file's own callbacks for ids, streams and
// datagrams. The structure is zeroed first, so callbacks that are not set stay null.
ngtcp2_callbacks MakeCallbacks(bool server) {
    ngtcp2_callbacks cb;
    std::memset(&cb, 0, sizeof cb);
    // The roles differ at the start of the handshake: a server derives its Initial keys from the
    // client's first packet, while a client sends first and may be answered with a Retry.
    if (server) {
        cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    } else {
        cb.client_initial = ngtcp2_crypto_client_initial_cb;
        cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    }
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = Random;
    cb.get_new_connection_id = GetNewConnectionId;
    cb.remove_connection_id = RemoveConnectionId;
    cb.handshake_completed = OnHandshakeCompleted;
    cb.stream_open = OnStreamOpen;
    cb.recv_stream_data = OnRecvStreamData;
    cb.acked_stream_data_offset = OnAckedStreamData;
    cb.stream_close = OnStreamClose;
    cb.stream_reset = OnStreamReset;
    cb.recv_datagram = OnRecvDatagram;
    cb.extend_max_local_streams_bidi = OnExtendMaxLocalStreams;
    cb.extend_max_local_streams_uni = OnExtendMaxLocalStreams;
    return cb;
}

// Fills in the local settings and the transport parameters announced to the peer. The
// configuration must already be set on the connection, since the stream counts and the idle
// timeout come from it.
void FillSettings(Connection* c, ngtcp2_settings* settings, ngtcp2_transport_params* params) {
    const Settings& cfg = c->configuration->settings;
    ngtcp2_settings_default(settings);
    // Has to come from the same clock as the timestamps passed to later library calls, because the
    // library computes its timers from the differences.
    settings->initial_ts = E().Now();
    settings->max_window = kMaxConnectionWindow;
    settings->max_stream_window = kMaxStreamWindow;
    settings->handshake_timeout = kHandshakeTimeout;
    ngtcp2_transport_params_default(params);
    // These limits bound what the peer may send to us, for bidirectional streams opened by either
    // side and for unidirectional ones. The peer announces its own limits for our sends.
    params->initial_max_stream_data_bidi_local = kStreamWindow;
    params->initial_max_stream_data_bidi_remote = kStreamWindow;
    params->initial_max_stream_data_uni = kStreamWindow;
    params->initial_max_data = kConnectionWindow;
    params->initial_max_streams_bidi = cfg.peerBidiStreamCount;
    params->initial_max_streams_uni = cfg.peerUnidiStreamCount;
    // Converts milliseconds to the library's nanoseconds: 30000 becomes 30,000,000,000. A value of
    // 0 means no idle timeout.
    params->max_idle_timeout = cfg.idleTimeoutMs * NGTCP2_MILLISECONDS;
    params->max_datagram_frame_size = c->datagramReceive ? kMaxDatagramFrame : 0;
}

// Builds a path that only points to the addresses and copies neither, so the binding and the
// remote address must outlive its use. The const_cast serves only to fit the library's pointer
// type.
ngtcp2_path PathOf(Connection* c, const sockaddr_storage* remote, socklen_t remoteLen) {
    ngtcp2_path path;
    std::memset(&path, 0, sizeof path);
    path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&c->binding->local);
    path.local.addrlen = c->binding->localLen;
    path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(const_cast<sockaddr_storage*>(remote));
    path.remote.addrlen = remoteLen;
    return path;
}

// Translates a local library error into the status given to the application. A TLS failure is
// split by its alert, so a failed ALPN negotiation can be told from other handshake failures.
QUIC_STATUS StatusOfLibError(int liberr, uint8_t alert) {
    switch (liberr) {
        case NGTCP2_ERR_IDLE_CLOSE:
            return QUIC_STATUS_CONNECTION_IDLE;
        case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
            return QUIC_STATUS_CONNECTION_TIMEOUT;
        case NGTCP2_ERR_NOMEM:
            return QUIC_STATUS_OUT_OF_MEMORY;
        case NGTCP2_ERR_CRYPTO:
            return alert == 120 ? QUIC_STATUS_ALPN_NEG_FAILURE : QUIC_STATUS_HANDSHAKE_FAILURE;
        default:
            return QUIC_STATUS_PROTOCOL_ERROR;
    }
}

// QUIC carries TLS alerts as 0x100 plus the alert number. Alert 120 arrives as 0x178 and is tested
// first, because the mask below would match it too; alert 40 arrives as 0x128, is masked to 0x100
// and becomes a handshake failure.
QUIC_STATUS StatusOfPeerTransportError(uint64_t code) {
    if (code == (NGTCP2_CRYPTO_ERROR | 120))
        return QUIC_STATUS_ALPN_NEG_FAILURE;
    if ((code & ~uint64_t(0xff)) == NGTCP2_CRYPTO_ERROR)
        return QUIC_STATUS_HANDSHAKE_FAILURE;
    if (code == NGTCP2_CONNECTION_REFUSED)
        return QUIC_STATUS_CONNECTION_REFUSED;
    return QUIC_STATUS_ABORTED;
}

// Drops the QUIC library's connection and everything that hangs on it.
void Finalize(Connection* c) {
    if (c->finalized)
        return;
    c->finalized = true;
    c->state = ConnState::Done;
    // DetachStream erases from the connection's stream map, so the loop runs over a copy;
    // iterating over the map itself would invalidate the iterator.
    std::vector<Stream*> streams;
    for (auto& kv : c->streams)
        streams.push_back(kv.second);
    for (Stream* s : streams)
        DetachStream(c, s);
    // Streams that were never opened still hold the pending list's reference, which is given back
    // here.
    for (Stream* s : c->pendingStarts)
        E().Defer([s] { s->Release(); });
    c->pendingStarts.clear();
    if (c->conn) {
        ngtcp2_conn_del(c->conn);
        c->conn = nullptr;
    }
    if (c->tls) {
        gnutls_deinit(c->tls);
        c->tls = nullptr;
    }
    if (c->binding) {
        // The ids must leave the map before the binding is released, since the binding may not
        // exist afterwards. Only entries still pointing to this connection are removed.
        for (const std::string& key : c->cids) {
            auto it = c->binding->byCid.find(key);
            if (it != c->binding->byCid.end() && it->second == c)
                c->binding->byCid.erase(it);
        }
        c->cids.clear();
        E().ReleaseBinding(c->binding);
        c->binding = nullptr;
    }
    E().Untrack(c);
}

// Ends every stream and tells the application that the connection is over.
void QueueShutdownComplete(Connection* c) {
    if (c->shutdownComplete)
        return;
    c->shutdownComplete = true;
    // Streams waiting to be opened are included: they too owe the application a completion. These
    // events are queued before the connection's own, so the connection is reported last.
    std::vector<Stream*> streams;
    for (auto& kv : c->streams)
        streams.push_back(kv.second);
    for (Stream* s : c->pendingStarts)
        streams.push_back(s);
    for (Stream* s : streams)
        QueueStreamShutdownComplete(s, true);
    c->AddRef();
    // Both flags are captured now, so the event describes the connection as it was when the
    // shutdown was decided, not when the event runs.
    bool handshake = c->handshakeCompleted;
    bool acked = c->peerCloseAcknowledged;
    E().Defer([c, handshake, acked] {
        QUIC_CONNECTION_EVENT ev;
        std::memset(&ev, 0, sizeof ev);
        ev.Type = QUIC_CONNECTION_EVENT_SHUTDOWN_COMPLETE;
        ev.SHUTDOWN_COMPLETE.HandshakeCompleted = handshake;
        ev.SHUTDOWN_COMPLETE.PeerAcknowledgedShutdown = acked;
        DeliverConnectionEvent(c, &ev);
        c->Release();
    });
}

// Enters the closing (or draining) period. With a close reason a CONNECTION_CLOSE goes out and
// is repeated to packets that still arrive; without one the connection ends silently.
void EnterClosing(Connection* c, const ngtcp2_connection_close_error* ccerr) {
    if (!c->conn || c->state == ConnState::Closing || c->state == ConnState::Done)
        return;
    uint64_t pto = ngtcp2_conn_get_pto(c->conn);
    // A connection that has received the peer's close is draining and must not send anything, not
    // even a close of its own.
    if (ccerr && !ngtcp2_conn_is_in_draining_period(c->conn)) {
        std::vector<uint8_t> buf(NGTCP2_MAX_UDP_PAYLOAD_SIZE * 2);
        ngtcp2_path_storage ps;
        ngtcp2_path_storage_zero(&ps);
        ngtcp2_pkt_info pi;
        ngtcp2_ssize n = ngtcp2_conn_write_connection_close(c->conn, &ps.path, &pi, buf.data(), buf.size(),
                                                            ccerr, E().Now());
        if (n > 0) {
            buf.resize(size_t(n));
            // Kept so that ReadPacket can repeat it. If nothing could be written the packet stays
            // empty, and arriving packets then get no answer.
            c->closePacket = std::move(buf);
            E().SendPackets(c->binding, reinterpret_cast<const sockaddr*>(&c->remote), c->remoteLen,
                            c->closePacket.data(), c->closePacket.size(), c->closePacket.size());
        }
    }
    c->state = ConnState::Closing;
    // The library's connection is not deleted here; HandleExpiry calls Finalize once the deadline
    // passes. With a close reason that is three probe timeouts, so 300 ms for a PTO of 100 ms. A
    // silent end is due immediately.
    c->closingDeadline = ccerr ? E().Now() + 3 * pto : E().Now();
}

// Tells the application on the event thread that the transport ended the connection; the
// connection is kept alive until the event is delivered.
void DeferTransportShutdownEvent(Connection* c, QUIC_STATUS status, uint64_t code) {
    c->AddRef();
    E().Defer([c, status, code] {
        QUIC_CONNECTION_EVENT ev;
        std::memset(&ev, 0, sizeof ev);
        ev.Type = QUIC_CONNECTION_EVENT_SHUTDOWN_INITIATED_BY_TRANSPORT;
        ev.SHUTDOWN_INITIATED_BY_TRANSPORT.Status = status;
        ev.SHUTDOWN_INITIATED_BY_TRANSPORT.ErrorCode = code;
        DeliverConnectionEvent(c, &ev);
        c->Release();
    });
}

void TransportShutdown(Connection* c, int liberr) {
    // Only the first cause of a shutdown is reported; later errors on the same connection are
    // dropped here.
    if (c->shutdownStarted)
        return;
    c->shutdownStarted = true;
    uint8_t alert = c->conn ? ngtcp2_conn_get_tls_alert(c->conn) : 0;
    QUIC_STATUS status = StatusOfLibError(liberr, alert);
    uint64_t code = 0;
    // For these errors no CONNECTION_CLOSE is sent. The application still gets the matching error
    // code, since the close error is filled in either way.
    bool silent = liberr == NGTCP2_ERR_IDLE_CLOSE || liberr == NGTCP2_ERR_HANDSHAKE_TIMEOUT ||
                  liberr == NGTCP2_ERR_DROP_CONN || liberr == NGTCP2_ERR_RETRY;
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    if (liberr == NGTCP2_ERR_CRYPTO)
        ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, alert, nullptr, 0);
    else
        ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
    code = ccerr.error_code;
    EnterClosing(c, silent ? nullptr : &ccerr);
    // The cause is queued before QueueShutdownComplete adds the stream completions and the final
    // event, so the handler learns why before it learns that all is over.
    DeferTransportShutdownEvent(c, status, code);
    QueueShutdownComplete(c);
}

// Handles a close received from the peer. An application close becomes SHUTDOWN_INITIATED_BY_PEER
// with the peer's code; a transport close becomes the transport event with a translated status. We
// send nothing in return.
void PeerClosed(Connection* c) {
    // Our own shutdown is already under way and its events are queued, so only the state still has
    // to change.
    if (c->shutdownStarted) {
        EnterClosing(c, nullptr);
        return;
    }
    c->shutdownStarted = true;
    c->peerCloseAcknowledged = true;
    ngtcp2_connection_close_error ccerr;
    ngtcp2_conn_get_connection_close_error(c->conn, &ccerr);
    EnterClosing(c, nullptr);
    uint64_t code = ccerr.error_code;
    if (ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
        c->AddRef();
        E().Defer([c, code] {
            QUIC_CONNECTION_EVENT ev;
            std::memset(&ev, 0, sizeof ev);
            ev.Type = QUIC_CONNECTION_EVENT_SHUTDOWN_INITIATED_BY_PEER;
            ev.SHUTDOWN_INITIATED_BY_PEER.ErrorCode = code;
            DeliverConnectionEvent(c, &ev);
            c->Release();
        });
    } else {
        DeferTransportShutdownEvent(c, StatusOfPeerTransportError(code), code);
    }
    QueueShutdownComplete(c);
}

// NGTCP2_ERR_DRAINING means that the peer's CONNECTION_CLOSE has arrived; it is how the library
// reports a remote close. Other errors are failures on our side of the connection.
void OnLibError(Connection* c, int rv) {
    if (rv == NGTCP2_ERR_DRAINING)
        PeerClosed(c);
    else
        TransportShutdown(c, rv);
}

// Creates the library connection for either role and attaches TLS to it. Here dcid is the peer's
// id and scid is ours. A server must pass originalDcid, which is dereferenced; a client may pass
// null. On failure the library connection is gone again, but the ids and the binding remain for
// the caller to clean up with Finalize.
bool CreateLibConnection(Connection* c, const ngtcp2_cid* dcid, const ngtcp2_cid* scid, uint32_t version,
                         const ngtcp2_cid* originalDcid, const char* serverName) {
    ngtcp2_settings settings;
    ngtcp2_transport_params params;
    FillSettings(c, &settings, &params);
    ngtcp2_callbacks cb = MakeCallbacks(c->server);
    ngtcp2_path path = PathOf(c, &c->remote, c->remoteLen);
    int rv;
    if (c->server) {
        // The client compares this with the destination id of its first packet, so it must be the
        // id the client chose and not the one we generated.
        params.original_dcid = *originalDcid;
        params.stateless_reset_token_present = 1;
        orvandel::Core::RandomBytes(params.stateless_reset_token, sizeof params.stateless_reset_token);
        rv =
            ngtcp2_conn_server_new(&c->conn, dcid, scid, &path, version, &cb, &settings, &params, nullptr, c);
    } else {
        rv =
            ngtcp2_conn_client_new(&c->conn, dcid, scid, &path, version, &cb, &settings, &params, nullptr, c);
    }
    ORV_LOGGER(log);
    if (rv != 0) {
        log.Error("ngtcp2_conn_%s_new: %s", c->server ? "server" : "client", ngtcp2_strerror(rv));
        c->conn = nullptr;
        return false;
    }
    if (!SetUpTls(c, serverName)) {
        ngtcp2_conn_del(c->conn);
        c->conn = nullptr;
        return false;
    }
    if (c->configuration->settings.keepAliveIntervalMs > 0)
        ngtcp2_conn_set_keep_alive_timeout(
            c->conn, uint64_t(c->configuration->settings.keepAliveIntervalMs) * NGTCP2_MILLISECONDS);
    return true;
}

// For ids that do not come through GetNewConnectionId: our first source id and, on a server, the
// id the client picked. Both the map and the list are updated, as Finalize relies on the list.
void RegisterCid(Connection* c, const uint8_t* data, size_t len) {
    std::string key(reinterpret_cast<const char*>(data), len);
    c->binding->byCid[key] = c;
    c->cids.push_back(key);
}

// Opens waiting streams in the order they were started. Runs from StartStream and at the beginning
// of each WritePackets that gets past its state checks.
void TryPendingStarts(Connection* c) {
    while (!c->pendingStarts.empty() && c->conn) {
        Stream* s = c->pendingStarts.front();
        // The stream was shut down or closed while it waited. It is never opened, and the list's
        // reference is dropped.
        if (s->shutdownComplete || s->appClosed) {
            c->pendingStarts.pop_front();
            E().Defer([s] { s->Release(); });
            continue;
        }
        int64_t id;
        int rv = s->unidirectional ? ngtcp2_conn_open_uni_stream(c->conn, &id, s)
                                   : ngtcp2_conn_open_bidi_stream(c->conn, &id, s);
        // The peer allows no more streams for now. The stream stays at the front, keeping its
        // place until OnExtendMaxLocalStreams causes another attempt.
        if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED)
            return;
        c->pendingStarts.pop_front();
        if (rv != 0) {
            // The stream cannot be opened at all, so its sends are canceled and the application is
            // told that it is finished.
            QueueStreamShutdownComplete(s, false);
            E().Defer([s] { s->Release(); });
            continue;
        }
        // The pending list's reference becomes the library's.
        s->id = id;
        s->inTransport = true;
        // From here on inTransport stands for the started state; SendOnStream accepts either flag,
        // so sends are possible before and after opening.
        s->startRequested = false;
        c->streams[id] = s;
    }
}

}  // namespace

// Sets up a client connection without waiting for the handshake: success means only that it has
// begun, and the outcome arrives as an event. The server name must already be set on the
// connection.
QUIC_STATUS StartClient(Connection* c, Configuration* cfg, const sockaddr* remote, socklen_t remoteLen) {
    QUIC_STATUS status;
    std::memcpy(&c->remote, remote, remoteLen);
    c->remoteLen = remoteLen;
    sockaddr_storage local{};
    socklen_t localLen;
    int family = remote->sa_family;
    if (c->localAddressSet) {
        if (c->localAddress.Ip.sa_family != family)
            return QUIC_STATUS_UNREACHABLE;
        localLen = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        std::memcpy(&local, &c->localAddress, localLen);
    } else {
        // Without a chosen local address the address and port stay zero, which leaves both to the
        // operating system.
        local.ss_family = sa_family_t(family);
        localLen = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    }
    Binding* b = E().OpenBinding(reinterpret_cast<sockaddr*>(&local), localLen, family, &status);
    if (!b)
        return status;
    // The binding is newly opened for this connection alone, so it starts with one reference;
    // Finalize gives it back through ReleaseBinding.
    b->refs = 1;
    c->binding = b;
    cfg->AddRef();
    c->configuration = cfg;
    ngtcp2_cid dcid, scid;
    // A client invents the destination id of its first packet. It must be unpredictable and at
    // least 8 bytes long; the server replaces it with an id of its own.
    dcid.datalen = 18;
    orvandel::Core::RandomBytes(dcid.data, dcid.datalen);
    scid.datalen = kCidLength;
    orvandel::Core::RandomBytes(scid.data, scid.datalen);
    // Registered before the library connection exists, so replies to the first packet can be
    // matched, and a failure below is undone by Finalize.
    RegisterCid(c, scid.data, scid.datalen);
    if (!CreateLibConnection(c, &dcid, &scid, NGTCP2_PROTO_VER_V1, nullptr, c->serverName.c_str())) {
        Finalize(c);
        return QUIC_STATUS_INTERNAL_ERROR;
    }
    c->state = ConnState::Handshaking;
    E().Track(c);
    // Nothing has been sent yet; the first packet of the handshake is produced by the write this
    // asks for.
    E().MarkDirty(c);
    return QUIC_STATUS_SUCCESS;
}

// Creates a connection for a client's first packet, offers it to the listener's handler and, if
// accepted, processes that same packet. The binding must have a listener. Returns false if the
// connection was refused or could not be set up.
bool AcceptServer(Binding* b, const sockaddr_storage& from, socklen_t fromLen, const uint8_t* data,
                  size_t len, const ngtcp2_pkt_hd& hd) {
    Listener* l = b->listener;
    auto* c = new Connection;
    c->server = true;
    c->registration = l->registration;
    if (c->registration)
        c->registration->connections.insert(c);
    c->binding = b;
    // The binding is shared with the listener and possibly with other accepted connections, so a
    // reference is added instead of set.
    ++b->refs;
    std::memcpy(&c->remote, &from, fromLen);
    c->remoteLen = fromLen;
    c->state = ConnState::Handshaking;

    QUIC_LISTENER_EVENT ev;
    std::memset(&ev, 0, sizeof ev);
    ev.Type = QUIC_LISTENER_EVENT_NEW_CONNECTION;
    ev.NEW_CONNECTION.Connection = c;
    ev.NEW_CONNECTION.RemoteAddress = reinterpret_cast<const QUIC_ADDR*>(&c->remote);
    QUIC_STATUS status = QUIC_STATUS_NOT_SUPPORTED;
    c->AddRef();  // the handler may close the handle at once
    if (l->handler && !l->appClosed)
        status = reinterpret_cast<QUIC_LISTENER_CALLBACK_HANDLER>(l->handler)(l, l->context, &ev);
    // Accepting takes more than a success status: during the callback the handler must also have
    // given the connection a server configuration with loaded credentials, and must not have
    // closed it.
    bool usable = QUIC_SUCCEEDED(status) && c->configuration && c->configuration->credentialLoaded &&
                  !c->configuration->client && !c->appClosed;
    if (usable) {
        ngtcp2_cid scid;
        scid.datalen = kCidLength;
        orvandel::Core::RandomBytes(scid.data, scid.datalen);
        RegisterCid(c, scid.data, scid.datalen);
        // Until the client has seen our id it keeps addressing packets to the one it picked
        // itself, so repeated first packets must also lead to this connection.
        RegisterCid(c, hd.dcid.data, hd.dcid.datalen);
        usable = CreateLibConnection(c, &hd.scid, &scid, hd.version, &hd.dcid, nullptr);
    }
    if (!usable) {
        // Refused: the handle is the endpoint's again and goes without a word to the peer.
        c->shutdownStarted = c->shutdownComplete = true;
        // If the handler already closed the connection, CloseConnection has dropped the
        // application's reference. Otherwise it is dropped here, in addition to the one taken
        // before the callback.
        bool appHeld = !c->appClosed;
        c->appClosed = true;
        Finalize(c);
        if (appHeld)
            c->Release();
        c->Release();
        return false;
    }
    E().Track(c);
    // The packet that caused the connection still has to be read by the library, which begins the
    // handshake with it.
    ReadPacket(c, from, fromLen, data, len);
    c->Release();
    return true;
}

void ReadPacket(Connection* c, const sockaddr_storage& from, socklen_t fromLen, const uint8_t* data,
                size_t len) {
    // While closing, a packet is not processed but answered with the stored close packet, in case
    // the peer missed the first one. A silent close has stored none and stays quiet.
    if (c->state == ConnState::Closing) {
        if (!c->closePacket.empty())
            E().SendPackets(c->binding, reinterpret_cast<const sockaddr*>(&c->remote), c->remoteLen,
                            c->closePacket.data(), c->closePacket.size(), c->closePacket.size());
        return;
    }
    if (!c->conn || c->state == ConnState::Done)
        return;
    // Uses the packet's actual source address, not the stored remote one, so the library can
    // notice when the peer's address changes.
    ngtcp2_path path = PathOf(c, &from, fromLen);
    ngtcp2_pkt_info pi;
    std::memset(&pi, 0, sizeof pi);
    int rv = ngtcp2_conn_read_pkt(c->conn, &path, &pi, data, len, E().Now());
    if (rv != 0) {
        // Only this packet is unusable; the connection carries on unaffected.
        if (rv == NGTCP2_ERR_DISCARD_PKT)
            return;
        OnLibError(c, rv);
        return;
    }
    E().MarkDirty(c);
}

// Opens waiting streams, then fills packets with stream data and whatever else the library wants
// to send, collecting them into batches. It ends when the library has nothing more to send, when
// an error shuts the connection down, or when pacing calls for a pause.
void WritePackets(Connection* c) {
    if (!c->conn || c->state == ConnState::Closing || c->state == ConnState::Done)
        return;
    TryPendingStarts(c);
    size_t maxPacket = ngtcp2_conn_get_path_max_tx_udp_payload_size(c->conn);
    size_t quantum = ngtcp2_conn_get_send_quantum(c->conn);
    // A send quantum of 12000 bytes with packets of 1200 allows 10 packets. A quantum smaller than
    // one packet divides to 0 and is raised to 1, so progress is always possible.
    size_t maxPackets = std::max<size_t>(1, std::min(kMaxPacketsPerWrite, quantum / maxPacket));
    if (!c->configuration->settings.pacing)
        maxPackets = kMaxPacketsPerWrite;
    // Reused by later calls on the same thread, so its contents mean nothing beyond one call. The
    // size leaves room for a full batch of 1500-byte packets plus 65536 bytes.
    static thread_local std::vector<uint8_t> buffer(kMaxPacketsPerWrite * 1500 + 65536);
    uint8_t* buf = buffer.data();
    size_t off = 0, count = 0, segment = 0;
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi;
    uint64_t ts = E().Now();

    // A snapshot, because library calls in the loop may close streams and change the map. The
    // pointers stay valid: DetachStream only defers the release, which cannot run until this call
    // is over.
    std::vector<Stream*> ready;
    for (auto& kv : c->streams)
        if (kv.second->HasUnsent())
            ready.push_back(kv.second);
    size_t next = 0;

    auto flush = [&] {
        if (off > 0)
            E().SendPackets(c->binding, reinterpret_cast<const sockaddr*>(ps.path.remote.addr),
                            ps.path.remote.addrlen, buf, segment, off);
        off = 0;
        count = 0;
        segment = 0;
    };

    for (;;) {
        // A stream is served until it has nothing unsent or is refused, and only then comes the
        // next. With no stream left, s is null and the loop still writes acknowledgements and
        // other control frames.
        while (next < ready.size() && !ready[next]->HasUnsent())
            ++next;
        Stream* s = next < ready.size() ? ready[next] : nullptr;
        ngtcp2_vec vec[16];
        size_t nvec = 0;
        if (s) {
            // Collects the unsent bytes in up to 16 pieces without copying. With two sends of 100
            // bytes and 150 written, the first ends at 100 and is passed over; the second starts
            // at 100, so 50 bytes are skipped and 50 offered.
            uint64_t pos = s->writtenOffset;
            for (SendRequest& r : s->sends) {
                if (r.end <= pos)
                    continue;
                uint64_t start = r.end - r.data.size();
                size_t skip = size_t(pos - start);
                vec[nvec].base = r.data.data() + skip;
                vec[nvec].len = r.data.size() - skip;
                pos = r.end;
                if (++nvec == 16)
                    break;
            }
        }
        ngtcp2_ssize written = -1;
        // The MORE flag lets the library leave a packet open so that data from further streams can
        // join it. Without a stream the packet is finished with what it has.
        uint32_t flags = s ? NGTCP2_WRITE_STREAM_FLAG_MORE : NGTCP2_WRITE_STREAM_FLAG_NONE;
        ngtcp2_ssize n = ngtcp2_conn_writev_stream(c->conn, &ps.path, &pi, buf + off, maxPacket, &written,
                                                   flags, s ? s->id : -1, vec, nvec, ts);
        if (n < 0) {
            // Not a failure: the data was taken but the packet still has room. The bytes must be
            // counted now, and the next call has to continue at the same buffer position, so off
            // stays unchanged.
            if (n == NGTCP2_ERR_WRITE_MORE) {
                s->writtenOffset += uint64_t(written);
                continue;
            }
            if (n == NGTCP2_ERR_STREAM_SHUT_WR && s)
                PeerStoppedReading(c, s, 0);
            // These concern one stream only: it is blocked by flow control, was stopped by the
            // peer, or is gone. It is passed over for this call and the packet continues with the
            // next one.
            if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
                n == NGTCP2_ERR_STREAM_NOT_FOUND) {
                ++next;
                continue;
            }
            // Packets already finished are still sent before the connection is shut down.
            flush();
            TransportShutdown(c, int(n));
            return;
        }
        if (s && written > 0)
            s->writtenOffset += uint64_t(written);
        // Zero means there is nothing to send or congestion control forbids more at present. What
        // has been collected goes out now.
        if (n == 0) {
            flush();
            if (c->configuration->settings.pacing)
                ngtcp2_conn_update_pkt_tx_time(c->conn, ts);
            return;
        }
        // Within a batch the packets have the same size, except that the last may be shorter. A
        // packet of 1350 after one of 1200 therefore starts a new batch. It is copied aside first,
        // because a batch begins at the start of the buffer.
        if (count > 0 && size_t(n) > segment) {
            // A larger packet cannot join the batch: send the batch, keep this one.
            std::vector<uint8_t> tmp(buf + off, buf + off + n);
            flush();
            std::memcpy(buf, tmp.data(), tmp.size());
        }
        if (count == 0)
            segment = size_t(n);
        off += size_t(n);
        ++count;
        // A shorter packet must be the last of its batch: sizes 1200, 1200 and 700 go out together
        // as 3100 bytes with a segment size of 1200.
        if (size_t(n) < segment)
            flush();
        // Also stops when the buffer could not hold another packet of full size. With pacing a
        // full batch ends the call, and the library's expiry time says when to continue; without
        // it the loop goes on filling the next batch.
        if (count >= maxPackets || off + maxPacket > buffer.size()) {
            flush();
            if (c->configuration->settings.pacing) {
                ngtcp2_conn_update_pkt_tx_time(c->conn, ts);
                return;
            }
        }
    }
}

// The time at which HandleExpiry is next due, with UINT64_MAX for no timer. Closing is tested
// first because the library connection still exists then, but its own timers no longer count.
uint64_t ExpiryOf(Connection* c) {
    if (c->state == ConnState::Closing)
        return c->closingDeadline;
    if (!c->conn || c->state == ConnState::Done)
        return UINT64_MAX;
    return ngtcp2_conn_get_expiry(c->conn);
}

void HandleExpiry(Connection* c) {
    // The deadline is not compared with the clock here, so the caller must wait for the time given
    // by ExpiryOf; calling earlier would cut the closing period short.
    if (c->state == ConnState::Closing) {
        Finalize(c);
        return;
    }
    if (!c->conn)
        return;
    // Handles loss detection and other timers but sends nothing itself, so a write has to follow.
    // Idle and handshake timeouts come back as errors.
    int rv = ngtcp2_conn_handle_expiry(c->conn, E().Now());
    if (rv != 0) {
        OnLibError(c, rv);
        return;
    }
    E().MarkDirty(c);
}

// Shutdown requested by the application. It gets no notice of who initiated it, only the
// completions. A connection that was never started has nothing to close on the wire and goes
// straight to them.
void ShutdownConnection(Connection* c, QUIC_UINT62 errorCode, bool silent) {
    if (c->shutdownStarted || c->finalized)
        return;
    c->shutdownStarted = true;
    if (c->conn) {
        ngtcp2_connection_close_error ccerr;
        ngtcp2_connection_close_error_default(&ccerr);
        ngtcp2_connection_close_error_set_application_error(&ccerr, errorCode, nullptr, 0);
        EnterClosing(c, silent ? nullptr : &ccerr);
    }
    QueueShutdownComplete(c);
}

void CloseConnection(Connection* c) {
    // Everything still to come for this handle is suppressed, except the shutdown notice that
    // the close itself causes, which the handler receives now with AppCloseInProgress.
    if (!c->shutdownComplete) {
        if (!c->shutdownStarted)
            ShutdownConnection(c, 0, false);
        // ShutdownConnection has also queued a completion event. That one is dropped once
        // appClosed is set below, so the handler sees only the direct call.
        c->shutdownComplete = true;
        QUIC_CONNECTION_EVENT ev;
        std::memset(&ev, 0, sizeof ev);
        ev.Type = QUIC_CONNECTION_EVENT_SHUTDOWN_COMPLETE;
        ev.SHUTDOWN_COMPLETE.HandshakeCompleted = c->handshakeCompleted;
        ev.SHUTDOWN_COMPLETE.AppCloseInProgress = 1;
        DeliverConnectionEvent(c, &ev);
    }
    // Must follow the direct delivery above, because DeliverConnectionEvent discards everything
    // once this is set.
    c->appClosed = true;
    if (c->registration) {
        c->registration->connections.erase(c);
        // Cleared so that the destructor does not touch the registration again.
        c->registration = nullptr;
    }
    // Without a library connection there is no closing period to wait for. Otherwise the cleanup
    // is left to HandleExpiry at the closing deadline.
    if (!c->conn)
        Finalize(c);
    c->Release();
}

// Success means that the start was accepted, not that the stream is open: it may wait in the
// pending list for the peer's stream limit. A stream can be started once; an id of 0 or more shows
// that it has already been opened.
QUIC_STATUS StartStream(Stream* s) {
    Connection* c = s->connection;
    if (s->startRequested || s->inTransport || s->id >= 0)
        return QUIC_STATUS_INVALID_STATE;
    if (!c->conn || c->shutdownStarted || c->state == ConnState::Closing || c->state == ConnState::Done)
        return QUIC_STATUS_ABORTED;
    s->startRequested = true;
    s->AddRef();  // held by the pending list, then by the library
    c->pendingStarts.push_back(s);
    if (c->handshakeCompleted || c->state == ConnState::Handshaking)
        TryPendingStarts(c);
    E().MarkDirty(c);
    return QUIC_STATUS_SUCCESS;
}

// Takes over the data and queues it; the result is PENDING because completion is always reported
// through a SEND_COMPLETE event. Streams the peer opened as unidirectional cannot send, and our
// own must have been started first.
QUIC_STATUS SendOnStream(Stream* s, std::vector<uint8_t>&& data, void* context) {
    if (s->unidirectional && s->remote)
        return QUIC_STATUS_INVALID_STATE;
    if (!s->startRequested && !s->inTransport && !s->remote)
        return QUIC_STATUS_INVALID_STATE;
    if (s->sendClosed || s->shutdownComplete)
        return QUIC_STATUS_ABORTED;
    SendRequest r;
    r.context = context;
    // Offsets run across the whole stream: sends of 100 and 50 bytes end at 100 and 150, and a
    // start is found as end minus size. The size has to be read before the data is moved away.
    s->queuedEnd += data.size();
    r.end = s->queuedEnd;
    r.data = std::move(data);
    s->sends.push_back(std::move(r));
    CompleteSends(s);
    E().MarkDirty(s->connection);
    return QUIC_STATUS_PENDING;
}

// Supports only aborting, in one or both directions; a request without an abort flag is refused.
// Repeating it on a finished stream succeeds without effect.
QUIC_STATUS ShutdownStream(Stream* s, uint32_t flags, QUIC_UINT62 errorCode) {
    Connection* c = s->connection;
    if ((flags & QUIC_STREAM_SHUTDOWN_FLAG_ABORT) == 0)
        return QUIC_STATUS_NOT_SUPPORTED;
    if (s->shutdownComplete)
        return QUIC_STATUS_SUCCESS;
    // Tells whether the library may still be called for this stream. If not, no close callback can
    // be expected either, so completion is queued directly below; otherwise, without the IMMEDIATE
    // flag, it comes from OnStreamClose.
    bool live = s->inTransport && c->conn && c->state != ConnState::Closing && c->state != ConnState::Done;
    if (flags & QUIC_STREAM_SHUTDOWN_FLAG_ABORT_SEND) {
        if (!s->sendClosed) {
            s->sendClosed = true;
            CancelSends(s);
            if (live)
                ngtcp2_conn_shutdown_stream_write(c->conn, s->id, errorCode);
        }
    }
    if (flags & QUIC_STREAM_SHUTDOWN_FLAG_ABORT_RECEIVE) {
        if (!s->recvClosed) {
            s->recvClosed = true;
            if (live)
                ngtcp2_conn_shutdown_stream_read(c->conn, s->id, errorCode);
        }
    }
    if (live)
        E().MarkDirty(c);
    // Not started, or both directions over and no wait for the peer wanted: done now.
    bool immediate = flags & QUIC_STREAM_SHUTDOWN_FLAG_IMMEDIATE;
    if (!live || immediate || (s->sendClosed && s->recvClosed && !s->inTransport))
        QueueStreamShutdownComplete(s, false);
    return QUIC_STATUS_SUCCESS;
}

void CloseStream(Stream* s) {
    if (!s->shutdownComplete) {
        // Aborts both directions with code 0. Should this queue a completion event, it is dropped
        // later because appClosed is set by then; the handler gets the direct call below.
        ShutdownStream(s, QUIC_STREAM_SHUTDOWN_FLAG_ABORT, 0);
        s->shutdownComplete = true;
        CancelSends(s);
        QUIC_STREAM_EVENT ev;
        std::memset(&ev, 0, sizeof ev);
        ev.Type = QUIC_STREAM_EVENT_SHUTDOWN_COMPLETE;
        ev.SHUTDOWN_COMPLETE.AppCloseInProgress = 1;
        DeliverStreamEvent(s, &ev);
    }
    s->appClosed = true;
    // Drops the application's reference only. The library and queued events may hold others, so
    // the object can live on until the stream is detached and those events have run.
    s->Release();
}

Stream::~Stream() {
    if (connection)
        connection->Release();
}

Connection::~Connection() {
    if (configuration)
        configuration->Release();
    // Still set only if the connection did not go through CloseConnection, as with one refused in
    // AcceptServer.
    if (registration)
        registration->connections.erase(this);
}

// Calls the application's handler, unless the handle is closed or has no handler; the event is
// then dropped and counts as a success. This check is what silences events still queued when a
// handle is closed.
QUIC_STATUS DeliverConnectionEvent(Connection* c, QUIC_CONNECTION_EVENT* ev) {
    if (c->appClosed || !c->handler)
        return QUIC_STATUS_SUCCESS;
    return reinterpret_cast<QUIC_CONNECTION_CALLBACK_HANDLER>(c->handler)(c, c->context, ev);
}

// The stream counterpart. The handler's result is not passed on, so callers cannot react to it.
void DeliverStreamEvent(Stream* s, QUIC_STREAM_EVENT* ev) {
    if (s->appClosed || !s->handler)
        return;
    reinterpret_cast<QUIC_STREAM_CALLBACK_HANDLER>(s->handler)(s, s->context, ev);
}

}  // namespace ksquic
