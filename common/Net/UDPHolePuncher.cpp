/*
 * Opens a UDP path to a peer in two steps that depend on their order: Bind opens a socket and asks
 * a STUN server for its public address, then Launch starts a worker that exchanges probes and
 * acknowledgements over that same socket, because the learned address belongs to it. Between the
 * steps the socket waits in socket_, and busy_ tells Shutdown whether someone is using it. Network
 * waits run without lock_, so stop_ is tested between them. On success the descriptor leaves
 * through the completion; otherwise it is closed here.
 */
#include "common/Net/UDPHolePuncher.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <boost/make_shared.hpp>

#include "common/Core/Logging.h"
#include "common/Core/Utils.h"
#include "common/Net/InterfaceState.h"
#include "common/Net/StartThread.h"
#include "common/Net/Stun.h"

namespace orvandel {
namespace Net {
namespace NATT {

// The object has to be held by a shared_ptr, because Launch calls shared_from_this, which throws
// on an object owned in another way.
boost::shared_ptr<UDPHolePuncher> UDPHolePuncher::Create(const std::string& stun_server) {
    return boost::make_shared<vantrel::UDPHolePuncherImpl>(stun_server);
}

}  // namespace NATT
}  // namespace Net
}  // namespace orvandel

namespace vantrel {

namespace Tools = orvandel::Net::Tools;
namespace NATT = orvandel::Net::NATT;
namespace Core = orvandel::Core;

namespace {

const uint8_t kProbe[4] = {0xEE, 0xDD, 0xEE, 0xDD};
const uint8_t kAck[4] = {0xAC, 0xAC, 0xAC, 0xAC};

// Each byte as two lower-case hexadecimal digits and a space.
std::string SpacedHex(const uint8_t* bytes, size_t length) {
    const std::string hex = NATT::BytesToHex(bytes, length);
    std::string text;
    text.reserve(length * 3);
    for (size_t i = 0; i < hex.size(); i += 2)
        text.append(hex, i, 2).append(1, ' ');
    return text;
}

// Waits until the socket is readable or the monotonic clock reaches deadline_ms.
bool WaitReadable(SOCKET s, int64_t deadline_ms) {
    for (;;) {
        // Recomputed on each round, so that an interrupted poll does not lengthen the wait. The
        // lower bound matters because a negative timeout makes poll wait for ever; with 0 it still
        // reports a datagram that is already queued.
        const int64_t left = std::max<int64_t>(0, deadline_ms - Core::GetMonotonicMs());
        pollfd p = {s, POLLIN, 0};
        const int rc = poll(&p, 1, static_cast<int>(left));
        if (rc > 0)
            return true;
        if (rc == 0 || errno != EINTR)
            return false;
    }
}

// Whether the sender is the IPv4 address and port of the resolved address.
bool SameEndpoint(const sockaddr_storage& sender, const addrinfo* ai) {
    if (sender.ss_family != AF_INET || ai->ai_family != AF_INET)
        return false;
    const auto& a = reinterpret_cast<const sockaddr_in&>(sender);
    const auto* b = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
    return a.sin_addr.s_addr == b->sin_addr.s_addr && a.sin_port == b->sin_port;
}

bool SendTo(SOCKET s, const uint8_t* data, size_t length, const addrinfo* ai) {
    return sendto(s, data, length, MSG_NOSIGNAL, ai->ai_addr, ai->ai_addrlen) == static_cast<ssize_t>(length);
}

}  // namespace

UDPHolePuncherImpl::UDPHolePuncherImpl(const std::string& stun_server) : stun_server_(stun_server) {}

UDPHolePuncherImpl::~UDPHolePuncherImpl() {
    // Destroyed on the worker thread itself, that one is joined by the set once it has ended.
    Shutdown();
}

// After a stop it yields 0, which makes each remaining try of Worker fail at once. The descriptor
// stays valid after the lock is released, because busy_ keeps Shutdown from closing it.
SOCKET UDPHolePuncherImpl::CurrentSocket() {
    std::lock_guard<std::mutex> guard(lock_);
    return stop_.load() ? 0 : socket_;
}

// Shutdown leaves a busy socket open, so closing it falls to this method when stop_ was set during
// Bind. Without a stop the socket stays in socket_ for Launch.
void UDPHolePuncherImpl::EndUse() {
    std::lock_guard<std::mutex> guard(lock_);
    busy_ = false;
    if (stop_.load() && socket_ > 0) {
        close(socket_);
        socket_ = 0;
    }
}

bool UDPHolePuncherImpl::Bind(boost::asio::ip::address_v4& mapped_ip, unsigned short& mapped_port) {
    ORV_LOGGER(log);
    mapped_ip = boost::asio::ip::address_v4();
    mapped_port = 0;
    std::string host, port;
    Tools::ParseHostPort(stun_server_, host, port);
    if (host.empty())
        host = NATT::kStunServer;
    if (port.empty())
        port = NATT::kStunPort;

    SOCKET s = 0;
    unsigned short local_port = 0;
    if (!NATT::Tools::CreateBoundUDPSocket(boost::asio::ip::address_v4(), s, local_port))
        return false;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // A stopped puncher cannot be bound again, since stop_ is never reset, and a socket in use
        // by another Bind or by the worker must not be replaced.
        if (stop_.load() || busy_) {
            close(s);
            return false;
        }
        if (socket_ > 0)
            close(socket_);
        socket_ = s;
        busy_ = true;
    }
    log.Debug("local port: %hu", local_port);

