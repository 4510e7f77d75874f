#pragma once

// Plain UDP sockets for tests: free ports; bound sockets sending to and receiving from dotted IPv4
// addresses.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kstest {

// A UDP port that was free a moment ago on every address, IPv6 and IPv4. Also for the
// benchmarks: this header needs nothing but the system's.
inline uint16_t FreeUdpPort() {
    int fd = socket(AF_INET6, SOCK_DGRAM, 0);
    int off = 0;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin6_port);
}

inline sockaddr_in Ipv4Address(const std::string& ip, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    return a;
}

inline std::string AddressText(const sockaddr_in& a) {
    char text[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &a.sin_addr, text, sizeof(text));
    return text;
}

// A UDP socket bound to ip:port (port 0: any free one); Ok() false when that failed.
class UdpSocket {
public:
    explicit UdpSocket(const std::string& ip = "127.0.0.1", int port = 0) {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = Ipv4Address(ip, port);
        if (fd_ >= 0 && bind(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~UdpSocket() {
        if (fd_ >= 0)
            close(fd_);
    }
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    bool Ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    int Port() const {
        sockaddr_in a{};
        socklen_t length = sizeof(a);
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length);
        return ntohs(a.sin_port);
    }
    bool SendTo(const std::vector<uint8_t>& data, const sockaddr_in& to) const {
        return sendto(fd_, data.data(), data.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to),
                      sizeof(to)) == static_cast<ssize_t>(data.size());
    }
    bool SendTo(const std::vector<uint8_t>& data, const std::string& ip, int port) const {
        return SendTo(data, Ipv4Address(ip, port));
    }
    // One datagram that arrives within timeoutMs, with its sender; false when none came.
    bool Recv(std::vector<uint8_t>& data, sockaddr_in* from = nullptr, int timeoutMs = 2000) const {
        pollfd p = {fd_, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) <= 0)
            return false;
        uint8_t buffer[2048];
        sockaddr_in sender{};
        socklen_t length = sizeof(sender);
        const ssize_t n =
            recvfrom(fd_, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&sender), &length);
        if (n < 0)
            return false;
        data.assign(buffer, buffer + n);
        if (from)
            *from = sender;
        return true;
    }

private:
    int fd_ = -1;
};

}  // namespace kstest
