// A UPnP gateway's answers over HTTP to the console's gateway engine: the first piece is the
// device description, the next ones answer the SOAP requests that follow (external address,
// port mappings, status, the mapping table) in turn; a piece that starts with "HTTP/" is sent
// as the whole response, any other as the body of a 200 answer. Once the pieces are used up
// every request gets a 500. The gateway plays on loopback in a network namespace of the run's
// own; addresses a description names elsewhere are unreachable there.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include <miniupnpc/upnpdev.h>

#include "common/Net/GatewayEngine.h"
#include "fuzz/NetFuzz.h"
#include "fuzz/TextTargets.h"

namespace {

using orvandel::Net::NATT::GatewayEngine_upnp;

class Server {
public:
    explicit Server(std::vector<std::string> answers) : answers_(std::move(answers)) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            listen(fd_, 8) != 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            abort();
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { Run(); });
    }
    ~Server() {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    int Port() const { return port_; }

private:
    void Run() {
        size_t next = 0;
        while (!stop_) {
            pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, 20) != 1)
                continue;
            const int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                continue;
            ReadRequest(client);
            std::string response;
            if (next < answers_.size()) {
                const std::string& piece = answers_[next++];
                response = piece.compare(0, 5, "HTTP/") == 0
                               ? piece
                               : "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " +
                                     std::to_string(piece.size()) + "\r\nConnection: close\r\n\r\n" + piece;
            } else {
                response = "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            }
            size_t at = 0;
            while (at < response.size()) {
                const ssize_t n = send(client, response.data() + at, response.size() - at, MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                at += static_cast<size_t>(n);
            }
            shutdown(client, SHUT_WR);
            close(client);
        }
    }
    // The request head and the body its Content-Length announces, within a second.
    static void ReadRequest(int client) {
        std::string request;
        size_t wanted = std::string::npos;
        char buffer[4096];
        while (request.size() < wanted) {
            pollfd p = {client, POLLIN, 0};
            if (poll(&p, 1, 1000) != 1)
                return;
            const ssize_t n = recv(client, buffer, sizeof(buffer), 0);
            if (n <= 0)
                return;
            request.append(buffer, static_cast<size_t>(n));
            const size_t head = request.find("\r\n\r\n");
            if (head != std::string::npos && wanted == std::string::npos) {
                size_t body = 0;
                const size_t field = request.find("Content-Length:");
                if (field != std::string::npos && field < head)
                    body = std::strtoul(request.c_str() + field + 15, nullptr, 10);
                wanted = head + 4 + body;
            }
        }
    }

    std::vector<std::string> answers_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::KeepDataInTemp();
    std::vector<std::string> answers = fuzz::GatewayAnswers(data, size, 24);
    if (answers.empty())
        return 0;
    Server server(std::move(answers));
    std::string descUrl = "http://127.0.0.1:" + std::to_string(server.Port()) + "/rootDesc.xml";
    std::string st = "urn:schemas-upnp-org:device:InternetGatewayDevice:1";
    std::string usn = "uuid:fuzz::" + st;
    UPNPDev device = {};
    device.descURL = &descUrl[0];
    device.st = &st[0];
    device.usn = &usn[0];
    GatewayEngine_upnp engine;
    if (!orvandel::Net::NATT::AdoptUpnpDevices(engine, &device))
        return 0;
    engine.local_ip = "127.0.0.1";
    engine.gateway_ip = "127.0.0.1";
    uint16_t external = 0;
    time_t expires = 0;
    engine.UpdateMapping("fuzz", 5000, external, 3600, expires);
    engine.CheckStatus();
    engine.ListMappings();
    engine.Reset();
    return 0;
}
