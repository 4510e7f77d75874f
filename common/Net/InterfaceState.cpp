#include "common/Net/InterfaceState.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include <boost/thread/mutex.hpp>

#include "common/Core/Logging.h"
#include "common/Core/Utils.h"

namespace orvandel {
namespace Net {
namespace NATT {

namespace {

// The external-address cache: never shrinks, so returned references stay valid.
boost::mutex g_cache_mutex;
std::map<boost::asio::ip::address_v4, InterfaceState> g_cache;

// Draws bounded by this many binds refused as busy or forbidden.
constexpr int kMaxPortDraws = 100;

unsigned short RandomPort() {
    return static_cast<unsigned short>(20000 + Core::Random() % 30000);
}

}  // namespace

namespace Tools {

bool CreateBoundUDPSocket(const boost::asio::ip::address_v4& local, SOCKET& s, unsigned short& port) {
    ORV_LOGGER(log);
    s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    // Descriptor 0 counts as a failure as well, because 0 is the value that tells callers there is
    // no socket.
    if (s < 1) {
        log.Error("Failed to create socket");
        if (s == 0)
            close(s);
        s = 0;
        return false;
    }
    sockaddr_in address;
    memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(local.to_uint());
    int draws = 0;
    // A port drawn here counts towards the limit: with port 0 at most 100 binds are made, while a
    // port given by the caller is tried first and may be followed by 100 random ones, 101 binds in
    // all.
    if (port == 0) {
        port = RandomPort();
        ++draws;
    }
    int error = 0;
    for (;;) {
        address.sin_port = htons(port);
        if (bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0)
            return true;
        error = errno;
        // Cleared before the loop can end, so a caller that gets false also gets port 0.
        port = 0;
        if ((error != EADDRINUSE && error != EACCES) || draws >= kMaxPortDraws)
            break;
        port = RandomPort();
        ++draws;
    }
    log.Error("Failed to bind socket: %d", error);
    close(s);
    s = 0;
    return false;
}

bool PollEIPD(const boost::asio::ip::address_v4& local, boost::asio::ip::address_v4& external,
              bool& same_port, const std::string& server) {
    ORV_LOGGER(log);
    external = boost::asio::ip::address_v4();
    same_port = false;
    SOCKET s = 0;
    unsigned short port = 0;
    if (!CreateBoundUDPSocket(local, s, port)) {
        log.Error("Unable to create UDP socket");
        return false;
    }
    // Bounds the recv below, which could otherwise block forever on a lost datagram. Name
    // resolution is not covered by this limit.
    if (!Net::Tools::SetSocketTimeouts(s, 1000)) {
        log.Error("Unable to set UDP socket timeouts");
        close(s);
        return false;
    }
    addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* list = nullptr;
    const int rc = getaddrinfo(server.c_str(), kProbePort, &hints, &list);
    if (rc != 0 || !list) {
        log.Error("getaddrinfo(%s,%s) failed: %d", server.c_str(), kProbePort, rc);
        close(s);
        return false;
    }
    // Connected, so that only the probe server's answer is received.
    const bool sent = connect(s, list->ai_addr, list->ai_addrlen) == 0;
    freeaddrinfo(list);
    // The port goes low byte first: 20000 is 0x4E20 and is sent as 0x20, 0x4E. Bytes 4 to 7 leave
    // as zero and are read from the answer as the external address.
    uint8_t buffer[8] = {0x08, 0xE1, static_cast<uint8_t>(port & 0xFF), static_cast<uint8_t>(port >> 8), 0, 0,
                         0,    0};
    // recv overwrites the buffer, so the port bytes are kept apart for the comparison.
    const uint8_t sent_port[2] = {buffer[2], buffer[3]};
    if (!sent || send(s, buffer, sizeof(buffer), MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof(buffer))) {
        close(s);
        return false;
    }
    const ssize_t n = recv(s, buffer, sizeof(buffer), 0);
    close(s);
    // Also catches the -1 of a timeout; external and same_port then still hold the values set at
    // the top.
    if (n < static_cast<ssize_t>(sizeof(buffer)))
        return false;
    external = boost::asio::ip::address_v4({buffer[4], buffer[5], buffer[6], buffer[7]});
    same_port = buffer[2] == sent_port[0] && buffer[3] == sent_port[1];
    return true;
}

}  // namespace Tools

namespace Testing {
void ForgetInterfaceStates() {
    boost::mutex::scoped_lock lock(g_cache_mutex);
    g_cache.clear();
}
}  // namespace Testing

const InterfaceState& LocalInterfaceState(const boost::asio::ip::address_v4& local,
                                          const std::string& server) {
    ORV_LOGGER(log);
    boost::mutex::scoped_lock lock(g_cache_mutex);
    auto found = g_cache.find(local);
    if (found != g_cache.end())
        return found->second;
    // Only local is the key, so server matters just for the question that fills the entry.
    InterfaceState& state = g_cache[local];
    const std::string local_text = local.to_string();
    log.Debug("Probing UDP NAT-T compat from local '%s'", local_text.c_str());
    for (int probe = 1; probe <= 3; ++probe) {
        log.Debug("Performing UDP NAT-Traversal probe #%d", probe);
        if (!Tools::PollEIPD(local, state.external_ip, state.same_port, server)) {
            log.Warning("UDP NAT-T probing server is unavailable");
            continue;
        }
        state.external_visible = state.external_ip == local;
        // An answer with a changed port is not final: the remaining probes are still used, and
        // each one overwrites the address and same_port.
        if (!state.same_port) {
            log.Warning("UDP NAT-Traversal from local '%s' is impossible", local_text.c_str());
            continue;
        }
        const std::string external_text = state.external_ip.to_string();
        if (state.external_visible)
            log.Debug("UDP NAT-Traversal: probably we have externally visible ip '%s'",
                      external_text.c_str());
        else
            log.Debug("UDP NAT-Traversal from local '%s' is possible, external ip is '%s'",
                      local_text.c_str(), external_text.c_str());
        break;
    }
    return state;
}

}  // namespace NATT
}  // namespace Net
}  // namespace orvandel
