// Reading the session URL: query values, the checks an URL must pass, quotes of the command
// line, the start-up block's URL and the servers a URL may name.
#include <gtest/gtest.h>

#include <QStringList>

#include <string>

#include "common/Settings/Settings.h"
#include "gui/SessionUrl.h"

namespace {

struct QueryCase {
    const char* url;
    const char* key;
    const char* value;
};

TEST(SessionUrlTest, QueryValues) {
    const QueryCase cases[] = {
        {"kestrune://?token=T&request_id=R", "token", "T"},
        {"kestrune://?token=T&request_id=R", "request_id", "R"},
        {"kestrune://?token=a%20b", "token", "a b"},
        {"kestrune://?token=a+b", "token", "a+b"},
        {"kestrune://?token=a#frag", "token", "a"},
        {"kestrune://?token=a&token=b", "token", "a"},
        {"kestrune://?token=&client_id=5", "token", ""},
        {"kestrune://?client_id=5", "token", ""},
        {"kestrune://?mytoken=x&token=y", "token", "y"},  // a key ending in the name is not it
        {"kestrune://?mytoken=x", "token", ""},
        {"kestrune://?token=%zz", "token", "%zz"},  // not a percent code: kept
        {"kestrune://?token=%41%2f", "token", "A/"},
        // A bare query, as the quick-connect page makes it: the first key through the start,
        // where a '#' belongs to the value, the others after their '&'.
        {"token=a#b&client_id=7&quick=1", "token", "a#b"},
        {"token=a#b&client_id=7&quick=1", "client_id", "7"},
        {"token=a#b&client_id=7&quick=1", "quick", "1"},
        {"xtoken=a", "token", ""},
        {"", "token", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(GetQueryParam(c.url, c.key), c.value) << c.url << " key " << c.key;
}

struct CheckCase {
    const char* url;
    bool valid;
};

TEST(SessionUrlTest, ChecksOfTheUrl) {
    const CheckCase cases[] = {
        {"kestrune://?token=T&request_id=R&client_id=5&client_nid=9", true},
        {"kestrune://?token=T&request_id=R&client_id=5", true},               // no node
        {"kestrune://?token=T&request_id=R&client_id=5&client_nid=", true},   // empty node
        {"kestrune://?token=T&request_id=R&client_id=5&client_nid=0", true},  // node 0
        {"kestrune://?token=T&request_id=R&client_id=2147483647", true},
        {"kestrune://?token=T&request_id=R&client_id=0", false},
        {"kestrune://?token=T&request_id=R&client_id=-3", false},
        {"kestrune://?token=T&request_id=R&client_id=abc", false},
        {"kestrune://?token=T&request_id=R&client_id=5abc", false},
        {"kestrune://?token=T&request_id=R&client_id=99999999999", false},
        {"kestrune://?token=T&request_id=R&client_id=2147483648", false},
        {"kestrune://?token=T&request_id=R&client_id=", false},
        {"kestrune://?token=T&request_id=R&client_id=%205", false},  // a blank is no digit
        {"kestrune://?token=T&request_id=R", false},
        {"kestrune://?token=T&client_id=5", false},       // no request
        {"kestrune://?request_id=R&client_id=5", false},  // no token
        {"kestrune://?token=T&request_id=R&client_id=5&client_nid=-1", false},
        {"kestrune://?token=T&request_id=R&client_id=5&client_nid=9x", false},
        {"kestrune://?token=T&request_id=R&client_id=5&client_nid=99999999999", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SessionUrl::Parse(c.url).Valid(), c.valid) << c.url;
}

TEST(SessionUrlTest, DemoAndQuickReadLikeANumber) {
    const struct {
        const char* text;
        bool set;
    } cases[] = {
        {"1", true},  {"0", false}, {"", false},   {"yes", false},        {"12abc", true},
        {" 3", true}, {"-1", true}, {"00", false}, {"99999999999", true}, {"+0", false},
    };
    for (const auto& c : cases) {
        SessionUrl url;
        url.quick = c.text;
        url.demo = c.text;
        EXPECT_EQ(url.IsQuick(), c.set) << '"' << c.text << '"';
        EXPECT_EQ(url.IsDemo(), c.set) << '"' << c.text << '"';
    }
    EXPECT_TRUE(SessionUrl::Parse("kestrune://?quick=1&demo=0").IsQuick());
    EXPECT_FALSE(SessionUrl::Parse("kestrune://?quick=1&demo=0").IsDemo());
}

TEST(SessionUrlTest, QuotesAroundTheArgument) {
    EXPECT_EQ(trim_quotes("\"kestrune://?token=T\""), "kestrune://?token=T");
    EXPECT_EQ(trim_quotes("'\"'kestrune://?a='b'\"'\""), "kestrune://?a='b");
    EXPECT_EQ(trim_quotes("\"\"''\""), "");
    EXPECT_EQ(trim_quotes(""), "");
    EXPECT_EQ(trim_quotes(" 'x' "), " 'x' ");  // blanks are not quotes

    EXPECT_EQ(StartupUrl(QStringList{"prog", "'kestrune://?token=T'"}), "kestrune://?token=T");
    EXPECT_EQ(StartupUrl(QStringList{"prog", "\"\""}), "");
    // No argument: the block, all zeros in this program.
    EXPECT_EQ(StartupUrl(QStringList{"prog"}), "");
    EXPECT_EQ(StartupBlockText(), "");
}

TEST(SessionUrlTest, TokensAreMaskedForTheLog) {
    EXPECT_EQ(MaskToken("kestrune://?token=SECRET&client_id=5"), "kestrune://?token=***&client_id=5");
    EXPECT_EQ(MaskToken("token=SECRET#x"), "token=***#x");
    EXPECT_EQ(MaskToken("a?token=S1&token=S2"), "a?token=***&token=***");
    EXPECT_EQ(MaskToken("kestrune://?token=&x=1"), "kestrune://?token=&x=1");
    EXPECT_EQ(MaskToken("no key"), "no key");
}

TEST(SessionUrlTest, UrlOfTheStartupBlockText) {
    EXPECT_EQ(UrlFromBlockText(""), "");
    EXPECT_EQ(UrlFromBlockText("abc"), "kestrune://?token=abc");
    EXPECT_EQ(UrlFromBlockText("token=abc&client_id=5"), "kestrune://?token=abc&client_id=5");
    EXPECT_EQ(UrlFromBlockText("client_id=5&token=abc"), "kestrune://?client_id=5&token=abc");
}

TEST(SessionUrlTest, ServersOfTheServiceAndOfTheAllowList) {
    for (const char* host : {"kestrune.com", "hub.kestrune.com", "a.b.kestrune.com", "HUB.Kestrune.COM"})
        EXPECT_TRUE(IsServerAllowed(host)) << host;
    for (const char* host :
         {"", "evil.com", "kestrune.com.evil.com", "evilkestrune.com", "evil.com/.kestrune.com",
          "evil.com#.kestrune.com", "user@x.kestrune.com", "x.kestrune.com:8443", ".kestrune.com",
          "a..kestrune.com", "x.kestrune.com.", "127.0.0.1"})
        EXPECT_FALSE(IsServerAllowed(host)) << host;

    // The local user's own list, per-user store whoever runs the console.
    orvandel::Settings::Global::Set("server_host_allow", " 127.0.0.1 , Support.Example.org,", false);
    EXPECT_TRUE(IsServerAllowed("127.0.0.1"));
    EXPECT_TRUE(IsServerAllowed("support.example.org"));
    EXPECT_FALSE(IsServerAllowed("example.org"));
    EXPECT_FALSE(IsServerAllowed("x.support.example.org"));
    EXPECT_FALSE(IsServerAllowed("127.0.0.2"));
    // The system store's list does not count.
    orvandel::Settings::Global::Set("server_host_allow", "", false);
    orvandel::Settings::Global::Set("server_host_allow", "evil.com", true);
    EXPECT_FALSE(IsServerAllowed("evil.com"));
}

}  // namespace
