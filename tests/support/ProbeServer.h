#pragma once

// A stand-in for the external-address probe server (UDP port 5002): each 8-byte request is
// answered with 8 bytes whose bytes 2-3 are the source port it saw (least significant byte
// first) and bytes 4-7 its source IPv4 address. Odd answers can be asked for.

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/Udp.h"

namespace kstest {

class ProbeServer {
public:
    enum class Answer {
        kRight,        // the 8 bytes above
        kNone,         // silent
        kShort,        // the first 7 of them
        kLong,         // the 8 bytes and one more
        kOtherPort,    // another source port than the one seen
        kOtherSocket,  // the right answer, but from another port of the server's address
    };

    explicit ProbeServer(const std::string& ip, Answer answer = Answer::kRight)
        : socket_(ip, 5002), other_(ip), answer_(answer) {
        if (socket_.Ok())
            thread_ = std::thread([this] { Serve(); });
    }
    ~ProbeServer() {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    ProbeServer(const ProbeServer&) = delete;
    ProbeServer& operator=(const ProbeServer&) = delete;

    bool Ok() const { return socket_.Ok() && other_.Ok(); }
    void SetAnswer(Answer answer) { answer_ = answer; }
    // The source ports of the requests so far, in order.
    std::vector<int> RequestPorts() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return ports_;
    }

private:
    void Serve() {
        while (!stop_) {
            std::vector<uint8_t> request;
            sockaddr_in from{};
            if (!socket_.Recv(request, &from, 50) || request.size() != 8)
                continue;
            uint16_t port = ntohs(from.sin_port);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                ports_.push_back(port);
            }
            const Answer answer = answer_;
            if (answer == Answer::kOtherPort)
                port = static_cast<uint16_t>(port + 1);
            std::vector<uint8_t> reply = {0x08, 0xE1, static_cast<uint8_t>(port & 0xFF),
                                          static_cast<uint8_t>(port >> 8)};
            const auto* ip = reinterpret_cast<const uint8_t*>(&from.sin_addr.s_addr);
            reply.insert(reply.end(), ip, ip + 4);
            if (answer == Answer::kShort)
                reply.pop_back();
            if (answer == Answer::kLong)
                reply.push_back(0x55);
            if (answer == Answer::kOtherSocket)
                other_.SendTo(reply, from);
            else if (answer != Answer::kNone)
                socket_.SendTo(reply, from);
        }
    }

    UdpSocket socket_;
    UdpSocket other_;
    std::atomic<Answer> answer_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<int> ports_;
    std::thread thread_;
};

}  // namespace kstest
