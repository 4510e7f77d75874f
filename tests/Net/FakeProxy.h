#pragma once

// A scripted proxy (or endpoint) on the loopback address for variants no real server plays:
// replies split into pieces, refusals, short answers, bytes right behind the reply.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/Loopback.h"

namespace kstest {

class FakeProxy {
public:
    struct Step {
        // What the client must send first: exactly these many bytes, or, when httpHeader is
        // set, everything up to the empty line.
        size_t expect = 0;
        bool httpHeader = false;
        // The answer, sent piece by piece with a pause in between (separate TCP segments).
        std::vector<std::string> reply;
    };

    // after: sent right behind the last reply piece, in the same write. closeAtEnd: hang up
    // once the script is done (a short answer); otherwise wait for the client to hang up.
    FakeProxy(std::vector<Step> script, std::string after = "", bool closeAtEnd = false)
        : script_(std::move(script)), after_(std::move(after)), closeAtEnd_(closeAtEnd) {
        thread_ = std::thread([this] { Serve(); });
    }
    ~FakeProxy() {
        stop_ = true;
        thread_.join();
    }

    int Port() const { return listener_.port; }
    // Everything received from the client, one text per step.
    std::vector<std::string> Received() {
        std::lock_guard<std::mutex> lock(m_);
        return received_;
    }
    bool Accepted() {
        std::lock_guard<std::mutex> lock(m_);
        return accepted_;
    }

private:
    bool ReadExact(int fd, std::string& out, size_t n) {
        while (out.size() < n) {
            char buf[4096];
            if (!Readable(fd))
                return false;
            ssize_t r = recv(fd, buf, std::min(sizeof(buf), n - out.size()), 0);
            if (r <= 0)
                return false;
            out.append(buf, static_cast<size_t>(r));
        }
        return true;
    }
    bool ReadHeader(int fd, std::string& out) {
        while (out.size() < 4 || out.compare(out.size() - 4, 4, "\r\n\r\n") != 0) {
            char c;
            if (!Readable(fd) || recv(fd, &c, 1, 0) != 1)
                return false;
            out += c;
        }
        return true;
    }
    bool Readable(int fd) {
        for (int i = 0; i < 100 && !stop_; ++i) {
            pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 100) == 1)
                return true;
        }
        return false;
    }
    void Serve() {
        int fd = -1;
        while (!stop_ && fd < 0)
            fd = listener_.Accept(100);
        if (fd < 0)
            return;
        {
            std::lock_guard<std::mutex> lock(m_);
            accepted_ = true;
        }
        int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
        for (size_t s = 0; s < script_.size(); ++s) {
            const Step& step = script_[s];
            std::string got;
            bool ok = step.httpHeader ? ReadHeader(fd, got) : ReadExact(fd, got, step.expect);
            {
                std::lock_guard<std::mutex> lock(m_);
                received_.push_back(got);
            }
            if (!ok)
                break;
            for (size_t i = 0; i < step.reply.size(); ++i) {
                std::string piece = step.reply[i];
                if (s + 1 == script_.size() && i + 1 == step.reply.size())
                    piece += after_;
                send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
                if (i + 1 < step.reply.size())
                    std::this_thread::sleep_for(std::chrono::milliseconds(30));
            }
        }
        if (!closeAtEnd_) {
            // Keep the tunnel open until the client hangs up; also record what it sent.
            std::string rest;
            char buf[256];
            while (Readable(fd)) {
                ssize_t r = recv(fd, buf, sizeof(buf), 0);
                if (r <= 0)
                    break;
                rest.append(buf, static_cast<size_t>(r));
            }
            std::lock_guard<std::mutex> lock(m_);
            if (!rest.empty())
                received_.push_back(rest);
        }
        close(fd);
    }

    Listener listener_;
    std::vector<Step> script_;
    std::string after_;
    bool closeAtEnd_;
    std::atomic<bool> stop_{false};
    std::mutex m_;
    std::vector<std::string> received_;
    bool accepted_ = false;
    std::thread thread_;
};

}  // namespace kstest