    std::string text;
    const boost::shared_ptr<addrinfo> server = Tools::GetAddrInfoPtr(host, port);
    std::vector<std::vector<uint8_t>> ids;  // the transaction ids sent
    // An unresolved server skips the loop and ends in the error below; an answer without a mapped
    // address leaves text empty, so the next request goes out.
    for (int attempt = 1; server && attempt <= 3 && text.empty() && !stop_.load(); ++attempt) {
        const std::vector<uint8_t> request = NATT::StunBindingRequest();
        // A STUN header has 20 bytes: 8 for type, length and magic cookie, then 12 of transaction
        // id. Earlier ids stay in the list, so a late answer to the first request still counts
        // during the second wait.
        ids.emplace_back(request.begin() + 8, request.end());
        if (!SendTo(s, request.data(), request.size(), server.get()))
            continue;
        log.Debug("sent request to stun server: %s", SpacedHex(request.data(), request.size()).c_str());
        // poll can report a datagram that recvfrom then does not find, for example after a
        // checksum error; non-blocking mode keeps that from hanging the wait past its deadline.
        Tools::SetSocketBlocking(s, false);
        const int64_t deadline = Core::GetMonotonicMs() + attempt * 500;
        while (!stop_.load() && WaitReadable(s, deadline)) {
            uint8_t buffer[1500];
            sockaddr_storage sender;
            socklen_t sender_length = sizeof(sender);
            const ssize_t n =
                recvfrom(s, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&sender), &sender_length);
            if (n < 1)
                continue;
            // Only the server's answer to one of these requests counts: anyone else could
            // plant a false public address.
            if (!SameEndpoint(sender, server.get()) || n < 20 ||
                std::none_of(ids.begin(), ids.end(), [&](const std::vector<uint8_t>& id) {
                    return std::equal(id.begin(), id.end(), buffer + 8);
                }))
                continue;
            log.Debug("response from stun server: %s", SpacedHex(buffer, static_cast<size_t>(n)).c_str());
            uint32_t error = 0;
            const Json::Value message = NATT::StunMessageToJson(std::vector<uint8_t>(buffer, buffer + n),
                                                                &NATT::kStunMagicCookie, error);
            text = NATT::StunMappedAddress(message);
            log.Debug("address from stun server: %s", text.c_str());
            break;
        }
        Tools::SetSocketBlocking(s, true);
    }
    EndUse();
    if (text.empty()) {
        log.Error("bad response from stun server");
        return false;
    }

    std::string address, mapped;
    // A host part that inet_pton does not take as IPv4 becomes the unspecified address, and that
    // makes Bind return false.
    Tools::ParseHostPort(text, address, mapped);
    in_addr ip;
    if (inet_pton(AF_INET, address.c_str(), &ip) != 1)
        ip.s_addr = 0;
    mapped_ip_ = boost::asio::ip::address_v4(ntohl(ip.s_addr));
    mapped_port_ = static_cast<unsigned short>(strtol(mapped.c_str(), nullptr, 10));
    mapped_ip = mapped_ip_;
    mapped_port = mapped_port_;
    return !mapped_ip.is_unspecified() && mapped_port != 0;
}

void UDPHolePuncherImpl::Launch(const std::string& host, const std::string& port, Completion completion) {
    ORV_LOGGER(log);
    log.Info("Punching UDP hole to '%s:%s'", host.c_str(), port.c_str());
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Set before the thread exists: a Shutdown that comes before the first try then leaves
        // closing the socket to Worker.
        busy_ = true;
    }
    orvandel::Net::StartThread(workers_, shared_from_this(), [host, port, completion](UDPHolePuncherImpl& self) {
        self.Worker(host, port, completion);
    });
}

