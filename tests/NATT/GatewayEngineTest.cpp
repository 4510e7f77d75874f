// The UPnP and NAT-PMP engines against miniupnpd in a router namespace, and against small fake
// gateways for the answers miniupnpd does not give (permanent leases only, repeated conflicts,
// NAT-PMP silence, errors, shorter lifetimes and foreign ports).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <miniupnpc/miniupnpc.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#include "common/Net/GatewayEngine.h"
#include "tests/NATT/NetLab.h"
#include "tests/support/Eventually.h"
#include "tests/support/LogCapture.h"

namespace {

using boost::asio::ip::make_address_v4;
using orvandel::Net::NATT::GatewayEngine;
using orvandel::Net::NATT::GatewayEngine_natpmp;
using orvandel::Net::NATT::GatewayEngine_upnp;

// Gives each test a fresh router namespace with its own daemon, so mappings and leases of one test
// cannot be seen by the next. A skip or a fatal failure in SetUp keeps the test body from running,
// but TearDown still runs, and resetting the null router_ is then harmless.
class Miniupnpd : public testing::Test {
protected:
    void SetUp() override {
        if (!kstest::PrivateNetwork())
            GTEST_SKIP() << "no private network namespace";
        router_.reset(new kstest::Router);
        ASSERT_EQ(router_->Error(), "");
    }
    void TearDown() override { router_.reset(); }

    static boost::asio::ip::address_v4 Gateway() { return make_address_v4(kstest::Router::kGateway); }
    static boost::asio::ip::address_v4 Local() { return make_address_v4(kstest::Router::kLocal); }

