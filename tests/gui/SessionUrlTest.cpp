// Reading the session URL: query values, the checks an URL must pass, quotes of the command
// line, the start-up block's URL and the servers a URL may name.
#include <gtest/gtest.h>

#include <QStringList>

#include <pthread.h>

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
        {"kestrune://?token=%4", "token", "%4"},  // cut short at the end: kept
        {"kestrune://?token=%%41", "token", "%A"},
        {"kestrune://?token=a=b", "token", "a=b"},
        {"kestrune://?=x&token=y", "token", "y"},
        {"kestrune://?token", "token", ""},  // no '='
        {"&token=z", "token", "z"},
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

// Values are found by one scan of the URL: a value of any length costs no more than its size,
// and one longer than 8 KB makes the URL invalid, whichever key it belongs to.
TEST(SessionUrlTest, LongValuesAreReadAndThoseOver8KBRefused) {
    const std::string tail = "&request_id=R&client_id=5";
    const std::string limit(kMaxQueryValue, 'A');
    SessionUrl at = SessionUrl::Parse("kestrune://?token=" + limit + tail);
    EXPECT_TRUE(at.Valid());
    EXPECT_EQ(at.token, limit);
    const std::string cut = limit.substr(2);
    EXPECT_EQ(GetQueryParam("token=" + cut + "#x" + tail, "token"), cut + "#x");
    // Encoded, it is measured as it stands in the URL.
    std::string encoded;
    for (size_t i = 0; i < kMaxQueryValue / 3 + 1; ++i)
        encoded += "%41";
    EXPECT_FALSE(SessionUrl::Parse("kestrune://?token=" + encoded + tail).Valid());

    // 26,000 characters, as any web page may offer them in a link.
    const std::string huge(26000, 'A');
    for (const std::string& url :
         {"kestrune://?token=" + huge + tail, "token=" + huge + tail, "kestrune://?token=T" + tail + "&demo=" + huge,
          "kestrune://?token=T" + tail + "&server=" + huge, "kestrune://?token=T" + tail + "&quick=1" + huge,
          "kestrune://?token=" + std::string(kMaxQueryValue + 1, 'B') + tail}) {
        const SessionUrl s = SessionUrl::Parse(url);
        EXPECT_FALSE(s.Valid()) << url.substr(0, 40);
        EXPECT_TRUE(s.oversized) << url.substr(0, 40);
    }
    EXPECT_EQ(GetQueryParam("kestrune://?token=" + huge + tail, "token"), "");
    EXPECT_EQ(GetQueryParam("kestrune://?token=" + huge + tail, "client_id"), "5");
    // Keys that the console does not read may be as long as they like.
    EXPECT_TRUE(SessionUrl::Parse("kestrune://?token=T" + tail + "&other=" + huge).Valid());
}

// Reading an URL takes a stack of fixed depth, whatever its length: a 26,000-character link,
// which any web page may offer, is read on a thread with a small stack.
TEST(SessionUrlTest, LongUrlsAreReadWithASmallStack) {
    struct Work {
        std::string url;
        SessionUrl parsed;
        std::string client;
    } work;
    work.url = "kestrune://?token=" + std::string(26000, 'A') + "&request_id=R&client_id=5";
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
    pthread_t thread;
    ASSERT_EQ(pthread_create(
                  &thread, &attr,
                  [](void* arg) -> void* {
                      auto* w = static_cast<Work*>(arg);
                      w->parsed = SessionUrl::Parse(w->url);
                      w->client = GetQueryParam(w->url, "client_id");
                      return nullptr;
                  },
                  &work),
              0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    EXPECT_FALSE(work.parsed.Valid());
    EXPECT_EQ(work.client, "5");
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
    // A bare query's token runs to the next '&', a '#' included.
    EXPECT_EQ(MaskToken("token=SECRET#x"), "token=***");
    EXPECT_EQ(MaskToken("token=SEC#RET&client_id=5"), "token=***&client_id=5");
    EXPECT_EQ(MaskToken("kestrune://?token=S#frag&x=1"), "kestrune://?token=***&x=1");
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