void UDPHolePuncherImpl::Worker(const std::string& host, const std::string& port, Completion completion) {
    const std::string peer = "[" + host + "]:" + port;
    Core::SetThreadName(("udp:ph:" + peer).c_str());
    ORV_LOGGER(log);
    log.Debug("Thread started");
    int punched = 0;
    // The waits of 15 tries add up to at most 7.5 s; a failure to resolve or send ends a try
    // early.
    for (int attempt = 1; attempt <= 15; ++attempt) {
        log.Debug("Trying UDP with %s:%s (#%d retry)", host.c_str(), port.c_str(), attempt);
        if (PunchUDPHole(CurrentSocket(), host, port, attempt - 1)) {
            punched = attempt;
            break;
        }
    }
    SOCKET handed = 0;
    {
        // A stop that came during the last try still fails the punching.
        std::lock_guard<std::mutex> guard(lock_);
        // Handing over and clearing socket_ under one lock keeps a single owner: a later Shutdown
        // finds 0 and leaves the completion's socket alone.
        busy_ = false;
        if (punched > 0 && !stop_.load()) {
            handed = socket_;
            socket_ = 0;
        } else if (socket_ > 0) {
            close(socket_);
            socket_ = 0;
        }
    }
    if (handed > 0) {
        log.Info("UDP hole punched with %s:%s at %d retry", host.c_str(), port.c_str(), punched);
    } else {
        log.Error("Failed to punch UDP hole to %s:%s", host.c_str(), port.c_str());
    }
    // Runs without lock_, so the completion may call back into the puncher.
    completion(handed, peer);
    log.Debug("Thread stopped");
}

// A try succeeds only when the first datagram it receives is the peer's acknowledgement. A probe
// is answered, yet the try still fails and the next one sends a new probe, which gives the peer
// another chance to acknowledge.
bool UDPHolePuncherImpl::PunchUDPHole(SOCKET s, const std::string& host, const std::string& port, int) {
    ORV_LOGGER(log);
    if (s <= 0)
        return false;
    const boost::shared_ptr<addrinfo> peer = Tools::GetAddrInfoPtr(host, port);
    if (!peer) {
        log.Error("Canceling probe due to resolving failure.");
        return false;
    }
    if (!SendTo(s, kProbe, sizeof(kProbe), peer.get()))
        return false;
    Tools::SetSocketBlocking(s, false);
    // One deadline covers both waits: an acknowledgement after 120 ms leaves 380 ms for answering
    // further probes.
    const int64_t deadline = Core::GetMonotonicMs() + 500;
    uint8_t buffer[4];
    sockaddr_storage sender;
    socklen_t sender_length = sizeof(sender);
    ssize_t n = -1;
    // A longer datagram is cut to four bytes, so only its start is compared; with nothing received
    // n stays -1 and the try fails.
    if (WaitReadable(s, deadline))
        n = recvfrom(s, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&sender), &sender_length);
    Tools::SetSocketBlocking(s, true);
    if (n < static_cast<ssize_t>(sizeof(buffer)) || !SameEndpoint(sender, peer.get()))
        return false;
    if (memcmp(buffer, kProbe, sizeof(kProbe)) == 0)
        SendTo(s, kAck, sizeof(kAck), peer.get());
    if (memcmp(buffer, kAck, sizeof(kAck)) != 0)
        return false;

    // Through: answer the peer's probes still on their way, so that it gets its
    // acknowledgement too.
    Tools::SetSocketBlocking(s, false);
    while (!stop_.load() && WaitReadable(s, deadline)) {
        n = recvfrom(s, buffer, sizeof(buffer), 0, nullptr, nullptr);
        if (n <= 0)
            break;
        if (n == static_cast<ssize_t>(sizeof(buffer)) && memcmp(buffer, kProbe, sizeof(kProbe)) == 0)
            SendTo(s, kAck, sizeof(kAck), peer.get());
    }
    Tools::SetSocketBlocking(s, true);
    return true;
}

void UDPHolePuncherImpl::Shutdown() {
    ORV_LOGGER(log);
    log.Debug("Terminating...");
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Set under lock_, so the stop falls either before Worker's final check, which then fails
        // the punching, or after the hand-over, when socket_ is 0.
        stop_.store(true);
        if (socket_ > 0) {
            if (busy_) {
                shutdown(socket_, SHUT_RDWR);  // wakes its user, which closes it
            } else {
                close(socket_);
                socket_ = 0;
            }
        }
    }
    // Outside the lock, because Worker needs lock_ to finish; holding it here would deadlock.
    Join();
    log.Debug("Terminated.");
}

void UDPHolePuncherImpl::Join() {
    workers_.Join();
}

}  // namespace vantrel
