/*
 * Starts a turnserver process and blocks in the constructor until it answers over UDP, or until
 * the wait gives up. The port is settled first, then the command line is built from it, then the
 * process starts, then WaitAnswer() probes it. A failed start shows only as Ready() being false,
 * so a test checks that before using Address(), and Output() helps to explain it.
 */
#pragma once

// coturn as a plain STUN server on one UDP address, started by the test and stopped by pid;
// its files stay in a temporary folder. Ready() once it has answered a binding request.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/NetNamespace.h"
#include "tests/support/Process.h"
#include "tests/support/TempDir.h"
#include "tests/support/Udp.h"

namespace kstest {

class Coturn {
public:
    // Listens on ip:port, inside ns when given; port 0 takes a free one.
    explicit Coturn(const std::string& ip, int port = 0, const Namespace* ns = nullptr)
        : ip_(ip), port_(port) {
        // The probe lives only inside this block, so it is gone before the server is started on
        // the same port number.
        if (port_ == 0) {
            UdpSocket probe(ip);
            port_ = probe.Port();
        }
        std::vector<std::string> argv = {"turnserver",
                                         "-n",
                                         "--no-cli",
                                         "--stun-only",
                                         "--listening-ip=" + ip,
                                         "--listening-port=" + std::to_string(port_),
                                         "--no-tcp",
                                         "--no-tls",
                                         "--no-dtls",
                                         "--userdb=" + dir_ / "turndb",
                                         "--pidfile=" + dir_ / "turn.pid",
                                         "--log-file=stdout"};
        process_.reset(new Process(ns ? ns->In(argv) : argv));
        // The socket is created inside the callback, because a Linux socket belongs to the network
        // namespace of the thread that creates it.
        const auto wait = [&] { ready_ = WaitAnswer(); };
        if (ns)
            ns->Call(wait);
        else
            wait();
    }
    Coturn(const Coturn&) = delete;
    Coturn& operator=(const Coturn&) = delete;

    bool Ready() const { return ready_; }
    int Port() const { return port_; }
    std::string Address() const { return ip_ + ":" + std::to_string(port_); }
    std::string Output() { return process_->Output(); }

private:
    bool WaitAnswer() {
        UdpSocket s(ip_);
        const std::vector<uint8_t> request = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42, 1,  2,
                                              3,    4,    5,    6,    7,    8,    9,    10,   11, 12};
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        // UDP does not report a server that is not listening yet, so the request is sent again
        // each round, for up to 15 seconds or until Wait(0) stops returning a negative value.
        while (std::chrono::steady_clock::now() < deadline && process_->Wait(0) < 0) {
            std::vector<uint8_t> answer;
            // A STUN header takes 20 bytes, so anything shorter cannot be an answer.
            if (s.SendTo(request, ip_, port_) && s.Recv(answer, nullptr, 200) && answer.size() >= 20)
                return true;
        }
        return false;
    }

    // Declared before process_, so it is destroyed after it.
    TempDir dir_;
    std::string ip_;
    int port_;
    std::unique_ptr<Process> process_;
    bool ready_ = false;
};

}  // namespace kstest
