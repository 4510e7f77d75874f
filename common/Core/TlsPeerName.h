#pragma once

// The name check of a TLS client: the server's certificate must carry the name the client
// dialled. Shared by every client that talks TLS to a server by name or address.

#include <string>

struct ssl_st;  // OpenSSL's SSL

namespace orvandel {
namespace Core {

// Before the handshake: a host name is sent as the server name (SNI) and must match one of the
// certificate's DNS names; an IP address (IPv4, or IPv6 without brackets) must be one of the
// certificate's IP addresses and is not sent, since SNI carries names only. The chain itself is
// checked by the connection's verify mode. False when the library refused the name.
bool ExpectPeerName(ssl_st* ssl, const std::string& host);

}  // namespace Core
}  // namespace orvandel
