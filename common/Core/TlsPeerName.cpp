/*
 * Tells a TLS connection which peer to accept: the certificate's IP addresses are matched when the
 * host text parses as an address, its DNS names otherwise.
 */
#include "common/Core/TlsPeerName.h"

#include <arpa/inet.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace orvandel {
namespace Core {

namespace {

bool IsAddress(const std::string& host) {
    // Sixteen bytes hold the longer result, an IPv6 address.
    unsigned char bytes[16];
    return inet_pton(AF_INET, host.c_str(), bytes) == 1 || inet_pton(AF_INET6, host.c_str(), bytes) == 1;
}

}  // namespace

bool ExpectPeerName(ssl_st* ssl, const std::string& host) {
    if (IsAddress(host))
        return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
    return SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 && SSL_set1_host(ssl, host.c_str()) == 1;
}

}  // namespace Core
}  // namespace orvandel
