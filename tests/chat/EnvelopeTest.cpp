/*
 * Checks the chat envelope helpers with sio messages built in memory, so no connection is needed.
 * The readers must fall back rather than convert between kinds, id text must become an integer
 * message or nothing, the log form must hide private values, and long chat text must come out in
 * bounded pieces. Tables of input and expected output drive several tests, and IsUtf8 gives the
 * splitting test a judge that does not depend on the splitter.
 */
#include <gtest/gtest.h>

#include <string>

#include "chat/ChatEnvelope.h"
#include "common/Core/JsonText.h"

namespace {

using namespace corvane::ks2::chat;
using sio::message;

// Takes pairs with a const key, the map's own element type, so a braced list passes straight to
// its constructor.
sio_map_t Map(std::initializer_list<std::pair<const std::string, message::ptr>> members) {
    return sio_map_t(members);
}

TEST(ChatEnvelopeTest, ErrorCodeReadsIntegersAndStringsOnly) {
    const struct {
        message::ptr value;
        std::string expected;
    } cases[] = {
        {message::make_int(0), "0"},     {message::make_int(5), "5"},
        {message::make_int(-1), "-1"},   {message::make_string("ok"), "ok"},
        {message::make_double(2.5), ""}, {message::make_bool(true), ""},
        {message::make_null(), ""},      {nullptr, ""},
    };
    for (const auto& c : cases) {
        sio_map_t m;
        // The nullptr row leaves "_e" out of the map altogether, so it covers a missing member,
        // while the make_null row covers one that is present but null.
        if (c.value)
            m["_e"] = c.value;
        EXPECT_EQ(GetError(m), c.expected);
    }
}

TEST(ChatEnvelopeTest, ReadersFallBackToTheDefaultOnAnotherKind) {
    const sio_map_t m = Map({{"d", message::make_double(3.0)},
                             {"big", message::make_int(4294967297LL)},
                             {"i", message::make_int(7)},
                             {"s", message::make_string("x")},
                             {"b", message::make_bool(false)}});
    EXPECT_EQ(GetInt(m, "d", -9), -9);
    // 4294967297 is 2^32 + 1, so narrowing it to 32 bits leaves 1. An integer that is too wide is
    // cut, not replaced by the default; GetInt64 below returns it whole.
    EXPECT_EQ(GetInt(m, "big", -9), 1);
    EXPECT_EQ(GetInt64(m, "big", -9), 4294967297LL);
    EXPECT_EQ(GetString(m, "i", "def"), "def");
    EXPECT_EQ(GetString(m, "s", "def"), "x");
    EXPECT_FALSE(GetOptionalString(m, "i").has_value());
    // Comparing with an optional that holds false tells a stored false from an absent value, which
    // a plain truth test would mix up.
    EXPECT_EQ(GetBool(m, "b"), std::optional<bool>(false));
    EXPECT_FALSE(GetBool(m, "i").has_value());
    EXPECT_TRUE(GetArray(m, "s").empty());
    EXPECT_TRUE(GetObject(m, "s").empty());
}

// Leading blanks, a sign and trailing letters are accepted as long as at least one digit is read.
// One step past INT64_MAX gives no message instead of a clamped id, which would name somebody
// else. For refused rows the value column is not looked at.
TEST(ChatEnvelopeTest, IdsFromTextAreNumbersOrRefused) {
    const struct {
        const char* text;
        bool ok;
        int64_t value;
    } cases[] = {
        {"42", true, 42},
        {"  42", true, 42},
        {"42abc", true, 42},
        {"-7", true, -7},
        {"+8", true, 8},
        {"9223372036854775807", true, INT64_MAX},
        {"-9223372036854775808", true, INT64_MIN},
        {"9223372036854775808", false, 0},
        {"99999999999999999999", false, 0},
        {"", false, 0},
        {"abc", false, 0},
        {"-", false, 0},
    };
    for (const auto& c : cases) {
        auto m = MakeIntFromText(c.text);
        ASSERT_EQ(m != nullptr, c.ok) << c.text;
        if (m) {
            EXPECT_EQ(m->get_flag(), message::flag_integer);
            EXPECT_EQ(m->get_int(), c.value) << c.text;
        }
    }
}

TEST(ChatEnvelopeTest, LogFormHidesChatTextsAndCredentials) {
    // A null type leaves the member out, so the third entry below has no "type" and the fourth has
    // an empty one. Both must be hidden like "msg"; of these four only the "bot" text may show.
    auto entry = [](const char* type, const char* text) {
        message::map m{{"msg", message::make_string(text)}};
        if (type)
            m["type"] = message::make_string(type);
        return message::make_object(m);
    };
    auto reply = message::make_object(
        {{"_", message::make_string("get_history")},
         {"messages", message::make_array({entry("msg", "secret words"), entry("bot", "bot says"),
                                           entry(nullptr, "x"), entry("", "y")})},
         {"token", message::make_string("tk-123")},
         {"auth", message::make_string("op-456")}});
    const Json::Value json = ToLogJson(reply);
    EXPECT_EQ(json["messages"][0]["msg"], "...");
    EXPECT_EQ(json["messages"][1]["msg"], "bot says");
    EXPECT_EQ(json["messages"][2]["msg"], "...");
    EXPECT_EQ(json["messages"][3]["msg"], "...");
    EXPECT_EQ(json["token"], "***");
    EXPECT_EQ(json["auth"], "***");
    const std::string text = orvandel::Core::WriteCompactJson(json);
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_EQ(text.find("tk-123"), std::string::npos);
    // A request has no "type": its text is hidden too.
    EXPECT_EQ(ToLogJson(message::make_object({{"msg", message::make_string("hi")}}))["msg"], "...");
    EXPECT_TRUE(ToLogJson(message::make_binary("\x01\x02")).isNull());
    // INT64_MAX would not survive a detour through a double, whose 53 bits of precision would
    // round it to 2^63.
    EXPECT_EQ(ToLogJson(message::make_int(INT64_MAX)).asInt64(), INT64_MAX);
}

TEST(ChatEnvelopeTest, LogFormHidesCredentialsOfEveryType) {
    const message::ptr values[] = {
        message::make_int(918273645),
        message::make_double(4.5),
        message::make_bool(true),
        message::make_array({message::make_string("tk-in-array")}),
        message::make_object({{"value", message::make_string("tk-in-object")}}),
        message::make_binary("tk-bytes"),
    };
    for (const auto& v : values) {
        const std::string text =
            orvandel::Core::WriteCompactJson(ToLogJson(message::make_object({{"token", v}, {"auth", v}})));
        // Comparing the whole text proves that no part of a value, nested or binary, gets through.
        // JsonCpp keeps members sorted by name, hence "auth" before "token".
        EXPECT_EQ(text, R"({"auth":"***","token":"***"})");
    }
}

// Walks the text one character at a time, taking the length from the lead byte: 0xE2 >> 4 is 14,
// so three bytes. A continuation byte in lead position gives 0 and fails, which is how a piece
// starting inside a character is caught.
bool IsUtf8(const std::string& s) {
    size_t i = 0;
    while (i < s.size()) {
        const unsigned char c = s[i];
        const size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        // The length check catches a piece that ends inside a character and keeps the loop below
        // within the string.
        if (n == 0 || i + n > s.size())
            return false;
        for (size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80)
                return false;
        i += n;
    }
    return true;
}

// Five pieces hold 5 * 4096 = 20480 bytes, and anything beyond is dropped: 20481 bytes give the
// same sizes as 20480.
TEST(ChatEnvelopeTest, ChatTextIsCutIntoAtMostFivePiecesOf4096Bytes) {
    const struct {
        size_t length;
        std::vector<size_t> pieces;
    } cases[] = {
        {1, {1}},
        {4096, {4096}},
        {4097, {4096, 1}},
        {20480, {4096, 4096, 4096, 4096, 4096}},
        {20481, {4096, 4096, 4096, 4096, 4096}},
        {30000, {4096, 4096, 4096, 4096, 4096}},
    };
    for (const auto& c : cases) {
        std::vector<size_t> sizes;
        for (const auto& p : SplitChatText(std::string(c.length, 'a')))
            sizes.push_back(p.size());
        EXPECT_EQ(sizes, c.pieces) << c.length;
    }
    EXPECT_TRUE(SplitChatText("").empty());
}

TEST(ChatEnvelopeTest, ChatTextIsNeverCutInsideACharacter) {
    // A character of 2, 3 and 4 bytes whose first byte sits just before the 4096 limit.
    for (const std::string character : {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"}) {
        const std::string text = std::string(4095, 'a') + character + "tail";
        const auto pieces = SplitChatText(text);
        ASSERT_EQ(pieces.size(), 2u);
        // A cut at 4096 would take one byte of the character along, so the cut moves back to 4095
        // and the whole character opens the next piece.
        EXPECT_EQ(pieces[0], std::string(4095, 'a'));
        EXPECT_EQ(pieces[1], character + "tail");
        EXPECT_TRUE(IsUtf8(pieces[0]) && IsUtf8(pieces[1]));
    }
    // Text made only of multi-byte characters: every piece stays whole and under the limit.
    std::string euros;
    // 4000 characters of 3 bytes are 12000 bytes. At most 1365 of them (4095 bytes) fit in a
    // piece, so the text stays within the five-piece limit and must come back complete when
    // joined.
    for (int i = 0; i < 4000; ++i)
        euros += "\xE2\x82\xAC";
    std::string joined;
    for (const auto& p : SplitChatText(euros)) {
        EXPECT_LE(p.size(), 4096u);
        EXPECT_TRUE(IsUtf8(p));
        joined += p;
    }
    EXPECT_EQ(joined, euros);
}

}  // namespace
