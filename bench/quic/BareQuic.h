#pragma once

// Steps of a bare QUIC listener and dialler that the benchmarks of the endpoint and of the QUIC
// transports share; each takes the function table it is to use.

#include <arpa/inet.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <cstring>

#include "protocols/quic/Quic.h"

namespace ksbench {

// Loads the key and certificate into a listener's configuration as a password-less PKCS#12
// bundle.
inline QUIC_STATUS LoadListenerCredential(const QUIC_API_TABLE* q, HQUIC configuration, EVP_PKEY* key,
                                          X509* cert) {
    PKCS12* p12 = PKCS12_create(nullptr, nullptr, key, cert, nullptr, 0, 0, 0, 0, 0);
    unsigned char* der = nullptr;
    const int n = p12 ? i2d_PKCS12(p12, &der) : 0;
    QUIC_CERTIFICATE_PKCS12 bundle{der, uint32_t(n > 0 ? n : 0), nullptr};
    QUIC_CREDENTIAL_CONFIG cred;
    std::memset(&cred, 0, sizeof cred);
    cred.Type = QUIC_CREDENTIAL_TYPE_CERTIFICATE_PKCS12;
    cred.CertificatePkcs12 = &bundle;
    const QUIC_STATUS status = q->ConfigurationLoadCredential(configuration, &cred);
    OPENSSL_free(der);
    PKCS12_free(p12);
    return status;
}

// Loads the dialling side's credential: none of its own, the peer's certificate not checked.
inline QUIC_STATUS LoadDiallerCredential(const QUIC_API_TABLE* q, HQUIC configuration) {
    QUIC_CREDENTIAL_CONFIG cred;
    std::memset(&cred, 0, sizeof cred);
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

}  // namespace ksbench
