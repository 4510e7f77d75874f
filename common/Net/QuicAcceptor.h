#pragma once

// The QUIC listener of peer channels: listens on a UDP port of every local address and hands
// every stream a peer opens, with its connection, to the callback.

#include <mutex>
#include <string>

#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "common/SSL/Context.h"
#include "protocols/quic/Quic.h"

namespace orvandel {
namespace Net {

class QuicAcceptor {
public:
    // (connection, stream, peer text: always "..."). Runs on the endpoint's thread inside the
    // stream's announcement, so it must not block for long and must install its handlers on the
    // stream before it returns (CreateQuicTransport does). True: the callback took both handles;
    // false: the stream is aborted and the connection shut down.
    using OnAccept = boost::function<bool(QUIC_HANDLE* connection, QUIC_HANDLE* stream, std::string peer)>;

    static boost::shared_ptr<QuicAcceptor> Create();

    QuicAcceptor() = default;
    virtual ~QuicAcceptor() = default;
    QuicAcceptor(const QuicAcceptor&) = delete;
    QuicAcceptor& operator=(const QuicAcceptor&) = delete;

    // Listens on the port (a decimal text) of every IPv4 and IPv6 address with the context's
    // certificate and key; the host text is not used. A launched acceptor is terminated first.
    // False (logged) on any failure; what was opened before it stays until Terminate.
    virtual bool Launch(orvandel::SSL::Context context, OnAccept on_accept, const std::string& port,
                        const std::string& host) = 0;
    // Stops listening and shuts down every connection accepted through this acceptor.
    virtual void Terminate() = 0;
};

class QuicAcceptorImpl : public QuicAcceptor, public boost::enable_shared_from_this<QuicAcceptorImpl> {
public:
    QuicAcceptorImpl() = default;
    ~QuicAcceptorImpl() override;

    bool Launch(orvandel::SSL::Context context, OnAccept on_accept, const std::string& port,
                const std::string& host) override;
    void Terminate() override;

    static QUIC_STATUS ListenerCallback(QUIC_HANDLE* listener, void* context, QUIC_LISTENER_EVENT* event);
    static QUIC_STATUS ConnectionCallback(QUIC_HANDLE* connection, void* context,
                                          QUIC_CONNECTION_EVENT* event);

private:
    std::mutex lock_;  // guards the fields below; never held across a call into the endpoint
    OnAccept on_accept_;
    QUIC_HANDLE* registration_ = nullptr;
    QUIC_HANDLE* configuration_ = nullptr;
    QUIC_HANDLE* listener_ = nullptr;
};

}  // namespace Net
}  // namespace orvandel
