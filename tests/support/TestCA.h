#pragma once

// A certificate authority made at test time, and leaf certificates issued by it, for TLS
// counterparts in tests (openssl s_server, test servers). Nothing here is ever stored.

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/TempDir.h"

namespace kstest {

struct CertAndKey {
    std::string cert;  // PEM
    std::string key;   // PEM (PKCS#8)

    void Save(const std::string& certFile, const std::string& keyFile) const {
        WriteFile(certFile, cert);
        WriteFile(keyFile, key);
    }
};

class TestCA {
public:
    explicit TestCA(const std::string& commonName = "Kestrune Test CA") {
        key_ = NewKey();
        cert_ = X509_new();
        Fill(cert_, commonName, nullptr, key_);
        AddExtension(cert_, cert_, NID_basic_constraints, "critical,CA:TRUE");
        AddExtension(cert_, cert_, NID_key_usage, "critical,keyCertSign,cRLSign");
        AddExtension(cert_, cert_, NID_subject_key_identifier, "hash");
        X509_sign(cert_, key_, EVP_sha256());
    }
    // An authority made earlier, from its certificate and key (PEM), so that programs started
    // one after another issue certificates under the same authority.
    static std::unique_ptr<TestCA> FromPem(const std::string& certPem, const std::string& keyPem) {
        std::unique_ptr<TestCA> ca(new TestCA(Loaded{}));
        BIO* bio = BIO_new_mem_buf(certPem.data(), static_cast<int>(certPem.size()));
        ca->cert_ = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        bio = BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size()));
        ca->key_ = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        if (!ca->cert_ || !ca->key_ || X509_check_private_key(ca->cert_, ca->key_) != 1)
            return nullptr;
        return ca;
    }

    ~TestCA() {
        X509_free(cert_);
        EVP_PKEY_free(key_);
    }
    TestCA(const TestCA&) = delete;
    TestCA& operator=(const TestCA&) = delete;

    // One authority for the whole test program, for fixtures whose TLS clients live as long as
    // the process (see SharedTrust.h).
    static TestCA& Shared() {
        static TestCA ca;
        return ca;
    }

    std::string CertPem() const { return ToPem(cert_); }
    std::string KeyPem() const { return KeyPem(key_); }

    // A server certificate for the given DNS names and IP addresses (subjectAltName), signed
    // by this CA.
    CertAndKey Issue(const std::string& commonName, const std::vector<std::string>& dns = {"localhost"},
                     const std::vector<std::string>& ips = {"127.0.0.1", "::1"}) const {
        EVP_PKEY* key = NewKey();
        X509* cert = X509_new();
        Fill(cert, commonName, cert_, key);
        std::string san;
        for (const auto& d : dns)
            san += (san.empty() ? "DNS:" : ",DNS:") + d;
        for (const auto& i : ips)
            san += (san.empty() ? "IP:" : ",IP:") + i;
        if (!san.empty())
            AddExtension(cert, cert_, NID_subject_alt_name, san.c_str());
        AddExtension(cert, cert_, NID_basic_constraints, "critical,CA:FALSE");
        AddExtension(cert, cert_, NID_ext_key_usage, "serverAuth");
        X509_sign(cert, key_, EVP_sha256());
        CertAndKey out{ToPem(cert), KeyPem(key)};
        X509_free(cert);
        EVP_PKEY_free(key);
        return out;
    }

    // Writes the CA certificate to path and makes it the only authority that TLS clients of
    // this process trust: they verify against OpenSSL's default paths, which honour
    // SSL_CERT_FILE.
    void Trust(const std::string& path) const {
        WriteFile(path, CertPem());
        setenv("SSL_CERT_FILE", path.c_str(), 1);
    }

private:
    struct Loaded {};
    explicit TestCA(Loaded) {}

    static EVP_PKEY* NewKey() {
        EVP_PKEY* key = EVP_EC_gen("P-256");
        if (!key)
            abort();
        return key;
    }
    void Fill(X509* cert, const std::string& cn, X509* issuer, EVP_PKEY* key) const {
        X509_set_version(cert, X509_VERSION_3);
        // Random serials: an authority loaded by another process (FromPem) never repeats one.
        BIGNUM* serial = BN_new();
        if (!serial || !BN_rand(serial, 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) ||
            !BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert)))
            abort();
        BN_free(serial);
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 86400L * 30);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>("Kestrune Tests"), -1, -1, 0);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
        X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
        X509_set_pubkey(cert, key);
    }
    static void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
        if (!ext)
            abort();
        X509_add_ext(cert, ext, -1);
        X509_EXTENSION_free(ext);
    }
    static std::string ToPem(X509* cert) {
        BIO* bio = BIO_new(BIO_s_mem());
        PEM_write_bio_X509(bio, cert);
        char* data = nullptr;
        long len = BIO_get_mem_data(bio, &data);
        std::string pem(data, static_cast<size_t>(len));
        BIO_free(bio);
        return pem;
    }
    static std::string KeyPem(EVP_PKEY* key) {
        BIO* bio = BIO_new(BIO_s_mem());
        PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
        char* data = nullptr;
        long len = BIO_get_mem_data(bio, &data);
        std::string pem(data, static_cast<size_t>(len));
        BIO_free(bio);
        return pem;
    }

    EVP_PKEY* key_ = nullptr;
    X509* cert_ = nullptr;
};

}  // namespace kstest
