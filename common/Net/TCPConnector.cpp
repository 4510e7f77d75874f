/*
 * Opens outgoing TCP connections in the background: Connect hands a queue of endpoints to a
 * thread, Worker tries them in turn, and the callback gets the first descriptor that works, or 0.
 * DoConnect makes one timed TCP connection, to the target or to the proxy; for a proxy, a Proxy
 * object then negotiates the tunnel over that same socket with SOCKS4, SOCKS5 or HTTP CONNECT. The
 * settings are parsed in the constructor and only read afterwards, so a run takes no lock for
 * them. Descriptor 0 means "no connection" throughout, which is why a real descriptor 0 is
 * refused.
 */
#include "common/Net/TCPConnector.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include <boost/make_shared.hpp>

#include "common/Core/JsonText.h"
#include "common/Core/Logging.h"
#include "common/Core/Utils.h"
#include "common/Net/StartThread.h"
#include "common/Net/Tools.h"
#include "common/Settings/Settings.h"

namespace orvandel {
namespace Net {

namespace {

// A setting's JSON object; null when the text is empty, does not parse or is no object.
Json::Value ParseObject(const std::string& text) {
    if (text.empty())
        return Json::Value();
    Json::Value value;
    if (!Core::ReadJson(text, value, Core::JsonRules{true, true}) || !value.isObject())
        return Json::Value();
    return value;
}

// Looks a member up without throwing or inserting: a missing name, or an object that is itself
// null, gives a shared static null. The result is a reference, so the object passed in must
// outlive it.
const Json::Value& Member(const Json::Value& object, const char* name) {
    static const Json::Value null;
    return object.isObject() && object.isMember(name) ? object[name] : null;
}

// Booleans, numbers and null as their truth; a string only when exactly "true".
bool Truth(const Json::Value& v) {
    if (v.isBool())
        return v.asBool();
    if (v.isNumeric())
        return v.asDouble() != 0;
    if (v.isString())
        return v.asString() == "true";
    return false;
}

// Scalars as text, so a port may be written as 1080 or "1080" in the settings. Null, arrays and
// objects give an empty string.
std::string Text(const Json::Value& v) {
    if (v.isString() || v.isNumeric() || v.isBool())
        return v.asString();
    return std::string();
}

bool SendAll(int fd, const std::string& data) {
    return Core::WriteFully(fd, data.data(), data.size());
}

using Clock = std::chrono::steady_clock;

// Reads len bytes unless the peer closes, fails or falls silent until the deadline; waits in
// poll before every read so that a proxy that never answers cannot hold the connector.
// Returns the bytes read.
size_t ReadBefore(int fd, void* buf, size_t len, Clock::time_point deadline) {
    auto* bytes = static_cast<char*>(buf);
    size_t done = 0;
    while (done < len) {
        // Rounded up: with 0.4 ms left, rounding down would give 0 and end the wait before the
        // deadline. The time left is worked out anew on each pass, so neither signals nor a
        // trickle of bytes extend it.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            break;
        pollfd p = {fd, POLLIN, 0};
        const int rc = poll(&p, 1, static_cast<int>(left.count()));
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc <= 0)
            break;
        const ssize_t n = read(fd, bytes + done, len - done);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        // 0 means the peer closed its side. The caller sees either case as a count smaller than
        // len.
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    return done;
}

// Appends the port as two bytes, high byte first, as both SOCKS versions expect: "443" is 0x01BB
// and becomes 01 BB. Text that does not start with a number gives 0.
void PutPort(std::string& out, const std::string& port) {
    const uint16_t value = static_cast<uint16_t>(strtoul(port.c_str(), nullptr, 10));
    out += static_cast<char>(value >> 8);
    out += static_cast<char>(value & 0xff);
}

// One proxy handshake for one target endpoint. None of its operations closes the socket.
class Proxy {
public:
    // Copies what the handshake needs out of the connector. The credentials are read only when
    // authentication is enabled; otherwise both stay empty.
    Proxy(const TCPConnectorImpl& connector, const std::string& host, const std::string& port)
        : host_(host),
          port_(port),
          target_("[" + host + "]:" + port),
          auth_(connector.AuthEnabled()),
          replyTimeout_(connector.AttemptTimeoutMs()) {
        const Json::Value& dns = Member(connector.ProxySettings(), "dns");
        // Names are resolved by the proxy unless "dns" is a false boolean or a zero number. Any
        // other kind of value leaves that on, so the string "false" does not switch it off.
        dns_ = dns.isNull() ? true : (dns.isBool() || dns.isNumeric() ? Truth(dns) : true);
        if (auth_) {
            user_ = Text(Member(connector.ProxyAuth(), "user"));
            password_ = Text(Member(connector.ProxyAuth(), "passwd"));
        }
        type_ = Text(Member(connector.ProxySettings(), "type"));
    }

