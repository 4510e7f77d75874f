#pragma once
// QUIC channels for the tests: our acceptor on a free UDP port making transports of what it
// accepts, our connector handing back a transport, and a silent address. The quic-go peer comes
// with tests/quic/Peers.h.

#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/IO/Transport.h"
#include "common/Net/QuicAcceptor.h"
#include "common/Net/QuicApi.h"
#include "common/Net/QuicConnector.h"
#include "common/Net/QuicSocket.h"
#include "common/SSL/Context.h"
#include "tests/quic/Peers.h"
#include "tests/support/Udp.h"

namespace kstest {

using orvandel::IO::Transport;

// Our acceptor with the certificate of node `id`; every accepted stream becomes a transport
// (role 1) unless `take` is set.
class QuicNode {
public:
    explicit QuicNode(const std::string& id = "4242")
        : context_(orvandel::SSL::CreateContextEC(id)), acceptor_(orvandel::Net::QuicAcceptor::Create()) {}
    ~QuicNode() { Stop(); }

    // Launches on a free port; another test program may take the port first, so try a few.
    bool Start() {
        for (int attempt = 0; attempt < 5; ++attempt) {
            port = FreeUdpPort();
            if (acceptor_->Launch(
                    context_,
                    [this](QUIC_HANDLE* c, QUIC_HANDLE* s, std::string peer) { return OnAccept(c, s, peer); },
                    std::to_string(port), "0.0.0.0"))
                return true;
            acceptor_->Terminate();
        }
        return false;
    }
    void Stop() {
        acceptor_->Terminate();
        std::lock_guard<std::mutex> lock(m_);
        for (auto& t : transports_)
            t->Terminate();
        transports_.clear();
    }
    // The next accepted transport (null after ms).
    Transport::Ptr Next(int ms = 120000) {
        std::unique_lock<std::mutex> lock(m_);
        if (!cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return transports_.size() > taken_; }))
            return nullptr;
        return transports_[taken_++];
    }
    std::vector<std::string> Peers() {
        std::lock_guard<std::mutex> lock(m_);
        return peers_;
    }

    boost::shared_ptr<orvandel::Net::QuicAcceptor>& Acceptor() { return acceptor_; }
    uint16_t port = 0;
    // When set, the accept callback instead (its result is the callback's).
    std::function<bool(QUIC_HANDLE* connection, QUIC_HANDLE* stream)> take;

private:
    bool OnAccept(QUIC_HANDLE* c, QUIC_HANDLE* s, const std::string& peer) {
        {
            std::lock_guard<std::mutex> lock(m_);
            peers_.push_back(peer);
        }
        if (take)
            return take(c, s);
        Transport::Ptr t = orvandel::Net::CreateQuicTransport(peer, c, s, true);
        if (!t)
            return false;
        std::lock_guard<std::mutex> lock(m_);
        transports_.push_back(t);
        cv_.notify_all();
        return true;
    }

    orvandel::SSL::Context context_;
    boost::shared_ptr<orvandel::Net::QuicAcceptor> acceptor_;
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<Transport::Ptr> transports_;
    size_t taken_ = 0;
    std::vector<std::string> peers_;
};

// What one connector run reported.
struct Dialled {
    Transport::Ptr transport;  // made of the handles (role 2), when there were any
    std::string endpoint;
    std::string peerName;  // the peer certificate's common name
    int calls = 0;
};

// Dials with a fresh connector and waits for its callback; the connector is terminated after.
inline Dialled Dial(orvandel::Net::QuicConnector::Endpoints endpoints, long keepalive_ms = 0,
                    long timeout_ms = 5000, const std::string& localIp = "",
                    const std::string& localPort = "") {
    auto connector = orvandel::Net::QuicConnector::Create();
    if (!localIp.empty() || !localPort.empty())
        connector->SetLocalAddress(localIp, localPort);
    auto result = std::make_shared<Dialled>();
    auto done = std::make_shared<std::promise<void>>();
    bool started = connector->Connect(
        endpoints,
        [result, done](QUIC_HANDLE* c, QUIC_HANDLE* s, std::string endpoint) {
            result->endpoint = endpoint;
            if (++result->calls == 1) {
                if (c && s) {
                    result->peerName = orvandel::Net::QuicPeerCommonName(c);
                    result->transport = orvandel::Net::CreateQuicTransport(endpoint, c, s, false);
                }
                done->set_value();
            }
            return result->transport != nullptr;
        },
        keepalive_ms, timeout_ms);
    EXPECT_TRUE(started);
    if (started) {
        EXPECT_EQ(done->get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
    }
    connector->Terminate();
    return *result;
}

inline Dialled Dial(const std::string& host, uint16_t port, long keepalive_ms = 0, long timeout_ms = 5000) {
    orvandel::Net::QuicConnector::Endpoints endpoints;
    endpoints.emplace(host, std::to_string(port));
    return Dial(endpoints, keepalive_ms, timeout_ms);
}

// A bound UDP socket on the loopback address that never answers.
struct SilentAddress {
    UdpSocket socket;
    uint16_t port = uint16_t(socket.Port());
};

// Threads of this process. The first thread a process starts may bring a helper thread of a
// sanitizer runtime along for good: start and join one first, so that it counts from the start.
inline size_t ThreadCount() {
    static const bool warmed = [] {
        std::thread([] {}).join();
        return true;
    }();
    (void)warmed;
    size_t n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

// Every QUIC handle freed, the endpoint thread ended and no more threads left than `threads`.
inline bool AllReleased(size_t threads) {
    return EndpointIdle() && Eventually([&] { return ThreadCount() <= threads; }, 120000);
}

}  // namespace kstest
