/*
 * Socket helpers shared by the networking code, together with a small loopback listener service
 * and the names of the compression methods. The address functions turn text into socket addresses
 * and back, and TuneConnection combines the option setters for a connected socket. LaunchMONITHost
 * opens a listener and passes it to one process-wide MonitHosts object, which runs a thread per
 * listener and stops them all at exit. The helpers mostly log a failure and report it through
 * their result, so the caller decides whether it matters.
 */
#include "common/Net/Tools.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/Core/Logging.h"
#include "common/Core/OwnedThreads.h"
#include "common/Core/Semaphore.h"
#include "common/Core/Utils.h"

namespace orvandel {
namespace Net {
namespace Tools {

// Returns the head of the result list, or an empty pointer on failure. The deleter frees the whole
// list, so entries reached through it are valid only while the pointer is held.
boost::shared_ptr<addrinfo> GetAddrInfoPtr(const std::string& host, const std::string& port) {
    ORV_LOGGER(log);
    addrinfo hints;
    // getaddrinfo requires the hint fields that are not used to be zero.
    memset(&hints, 0, sizeof(hints));
    hints.ai_flags = AI_PASSIVE;
    hints.ai_socktype = SOCK_STREAM;
    // A colon can occur only in an IPv6 address, so such text is looked up as IPv6. Everything
    // else, DNS names included, is looked up as IPv4 only.
    hints.ai_family = host.find(':') != std::string::npos ? AF_INET6 : AF_INET;
    addrinfo* list = nullptr;
    int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
    if (rc != 0) {
        log.Error("getaddrinfo(%s, %s) failed: %d", host.c_str(), port.c_str(), rc);
        return boost::shared_ptr<addrinfo>();
    }
    return boost::shared_ptr<addrinfo>(list, [](addrinfo* p) {
        if (p)
            freeaddrinfo(p);
    });
}

// Splits "host:port" or "[host]:port" and returns true for whatever text it gets. Text without a
// colon is taken as a port alone, and host then keeps the value the caller put there.
bool ParseHostPort(const std::string& text, std::string& host, std::string& port) {
    if (!text.empty() && text[0] == '[') {
        size_t close = text.find(']');
        if (close != std::string::npos && close + 1 < text.size() && text[close + 1] == ':') {
            // For "[::1]:80" the bracket closes at 4, so the host is the 3 characters from 1,
            // "::1", and the port starts at 6. Without this branch the split would fall on the
            // address's first colon.
            host = text.substr(1, close - 1);
            port = text.substr(close + 2);
            return true;
        }
    }
    size_t colon = text.find(':');
    if (colon == std::string::npos) {
        port = text;
        return true;
    }
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    return true;
}

// Lower-case hex pairs joined by dashes: the bytes 0A FF give "0a-ff". No bytes at all give six
// zero pairs instead of an empty text.
std::string FormatMAC(const uint8_t* bytes, size_t length) {
    if (length == 0)
        return "00-00-00-00-00-00";
    std::string text;
    char pair[4];
    for (size_t i = 0; i < length; ++i) {
        snprintf(pair, sizeof(pair), "%02x", bytes[i]);
        if (i > 0)
            text += '-';
        text += pair;
    }
    return text;
}

// Limits how long one blocking receive or send may take; 0 switches the limits off. If the second
// call fails, the receive limit already set stays in place.
bool SetSocketTimeouts(SOCKET s, int milliseconds) {
    ORV_LOGGER(log);
    timeval tv;
    // Split into whole seconds and microseconds: 1500 becomes 1 s and 500000 us.
    tv.tv_sec = milliseconds / 1000;
    tv.tv_usec = (milliseconds % 1000) * 1000;
    if (setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) != 0) {
        log.Error("setsockopt(SO_RCVTIMEO) failed: %d\n", errno);
        return false;
    }
    if (setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) != 0) {
        log.Error("setsockopt(SO_SNDTIMEO) failed: %d\n", errno);
        return false;
    }
    return true;
}

bool SetSocketBlocking(SOCKET s, bool blocking) {
    ORV_LOGGER(log);
    int flags = fcntl(s, F_GETFL, 0);
    if (flags == -1)
        flags = 0;
    // Changes the one bit and writes the others back, because F_SETFL replaces all the status
    // flags at once.
    flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    if (fcntl(s, F_SETFL, flags) != 0) {
        log.Error("Failed to %s non-blocking flags on socket", blocking ? "clear" : "set");
        return false;
    }
    return true;
}

// Makes the system probe an idle connection so that a vanished peer is noticed. Only a failure to
// switch the probes on returns false; a refused interval is logged and the system's default stays
// in force.
bool SetSocketKeepAlive(int fd, long idle_ms, long interval_ms) {
    ORV_LOGGER(log);
    if (fd == 0)
        return false;
    int on = 1;
    int rc = setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on));
    if (rc != 0) {
        log.Error("setsockopt(SOL_SOCKET, SO_KEEPALIVE): %d", rc);
        return false;
    }
    // The option counts whole seconds and the remainder is dropped: 10000 gives 10, but anything
    // below 1000 gives 0, which Linux refuses.
    int idle = static_cast<int>(idle_ms / 1000);
    rc = setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle));
    if (rc != 0)
        log.Error("setsockopt(IPPROTO_TCP, TCP_KEEPIDLE): %d", rc);
    int count = 9;
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof(count));
    int interval = static_cast<int>(interval_ms / 1000);
    rc = setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof(interval));
    if (rc != 0)
        log.Error("setsockopt(IPPROTO_TCP, TCP_KEEPINTVL): %d", rc);
    return true;
}

