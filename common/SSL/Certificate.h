#pragma once

// Certificate helpers: the embedded CA, identity checks, certificate requests and the dates
// and subject of PEM certificates.

#include <openssl/asn1.h>
#include <openssl/x509.h>

#include <ctime>
#include <string>

namespace orvandel {
namespace SSL {

// The embedded CA certificate (PEM), the trust anchor of CreateContext and ValidateIdentity.
const std::string& GetCACertificate();

// Fills serial with 64 pseudo-random bits, the top bit set (so the value does not fit a signed
// 64-bit integer). With a null serial it only draws the number. 1 on success, -1 on failure.
int RandomSerial(ASN1_INTEGER* serial);

// Verification callback of ValidateIdentity: keeps the library's verdict (the self-signed CA is
// a trust anchor of the store).
int AcceptSelfSignedCB(int preverify_ok, X509_STORE_CTX* store);

// Checks a PEM identity (certificate chain ending with the embedded CA, and with check_key the
// private key of the first certificate) and that every certificate is valid now.
bool ValidateIdentity(const std::string& identity, bool check_key);

// Makes an RSA key of `bits` bits and a SHA-256 signed request whose subject holds
// "description" and "emailAddress". Always returns 0; on success csr (PEM) and key (PKCS#8 PEM)
// are both non-empty.
int GenerateCSR(int bits, const std::string& description, const std::string& email, std::string& csr,
                std::string& key);

// A certificate time as UTC seconds: type V_ASN1_UTCTIME ("YYMMDDhhmmssZ", years below 70 are
// 20xx) or V_ASN1_GENERALIZEDTIME ("YYYYMMDDhhmmssZ"). out, when given, receives the
// broken-down time. -1 for any other type or a text that is not of that form.
time_t ParseCertificateTime(int type, const std::string& text, struct tm* out);

// Not-before and not-after of the first certificate of a PEM text; false without one.
bool GetCertificateDates(const std::string& pem, time_t& not_before, time_t& not_after);
// Not-after of the first certificate of a PEM text; 0 without one.
time_t GetCertificateExpiry(const std::string& pem);
// The first subject entry of `field` (short or long name, e.g. "CN" or "commonName") as UTF-8.
bool GetCertificateSubjectEntry(const std::string& pem, const std::string& field, std::string& value);

}  // namespace SSL
}  // namespace orvandel
