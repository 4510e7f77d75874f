#pragma once

// Owning handles of TLS library objects and the PEM readers shared by the certificate and
// context code.

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

namespace orvandel {
namespace SSL {

struct OpenSSLFree {
    void operator()(BIO* p) const { BIO_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using BioPtr = std::unique_ptr<BIO, OpenSSLFree>;
using X509Ptr = std::unique_ptr<X509, OpenSSLFree>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, OpenSSLFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, OpenSSLFree>;

// A read-only memory BIO over text, which must outlive it; null on failure.
BioPtr MemoryBio(const std::string& text);
// The first certificate of a PEM text, null without one. Clears the library's error queue.
X509Ptr FirstCertificate(const std::string& pem);
// The certificates of a PEM text in order, up to the first that cannot be read. The error that
// ended the reading stays in the library's queue.
std::vector<X509Ptr> ReadCertificates(const std::string& pem);
// The first private key of a PEM text; null without one.
PkeyPtr ReadPrivateKey(const std::string& pem);

}  // namespace SSL
}  // namespace orvandel