// Limits how long sent data may stay unacknowledged before the system drops the connection. Unlike
// the keep-alive times, this option is in milliseconds.
bool SetSocketUserTimeout(int fd, unsigned int milliseconds) {
    ORV_LOGGER(log);
    int rc = setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &milliseconds, sizeof(milliseconds));
    if (rc != 0) {
        log.Error("setsockopt(IPPROTO_TCP, TCP_USER_TIMEOUT): %d", rc);
        return false;
    }
    return true;
}

// Sends small writes at once, probes after 10 s of silence at 1 s intervals, and gives up on
// unacknowledged data after 10 s. On Linux the user time-out also takes precedence over the probe
// count in deciding when unanswered probes end the connection. Nothing is returned: a failed
// option leaves the connection usable.
void TuneConnection(int fd) {
    ORV_LOGGER(log);
    int on = 1;
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) != 0)
        log.Error("setsockopt(IPPROTO_TCP, TCP_NODELAY) failed: %d", errno);
    SetSocketKeepAlive(fd, 10000, 1000);
    SetSocketUserTimeout(fd, 10000);
}

bool SockAddrToString(const sockaddr* address, socklen_t length, std::string& host, std::string& port) {
    ORV_LOGGER(log);
    char hostBuf[1025];
    char portBuf[32];
    // The numeric flags keep this from doing a reverse DNS lookup, which could block, and give the
    // port as digits instead of a service name.
    int rc = getnameinfo(address, length, hostBuf, sizeof(hostBuf), portBuf, sizeof(portBuf),
                         NI_NUMERICHOST | NI_NUMERICSERV);
    if (rc != 0) {
        log.Error("getnameinfo() failed: %s", gai_strerror(rc));
        host.clear();
        port.clear();
        return false;
    }
    host = hostBuf;
    port = portBuf;
    return true;
}

namespace {

// The loopback listeners of LaunchMONITHost. They run until the process ends, and are stopped
// and joined then, so that none runs on after main has returned.
class MonitHosts {
public:
    // The order matters: set the flag, wake the threads, join them, then close. The lock is
    // released before the join because Worker takes it in Stopping and would otherwise never
    // finish.
    ~MonitHosts() {
        std::vector<int> listeners;
        {
            std::lock_guard<std::mutex> guard(lock_);
            stopping_ = true;
            listeners.swap(listeners_);
        }
        // Wakes each accept; a listener's number is closed only once its thread has left.
        for (int fd : listeners)
            shutdown(fd, SHUT_RDWR);
        threads_.Join();
        for (int fd : listeners)
            close(fd);
    }

