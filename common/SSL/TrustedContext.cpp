// Contexts that trust the embedded CA (and, for clients, the root CAs), with host name checks.

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "common/Core/Logging.h"
#include "common/SSL/Certificate.h"
#include "common/SSL/Context.h"
#include "common/SSL/Pem.h"
#include "common/Settings/Directories.h"

namespace orvandel {
namespace SSL {

namespace {

// Parses the CA from the embedded PEM text and puts it in the context's own certificate store,
// next to whatever the store already holds.
bool AddEmbeddedCA(SSL_CTX* ctx) {
    ORV_LOGGER(log);
    X509Ptr ca = FirstCertificate(GetCACertificate());
    if (!ca) {
        log.Error("Failed to load CA certificate");
        return false;
    }
    // The store takes its own reference to the certificate, so ca still frees its own on return.
    bool ok = X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), ca.get()) == 1;
    if (!ok)
        log.Error("X509_STORE_add_cert(CA) failed");
    return ok;
}

// Loads the identity's certificate chain and key into a server context.
bool UseIdentity(SSL_CTX* ctx, const std::string& identity) {
    ORV_LOGGER(log);
    // An entry left by earlier work on this thread would otherwise be taken below for the reason
    // the certificate reading stopped.
    ERR_clear_error();
    std::vector<X509Ptr> certs = ReadCertificates(identity);
    // Reading to the end leaves "no start line"; anything else is a real error.
    unsigned long pending = ERR_peek_last_error();
    if (pending && ERR_GET_LIB(pending) == ERR_LIB_PEM && ERR_GET_REASON(pending) == PEM_R_NO_START_LINE) {
        ERR_clear_error();
        pending = 0;
    }
    // Read only after the queue was examined, because a failed key read can add errors of its own
    // and hide the one that ended the certificates.
    PkeyPtr key = ReadPrivateKey(identity);
    if (certs.empty() || !key) {
        log.Error("Failed to load Identity");
        return false;
    }
    // With two good certificates followed by a damaged one, certs holds two entries and pending is
    // set. The identity is refused rather than used with a shortened chain.
    if (pending) {
        log.Error("Failed adding certificates to chain: %lu", pending);
        return false;
    }
    // The first certificate must be the identity's own. The context takes its own reference here,
    // so certs[0] stays owned by the vector, unlike the chain certificates below.
    if (SSL_CTX_use_certificate(ctx, certs[0].get()) != 1) {
        log.Error("SSL_CTX_use_certificate failed: %lu", ERR_get_error());
        return false;
    }
    SSL_CTX_clear_extra_chain_certs(ctx);
    // Starts at 1 because certs[0] is already in use as the leaf; of three certificates, certs[1]
    // and certs[2] go into the chain in file order.
    for (size_t i = 1; i < certs.size(); ++i) {
        if (SSL_CTX_add_extra_chain_cert(ctx, certs[i].get()) != 1) {
            log.Error("SSL_CTX_add_extra_chain_cert failed");
            log.Error("Not each certificate was added to chain");
            return false;
        }
        certs[i].release();  // the context owns a certificate once it took it
    }
    if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1)
        log.Error("SSL_CTX_use_PrivateKey failed: %lu", ERR_get_error());
    ERR_clear_error();
    return true;
}

}  // namespace

