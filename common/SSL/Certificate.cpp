/*
 * Holds one CA certificate as PEM text and judges identities against it, makes RSA keys with
 * matching certificate requests, and reads dates and subject entries from PEM text. PEM input goes
 * through the readers of Pem.h, and PEM output is written to a memory BIO and copied out by
 * BioText. Certificate times run through Asn1TimeToSeconds into ParseCertificateTime, where -1
 * stands for a time that cannot be read. ValidateIdentity is a fixed sequence of checks that ends
 * at the first failure.
 */
#include "common/SSL/Certificate.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <vector>

#include "common/Core/Logging.h"
#include "common/SSL/Pem.h"

namespace orvandel {
namespace SSL {

namespace {

// Copies the bytes out, because the pointer from BIO_get_mem_data belongs to the BIO and dies with
// it. The data has no terminating zero, so the length must be used; an empty BIO gives an empty
// string.
std::string BioText(BIO* bio) {
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    return len > 0 ? std::string(data, static_cast<size_t>(len)) : std::string();
}

// Hands the raw characters and the ASN.1 type to ParseCertificateTime. On -1 the broken-down time
// in out is left as the caller set it.
time_t Asn1TimeToSeconds(const ASN1_TIME* t, struct tm* out) {
    if (!t)
        return -1;
    return ParseCertificateTime(ASN1_STRING_type(t),
                                std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(t)),
                                            static_cast<size_t>(ASN1_STRING_length(t))),
                                out);
}

// Reads n decimal digits from pos, so "07" gives 0 * 10 + 0 and then 0 * 10 + 7 = 7. There is no
// check here: the caller must have made sure that the range lies inside the text and holds digits
// only.
int Digits(const std::string& text, size_t pos, size_t n) {
    int value = 0;
    for (size_t i = pos; i < pos + n; ++i)
        value = value * 10 + (text[i] - '0');
    return value;
}

}  // namespace

// The string is built on first use and lives until the process ends, so callers may keep the
// reference. ValidateIdentity compares this text byte for byte with the library's own PEM output,
// so a replacement must keep that layout: 64 characters per full line, no extra text and a newline
// after the last line.
const std::string& GetCACertificate() {
    // Our own CA; its private key is kept outside the repository.
    static const std::string ca =
        "-----BEGIN CERTIFICATE-----\n"
        "MIIDnTCCAoWgAwIBAgIUJS7uBvsQwiABalboRw/wmAZCQD4wDQYJKoZIhvcNAQEL\n"
        "BQAwVjELMAkGA1UEBhMCTkwxETAPBgNVBAoMCEtlc3RydW5lMRkwFwYDVQQLDBBP\n"
        "cGVyYXRvciBDb25zb2xlMRkwFwYDVQQDDBBLZXN0cnVuZSBSb290IENBMB4XDTI2\n"
        "MTIxNDA5NDUwNFoXDTQ2MTIwOTA5NDUwNFowVjELMAkGA1UEBhMCTkwxETAPBgNV\n"
        "BAoMCEtlc3RydW5lMRkwFwYDVQQLDBBPcGVyYXRvciBDb25zb2xlMRkwFwYDVQQD\n"
        "DBBLZXN0cnVuZSBSb290IENBMIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKC\n"
        "AQEAutmzHulT6X06XkqT8SAptKbB+rgSC+hOysOQv0w8+GYe3FQ/29bL16+iKH3J\n"
        "mh9OVP4atnvUW2wJCi4Dw9BDweMWBSwAZAUAC8+PzjbCA1zrxoich5anH2f1k8iY\n"
        "QO9O8V0IHTXezfmi6W1VIo0LqgM0Y70pPMcQEfrZ4onqQCnjkDXWoZOFdlSbrLEj\n"
        "/3uS/AEvBk1hDXlIq5QH98tunfpY59imrZK8vB+1t10SpftBx8NyRaRrcXmo2BaX\n"
        "5GYmgZfUQO7gSIZrqfow1h6taFB6T6KE0VKCmat1NfFaNbNWxnLcScI0AANswNUH\n"
        "DdzHQjEVVXUeHkWyglqXFdZ2HQIDAQABo2MwYTAdBgNVHQ4EFgQUV7TQwzd2qQqd\n"
        "/sMWMuOPPfRd/xcwHwYDVR0jBBgwFoAUV7TQwzd2qQqd/sMWMuOPPfRd/xcwDwYD\n"
        "VR0TAQH/BAUwAwEB/zAOBgNVHQ8BAf8EBAMCAQYwDQYJKoZIhvcNAQELBQADggEB\n"
        "ABtNBKV0OQEtYJjeTtofJOXfBlkluDpDCiHFZ3e+9H84vmo1q/Yzm65X1g+LBrZo\n"
        "LIiT/+ShTrxfDGpXBPfggi3k0h0TPwNIzQAywuSz2BuhbW40i6Zjw77nXfH3HLT4\n"
        "3ZgunAIwgUIbGeHNYeJmvFkPvplHzy85TcC38/3o2fZhlLU2GhfdnIKLtsf2ojVv\n"
        "BgE5oQKfi1LjuzMsqVp7dARGlfbx88fk0lKUf377QrkoaWdwTN67THz+/QXC2WMU\n"
        "iTaz2PyYQ4F8BS8T/D9Kt6W2ifMhz2j5lxeRF9fUtonD5PssOYrM2CXFvz7nPcdC\n"
        "kcMlEh6a+1xdLWjRVz0fJzc=\n"
        "-----END CERTIFICATE-----\n";
    return ca;
}

