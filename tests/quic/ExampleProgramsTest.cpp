// Handshakes with ngtcp2's own example programs, which speak HTTP/3 ("h3"): our endpoint only
// has to complete QUIC and TLS with them.
#include <gtest/gtest.h>
#include <openssl/pem.h>

#include "tests/quic/Peers.h"
#include "tests/support/TempDir.h"

using namespace kstest;

namespace {

// Builds a self-signed Ed25519 certificate: the issuer is copied from the subject, and the key
// that signs is the one certified. Both end up as PEM files because the example server takes its
// credentials as paths on its command line.
void WriteKeyAndCertificate(const std::string& keyPath, const std::string& certPath) {
    EVP_PKEY* key = nullptr;
    EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(kctx);
    EVP_PKEY_keygen(kctx, &key);
    EVP_PKEY_CTX_free(kctx);
    X509* cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>("node example"), -1, -1, 0);
    X509_set_issuer_name(cert, X509_get_subject_name(cert));
    // The window runs from an hour ago to an hour ahead, so it is already open when the handshake
    // starts.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    // Ed25519 hashes internally, so OpenSSL requires a null digest here.
    X509_sign(cert, key, nullptr);
    FILE* f = fopen(keyPath.c_str(), "w");
    PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    fclose(f);
    f = fopen(certPath.c_str(), "w");
    PEM_write_X509(f, cert);
    fclose(f);
    X509_free(cert);
    EVP_PKEY_free(key);
}

TEST(ExamplePrograms, OurClientCompletesAHandshakeWithTheExampleServer) {
    {
        // The inner scope ends before the idle check, destroying the client, then the server
        // process, then the directory holding its files.
        TempDir dir;
        WriteKeyAndCertificate(dir / "key.pem", dir / "cert.pem");
        uint16_t port = FreeUdpPort();
        PeerProcess server({"/usr/sbin/gtlsserver", "-q", "127.0.0.1", std::to_string(port), dir / "key.pem",
                            dir / "cert.pem"});
        ASSERT_TRUE(server.Started());
        OurClient client;
        // Open copies this into the connection settings, so setting it later would have no effect.
        client.peerUnidiStreams = 3;  // HTTP/3 wants its control and QPACK streams
        ASSERT_TRUE(client.Open(0, "h3"));
        // The server may still be starting: our Initial is simply repeated until it answers.
        ASSERT_TRUE(client.Connect("127.0.0.1", port));
        EXPECT_EQ(client.PeerName(), "node example");
    }
    EXPECT_TRUE(EndpointIdle());
}

TEST(ExamplePrograms, TheExampleClientCompletesAHandshakeWithOurListener) {
    {
        OurServer server;
        ASSERT_TRUE(server.Start(KeyKind::Ed25519, "h3"));
        std::string url = "https://127.0.0.1:" + std::to_string(server.port) + "/";
        PeerProcess client({"/usr/bin/gtlsclient", "-q", "--exit-on-all-streams-close", "127.0.0.1",
                            std::to_string(server.port), url});
        ASSERT_TRUE(client.Started());
        // CONNECTED in our own log is the whole criterion; the request for the URL needs no HTTP/3
        // answer.
        EXPECT_TRUE(server.log.WaitForLine("conn:CONNECTED"));
    }
    EXPECT_TRUE(EndpointIdle());
}

}  // namespace
