// The exchange a peer channel starts with, end to end: the acceptor takes a connection, both
// sides make TLS transports of it and a NUL-terminated JSON greeting goes each way, directly
// and through real proxies (microsocks, danted, tinyproxy) started here on the loopback address.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <json/value.h>

#include "common/Net/SSLSocket.h"
#include "common/Net/TCPAcceptor.h"
#include "common/Net/TCPConnector.h"
#include "common/SSL/Context.h"
#include "tests/Net/ConnectTestUtil.h"
#include "tests/support/ChannelGreeting.h"
#include "tests/support/LogCapture.h"
#include "tests/support/Loopback.h"
#include "tests/support/Process.h"
#include "tests/support/TempDir.h"

namespace {

using namespace std::chrono_literals;
using kstest::Greeting;
using kstest::ParseGreeting;
using orvandel::IO::Transport;

// The accepting node 4242: answers every greeting with its own node id.
class AcceptingNode {
public:
    // Accepting starts in the constructor body, when every member is already built, because
    // OnAccept may run on another thread at once. The result of Launch is kept in ok for the test
    // to assert, as a constructor cannot return it.
    AcceptingNode()
        : context_(orvandel::SSL::CreateContextEC("4242")), acceptor_(orvandel::Net::TCPAcceptor::Create()) {
        port = kstest::FreeTcpPort();
        ok = acceptor_->Launch([this](int fd, std::string peer) { OnAccept(fd, peer); }, std::to_string(port),
                               "127.0.0.1", false);
    }
    // The acceptor stops first, so that no new connection is added while the kept transports are
    // being terminated.
    ~AcceptingNode() {
        acceptor_->Terminate();
        std::lock_guard<std::mutex> lock(m_);
        for (auto& t : transports_)
            t->Terminate();
    }
    std::vector<std::string> Greeters() {
        std::lock_guard<std::mutex> lock(m_);
        return greeters_;
    }
    int port = 0;
    bool ok = false;

private:
    // Makes the server side of the TLS transport. The descriptor is closed here only if no
    // transport could be made; otherwise it belongs to the transport.
    void OnAccept(int fd, const std::string& peer) {
        Transport::Ptr t = orvandel::Net::CreateSSLTransport(peer, fd, context_, true, nullptr);
        if (!t) {
            close(fd);
            return;
        }
        // Kept before the receive starts: once the answer is out, the test may end and destroy
        // this node, so nothing may touch it afterwards on this accepting thread.
        {
            std::lock_guard<std::mutex> lock(m_);
            transports_.push_back(t);
        }
        // The handler holds a weak pointer because a shared one would let the transport keep
        // itself alive through its own handler.
        std::weak_ptr<Transport> weak = t;
        t->RecvUntil('\0', [this, weak](const char* data, size_t len, int err) {
            Json::Value hello = ParseGreeting(data, len);
            auto self = weak.lock();
            // An error, a transport that is already gone or a greeting that is no JSON object ends
            // the exchange without an answer.
            if (err || !self || !hello.isObject())
                return;
            {
                // Recorded before the answer is sent, so a client that has its answer can read
                // Greeters at once and find its own id there.
                std::lock_guard<std::mutex> lock(m_);
                greeters_.push_back(hello["nid"].asString());
            }
            // Echoes the channel id of the greeting, so a client that sent 17 gets 17 back
            // together with node id 4242.
            const std::string answer = Greeting(hello["chid"].asString(), "4242");
            self->Send(answer.data(), answer.size(), Transport::OnSent([](size_t, int) {}));
        });
    }

