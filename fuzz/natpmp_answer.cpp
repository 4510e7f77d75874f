// A NAT-PMP gateway's answers, one datagram per request, to the console's gateway engine: the
// probe for the public address, then mapping renewals and status checks while answers last.
// The gateway plays on 127.0.0.1:5351 in a network namespace of the run's own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "common/Net/GatewayEngine.h"
#include "fuzz/NetFuzz.h"
#include "fuzz/TextTargets.h"

namespace {

using orvandel::Net::NATT::GatewayEngine;
using orvandel::Net::NATT::GatewayEngine_natpmp;

// Answers each request with the next piece until none is left or it is told to stop.
class Gateway {
public:
    explicit Gateway(std::vector<std::string> answers) : answers_(std::move(answers)) {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int on = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_port = htons(5351);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
            abort();
        thread_ = std::thread([this] { Run(); });
    }
    ~Gateway() {
        stop_ = true;
        thread_.join();
        close(fd_);
    }

private:
    void Run() {
        size_t next = 0;
        while (!stop_ && next < answers_.size()) {
            pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, 20) != 1)
                continue;
            char request[64];
            sockaddr_in from = {};
            socklen_t length = sizeof(from);
            if (recvfrom(fd_, request, sizeof(request), 0, reinterpret_cast<sockaddr*>(&from), &length) < 0)
                continue;
            const std::string& answer = answers_[next++];
            sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
        }
    }

    std::vector<std::string> answers_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::KeepDataInTemp();
    std::vector<std::string> answers = fuzz::GatewayAnswers(data, size, 16);
    if (answers.empty())
        return 0;
    const size_t count = answers.size();
    Gateway gateway(std::move(answers));
    const auto loopback = boost::asio::ip::address_v4::loopback();
    std::shared_ptr<GatewayEngine> engine = GatewayEngine_natpmp::Create(loopback, loopback);
    // Each operation asks once; only as many as there are answers, so that none waits.
    for (size_t used = 1; engine && used < count; ++used) {
        if (used % 2) {
            uint16_t external = 0;
            time_t expires = 0;
            engine->UpdateMapping("fuzz", 5000, external, 3600, expires);
        } else {
            engine->CheckStatus();
        }
    }
    return 0;
}
