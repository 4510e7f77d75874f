#pragma once

// Steps of a bare QUIC listener and dialler, shared by the endpoint's tests and the benchmarks of
// the endpoint and of the QUIC transports (so: no test framework here). Each takes the function
// table it is to use.

#include <arpa/inet.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "protocols/quic/Quic.h"

namespace kstest {

// The key and certificate as the DER bytes of a password-less PKCS#12 bundle (library
// defaults, no friendly name); empty when it cannot be made.
inline std::vector<uint8_t> Pkcs12Der(EVP_PKEY* key, X509* cert) {
    PKCS12* p12 = PKCS12_create(nullptr, nullptr, key, cert, nullptr, 0, 0, 0, 0, 0);
    std::vector<uint8_t> der;
    unsigned char* out = nullptr;
    const int n = p12 ? i2d_PKCS12(p12, &out) : 0;
    if (n > 0)
        der.assign(out, out + n);
    OPENSSL_free(out);
    PKCS12_free(p12);
    return der;
}

// Loads a PKCS#12 bundle (Pkcs12Der) into a listener's configuration.
inline QUIC_STATUS LoadListenerCredential(const QUIC_API_TABLE* q, HQUIC configuration,
                                          const std::vector<uint8_t>& bundle) {
    QUIC_CERTIFICATE_PKCS12 pkcs12{bundle.data(), uint32_t(bundle.size()), nullptr};
    QUIC_CREDENTIAL_CONFIG cred;
    std::memset(&cred, 0, sizeof cred);
    cred.Type = QUIC_CREDENTIAL_TYPE_CERTIFICATE_PKCS12;
    cred.Flags = QUIC_CREDENTIAL_FLAG_NONE;
    cred.CertificatePkcs12 = &pkcs12;
    return q->ConfigurationLoadCredential(configuration, &cred);
}

// Loads the dialling side's credential: none of its own, the peer's certificate not checked.
inline QUIC_STATUS LoadDiallerCredential(const QUIC_API_TABLE* q, HQUIC configuration) {
    QUIC_CREDENTIAL_CONFIG cred;
    std::memset(&cred, 0, sizeof cred);
    cred.Type = QUIC_CREDENTIAL_TYPE_NONE;
    cred.Flags = QUIC_CREDENTIAL_FLAG_CLIENT | QUIC_CREDENTIAL_FLAG_NO_CERTIFICATE_VALIDATION;
    return q->ConfigurationLoadCredential(configuration, &cred);
}

// Starts the listener on the port of every IPv6 and IPv4 address.
inline QUIC_STATUS StartListener(const QUIC_API_TABLE* q, HQUIC listener, const QUIC_BUFFER* alpn,
                                 uint16_t port) {
    QUIC_ADDR addr;
    std::memset(&addr, 0, sizeof addr);
    addr.Ipv4.sin_port = htons(port);
    return q->ListenerStart(listener, alpn, 1, &addr);
}

// Closes a dialler's handles that are open, the stream first, and forgets them.
inline void CloseDialler(const QUIC_API_TABLE* q, HQUIC& stream, HQUIC& conn, HQUIC& cfg, HQUIC& reg) {
    if (stream)
        q->StreamClose(stream);
    if (conn)
        q->ConnectionClose(conn);
    if (cfg)
        q->ConfigurationClose(cfg);
    if (reg)
        q->RegistrationClose(reg);
    stream = conn = cfg = reg = nullptr;
}

}  // namespace kstest
