/*
 * Turns PEM text into owned OpenSSL objects by reading it through a memory BIO; an empty result
 * means that nothing could be read.
 */
#include "common/SSL/Pem.h"

#include <openssl/err.h>
#include <openssl/pem.h>

namespace orvandel {
namespace SSL {

// The BIO reads the caller's characters in place without copying them, so text must outlive it.
BioPtr MemoryBio(const std::string& text) {
    return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

X509Ptr FirstCertificate(const std::string& pem) {
    BioPtr bio = MemoryBio(pem);
    if (!bio)
        return nullptr;
    X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    // Only the null result reports a failure; the thread's error queue is emptied.
    ERR_clear_error();
    return cert;
}

std::vector<X509Ptr> ReadCertificates(const std::string& pem) {
    std::vector<X509Ptr> certs;
    BioPtr bio = MemoryBio(pem);
    // Each read continues after the previous block. The final, failing read leaves its error
    // queued for the caller to clear.
    while (bio) {
        X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
        if (!cert)
            break;
        certs.emplace_back(cert);
    }
    return certs;
}

PkeyPtr ReadPrivateKey(const std::string& pem) {
    BioPtr bio = MemoryBio(pem);
    return PkeyPtr(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

}  // namespace SSL
}  // namespace orvandel