    std::unique_ptr<kstest::Router> router_;
};

// The lease that `upnpc -l` lists for the mapping of a port to 192.168.77.2 with that
// description; -1 when it is not listed.
int ListedLease(const std::string& list, int port, const std::string& description) {
    const std::string p = std::to_string(port);
    std::regex line(p + "->192\\.168\\.77\\.2:" + p + "\\s+'" + description + "' '' (\\d+)");
    std::smatch m;
    return std::regex_search(list, m, line) ? std::stoi(m[1]) : -1;
}

TEST_F(Miniupnpd, UpnpEngineMapsListsAndMovesAHeldPortToARandomOne) {
    // Capturing starts before Create, so that when no engine comes back the assertion can print
    // what discovery logged.
    kstest::LogCapture log;
    std::shared_ptr<GatewayEngine> engine = GatewayEngine_upnp::Create(Gateway(), Local());
    ASSERT_TRUE(engine) << log.All() << router_->DaemonOutput();
    EXPECT_EQ(engine->GetName(), "upnp");
    EXPECT_TRUE(engine->valid);
    // Both sides are in network byte order, as inet_addr returns it, so no conversion is needed.
    EXPECT_EQ(engine->ext_ip, inet_addr(kstest::Router::kExternal));
    EXPECT_EQ(engine->local_ip, kstest::Router::kLocal);
    EXPECT_EQ(engine->gateway_ip, kstest::Router::kGateway);
    EXPECT_TRUE(engine->CheckStatus());

    const std::string description = "ks2-hubmodule at 192.168.77.2:5000";
    uint16_t port = 0;
    time_t expire = 0;
    // Taken before the call; with the time read again afterwards it brackets the expiry, so a
    // second that ticks over during the exchange does not fail the test.
    const time_t before = time(nullptr);
    ASSERT_TRUE(engine->UpdateMapping(description, 5000, port, 600, expire));
    EXPECT_EQ(port, 5000);
    EXPECT_GE(expire, before + 600);
    EXPECT_LE(expire, time(nullptr) + 600);
    const int lease = ListedLease(router_->List(), 5000, description);
    EXPECT_GE(lease, 570);  // counted down while upnpc discovers the device
    EXPECT_LE(lease, 600);

    // Another LAN client holds 5002: the device answers 718 and a random port is taken.
    std::string output;
    ASSERT_EQ(kstest::Run({"upnpc", "-m", kstest::Router::kLan, "-e", "other", "-a", "192.168.77.3", "5002",
                           "5002", "TCP", "600"},
                          &output),
              0)
        << output;
    // Clears the 5000 left by the first mapping. From 0 the engine starts with the local port,
    // here 5002, which is the one already held.
    port = 0;
    ASSERT_TRUE(engine->UpdateMapping("held", 5002, port, 600, expire));
    EXPECT_TRUE(log.Contains("failed 718", orvandel::Core::Logging::kError));
    EXPECT_GE(port, 10000);
    EXPECT_LE(port, 49999);
    // The random port must be the one the daemon really holds, and it must still lead to local
    // port 5002: only the external side moves.
    EXPECT_NE(router_->List().find(std::to_string(port) + "->192.168.77.2:5002"), std::string::npos);

    engine->ListMappings();
    EXPECT_TRUE(log.Contains("'" + description + "'"));
    // The listing asks for entries one index after another, and 713 is the device's answer to an
    // index past the last entry. It marks the normal end of the list.
    EXPECT_TRUE(log.Contains("GetGenericPortMappingEntry() returned 713"));

    // Reset gives the device up once; the engine is then dead.
    engine->Reset();
    engine->Reset();
    EXPECT_FALSE(engine->valid);
    EXPECT_FALSE(engine->CheckStatus());
    // A dead engine refuses even the mapping it was granted before, so a caller needs a new engine
    // after Reset.
    EXPECT_FALSE(engine->UpdateMapping(description, 5000, port, 600, expire));
}

// The gateway's own web server listens on 5000, the console's usual peer port: the device
// answers 729 (ConflictWithOtherMechanisms) to 5000 -> 5000, and another external port is taken.
TEST(MiniupnpdOwnPort, PortTheGatewayUsesItselfMovesTheMappingToARandomOne) {
    if (!kstest::PrivateNetwork())
        GTEST_SKIP() << "no private network namespace";
    kstest::Router router;
    ASSERT_EQ(router.Error(), "");
    // The server has to be listening before the mapping is asked for, since the refusal checked
    // below depends on the port being in use on the gateway.
    ASSERT_TRUE(router.ServeWeb(5000));
    kstest::LogCapture log;
    std::shared_ptr<GatewayEngine> engine = GatewayEngine_upnp::Create(
        make_address_v4(kstest::Router::kGateway), make_address_v4(kstest::Router::kLocal));
    ASSERT_TRUE(engine) << log.All() << router.DaemonOutput();
    uint16_t port = 0;
    time_t expire = 0;
    ASSERT_TRUE(engine->UpdateMapping("own port", 5000, port, 600, expire)) << log.All();
    EXPECT_TRUE(log.Contains("failed 729", orvandel::Core::Logging::kError)) << log.All();
    EXPECT_GE(port, 10000);
    EXPECT_LE(port, 49999);
    // The external port is random but the internal one stays 5000, so the service behind the
    // mapping does not have to move.
    EXPECT_NE(router.List().find(std::to_string(port) + "->192.168.77.2:5000"), std::string::npos)
        << router.List();
}

// The engine sends each NAT-PMP request once and counts an answer later than 250 ms as none.
// miniupnpd on a busy machine may answer later than that, so each exchange is asked again until
// it succeeds, within a bound: one that never succeeds still fails.
constexpr int kNatPmpExchangeMs = 20000;

TEST_F(Miniupnpd, NatPmpEngineMapsThePort) {
    kstest::LogCapture log;
    std::shared_ptr<GatewayEngine> engine;
    // The engine is assigned inside the condition and bool() tests it, so the retries stop at the
    // first non-null engine and that one is kept for the rest of the test.
    ASSERT_TRUE(kstest::Eventually([&] { return bool(engine = GatewayEngine_natpmp::Create(Gateway(), Local())); },
                                   kNatPmpExchangeMs))
        << log.All();
    EXPECT_EQ(engine->GetName(), "natpmp");
    EXPECT_EQ(engine->ext_ip, inet_addr(kstest::Router::kExternal));
    EXPECT_TRUE(kstest::Eventually([&] { return engine->CheckStatus(); }, kNatPmpExchangeMs)) << log.All();

    uint16_t port = 0;
    time_t expire = 0;
    const time_t before = time(nullptr);
    ASSERT_TRUE(kstest::Eventually([&] { return engine->UpdateMapping("unused", 5003, port, 600, expire); },
                                   kNatPmpExchangeMs))
        << log.All();
    EXPECT_EQ(port, 5003);
    // The lower bound leaves ten seconds for a granted lifetime slightly below the 600 asked.
    // Since before was read ahead of all retries, repeated exchanges can only move the expiry
    // later, which the upper bound follows by reading the clock again.
    EXPECT_GE(expire, before + 590);
    EXPECT_LE(expire, time(nullptr) + 600);
    EXPECT_NE(router_->List().find("5003->192.168.77.2:5003"), std::string::npos);
    engine->Reset();
    EXPECT_FALSE(engine->CheckStatus());
}

// ---------------------------------------------------------------------------------------------
// A SOAP control point that answers AddPortMapping from a script of error codes (0: success).

class FakeSoap {
public:
    // Binds to port 0 on loopback, so the kernel picks a free port, and reads the number back with
    // getsockname for Url(). The thread starts last, when the socket is listening and port_ is
    // set. A setup failure aborts, as a constructor cannot use the fatal assertions.
    explicit FakeSoap(std::vector<int> script) : script_(script.begin(), script.end()) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(fd_, 8) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            abort();
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { Serve(); });
    }
    // The order matters: the flag ends the loop within one 50 ms poll, the join waits for a
    // request in progress, and only then is the descriptor closed, so the thread never polls a
    // closed one.
    ~FakeSoap() {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/ctl/IPConn"; }
    void SetExternal(const std::string& address) {
        std::lock_guard<std::mutex> l(lock_);
        external_ = address;
    }
    // Returns a copy made under the lock, because the serving thread may still be appending.
    std::vector<std::string> Requests() {
        std::lock_guard<std::mutex> l(lock_);
        return requests_;
    }

private:
    void Serve() {
        while (!stop_) {
            pollfd p = {fd_, POLLIN, 0};
            // The timeout is what lets the loop look at stop_ again; a plain accept would block
            // until another client came and the destructor would hang in join.
            if (poll(&p, 1, 50) <= 0)
                continue;
            const int c = accept(fd_, nullptr, nullptr);
            if (c < 0)
                continue;
            std::string in;
            char buf[4096];
            size_t need = std::string::npos;
            // A request may arrive in several reads, with the body after the headers. The total is
            // unknown until the blank line is seen, and npos stands for that.
            while (need == std::string::npos || in.size() < need) {
                const ssize_t n = read(c, buf, sizeof(buf));
                if (n <= 0)
                    break;
                in.append(buf, static_cast<size_t>(n));
                const size_t end = in.find("\r\n\r\n");
                if (need == std::string::npos && end != std::string::npos) {
                    std::smatch m;
                    std::regex length("Content-Length: *(\\d+)", std::regex::icase);
                    const std::string head = in.substr(0, end);
                    // With the blank line found at offset 200 and a Content-Length of 600, 200 + 4
                    // + 600 = 804 bytes are awaited. Without that header the request ends at the
                    // blank line.
                    need = end + 4 + (std::regex_search(head, m, length) ? std::stoul(m[1]) : 0);
                }
            }
            // Address queries are answered before the script is touched and are not recorded, so
            // status checks use up no step and do not disturb the request counts.
            if (in.find("#GetExternalIPAddress") != std::string::npos) {
                std::string address;
                {
                    // The lock covers only the copy. The reply is written after it is released, so
                    // a slow client cannot block SetExternal.
                    std::lock_guard<std::mutex> l(lock_);
                    address = external_;
                }
                Reply(c,
                      "<u:GetExternalIPAddressResponse "
                      "xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">"
                      "<NewExternalIPAddress>" +
                          address + "</NewExternalIPAddress></u:GetExternalIPAddressResponse>",
                      true);
                // Reply has already closed the connection, so the descriptor must not be used
                // again below.
                continue;
            }
            int code = 0;
            {
                std::lock_guard<std::mutex> l(lock_);
                requests_.push_back(in);
                if (!script_.empty()) {
                    code = script_.front();
                    // The last code is never removed and so repeats for ever: {718} answers every
                    // attempt with a conflict, while {725, 0} refuses once and then succeeds each
                    // time.
                    if (script_.size() > 1)
                        script_.pop_front();
                }
            }
            Reply(
                c,
                code == 0
                    ? "<u:AddPortMappingResponse xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\"/>"
                    : "<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
                      "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>" +
                          std::to_string(code) +
                          "</errorCode><errorDescription>x</errorDescription></UPnPError></detail></s:Fault>",
                code == 0);
        }
    }
    // Wraps the content in a SOAP envelope, sends it with its exact length and closes the
    // connection, so each connection carries one request. A UPnP error travels as a SOAP fault
    // under HTTP status 500, which is why ok picks the status line.
    static void Reply(int c, const std::string& content, bool ok) {
        const std::string body =
            "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
            "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>" +
            content + "</s:Body></s:Envelope>";
        const std::string out = std::string(ok ? "HTTP/1.1 200 OK" : "HTTP/1.1 500 Internal Server Error") +
                                "\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nConnection: close\r\n"
                                "Content-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
        (void)!write(c, out.data(), out.size());
        close(c);
    }

    std::mutex lock_;
    std::deque<int> script_;
    std::vector<std::string> requests_;  // AddPortMapping requests
    std::string external_ = "11.22.33.44";
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    // Started at the end of the constructor body, when all the members it uses are initialised.
    std::thread thread_;
};

