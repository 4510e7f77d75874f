#pragma once

// The byte socket over one bidirectional QUIC stream of one QUIC connection, and the
// transport made of it. The socket takes both handles over: from creation on the endpoint
// delivers their events to the socket's handlers, and the socket closes them.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/streambuf.hpp>

#include "common/Core/Semaphore.h"
#include "common/IO/Socket.h"
#include "common/IO/Transport.h"
#include "protocols/quic/Quic.h"

namespace orvandel {
namespace Net {

// One reader and one writer may use the socket at a time, from threads of their own; the
// handlers run on the endpoint's thread. Received stream bytes and datagrams join one
// receive buffer in the order they arrive.
class QuicSocket : public IO::Socket, public std::enable_shared_from_this<QuicSocket> {
public:
    // Longest wait for the endpoint to take one write.
    static constexpr int kSendTimeoutMs = 10000;

    explicit QuicSocket(const std::string& name);
    // Close.
    ~QuicSocket() override;

    // 0 bytes: 0. Otherwise waits (without limit) for bytes and returns what is buffered, up
    // to len. Closed: -1 with 88; after the peer ended its stream gracefully, the bytes that
    // came before the end are read first.
    int Read(char* buf, size_t len, int* err) override;
    // 0 bytes: 0. Hands the bytes to the stream and waits for this send's completion; a send
    // the endpoint completed counts as written even when a close follows at once. Closed
    // before: -1 with 88; closed while waiting: 0 with 104. Refused or cancelled by the stream,
    // not completed within kSendTimeoutMs, or called on the endpoint's thread: -1, err unchanged.
    int Write(const char* buf, size_t len, int* err) override;
    // Both the connection and the stream are held.
    bool IsConnected() override;
    // Aborts and closes the stream, closes the connection, and wakes a blocked Read and
    // Write. A later Close only wakes them again.
    void Close() override;
    uint32_t GetType() override { return IO::kSocketQuic; }

    // Stores the handles and installs the socket's handlers on them (a null handle is skipped).
    void Attach(QUIC_HANDLE* connection, QUIC_HANDLE* stream);

    static QUIC_STATUS StreamCallback(QUIC_HANDLE* stream, void* context, QUIC_STREAM_EVENT* event);
    static QUIC_STATUS ConnectionCallback(QUIC_HANDLE* connection, void* context,
                                          QUIC_CONNECTION_EVENT* event);

private:
    // One write's wait for its completion.
    struct Send {
        Core::Semaphore done;  // posted by the completion, and by Close
        bool taken = false;    // the endpoint completed the send uncancelled (under handleLock_)
    };
    using SendWait = std::shared_ptr<Send>;

    // Appends bytes to the receive buffer and posts the read signal.
    void Append(const QUIC_BUFFER* buffers, uint32_t count);
    void SendComplete(void* context, bool canceled);
    // The stream for one write, with the write's completion registered under id; null (and
    // nothing registered) when closed. Every non-null result is paired with Leave.
    QUIC_HANDLE* Enter(uint64_t* id, SendWait* wait);
    // Ends a write's use of the stream and, when a Close came meanwhile, closes the handles.
    void Leave(uint64_t id);
    static void CloseHandles(QUIC_HANDLE* connection, QUIC_HANDLE* stream);

    Core::Semaphore readSignal_;  // one post per chunk appended, and one per Close

    std::mutex bufferLock_;  // guards the receive buffer
    boost::asio::streambuf buffer_;
    bool drain_ = false;  // the peer ended its stream gracefully: buffered bytes stay readable

    // Guards the fields below. Handles are emptied by Close; while a write is inside the
    // endpoint with the stream, closing the handles waits for that write to leave.
    std::mutex handleLock_;
    QUIC_HANDLE* connection_ = nullptr;
    QUIC_HANDLE* stream_ = nullptr;
    int inside_ = 0;                          // writes inside the endpoint with the stream
    QUIC_HANDLE* closeConnection_ = nullptr;  // handles Close left to the last write leaving
    QUIC_HANDLE* closeStream_ = nullptr;
    uint64_t lastSend_ = 0;               // send contexts are numbers, never reused
    std::map<uint64_t, SendWait> sends_;  // writes waiting for their completion
};

// A QUIC socket over the handles (see QuicSocket::Attach). The handles are stored only when
// the endpoint can run here.
std::shared_ptr<IO::Socket> CreateQuicSocket(const std::string& name, QUIC_HANDLE* connection,
                                             QUIC_HANDLE* stream);

// The transport over a QUIC socket of the handles: role 1 when accepted, 2 when dialled. Null
// when the socket is not connected (a handle missing); the handles then stay the caller's.
IO::Transport::Ptr CreateQuicTransport(const std::string& name, QUIC_HANDLE* connection, QUIC_HANDLE* stream,
                                       bool accepted);

}  // namespace Net
}  // namespace orvandel
