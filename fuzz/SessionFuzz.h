#pragma once

// Shared by the fuzz targets of the remote-desktop sessions: a peer on the far end of a
// socket pair that writes one input and then ends its side of the stream, while everything the
// session sends back is read and dropped.

#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "common/IO/TransportImpl.h"
#include "fuzz/TextTargets.h"
#include "tests/IO/FdSocket.h"

namespace fuzz {

// No display and no desktop for the sessions; received files in this run's data folder.
inline void KeepSessionsOffTheDesktop() {
    static const bool done = [] {
        KeepDataInTemp();
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        const std::string root = std::string(getenv("KS_DATA_ROOT")) + "/tmp";
        std::filesystem::create_directories(root);
        setenv("TMPDIR", root.c_str(), 1);
        setenv("XDG_RUNTIME_DIR", root.c_str(), 1);
        return true;
    }();
    (void)done;
}

// Bytes of memory the process holds now (its resident set).
inline uint64_t ResidentBytes() {
    FILE* statm = std::fopen("/proc/self/statm", "r");
    if (!statm)
        return 0;
    unsigned long long size = 0, resident = 0;
    const int read = std::fscanf(statm, "%llu %llu", &size, &resident);
    std::fclose(statm);
    return read == 2 ? resident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE)) : 0;
}

// What one input may leave a session holding when its stream has ended: codecs, pictures and
// buffers of a few real monitors fit many times over; inputs that announce thousands of
// monitors once held gigabytes.
constexpr uint64_t kMemoryBound = uint64_t(1) << 30;

class Peer {
public:
    Peer() : socket_(std::make_shared<kstest::FdSocket>("fuzz", pair_.ownFd)) {
        pair_.HandOver(*socket_);
        transport_ = orvandel::IO::TransportImpl::Create(socket_);
        drain_ = std::thread([fd = pair_.peer] {
            char buffer[65536];
            while (::recv(fd, buffer, sizeof(buffer), 0) > 0) {
            }
        });
    }
    ~Peer() {
        transport_->Terminate();
        ::shutdown(pair_.peer, SHUT_RDWR);
        if (writer_.joinable())
            writer_.join();
        drain_.join();
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    const orvandel::IO::Transport::Ptr& Transport() const { return transport_; }

    // Writes the bytes on a thread of its own (the session may stop reading while it waits to
    // send), then ends the stream unless told to leave that to End.
    void Write(const uint8_t* data, size_t size, bool end = true) {
        writer_ = std::thread([fd = pair_.peer, data, size, end] {
            size_t at = 0;
            while (at < size) {
                const ssize_t n = ::send(fd, data + at, size - at, MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                at += static_cast<size_t>(n);
            }
            if (end)
                ::shutdown(fd, SHUT_WR);
        });
    }
    // Ends the stream after what Write wrote.
    void End() {
        if (writer_.joinable())
            writer_.join();
        ::shutdown(pair_.peer, SHUT_WR);
    }
    // Bytes the session has read so far.
    uint64_t Consumed() const { return socket_->Received(); }

private:
    kstest::SocketPair pair_;
    std::shared_ptr<kstest::FdSocket> socket_;
    orvandel::IO::Transport::Ptr transport_;
    std::thread writer_;
    std::thread drain_;
};

}  // namespace fuzz