    // Runs the handshake on a socket already connected to the proxy. True means that the next byte
    // on the socket belongs to the target. The type must match exactly; an unknown or empty one
    // fails without sending anything.
    bool Init(int fd) {
        if (type_ == "socks4")
            return InitSOCKS4(fd);
        if (type_ == "socks5")
            return InitSOCKS5(fd);
        if (type_ == "http")
            return InitHTTP(fd);
        return false;
    }

    // Builds the request as version, command, port, address, user and a zero byte. With dns_ on,
    // the host name and another zero byte follow. For "a.org", port 80 and no user that is 04 01
    // 00 50 00 00 00 01 00, then the name and 00.
    bool InitSOCKS4(int fd) const {
        ORV_LOGGER(log);
        std::string request("\x04\x01", 2);
        PutPort(request, port_);
        if (dns_) {
            request.append("\x00\x00\x00\x01", 4);
        } else {
            uint8_t address[4];
            if (!ResolveIPv4(address))
                return false;
            request.append(reinterpret_cast<char*>(address), 4);
        }
        if (auth_)
            request += user_;
        request += '\0';
        if (dns_) {
            request += host_;
            request += '\0';
        }
        // Preset to a code that no case below handles, so that a failed send or a silent proxy
        // ends in the general failure line.
        uint8_t reply[8] = {0x04, 0x01};
        const bool sent = SendAll(fd, request);
        const size_t got = sent ? ReadBefore(fd, reply, sizeof(reply), ReplyDeadline()) : 0;
        // Only a whole reply counts: all 8 bytes are taken off the stream before the tunnel's own
        // data begins. 0x5A is the "granted" code.
        if (sent && got == sizeof(reply) && reply[1] == 0x5A) {
            log.Debug("Connected via SOCKS4 proxy to '%s'.", target_.c_str());
            return true;
        }
        switch (reply[1]) {
            case 0x5B:
                log.Error("SOCKS4: request rejected or failed.");
                break;
            case 0x5C:
                log.Error(
                    "SOCKS4: request rejected because SOCKS server cannot connect to identd on the client.");
                break;
            case 0x5D:
                log.Error(
                    "SOCKS4: request rejected because the client program and identd report different "
                    "user-ids.");
                break;
            default:
                log.Error("SOCKS4: General Failure or Failed to connect destination server.");
        }
        return false;
    }

