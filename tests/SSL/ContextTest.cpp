#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ctime>
#include <future>
#include <string>

#include "common/SSL/Context.h"
#include "tests/SSL/Handshake.h"
#include "tests/support/LogCapture.h"

namespace {

using orvandel::SSL::Context;

TEST(CreateContextEC, NodeCertificateHasTheNameTagAndNothingElse) {
    const time_t before = time(nullptr);
    Context ctx = orvandel::SSL::CreateContextEC("42");
    const time_t after = time(nullptr);
    ASSERT_TRUE(ctx);
    X509* cert = SSL_CTX_get0_certificate(ctx.get());
    EVP_PKEY* key = SSL_CTX_get0_privatekey(ctx.get());
    ASSERT_NE(cert, nullptr);
    ASSERT_NE(key, nullptr);

    X509_NAME* subject = X509_get_subject_name(cert);
    ASSERT_EQ(X509_NAME_entry_count(subject), 1);
    X509_NAME_ENTRY* entry = X509_NAME_get_entry(subject, 0);
    EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)), NID_commonName);
    ASN1_STRING* data = X509_NAME_ENTRY_get_data(entry);
    EXPECT_EQ(ASN1_STRING_type(data), V_ASN1_UTF8STRING);
    EXPECT_EQ(
        std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)), ASN1_STRING_length(data)),
        "node 42");
    EXPECT_EQ(X509_NAME_entry_count(X509_get_issuer_name(cert)), 0);
    EXPECT_EQ(X509_get_version(cert), X509_VERSION_1);
    EXPECT_EQ(X509_get_ext_count(cert), 0);

    // Validity: one day back, 365 days ahead, within the seconds the call took.
    int day = 0, sec = 0;
    ASN1_TIME* ref = ASN1_TIME_set(nullptr, before);
    ASSERT_TRUE(ASN1_TIME_diff(&day, &sec, ref, X509_get0_notBefore(cert)));
    long back = day * 86400L + sec;
    EXPECT_GE(back, -86400L) << "not before";
    EXPECT_LE(back, -86400L + (after - before)) << "not before";
    ASSERT_TRUE(ASN1_TIME_diff(&day, &sec, ref, X509_get0_notAfter(cert)));
    long ahead = day * 86400L + sec;
    EXPECT_GE(ahead, 31536000L);
    EXPECT_LE(ahead, 31536000L + (after - before) + 1);
    ASN1_TIME_free(ref);

    // Ed25519 key, self-signed with it, matching the private key in the context.
    EXPECT_EQ(EVP_PKEY_get_id(key), EVP_PKEY_ED25519);
    EXPECT_EQ(X509_get_signature_nid(cert), NID_ED25519);
    EXPECT_EQ(X509_verify(cert, key), 1);
    EXPECT_EQ(X509_check_private_key(cert, key), 1);

    // 64-bit serial with the top bit set: does not fit a signed long, read as -1.
    const ASN1_INTEGER* serial = X509_get0_serialNumber(cert);
    BIGNUM* bn = ASN1_INTEGER_to_BN(serial, nullptr);
    EXPECT_EQ(BN_num_bits(bn), 64);
    BN_free(bn);
    EXPECT_EQ(ASN1_INTEGER_get(serial), -1);

    // Neither side asks for or checks the peer certificate.
    EXPECT_EQ(SSL_CTX_get_verify_mode(ctx.get()), SSL_VERIFY_NONE);
}

TEST(CreateContextEC, EveryCallMakesAFreshKeyAndSerial) {
    Context a = orvandel::SSL::CreateContextEC("7");
    Context b = orvandel::SSL::CreateContextEC("7");
    ASSERT_TRUE(a && b);
    EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(SSL_CTX_get0_certificate(a.get())),
                               X509_get0_serialNumber(SSL_CTX_get0_certificate(b.get()))),
              0);
    EXPECT_NE(EVP_PKEY_eq(SSL_CTX_get0_privatekey(a.get()), SSL_CTX_get0_privatekey(b.get())), 1);
}

TEST(CreateContextEC, EmptyNameConnectsButCannotServe) {
    Context named = orvandel::SSL::CreateContextEC("1234567");
    Context anonymous = orvandel::SSL::CreateContextEC("");
    ASSERT_TRUE(named && anonymous);
    EXPECT_EQ(SSL_CTX_get0_certificate(anonymous.get()), nullptr);

    std::string cn;
    EXPECT_TRUE(kstest::Handshake(named, anonymous, &cn));
    EXPECT_EQ(cn, "node 1234567");
    EXPECT_FALSE(kstest::Handshake(anonymous, anonymous));
}

TEST(CreateContextDH, ClientSideHasOnlyTheAnonymousCipher) {
    Context ctx = orvandel::SSL::CreateContextDH(-1);
    ASSERT_TRUE(ctx);
    ::SSL* ssl = SSL_new(ctx.get());
    ASSERT_NE(ssl, nullptr);
    // TLS 1.3 suites are configured apart from the list; the TLS 1.2 list holds one entry.
    std::string tls12;
    STACK_OF(SSL_CIPHER)* ciphers = SSL_get_ciphers(ssl);
    for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
        const SSL_CIPHER* c = sk_SSL_CIPHER_value(ciphers, i);
        if (std::string(SSL_CIPHER_get_version(c)) != "TLSv1.3")
            tls12 += std::string(SSL_CIPHER_get_name(c)) + " ";
    }
    EXPECT_EQ(tls12, "ADH-AES256-SHA256 ");
    EXPECT_EQ(SSL_get_security_level(ssl), 0);
    SSL_free(ssl);
}

TEST(CreateContextDH, ServerParametersAndFailure) {
    Context server = orvandel::SSL::CreateContextDH(2048);
    ASSERT_TRUE(server);
    EXPECT_TRUE(kstest::Handshake(server, orvandel::SSL::CreateContextDH(-1)));

    kstest::LogCapture log;
    EXPECT_FALSE(orvandel::SSL::CreateContextDH(1));
    EXPECT_TRUE(log.Contains("DSA failed", 1)) << log.All();
}

TEST(Initialize, ReportsItsLockTable) {
    kstest::LogCapture log;
    orvandel::SSL::Initialize();
    EXPECT_TRUE(log.Contains("Created 1 OpenSSL locks.", 4)) << log.All();
    orvandel::SSL::Cleanup();
    // The library keeps working after the configuration modules are unloaded.
    EXPECT_TRUE(orvandel::SSL::CreateContextEC("1"));
}

}  // namespace
