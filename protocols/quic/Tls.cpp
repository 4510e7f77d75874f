// TLS 1.3 for QUIC through GnuTLS and the QUIC library's GnuTLS helper.
#include <arpa/inet.h>
#include <gnutls/pkcs12.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <cstring>

#include "common/Core/Logging.h"
#include "protocols/quic/Engine.h"

namespace ksquic {

namespace {

// TLS 1.3 only, without the middlebox compatibility mode that QUIC forbids (RFC 9001 8.4).
constexpr const char* kPriority = "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE";

// Callback the QUIC library's TLS helper uses to get from a TLS session back to its connection. It
// reads conn at call time, so it needs user_data to be the Connection that SetUpTls stored there.
ngtcp2_conn* ConnOfRef(ngtcp2_crypto_conn_ref* ref) {
    return static_cast<Connection*>(ref->user_data)->conn;
}

// Reads the key and certificates of a DER PKCS#12 bundle. A bundle made without a password
// protects its MAC with an absent password and its bags with an empty one, so both are tried.
bool ParsePkcs12(const QUIC_CERTIFICATE_PKCS12* p12, gnutls_x509_privkey_t* key, gnutls_x509_crt_t** chain,
                 unsigned* chainLength) {
    ORV_LOGGER(log);
    gnutls_pkcs12_t bundle;
    if (gnutls_pkcs12_init(&bundle) < 0)
        return false;
    // The cast is there because gnutls_datum_t has no const pointer; the import only reads the
    // blob.
    gnutls_datum_t der{const_cast<uint8_t*>(p12->Asn1Blob), p12->Asn1BlobLength};
    int rv = gnutls_pkcs12_import(bundle, &der, GNUTLS_X509_FMT_DER, 0);
    if (rv < 0) {
        log.Error("gnutls_pkcs12_import: %s", gnutls_strerror(rv));
        gnutls_pkcs12_deinit(bundle);
        return false;
    }
    // With a password "abc" only "abc" is tried. With a null one the loop tries the empty string,
    // then the absent password.
    const char* tries[2] = {p12->PrivateKeyPassword ? p12->PrivateKeyPassword : "", nullptr};
    for (const char* password : tries) {
        rv = gnutls_pkcs12_simple_parse(bundle, password, key, chain, chainLength, nullptr, nullptr, nullptr,
                                        0);
        if (rv >= 0)
            break;
        if (p12->PrivateKeyPassword)
            break;
    }
    // The key and chain are objects separate from the bundle, so they outlive it and belong to the
    // caller on success.
    gnutls_pkcs12_deinit(bundle);
    if (rv < 0) {
        log.Error("gnutls_pkcs12_simple_parse: %s", gnutls_strerror(rv));
        return false;
    }
    return true;
}

bool IsAddressLiteral(const char* name) {
    in6_addr a6;
    in_addr a4;
    return inet_pton(AF_INET, name, &a4) == 1 || inet_pton(AF_INET6, name, &a6) == 1;
}

}  // namespace

// Builds a complete new credential object first and touches cfg only at the end, so a failed load
// leaves the configuration as it was. Each early return has to free creds itself.
QUIC_STATUS LoadCredential(Configuration* cfg, const QUIC_CREDENTIAL_CONFIG* cred) {
    ORV_LOGGER(log);
    bool client = cred->Flags & QUIC_CREDENTIAL_FLAG_CLIENT;
    gnutls_certificate_credentials_t creds;
    if (gnutls_certificate_allocate_credentials(&creds) < 0)
        return QUIC_STATUS_OUT_OF_MEMORY;
    if (client) {
        // This endpoint cannot check a server against authorities; only the explicit
        // "accept any certificate" form is offered, so nobody gets a check they did not get.
        if (cred->Type != QUIC_CREDENTIAL_TYPE_NONE ||
            !(cred->Flags & QUIC_CREDENTIAL_FLAG_NO_CERTIFICATE_VALIDATION)) {
            gnutls_certificate_free_credentials(creds);
            return QUIC_STATUS_NOT_SUPPORTED;
        }
    } else {
        if (cred->Type != QUIC_CREDENTIAL_TYPE_CERTIFICATE_PKCS12 || !cred->CertificatePkcs12 ||
            !cred->CertificatePkcs12->Asn1Blob || cred->CertificatePkcs12->Asn1BlobLength == 0) {
            gnutls_certificate_free_credentials(creds);
            return QUIC_STATUS_INVALID_PARAMETER;
        }
        gnutls_x509_privkey_t key = nullptr;
        gnutls_x509_crt_t* chain = nullptr;
        unsigned chainLength = 0;
        if (!ParsePkcs12(cred->CertificatePkcs12, &key, &chain, &chainLength)) {
            gnutls_certificate_free_credentials(creds);
            return QUIC_STATUS_TLS_ERROR;
        }
        // GnuTLS keeps its own copies of the key and chain, so the local ones are freed on both
        // outcomes, before rv is looked at.
        int rv = gnutls_certificate_set_x509_key(creds, chain, chainLength, key);
        for (unsigned i = 0; i < chainLength; ++i)
            gnutls_x509_crt_deinit(chain[i]);
        gnutls_free(chain);
        gnutls_x509_privkey_deinit(key);
        if (rv < 0) {
            log.Error("gnutls_certificate_set_x509_key: %s", gnutls_strerror(rv));
            gnutls_certificate_free_credentials(creds);
            return QUIC_STATUS_TLS_ERROR;
        }
    }
    if (cfg->cred)
        gnutls_certificate_free_credentials(cfg->cred);
    cfg->cred = creds;
    cfg->client = client;
    cfg->credentialLoaded = true;
    return QUIC_STATUS_SUCCESS;
}

// Needs c->configuration and c->conn in place. The session is stored in c->tls only after the
// checked steps succeed; a failure before that frees it here and leaves the connection without
// one.
bool SetUpTls(Connection* c, const char* serverName) {
    ORV_LOGGER(log);
    Configuration* cfg = c->configuration;
    gnutls_session_t s;
    // QUIC does not use the TLS EndOfEarlyData message, hence the extra flag.
    int rv = gnutls_init(&s, (c->server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_END_OF_EARLY_DATA);
    if (rv < 0) {
        log.Error("gnutls_init: %s", gnutls_strerror(rv));
        return false;
    }
    // Hooks the session to the QUIC library, which carries the handshake messages and takes the
    // traffic secrets. The helper reports failure as any non-zero value, not as a GnuTLS error
    // code, so the bare number is logged.
    rv = c->server ? ngtcp2_crypto_gnutls_configure_server_session(s)
                   : ngtcp2_crypto_gnutls_configure_client_session(s);
    if (rv != 0) {
        log.Error("ngtcp2_crypto_gnutls_configure_%s_session: %d", c->server ? "server" : "client", rv);
        gnutls_deinit(s);
        return false;
    }
    // The || stops at the first failure, so rv still holds that call's error for the log.
    if ((rv = gnutls_priority_set_direct(s, kPriority, nullptr)) < 0 ||
        (rv = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, cfg->cred)) < 0) {
        log.Error("TLS session set-up: %s", gnutls_strerror(rv));
        gnutls_deinit(s);
        return false;
    }
    // GnuTLS takes the bare protocol name and adds the length prefix on the wire: "h3" is passed
    // as two bytes.
    gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(cfg->alpn.data())),
                        unsigned(cfg->alpn.size())};
    // A peer that offers or picks another protocol fails the handshake (no_application_protocol).
    gnutls_alpn_set_protocols(s, &alpn, 1, GNUTLS_ALPN_MANDATORY);
    if (!c->server && serverName && *serverName && !IsAddressLiteral(serverName))
        gnutls_server_name_set(s, GNUTLS_NAME_DNS, serverName, std::strlen(serverName));
    // The session holds a pointer to connRef inside the Connection, and connRef leads back through
    // ConnOfRef to c->conn. This has to be linked before the handshake runs, as the helper's
    // callbacks look the connection up this way.
    c->connRef.get_conn = ConnOfRef;
    c->connRef.user_data = c;
    gnutls_session_set_ptr(s, &c->connRef);
    ngtcp2_conn_set_tls_native_handle(c->conn, s);
    c->tls = s;
    return true;
}

