/*
 * Sets up the TLS library and builds two kinds of context. CreateContextEC makes a key, has
 * BuildNodeCertificate sign a certificate with it and installs the pair; CreateContextDH makes and
 * checks group parameters, derives a key from them and hands it to an anonymous context. Both wrap
 * the raw SSL_CTX in a Context as soon as it exists, so an early return frees it through
 * ContextDeleter. Initialize fills the lock table and Cleanup empties it, with nothing to keep the
 * two apart if they run at once.
 */
#include "common/SSL/Context.h"

#include <openssl/conf.h>
#include <openssl/crypto.h>
#include <openssl/dh.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>
#include <mutex>
#include <vector>

#include "common/Core/Logging.h"
#include "common/SSL/Certificate.h"
#include "common/SSL/Pem.h"

namespace orvandel {
namespace SSL {

namespace {

// One lock per lock the library asks for. The library in use locks on its own, so no locking
// callback is installed; the table only mirrors what the library reports.
std::vector<std::unique_ptr<std::mutex>>& LockTable() {
    static std::vector<std::unique_ptr<std::mutex>> table;
    return table;
}

// Lets a std::unique_ptr release the library's object on each early return.
struct Asn1IntFree {
    void operator()(ASN1_INTEGER* p) const { ASN1_INTEGER_free(p); }
};
struct NameEntryFree {
    void operator()(X509_NAME_ENTRY* p) const { X509_NAME_ENTRY_free(p); }
};

// A fresh key from a key-generation context (null when the context could not be made).
PkeyPtr GenerateKey(PkeyCtxPtr kctx) {
    ORV_LOGGER(log);
    if (!kctx) {
        log.Error("Unable to create EVP_PKEY context");
        return nullptr;
    }
    if (EVP_PKEY_keygen_init(kctx.get()) <= 0) {
        log.Error("Unable to init key generation");
        return nullptr;
    }
    // Must start as null: the library then allocates the key itself instead of writing into an
    // existing one.
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_keygen(kctx.get(), &key) <= 0) {
        log.Error("Unable to generate key");
        return nullptr;
    }
    return PkeyPtr(key);
}

// Ed25519 has no parameters to choose, so the algorithm alone is enough for a key context.
PkeyPtr GenerateEd25519Key() {
    return GenerateKey(PkeyCtxPtr(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr)));
}

// An EC key needs its curve first, so this takes two rounds: one context generates parameters for
// the curve, and a second one, made from those parameters, generates the key.
PkeyPtr GenerateECKey() {
    ORV_LOGGER(log);
    PkeyCtxPtr pctx(EVP_PKEY_CTX_new_id(EVP_PKEY_EC, nullptr));
    if (!pctx) {
        log.Error("Unable to create EVP_PKEY context for parameters");
        return nullptr;
    }
    if (EVP_PKEY_paramgen_init(pctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_ec_paramgen_curve_nid(pctx.get(), NID_secp521r1) <= 0) {
        log.Error("Unable to init parameters generation");
        return nullptr;
    }
    EVP_PKEY* params = nullptr;
    if (EVP_PKEY_paramgen(pctx.get(), &params) <= 0) {
        log.Error("Unable to generate parameters");
        return nullptr;
    }
    // Frees the parameters on return. The key context holds its own reference to them, so the
    // order in which the two are released does not matter.
    PkeyPtr paramsHolder(params);
    return GenerateKey(PkeyCtxPtr(EVP_PKEY_CTX_new(params, nullptr)));
}

// The self-signed node certificate; md is null for Ed25519, which signs without a digest.
X509Ptr BuildNodeCertificate(const std::string& name, EVP_PKEY* key, const EVP_MD* md) {
    ORV_LOGGER(log);
    X509Ptr cert(X509_new());
    if (!cert) {
        log.Error("Unable to create x509 object");
        return nullptr;
    }
    std::unique_ptr<ASN1_INTEGER, Asn1IntFree> serial(ASN1_INTEGER_new());
    if (!serial) {
        log.Error("Unable to generate serial number");
        return nullptr;
    }
    // A failed draw leaves a serial of 0, which the library still accepts.
    RandomSerial(serial.get());
    if (X509_set_serialNumber(cert.get(), serial.get()) != 1) {
        log.Error("Unable to set serial number");
        return nullptr;
    }
    const std::string cn = "node " + name;
    // The library limits a common name to 64 characters. "node " takes 5 of them, so a name of
    // more than 59 characters fails here, for either kind of key.
    std::unique_ptr<X509_NAME_ENTRY, NameEntryFree> entry(X509_NAME_ENTRY_create_by_NID(
        nullptr, NID_commonName, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()),
        static_cast<int>(cn.size())));
    // The entry is copied into the subject, so the local one is still freed on return.
    if (!entry || X509_NAME_add_entry(X509_get_subject_name(cert.get()), entry.get(), -1, 0) != 1) {
        log.Error("Unable to create x509 object");
        return nullptr;
    }
    // Both offsets count in seconds from now: 86400 is one day back, so a peer whose clock runs
    // somewhat behind still finds the certificate valid, and 31536000 is 365 * 86400 ahead.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -86400L);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 31536000L);
    if (X509_set_pubkey(cert.get(), key) != 1) {
        log.Error("Unable to set public key");
        return nullptr;
    }
    // Has to come after all fields are set, as the signature covers them. The result is the
    // signature's length, so anything above zero is success.
    if (X509_sign(cert.get(), key, md) <= 0) {
        log.Error("Unable to sign certificate");
        return nullptr;
    }
    if (X509_verify(cert.get(), key) != 1) {
        log.Error("Unable to verify certificate");
        return nullptr;
    }
    return cert;
}

}  // namespace