// Exactly one of identity and hostname must be given: a hostname makes a client context, an
// identity a server one. Both or neither is refused.
Context CreateContext(const std::string& identity, const std::string& hostname, bool verify) {
    ORV_LOGGER(log);
    if (identity.empty() == hostname.empty()) {
        log.Error("bad arguments");
        return Context();
    }
    SSL_CTX* raw = SSL_CTX_new(TLS_method());
    if (!raw) {
        log.Error("SSL_CTX_new failed (m/b you forgot to invoke SSL_library_init() in main)");
        return Context();
    }
    // From here ctx owns raw, so the early returns below need no cleanup of their own.
    Context ctx(raw, ContextDeleter());
    if (!AddEmbeddedCA(raw)) {
        log.Error("Unable to add CA to SSL_CTX");
        return Context();
    }
    // Only clients go past the first test; a server context is left with the embedded CA alone, so
    // client certificates must chain to that one.
    if (!hostname.empty() && !AddMozillaRootCAToContext(raw)) {
        log.Warning("Unable to add Mozilla's root CAs to SSL_CTX");
        if (!AddSystemRootCAToContext(raw)) {
            log.Error("Unable to add root CAs from system store to SSL_CTX");
            log.Error("Unable to add CA to SSL_CTX");
            return Context();
        }
    }
    // Without verify the context keeps OpenSSL's default of no verification: VerifyCB is not
    // installed, and the host name stored below is never compared. The second flag matters to
    // servers, where it fails a handshake in which the client sends no certificate.
    if (verify)
        SSL_CTX_set_verify(raw, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, VerifyCB);
    SSL_CTX_set_options(raw, 0);
    if (!hostname.empty()) {
        // App data is a bare pointer that VerifyCB reads during later handshakes, so it needs a
        // copy that outlives the caller's string.
        char* copy = strdup(hostname.c_str());
        if (!copy) {
            log.Error("failed to allocate memory to store hostname");
            return Context();
        }
        SSL_CTX_set_app_data(raw, copy);
    } else if (!UseIdentity(raw, identity)) {
        return Context();
    }
    return ctx;
}

// OpenSSL calls this while it walks the peer's chain, and a return of 0 ends the verification as
// failed. It can only tighten the library's verdict, never turn a failure into a success.
int VerifyCB(int preverify_ok, X509_STORE_CTX* store) {
    ORV_LOGGER(log);
    if (!preverify_ok)
        return 0;
    // Depth 0 is the peer's own certificate and higher depths are its issuers, whose names have
    // nothing to do with the host.
    const int depth = X509_STORE_CTX_get_error_depth(store);
    if (depth != 0)
        return 1;
    // The callback receives only the store context, so the host name is reached from there through
    // the connection and its SSL_CTX.
    auto* ssl = static_cast<::SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    const char* hostname =
        ssl ? static_cast<const char*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl))) : nullptr;
    // Server contexts store no host name, so for them a valid chain is enough.
    if (!hostname)
        return 1;
    log.Info("[%d]: hostname: '%.255s'", depth, hostname);
    X509* cert = X509_STORE_CTX_get_current_cert(store);
    if (!cert) {
        // Without the leaf there is nothing to match the host name against: refuse.
        log.Error("can't get current cert");
        return 0;
    }
    char* peername = nullptr;
    // Length 0 tells the library to measure the name itself. The flag refuses a wildcard that is
    // only part of a label, such as "w*", while a whole-label "*" still matches.
    int result = X509_check_host(cert, hostname, 0, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, &peername);
    log.Info("[%d]: X509_check_host result = %d", depth, result);
    if (peername) {
        log.Info("[%d]: matching peername: %s", depth, peername);
        OPENSSL_free(peername);
    }
    // A mismatch gives 0 and an internal error or malformed name a negative number; both must
    // refuse, so only exactly 1 passes.
    return result == 1 ? 1 : 0;
}

bool AddMozillaRootCAToContext(SSL_CTX* ctx) {
    ORV_LOGGER(log);
    const std::string path = Platform::JoinPath(Platform::GetDataDirectory(true), "cacert.pem");
    struct stat st;
    // A missing file is an ordinary case: it is noticed before OpenSSL is asked, so nothing enters
    // the error queue.
    if (stat(path.c_str(), &st) != 0)
        return false;
    if (SSL_CTX_load_verify_locations(ctx, path.c_str(), nullptr) != 1) {
        log.Warning("unable to add a root CA to ssl context");
        // The caller can carry on after this failure, so its errors must not linger for whoever
        // reads the queue next.
        ERR_clear_error();
        return false;
    }
    return true;
}

bool AddSystemRootCAToContext(SSL_CTX*) {
    return true;
}

}  // namespace SSL
}  // namespace orvandel
