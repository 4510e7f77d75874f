#pragma once

#include <cstdint>
#include <mutex>
#include <queue>
#include <string>
#include <utility>

#include <json/value.h>
#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "common/Core/OwnedThreads.h"

namespace orvandel {
namespace Net {

// Opens the outgoing TCP connection of a peer channel: tries a queue of endpoints in order on
// a thread of its own, each directly and/or through the configured proxy (settings
// "proxy_settings" and "proxy_auth", read when the connector is made), and reports the outcome
// exactly once. No TLS: the callback gets the connected, blocking descriptor.
class TCPConnector {
public:
    // (host, port) pairs, tried from the front. Hosts: DNS name, IPv4 or IPv6 text (no brackets).
    using Endpoints = std::queue<std::pair<std::string, std::string>>;
    // (descriptor, endpoint text "[host]:port:localport"). The descriptor is 1 or more and the
    // callback's own, or 0 when no endpoint could be reached ("[host]:port" of the last one).
    using OnConnect = boost::function<void(int fd, std::string endpoint)>;
    // How endpoints are tried; any other value acts as kUseProxy.
    enum ProxyUse : uint32_t {
        kUseProxy = 0,         // through the proxy only when one is enabled, else directly
        kDirectThenProxy = 1,  // directly, then through an enabled proxy
        kDirectOnly = 2,       // never through the proxy
    };

    static boost::shared_ptr<TCPConnector> Create(uint32_t mode);

    TCPConnector() = default;
    virtual ~TCPConnector() = default;
    TCPConnector(const TCPConnector&) = delete;
    TCPConnector& operator=(const TCPConnector&) = delete;

    // One endpoint; see the queue form.
    virtual bool Connect(const std::string& host, const std::string& port, OnConnect done) = 0;
    // Starts a run; false (and no callback) for an empty queue or callback. The run keeps the
    // connector alive until its callback has returned, so the caller may let go at once.
    virtual bool Connect(Endpoints endpoints, OnConnect done) = 0;
    // Waits for the latest run to end, unless called from it. Never cuts a run short.
    virtual void Terminate() = 0;
};

class TCPConnectorImpl : public TCPConnector, public boost::enable_shared_from_this<TCPConnectorImpl> {
public:
    // Longest wait for one TCP connection (directly or to the proxy), and for each reply of a
    // proxy handshake, in milliseconds.
    static constexpr int kAttemptTimeoutMs = 30000;

    // attemptTimeoutMs: the bound of each TCP connection attempt and proxy reply; only tests
    // pass another.
    TCPConnectorImpl(uint32_t mode, int attemptTimeoutMs = kAttemptTimeoutMs);
    ~TCPConnectorImpl() override;

    bool Connect(const std::string& host, const std::string& port, OnConnect done) override;
    bool Connect(Endpoints endpoints, OnConnect done) override;
    void Terminate() override;

    // One TCP connection attempt: the connected, tuned, blocking descriptor or 0 (errno then
    // says why; 110 for a time-out). local_port receives the local port's text.
    int DoConnect(const std::string& host, const std::string& port, std::string& local_port);

    // The proxy configuration as read at construction.
    const Json::Value& ProxySettings() const { return proxySettings_; }
    const Json::Value& ProxyAuth() const { return proxyAuth_; }
    bool ProxyEnabled() const { return proxyEnabled_; }
    bool AuthEnabled() const { return authEnabled_; }
    int AttemptTimeoutMs() const { return attemptTimeoutMs_; }

private:
    void Worker(Endpoints& endpoints, const OnConnect& done);

    Core::OwnedThreads runs_;  // the threads of the runs; joined by Terminate
    const uint32_t mode_;
    const int attemptTimeoutMs_;
    Json::Value proxySettings_;  // parsed "proxy_settings" (an object, or null)
    Json::Value proxyAuth_;      // parsed "proxy_auth" (an object, or null)
    bool proxyEnabled_ = false;  // the proxy may be used
    bool authEnabled_ = false;   // the handshakes send the credentials
};

}  // namespace Net
}  // namespace orvandel
