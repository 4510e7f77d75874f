/*
 * Checks what orvandel::SSL::ProbePeer reads from a peer's certificate and how the TLS transport
 * talks to the openssl tool. Probe() plays both ends over loopback TCP, with the server on a
 * second thread because the two ends of a handshake wait for each other, and hands back the
 * result, serial and node id for comparison. The fixture exports a node certificate to PEM files,
 * which s_server presents to our client; in the opposite direction our accepted side presents the
 * same certificate to s_client.
 */
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <future>
#include <string>

#include "common/Net/SSLSocket.h"
#include "common/SSL/Context.h"
#include "tests/support/LogCapture.h"
#include "tests/support/Loopback.h"
#include "tests/support/Process.h"
#include "tests/support/TempDir.h"

namespace {

using orvandel::SSL::Context;

// A server context presenting a self-signed certificate with the given common name and a
// small serial (unlike node certificates, whose serials read as -1).
Context ServerWithCommonName(const std::string& cn, long serial = 4711) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_method());
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    // The first -1 takes the length from the terminating zero, the second appends the entry after
    // those already in the name.
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    // Copies the subject, so the common name must be in place first; equal issuer and subject are
    // what make the certificate self-issued.
    X509_set_issuer_name(cert, X509_get_subject_name(cert));
    // Offsets are seconds from now: validity began a minute ago and ends in an hour.
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    // The signature covers the fields set above, so changing one of them after this call would
    // make it invalid.
    X509_sign(cert, key, EVP_sha256());
    SSL_CTX_use_certificate(ctx, cert);
    SSL_CTX_use_PrivateKey(ctx, key);
    // The context holds its own references to certificate and key, so dropping ours does not free
    // what it presents.
    X509_free(cert);
    EVP_PKEY_free(key);
    return Context(ctx, orvandel::SSL::ContextDeleter());
}

// The numbers start at 99 so that a test expecting 0 shows that ProbePeer wrote the zero itself.
struct ProbeResult {
    bool ok = false;
    uint64_t serial = 99, node = 99;
};

// Probes a peer served with the given context; the serving side answers the close in order.
ProbeResult Probe(const Context& server, const Context& probe) {
    kstest::Listener listener;
    // Connecting before Accept() works on one thread because the kernel completes the TCP
    // connection from the listen queue.
    int fd = kstest::ConnectTcp("127.0.0.1", listener.port);
    int accepted = listener.Accept();
    auto serve = std::async(std::launch::async, [&] {
        SSL* ssl = orvandel::Net::CreateSSL(accepted, server.get(), true);
        if (ssl) {
            char c;
            SSL_read(ssl, &c, 1);  // until the probe's close notification
            SSL_shutdown(ssl);
            SSL_free(ssl);
        } else {
            shutdown(accepted, SHUT_RDWR);
        }
        close(accepted);
    });
    ProbeResult r;
    r.ok = orvandel::SSL::ProbePeer(fd, probe, r.serial, r.node);
    // Waits for the serving thread, which uses this function's locals by reference.
    serve.get();
    // F_GETFD gives -1 on a closed descriptor, so this check has to come before our own close.
    EXPECT_NE(fcntl(fd, F_GETFD), -1) << "the descriptor stays the caller's";
    close(fd);
    return r;
}

// The id may stand alone or follow "node ", and digits count up to the first other character, so
// "12ab" gives 12. An id of 0 doubles as the failure value, which is why "node 0" is logged and
// refused like "node x".
TEST(ProbePeer, NodeIdFromTheCommonName) {
    struct Case {
        const char* cn;
        uint64_t node;
        bool logged;  // "Unable to parse CN"
    } cases[] = {
        {"node 1234567", 1234567, false},
        {"42", 42, false},
        {"peer 77", 0, true},
        {"node 0", 0, true},
        {"node x", 0, true},
        {"12ab", 12, false},
    };
    Context probe = orvandel::SSL::CreateContextEC("");
    for (const auto& c : cases) {
        kstest::LogCapture log;
        ProbeResult r = Probe(ServerWithCommonName(c.cn), probe);
        EXPECT_EQ(r.node, c.node) << c.cn;
        // The serial is reported even when the name gives no id and the probe returns false.
        EXPECT_EQ(r.serial, 4711u) << c.cn;
        EXPECT_EQ(r.ok, c.node != 0) << c.cn;
        EXPECT_EQ(log.Contains(std::string("Unable to parse CN: '") + c.cn + "'", 1), c.logged) << c.cn;
    }
}

// A serial that reads as -1 becomes 18446744073709551615 in the unsigned result, hence the
// comparison with all bits set.
TEST(ProbePeer, NodeCertificateSerialReadsAsAllBits) {
    ProbeResult r = Probe(orvandel::SSL::CreateContextEC("31337"), orvandel::SSL::CreateContextEC(""));
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.node, 31337u);
    EXPECT_EQ(r.serial, ~uint64_t(0));
}

