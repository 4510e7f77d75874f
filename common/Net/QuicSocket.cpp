/*
 * Turns the event-driven stream of a QUIC connection into a blocking byte socket. Events arrive on
 * the endpoint's thread: received bytes go into a buffer and post a semaphore that Read waits on,
 * and a send completion finds its waiting Write through a number passed as the send's context. One
 * lock covers the receive buffer, another the handles and the pending sends, and neither is held
 * across a call into the endpoint. Close empties the handles first, so that later calls find the
 * socket closed, and leaves the closing itself to the last Write still inside the endpoint.
 */
#include "common/Net/QuicSocket.h"

#include <algorithm>
#include <climits>
#include <vector>

#include <boost/asio/buffer.hpp>

#include "common/Core/Logging.h"
#include "common/IO/TransportImpl.h"
#include "common/Net/QuicApi.h"
#include "protocols/quic/Diagnostics.h"

namespace orvandel {
namespace Net {

QuicSocket::QuicSocket(const std::string& name) : IO::Socket(name) {}

QuicSocket::~QuicSocket() {
    Close();
}

void QuicSocket::Attach(QUIC_HANDLE* connection, QUIC_HANDLE* stream) {
    const QUIC_API_TABLE* api = QuicApi();
    if (!api)
        return;
    {
        // The handles are stored before the handlers are installed: an event may arrive at once,
        // and the Close it triggers must find them here.
        std::lock_guard<std::mutex> guard(handleLock_);
        connection_ = connection;
        stream_ = stream;
    }
    if (connection)
        api->SetCallbackHandler(connection, reinterpret_cast<void*>(&QuicSocket::ConnectionCallback), this);
    if (stream)
        api->SetCallbackHandler(stream, reinterpret_cast<void*>(&QuicSocket::StreamCallback), this);
}

int QuicSocket::Read(char* buf, size_t len, int* err) {
    if (len == 0)
        return 0;
    // Posts count chunks, not reads: one Read that took several chunks leaves posts behind, so a
    // wake may find the buffer empty and has to wait again.
    for (;;) {
        size_t unread;
        {
            std::lock_guard<std::mutex> guard(bufferLock_);
            unread = buffer_.size();
        }
        if (unread > 0 || !IsConnected())
            break;
        readSignal_.Wait();
    }
    const bool connected = IsConnected();
    size_t n = 0;
    {
        std::lock_guard<std::mutex> guard(bufferLock_);
        // Once closed, buffered bytes are given out only if drain_ is set. With 30 bytes left and
        // len 20, successive reads then return 20, 10 and -1.
        if (!connected && !(drain_ && buffer_.size() > 0)) {
            *err = IO::kNoConnection;
            return -1;
        }
        n = std::min({buffer_.size(), len, size_t(INT_MAX)});
        boost::asio::buffer_copy(boost::asio::buffer(buf, n), buffer_.data());
        buffer_.consume(n);
    }
    if (n == 0) {
        *err = connected ? IO::kTryAgain : IO::kClosedByPeer;
        return 0;
    }
    CountReceived(n);
    return int(n);
}

QUIC_HANDLE* QuicSocket::Enter(uint64_t* id, SendWait* wait) {
    std::lock_guard<std::mutex> guard(handleLock_);
    if (!stream_ || !connection_)
        return nullptr;
    // Counted under the lock that Close takes: from here on a Close parks the handles instead of
    // closing them under this write. The wait is registered before the send is made, since its
    // completion may come before StreamSend returns.
    ++inside_;
    *id = ++lastSend_;
    *wait = std::make_shared<Send>();
    sends_[*id] = *wait;
    return stream_;
}

void QuicSocket::Leave(uint64_t id) {
    QUIC_HANDLE* connection = nullptr;
    QUIC_HANDLE* stream = nullptr;
    {
        std::lock_guard<std::mutex> guard(handleLock_);
        sends_.erase(id);
        // The write that brings the count to zero takes the parked handles, and the swaps leave
        // null behind, so they are closed once. Without a Close in between both are null and
        // nothing is closed.
        if (--inside_ == 0) {
            std::swap(connection, closeConnection_);
            std::swap(stream, closeStream_);
        }
    }
    CloseHandles(connection, stream);
}

int QuicSocket::Write(const char* buf, size_t len, int* err) {
    ORV_LOGGER(log);
    if (len == 0)
        return 0;
    uint64_t id = 0;
    SendWait wait;
    QUIC_HANDLE* stream = Enter(&id, &wait);
    if (!stream) {
        *err = IO::kNoConnection;
        return -1;
    }
    if (ksquic::OnEngineThread()) {
        // The completion could only come from this very thread once the write returned.
        log.Error("Write(%lu) on the QUIC endpoint's thread refused", static_cast<unsigned long>(len));
        Leave(id);
        return -1;
    }
    // The endpoint copies the bytes before StreamSend returns: a write that times out leaves
    // nothing behind that refers to the caller's buffer.
    const uint32_t n = uint32_t(std::min(len, size_t(INT_MAX)));
    QUIC_BUFFER buffer{n, reinterpret_cast<uint8_t*>(const_cast<char*>(buf))};
    // The context is the id rather than a pointer, so a completion that comes after this write
    // gave up finds no entry instead of a dead object.
    const QUIC_STATUS status = QuicApi()->StreamSend(stream, &buffer, 1, QUIC_SEND_FLAG_NONE,
                                                     reinterpret_cast<void*>(uintptr_t(id)));
    // Every path out after Enter has to call Leave; a count left above zero would keep a later
    // Close from ever closing the handles.
    if (QUIC_FAILED(status)) {
        Leave(id);
        log.Error("StreamSend failed, 0x%08x", status);
        return -1;
    }
    const bool woken = wait->done.TimedWait(kSendTimeoutMs);
    bool taken = false;
    {
        // The completion and a close may both have come before this thread woke: the
        // completion decides, whatever the order.
        std::lock_guard<std::mutex> guard(handleLock_);
        taken = wait->taken;
    }
    Leave(id);
    if (taken) {
        CountSent(n);
        return int(n);
    }
    // A timeout, or a wake while the socket is still connected (a cancelled send), gives -1. A
    // wake on a closed socket gives 0, even if the cancellation posted before the Close did.
    if (!woken || IsConnected())
        return -1;
    *err = IO::kClosedByPeer;
    return 0;
}

bool QuicSocket::IsConnected() {
    std::lock_guard<std::mutex> guard(handleLock_);
    return connection_ && stream_;
}

void QuicSocket::Close() {
    QUIC_HANDLE* connection = nullptr;
    QUIC_HANDLE* stream = nullptr;
    std::vector<SendWait> waits;
    {
        std::lock_guard<std::mutex> guard(handleLock_);
        // Emptying the members makes IsConnected false and Enter fail before any handle is closed.
        std::swap(connection, connection_);
        std::swap(stream, stream_);
        // The null checks matter for a second Close during the same write: it holds nulls and must
        // not overwrite the handles parked by the first.
        if (inside_ > 0) {
            // A write is inside the endpoint with the stream: the last one out closes.
            if (connection)
                closeConnection_ = connection;
            if (stream)
                closeStream_ = stream;
            connection = stream = nullptr;
        }
        // Shared pointers are copied out so that the posts below can run without the lock, even
        // when a write has already erased its entry.
        for (auto& entry : sends_)
            waits.push_back(entry.second);
    }
    CloseHandles(connection, stream);
    // The post must follow the emptying of the handles: a reader woken earlier would still see a
    // connected socket and wait again.
    readSignal_.Post();
    for (auto& wait : waits)
        wait->done.Post();
}

void QuicSocket::CloseHandles(QUIC_HANDLE* connection, QUIC_HANDLE* stream) {
    const QUIC_API_TABLE* api = QuicApi();
    if (!api)
        return;
    // Closing the handles here, rather than on their shutdown events, means no event of
    // theirs reaches the socket once Close returns.
    if (stream) {
        // The stream is ended and closed before the connection that carries it.
        api->StreamShutdown(stream, QUIC_STREAM_SHUTDOWN_FLAG_ABORT | QUIC_STREAM_SHUTDOWN_FLAG_IMMEDIATE, 0);
        api->StreamClose(stream);
    }
    if (connection)
        api->ConnectionClose(connection);
}

void QuicSocket::Append(const QUIC_BUFFER* buffers, uint32_t count) {
    {
        std::lock_guard<std::mutex> guard(bufferLock_);
        for (uint32_t i = 0; i < count; ++i) {
            const uint32_t k = buffers[i].Length;
            if (k == 0)
                continue;
            // streambuf::prepare moves the unread bytes to the front when the space after them
            // is too small, and grows to exactly what is needed when that is still not enough.
            boost::asio::buffer_copy(buffer_.prepare(k), boost::asio::buffer(buffers[i].Buffer, k));
            buffer_.commit(k);
        }
    }
    readSignal_.Post();
}

void QuicSocket::SendComplete(void* context, bool canceled) {
    SendWait wait;
    {
        std::lock_guard<std::mutex> guard(handleLock_);
        auto it = sends_.find(uint64_t(reinterpret_cast<uintptr_t>(context)));
        if (it == sends_.end())
            return;  // a write that already gave up
        wait = it->second;
        // Set before the post and under handleLock_, so the woken write reads the final outcome.
        wait->taken = !canceled;
    }
    wait->done.Post();
}

QUIC_STATUS QuicSocket::StreamCallback(QUIC_HANDLE*, void* context, QUIC_STREAM_EVENT* event) {
    // A socket being destroyed closes its handles on the way, and that waits for this handler.
    std::shared_ptr<QuicSocket> self = static_cast<QuicSocket*>(context)->weak_from_this().lock();
    // While the handler runs, self keeps the socket alive, even if its last other owner lets go
    // meanwhile.
    if (!self || !QuicApi())
        return QUIC_STATUS_SUCCESS;
    switch (event->Type) {
        case QUIC_STREAM_EVENT_RECEIVE:
            self->Append(event->RECEIVE.Buffers, event->RECEIVE.BufferCount);
            break;
        case QUIC_STREAM_EVENT_SEND_COMPLETE:
            self->SendComplete(event->SEND_COMPLETE.ClientContext, event->SEND_COMPLETE.Canceled);
            break;
        case QUIC_STREAM_EVENT_PEER_SEND_SHUTDOWN: {
            std::lock_guard<std::mutex> guard(self->bufferLock_);
            // Set before Close, whose post wakes the reader: that Read must already see that the
            // buffered bytes may still be taken. The block ends first, so Close runs without
            // bufferLock_.
            self->drain_ = true;
        }
            self->Close();
            break;
        // An abort does not set drain_, so it does not make the bytes still buffered readable
        // after the close.
        case QUIC_STREAM_EVENT_PEER_SEND_ABORTED:
        case QUIC_STREAM_EVENT_PEER_RECEIVE_ABORTED:
            self->Close();
            break;
        case QUIC_STREAM_EVENT_SHUTDOWN_COMPLETE:
            // The stream ended without our Close (its connection went down).
            if (!event->SHUTDOWN_COMPLETE.AppCloseInProgress)
                self->Close();
            break;
        default:
            break;
    }
    return QUIC_STATUS_SUCCESS;
}

QUIC_STATUS QuicSocket::ConnectionCallback(QUIC_HANDLE*, void* context, QUIC_CONNECTION_EVENT* event) {
    std::shared_ptr<QuicSocket> self = static_cast<QuicSocket*>(context)->weak_from_this().lock();
    if (!self || !QuicApi())
        return QUIC_STATUS_SUCCESS;
    switch (event->Type) {
        case QUIC_CONNECTION_EVENT_SHUTDOWN_INITIATED_BY_TRANSPORT:
        case QUIC_CONNECTION_EVENT_SHUTDOWN_INITIATED_BY_PEER:
            self->Close();
            break;
        case QUIC_CONNECTION_EVENT_SHUTDOWN_COMPLETE:
            // Shut down from our side without a close of ours (the acceptor's registration).
            if (!event->SHUTDOWN_COMPLETE.AppCloseInProgress)
                self->Close();
            break;
        case QUIC_CONNECTION_EVENT_DATAGRAM_RECEIVED: {
            ORV_LOGGER(log);
            log.Debug("'%s': datagram of %u bytes joins the stream", self->GetName().c_str(),
                      event->DATAGRAM_RECEIVED.Buffer->Length);
            // No boundary is kept: the reader sees the datagram's bytes as part of one run with
            // the stream's.
            self->Append(event->DATAGRAM_RECEIVED.Buffer, 1);
            break;
        }
        default:
            break;
    }
    return QUIC_STATUS_SUCCESS;
}

std::shared_ptr<IO::Socket> CreateQuicSocket(const std::string& name, QUIC_HANDLE* connection,
                                             QUIC_HANDLE* stream) {
    // A shared_ptr must own the socket before Attach, because the handlers reach it through
    // weak_from_this and drop events when that yields null.
    auto socket = std::make_shared<QuicSocket>(name);
    socket->Attach(connection, stream);
    return socket;
}

IO::Transport::Ptr CreateQuicTransport(const std::string& name, QUIC_HANDLE* connection, QUIC_HANDLE* stream,
                                       bool accepted) {
    // Checked before a socket exists, since a socket that had taken the handles would close them
    // in its destructor.
    if (!QuicApi() || !connection || !stream)
        return nullptr;
    std::shared_ptr<IO::Socket> socket = CreateQuicSocket(name, connection, stream);
    IO::Transport::Ptr transport = IO::TransportImpl::Create(socket);
    transport->SetRole(accepted ? IO::Transport::kRoleAccepted : IO::Transport::kRoleConnecting);
    return transport;
}

}  // namespace Net
}  // namespace orvandel