// A shared pointer built with a deleter calls it for a null pointer too, hence the test. The host
// name is fetched before the context goes, and it must come from malloc or strdup because free
// releases it.
void ContextDeleter::operator()(SSL_CTX* ctx) const {
    if (!ctx)
        return;
    if (void* host = SSL_CTX_get_app_data(ctx))
        free(host);
    SSL_CTX_free(ctx);
}

void Initialize() {
    ORV_LOGGER(log);
    auto& table = LockTable();
    const int count = CRYPTO_num_locks();
    // A repeated call starts with an empty table instead of adding to the old one.
    table.clear();
    for (int i = 0; i < count; ++i)
        table.emplace_back(new std::mutex);
    log.Debug("Created %d OpenSSL locks.", count);
    OPENSSL_init_ssl(0, nullptr);
}

void Cleanup() {
    LockTable().clear();
    // The argument 1 unloads the built-in modules as well, not just those loaded at run time.
    CONF_modules_unload(1);
}

Context CreateContextEC(const std::string& name) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_method());
    if (!ctx)
        return Context();
    Context result(ctx, ContextDeleter());
    // Options are only ever added by this call, so 0 leaves the library's defaults as they are.
    SSL_CTX_set_options(ctx, 0);
    if (name.empty())
        return result;

    PkeyPtr key = GenerateEd25519Key();
    X509Ptr cert;
    if (key)
        cert = BuildNodeCertificate(name, key.get(), nullptr);
    // Covers both a missing Ed25519 key and a certificate that could not be made with it. The EC
    // attempt replaces the key as well, because key and certificate must belong together.
    if (!cert) {
        key = GenerateECKey();
        if (!key)
            return Context();
        cert = BuildNodeCertificate(name, key.get(), EVP_sha256());
        if (!cert)
            return Context();
    }
    // The context takes its own references, so the local key and certificate may be freed on
    // return.
    if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || SSL_CTX_use_certificate(ctx, cert.get()) != 1)
        return Context();
    return result;
}

Context CreateContextDH(int bits) {
    ORV_LOGGER(log);
    PkeyPtr dh;
    // Without a positive size dh stays null, and the context is built without Diffie-Hellman
    // parameters.
    if (bits > 0) {
        // DSA-style (FIPS 186-4, the default of "DHX") group parameters: far quicker to make
        // than a safe prime.
        PkeyCtxPtr pctx(EVP_PKEY_CTX_new_from_name(nullptr, "DHX", nullptr));
        EVP_PKEY* params = nullptr;
        if (!pctx || EVP_PKEY_paramgen_init(pctx.get()) <= 0 ||
            EVP_PKEY_CTX_set_dh_paramgen_prime_len(pctx.get(), bits) <= 0 ||
            EVP_PKEY_paramgen(pctx.get(), &params) <= 0) {
            log.Error("DSA failed");
            return Context();
        }
        PkeyPtr paramsHolder(params);
        // The new key context takes the group from params, so the key generated below belongs to
        // exactly the parameters checked here.
        PkeyCtxPtr kctx(EVP_PKEY_CTX_new_from_pkey(nullptr, params, nullptr));
        if (!kctx) {
            log.Error("DH failed");
            return Context();
        }
        // The quick form leaves out the costlier tests of the full parameter check.
        if (EVP_PKEY_param_check_quick(kctx.get()) <= 0) {
            log.Error("DH_check failed");
            return Context();
        }
        EVP_PKEY* key = nullptr;
        if (EVP_PKEY_keygen_init(kctx.get()) <= 0 || EVP_PKEY_keygen(kctx.get(), &key) <= 0) {
            log.Error("DH_generate_key failed");
            return Context();
        }
        dh.reset(key);
    }
    SSL_CTX* ctx = SSL_CTX_new(TLS_method());
    if (!ctx) {
        log.Error("SSL_CTX_new failed (m/b you forgot to invoke SSL_library_init() in main)");
        return Context();
    }
    Context result(ctx, ContextDeleter());
    // Anonymous suites have no certificate to authenticate the peer, and the library refuses them
    // above security level 0, so the level is lowered in the same string.
    if (SSL_CTX_set_cipher_list(ctx, "ADH-AES256-SHA256:@SECLEVEL=0") != 1) {
        log.Error("SSL_CTX_set_cipher_list failed");
        return Context();
    }
    if (dh) {
        // The context takes the key on success only.
        if (SSL_CTX_set0_tmp_dh_pkey(ctx, dh.get()) != 1) {
            log.Error("SSL_CTX_set_tmp_dh failed");
            return Context();
        }
        // The context owns the key from here on; without the release it would be freed twice. On
        // the failure path above, dh still owns it.
        dh.release();
    }
    return result;
}

}  // namespace SSL
}  // namespace orvandel
