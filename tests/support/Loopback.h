#pragma once

// TCP on the loopback address for tests: free ports, listeners, plain client connections.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace kstest {

// The loopback address (::1 or 127.0.0.1) with the given port; its length.
inline socklen_t LoopbackAddress(bool v6, int port, sockaddr_storage& ss) {
    ss = {};
    if (v6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        a->sin6_port = htons(port);
        return sizeof(*a);
    }
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a->sin_port = htons(port);
    return sizeof(*a);
}

// The local port of a socket, as text.
inline std::string LocalPort(int fd) {
    sockaddr_storage ss;
    socklen_t len = sizeof(ss);
    getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    return std::to_string(ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                                         : reinterpret_cast<sockaddr_in*>(&ss)->sin_port));
}

// A connected TCP descriptor to host:port (IPv4 or IPv6 literal), or -1.
inline int ConnectTcp(const std::string& host, int port) {
    sockaddr_storage ss = {};
    socklen_t len;
    if (host.find(':') != std::string::npos) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        inet_pton(AF_INET6, host.c_str(), &a->sin6_addr);
        len = sizeof(*a);
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        inet_pton(AF_INET, host.c_str(), &a->sin_addr);
        len = sizeof(*a);
    }
    int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Waits (at most timeoutMs) until something accepts connections on host:port.
inline bool WaitForPort(const std::string& host, int port, int timeoutMs = 10000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        int fd = ConnectTcp(host, port);
        if (fd >= 0) {
            close(fd);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// A listening TCP socket on the loopback address and a free port.
struct Listener {
    explicit Listener(bool v6 = false) {
        fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_storage ss;
        const socklen_t len = LoopbackAddress(v6, 0, ss);
        if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(fd, 16) != 0)
            abort();
        port = std::stoi(LocalPort(fd));
    }
    ~Listener() {
        if (fd >= 0)
            close(fd);
    }
    // True once a connection waits in the queue, at most timeoutMs.
    bool WaitForClient(int timeoutMs = 10000) {
        pollfd p = {fd, POLLIN, 0};
        return poll(&p, 1, timeoutMs) == 1;
    }
    // The next connection, or -1 after timeoutMs.
    int Accept(int timeoutMs = 10000) {
        if (!WaitForClient(timeoutMs))
            return -1;
        return accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    }
    int fd = -1;
    int port = 0;
};

// A TCP port on the loopback address that was free a moment ago (the system picks it).
inline int FreeTcpPort(bool v6 = false) {
    return Listener(v6).port;
}

}  // namespace kstest