    orvandel::SSL::Context context_;
    boost::shared_ptr<orvandel::Net::TCPAcceptor> acceptor_;
    std::mutex m_;
    std::vector<Transport::Ptr> transports_;
    std::vector<std::string> greeters_;
};

// Node 1001 connects (with the given proxy use), greets and returns the answer it got.
Json::Value ConnectAndGreet(int port, uint32_t mode, std::string* endpoint = nullptr) {
    auto answer = std::make_shared<std::promise<Json::Value>>();
    auto connector = orvandel::Net::TCPConnector::Create(mode);
    orvandel::SSL::Context client = orvandel::SSL::CreateContextEC("");
    std::shared_ptr<Transport> kept;
    std::string seen;
    bool started = connector->Connect("127.0.0.1", std::to_string(port), [&, answer](int fd, std::string ep) {
        seen = ep;
        // Descriptors below 1 mean failure. The promise is set here too, so the caller need not
        // sit out the whole timeout.
        if (fd < 1) {
            answer->set_value(Json::Value());
            return;
        }
        long serial = 0;
        kept = orvandel::Net::CreateSSLTransport(ep, fd, client, false, &serial);
        if (!kept) {
            close(fd);
            answer->set_value(Json::Value());
            return;
        }
        const std::string hello = Greeting("17", "1001");
        // The greeting goes first, because the node answers only after it has received one.
        kept->Send(hello.data(), hello.size());
        kept->RecvUntil('\0', [answer](const char* data, size_t len, int) {
            answer->set_value(ParseGreeting(data, len));
        });
    });
    EXPECT_TRUE(started);
    // A value set before the future is taken is kept by the promise, so it does not matter if the
    // callback has already run.
    auto future = answer->get_future();
    Json::Value result;
    if (future.wait_for(20s) == std::future_status::ready)
        result = future.get();
    // The connector is terminated before kept and seen are read here, since its callback writes
    // both.
    connector->Terminate();
    if (kept)
        kept->Terminate();
    if (endpoint)
        *endpoint = seen;
    return result;
}

// Checks both directions: the answer must carry the channel id sent and the node's id, and the
// node must have seen node 1001 exactly once, so each call needs a fresh node. The rfind at
// position 0 is a prefix test: the endpoint must begin with the target's address and port, also
// when a proxy was used.
void ExpectExchange(AcceptingNode& node, uint32_t mode) {
    ASSERT_TRUE(node.ok);
    std::string endpoint;
    Json::Value answer = ConnectAndGreet(node.port, mode, &endpoint);
    EXPECT_EQ(answer["chid"].asString(), "17");
    EXPECT_EQ(answer["nid"].asString(), "4242");
    EXPECT_EQ(node.Greeters(), std::vector<std::string>{"1001"});
    EXPECT_EQ(endpoint.rfind("[127.0.0.1]:" + std::to_string(node.port) + ":", 0), 0u) << endpoint;
}

// The extra text is pasted in before the closing brace, so it must start with a comma. With type
// socks4, port 1080 and the extra used in Socks4, the object ends in "port": 1080, "dns": false}.
// Nothing is escaped.
std::string ProxySettings(const std::string& type, int port, const std::string& extra = "") {
    return "{\"enabled\": true, \"type\": \"" + type +
           "\", \"host\": \"127.0.0.1\", \"port\": " + std::to_string(port) + extra + "}";
}

// The login that microsocks and tinyproxy are started with below; the two sides must be changed
// together.
const std::string kAuth = "{\"enabled\": true, \"user\": \"bob\", \"passwd\": \"s3cret\"}";

TEST(ChannelExchange, Direct) {
    // The proxy settings are global and outlast a test, so each test sets its own before
    // connecting.
    kstest::SetProxy("");
    AcceptingNode node;
    ExpectExchange(node, orvandel::Net::TCPConnector::kDirectOnly);
}

TEST(ChannelExchange, ThroughMicrosocks) {
    for (bool withAuth : {false, true}) {
        SCOPED_TRACE(withAuth ? "user and password" : "no authentication");
        const int port = kstest::FreeTcpPort();
        std::vector<std::string> argv = {"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)};
        if (withAuth)
            argv.insert(argv.end(), {"-u", "bob", "-P", "s3cret"});
        kstest::Process proxy(argv);
        ASSERT_TRUE(kstest::WaitForPort("127.0.0.1", port)) << proxy.Output();
        kstest::SetProxy(ProxySettings("socks5", port), withAuth ? kAuth : "");
        AcceptingNode node;
        ExpectExchange(node, orvandel::Net::TCPConnector::kUseProxy);
    }
    // Wrong password: the proxy refuses and nothing reaches the node.
    const int port = kstest::FreeTcpPort();
    // The proxy expects a different password from the one in kAuth. The log text shows that
    // authentication was what failed, and the empty greeter list that no greeting reached the
    // node.
    kstest::Process proxy(
        {"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port), "-u", "bob", "-P", "other"});
    ASSERT_TRUE(kstest::WaitForPort("127.0.0.1", port));
    kstest::SetProxy(ProxySettings("socks5", port), kAuth);
    AcceptingNode node;
    kstest::LogCapture log;
    EXPECT_TRUE(ConnectAndGreet(node.port, orvandel::Net::TCPConnector::kUseProxy).isNull());
    EXPECT_TRUE(log.Contains("Unable to authenticate on SOCKS5 proxy server.", 1)) << log.All();
    EXPECT_TRUE(node.Greeters().empty());
}

// Runs danted for one test at a time, open to loopback clients without a login and limited to the
// connect command. The directory is declared before the process, so the process is destroyed first
// and its configuration and pid file outlast it.
class Dante : public ::testing::Test {
protected:
    void SetUp() override {
        port = kstest::FreeTcpPort();
        const std::string conf = dir / "danted.conf";
        kstest::WriteFile(conf,
                          "logoutput: stderr\n"
                          "internal: 127.0.0.1 port = " +
                              std::to_string(port) +
                              "\n"
                              "external: 127.0.0.1\n"
                              "clientmethod: none\n"
                              "socksmethod: none\n"
                              "user.unprivileged: nobody\n"
                              "client pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n}\n"
                              "socks pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n  command: connect\n}\n");
        proxy.reset(new kstest::Process({"danted", "-f", conf, "-p", dir / "danted.pid", "-N", "1"}));
        ASSERT_TRUE(kstest::WaitForPort("127.0.0.1", port)) << proxy->Output();
    }
    kstest::TempDir dir;
    int port = 0;
    std::unique_ptr<kstest::Process> proxy;
};

// danted refuses the SOCKS 4a name form; the fake proxy of ProxyHandshakeTest covers that.
TEST_F(Dante, Socks4) {
    kstest::SetProxy(ProxySettings("socks4", port, ", \"dns\": false"));
    AcceptingNode node;
    ExpectExchange(node, orvandel::Net::TCPConnector::kUseProxy);
}

TEST_F(Dante, Socks5) {
    kstest::SetProxy(ProxySettings("socks5", port));
    AcceptingNode node;
    ExpectExchange(node, orvandel::Net::TCPConnector::kUseProxy);

    // A target the proxy cannot reach is refused by it.
    kstest::LogCapture log;
    // Nothing is listening on a port just found free, so danted's own connection is refused and it
    // reports that in its SOCKS5 reply.
    EXPECT_TRUE(ConnectAndGreet(kstest::FreeTcpPort(), orvandel::Net::TCPConnector::kUseProxy).isNull());
    EXPECT_TRUE(log.Contains("SOCKS5: Connection refused.", 1)) << log.All();
}

TEST(ChannelExchange, ThroughTinyproxyWithBasicAuthentication) {
    kstest::TempDir dir;
    const int port = kstest::FreeTcpPort();
    const std::string conf = dir / "tinyproxy.conf";
    kstest::WriteFile(conf, "Port " + std::to_string(port) +
                                "\nListen 127.0.0.1\nTimeout 60\nMaxClients 16\n"
                                "Allow 127.0.0.1\nBasicAuth bob s3cret\nLogLevel Info\n");
    kstest::Process proxy({"tinyproxy", "-d", "-c", conf});
    ASSERT_TRUE(kstest::WaitForPort("127.0.0.1", port)) << proxy.Output();

    kstest::SetProxy(ProxySettings("http", port), kAuth);
    AcceptingNode node;
    ExpectExchange(node, orvandel::Net::TCPConnector::kUseProxy);

    // The same proxy is used again, now without the login, so it must turn the request down.
    kstest::SetProxy(ProxySettings("http", port));
    kstest::LogCapture log;
    AcceptingNode other;
    EXPECT_TRUE(ConnectAndGreet(other.port, orvandel::Net::TCPConnector::kUseProxy).isNull());
    EXPECT_TRUE(log.Contains("Unable to connect via http proxy.", 1)) << log.All();
}

}  // namespace
