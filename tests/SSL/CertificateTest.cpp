#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <ctime>
#include <string>

#include "common/SSL/Certificate.h"
#include "common/SSL/Context.h"
#include "tests/support/LogCapture.h"

namespace {

std::string CertPem(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    std::string pem(data, len);
    BIO_free(bio);
    return pem;
}

std::string KeyPem(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    std::string pem(data, len);
    BIO_free(bio);
    return pem;
}

TEST(ParseCertificateTime, ReadsBothTimeFormsAndRefusesMalformedText) {
    struct Case {
        int type;
        const char* text;
        time_t expected;
    } cases[] = {
        {V_ASN1_UTCTIME, "691231235959Z", 3155759999},  // 2069-12-31 23:59:59: pivot at 70
        {V_ASN1_UTCTIME, "700101000000Z", 0},
        {V_ASN1_UTCTIME, "491231235959Z", 2524607999},
        {V_ASN1_GENERALIZEDTIME, "20500101000000Z", 2524608000},
        {V_ASN1_GENERALIZEDTIME, "19991231235959Z", 946684799},
        {V_ASN1_UTCTIME, "6912312359", -1},  // too short: never read past the text
        {V_ASN1_UTCTIME, "", -1},
        {V_ASN1_GENERALIZEDTIME, "691231235959Z", -1},
        {V_ASN1_UTCTIME, "69123123595xZ", -1},
        {V_ASN1_OCTET_STRING, "691231235959Z", -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(orvandel::SSL::ParseCertificateTime(c.type, c.text, nullptr), c.expected) << c.text;

    struct tm t = {};
    orvandel::SSL::ParseCertificateTime(V_ASN1_UTCTIME, "691231235959Z", &t);
    EXPECT_EQ(t.tm_year, 169);
    EXPECT_EQ(t.tm_mon, 11);
    EXPECT_EQ(t.tm_mday, 31);
    EXPECT_EQ(t.tm_sec, 59);
}

TEST(CertificateInfo, DatesAndSubjectOfNodeAndCACertificates) {
    orvandel::SSL::Context ctx = orvandel::SSL::CreateContextEC("99");
    ASSERT_TRUE(ctx);
    X509* cert = SSL_CTX_get0_certificate(ctx.get());
    const std::string pem = CertPem(cert);

    time_t nb = 0, na = 0;
    ASSERT_TRUE(orvandel::SSL::GetCertificateDates(pem, nb, na));
    int day = 0, sec = 0;
    ASSERT_TRUE(ASN1_TIME_diff(&day, &sec, X509_get0_notBefore(cert), X509_get0_notAfter(cert)));
    EXPECT_EQ(na - nb, day * 86400L + sec);
    EXPECT_LE(nb, time(nullptr) - 86400);
    EXPECT_EQ(orvandel::SSL::GetCertificateExpiry(pem), na);

    std::string value;
    EXPECT_TRUE(orvandel::SSL::GetCertificateSubjectEntry(pem, "CN", value));
    EXPECT_EQ(value, "node 99");
    EXPECT_TRUE(orvandel::SSL::GetCertificateSubjectEntry(pem, "commonName", value));
    EXPECT_EQ(value, "node 99");
    EXPECT_FALSE(orvandel::SSL::GetCertificateSubjectEntry(pem, "O", value));
    EXPECT_FALSE(orvandel::SSL::GetCertificateSubjectEntry(pem, "no-such-field", value));

    const std::string& ca = orvandel::SSL::GetCACertificate();
    EXPECT_TRUE(orvandel::SSL::GetCertificateSubjectEntry(ca, "O", value));
    EXPECT_EQ(value, "Kestrune");
    EXPECT_GT(orvandel::SSL::GetCertificateExpiry(ca), time(nullptr));

    EXPECT_FALSE(orvandel::SSL::GetCertificateDates("not a certificate", nb, na));
    EXPECT_EQ(orvandel::SSL::GetCertificateExpiry(""), 0);
    EXPECT_FALSE(orvandel::SSL::GetCertificateSubjectEntry("", "CN", value));
}

TEST(GenerateCSR, MakesASignedRequestAndItsKey) {
    std::string csr, key;
    EXPECT_EQ(orvandel::SSL::GenerateCSR(2048, "Operator desk", "ops@example.org", csr, key), 0);
    ASSERT_FALSE(csr.empty());
    ASSERT_NE(key.find("-----BEGIN PRIVATE KEY-----"), std::string::npos);

    BIO* bio = BIO_new_mem_buf(csr.data(), static_cast<int>(csr.size()));
    X509_REQ* req = PEM_read_bio_X509_REQ(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ASSERT_NE(req, nullptr);
    X509_NAME* subject = X509_REQ_get_subject_name(req);
    ASSERT_EQ(X509_NAME_entry_count(subject), 2);
    EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(X509_NAME_get_entry(subject, 0))), NID_description);
    EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(X509_NAME_get_entry(subject, 1))),
              NID_pkcs9_emailAddress);
    EVP_PKEY* pub = X509_REQ_get0_pubkey(req);
    EXPECT_EQ(EVP_PKEY_get_bits(pub), 2048);
    EXPECT_EQ(X509_REQ_verify(req, pub), 1);
    EXPECT_EQ(X509_REQ_get_signature_nid(req), NID_sha256WithRSAEncryption);

    bio = BIO_new_mem_buf(key.data(), static_cast<int>(key.size()));
    EVP_PKEY* priv = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ASSERT_NE(priv, nullptr);
    EXPECT_EQ(EVP_PKEY_eq(priv, pub), 1);
    EVP_PKEY_free(priv);
    X509_REQ_free(req);
}

TEST(GenerateCSR, FailureLeavesBothTextsEmpty) {
    kstest::LogCapture log;
    std::string csr, key;
    EXPECT_EQ(orvandel::SSL::GenerateCSR(16, "d", "e@x", csr, key), 0);
    EXPECT_TRUE(csr.empty());
    EXPECT_TRUE(key.empty());
    EXPECT_TRUE(log.Contains("error: ", 1)) << log.All();
}

TEST(ValidateIdentity, RefusesIdentitiesNotIssuedUnderOurCA) {
    orvandel::SSL::Context a = orvandel::SSL::CreateContextEC("1");
    orvandel::SSL::Context b = orvandel::SSL::CreateContextEC("2");
    ASSERT_TRUE(a && b);
    const std::string certA = CertPem(SSL_CTX_get0_certificate(a.get()));
    const std::string keyA = KeyPem(SSL_CTX_get0_privatekey(a.get()));
    const std::string keyB = KeyPem(SSL_CTX_get0_privatekey(b.get()));
    const std::string& ca = orvandel::SSL::GetCACertificate();

    struct Case {
        std::string identity;
        bool checkKey;
        const char* message;
    } cases[] = {
        {"", false, "Failing due to: Empty identity"},
        {"no PEM here", false, "failed to load x509"},
        {certA, true, "failed to read private key"},
        {certA + keyB, true, "failed to verify private key"},
        {certA + keyA, true, "unexpected ca"},
        // A chain that ends with our CA but whose leaf it did not sign.
        {certA + ca, false, "failed to verify x509_store"},
    };
    for (const auto& c : cases) {
        kstest::LogCapture log;
        EXPECT_FALSE(orvandel::SSL::ValidateIdentity(c.identity, c.checkKey)) << c.message;
        EXPECT_TRUE(log.Contains(c.message, 1)) << c.message << "\n" << log.All();
    }
}

}  // namespace
