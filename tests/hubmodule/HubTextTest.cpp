// Reading hub texts without a link: masking for log lines and the hello's ping interval.
#include <gtest/gtest.h>

#include <string>

#include "hubmodule/HubText.h"
#include "tests/hubmodule/HubFixture.h"

using kstest::ParseJson;

// Text that doesn't parse has no fields to go by, so secrets have to be found in the raw
// characters. Each row names a part that must survive and one that must not.
TEST(HubText, UnparsableTextIsShownByLengthAndMaskedStart) {
    // The brackets balance, yet 5000 levels are too deep for the parser, so the text is reported
    // as not JSON with its 5000 + 5000 = 10000 bytes.
    const std::string deep = std::string(5000, '[') + std::string(5000, ']');
    struct Case {
        std::string text;
        std::string shown;   // expected in the result
        std::string hidden;  // must not be in it
    } cases[] = {
        {R"({"_":"login","key":"s3cr3t", "x")", R"((not JSON, 32 bytes) '{"_":"login","key":"***", "x"')",
         "s3cr3t"},
        {R"({"token" : 12345, oops)", R"("token" : ***, oops)", "12345"},
        {"password=hunter2&user=bob", "password=***&user=bob", "hunter2"},
        {"garbage eyJhbGciOiJIUzI1NiJ9abcdef tail", "garbage *** tail", "eyJhbGci"},
        {std::string("bin\x01\xff\n", 6), "'bin...'", "\n"},
        {deep, "(not JSON, 10000 bytes) '[[[[", "]"},
        {"x" + std::string(200, ' ') + "key:secret-at-the-end", "'...", "secret"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        std::string masked;
        EXPECT_NO_THROW(masked = hubtext::MaskSecrets(c.text));
        EXPECT_NE(masked.find(c.shown), std::string::npos) << masked;
        EXPECT_EQ(masked.find(c.hidden), std::string::npos) << masked;
        // The limit holds whatever the input's length, so 10000 bytes of brackets can't flood a
        // log line.
        EXPECT_LE(masked.size(), 140u);
    }
    // JSON keeps its form, with secrets of every type masked.
    EXPECT_EQ(hubtext::MaskSecrets(R"({"auth":{"a":1},"key":7,"n":[{"token":"t"}],"x":"y"})"),
              R"({"auth":"***","key":"***","n":[{"token":"***"}],"x":"y"})");
}

// Covers both ends of the range, 0 and 3600, and the values just outside. A missing or null ping
// counts as 0, and 60.0 passes as a whole number, while 1.5, strings and booleans are refused.
TEST(HubText, PingIsWholeSecondsFromZeroToAnHour) {
    struct Case {
        const char* reply;
        bool accepted;
        int64_t seconds;
    } cases[] = {
        {R"({"_e":"ok","ping":0})", true, 0},       {R"({"_e":"ok","ping":1})", true, 1},
        {R"({"_e":"ok","ping":3600})", true, 3600}, {R"({"_e":"ok","ping":60.0})", true, 60},
        {R"({"_e":"ok","ping":null})", true, 0},    {R"({"_e":"ok"})", true, 0},
        {R"({"_e":"ok","ping":3601})", false, 0},   {R"({"_e":"ok","ping":-1})", false, 0},
        {R"({"_e":"ok","ping":1.5})", false, 0},    {R"({"_e":"ok","ping":1e19})", false, 0},
        {R"({"_e":"ok","ping":9e15})", false, 0},   {R"({"_e":"ok","ping":18446744073709551615})", false, 0},
        {R"({"_e":"ok","ping":"5"})", false, 0},    {R"({"_e":"ok","ping":true})", false, 0},
        {R"({"_e":"ok","ping":[1]})", false, 0},    {R"([1])", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        // Starts at a value no row expects, so the test also shows that a refused reply sets the
        // result to 0 rather than leaving it alone.
        int64_t seconds = -7;
        EXPECT_EQ(hubtext::PingSeconds(ParseJson(c.reply), seconds), c.accepted);
        EXPECT_EQ(seconds, c.seconds);
    }
}

TEST(HubText, DeepTextIsNotParsableAndNeverThrows) {
    for (const std::string& text :
         {std::string(100000, '['), "{\"a\":" + std::string(5000, '[') + std::string(5000, ']') + "}"}) {
        Json::Value v;
        // Starts as true, so a call that throws before it returns can't pass for a refusal.
        bool ok = true;
        EXPECT_NO_THROW(ok = hubtext::Parse(text, v));
        EXPECT_FALSE(ok);
    }
}
