#include "common/Net/TCPAcceptor.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include <boost/make_shared.hpp>

#include "common/Core/Logging.h"
#include "common/Core/Utils.h"
#include "common/Net/StartThread.h"
#include "common/Net/Tools.h"

namespace orvandel {
namespace Net {

namespace {
// Set on a connection thread, whose own Terminate call must not wait for itself.
thread_local bool tCompleting = false;
}  // namespace

boost::shared_ptr<TCPAcceptor> TCPAcceptor::Create() {
    return boost::make_shared<TCPAcceptorImpl>();
}

TCPAcceptorImpl::~TCPAcceptorImpl() {
    Terminate();
}

bool TCPAcceptorImpl::Launch(OnAccept done, const std::string& port, const std::string& host, bool reuse) {
    ORV_LOGGER(log);
    if (listening_.load() != 0)
        Terminate();
    {
        std::lock_guard<std::mutex> guard(lock_);
        callback_ = std::move(done);
    }
    auto ai = Tools::GetAddrInfoPtr(host, port);
    if (!ai)
        return false;
    const std::string name = "accept:" + host + ":" + port;

    int fd = socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 1) {
        log.Error("socket() error: %d", errno);
        if (fd == 0)
            close(fd);
        Terminate();
        return false;
    }
    listening_.store(fd);
    int on = 1;
    // A listener started again takes its port back while connections of the one before still
    // wait out TIME_WAIT on it; a port that another socket listens on stays refused.
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0)
        log.Error("setsockopt(SO_REUSEADDR): %d", errno);
    if (reuse && setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on)) != 0)
        log.Error("setsockopt(SO_REUSEPORT): %d", errno);
    // Without it the IPv6 listener also claims the port for IPv4, and the IPv4 listener on the
    // same port could not bind.
    if (ai->ai_family == AF_INET6 && setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on)) != 0)
        log.Error("setsockopt(IPV6_V6ONLY): %d", errno);
    if (bind(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
        log.Error("bind(): %d", errno);
        Terminate();
        return false;
    }
    if (listen(fd, 10) != 0) {
        log.Error("listen(): %d", errno);
        Terminate();
        return false;
    }

    const uint8_t family = static_cast<uint8_t>(ai->ai_family);
    const socklen_t addrlen = ai->ai_addrlen;
    // The listener runs for as long as it is not terminated, owners or not.
    // The thread gets its socket here: by the time it runs, a Terminate or a new Launch may
    // already have replaced the listening number.
    StartThread(accepting_, shared_from_this(), [name, fd, family, addrlen](TCPAcceptorImpl& self) {
        self.Worker(name, fd, family, addrlen);
    });
    return true;
}

void TCPAcceptorImpl::Terminate() {
    ORV_LOGGER(log);
    log.Debug("Terminating...");
    const int fd = listening_.exchange(0);
    // Shut down first to wake a blocked accept; close only once the accept thread has left,
    // so that it never calls accept on a number that a new socket may already hold.
    if (fd != 0)
        shutdown(fd, SHUT_RDWR);
    // Called on the accept thread (its owner ended there), that one is joined by the set once
    // it has ended.
    if (accepting_.Count() > 0) {
        log.Debug("Waiting for thread...");
        accepting_.Join();
    }
    if (fd != 0)
        close(fd);
    // Connection threads still handing their sockets over finish before the owner may go away
    // (at exit, one of them would otherwise run on destroyed objects). The wait is bounded: a
    // callback may hold a peer that stalls in a handshake, and one called from a connection
    // thread must not wait for itself.
    bool handedOver;
    {
        std::unique_lock<std::mutex> guard(lock_);
        const int own = tCompleting ? 1 : 0;
        handedOver = completed_.wait_for(guard, std::chrono::seconds(2), [&] { return completing_ <= own; });
        if (!handedOver)
            log.Warning("%d accepted connection(s) still being handed over", completing_ - own);
    }
    // Their callbacks have returned: the threads are ending, and are joined here rather than
    // at the acceptor's end, which may be the process's.
    if (handedOver)
        connections_.Join();
    log.Debug("Terminated.");
}

void TCPAcceptorImpl::Worker(const std::string& name, int fd, uint8_t family, socklen_t addrlen) {
    ORV_LOGGER(log);
    Core::SetThreadName(name.c_str());
    log.Debug("Thread started");
    std::vector<uint8_t> buffer(addrlen);
    for (;;) {
        memset(buffer.data(), 0, buffer.size());
        reinterpret_cast<sockaddr*>(buffer.data())->sa_family = family;
        socklen_t len = addrlen;
        int peerFd = accept4(fd, reinterpret_cast<sockaddr*>(buffer.data()), &len, SOCK_CLOEXEC);
        if (peerFd >= 1) {
            std::string peer = "[0.0.0.0]:0";
            char host[1025], service[32];
            int rc = getnameinfo(reinterpret_cast<sockaddr*>(buffer.data()), len, host, sizeof(host), service,
                                 sizeof(service), NI_NUMERICHOST | NI_NUMERICSERV);
            if (rc == 0)
                peer = std::string("[") + host + "]:" + service;
            else
                log.Error("getnameinfo() failed: %s", gai_strerror(rc));
            // Each connection's thread keeps the acceptor (and so its callback) alive while
            // it runs.
            boost::shared_ptr<TCPAcceptorImpl> self = shared_from_this();
            {
                std::lock_guard<std::mutex> guard(lock_);
                ++completing_;
            }
            connections_.Start([self, peerFd, peer] { self->Complete(peerFd, peer); });
            if (listening_.load() > 0)
                continue;
            break;
        }
        if (peerFd == 0)
            close(peerFd);  // 0 is "no socket" here
        const int error = errno;
        if (error == ENOENT || error == EMFILE) {
            log.Warning("accept() failed: %d; retry in a second", error);
            Core::Sleep(1);
            if (listening_.load() > 0)
                continue;
            break;
        }
        // A listener shut down by Terminate or a new Launch fails its accept (EINVAL, or
        // ENOTSOCK once closed): that is the stop, not an error.
        if (error == ECONNABORTED || listening_.load() != fd) {
            log.Debug("accept() failed: %d; we're terminating", error);
            break;
        }
        log.Error("accept() failed: %d; we'll break loop", error);
        break;
    }
    log.Debug("Thread stopped");
}

void TCPAcceptorImpl::Complete(int fd, const std::string& peer) {
    ORV_LOGGER(log);
    tCompleting = true;
    log.Info("Connection from '%s'", peer.c_str());
    Tools::TuneConnection(fd);
    OnAccept callback;
    {
        std::lock_guard<std::mutex> guard(lock_);
        callback = callback_;
    }
    if (callback)
        callback(fd, peer);
    else
        close(fd);
    std::lock_guard<std::mutex> guard(lock_);
    --completing_;
    completed_.notify_all();
}

}  // namespace Net
}  // namespace orvandel
