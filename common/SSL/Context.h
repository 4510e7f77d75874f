#pragma once

// TLS library set-up and the TLS contexts of peer channels.
//
// Peer channels present a throw-away, self-signed node certificate whose common name is
// "node " followed by the node id. The certificate is a name tag the peer reads to learn which
// node it reached (orvandel::SSL::ProbePeer); it is not verified against any authority.

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <string>

#include <boost/shared_ptr.hpp>

namespace orvandel {
namespace SSL {

// Frees the host name kept in application data slot 0 (only CreateContext stores one), then
// the context itself.
struct ContextDeleter {
    void operator()(SSL_CTX* ctx) const;
};

// A shared TLS context; empty means failure. Connections made from it share it read-only.
using Context = boost::shared_ptr<SSL_CTX>;

// Process-wide library set-up, called once when the hub link starts; logs
// "Created %d OpenSSL locks.". Not guarded against a concurrent Cleanup.
void Initialize();
// Releases what Initialize made and unloads the library's configuration modules.
void Cleanup();

// A context for every protocol version the library enables, neither asking for nor checking
// a peer certificate. An empty name gives a context without key and certificate (connecting
// side, probes). Any other name gives a fresh key (Ed25519, else EC on secp521r1) and a fresh
// self-signed certificate with the common name "node " + name, valid from one day ago for 365
// days. Empty on failure.
Context CreateContextEC(const std::string& name);

// A context for anonymous Diffie-Hellman (the only cipher "ADH-AES256-SHA256", security level
// 0). bits > 0 makes DSA-style Diffie-Hellman parameters of that size for the accepting side;
// 0 or less makes none (connecting side). Empty on failure.
Context CreateContextDH(int bits);

// A context that trusts the embedded CA. Exactly one of identity (PEM: certificate chain, leaf
// first, and the private key; accepting side) and hostname (connecting side, which also trusts
// the root CAs and checks the host name in VerifyCB) must be given. verify asks for and checks
// the peer certificate. Empty on failure or bad arguments.
Context CreateContext(const std::string& identity, const std::string& hostname, bool verify);

// Certificate check of CreateContext: keeps the library's verdict and, for the leaf of a
// connection whose context holds a host name, requires the name to match the certificate.
int VerifyCB(int preverify_ok, X509_STORE_CTX* store);

// Adds the trust store file "cacert.pem" of the system-wide data directory; false when the
// file is missing or unusable.
bool AddMozillaRootCAToContext(SSL_CTX* ctx);
// Nothing to add on this platform; always true.
bool AddSystemRootCAToContext(SSL_CTX* ctx);

}  // namespace SSL
}  // namespace orvandel