int RandomSerial(ASN1_INTEGER* serial) {
    BIGNUM* bn = BN_new();
    if (!bn)
        return -1;
    int result = 1;
    // BN_RAND_TOP_ONE fixes the length at exactly 64 bits, so a drawn serial is never zero. As DER
    // integers are signed, it takes nine bytes, the first of them zero.
    if (BN_rand(bn, 64, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY) != 1)
        result = -1;
    else if (serial && !BN_to_ASN1_INTEGER(bn, serial))
        result = -1;
    BN_free(bn);
    return result;
}

int AcceptSelfSignedCB(int preverify_ok, X509_STORE_CTX*) {
    // The self-signed CA is a trust anchor of the store, so a chain issued under it verifies
    // as it is; anything the library refuses stays refused.
    return preverify_ok;
}

// The order matters: both texts are loaded first, then the CA is checked against its own key, then
// the private key, the end of the chain, the chain as a whole and last the dates. Later steps use
// chain.front() and chain.back(), which need the non-empty chain ensured early on.
bool ValidateIdentity(const std::string& identity, bool check_key) {
    ORV_LOGGER(log);
    auto fail = [&log](const char* why) {
        // The error queue belongs to the thread and yields its oldest entry first. That entry is
        // logged before the plain reason, and the rest is dropped so that it cannot show up in a
        // later, unrelated failure.
        unsigned long e = ERR_get_error();
        if (e) {
            char text[256];
            ERR_error_string_n(e, text, sizeof(text));
            log.Error("Failing due to error: %.255s", text);
        }
        log.Error("%s", why);
        ERR_clear_error();
        return false;
    };
    const std::string& caText = GetCACertificate();
    if (caText.empty() || identity.empty()) {
        log.Error("Failing due to: Empty identity");
        return false;
    }
    X509Ptr ca = FirstCertificate(caText);
    std::vector<X509Ptr> chain = ReadCertificates(identity);
    // ReadCertificates stops when the library finds no further certificate, which leaves an error
    // in the queue even after a good read. Without this call, fail would report that leftover as
    // the cause of a later failure.
    ERR_clear_error();
    if (!ca || chain.empty())
        return fail("failed to load x509");

    PkeyPtr caKey(X509_get_pubkey(ca.get()));
    if (!caKey)
        return fail("failed to get public key");
    if (X509_verify(ca.get(), caKey.get()) != 1)
        return fail("failed to verify public key");

    if (check_key) {
        // The key is looked up in the same text as the chain; the PEM reader skips the certificate
        // blocks on its way to it.
        PkeyPtr key = ReadPrivateKey(identity);
        if (!key)
            return fail("failed to read private key");
        if (X509_check_private_key(chain.front().get(), key.get()) != 1)
            return fail("failed to verify private key");
    }

    {
        // The last certificate is encoded again rather than compared as it stood in the identity,
        // so differing line breaks or text between the blocks do not matter.
        BioPtr out(BIO_new(BIO_s_mem()));
        if (!out || PEM_write_bio_X509(out.get(), chain.back().get()) != 1)
            return fail("unexpected ca");
        std::string lastPem = BioText(out.get());
        // Only as many characters as the CA text has are compared; a shorter lastPem also counts
        // as different.
        if (lastPem.compare(0, caText.size(), caText) != 0)
            return fail("unexpected ca");
    }

    {
        std::unique_ptr<X509_STORE, void (*)(X509_STORE*)> store(X509_STORE_new(), X509_STORE_free);
        std::unique_ptr<X509_STORE_CTX, void (*)(X509_STORE_CTX*)> vctx(X509_STORE_CTX_new(),
                                                                        X509_STORE_CTX_free);
        // The stack only borrows its certificates, which chain still owns. Hence sk_X509_free,
        // which frees the stack alone; sk_X509_pop_free would free the certificates a second time.
        std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> rest(
            sk_X509_new_null(), [](STACK_OF(X509) * s) { sk_X509_free(s); });
        if (!store || !vctx || !rest)
            return fail("failed to verify x509_store (out of memory)");
        X509_STORE_add_cert(store.get(), ca.get());
        X509_STORE_set_default_paths(store.get());
        X509_STORE_set_verify_cb(store.get(), AcceptSelfSignedCB);
        // Starts at 1 because the first certificate is passed separately as the one to verify.
        // With three certificates the stack gets the second and third, which help to build the
        // path but are not trusted for being there.
        for (size_t i = 1; i < chain.size(); ++i)
            sk_X509_push(rest.get(), chain[i].get());
        if (X509_STORE_CTX_init(vctx.get(), store.get(), chain.front().get(), rest.get()) != 1)
            return fail("failed to verify x509_store (init)");
        // The library normally skips the signature of a self-signed root; this flag has it checked
        // as well.
        X509_STORE_CTX_set_flags(vctx.get(), X509_V_FLAG_CHECK_SS_SIGNATURE);
        // Zero means a refused chain and a negative value an error during the check. The reason is
        // kept in the store context, not in the error queue, so it is logged here instead of
        // through fail.
        if (X509_verify_cert(vctx.get()) <= 0) {
            log.Error("failed to verify x509_store (%s)",
                      X509_verify_cert_error_string(X509_STORE_CTX_get_error(vctx.get())));
            ERR_clear_error();
            return false;
        }
    }

    const time_t now = time(nullptr);
    for (const auto& cert : chain) {
        struct tm issued = {}, expires = {};
        time_t nb = Asn1TimeToSeconds(X509_get0_notBefore(cert.get()), &issued);
        time_t na = Asn1TimeToSeconds(X509_get0_notAfter(cert.get()), &expires);
        char text[64];
        // asctime_r needs room for 26 characters and ends its text with a newline, which is cut
        // off for the log. The weekday it prints was filled in by timegm.
        if (asctime_r(&issued, text)) {
            text[strcspn(text, "\n")] = 0;
            log.Info("Issue  date: %s", text);
        }
        if (asctime_r(&expires, text)) {
            text[strcspn(text, "\n")] = 0;
            log.Info("Expire date: %s", text);
        }
        // The start second counts as valid and the end second does not. A time that could not be
        // read fails here too.
        if (nb == -1 || na == -1 || !(nb <= now && now < na)) {
            log.Error("Failing due to: Certificate is expired");
            return false;
        }
    }
    return true;
}