// Copies the negotiated protocol and the peer's identity out of the TLS session into the
// connection, so later readers need not touch the session.
void ReadPeerCertificate(Connection* c) {
    gnutls_datum_t protocol;
    if (gnutls_alpn_get_selected_protocol(c->tls, &protocol) == 0)
        c->negotiatedAlpn.assign(reinterpret_cast<const char*>(protocol.data), protocol.size);
    // A server normally stops here, since this endpoint's clients load no certificate.
    unsigned count = 0;
    const gnutls_datum_t* certs = gnutls_certificate_get_peers(c->tls, &count);
    if (!certs || count == 0)
        return;
    // Set before parsing: a certificate that cannot be read, or has no common name, leaves the
    // flag true and peerCommonName empty.
    c->peerHasCertificate = true;
    gnutls_x509_crt_t crt;
    if (gnutls_x509_crt_init(&crt) < 0)
        return;
    // The first entry is the peer's own certificate; the others would be its issuers.
    if (gnutls_x509_crt_import(crt, &certs[0], GNUTLS_X509_FMT_DER) >= 0) {
        char name[256];
        // Capacity on the way in, length of the name on the way out. A name that does not fit in
        // 256 bytes makes the call fail and is not stored.
        size_t size = sizeof name;
        if (gnutls_x509_crt_get_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, 0, name, &size) >= 0)
            c->peerCommonName.assign(name, size);
    }
    gnutls_x509_crt_deinit(crt);
}

// cred stays null until a LoadCredential succeeds, so a configuration closed before that has
// nothing to free.
Configuration::~Configuration() {
    if (cred)
        gnutls_certificate_free_credentials(cred);
}

}  // namespace ksquic
