/*
 * Checks the STUN helpers by building messages as hexadecimal text, turning them into bytes and
 * parsing those into JSON. Response wraps attributes in a header whose length, type and cookie a
 * case can falsify, and Parse runs the result through the parser. The tests then look at the
 * parsed attributes, at the mapped address chosen from them, or at the error code left when
 * parsing gives null. Sample messages from the RFC stand beside the synthetic ones.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/Net/Stun.h"

namespace NATT = orvandel::Net::NATT;

namespace {

const uint32_t kCookie = NATT::kStunMagicCookie;

// The sample responses of RFC 5769 (2.2 IPv4, 2.3 IPv6).
const char* const kRfcIpv4 =
    "0101003c2112a442b7e7a701bc34d686fa87dfae"
    "8022000b7465737420766563746f7220"
    "002000080001a147e112a643"
    "000800142b91f599fd9e90c38c7489f92af9ba53f06be7d7"
    "80280004c07d4c96";
const char* const kRfcIpv6 =
    "010100482112a442b7e7a701bc34d686fa87dfae"
    "8022000b7465737420766563746f7220"
    "002000140002a1470113a9faa5d3f179bc25f4b5bed2b9d9"
    "00080014a382954e4be67bf11784c97c8292c275bfe3ed41"
    "80280004c8fb0b4c";

// Attributes (hexadecimal) with their values for the synthetic messages.
const std::string kXor = "002000080001a147e112a643";           // 192.0.2.1:32853
// Blanks only help the reader and are removed by Strip before conversion. Port and address are
// xored with the cookie: 2eb2 xor 2112 is 0fa0, which is 4000.
const std::string kXorOptional = "802000080001 2eb2e721c045";  // 198.51.100.7:4000
const std::string kXorOther = "00200008 0001329aea12d547";     // 203.0.113.5:5000
// A plain address, not xored: 000a is port 10 and 0a000001 is 10.0.0.1.
const std::string kMapped = "000100080001000a0a000001";        // 10.0.0.1:10
// kXor with its family changed from 1 to 3, which the parser cannot decode.
const std::string kXorFamily3 = "002000080003a147e112a643";
// Six bytes of value, so the address is cut in half. Whatever follows must be preceded by two
// bytes of padding, which the cases add as "0000".
const std::string kXorShort = "0020000600010001e112";
const std::string kOrigin = "802b000800010d960a000002";  // 10.0.0.2:3478

std::string Strip(const std::string& hex) {
    std::string out;
    for (char c : hex)
        if (c != ' ')
            out += c;
    return out;
}

// A success response with the attributes, its length field raised by extra.
std::string Response(const std::string& attrs, int extra = 0, const std::string& type = "0101",
                     const std::string& cookie = "2112a442") {
    const std::string body = Strip(attrs);
    char length[5];
    // Two digits make one byte: kXor has 24 digits, so the field reads 000c, with extra 4 it reads
    // 0010 and with -4 it reads 0008. The body itself stays as it is.
    snprintf(length, sizeof(length), "%04x", static_cast<unsigned>(body.size() / 2 + extra));
    return type + length + cookie + "b7e7a701bc34d686fa87dfae" + body;
}

// Passing check as false hands over no expected cookie, and the parser then accepts a foreign one.
Json::Value Parse(const std::string& hex, uint32_t& error, bool check = true) {
    return NATT::StunMessageToJson(NATT::HexToBytes(Strip(hex)), check ? &kCookie : nullptr, error);
}

}  // namespace

TEST(Stun, BindingRequestsCarryFreshIds) {
    const std::vector<uint8_t> a = NATT::StunBindingRequest();
    const std::vector<uint8_t> b = NATT::StunBindingRequest();
    ASSERT_EQ(a.size(), 20u);
    EXPECT_EQ(NATT::BytesToHex(a.data(), 8), "000100002112a442");
    // The bytes after the cookie are the transaction id, which must differ between two requests so
    // that answers can be told apart.
    EXPECT_NE(std::vector<uint8_t>(a.begin() + 8, a.end()), std::vector<uint8_t>(b.begin() + 8, b.end()));
    // Starts at a nonzero value to prove that success writes 0.
    uint32_t error = 1;
    const Json::Value parsed = NATT::StunMessageToJson(a, &kCookie, error);
    EXPECT_EQ(error, 0u);
    EXPECT_EQ(parsed["msg"].asInt(), 1);
    // The full id is 16 bytes long: the cookie followed by the 12 bytes of the transaction id.
    EXPECT_EQ(parsed["full_trans_id"].asString(), NATT::BytesToHex(a.data() + 4, 16));
    EXPECT_TRUE(parsed["attrs"].isArray());
    EXPECT_EQ(parsed["attrs"].size(), 0u);
}

TEST(Stun, MappedAddressOfMessages) {
    struct Case {
        const char* name;
        std::string message;
        std::string mapped;
    };
    const Case cases[] = {
        {"rfc ipv4", kRfcIpv4, "192.0.2.1:32853"},
        {"rfc ipv6", kRfcIpv6, "[2001:db8:1234:5678:11:2233:4455:6677]:32853"},
        {"no attributes", Response(""), ""},
        {"xor wins over mapped", Response(kMapped + kXor), "192.0.2.1:32853"},
        {"first xor counts", Response(kXorOther + kXor), "203.0.113.5:5000"},
        {"bad xor family falls back to 0x8020", Response(kXorFamily3 + kMapped + kXorOptional),
         "198.51.100.7:4000"},
        {"bad xor family falls back to mapped", Response(kXorFamily3 + kMapped), "10.0.0.1:10"},
        {"short xor value falls back to mapped", Response(kXorShort + "0000" + kMapped), "10.0.0.1:10"},
        {"response origin is never picked", Response(kOrigin), ""},
        {"unpadded last attribute", Response(kMapped + "80220003616263"), "10.0.0.1:10"},
    };
    for (const Case& c : cases) {
        uint32_t error = 0;
        const Json::Value parsed = Parse(c.message, error);
        ASSERT_TRUE(parsed.isObject()) << c.name << " error " << error;
        EXPECT_EQ(NATT::StunMappedAddress(parsed), c.mapped) << c.name;
    }
}

TEST(Stun, MalformedMessagesGiveNullAndCode) {
    struct Case {
        const char* name;
        std::string message;
        uint32_t error;
    };
    // In the first case 38 digits make 19 bytes, one less than the header. "0001" has a matching
    // length of 2 but is too short for an attribute's own four-byte header. The attribute 0x8022
    // claims eight bytes where two are left.
    const Case cases[] = {
        {"19 bytes", Response("").substr(0, 38), 90},
        {"length 4 too long", Response(kXor, 4), 90},
        {"length short of the attributes", Response(kXor, -4), 90},
        {"last attribute past the end", Response(kXor + "802200080102"), 90},
        {"two bytes after the header", Response("0001"), 90},
        {"wrong cookie", Response(kXor, 0, "0101", "2112a443"), 22},
        {"top bits of the type", Response(kXor, 0, "c101"), 74},
    };
    for (const Case& c : cases) {
        uint32_t error = 0;
        const Json::Value parsed = Parse(c.message, error);
        EXPECT_TRUE(parsed.isNull()) << c.name;
        EXPECT_EQ(error, c.error) << c.name;
    }
    // Without an expected cookie any cookie passes; the address is xored with the message's own.
    uint32_t error = 0;
    // The last bits a643 xor a443 give 0200, so the address ends in .0 instead of .1. The port
    // uses only the upper half of the cookie and stays the same.
    EXPECT_EQ(NATT::StunMappedAddress(Parse(Response(kXor, 0, "0101", "2112a443"), error, false)),
              "192.0.2.0:32853");
}

TEST(Stun, AttributesAreListedInOrder) {
    uint32_t error = 0;
    Json::Value parsed = Parse(kRfcIpv4, error);
    ASSERT_TRUE(parsed.isObject());
    EXPECT_EQ(parsed["msg"].asInt(), 0x0101);
    EXPECT_EQ(parsed["full_trans_id"].asString(), "2112a442b7e7a701bc34d686fa87dfae");
    const Json::Value& attrs = parsed["attrs"];
    ASSERT_EQ(attrs.size(), 4u);
    const int types[] = {0x8022, 0x0020, 0x0008, 0x8028};
    for (Json::ArrayIndex i = 0; i < 4; ++i) {
        EXPECT_EQ(attrs[i]["type"].asInt(), types[i]);
        EXPECT_EQ(attrs[i]["error"].asInt(), 0);
    }
    EXPECT_EQ(attrs[0]["value"].asString(), "7465737420766563746f72");  // without its padding
    EXPECT_EQ(attrs[2]["value"].asString(), "2b91f599fd9e90c38c7489f92af9ba53f06be7d7");
    EXPECT_EQ(attrs[3]["value"].asString(), "c07d4c96");
    const Json::Value& address = attrs[1]["value"];
    // The family is translated: 1 in the message is reported as 2, and 2 in the message as 10, as
    // the second sample shows.
    EXPECT_EQ(address["family"].asInt(), 2);
    EXPECT_EQ(address["port"].asInt(), 32853);
    EXPECT_EQ(address["addr"].asString(), "192.0.2.1");
    // Comparing addresses proves that the lookup returns a reference into parsed, not a copy, so
    // the result is usable only while parsed lives unchanged.
    EXPECT_EQ(&NATT::StunFindAttribute(parsed, 0x0020), &attrs[1]);
    EXPECT_TRUE(NATT::StunFindAttribute(parsed, 0x0001).isNull());

    // Assigning to parsed replaces its contents, so attrs and address must not be used from here
    // on.
    parsed = Parse(kRfcIpv6, error);
    EXPECT_EQ(NATT::StunFindAttribute(parsed, 0x0020)["value"]["family"].asInt(), 10);

    // Undecodable addresses keep their code and raw bytes; origin and other address decode.
    parsed = Parse(Response(kXorFamily3 + kXorShort + "0000" + kOrigin + "802c0008000100500a000003"), error);
    ASSERT_TRUE(parsed.isObject());
    // A bad address marks only its own attribute; the message still parses and the attributes
    // after it are decoded. The raw value keeps the bytes as received, without undoing the xor.
    EXPECT_EQ(parsed["attrs"][0]["error"].asInt(), 97);
    EXPECT_EQ(parsed["attrs"][0]["value"].asString(), "0003a147e112a643");
    EXPECT_EQ(parsed["attrs"][1]["error"].asInt(), 90);
    EXPECT_EQ(parsed["attrs"][1]["value"].asString(), "00010001e112");
    EXPECT_EQ(NATT::StunAddressText(parsed["attrs"][2]["value"]), "10.0.0.2:3478");
    EXPECT_EQ(NATT::StunAddressText(parsed["attrs"][3]["value"]), "10.0.0.3:80");
}

TEST(Stun, AddressTextNeedsAllMembers) {
    Json::Value address(Json::objectValue);
    address["family"] = 2;
    address["port"] = 7;
    // The address is still missing, and the result is empty rather than a bare port.
    EXPECT_EQ(NATT::StunAddressText(address), "");
    address["addr"] = "1.2.3.4";
    EXPECT_EQ(NATT::StunAddressText(address), "1.2.3.4:7");
    address["family"] = 10;
    address["addr"] = "::1";
    // Family 10 puts the address in brackets, which keeps its colons apart from the one before the
    // port.
    EXPECT_EQ(NATT::StunAddressText(address), "[::1]:7");
    // Values that are not objects give an empty text too, so callers may pass on a failed parse,
    // which is null.
    EXPECT_EQ(NATT::StunAddressText(Json::Value("1.2.3.4:7")), "");
    EXPECT_EQ(NATT::StunMappedAddress(Json::Value()), "");
    EXPECT_EQ(NATT::StunMappedAddress(Json::Value(Json::arrayValue)), "");
}

TEST(Stun, HexConversions) {
    const uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
    EXPECT_EQ(NATT::BytesToHex(bytes, 4), "000fa0ff");
    EXPECT_EQ(NATT::BytesToHex(bytes, 0), "");
    struct Case {
        const char* text;
        std::vector<uint8_t> bytes;
    };
    // The result has half as many bytes as the text has characters, rounded down, and bytes not
    // reached stay zero. "12zz34" thus gives three bytes with only the first filled, and in "1z"
    // the 1 is lost because its pair is incomplete.
    const Case cases[] = {
        {"000fA0Ff", {0x00, 0x0f, 0xa0, 0xff}},
        {"abc", {0xab}},                 // a lone last digit is dropped
        {"12zz34", {0x12, 0x00, 0x00}},  // stops at the first other character
        {"1z", {0x00}},
        {"", {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(NATT::HexToBytes(c.text), c.bytes) << c.text;
}
