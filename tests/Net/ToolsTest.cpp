/*
 * Pins down the networking helpers one by one: address lookup and formatting, host and port
 * splitting, socket options, a minimal listener and compression names. Socket options are read
 * back from the kernel, so a helper that returned true without any effect would be noticed.
 * Failure cases check the return value together with the log, and take a capture just before the
 * call.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "common/Net/Tools.h"
#include "tests/support/LogCapture.h"
#include "tests/support/Loopback.h"

namespace {

namespace Tools = orvandel::Net::Tools;

// "localhost" may have addresses in both families, yet only IPv4 ones may come back, so the whole
// list is walked. An IPv6 literal gives IPv6, and a service name works as the port: "http" is 80.
TEST(GetAddrInfoPtr, FamilyFollowsTheHostText) {
    auto v4 = Tools::GetAddrInfoPtr("localhost", "5000");
    ASSERT_TRUE(v4);
    for (addrinfo* a = v4.get(); a; a = a->ai_next) {
        EXPECT_EQ(a->ai_family, AF_INET);
        EXPECT_EQ(ntohs(reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_port), 5000);
    }
    auto v6 = Tools::GetAddrInfoPtr("::1", "http");
    ASSERT_TRUE(v6);
    EXPECT_EQ(v6->ai_family, AF_INET6);
    EXPECT_EQ(ntohs(reinterpret_cast<sockaddr_in6*>(v6->ai_addr)->sin6_port), 80);

    kstest::LogCapture log;
    // The host contains a colon but is no IPv6 address, so the lookup fails; the port is not split
    // off here.
    EXPECT_FALSE(Tools::GetAddrInfoPtr("host:5000", "80"));
    EXPECT_TRUE(log.Contains("getaddrinfo(host:5000, 80) failed: ", 1)) << log.All();
}

// Brackets count only when "]:" follows the address. Otherwise the text splits at the first colon,
// so "a:b:c" gives "a" and "b:c", and "[::1]" gives "[" and ":1]". Text without a colon is all
// port and leaves the host alone. No row makes the function return false.
TEST(ParseHostPort, SplitTable) {
    struct Case {
        const char* text;
        const char* host;  // "untouched" when the host is not written
        const char* port;
    } cases[] = {
        {"[2001:db8::5]:5000", "2001:db8::5", "5000"},
        {"10.0.0.2:5000", "10.0.0.2", "5000"},
        {"name:", "name", ""},
        {"5000", "untouched", "5000"},
        {"[::1]", "[", ":1]"},
        {"::1", "", ":1"},
        {"", "untouched", ""},
        {"[::1]:", "::1", ""},
        {"a:b:c", "a", "b:c"},
    };
    for (const auto& c : cases) {
        // Set afresh for each row, so that a host left unwritten can be told from one written as
        // empty.
        std::string host = "untouched", port = "untouched";
        EXPECT_TRUE(Tools::ParseHostPort(c.text, host, port));
        EXPECT_EQ(host, c.host) << c.text;
        EXPECT_EQ(port, c.port) << c.text;
    }
}

// Bytes become two lower-case hex digits joined by dashes, so 0x2B gives "2b". No bytes at all
// still give a full six-byte text of zeros.
TEST(FormatMAC, Table) {
    const uint8_t six[] = {0x00, 0x1a, 0x2B, 0xff, 0x10, 0x01};
    const uint8_t one[] = {0xAB};
    EXPECT_EQ(Tools::FormatMAC(six, 6), "00-1a-2b-ff-10-01");
    EXPECT_EQ(Tools::FormatMAC(one, 1), "ab");
    EXPECT_EQ(Tools::FormatMAC(nullptr, 0), "00-00-00-00-00-00");
}

// Gives each test a fresh TCP socket. It is never connected, since these options can be set and
// read without a peer.
class SocketOptions : public ::testing::Test {
protected:
    void SetUp() override { fd = socket(AF_INET, SOCK_STREAM, 0); }
    void TearDown() override { close(fd); }
    int IntOption(int level, int name) {
        int value = -1;
        socklen_t len = sizeof(value);
        EXPECT_EQ(getsockopt(fd, level, name, &value, &len), 0);
        return value;
    }
    int fd = -1;
};

TEST_F(SocketOptions, TimeoutsAreSetInBothDirections) {
    // 1500 ms has to be split for timeval: 1 s and 500 * 1000 = 500000 microseconds.
    ASSERT_TRUE(Tools::SetSocketTimeouts(fd, 1500));
    for (int name : {SO_RCVTIMEO, SO_SNDTIMEO}) {
        timeval tv = {};
        socklen_t len = sizeof(tv);
        ASSERT_EQ(getsockopt(fd, SOL_SOCKET, name, &tv, &len), 0);
        EXPECT_EQ(tv.tv_sec, 1);
        EXPECT_EQ(tv.tv_usec, 500000);
    }
    kstest::LogCapture log;
    EXPECT_FALSE(Tools::SetSocketTimeouts(-1, 1000));
    // 9 is EBADF. The receive timeout is the one named, so it is set before the send timeout.
    EXPECT_TRUE(log.Contains("setsockopt(SO_RCVTIMEO) failed: 9", 1)) << log.All();
}

TEST_F(SocketOptions, BlockingFlag) {
    ASSERT_TRUE(Tools::SetSocketBlocking(fd, false));
    EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    ASSERT_TRUE(Tools::SetSocketBlocking(fd, true));
    EXPECT_FALSE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    kstest::LogCapture log;
    EXPECT_FALSE(Tools::SetSocketBlocking(-1, false));
    EXPECT_TRUE(log.Contains("Failed to set non-blocking flags on socket", 1)) << log.All();
}

TEST_F(SocketOptions, KeepAliveAsTheConnectorsUseIt) {
    // Takes milliseconds while the kernel options take seconds: 10000 becomes 10 and 1000 becomes
    // 1. On these values alone, a silent peer is given up after about 10 + 9 * 1 = 19 s.
    ASSERT_TRUE(Tools::SetSocketKeepAlive(fd, 10000, 1000));
    EXPECT_EQ(IntOption(SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(IntOption(IPPROTO_TCP, TCP_KEEPIDLE), 10);
    EXPECT_EQ(IntOption(IPPROTO_TCP, TCP_KEEPCNT), 9);
    EXPECT_EQ(IntOption(IPPROTO_TCP, TCP_KEEPINTVL), 1);

    // Passed on unchanged, as this kernel option is itself in milliseconds.
    ASSERT_TRUE(Tools::SetSocketUserTimeout(fd, 10000));
    EXPECT_EQ(IntOption(IPPROTO_TCP, TCP_USER_TIMEOUT), 10000);
}

TEST_F(SocketOptions, KeepAliveRefusals) {
    kstest::LogCapture log;
    // A sub-second interval becomes 0 s, which the system refuses: logged, still true.
    EXPECT_TRUE(Tools::SetSocketKeepAlive(fd, 10000, 500));
    EXPECT_TRUE(log.Contains("setsockopt(IPPROTO_TCP, TCP_KEEPINTVL): -1", 1)) << log.All();
    // The refused interval does not undo the keep-alive that was already switched on.
    EXPECT_EQ(IntOption(SOL_SOCKET, SO_KEEPALIVE), 1);

    // A new capture, because the first one already holds a failure line and could not show that
    // the next call logs nothing.
    kstest::LogCapture quiet;
    // Descriptor 0 is turned down without a log line.
    EXPECT_FALSE(Tools::SetSocketKeepAlive(0, 10000, 1000));
    EXPECT_EQ(quiet.All(), "");

    // A TCP option cannot be set on a UDP socket, which makes the system call fail on a valid
    // descriptor.
    int udp = socket(AF_INET, SOCK_DGRAM, 0);
    EXPECT_FALSE(Tools::SetSocketUserTimeout(udp, 10000));
    EXPECT_TRUE(quiet.Contains("setsockopt(IPPROTO_TCP, TCP_USER_TIMEOUT): -1", 1)) << quiet.All();
    close(udp);
}

TEST(SockAddrToString, NumericTexts) {
    sockaddr_in6 mapped = {};
    mapped.sin6_family = AF_INET6;
    mapped.sin6_port = htons(5000);
    inet_pton(AF_INET6, "::ffff:192.0.2.7", &mapped.sin6_addr);
    std::string host, port;
    ASSERT_TRUE(Tools::SockAddrToString(reinterpret_cast<sockaddr*>(&mapped), sizeof(mapped), host, port));
    // An IPv4-mapped address keeps its IPv6 form and is not shortened to 192.0.2.7.
    EXPECT_EQ(host, "::ffff:192.0.2.7");
    EXPECT_EQ(port, "5000");

    sockaddr_in v4 = {};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(443);
    inet_pton(AF_INET, "10.1.2.3", &v4.sin_addr);
    ASSERT_TRUE(Tools::SockAddrToString(reinterpret_cast<sockaddr*>(&v4), sizeof(v4), host, port));
    EXPECT_EQ(host, "10.1.2.3");
    EXPECT_EQ(port, "443");

    kstest::LogCapture log;
    EXPECT_FALSE(Tools::SockAddrToString(reinterpret_cast<sockaddr*>(&v4), 3, host, port));
    EXPECT_EQ(host, "");
    EXPECT_EQ(port, "");
    EXPECT_TRUE(log.Contains("getnameinfo() failed: ", 1)) << log.All();
}

TEST(LaunchMONITHost, AcceptsAndClosesEveryConnection) {
    const int port = kstest::FreeTcpPort();
    ASSERT_TRUE(Tools::LaunchMONITHost(std::to_string(port)));
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    pollfd p = {fd, POLLIN, 0};
    // A close by the other side also makes the socket readable. Polling first limits the wait to
    // 10 s, where recv alone could block for good; its 0 then means closed without data.
    ASSERT_EQ(poll(&p, 1, 10000), 1);
    char c;
    EXPECT_EQ(recv(fd, &c, 1, 0), 0);
    close(fd);

    kstest::LogCapture log;
    EXPECT_FALSE(Tools::LaunchMONITHost("no-such-service"));
    EXPECT_TRUE(log.Contains("failed to resolve '127.0.0.1:no-such-service'.", 1)) << log.All();
}

// Lookup by name is exact and case-sensitive, and an unknown name gives 0, the same as "no".
// Aliases therefore need CanonicalCompressionName first: "bestsize" alone gives 0, but through
// "zlib" it gives 1.
TEST(Compression, NamesAndMethods) {
    EXPECT_EQ(Tools::CompressionMethodFromName("no"), 0);
    EXPECT_EQ(Tools::CompressionMethodFromName("zlib"), 1);
    EXPECT_EQ(Tools::CompressionMethodFromName("lz4"), 2);
    EXPECT_EQ(Tools::CompressionMethodFromName("bestsize"), 0);
    EXPECT_EQ(Tools::CompressionMethodFromName("LZ4"), 0);
    EXPECT_EQ(Tools::CanonicalCompressionName("bestsize"), "zlib");
    EXPECT_EQ(Tools::CanonicalCompressionName("bestspeed"), "lz4");
    EXPECT_EQ(Tools::CanonicalCompressionName("other"), "other");
    EXPECT_EQ(Tools::CompressionMethodName(0), "no");
    EXPECT_EQ(Tools::CompressionMethodName(1), "zlib");
    // Numbers need not be known ones: 7 is named "lz4" just as the default is.
    EXPECT_EQ(Tools::CompressionMethodName(7), "lz4");
    EXPECT_EQ(Tools::DefaultCompressionName(), "lz4");
    EXPECT_EQ(Tools::DefaultCompressionMethod(), 2);
}

}  // namespace
