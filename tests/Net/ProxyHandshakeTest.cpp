/*
 * Drives TCPConnector through a scripted proxy on the loopback address and compares the SOCKS4,
 * SOCKS5 and HTTP CONNECT exchanges byte for byte. For each case a test starts the proxy where one
 * is needed, writes its address into the proxy settings, then connects and waits for the callback,
 * whose descriptor is 0 on failure. The settings must be in place before Connect(), and as they
 * are shared by all tests, each case sets its own. Beyond the request table, the tests cover which
 * settings switch the proxy on and how a proxy that stops answering is given up.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "common/Net/TCPConnector.h"
#include "tests/Net/ConnectTestUtil.h"
#include "tests/Net/FakeProxy.h"
#include "tests/support/LogCapture.h"

namespace {

using orvandel::Net::TCPConnector;
using Step = kstest::FakeProxy::Step;

// Takes the length explicitly because the messages contain zero bytes, at which a plain C string
// would end: "\x00\x5A" would come out empty. The count must match the literal.
std::string B(const char* bytes, size_t n) {
    return std::string(bytes, n);
}

// One exchange: the settings, the target, the proxy's side of the talk and the expected outcome.
struct Case {
    const char* what;
    // Goes into the settings as it stands, and its case matters: "SOCKS5" is an unknown type and
    // nothing is sent to the proxy.
    std::string type;
    std::string extra;  // more members of proxy_settings, e.g. ", \"dns\": false"
    std::string auth;   // proxy_auth text
    std::string host, port;
    // A binary step starts with the request length to wait for, an HTTP step has 0 and true
    // instead because its request ends at an empty line. The strings are the pieces of the answer.
    // For socks4a the length is 22: 9 bytes of header with an empty user id, 12 of host name and a
    // closing zero.
    std::vector<Step> script;           // what the proxy expects and answers
    // An entry of "" stands for a request that must not have been sent.
    std::vector<std::string> requests;  // what it must have received, step by step
    // Set where the answer is cut short: the close ends the wait for the missing bytes, so these
    // cases need not run into the connector's time bound.
    bool closeAtEnd;
    bool ok;
    const char* line;  // logged by the handshake (empty: none)
};

// Twelve letters, which appear as the length byte \x0c in SOCKS5 requests and make them 5 + 12 + 2
// = 19 bytes long.
const std::string kHost12 = "abcdefghijkl";
// In SOCKS5 this becomes 1 + 1 + 3 + 1 + 2 = 8 bytes: version, length, "bob", length, "pw". In
// HTTP it is the Base64 text of "bob:pw", Ym9iOnB3.
const std::string kAuthOn = "{\"enabled\": true, \"user\": \"bob\", \"passwd\": \"pw\"}";

std::vector<Case> Cases() {
    const std::string s4ok = B("\x00\x5A\x00\x00\x00\x00\x00\x00", 8);
    return {
        {"socks4a, reply in three pieces",
         "socks4",
         "",
         "",
         kHost12,
         "5000",
         {{22, false, {B("\x00", 1), B("\x5A\x00\x00", 3), B("\x00\x00\x00\x00", 4)}}},
         {B("\x04\x01\x13\x88\x00\x00\x00\x01\x00", 9) + kHost12 + B("\x00", 1)},
         false,
         true,
         "Connected via SOCKS4 proxy to '[abcdefghijkl]:5000'."},
        {"socks4 with a resolved address and a user id, rejected",
         "socks4",
         ", \"dns\": false",
         kAuthOn,
         "10.0.0.5",
         "5000",
         {{12, false, {B("\x00\x5B\x00\x00\x00\x00\x00\x00", 8)}}},
         {B("\x04\x01\x13\x88\x0A\x00\x00\x05", 8) + "bob" + B("\x00", 1)},
         false,
         false,
         "SOCKS4: request rejected or failed."},
        {"socks4 answering short",
         "socks4",
         ", \"dns\": false",
         "",
         "10.0.0.5",
         "5000",
         {{9, false, {B("\x00\x5A\x00", 3)}}},
         {B("\x04\x01\x13\x88\x0A\x00\x00\x05\x00", 9)},
         true,
         false,
         "SOCKS4: General Failure or Failed to connect destination server."},
        {"socks5 domain name, reply in pieces",
         "socks5",
         "",
         "",
         kHost12,
         "443",
         {{3, false, {B("\x05\x00", 2)}},
          {19, false, {B("\x05\x00", 2), B("\x00\x01\x7f\x00", 4), B("\x00\x01\x01\xBB", 4)}}},
         {B("\x05\x01\x00", 3), B("\x05\x01\x00\x03\x0c", 5) + kHost12 + B("\x01\xBB", 2)},
         false,
         true,
         "Connected via SOCKS5 proxy to '[abcdefghijkl]:443'."},
        {"socks5 resolved address, refused",
         "socks5",
         ", \"dns\": false",
         "",
         "10.0.0.5",
         "443",
         {{3, false, {B("\x05\x00", 2)}}, {10, false, {B("\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00", 10)}}},
         {B("\x05\x01\x00", 3), B("\x05\x01\x00\x01\x0A\x00\x00\x05\x01\xBB", 10)},
         false,
         false,
         "SOCKS5: Connection refused."},
        {"socks5 refusing every method",
         "socks5",
         "",
         "",
         kHost12,
         "443",
         {{3, false, {B("\x05\xFF", 2)}}},
         {B("\x05\x01\x00", 3)},
         false,
         false,
         ""},
        {"socks5 asking for credentials we have not got; bound address is a name",
         "socks5",
         "",
         "",
         "localhost",
         "80",
         {{3, false, {B("\x05\x02", 2)}},
          {3, false, {B("\x01\x00", 2)}},
          {16, false, {B("\x05\x00\x00\x03\x09", 5) + "localhost" + B("\x00\x50", 2)}}},
         {B("\x05\x01\x00", 3), B("\x01\x00\x00", 3),
          B("\x05\x01\x00\x03\x09", 5) + "localhost" + B("\x00\x50", 2)},
         false,
         true,
         "Connected via SOCKS5 proxy to '[localhost]:80'."},
        {"socks5 wrong password",
         "socks5",
         "",
         kAuthOn,
         kHost12,
         "443",
         {{3, false, {B("\x05\x02", 2)}}, {8, false, {B("\x01\x01", 2)}}},
         {B("\x05\x01\x02", 3), B("\x01\x03", 2) + "bob" + B("\x02", 1) + "pw"},
         false,
         false,
         "Unable to authenticate on SOCKS5 proxy server."},
        {"socks5 connect reply cut short",
         "socks5",
         "",
         "",
         kHost12,
         "443",
         {{3, false, {B("\x05\x00", 2)}}, {19, false, {B("\x05\x00\x00\x01\x7f", 5)}}},
         {B("\x05\x01\x00", 3), B("\x05\x01\x00\x03\x0c", 5) + kHost12 + B("\x01\xBB", 2)},
         true,
         false,
         "SOCKS5: General Failure or Failed to connect destination server."},
        {"http with Basic authorisation, header in pieces",
         "http",
         "",
         kAuthOn,
         "node.example",
         "5000",
         {{0, true, {"HTTP/1.1 200 Connection established\r\n", "Proxy-agent: fake\r\n", "\r\n"}}},
         {"CONNECT node.example:5000 HTTP/1.0\r\nProxy-Authorization: Basic Ym9iOnB3\r\n\r\n"},
         false,
         true,
         "Connected via HTTP proxy to '[node.example]:5000'."},
        {"http IPv6 target",
         "http",
         "",
         "",
         "::1",
         "5000",
         {{0, true, {"HTTP/1.0 200 OK\r\n\r\n"}}},
         {"CONNECT [::1]:5000 HTTP/1.0\r\n\r\n"},
         false,
         true,
         "Connected via HTTP proxy to '[::1]:5000'."},
        {"http 407",
         "http",
         "",
         "",
         "node.example",
         "5000",
         {{0, true, {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n"}}},
         {"CONNECT node.example:5000 HTTP/1.0\r\n\r\n"},
         false,
         false,
         "Unable to connect via http proxy."},
        {"http reply without a space",
         "http",
         "",
         "",
         "node.example",
         "5000",
         {{0, true, {"garbage\r\n\r\n"}}},
         {"CONNECT node.example:5000 HTTP/1.0\r\n\r\n"},
         false,
         false,
         "Unable to connect via http proxy."},
        {"http header cut short",
         "http",
         "",
         "",
         "node.example",
         "5000",
         {{0, true, {"HTTP/1.1 200 OK\r\n"}}},
         {"CONNECT node.example:5000 HTTP/1.0\r\n\r\n"},
         true,
         false,
         "Unable to connect via http proxy."},
        {"http host with a line break is never sent",
         "http",
         "",
         "",
         "evil\r\nX-Injected: 1",
         "5000",
         {{0, true, {}}},
         {""},
         false,
         false,
         "control character in the address"},
        {"unknown type (case matters)",
         "SOCKS5",
         "",
         "",
         kHost12,
         "443",
         {{0, true, {}}},
         {""},
         false,
         false,
         ""},
    };
}

TEST(ProxyHandshake, RequestsAndRepliesTable) {
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.what);
        // In successful cases the proxy sends "TUNNEL" after its last answer, as the first data of
        // the tunnelled connection. The proxy is started first because its port goes into the
        // settings.
        kstest::FakeProxy proxy(c.script, c.ok ? "TUNNEL" : "", c.closeAtEnd);
        kstest::SetProxy("{\"enabled\": true, \"type\": \"" + c.type +
                             "\", \"host\": \"127.0.0.1\", \"port\": \"" + std::to_string(proxy.Port()) +
                             "\"" + c.extra + "}",
                         c.auth);
        kstest::LogCapture log;
        kstest::ConnectWaiter waiter;
        auto connector = TCPConnector::Create(0);
        // Connect() returns true in the failing cases too, since it reports just the start; the
        // outcome arrives through the callback.
        ASSERT_TRUE(connector->Connect(c.host, c.port, waiter.Callback()));
        kstest::Connected result = waiter.Get();
        connector->Terminate();
        if (c.ok) {
            // Fatal on purpose: the read and the close below need a real descriptor.
            ASSERT_GT(result.fd, 0) << log.All();
            // The reply was read whole and not one byte beyond it.
            EXPECT_EQ(kstest::ReadSome(result.fd, 6), "TUNNEL");
            close(result.fd);
        } else {
            EXPECT_EQ(result.fd, 0) << log.All();
            EXPECT_TRUE(log.Contains("Failed to connect to '" + c.host + ":" + c.port + "' via " + c.type +
                                         " Proxy '127.0.0.1:" + std::to_string(proxy.Port()) + "'.",
                                     2))
                << log.All();
        }
        // With an empty text the check is skipped, and no claim is made about a line from the
        // handshake itself.
        if (*c.line) {
            EXPECT_TRUE(log.Contains(c.line)) << log.All();
        }
        std::vector<std::string> received = proxy.Received();
        // Brings both lists to the same length: a request that never came compares as "", and
        // entries beyond the expected ones are dropped. This is how {""} matches a proxy that
        // received nothing.
        received.resize(c.requests.size());
        EXPECT_EQ(received, c.requests);
        // Checked in every case, though the password is configured just in those that use kAuthOn.
        EXPECT_FALSE(log.Contains("pw")) << "no password in the log";
    }
}

// The truth of "enabled" and the "none" type decide whether the proxy is tried at all.
TEST(ProxyHandshake, SettingsThatEnableTheProxy) {
    // The boolean true, the number 1 and the exact text "true" enable the proxy, while "yes",
    // "True" and 0 do not. Type "none" and settings that are not a readable object lead to a
    // direct connection as well. The port may be a number or a string.
    struct Setting {
        std::string settings;
        bool proxied;
    } settings[] = {
        {"{\"enabled\": \"true\", \"type\": \"socks5\", \"host\": \"127.0.0.1\", \"port\": 1}", true},
        {"{\"enabled\": 1, \"type\": \"http\", \"host\": \"127.0.0.1\", \"port\": \"1\"}", true},
        {"{\"enabled\": \"yes\", \"type\": \"socks5\", \"host\": \"127.0.0.1\", \"port\": 1}", false},
        {"{\"enabled\": \"True\", \"type\": \"socks5\", \"host\": \"127.0.0.1\", \"port\": 1}", false},
        {"{\"enabled\": true, \"type\": \"none\", \"host\": \"127.0.0.1\", \"port\": 1}", false},
        {"{\"enabled\": 0, \"type\": \"socks4\", \"host\": \"127.0.0.1\", \"port\": 1}", false},
        {"{\"enabled\": true, \"type\": \"socks5\"", false},  // does not parse
        // nested past the reader's depth limit: does not parse either (and never throws)
        {"{\"enabled\": true, \"type\": \"socks5\", \"host\": \"127.0.0.1\", \"port\": 1, \"x\": " +
             std::string(5000, '[') + std::string(5000, ']') + "}",
         false},
        {"[true]", false},
        {"", false},
    };
    for (const auto& s : settings) {
        kstest::SetProxy(s.settings);
        kstest::LogCapture log;
        kstest::ConnectWaiter waiter;
        auto connector = TCPConnector::Create(0);
        ASSERT_TRUE(connector->Connect("127.0.0.1", "1", waiter.Callback()));
        EXPECT_EQ(waiter.Get().fd, 0);
        connector->Terminate();
        EXPECT_EQ(log.Contains("Proxy '127.0.0.1:1'..."), s.proxied) << s.settings;
        // The opposite of the check above: a case must log one of the two routes and not the
        // other.
        EXPECT_EQ(log.Contains("Connecting directly"), !s.proxied) << s.settings;
    }
}

// A proxy that accepts and then falls silent, at any step, fails the handshake once the
// connector's bound has passed, with the same lines as any other failed handshake.
TEST(ProxyHandshake, SilentProxyFailsAtTheBound) {
    // A step without answer strings takes the request and says nothing, so the position of the
    // last step decides at which stage the handshake gets stuck.
    struct Silent {
        const char* what;
        std::string type;
        std::string auth;
        std::vector<Step> script;  // the last step is answered in part or not at all
        const char* line;          // logged by the handshake (empty: none)
    } cases[] = {
        {"socks4, no reply",
         "socks4",
         "",
         {{22, false, {}}},
         "SOCKS4: General Failure or Failed to connect destination server."},
        {"socks5, no method reply", "socks5", "", {{3, false, {}}}, ""},
        {"socks5, no answer to the credentials",
         "socks5",
         kAuthOn,
         {{3, false, {B("\x05\x02", 2)}}, {8, false, {}}},
         "Unable to authenticate on SOCKS5 proxy server."},
        {"socks5, connect reply stops after four bytes",
         "socks5",
         "",
         {{3, false, {B("\x05\x00", 2)}}, {19, false, {B("\x05\x00\x00\x01", 4)}}},
         "SOCKS5: General Failure or Failed to connect destination server."},
        {"http, no reply", "http", "", {{0, true, {}}}, "Unable to connect via http proxy."},
        {"http, header without its empty line",
         "http",
         "",
         {{0, true, {"HTTP/1.1 200 OK\r\n"}}},
         "Unable to connect via http proxy."},
    };
    // Short enough to wait out in all six cases, about two seconds in total.
    constexpr int kBoundMs = 300;
    for (const Silent& c : cases) {
        SCOPED_TRACE(c.what);
        kstest::FakeProxy proxy(c.script);
        const std::string port = std::to_string(proxy.Port());
        kstest::SetProxy("{\"enabled\": true, \"type\": \"" + c.type +
                             "\", \"host\": \"127.0.0.1\", \"port\": \"" + port + "\"}",
                         c.auth);
        kstest::LogCapture log;
        kstest::ConnectWaiter waiter;
        // Built directly instead of through Create(), because the time bound is a constructor
        // argument of the implementation.
        auto connector = boost::make_shared<orvandel::Net::TCPConnectorImpl>(0, kBoundMs);
        // The steady clock does not jump when the system time is set, which the limits below rely
        // on.
        const auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(connector->Connect(kHost12, "5000", waiter.Callback()));
        const kstest::Connected result = waiter.Get();
        const auto elapsed = std::chrono::steady_clock::now() - start;
        connector->Terminate();
        EXPECT_EQ(result.fd, 0) << log.All();
        // Failing sooner would mean that something other than the bound ended the handshake, such
        // as a refused or closed connection.
        EXPECT_GE(elapsed, std::chrono::milliseconds(kBoundMs));
        // The five extra seconds allow for a loaded machine, while a handshake that ignores the
        // bound still fails the test.
        EXPECT_LT(elapsed, std::chrono::milliseconds(kBoundMs + 5000));
        // Shows that the handshake got as far as the silent step: with two steps, the second
        // request was sent after the first answer had been accepted.
        EXPECT_EQ(proxy.Received().size(), c.script.size()) << "every request reached the proxy";
        EXPECT_TRUE(log.Contains(
            "Failed to connect to '" + kHost12 + ":5000' via " + c.type + " Proxy '127.0.0.1:" + port + "'.",
            2))
            << log.All();
        if (*c.line) {
            EXPECT_TRUE(log.Contains(c.line)) << log.All();
        }
    }
}

}  // namespace
