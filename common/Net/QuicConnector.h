#pragma once

// Opens the outgoing QUIC connection of a peer channel: dials a queue of endpoints one after
// the other on a thread of its own and reports the first that answers, with a started
// bidirectional stream, exactly once per Connect.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <queue>
#include <string>
#include <utility>

#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "common/Core/OwnedThreads.h"
#include "common/Core/Semaphore.h"
#include "protocols/quic/Quic.h"

namespace orvandel {
namespace Net {

class QuicConnector {
public:
    // (host, port) pairs, tried from the front.
    using Endpoints = std::queue<std::pair<std::string, std::string>>;
    // (connection, started stream, endpoint text "[host]:port" of the last endpoint tried); both
    // handles null when no endpoint answered. Runs on the connector's thread. True: the
    // callback took both handles (installed its handlers, as CreateQuicTransport does); false:
    // it kept neither, and the connector aborts the stream and shuts the connection down.
    using OnConnect =
        boost::function<bool(QUIC_HANDLE* connection, QUIC_HANDLE* stream, std::string endpoint)>;

    static boost::shared_ptr<QuicConnector> Create();

    QuicConnector() = default;
    virtual ~QuicConnector() = default;
    QuicConnector(const QuicConnector&) = delete;
    QuicConnector& operator=(const QuicConnector&) = delete;

    // The local address (IPv4 or IPv6 text, port text) of the connections started afterwards;
    // an ip text that is no address sets none. Always true.
    virtual bool SetLocalAddress(const std::string& ip, const std::string& port) = 0;
    // One endpoint; see the queue form.
    virtual bool Connect(const std::string& host, const std::string& port, OnConnect on_connect,
                         long keepalive_ms, long timeout_ms) = 0;
    // Starts a run that waits at most timeout_ms for each endpoint; keepalive_ms > 0 makes the
    // connections send a keep-alive after that much quiet. False (logged, no callback) for an
    // empty queue or callback or when the endpoint cannot be set up; true once the run's thread
    // runs. A run still going is terminated first.
    virtual bool Connect(Endpoints endpoints, OnConnect on_connect, long keepalive_ms, long timeout_ms) = 0;
    // Ends the endpoint wait in progress (or the next one to start), waits for the run to end
    // (unless called from it) and closes the connector's registration and configuration.
    // Connections handed to the callback stay open.
    virtual void Terminate() = 0;
};

class QuicConnectorImpl : public QuicConnector, public boost::enable_shared_from_this<QuicConnectorImpl> {
public:
    // Connect states of one attempt.
    enum : uint32_t { kStarting = 0, kConnected = 1, kShuttingDown = 2, kTerminated = 3 };

    QuicConnectorImpl() = default;
    ~QuicConnectorImpl() override;

    bool SetLocalAddress(const std::string& ip, const std::string& port) override;
    bool Connect(const std::string& host, const std::string& port, OnConnect on_connect, long keepalive_ms,
                 long timeout_ms) override;
    bool Connect(Endpoints endpoints, OnConnect on_connect, long keepalive_ms, long timeout_ms) override;
    void Terminate() override;

    // One attempt: the connected connection, or null (logged). A connection that is not
    // returned is closed here.
    QUIC_HANDLE* DoConnect(const std::string& host, const std::string& port, long timeout_ms);

    static QUIC_STATUS ConnectionCallback(QUIC_HANDLE* connection, void* context,
                                          QUIC_CONNECTION_EVENT* event);
    static QUIC_STATUS StreamCallback(QUIC_HANDLE* stream, void* context, QUIC_STREAM_EVENT* event);

private:
    // The wait of one DoConnect: only events of its own connection reach it.
    struct Attempt {
        QUIC_HANDLE* connection = nullptr;
        std::atomic<uint32_t> state{kStarting};
        Core::Semaphore signal;
    };

    void Worker(Endpoints& endpoints, const OnConnect& on_connect, long timeout_ms);
    // Moves the attempt of that connection to state and posts its signal.
    void Signal(QUIC_HANDLE* connection, uint32_t state);

    std::mutex lock_;  // guards the fields below; never held across a call into the endpoint
    Core::OwnedThreads workers_;  // the runs of Connect; joins them itself
    std::shared_ptr<Attempt> attempt_;  // the attempt waiting, if any
    bool terminatePending_ = false;     // Terminate came while no attempt waited
    std::string localIp_;
    std::string localPort_;
    QUIC_HANDLE* registration_ = nullptr;
    QUIC_HANDLE* configuration_ = nullptr;
};

}  // namespace Net
}  // namespace orvandel