TEST(ProbePeer, PeerWithoutACertificate) {
    kstest::LogCapture log;
    // Anonymous Diffie-Hellman on both sides: the handshake completes without a certificate.
    ProbeResult r = Probe(orvandel::SSL::CreateContextDH(2048), orvandel::SSL::CreateContextDH(-1));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.node, 0u);
    EXPECT_EQ(r.serial, 0u);
    EXPECT_TRUE(log.Contains("Failed to get peer ceriticate.", 1)) << log.All();
}

// ok is also false for a missing certificate and for an unusable name, so the log line is what
// identifies this failure.
TEST(ProbePeer, FailedHandshake) {
    kstest::LogCapture log;
    ProbeResult r = Probe(orvandel::SSL::CreateContextEC(""), orvandel::SSL::CreateContextEC(""));
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(log.Contains("Failed to create SSL.", 1)) << log.All();
}

// openssl s_server and s_client on the loopback address as the other side.
class OpenSSLCounterpart : public ::testing::Test {
protected:
    void SetUp() override {
        node = orvandel::SSL::CreateContextEC("1234567");
        ASSERT_TRUE(node);
        certFile = dir / "node.pem";
        keyFile = dir / "node.key";
        FILE* f = fopen(certFile.c_str(), "w");
        // The get0 calls lend pointers that the context still owns, so nothing is freed here.
        PEM_write_X509(f, SSL_CTX_get0_certificate(node.get()));
        fclose(f);
        f = fopen(keyFile.c_str(), "w");
        // Without a cipher the key is written unencrypted, so the tool needs no passphrase to load
        // it.
        PEM_write_PrivateKey(f, SSL_CTX_get0_privatekey(node.get()), nullptr, nullptr, 0, nullptr, nullptr);
        fclose(f);
    }
    kstest::TempDir dir;
    Context node;
    std::string certFile, keyFile;
};

TEST_F(OpenSSLCounterpart, OurClientAgainstSServer) {
    const int port = kstest::FreeTcpPort();
    // With -rev the tool sends back each line reversed but keeps the newline last, so "hello"
    // returns as "olleh".
    kstest::Process server({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
                            certFile, "-key", keyFile, "-rev"});
    // The tool prints this once it listens; connecting earlier could be refused.
    ASSERT_TRUE(server.WaitForOutput("ACCEPT")) << server.Output();

    // Probe first: s_server serves one connection after the other.
    int fd = kstest::ConnectTcp("127.0.0.1", port);
    ASSERT_GE(fd, 0);
    uint64_t serial = 0, nodeId = 0;
    EXPECT_TRUE(orvandel::SSL::ProbePeer(fd, orvandel::SSL::CreateContextEC(""), serial, nodeId));
    EXPECT_EQ(nodeId, 1234567u);
    close(fd);

    fd = kstest::ConnectTcp("127.0.0.1", port);
    ASSERT_GE(fd, 0);
    long certSerial = 0;
    auto t = orvandel::Net::CreateSSLTransport("s_server", fd, orvandel::SSL::CreateContextEC(""), false,
                                               &certSerial);
    ASSERT_TRUE(t);
    EXPECT_EQ(certSerial, -1);
    EXPECT_EQ(t->Send("hello\n", 6), 6);
    // A promise cannot be copied, so the callback shares it by pointer, which also keeps it alive
    // if an assertion leaves the test before the callback runs.
    auto promise = std::make_shared<std::promise<std::string>>();
    ASSERT_TRUE(t->RecvUntil(
        '\n', [promise](const char* d, size_t n, int) { promise->set_value(std::string(d, n)); }));
    auto future = promise->get_future();
    // The limit turns a lost reply into a failed test instead of a hang.
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(future.get(), "olleh\n");
    t->Terminate();
}

TEST_F(OpenSSLCounterpart, SClientAgainstOurAcceptedSide) {
    kstest::Listener listener;
    kstest::Process client({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(listener.port)});
    int fd = listener.Accept();
    ASSERT_GE(fd, 0);
    auto t = orvandel::Net::CreateSSLTransport("s_client", fd, node, true, nullptr);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->GetRole(), 1u);
    // The tool prints the subject it received, which shows that the id 1234567 became the common
    // name "node 1234567".
    ASSERT_TRUE(client.WaitForOutput("subject=CN = node 1234567")) << client.Output();

    client.Write("ping\n");
    auto promise = std::make_shared<std::promise<std::string>>();
    ASSERT_TRUE(t->RecvUntil(
        '\n', [promise](const char* d, size_t n, int) { promise->set_value(std::string(d, n)); }));
    auto future = promise->get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(future.get(), "ping\n");

    EXPECT_EQ(t->Send("pong from node\n", 15), 15);
    EXPECT_TRUE(client.WaitForOutput("pong from node")) << client.Output();
    t->Terminate();
    // Terminate() has to be noticed at the other end: the tool prints this when the connection is
    // over.
    EXPECT_TRUE(client.WaitForOutput("closed")) << client.Output();
}

}  // namespace
