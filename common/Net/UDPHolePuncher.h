#pragma once

// Opens a UDP path through the address translators in front of two nodes: Bind learns the
// public address of a fresh UDP socket from a STUN server, Launch then has a worker thread send
// probes from that socket to the peer's public address until an acknowledgement comes back
// (answering the peer's probes meanwhile), and hands the socket to the completion.

#include <atomic>
#include <mutex>
#include <string>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "common/Core/OwnedThreads.h"
#include "common/Net/Tools.h"

namespace orvandel {
namespace Net {
namespace NATT {

// The support service's STUN server, used when the server text names no host or no port.
constexpr const char* kStunServer = "stun.kestrune.com";
constexpr const char* kStunPort = "3478";

class UDPHolePuncher {
public:
    // (punched socket, 0 when punching failed; peer text "[host]:port"). Called once per Launch,
    // on the worker thread; a socket of 1 or more is the completion's own.
    using Completion = boost::function<void(int, std::string)>;

    // A puncher using the STUN server "host:port" (an empty host or port: the built-in one);
    // it does nothing until Bind.
    static boost::shared_ptr<UDPHolePuncher> Create(const std::string& stun_server);

    UDPHolePuncher() = default;
    // Stops the puncher (Shutdown).
    virtual ~UDPHolePuncher() = default;
    UDPHolePuncher(const UDPHolePuncher&) = delete;
    UDPHolePuncher& operator=(const UDPHolePuncher&) = delete;

    // Opens the UDP socket on a random port and learns its public address by STUN: up to three
    // requests, waiting 500, 1000 and 1500 ms. Answers count only from the STUN server's address
    // and port and with the id of one of these requests. True when both outputs are non-zero.
    virtual bool Bind(boost::asio::ip::address_v4& mapped_ip, unsigned short& mapped_port) = 0;
    // Starts punching towards the peer's public address from Bind's socket, on a worker thread
    // named "udp:ph:[host]:port"; returns once that thread runs. 15 tries of up to 500 ms.
    virtual void Launch(const std::string& host, const std::string& port, Completion completion) = 0;
    // Stops punching (the completion then runs with 0), waits for the worker and closes the
    // socket unless it was handed over.
    virtual void Shutdown() = 0;
    // Waits for the worker thread, unless called on it.
    virtual void Join() = 0;
};

}  // namespace NATT
}  // namespace Net
}  // namespace orvandel

namespace vantrel {

class UDPHolePuncherImpl : public orvandel::Net::NATT::UDPHolePuncher,
                           public boost::enable_shared_from_this<UDPHolePuncherImpl> {
public:
    explicit UDPHolePuncherImpl(const std::string& stun_server);
    ~UDPHolePuncherImpl() override;

    bool Bind(boost::asio::ip::address_v4& mapped_ip, unsigned short& mapped_port) override;
    void Launch(const std::string& host, const std::string& port, Completion completion) override;
    void Shutdown() override;
    void Join() override;

private:
    void Worker(const std::string& host, const std::string& port, Completion completion);
    // One try on the socket: true when the peer's acknowledgement came.
    bool PunchUDPHole(SOCKET socket, const std::string& host, const std::string& port, int try_index);
    // The socket while the puncher is not stopped, else 0.
    SOCKET CurrentSocket();
    // Ends Bind's use of the socket: closes it when the puncher was stopped meanwhile.
    void EndUse();

    const std::string stun_server_;
    boost::asio::ip::address_v4 mapped_ip_;
    unsigned short mapped_port_ = 0;

    // The socket has one owner at a time. While Bind or the worker uses it (busy_), Shutdown
    // only shuts it down to wake that user, which then closes it; otherwise Shutdown closes it.
    // So no send ever goes out on a number that a new socket may already hold.
    std::mutex lock_;  // guards socket_ and busy_
    SOCKET socket_ = 0;
    bool busy_ = false;
    std::atomic<bool> stop_{false};
    // Last, so that they are joined before anything they use goes.
    orvandel::Core::OwnedThreads workers_;  // the threads of Launch; joined by Join
};

}  // namespace vantrel
