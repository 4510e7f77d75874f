#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/IO/Socket.h"
#include "common/IO/TransportImpl.h"
#include "rdc/RDCUtils.h"
#include "tests/IO/FdSocket.h"

namespace rdctest {

using corvane::rdc::utils::BufferPtr;

// Bytes from a text of hex pairs; spaces are ignored.
inline std::vector<uint8_t> FromHex(const std::string& hex) {
    std::vector<uint8_t> out;
    std::string digits;
    for (char c : hex)
        if (c != ' ')
            digits += c;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return out;
}

// Hex pairs separated by spaces, for readable comparisons.
inline std::string Hex(const uint8_t* data, size_t size) {
    std::string out;
    char pair[4];
    for (size_t i = 0; i < size; ++i) {
        std::snprintf(pair, sizeof(pair), i + 1 < size ? "%02X " : "%02X", data[i]);
        out += pair;
    }
    return out;
}
inline std::string Hex(const std::vector<uint8_t>& bytes) {
    return Hex(bytes.data(), bytes.size());
}
inline std::string Hex(const BufferPtr& message) {
    return message ? Hex(message->data(), message->size()) : std::string("(empty)");
}
// The bytes of a message as a plain vector, for comparisons.
inline std::vector<uint8_t> ToVector(const BufferPtr& message) {
    return std::vector<uint8_t>(message->begin(), message->end());
}

// A socket over a Unix socket pair whose writes fail with EPIPE once `limit` bytes went out,
// and which notes its name in a shared log at every write attempt.
class FailingSocket : public kstest::FdSocket {
public:
    struct Log {
        std::mutex lock;
        std::vector<std::string> writes;  // socket name per write call
    };

    FailingSocket(const std::string& name, int fd, size_t limit, std::shared_ptr<Log> log)
        : FdSocket(name, fd), limit_(limit), log_(std::move(log)) {}

    int Write(const char* buf, size_t len, int* err) override {
        if (log_) {
            std::lock_guard<std::mutex> guard(log_->lock);
            log_->writes.push_back(GetName());
        }
        if (written_ >= limit_) {
            *err = 32;
            return -1;
        }
        const size_t piece = std::min(len, limit_ - written_);
        const int n = FdSocket::Write(buf, piece, err);
        if (n > 0)
            written_ += static_cast<size_t>(n);
        return n;
    }

private:
    const size_t limit_;
    size_t written_ = 0;
    std::shared_ptr<Log> log_;
};

// One channel: a socket pair, the socket of the code under test over one end (a transport is
// made on it on request) and the peer's end, also as a socket.
template <typename SocketType = kstest::FdSocket>
struct Channel {
    template <typename... Args>
    explicit Channel(const std::string& name, Args&&... args)
        : socket(std::make_shared<SocketType>(name, pair.ownFd, std::forward<Args>(args)...)),
          peer(std::make_shared<kstest::FdSocket>(name + "-peer", pair.peer)) {
        pair.HandOver(*socket);
    }
    ~Channel() {
        if (transport)
            transport->Terminate();
    }
    orvandel::IO::Transport::Ptr MakeTransport() {
        transport = orvandel::IO::TransportImpl::Create(socket);
        return transport;
    }
    // Writes bytes from the peer's side.
    void PeerWrite(const std::vector<uint8_t>& bytes) {
        int err = 0;
        orvandel::IO::WriteAll(peer, reinterpret_cast<const char*>(bytes.data()), bytes.size(), &err);
    }
    // Reads exactly n bytes on the peer's side; fewer when the stream ended.
    std::vector<uint8_t> PeerRead(size_t n) {
        std::vector<uint8_t> out(n);
        int err = 0;
        const int got = orvandel::IO::ReadAll(peer, reinterpret_cast<char*>(out.data()), n, &err);
        out.resize(got > 0 ? static_cast<size_t>(got) : 0);
        return out;
    }
    // Ends the peer's side of the stream: reads on our side then fail.
    void PeerShutdown() { ::shutdown(pair.peer, SHUT_WR); }

    kstest::SocketPair pair;
    std::shared_ptr<SocketType> socket;
    std::shared_ptr<kstest::FdSocket> peer;
    orvandel::IO::Transport::Ptr transport;
};

}  // namespace rdctest
