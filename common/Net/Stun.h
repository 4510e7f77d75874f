#pragma once

// The Binding subset of STUN (RFC 5389) that the hole puncher needs: the request, a JSON
// description of a received message, and the pick of the mapped address from it. No
// authentication and no retransmission rules; nothing here keeps state or logs.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <json/value.h>

namespace orvandel {
namespace Net {
namespace NATT {

// The magic cookie of every STUN message of RFC 5389.
constexpr uint32_t kStunMagicCookie = 0x2112A442;

// Attribute types that carry an address and are decoded into an address object.
constexpr uint16_t kStunMappedAddress = 0x0001;
constexpr uint16_t kStunXorMappedAddress = 0x0020;
constexpr uint16_t kStunXorMappedAddressOptional = 0x8020;
constexpr uint16_t kStunResponseOrigin = 0x802B;
constexpr uint16_t kStunOtherAddress = 0x802C;

// A 20-byte Binding request with a fresh random transaction id.
std::vector<uint8_t> StunBindingRequest();

// {"msg": type, "full_trans_id": hex of bytes 4-19, "attrs": [{"type", "error", "value"}...]}.
// An address attribute that decodes has an object {"family", "port", "addr"} as its value; any
// other attribute, or one that fails to decode (its "error" then says why), has its value bytes
// in hexadecimal. A message that breaks the header or length rules gives a null value with
// error set: 90 (sizes), 74 (type's top bits), 22 (cookie differs from *expected_cookie, when
// given). After a successful parse error holds the code of the last address attribute decoded.
Json::Value StunMessageToJson(const std::vector<uint8_t>& message, const uint32_t* expected_cookie,
                              uint32_t& error);

// "ip:port" or "[ip]:port" of the first attribute of type 0x0020, else 0x8020, else 0x0001 that
// decoded without error; "" when none did.
std::string StunMappedAddress(const Json::Value& message);

// The first attribute of that type in the description's "attrs", or a null value.
const Json::Value& StunFindAttribute(const Json::Value& message, uint16_t type);

// "addr:port" for family 2 (IPv4), "[addr]:port" for any other; "" unless the object has all
// three members.
std::string StunAddressText(const Json::Value& address);

// Two lower-case hexadecimal digits per byte, no separator.
std::string BytesToHex(const uint8_t* bytes, size_t length);

// The bytes of a hexadecimal text: half its length, zero-filled, read pair by pair up to the
// first character that is not a hexadecimal digit.
std::vector<uint8_t> HexToBytes(const std::string& text);

}  // namespace NATT
}  // namespace Net
}  // namespace orvandel
