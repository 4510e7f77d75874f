#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "common/IO/Socket.h"

namespace kstest {

// A plain byte socket over one end of a Unix socket pair: end of stream reads as 104, like a
// peer that closed its TLS stream.
class FdSocket : public orvandel::IO::Socket {
public:
    FdSocket(const std::string& name, int fd) : Socket(name), fd_(fd) {}
    ~FdSocket() override {
        Close();
        if (owns_)
            ::close(fd_);
    }

    int Read(char* buf, size_t len, int* err) override {
        if (len == 0)
            return 0;
        ssize_t n = ::recv(fd_, buf, len, 0);
        if (n > 0) {
            CountReceived(static_cast<size_t>(n));
            return static_cast<int>(n);
        }
        *err = n == 0 ? 104 : errno;
        return static_cast<int>(n);
    }
    int Write(const char* buf, size_t len, int* err) override {
        ssize_t n = ::send(fd_, buf, len, MSG_NOSIGNAL);
        if (n > 0) {
            CountSent(static_cast<size_t>(n));
            return static_cast<int>(n);
        }
        *err = errno;
        return static_cast<int>(n);
    }
    bool IsConnected() override { return !closed_.load(); }
    void Close() override {
        if (closed_.exchange(true))
            return;
        ++closes;
        // Shutting down wakes a reader blocked on the descriptor; closing happens when the
        // socket is destroyed, so no thread can be inside a call on a reused number.
        ::shutdown(fd_, SHUT_RDWR);
    }
    uint32_t GetType() override { return orvandel::IO::kSocketTLS; }

    int Fd() const { return fd_; }
    // Makes the socket close its descriptor when it is destroyed, that is when the last holder,
    // perhaps the code under test, lets go of it.
    void OwnDescriptor() { owns_ = true; }
    std::atomic<int> closes{0};

private:
    int fd_;
    bool owns_ = false;
    std::atomic<bool> closed_{false};
};

// A connected pair: `socket` for the code under test and `peer`, the other end's descriptor.
struct SocketPair {
    SocketPair() {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
            abort();
        peer = fds[1];
        ownFd = fds[0];
    }
    ~SocketPair() {
        if (peer >= 0)
            ::close(peer);
        if (ownFd >= 0)
            ::close(ownFd);
    }
    // Hands the close of our end to the socket made on it: the code under test may hold that
    // socket longer than the pair lives, with a thread still inside a call on the descriptor.
    void HandOver(FdSocket& socket) {
        socket.OwnDescriptor();
        ownFd = -1;
    }
    void ClosePeer() {
        ::close(peer);
        peer = -1;
    }
    int ownFd;
    int peer;
};

}  // namespace kstest
