/*
 * Checks which texts ReadJson accepts and what the Json::Value holds afterwards. Tables of cases
 * go through the same call, with the returned bool compared first and the value after it. Depth
 * and size are tried on both sides of their limits, the rule sets are compared column by column,
 * and lone surrogate escapes are followed into strings and keys.
 */
#include "common/Core/JsonText.h"

#include <gtest/gtest.h>

#include <string>

using orvandel::Core::JsonRules;
using orvandel::Core::kJsonMaxBytes;
using orvandel::Core::kJsonMaxDepth;
using orvandel::Core::ReadJson;

namespace {

std::string Nested(int depth, char open, char close, const std::string& inner = "") {
    std::string s;
    for (int i = 0; i < depth; ++i)
        s += open == '{' ? std::string("{\"k\":") : std::string(1, open);
    // An object needs a value at its centre, so an empty inner becomes 1 there, while an array may
    // stay empty: depth 2 gives {"k":{"k":1}} or [[]].
    s += inner.empty() ? (open == '{' ? "1" : "") : inner;
    s.append(depth, close);
    return s;
}

}  // namespace

TEST(JsonText, NestingPastTheDepthLimitIsNotParsableAndNeverThrows) {
    // The near rows sit one below and one above the limit; the limit itself has no row. The
    // cut-off row keeps 5000 of 10000 characters, which leaves just the opening brackets.
    struct Case {
        std::string text;
        bool parsable;
    } cases[] = {
        {Nested(kJsonMaxDepth - 1, '[', ']'), true},
        {Nested(kJsonMaxDepth - 1, '{', '}'), true},
        {Nested(kJsonMaxDepth + 1, '[', ']'), false},
        {Nested(5000, '[', ']'), false},
        {Nested(5000, '{', '}'), false},
        {"[\"x\"," + Nested(100000, '[', ']') + "]", false},
        {Nested(5000, '[', ']').substr(0, 5000), false},  // deep and cut off
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40) + " (" + std::to_string(c.text.size()) + " bytes)");
        // Starts as a number, so the null check below shows that a failed read clears the old
        // value.
        Json::Value v(123);
        bool ok = false;
        EXPECT_NO_THROW(ok = ReadJson(c.text, v));
        EXPECT_EQ(ok, c.parsable);
        if (!ok) {
            EXPECT_TRUE(v.isNull());
        }
    }
}

TEST(JsonText, TextLongerThanTheLimitIsNotParsable) {
    // The quotes count too: with kJsonMaxBytes - 2 letters the text is exactly at the limit and
    // parses, and one more letter is too many.
    std::string text = "\"" + std::string(kJsonMaxBytes - 2, 'a') + "\"";
    Json::Value v;
    EXPECT_TRUE(ReadJson(text, v));
    EXPECT_EQ(v.asString().size(), kJsonMaxBytes - 2);
    text.insert(1, "a");
    EXPECT_FALSE(ReadJson(text, v));
}

TEST(JsonText, RulesDecideOnCommentsAndTrailingText) {
    const JsonRules strict{};
    // The first flag admits comments, the second text after the value. Neither admits trailing
    // commas, single quotes or NaN.
    const JsonRules comments{true, false};
    const JsonRules lenient{true, true};
    struct Case {
        const char* text;
        bool strict, comments, lenient;
    } cases[] = {
        {R"({"a":1})", true, true, true},
        {" {\"a\":1} \n", true, true, true},
        {R"({"a":1} // note)", false, true, true},
        {R"(/* c */ {"a":1})", false, true, true},
        {R"({"a":1} x)", false, false, true},
        {R"({"a":1}{"b":2})", false, false, true},
        {R"({"a":1,})", false, false, false},
        {R"([1,2,])", false, false, false},
        {R"({'a':1})", false, false, false},
        {R"([NaN])", false, false, false},
        {"", false, false, false},
        {"{\"a\":", false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Json::Value v;
        EXPECT_EQ(ReadJson(c.text, v, strict), c.strict);
        EXPECT_EQ(ReadJson(c.text, v, comments), c.comments);
        EXPECT_EQ(ReadJson(c.text, v, lenient), c.lenient);
    }
}

TEST(JsonText, UnpairedSurrogateEscapesReadAsReplacementCharacter) {
    const std::string fffd = "\xef\xbf\xbd";
    struct Case {
        const char* text;
        // An empty string marks a text that must not parse.
        std::string value;
    } cases[] = {
        {R"(["\ud800x"])", fffd + "x"},
        {R"(["\udc00"])", fffd},
        {R"(["a\uDBFFb\uDFFFc"])", "a" + fffd + "b" + fffd + "c"},
        {R"(["\ud800\ud800\udc00"])", fffd + "\xf0\x90\x80\x80"},
        {R"(["\ud83d\ude00"])", "\xf0\x9f\x98\x80"},
        {R"(["\\ud800"])", "\\ud800"},
        {R"(["\\\ud800"])", "\\" + fffd},
        {R"(["\ud800\n"])", fffd + "\n"},
        {R"(["\ud800)", ""},  // still cut off: not parsable
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Json::Value v;
        const bool ok = ReadJson(c.text, v);
        EXPECT_EQ(ok, !c.value.empty());
        if (ok) {
            EXPECT_EQ(v[0].asString(), c.value);
        }
    }
    // Keys are text too.
    Json::Value v;
    ASSERT_TRUE(ReadJson(R"({"k\ud800":1})", v));
    EXPECT_TRUE(v.isMember("k" + fffd));
}
