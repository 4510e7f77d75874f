#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "common/Core/WorkLoop.h"
#include "common/IO/Transport.h"

namespace orvandel {
namespace IO {

class TransportImpl : public std::enable_shared_from_this<TransportImpl>, public Transport {
public:
    // Wraps the socket and launches the two work loops (one worker each); role 0.
    static Transport::Ptr Create(std::shared_ptr<Socket> socket);

    explicit TransportImpl(std::shared_ptr<Socket> socket);
    ~TransportImpl() override;

    void Terminate() override;
    std::string GetName() override;
    uint32_t GetSocketType() override;
    bool IsConnected() override;
    std::shared_ptr<Socket> GetSocket() override;
    void GetStatistics(uint64_t& received, uint64_t& sent) override;
    void SetRole(uint32_t role) override;
    uint32_t GetRole() override;

    int Send(const char* data, size_t len) override;
    int Send(const char* data, size_t len, int& err) override;
    bool Send(const char* data, size_t len, OnSent done) override;
    bool Recv(size_t max, OnRecv done) override;
    bool RecvExact(size_t len, OnRecv done) override;
    bool RecvUntil(char delim, OnRecv done) override;
    bool RecvUntilChars(std::string delim, OnRecv done) override;

private:
    void Start();
    // Reports (and returns true) when the transport is dead.
    bool IsDead() const;
    // The receive buffer with room for at least len bytes; receive worker only.
    char* ReceiveBuffer(size_t len);

    // Queues read(*this, buffer, err) on the receive loop with a buffer of at least room bytes,
    // and hands its count and code to done.
    template <typename Read>
    bool PostRecv(size_t room, OnRecv done, Read read);
    int DoSend(const char* data, size_t len, int& err);
    int DoRecv(char* buf, size_t len, bool exact, int& err);
    template <typename Step>
    int Transfer(const char* what, size_t len, bool whole, int& err, Step step);
    int DoRecvUntilChars(char* buf, size_t cap, const std::string& delim, int& err);

    std::atomic<bool> dead_{false};
    std::shared_ptr<Socket> socket_;
    std::atomic<uint32_t> role_{kRoleNone};
    Core::WorkLoop::Ptr recvLoop_;
    Core::WorkLoop::Ptr sendLoop_;
    // Grown to the largest receive asked for, never shrunk; receive worker only.
    std::vector<char> receiveBuffer_;
    const std::string name_;
};

}  // namespace IO
}  // namespace orvandel
