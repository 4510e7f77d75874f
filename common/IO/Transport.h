#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/function.hpp>

#include "common/IO/Socket.h"

namespace orvandel {
namespace IO {

// A byte stream over one socket: every peer channel is one transport. Asynchronous sends run
// in order on the transport's send work loop ("send:" + name), receives in order on its
// receive work loop ("recv:" + name); the two run at the same time. A completion runs on the
// worker of its loop, never inside the requesting call, and must not block it for long.
class Transport {
public:
    // (start of the received bytes, their count, error code). The bytes are valid only while
    // the completion runs.
    using OnRecv = boost::function<void(const char* data, size_t len, int err)>;
    // (bytes written, error code).
    using OnSent = boost::function<void(size_t sent, int err)>;
    using Ptr = std::shared_ptr<Transport>;

    // Roles.
    enum : uint32_t { kRoleNone = 0, kRoleAccepted = 1, kRoleConnecting = 2 };
    // Largest message RecvUntil and RecvUntilChars wait for.
    static constexpr size_t kMaxDelimited = 1048576;

    Transport() = default;
    virtual ~Transport() = default;
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;

    // Marks the transport dead for good, closes its socket and stops its work loops, waiting
    // for their workers (unless called from one). Queued operations still run and fail.
    virtual void Terminate() = 0;
    virtual std::string GetName() = 0;
    virtual uint32_t GetSocketType() = 0;
    virtual bool IsConnected() = 0;
    virtual std::shared_ptr<Socket> GetSocket() = 0;
    virtual void GetStatistics(uint64_t& received, uint64_t& sent) = 0;
    virtual void SetRole(uint32_t role) = 0;
    virtual uint32_t GetRole() = 0;

    // Synchronous sends: run on the send loop, behind queued asynchronous sends, while the
    // caller waits. The bytes written, or -1 when dead or not taken by the loop. Must not be
    // called from the transport's own send loop.
    virtual int Send(const char* data, size_t len) = 0;
    virtual int Send(const char* data, size_t len, int& err) = 0;
    // Copies the data and queues it; true when queued (done is then called exactly once).
    virtual bool Send(const char* data, size_t len, OnSent done) = 0;

    // One read of at most max bytes.
    virtual bool Recv(size_t max, OnRecv done) = 0;
    // Exactly len bytes, or what came before a failure with its code (32 when none).
    virtual bool RecvExact(size_t len, OnRecv done) = 0;
    // Up to and including delim; kMaxDelimited bytes without it give that count and code 32,
    // a read failure gives count 0 and the socket's code.
    virtual bool RecvUntil(char delim, OnRecv done) = 0;
    // The same, up to and including the text delim.
    virtual bool RecvUntilChars(std::string delim, OnRecv done) = 0;
};

}  // namespace IO
}  // namespace orvandel