// Returns the text of one XML element of a recorded request. A missing element gives "(none)",
// which differs from an element that is present but empty.
std::string Member(const std::string& request, const std::string& name) {
    std::smatch m;
    std::regex member("<" + name + ">([^<]*)</" + name + ">");
    return std::regex_search(request, m, member) ? m[1].str() : std::string("(none)");
}

// A UPnP engine bound to the fake's control URL, as discovery would have left it.
void Attach(GatewayEngine_upnp& engine, const FakeSoap& soap) {
    // miniupnpc keeps its URL strings on the malloc heap and releases them with free, so this must
    // be a strdup copy and not a pointer into a std::string.
    engine.urls->controlURL = strdup(soap.Url().c_str());
    snprintf(engine.data->first.servicetype, sizeof(engine.data->first.servicetype), "%s",
             "urn:schemas-upnp-org:service:WANIPConnection:1");
    // Discovery is skipped, so the fields that mark the engine as usable are filled in by hand.
    engine.valid = true;
    engine.local_ip = "127.0.0.1";
    engine.gateway_ip = "127.0.0.1";
}

// Each row scripts the device's answers and lists the lease of every request expected. Codes 718,
// 729 and 501 move the external port, 725 repeats the request with lease 0, and 402 repeats it
// unchanged. The first row shows the limit: a conflict that does not end is given up after four
// requests.
TEST(UpnpEngine, ConflictsAndPermanentOnlyDevices) {
    if (!kstest::PrivateNetwork())
        GTEST_SKIP() << "no private network namespace";
    struct Case {
        const char* name;
        std::vector<int> script;
        int lease;
        bool ok;
        size_t requests;
        std::vector<std::string> leasesSent;
        bool permanent;  // expire_at 0
    } cases[] = {
        {"FourConflictsFail", {718}, 600, false, 4, {"600", "600", "600", "600"}, false},
        {"ActionFailedThenMapped", {501, 0}, 600, true, 2, {"600", "600"}, false},
        {"GatewaysOwnPortThenMapped", {729, 0}, 600, true, 2, {"600", "600"}, false},
        {"PermanentOnlyIsAskedAgainWithoutLease", {725, 0}, 600, true, 2, {"600", "0"}, true},
        {"NegativeLeaseAsksAnHour", {0}, -1, true, 1, {"3600"}, false},
        {"ZeroLeaseIsPermanent", {0}, 0, true, 1, {"0"}, true},
        {"OtherErrorsRepeatTheRequest", {402, 402, 0}, 600, true, 3, {"600", "600", "600"}, false},
    };
    // A fresh device and engine per row keep ports, scripts and recorded requests apart.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSoap soap(c.script);
        GatewayEngine_upnp engine;
        Attach(engine, soap);
        uint16_t port = 0;
        // A start value that is neither 0 nor a plausible expiry, so a permanent mapping passes
        // only if the engine really wrote the 0.
        time_t expire = 12345;
        const time_t before = time(nullptr);
        EXPECT_EQ(engine.UpdateMapping("d", 5000, port, c.lease, expire), c.ok);
        const auto requests = soap.Requests();
        // Fatal on purpose: the lines below index requests and leasesSent together, and a
        // different count would run past the end of one of them.
        ASSERT_EQ(requests.size(), c.requests);
        // The first attempt asks for the local port, because port came in as 0.
        EXPECT_EQ(Member(requests[0], "NewExternalPort"), "5000");
        EXPECT_EQ(Member(requests[0], "NewInternalPort"), "5000");
        EXPECT_EQ(Member(requests[0], "NewInternalClient"), "127.0.0.1");
        EXPECT_EQ(Member(requests[0], "NewPortMappingDescription"), "d");
        for (size_t i = 0; i < requests.size(); ++i) {
            EXPECT_EQ(Member(requests[i], "NewLeaseDuration"), c.leasesSent[i]) << i;
            EXPECT_EQ(Member(requests[i], "NewProtocol"), "TCP");
        }
        // The first code alone decides which kind of row this is, since scripts here do not mix
        // conflicts with other errors.
        const bool conflicts = c.script[0] == 718 || c.script[0] == 729 || c.script[0] == 501;
        if (conflicts) {
            // Every retry asks for a fresh random port; the last one chosen is kept for later.
            for (size_t i = 1; i < requests.size(); ++i) {
                const int asked = std::stoi(Member(requests[i], "NewExternalPort"));
                EXPECT_GE(asked, 10000);
                EXPECT_LE(asked, 49999);
            }
            EXPECT_GE(port, 10000);
            EXPECT_LE(port, 49999);
        } else {
            // Without a conflict the external port stays equal to the local one, even when the
            // request was repeated for 725 or 402.
            EXPECT_EQ(port, 5000);
        }
        if (c.ok && c.permanent) {
            EXPECT_EQ(expire, 0);
        } else if (c.ok) {
            // A negative lease is replaced by 3600 seconds, so the expiry is measured from that
            // and not from the -1 passed in.
            EXPECT_GE(expire, before + (c.lease < 0 ? 3600 : c.lease));
        }
        // Only a successful mapping ties port to the last request; after a failure the range check
        // above is all that is required.
        if (c.ok && conflicts) {
            EXPECT_EQ(std::to_string(port), Member(requests.back(), "NewExternalPort"));
        }
    }
}