    // Goes through up to three exchanges: choice of the method, login if the proxy asks for it,
    // then the connect request. Each one waits for its answer before the next is sent, and a
    // failure ends the handshake.
    bool InitSOCKS5(int fd) const {
        ORV_LOGGER(log);
        // Offers a single method: user name and password when credentials are enabled, otherwise
        // none.
        const uint8_t method = auth_ ? 0x02 : 0x00;
        uint8_t reply[262] = {};
        if (!SendAll(fd, std::string{'\x05', '\x01', static_cast<char>(method)}) ||
            ReadBefore(fd, reply, 2, ReplyDeadline()) != 2 || reply[0] != 0x05 ||
            (reply[1] != 0x00 && reply[1] != 0x02))
            return false;
        // Kept apart because reply is reused for the later answer. A choice of 0x00 skips the
        // login even when credentials were offered.
        const uint8_t chosen = reply[1];
        if (chosen == 0x02) {
            // The lengths are single bytes: a longer text cannot be sent without corrupting
            // the request.
            if (user_.size() > 255 || password_.size() > 255) {
                log.Error("SOCKS5: user name or password longer than 255 bytes.");
                log.Error("Unable to authenticate on SOCKS5 proxy server.");
                return false;
            }
            // Login message: version 1, then each text after its length byte. User "bob" with
            // password "pw" gives 01 03 "bob" 02 "pw".
            std::string auth("\x01", 1);
            auth += static_cast<char>(user_.size());
            auth += user_;
            auth += static_cast<char>(password_.size());
            auth += password_;
            uint8_t answer[2] = {};
            if (!SendAll(fd, auth) || ReadBefore(fd, answer, 2, ReplyDeadline()) != 2 || answer[1] != 0x00) {
                log.Error("Unable to authenticate on SOCKS5 proxy server.");
                return false;
            }
        }
        std::string request("\x05\x01\x00", 3);
        if (dns_) {
            // The name's length also travels in a single byte, so 255 is the longest that fits.
            if (host_.size() > 255) {
                log.Error("SOCKS5: host name longer than 255 bytes: '%s'.", target_.c_str());
                return false;
            }
            request += '\x03';
            request += static_cast<char>(host_.size());
            request += host_;
        } else {
            uint8_t address[4];
            if (!ResolveIPv4(address))
                return false;
            request += '\x01';
            request.append(reinterpret_cast<char*>(address), 4);
        }
        PutPort(request, port_);

        reply[1] = chosen;  // what selects the failure line when the reply does not come
        bool ok = false;
        // One deadline covers the request's whole answer, including the address that is read in up
        // to three further pieces.
        const Clock::time_point deadline = ReplyDeadline();
        if (SendAll(fd, request) && ReadBefore(fd, reply, 4, deadline) == 4 && reply[0] == 0x05 &&
            reply[1] == 0x00) {
            // The bound address, whose length depends on its type, ends the reply.
            size_t rest = 0;
            // Address plus two port bytes: 6 for IPv4, 18 for IPv6. A name is preceded by its
            // length, so one of 11 bytes leaves 13 to read. An unknown type keeps rest at 0, which
            // counts as failure.
            if (reply[3] == 0x01)
                rest = 4 + 2;
            else if (reply[3] == 0x04)
                rest = 16 + 2;
            else if (reply[3] == 0x03 && ReadBefore(fd, reply + 4, 1, deadline) == 1)
                rest = reply[4] + 2u;
            // The content is not used, but it has to be drained or it would be taken for the
            // target's first data. The longest case, 255 + 2 bytes from offset 5, ends exactly at
            // the buffer's 262 bytes.
            ok = rest > 0 && ReadBefore(fd, reply + 5, rest, deadline) == rest;
            if (!ok)
                reply[1] = 0x00;
        }
        if (ok) {
            log.Debug("Connected via SOCKS5 proxy to '%s'.", target_.c_str());
            return true;
        }
        static const char* const kLines[] = {
            "SOCKS5: General Failure or Failed to connect destination server.",
            "SOCKS5: general SOCKS server failure.",
            "SOCKS5: connection not allowed by ruleset.",
            "SOCKS5: Network unreachable.",
            "SOCKS5: Host unreachable.",
            "SOCKS5: Connection refused.",
            "SOCKS: TTL expired.",
            "SOCKS5: Command not supported.",
            "SOCKS5: Address type not supported.",
            "SOCKS5: to X'FF' unassigned.",
        };
        // Codes 1 to 9 pick their own line, so 5 logs "Connection refused". 0 and anything from 10
        // up fall back to the general line, which also keeps the index inside the table.
        log.Error("%s", reply[1] < 10 ? kLines[reply[1]] : kLines[0]);
        return false;
    }

