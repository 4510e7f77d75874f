/*
 * Binds a temporary TCP socket to loopback, reads back the port it got and closes it again, so
 * nothing holds the port once the number is returned.
 */
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace kstest {

// A TCP port on the loopback address that was free a moment ago (the system picks it).
inline int FreeTcpPort(bool v6 = false) {
    int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    sockaddr_storage ss;
    // Zeroing leaves the port at 0, which makes bind pick a free one.
    memset(&ss, 0, sizeof(ss));
    socklen_t len;
    if (v6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        len = sizeof(*a);
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof(*a);
    }
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0)
        abort();
    // bind does not write the chosen port into ss, so it is fetched here.
    getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    int port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                        : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    close(fd);
    return port;
}

}  // namespace kstest