    // Takes over the listener and returns once its thread is running. The semaphore is shared, so
    // it stays valid for a Post still in progress when this function has already returned.
    void Start(int listener) {
        {
            std::lock_guard<std::mutex> guard(lock_);
            listeners_.push_back(listener);
        }
        auto started = std::make_shared<Core::Semaphore>();
        threads_.Start([this, listener, started]() mutable { Worker(listener, started); });
        started->Wait();
    }

private:
    bool Stopping() {
        std::lock_guard<std::mutex> guard(lock_);
        return stopping_;
    }

    // Accepts one client at a time, holds the connection for a pause and closes it without reading
    // or writing. Further clients wait in the listen queue meanwhile.
    void Worker(int listener, std::shared_ptr<Core::Semaphore>& started) {
        Core::SetThreadName("monit");
        started->Post();
        started.reset();
        while (!Stopping()) {
            sockaddr_in peer;
            socklen_t len = sizeof(peer);
            int fd = accept(listener, reinterpret_cast<sockaddr*>(&peer), &len);
            if (fd > 0) {
                Core::Sleep(2);
                shutdown(fd, SHUT_RDWR);
                close(fd);
            } else if (!Stopping()) {
                // Out of descriptors, for instance: do not spin.
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }
    }

    std::mutex lock_;
    std::vector<int> listeners_;  // under lock_
    bool stopping_ = false;       // under lock_
    Core::OwnedThreads threads_;
};

// Built at the first call, and destroyed at process exit, which is what runs the stop sequence. A
// process that launches no listener never creates it.
MonitHosts& TheMonitHosts() {
    static MonitHosts hosts;
    return hosts;
}

}  // namespace

bool LaunchMONITHost(const std::string& port) {
    ORV_LOGGER(log);
    auto ai = GetAddrInfoPtr("127.0.0.1", port);
    if (!ai) {
        log.Error("failed to resolve '127.0.0.1:%s'.", port.c_str());
        return false;
    }
    int fd = socket(ai->ai_family, SOCK_STREAM, IPPROTO_TCP);
    if (fd < 1) {
        log.Error("socket(): %d", errno);
        if (fd == 0)
            close(fd);
        return false;
    }
    if (bind(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
        log.Error("bind(): %d", errno);
        close(fd);
        return false;
    }
    if (listen(fd, 10) != 0) {
        log.Error("listen(): %d", errno);
        close(fd);
        return false;
    }
    int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) {
        log.Error("setsockopt(SO_REUSEADDR): %d", errno);
        close(fd);
        return false;
    }
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on)) != 0)
        log.Error("setsockopt(SO_REUSEPORT): %d", errno);
    // Ownership passes here: from now on MonitHosts closes the descriptor, at process exit.
    TheMonitHosts().Start(fd);
    return true;
}

// Exact, case-sensitive match; "no", an empty text and unknown names all give 0. Aliases are
// unknown here too: "bestsize" gives 0 unless CanonicalCompressionName has turned it into "zlib"
// first.
int CompressionMethodFromName(const std::string& name) {
    if (name == "zlib")
        return 1;
    if (name == "lz4")
        return 2;
    return 0;
}

// Reverse of CompressionMethodFromName for 0, 1 and 2. Any other number also reads "lz4", so the
// result does not show whether the number was valid.
std::string CompressionMethodName(int method) {
    switch (method) {
        case 0:
            return "no";
        case 1:
            return "zlib";
        default:
            return "lz4";
    }
}

// Replaces the two aliases and passes other text through unchanged, without checking that it names
// a method.
std::string CanonicalCompressionName(const std::string& name) {
    if (name == "bestsize")
        return "zlib";
    if (name == "bestspeed")
        return "lz4";
    return name;
}

std::string DefaultCompressionName() {
    return "lz4";
}

// Derived from the default name, so the two cannot drift apart: "lz4" gives 2.
int DefaultCompressionMethod() {
    return CompressionMethodFromName(DefaultCompressionName());
}

}  // namespace Tools
}  // namespace Net
}  // namespace orvandel