TEST(UpnpEngine, CheckStatusWantsTheSameExternalAddress) {
    if (!kstest::PrivateNetwork())
        GTEST_SKIP() << "no private network namespace";
    FakeSoap soap({0});
    GatewayEngine_upnp engine;
    Attach(engine, soap);
    // Set by hand because Attach does not ask for the address; it equals the fake's initial
    // answer, so the first check passes.
    engine.ext_ip = inet_addr("11.22.33.44");
    EXPECT_TRUE(engine.CheckStatus());
    soap.SetExternal("11.22.33.45");
    EXPECT_FALSE(engine.CheckStatus());
    // An answer that cannot be parsed as an address counts as a failed check, just like a
    // different address.
    soap.SetExternal("not an address");
    EXPECT_FALSE(engine.CheckStatus());
}

// ---------------------------------------------------------------------------------------------
// A NAT-PMP gateway on 127.0.0.1:5351 of the test's namespace.

class FakeNatPmp {
public:
    enum Mode { kAnswer, kSilent, kError };
    // The port is fixed, because the tests give the engine only an address. Another holder of 5351
    // makes bind fail, so the outcome is kept for Ok() and asserted by the fixture.
    FakeNatPmp() {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(5351);
        ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
        thread_ = std::thread([this] { Serve(); });
    }
    // Stops the loop and joins before closing, so the thread is done with the descriptor and with
    // the atomics that tests change while it runs.
    ~FakeNatPmp() {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    bool Ok() const { return ok_; }

    std::atomic<Mode> mode{kAnswer};
    std::atomic<uint32_t> lifetime{0};       // granted lifetime; 0: as asked
    std::atomic<uint16_t> privatePort{0};    // private port answered; 0: as asked
    std::atomic<uint32_t> askedLifetime{0};  // of the last mapping request
    std::atomic<int> requests{0};

private:
    void Serve() {
        while (!stop_) {
            pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            uint8_t in[64];
            sockaddr_in from{};
            socklen_t len = sizeof(from);
            const ssize_t n = recvfrom(fd_, in, sizeof(in), 0, reinterpret_cast<sockaddr*>(&from), &len);
            // The operation is read from the second byte, so a shorter datagram is dropped without
            // being counted.
            if (n < 2)
                continue;
            // Counted before the mode is looked at, so that requests left unanswered in silent
            // mode show up too.
            ++requests;
            if (mode == kSilent)
                continue;
            const uint16_t result = mode == kError ? 3 : 0;
            uint8_t out[16] = {0};
            size_t size;
            // An answer carries the operation of its request plus 128: 0 becomes 128, and 2
            // becomes 130.
            out[1] = static_cast<uint8_t>(128 + in[1]);
            // The result goes out high byte first, as all numbers in this protocol do.
            out[2] = static_cast<uint8_t>(result >> 8);
            out[3] = static_cast<uint8_t>(result);
            out[7] = 100;  // seconds since the epoch of the mapping table
            // Operation 0 asks for the public address, and its answer is 12 bytes long. Anything
            // else is handled as a mapping request with a 16-byte answer.
            if (in[1] == 0) {
                const uint32_t ext = inet_addr("11.22.33.44");
                // inet_addr already returns network byte order, so the bytes are copied as they
                // are.
                memcpy(out + 8, &ext, 4);
                size = 12;
            } else {
                uint16_t priv, pub;
                uint32_t life;
                // memcpy avoids unaligned access into the byte buffer. The values stay in network
                // order and are echoed that way; only a replacement set by a test needs htons or
                // htonl.
                memcpy(&priv, in + 4, 2);
                memcpy(&pub, in + 6, 2);
                memcpy(&life, in + 8, 4);
                // Recorded before the override below, so a test sees what the engine asked for and
                // not what was granted.
                askedLifetime = ntohl(life);
                if (privatePort != 0)
                    priv = htons(privatePort);
                if (lifetime != 0)
                    life = htonl(lifetime);
                memcpy(out + 8, &priv, 2);
                memcpy(out + 10, &pub, 2);
                memcpy(out + 12, &life, 4);
                size = 16;
            }
            sendto(fd_, out, size, 0, reinterpret_cast<sockaddr*>(&from), len);
        }
    }

    int fd_ = -1;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class NatPmpEngine : public testing::Test {
protected:
    void SetUp() override {
        if (!kstest::PrivateNetwork())
            GTEST_SKIP() << "no private network namespace";
        ASSERT_TRUE(gateway_.Ok());
    }
    // The gateway and the local address are both loopback, where the fake listens. Null means that
    // the gateway did not answer or answered with an error.
    std::shared_ptr<GatewayEngine> Create() {
        return GatewayEngine_natpmp::Create(make_address_v4("127.0.0.1"), make_address_v4("127.0.0.1"));
    }
    FakeNatPmp gateway_;
};

TEST_F(NatPmpEngine, SilentOrFailingGatewaysAreNotFound) {
    kstest::LogCapture log;
    gateway_.mode = FakeNatPmp::kSilent;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(Create());
    const auto took = std::chrono::steady_clock::now() - start;
    // The lower bound shows that the engine waited for an answer, and the upper one that it gave
    // up after a single wait. Together with the count of one request this rules out resending.
    EXPECT_GE(took, std::chrono::milliseconds(200));
    EXPECT_LT(took, std::chrono::milliseconds(1500));
    EXPECT_EQ(gateway_.requests.load(), 1);  // sent once
    EXPECT_TRUE(log.Contains("Gateway '127.0.0.1' is not responding to NAT-PMP requests"));

    // An error answer gives no engine either, but the log tells it apart from silence.
    gateway_.mode = FakeNatPmp::kError;
    EXPECT_FALSE(Create());
    EXPECT_TRUE(log.Contains("Gateway '127.0.0.1' failed on NAT-PMP public address request with:"));
}

TEST_F(NatPmpEngine, MappingTakesTheGrantedLifetimeAndChecksThePort) {
    kstest::LogCapture log;
    std::shared_ptr<GatewayEngine> engine = Create();
    ASSERT_TRUE(engine) << log.All();
    EXPECT_EQ(engine->ext_ip, inet_addr("11.22.33.44"));

    // A lease of 0 asks for an hour; a shorter lifetime granted is the one kept.
    gateway_.lifetime = 600;
    uint16_t port = 0;
    time_t expire = 0;
    time_t before = time(nullptr);
    // Here a lease of 0 turns into a request for 3600 seconds, whereas the UPnP engine sends the 0
    // on as a permanent lease. The expiry follows the 600 granted, not the 3600 asked.
    ASSERT_TRUE(engine->UpdateMapping("", 5000, port, 0, expire));
    EXPECT_EQ(gateway_.askedLifetime.load(), 3600u);
    EXPECT_EQ(port, 5000);
    EXPECT_GE(expire, before + 600);
    EXPECT_LE(expire, time(nullptr) + 600);

    // Never later than asked.
    gateway_.lifetime = 7200;
    before = time(nullptr);
    ASSERT_TRUE(engine->UpdateMapping("", 5000, port, 1800, expire));
    // The smaller value wins: 1800 asked and 7200 granted gives an expiry 1800 seconds ahead.
    EXPECT_GE(expire, before + 1800);
    EXPECT_LE(expire, time(nullptr) + 1800);

    gateway_.lifetime = 0;
    gateway_.privatePort = 5999;
    // The answer is a success in form but names local port 5999 for a request about 5000, so it
    // must not be taken as this mapping.
    EXPECT_FALSE(engine->UpdateMapping("", 5000, port, 600, expire));
    EXPECT_TRUE(log.Contains("router added mapping to port we were not asking for: 5999 (asked 5000)"));

    gateway_.privatePort = 0;
    gateway_.mode = FakeNatPmp::kError;
    EXPECT_FALSE(engine->UpdateMapping("", 5000, port, 600, expire));
    EXPECT_FALSE(engine->CheckStatus());
    gateway_.mode = FakeNatPmp::kSilent;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(engine->CheckStatus());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
    gateway_.mode = FakeNatPmp::kAnswer;
    // The failed checks before this did not kill the engine: once the gateway answers again with
    // the same address, the same object passes.
    EXPECT_TRUE(engine->CheckStatus());
}

}  // namespace