// A failure leaves csr and key as they were passed in, and the return value does not show it. A
// caller that tests for empty results must therefore pass empty strings.
int GenerateCSR(int bits, const std::string& description, const std::string& email, std::string& csr,
                std::string& key) {
    ORV_LOGGER(log);
    auto fail = [&log]() {
        char text[256];
        ERR_error_string_n(ERR_get_error(), text, sizeof(text));
        log.Error("error: %.255s", text);
        ERR_clear_error();
        return 0;
    };
    PkeyCtxPtr kctx(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr));
    EVP_PKEY* raw = nullptr;
    if (!kctx || EVP_PKEY_keygen_init(kctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_keygen_bits(kctx.get(), bits) <= 0 || EVP_PKEY_keygen(kctx.get(), &raw) <= 0)
        return fail();
    // Takes ownership at once, so each return below frees the key.
    PkeyPtr pkey(raw);

    std::unique_ptr<X509_REQ, void (*)(X509_REQ*)> req(X509_REQ_new(), X509_REQ_free);
    if (!req)
        return fail();
    // The name belongs to the request and must not be freed. The arguments -1 and 0 append each
    // entry as a separate part of the subject.
    X509_NAME* subject = X509_REQ_get_subject_name(req.get());
    if (X509_NAME_add_entry_by_txt(subject, "description", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(description.data()),
                                   static_cast<int>(description.size()), -1, 0) != 1 ||
        X509_NAME_add_entry_by_txt(subject, "emailAddress", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(email.data()),
                                   static_cast<int>(email.size()), -1, 0) != 1)
        return fail();
    // The public key and the subject must be in place before signing, since the signature covers
    // both. The check afterwards proves that the request matches its key.
    if (X509_REQ_set_pubkey(req.get(), pkey.get()) != 1 ||
        X509_REQ_sign(req.get(), pkey.get(), EVP_sha256()) <= 0 ||
        X509_REQ_verify(req.get(), pkey.get()) <= 0)
        return fail();

    BioPtr reqOut(BIO_new(BIO_s_mem()));
    BioPtr keyOut(BIO_new(BIO_s_mem()));
    // No cipher is given, so the private key is written unencrypted.
    if (!reqOut || !keyOut || PEM_write_bio_X509_REQ(reqOut.get(), req.get()) != 1 ||
        PEM_write_bio_PKCS8PrivateKey(keyOut.get(), pkey.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return fail();
    // The results are assigned only after both encodings succeeded, so the caller never gets one
    // without the other.
    csr = BioText(reqOut.get());
    key = BioText(keyOut.get());
    return 0;
}

time_t ParseCertificateTime(int type, const std::string& text, struct tm* out) {
    size_t yearDigits;
    if (type == V_ASN1_UTCTIME)
        yearDigits = 2;
    else if (type == V_ASN1_GENERALIZEDTIME)
        yearDigits = 4;
    else
        return -1;
    // The fields sit at fixed positions; refuse a text too short or not made of digits there
    // rather than read past it.
    const size_t digits = yearDigits + 10;
    if (text.size() < digits)
        return -1;
    for (size_t i = 0; i < digits; ++i)
        if (!isdigit(static_cast<unsigned char>(text[i])))
            return -1;
    struct tm t = {};
    int year = Digits(text, 0, yearDigits);
    if (yearDigits == 2)
        year += year < 70 ? 2000 : 1900;
    size_t p = yearDigits;
    // struct tm counts years from 1900 and months from 0: the two digits "69" become 2069 and then
    // 169, and month "12" becomes 11.
    t.tm_year = year - 1900;
    t.tm_mon = Digits(text, p, 2) - 1;
    t.tm_mday = Digits(text, p + 2, 2);
    t.tm_hour = Digits(text, p + 4, 2);
    t.tm_min = Digits(text, p + 6, 2);
    t.tm_sec = Digits(text, p + 8, 2);
    // timegm reads the fields as UTC, whatever the local time zone is, and also fills in the
    // weekday and day of the year before t is copied to out.
    time_t seconds = timegm(&t);
    if (out)
        *out = t;
    return seconds;
}

// True only says that a certificate was found: either date can still be -1 if it could not be
// read. On false both outputs stay unchanged.
bool GetCertificateDates(const std::string& pem, time_t& not_before, time_t& not_after) {
    X509Ptr cert = FirstCertificate(pem);
    if (!cert)
        return false;
    not_before = Asn1TimeToSeconds(X509_get0_notBefore(cert.get()), nullptr);
    not_after = Asn1TimeToSeconds(X509_get0_notAfter(cert.get()), nullptr);
    return true;
}

// A missing certificate gives 0 and an unreadable date -1, so both look like a time long past.
time_t GetCertificateExpiry(const std::string& pem) {
    X509Ptr cert = FirstCertificate(pem);
    if (!cert)
        return 0;
    return Asn1TimeToSeconds(X509_get0_notAfter(cert.get()), nullptr);
}

bool GetCertificateSubjectEntry(const std::string& pem, const std::string& field, std::string& value) {
    X509Ptr cert = FirstCertificate(pem);
    if (!cert)
        return false;
    // Also accepts a dotted object identifier. An unknown name ends the lookup before the subject
    // is read.
    int nid = OBJ_txt2nid(field.c_str());
    if (nid == NID_undef)
        return false;
    X509_NAME* subject = X509_get_subject_name(cert.get());
    // The search begins after the given index, so -1 includes the first entry.
    int index = subject ? X509_NAME_get_index_by_NID(subject, nid, -1) : -1;
    if (index < 0)
        return false;
    ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
    unsigned char* utf8 = nullptr;
    // Converts from whatever string type the certificate uses and allocates the buffer, which has
    // to go back through OPENSSL_free. The length is passed on, so value may hold zero bytes.
    int len = data ? ASN1_STRING_to_UTF8(&utf8, data) : -1;
    if (len < 0)
        return false;
    value.assign(reinterpret_cast<const char*>(utf8), static_cast<size_t>(len));
    OPENSSL_free(utf8);
    return true;
}

}  // namespace SSL
}  // namespace orvandel
