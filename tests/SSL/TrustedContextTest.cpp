/*
 * Checks how CreateContext turns an identity or a host name into an OpenSSL context and which
 * peers the result accepts. An identity gives the server side, a host name the client side. The
 * fixture builds a server from a certificate of its own CA; the tests vary the client's trust file
 * or host name and compare handshake and log.
 */
#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <cstdio>
#include <string>

#include "common/SSL/Context.h"
#include "common/Settings/Directories.h"
#include "tests/SSL/Handshake.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestCA.h"

namespace {

using orvandel::SSL::Context;
using orvandel::SSL::CreateContext;

// Asking for the directory also creates it, so a test can write the file straight away.
std::string TrustFile() {
    return orvandel::Platform::JoinPath(orvandel::Platform::GetDataDirectory(true), "cacert.pem");
}

TEST(CreateContext, ExactlyOneOfIdentityAndHostname) {
    kstest::LogCapture log;
    EXPECT_FALSE(CreateContext("", "", true));
    EXPECT_FALSE(CreateContext("identity", "host", false));
    EXPECT_EQ(log.Count("bad arguments"), 2u);
}

class TrustedHandshake : public ::testing::Test {
protected:
    void SetUp() override {
        auto leaf = ca.Issue("localhost", {"localhost"});
        identity = leaf.cert + ca.CertPem() + leaf.key;
        server = CreateContext(identity, "", false);
        ASSERT_TRUE(server);
    }
    // The trust file lies outside the fixture; left behind, it would be found by the test that
    // needs it absent.
    void TearDown() override { std::remove(TrustFile().c_str()); }

    kstest::TestCA ca;
    std::string identity;
    Context server;
};

TEST_F(TrustedHandshake, ClientTrustsTheRootFileAndChecksTheHostName) {
    kstest::WriteFile(TrustFile(), ca.CertPem());
    Context good = CreateContext("", "localhost", true);
    ASSERT_TRUE(good);
    EXPECT_EQ(SSL_CTX_get_verify_mode(good.get()), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT);
    std::string cn;
    EXPECT_TRUE(kstest::Handshake(server, good, &cn));
    EXPECT_EQ(cn, "localhost");

    kstest::LogCapture log;
    Context wrongName = CreateContext("", "other.example", true);
    ASSERT_TRUE(wrongName);
    EXPECT_FALSE(kstest::Handshake(server, wrongName));
    // The certificate was issued for localhost, so X509_check_host returns 0, its value for no
    // match.
    EXPECT_TRUE(log.Contains("[0]: X509_check_host result = 0", 3)) << log.All();
}

TEST_F(TrustedHandshake, WithoutTheRootFileOnlyTheEmbeddedCAIsTrusted) {
    kstest::LogCapture log;
    Context client = CreateContext("", "localhost", true);
    ASSERT_TRUE(client);
    EXPECT_TRUE(log.Contains("Unable to add Mozilla's root CAs to SSL_CTX", 2)) << log.All();
    // The server's certificate comes from the fixture's CA, which this client was not given, so
    // verification fails.
    EXPECT_FALSE(kstest::Handshake(server, client));

    // An unreadable trust file is reported the same way.
    kstest::WriteFile(TrustFile(), "garbage");
    EXPECT_TRUE(CreateContext("", "localhost", true));
    EXPECT_TRUE(log.Contains("unable to add a root CA to ssl context", 2)) << log.All();
}

TEST(CreateContext, ServerIdentityTable) {
    kstest::TestCA ca;
    auto leaf = ca.Issue("server");
    auto other = ca.Issue("other");
    struct Case {
        const char* what;
        std::string identity;
        // Separate from the message because a logged failure need not mean no context: with
        // another certificate's key one is still returned.
        bool made;
        const char* message;
    } cases[] = {
        {"no key", leaf.cert + ca.CertPem(), false, "Failed to load Identity"},
        {"no certificate", leaf.key, false, "Failed to load Identity"},
        {"key of another certificate", leaf.cert + other.key, true, "SSL_CTX_use_PrivateKey failed: "},
    };
    for (const auto& c : cases) {
        kstest::LogCapture log;
        EXPECT_EQ(static_cast<bool>(CreateContext(c.identity, "", false)), c.made) << c.what;
        EXPECT_TRUE(log.Contains(c.message, 1)) << c.what << "\n" << log.All();
    }

    Context chained = CreateContext(leaf.cert + ca.CertPem() + leaf.key, "", false);
    ASSERT_TRUE(chained);
    STACK_OF(X509)* extra = nullptr;
    SSL_CTX_get_extra_chain_certs(chained.get(), &extra);
    ASSERT_NE(extra, nullptr);
    // The leaf is the context's own certificate, so of the two only the CA's counts here. The
    // stack still belongs to the context and is not freed.
    EXPECT_EQ(sk_X509_num(extra), 1);
}

}  // namespace