    // Sends a CONNECT request and takes status 200 as success. With dns_ off the name is first
    // replaced by its IPv4 text, so that the proxy has nothing to resolve.
    bool InitHTTP(int fd) const {
        ORV_LOGGER(log);
        std::string host = host_;
        if (!dns_) {
            uint8_t address[4];
            if (!ResolveIPv4(address))
                return false;
            char text[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, address, text, sizeof(text));
            host = text;
        }
        // Outside text must not add lines to the request.
        for (const std::string& part : {host, port_}) {
            for (unsigned char c : part) {
                if (c < 0x20 || c == 0x7f) {
                    log.Error("Refusing an HTTP proxy request for '%s': control character in the address.",
                              target_.c_str());
                    return false;
                }
            }
        }
        // An IPv6 address stands in brackets in the request target, or the port would be lost.
        const std::string authority =
            (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port_;
        std::string request = "CONNECT " + authority + " HTTP/1.0\r\n";
        if (auth_) {
            const std::string credentials = user_ + ":" + password_;
            std::string encoded;
            Core::Base64Encode(std::vector<uint8_t>(credentials.begin(), credentials.end()), encoded);
            request += "Proxy-Authorization: Basic " + encoded + "\r\n";
        }
        request += "\r\n";
        SendAll(fd, request);

        // The reply's header ends with an empty line; read up to it, one byte at a time, so that
        // the first byte of the tunnel stays in the stream.
        constexpr size_t kMaxHeader = 16384;
        std::string reply;
        bool complete = false;
        uint8_t c;
        // Set once for the whole header, so a proxy sending a byte now and then cannot stretch the
        // wait.
        const Clock::time_point deadline = ReplyDeadline();
        while (reply.size() < kMaxHeader && ReadBefore(fd, &c, 1, deadline) == 1) {
            reply += static_cast<char>(c);
            if (reply.size() >= 4 && reply.compare(reply.size() - 4, 4, "\r\n\r\n") == 0) {
                complete = true;
                break;
            }
        }
        // The status follows the first space: in "HTTP/1.0 200 OK" the space is at 8 and the code
        // is compared from 9. Other success codes such as 204 are refused.
        const size_t space = reply.find(' ');
        if (complete && space != std::string::npos && reply.compare(space + 1, 3, "200") == 0) {
            log.Debug("Connected via HTTP proxy to '%s'.", target_.c_str());
            return true;
        }
        log.Error("Unable to connect via http proxy.");
        return false;
    }

private:
    // Each reply of the proxy must arrive whole within the connector's bound from now.
    Clock::time_point ReplyDeadline() const { return Clock::now() + replyTimeout_; }

    // Resolves the target on this side for requests that carry an address instead of a name. Only
    // IPv4 fits: a host with a colon is looked up as IPv6 and therefore refused here.
    bool ResolveIPv4(uint8_t* address) const {
        ORV_LOGGER(log);
        auto ai = Tools::GetAddrInfoPtr(host_, port_);
        if (!ai || ai->ai_family != AF_INET) {
            log.Error("Failed to resolve address of remote peer '%s'", target_.c_str());
            return false;
        }
        // sin_addr is already in network byte order, so the four bytes can go into the request as
        // they are.
        memcpy(address, &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, 4);
        return true;
    }

    std::string host_;
    std::string port_;
    // "[host]:port", used only in log lines; the requests are built from host_ and port_.
    std::string target_;
    // True: the proxy receives the host name. False: the name is resolved here and the proxy
    // receives an IPv4 address.
    bool dns_ = true;
    bool auth_ = false;
    std::string user_;
    std::string password_;
    std::string type_;
    std::chrono::milliseconds replyTimeout_;  // bound of each reply, from its first byte to its last
};

}  // namespace

// The connector has to be owned by a shared_ptr, because Connect calls shared_from_this, which
// throws for an object that has no such owner.
boost::shared_ptr<TCPConnector> TCPConnector::Create(uint32_t mode) {
    return boost::make_shared<TCPConnectorImpl>(mode);
}

// Without either setting the members keep their defaults: null objects, no proxy, no
// authentication.
TCPConnectorImpl::TCPConnectorImpl(uint32_t mode, int attemptTimeoutMs)
    : mode_(mode), attemptTimeoutMs_(attemptTimeoutMs) {
    const std::string settings = Settings::Global::GetString("proxy_settings", "", false);
    const std::string auth = Settings::Global::GetString("proxy_auth", "", false);
    if (settings.empty() && auth.empty())
        return;
    proxySettings_ = ParseObject(settings);
    proxyAuth_ = ParseObject(auth);
    // Needs a true "enabled" and a type other than "none". A missing type passes this test;
    // Proxy::Init then turns it down.
    proxyEnabled_ =
        Truth(Member(proxySettings_, "enabled")) && Text(Member(proxySettings_, "type")) != "none";
    authEnabled_ = Truth(Member(proxyAuth_, "enabled"));
}

TCPConnectorImpl::~TCPConnectorImpl() {
    Terminate();
}

bool TCPConnectorImpl::Connect(const std::string& host, const std::string& port, OnConnect done) {
    Endpoints endpoints;
    endpoints.emplace(host, port);
    return Connect(std::move(endpoints), std::move(done));
}

// Checks its arguments before a thread is started, so a false return means that the callback will
// not be called. Both arguments are moved into the run, which leaves the caller nothing to share
// with it.
bool TCPConnectorImpl::Connect(Endpoints endpoints, OnConnect done) {
    ORV_LOGGER(log);
    if (endpoints.empty()) {
        log.Error("Bad arguments: no endpoints");
        return false;
    }
    if (done.empty()) {
        log.Error("Bad arguments: no callback");
        return false;
    }
    // The run keeps its connector alive until the callback has returned.
    StartThread(runs_, shared_from_this(),
                [endpoints = std::move(endpoints), done = std::move(done)](TCPConnectorImpl& self) mutable {
                    self.Worker(endpoints, done);
                    // Drops whatever the callback captured as soon as it has returned, rather than
                    // when the thread's function object is destroyed.
                    done.clear();
                });
    return true;
}

void TCPConnectorImpl::Terminate() {
    // A run that calls it (from its callback, or by dropping the connector's last reference)
    // is not waited for: the set joins it once it has ended.
    runs_.Join();
}

// Body of one run. It leaves the loop at the first connection and does not touch the remaining
// endpoints. The queue is not empty on entry, since Connect refuses an empty one.
void TCPConnectorImpl::Worker(Endpoints& endpoints, const OnConnect& done) {
    ORV_LOGGER(log);
    std::string endpoint = "[0.0.0.0]:0";
    std::string localPort;
    int fd = 0;
    while (!endpoints.empty()) {
        // Copies, not references: pop below destroys the pair they come from.
        const std::string host = endpoints.front().first;
        const std::string port = endpoints.front().second;
        Core::SetThreadName(("c:[" + host + "]:" + port).c_str());
        endpoint = "[" + host + "]:" + port;
        endpoints.pop();

        // With mode 0 and an enabled proxy this is false and only the proxy is tried; without a
        // proxy the same mode connects directly. Mode 1 starts directly and may set viaProxy after
        // a failure, mode 2 never does.
        const bool direct = mode_ == kDirectThenProxy || mode_ == kDirectOnly || !proxyEnabled_;
        bool viaProxy = !direct;
        if (direct) {
            log.Info("Connecting directly to '%s:%s'...", host.c_str(), port.c_str());
            fd = DoConnect(host, port, localPort);
            if (fd != 0)
                break;
            log.Error("Failed to connect directly to '%s:%s': %d.", host.c_str(), port.c_str(), errno);
            viaProxy = proxyEnabled_ && mode_ != kDirectOnly;
        }
        if (viaProxy) {
            const std::string type = Text(Member(proxySettings_, "type"));
            const std::string proxyHost = Text(Member(proxySettings_, "host"));
            const std::string proxyPort = Text(Member(proxySettings_, "port"));
            log.Info("Connecting to %s Proxy '%s:%s'...", type.c_str(), proxyHost.c_str(), proxyPort.c_str());
            // Same bounded attempt as a direct one, only aimed at the proxy. localPort is then the
            // local port of the connection to the proxy.
            fd = DoConnect(proxyHost, proxyPort, localPort);
            if (fd == 0) {
                log.Error("Failed to connect to %s Proxy '%s:%s': %d.", type.c_str(), proxyHost.c_str(),
                          proxyPort.c_str(), errno);
            } else if (!Proxy(*this, host, port).Init(fd)) {
                // The handshake leaves the socket open when it fails, so it is closed here.
                // Resetting fd to 0 is what lets the loop go on to the next endpoint.
                close(fd);
                fd = 0;
                log.Warning("Failed to connect to '%s:%s' via %s Proxy '%s:%s'.", host.c_str(), port.c_str(),
                            type.c_str(), proxyHost.c_str(), proxyPort.c_str());
            }
            if (fd != 0)
                break;
        }
        if (!endpoints.empty())
            log.Info("Going to retry another ep...");
    }
    if (fd != 0) {
        log.Info("Connected to '%s' from local port %s.", endpoint.c_str(), localPort.c_str());
        // Gives for instance "[a.org]:443:51000". The target is named even when the connection
        // runs through a proxy; without a known local port the suffix is left out.
        if (!localPort.empty())
            endpoint += ":" + localPort;
    }
    // Reached once per run, for success and failure alike. From here on the descriptor belongs to
    // the callback.
    done(fd, endpoint);
    // The callback runs on this thread and may use OpenSSL, which keeps state for each thread;
    // this releases it before the thread ends.
    OPENSSL_thread_stop();
}

// Resolves, connects within the time limit, then restores blocking mode and tunes the socket. Only
// the first resolved address is tried. The limit starts after name resolution and does not include
// it.
int TCPConnectorImpl::DoConnect(const std::string& host, const std::string& port, std::string& local_port) {
    ORV_LOGGER(log);
    const std::string name = "[" + host + "]:" + port;
    // Cleared first, so that a failed attempt cannot leave the port of an earlier one behind.
    local_port.clear();
    auto ai = Tools::GetAddrInfoPtr(host, port);
    if (!ai) {
        log.Error("Failed to resolve address of remote peer '%s'", name.c_str());
        return 0;
    }
    int fd = socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd <= 0) {
        // Saved before logging and close, either of which may change errno; it is put back last
        // because the caller logs it.
        const int error = errno;
        log.Error("Failed to create socket: %d", error);
        if (fd == 0)
            close(fd);  // descriptor 0 means "no socket" here: never hand it out
        errno = error;
        return 0;
    }
    // A non-blocking connect waited for in poll: the time-out never has to close a descriptor
    // that another thread is still blocked on.
    Tools::SetSocketBlocking(fd, false);
    int rc = connect(fd, ai->ai_addr, ai->ai_addrlen);
    int error = rc == 0 ? 0 : errno;
    // EINPROGRESS is the normal answer of a non-blocking connect. Immediate success and other
    // errors skip the wait.
    if (rc != 0 && error == EINPROGRESS) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(attemptTimeoutMs_);
        pollfd p = {fd, POLLOUT, 0};
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            // An expired deadline is turned into rc 0, the value poll itself returns on a
            // time-out, so both take the same path below. A signal repeats the loop with only the
            // time that is left.
            rc = left.count() > 0 ? poll(&p, 1, static_cast<int>(left.count())) : 0;
            if (rc < 0 && errno == EINTR)
                continue;
            break;
        }
        if (rc == 0) {
            log.Error("Timed out connecting to '%s' using TCP", name.c_str());
            close(fd);
            errno = ETIMEDOUT;
            return 0;
        }
        // A writable socket only means that the attempt is over. A refused connection also makes
        // poll return 1, and SO_ERROR then holds ECONNREFUSED; 0 there means connected.
        socklen_t len = sizeof(error);
        if (rc < 0)
            error = errno;
        else if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0)
            error = errno;
    }
    if (error != 0) {
        log.Error("Failed to connect to '%s' using TCP: %d", name.c_str(), error);
        close(fd);
        errno = error;
        return 0;
    }
    // Needed before the descriptor is handed on: the proxy handshake and the callback both expect
    // a blocking socket.
    Tools::SetSocketBlocking(fd, true);
    Tools::TuneConnection(fd);

    sockaddr_storage local;
    socklen_t len = sizeof(local);
    // The system chose the local port during connect. Failing to read it is only logged: the
    // connection stands and local_port remains empty.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
        log.Error("getsockname() failed: %d", errno);
    } else {
        std::string localHost;
        Tools::SockAddrToString(reinterpret_cast<sockaddr*>(&local), len, localHost, local_port);
    }
    return fd;
}

}  // namespace Net
}  // namespace orvandel
