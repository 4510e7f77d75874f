#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace orvandel {
namespace IO {

// Error codes of sockets and transports: Linux errno numbers (a TLS socket reports the TLS
// library's error class for failures inside the library in the same integer).
enum SocketError : int {
    kOk = 0,
    kTryAgain = 11,       // nothing to read yet, the stream is alive; retry
    kShort = 32,          // ended before the amount asked for, no socket, or no delimiter in time
    kNoConnection = 88,   // the socket has no underlying connection object
    kClosedByPeer = 104,  // the peer closed the stream
    kTimedOut = 110,      // a write waited out its deadline: the peer stopped reading
};

// Socket kinds reported by GetType.
enum SocketType : uint32_t { kSocketTLS = 1, kSocketQuic = 3 };

// The abstract end of one connected byte stream (TLS over TCP, or one QUIC stream). One thread
// may read while another writes.
class Socket {
public:
    explicit Socket(std::string name) : name_(std::move(name)) {}
    // A derived socket closes its connection when destroyed.
    virtual ~Socket() = default;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    // At most len bytes. > 0: the count, err untouched. <= 0: failure or end of stream, err
    // set. len 0 returns 0 and sets nothing.
    virtual int Read(char* buf, size_t len, int* err) = 0;
    // At most len bytes; same result convention as Read.
    virtual int Write(const char* buf, size_t len, int* err) = 0;
    // Whether the stream can still carry data.
    virtual bool IsConnected() = 0;
    // Ends the stream and releases the connection.
    virtual void Close() = 0;
    // SocketType.
    virtual uint32_t GetType() = 0;

    std::string GetName() const { return name_; }
    // Bytes delivered by successful reads / accepted by successful writes so far.
    uint64_t Received() const { return received_.load(std::memory_order_relaxed); }
    uint64_t Sent() const { return sent_.load(std::memory_order_relaxed); }

protected:
    void CountReceived(size_t n) { received_.fetch_add(n, std::memory_order_relaxed); }
    void CountSent(size_t n) { sent_.fetch_add(n, std::memory_order_relaxed); }

private:
    std::atomic<uint64_t> received_{0};
    std::atomic<uint64_t> sent_{0};
    const std::string name_;
};

// Move exactly len bytes on the calling thread, at most 128 KiB per socket call; a failure
// with code 11 is retried at once. Return the count moved; the move succeeded when the code
// (stored through err unless null) is 0 and the count is len. A stream that ended short
// without a code, or an empty socket pointer, gives 32.
int ReadAll(const std::shared_ptr<Socket>& socket, char* buf, size_t len, int* err);
int WriteAll(const std::shared_ptr<Socket>& socket, const char* buf, size_t len, int* err);

}  // namespace IO
}  // namespace orvandel
