/*
 * Builds STUN Binding requests and turns received datagrams into a JSON description from which the
 * mapped address can be read as text. StunMessageToJson checks the header, then walks the
 * attributes, handing those in the decoder table to DecodeAddress and keeping the rest as hex.
 * Broken framing discards the whole message, while an address that fails to decode spoils just its
 * own entry. StunMappedAddress works on the finished JSON through StunFindAttribute and
 * StunAddressText. No call order is needed, as no state passes between calls.
 */
#include "common/Net/Stun.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "common/Core/Utils.h"

namespace orvandel {
namespace Net {
namespace NATT {

namespace {

// Network byte order, assembled bytewise so that p needs no alignment; the caller has checked that
// two bytes are there.
uint16_t Read16(const uint8_t* p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

uint32_t Read32(const uint8_t* p) {
    // Widened before shifting, because a first byte of 0x80 or more would overflow a signed int
    // when shifted by 24.
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// Decodes an address value; trans_id is the 16 bytes of cookie and transaction id (used only
// when xored). The attribute object, with its code in error.
Json::Value DecodeAddress(uint16_t type, const uint8_t* value, uint16_t length, const uint8_t* trans_id,
                          bool xored, uint32_t& error) {
    Json::Value attr(Json::objectValue);
    attr["type"] = type;
    error = 0;
    int family = 0;
    size_t size = 0;
    // Byte 0 of the value is not examined; byte 1 gives the family, so two bytes must exist before
    // it is read.
    if (length >= 2 && value[1] == 1) {
        family = AF_INET;
        size = 4;
    } else if (length >= 2 && value[1] == 2) {
        family = AF_INET6;
        size = 16;
    } else {
        error = EAFNOSUPPORT;
    }
    // Four bytes of family and port precede the address, so exactly 8 bytes pass for IPv4 and 20
    // for IPv6; this keeps the reads below inside the value.
    if (error == 0 && length != 4 + size)
        error = EMSGSIZE;
    char text[INET6_ADDRSTRLEN] = {0};
    uint16_t port = 0;
    if (error == 0) {
        uint8_t address[16];
        port = Read16(value + 2);
        for (size_t i = 0; i < size; ++i)
            address[i] = xored ? static_cast<uint8_t>(value[4 + i] ^ trans_id[i]) : value[4 + i];
        // The port is masked with the cookie's upper half, 0x2112: a received 0x3326 becomes
        // 0x1234, port 4660.
        if (xored)
            port ^= static_cast<uint16_t>(kStunMagicCookie >> 16);
        if (!inet_ntop(family, address, text, sizeof(text)))
            error = EINVAL;
    }
    attr["error"] = error;
    if (error != 0) {
        // Keeps the raw bytes, still xored if they came so.
        attr["value"] = BytesToHex(value, length);
        return attr;
    }
    Json::Value address(Json::objectValue);
    address["family"] = family;
    address["port"] = port;
    address["addr"] = text;
    attr["value"] = address;
    return attr;
}

// Attribute types with an address value, and whether the value is xored.
const std::map<uint16_t, bool>& StunAttributeDecoders() {
    static const std::map<uint16_t, bool> decoders = {
        {kStunMappedAddress, false},  {kStunXorMappedAddress, true}, {kStunXorMappedAddressOptional, true},
        {kStunResponseOrigin, false}, {kStunOtherAddress, false},
    };
    return decoders;
}

}  // namespace

std::vector<uint8_t> StunBindingRequest() {
    std::vector<uint8_t> request = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
    // Zero-fills up to the full header size; the twelve new bytes are then overwritten with the
    // random transaction id.
    request.resize(20);
    Core::RandomBytes(request.data() + 8, 12);
    return request;
}

Json::Value StunMessageToJson(const std::vector<uint8_t>& message, const uint32_t* expected_cookie,
                              uint32_t& error) {
    error = 0;
    const size_t size = message.size();
    if (size < 20) {
        error = EMSGSIZE;
        return Json::Value();
    }
    const uint8_t* bytes = message.data();
    const uint16_t type = Read16(bytes);
    const uint16_t length = Read16(bytes + 2);
    const uint32_t cookie = Read32(bytes + 4);
    // The header's length excludes the 20 header bytes: a 32-byte message must declare 12. Both
    // truncated and trailing data are refused.
    if (static_cast<size_t>(length) + 20 != size) {
        error = EMSGSIZE;
        return Json::Value();
    }
    // The two top bits of a STUN message type are zero, which tells it from other traffic on the
    // same port.
    if (type & 0xC000) {
        error = EBADMSG;
        return Json::Value();
    }
    if (expected_cookie && cookie != *expected_cookie) {
        error = EINVAL;
        return Json::Value();
    }
    Json::Value result(Json::objectValue);
    result["msg"] = type;
    result["full_trans_id"] = BytesToHex(bytes + 4, 16);
    Json::Value attrs(Json::arrayValue);
    size_t offset = 20;
    while (offset < size) {
        if (size - offset < 4) {
            error = EMSGSIZE;
            return Json::Value();
        }
        const uint16_t attr_type = Read16(bytes + offset);
        const uint16_t attr_length = Read16(bytes + offset + 2);
        const uint8_t* value = bytes + offset + 4;
        // Must precede any use of value, since the declared length comes from the sender.
        if (offset + 4 + attr_length > size) {
            error = EMSGSIZE;
            return Json::Value();
        }
        const auto& decoders = StunAttributeDecoders();
        const auto decoder = decoders.find(attr_type);
        if (decoder != decoders.end()) {
            // DecodeAddress resets error each time, so a bad address does not end the walk.
            attrs.append(DecodeAddress(attr_type, value, attr_length, bytes + 4, decoder->second, error));
        } else {
            Json::Value attr(Json::objectValue);
            attr["type"] = attr_type;
            attr["error"] = 0;
            attr["value"] = BytesToHex(value, attr_length);
            attrs.append(attr);
        }
        // Values are padded to four bytes: length 5 advances by 4 + 5 + 3 = 12. If the last value
        // lacks its padding, offset passes size and the loop simply ends.
        offset += 4 + attr_length + (4 - attr_length % 4) % 4;
    }
    result["attrs"] = attrs;
    return result;
}

// The result refers into message, or to the shared null value, so message must outlive it.
const Json::Value& StunFindAttribute(const Json::Value& message, uint16_t type) {
    static const Json::Value none;
    if (!message.isObject())
        return none;
    const Json::Value& attrs = message["attrs"];
    if (!attrs.isArray())
        return none;
    for (const Json::Value& attr : attrs)
        if (attr.isObject() && attr["type"].isUInt() && attr["type"].asUInt() == type)
            return attr;
    return none;
}

std::string StunAddressText(const Json::Value& address) {
    if (!address.isObject())
        return std::string();
    const Json::Value& family = address["family"];
    const Json::Value& port = address["port"];
    const Json::Value& addr = address["addr"];
    // A port stored as a signed integer still passes isUInt, as it is not negative.
    if (!family.isInt() || !port.isUInt() || !addr.isString())
        return std::string();
    const std::string port_text = std::to_string(port.asUInt());
    if (family.asInt() == AF_INET)
        return addr.asString() + ":" + port_text;
    return "[" + addr.asString() + "]:" + port_text;
}

std::string StunMappedAddress(const Json::Value& message) {
    for (uint16_t type : {kStunXorMappedAddress, kStunXorMappedAddressOptional, kStunMappedAddress}) {
        const Json::Value& attr = StunFindAttribute(message, type);
        // Just the first attribute of each type is tried; if it is absent or failed, the next type
        // gets its turn.
        if (!attr.isObject() || !attr["error"].isIntegral() || attr["error"].asUInt() != 0)
            continue;
        std::string text = StunAddressText(attr["value"]);
        if (!text.empty())
            return text;
    }
    return std::string();
}

std::string BytesToHex(const uint8_t* bytes, size_t length) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(length * 2);
    for (size_t i = 0; i < length; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0x0F];
    }
    return text;
}

std::vector<uint8_t> HexToBytes(const std::string& text) {
    // Rounds down, so the last digit of an odd-length text is ignored.
    std::vector<uint8_t> bytes(text.size() / 2, 0);
    for (size_t i = 0; i < bytes.size(); ++i) {
        const int high = orvandel::Core::HexDigit(text[2 * i]);
        const int low = orvandel::Core::HexDigit(text[2 * i + 1]);
        // The remaining bytes stay zero: "12x4" gives 0x12, 0x00, and the length does not reveal
        // the early stop.
        if (high < 0 || low < 0)
            break;
        bytes[i] = static_cast<uint8_t>((high << 4) | low);
    }
    return bytes;
}

}  // namespace NATT
}  // namespace Net
}  // namespace orvandel
