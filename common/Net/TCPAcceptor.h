#pragma once

#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "common/Core/OwnedThreads.h"

namespace orvandel {
namespace Net {

// The listener for incoming peer channels: accepts on a thread of its own and hands every
// tuned connection to the callback on a new thread of that connection. No TLS.
class TCPAcceptor {
public:
    // (descriptor, peer text "[host]:port", or "[0.0.0.0]:0" when unknown). The descriptor is
    // 1 or more and the callback's own.
    using OnAccept = boost::function<void(int fd, std::string peer)>;

    static boost::shared_ptr<TCPAcceptor> Create();

    TCPAcceptor() = default;
    virtual ~TCPAcceptor() = default;
    TCPAcceptor(const TCPAcceptor&) = delete;
    TCPAcceptor& operator=(const TCPAcceptor&) = delete;

    // Binds host:port (with SO_REUSEADDR, so that TIME_WAIT connections of an earlier listener
    // do not keep the port; SO_REUSEPORT only with reuse; an IPv6 listener takes IPv6 only, so an
    // IPv4 listener can share its port) and starts accepting. A running listener is terminated
    // first. False when the address does not resolve or cannot be bound.
    virtual bool Launch(OnAccept done, const std::string& port, const std::string& host, bool reuse) = 0;
    // Stops listening and waits for the accept thread (unless called from it).
    virtual void Terminate() = 0;
};

class TCPAcceptorImpl : public TCPAcceptor, public boost::enable_shared_from_this<TCPAcceptorImpl> {
public:
    TCPAcceptorImpl() = default;
    ~TCPAcceptorImpl() override;

    bool Launch(OnAccept done, const std::string& port, const std::string& host, bool reuse) override;
    void Terminate() override;

private:
    void Worker(const std::string& name, int fd, uint8_t family, socklen_t addrlen);
    void Complete(int fd, const std::string& peer);

    std::mutex lock_;                // guards callback_ and completing_
    OnAccept callback_;              // of the latest Launch
    std::atomic<int> listening_{0};  // the listening descriptor; 0 when there is none
    int completing_ = 0;             // connection threads that have not finished their callback
    std::condition_variable completed_;
    // Last, so that they are joined before anything they use goes. Each holds the acceptor
    // while it runs: by its destructor, all but the calling one have left their work.
    Core::OwnedThreads accepting_;    // the accept threads; joined by Terminate
    Core::OwnedThreads connections_;  // the threads handing accepted connections over
};

}  // namespace Net
}  // namespace orvandel
