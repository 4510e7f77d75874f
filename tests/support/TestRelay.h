#pragma once

// The hub's relay for tests, on 127.0.0.1: each end of a relayed channel connects and sends a
// 32-byte request; two requests with the same channel id (bytes 24 to 31) are paired and each
// gets a 32-byte answer (u16 status, u16 role, 28-byte name), then bytes are copied both ways
// until either end closes. An answer scripted to fail (status other than 0, or fewer than 32
// bytes) is sent at once and the connection closed, without waiting for the other end.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/Loopback.h"

namespace kstest {

class TestRelay {
public:
    struct Answer {
        unsigned status = 0;
        unsigned role = 0;
        std::string name;    // up to 28 bytes, NUL-padded
        size_t length = 32;  // bytes sent of the answer
    };

    TestRelay() : answers_{{0, 0, "relay-a", 32}, {0, 1, "relay-b", 32}} {
        thread_ = std::thread([this] { Run(); });
    }
    ~TestRelay() {
        stop_ = true;
        thread_.join();
        std::lock_guard<std::mutex> l(mutex_);
        for (int fd : fds_)
            shutdown(fd, SHUT_RDWR);
        for (std::thread& t : copiers_)
            t.join();
        for (int fd : fds_)
            close(fd);
    }

    std::string Address() const { return "127.0.0.1:" + std::to_string(listener_.port); }
    // Answers for the first and the second end of a pair (the order their requests came in).
    void Script(Answer first, Answer second = {0, 1, "relay-b", 32}) {
        std::lock_guard<std::mutex> l(mutex_);
        answers_[0] = first;
        answers_[1] = second;
    }
    // Every request received, in order.
    std::vector<std::string> Requests() {
        std::lock_guard<std::mutex> l(mutex_);
        return requests_;
    }

private:
    static bool Fails(const Answer& a) { return a.status != 0 || a.length < 32; }
    static void Send(int fd, const Answer& a) {
        unsigned char out[32] = {0};
        out[0] = a.status & 0xff;
        out[1] = (a.status >> 8) & 0xff;
        out[2] = a.role & 0xff;
        out[3] = (a.role >> 8) & 0xff;
        std::memcpy(out + 4, a.name.data(), std::min<size_t>(a.name.size(), 28));
        (void)!send(fd, out, a.length, MSG_NOSIGNAL);
    }
    static void Copy(int from, int to) {
        char buf[16384];
        for (;;) {
            ssize_t n = recv(from, buf, sizeof(buf), 0);
            if (n <= 0 || send(to, buf, n, MSG_NOSIGNAL) != n)
                break;
        }
        shutdown(to, SHUT_RDWR);
        shutdown(from, SHUT_RDWR);
    }

    void Run() {
        while (!stop_) {
            int fd = listener_.Accept(100);
            if (fd < 0)
                continue;
            char request[32];
            if (recv(fd, request, sizeof(request), MSG_WAITALL) != 32) {
                close(fd);
                continue;
            }
            std::lock_guard<std::mutex> l(mutex_);
            fds_.push_back(fd);
            requests_.emplace_back(request, 32);
            const std::string chid(request + 24, 8);
            auto waiting = waiting_.find(chid);
            if (waiting == waiting_.end()) {
                if (Fails(answers_[0])) {
                    Send(fd, answers_[0]);
                    shutdown(fd, SHUT_RDWR);
                } else {
                    waiting_[chid] = fd;
                }
                continue;
            }
            const int first = waiting->second;
            waiting_.erase(waiting);
            Send(first, answers_[0]);
            Send(fd, answers_[1]);
            if (Fails(answers_[1])) {
                shutdown(fd, SHUT_RDWR);
                shutdown(first, SHUT_RDWR);
                continue;
            }
            copiers_.emplace_back([first, fd] { Copy(first, fd); });
            copiers_.emplace_back([first, fd] { Copy(fd, first); });
        }
    }

    Listener listener_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    Answer answers_[2];
    std::vector<std::string> requests_;
    std::map<std::string, int> waiting_;  // by channel id, the first end of a pair
    std::vector<int> fds_;
    std::vector<std::thread> copiers_;
    std::thread thread_;
};

}  // namespace kstest
