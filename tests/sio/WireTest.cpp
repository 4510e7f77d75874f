// Packet reading and writing, URL parsing and message conversion, without a server.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <json/reader.h>

#include "protocols/sio/Message.h"
#include "protocols/sio/Packet.h"
#include "protocols/sio/Transport.h"

namespace {

using sio::message;

// The text "null" gives a null value, which is also what decode leaves for a packet without
// payload. The tables can therefore describe each payload as JSON text.
Json::Value ParseJson(const std::string& text) {
    Json::Value v;
    Json::CharReaderBuilder b;
    std::unique_ptr<Json::CharReader> reader(b.newCharReader());
    std::string errors;
    reader->parse(text.data(), text.data() + text.size(), &v, &errors);
    return v;
}
using sio::wire::packet_type;

// A packet text and the fields it must be read into. An id of -1 stands for a packet without one,
// and "/" is the namespace when the text names none.
struct GoodPacket {
    const char* text;
    packet_type type;
    const char* nsp;
    int64_t id;
    int attachments;
    const char* data;  // JSON of the payload, "null" when absent
};

// Digits after the type are an id unless a dash follows. "212[..." is type 2 with id 12, while
// "52-[..." is type 5 with two attachments. A namespace runs up to its comma, so "2/admin,7[..."
// has namespace /admin and id 7.
TEST(SioWire, ReadsWellFormedPackets) {
    const GoodPacket cases[] = {
        {"0", packet_type::connect, "/", -1, 0, "null"},
        {"0{\"sid\":\"abc\"}", packet_type::connect, "/", -1, 0, "{\"sid\":\"abc\"}"},
        {"1", packet_type::disconnect, "/", -1, 0, "null"},
        {"2[\"ev\",{\"a\":1}]", packet_type::event, "/", -1, 0, "[\"ev\",{\"a\":1}]"},
        {"212[\"ev\"]", packet_type::event, "/", 12, 0, "[\"ev\"]"},
        {"2/admin,7[\"ev\"]", packet_type::event, "/admin", 7, 0, "[\"ev\"]"},
        {"31[]", packet_type::ack, "/", 1, 0, "[]"},
        {"4{\"message\":\"no\"}", packet_type::connect_error, "/", -1, 0, "{\"message\":\"no\"}"},
        {"52-[\"ev\",{\"_placeholder\":true,\"num\":1}]", packet_type::binary_event, "/", -1, 2,
         "[\"ev\",{\"_placeholder\":true,\"num\":1}]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        sio::wire::packet p;
        std::string error;
        ASSERT_TRUE(sio::wire::decode(c.text, p, error)) << error;
        EXPECT_EQ(p.type, c.type);
        EXPECT_EQ(p.nsp, c.nsp);
        EXPECT_EQ(p.id, c.id);
        EXPECT_EQ(p.attachments, c.attachments);
        // Compared as parsed values, so spacing and the order of keys do not matter.
        EXPECT_EQ(p.data, ParseJson(c.data));
    }
}

TEST(SioWire, RefusesMalformedPackets) {
    const char* cases[] = {
        "",                                          // nothing
        "7[\"ev\"]",                                 // unknown type
        "2",                                         // event without payload
        "2{}",                                       // event payload not an array
        "2[]",                                       // event without a name
        "2[1]",                                      // name not a string
        "2[\"ev\"",                                  // broken JSON
        "2[\"ev\"] x",                               // trailing garbage
        "3[]",                                       // acknowledgement without an id
        "0[1]",                                      // connect payload not an object
        "5[\"ev\"]",                                 // binary event without attachment count
        "5-[\"ev\"]",                                // empty attachment count
        "5257-[\"ev\"]",                             // too many attachments
        "512345-[\"ev\"]",                           // count longer than any allowed
        "21234567890123456789[\"ev\"]",              // acknowledgement id beyond 64 bits
    };
    // Only the refusal is checked, not the wording of error, so messages can be changed freely. In
    // the table "5257-" is type 5 with a count of 257, and "512345-" is type 5 with a count of
    // 12345.
    for (const char* text : cases) {
        sio::wire::packet p;
        std::string error;
        EXPECT_FALSE(sio::wire::decode(text, p, error)) << text;
    }
}

TEST(SioWire, DeeplyNestedTextsAreRefusedWithoutThrowing) {
    // Far deeper than JsonCpp's reader allows by default. It answers such depth with an exception
    // rather than a failed parse, so decode and parse_open have to turn that into a refusal.
    const std::string deep = std::string(5000, '[') + std::string(5000, ']');
    const std::string cases[] = {
        "2[\"x\"," + deep + "]",
        "2[\"x\",{\"a\":" + deep + "}]",
        "51-[\"x\"," + deep + "]",
        "0" + deep,
    };
    for (const auto& text : cases) {
        SCOPED_TRACE(text.substr(0, 12));
        sio::wire::packet p;
        std::string error;
        // Starts as true, so a call that throws leaves it true and fails the second check as well.
        bool ok = true;
        EXPECT_NO_THROW(ok = sio::wire::decode(text, p, error));
        EXPECT_FALSE(ok);
    }
    sio::wire::open_info info;
    std::string error;
    bool ok = true;
    // The open packet is read by a function of its own, which needs the same protection as decode.
    EXPECT_NO_THROW(ok = sio::wire::parse_open("{\"sid\":" + deep + "}", info, error));
    EXPECT_FALSE(ok);
}

TEST(SioWire, EmittedTextsAreMadeValidUtf8) {
    // U+FFFD, the replacement character, in UTF-8.
    const std::string r = "\xef\xbf\xbd";
    // A sequence that begins well but is cut short gives one replacement: e2 82 becomes a single
    // r. When the second byte is not allowed after the first, each byte is replaced by itself, so
    // e0 80 af becomes three. The zero byte is valid and stays, which is why that case gives its
    // length.
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain \xc3\xa9 \xf0\x9f\x98\x80", "plain \xc3\xa9 \xf0\x9f\x98\x80"},
        {"a\xff", "a" + r},
        {"\xc3", r},                          // cut sequence
        {"\xc0\xaf", r + r},                  // overlong
        {"\xe0\x80\xaf", r + r + r},          // overlong
        {"\xed\xa0\x80x", r + r + r + "x"},   // surrogate
        {"\xf4\x90\x80\x80", r + r + r + r},  // past U+10FFFF
        {"\xe2\x82", r},                      // cut three-byte sequence
        {"\xe2\x82\xac", "\xe2\x82\xac"},
        {std::string("nul\0in", 6), std::string("nul\0in", 6)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(sio::wire::valid_utf8(c.in), c.out);
    }
    // Names, keys and values of what is emitted.
    std::vector<std::string> binaries;
    const auto arg = message::make_object({{"k\xff", message::make_array({message::make_string("v\xc3")})}});
    EXPECT_EQ(sio::wire::encode(packet_type::event, "/", -1, "e\xfe", {arg}, binaries),
              "2[\"e" + r + "\",{\"k" + r + "\":[\"v" + r + "\"]}]");
}

TEST(SioWire, EventsCarryBinariesAsNumberedPlaceholders) {
    // Binaries at two depths, to show that the numbering runs through the whole argument: "a" gets
    // 0 and the one inside the array gets 1. JSON has no NaN, so that value is written as null.
    auto obj = message::make_object({{"a", message::make_binary(std::string("\x00\x01", 2))},
                                     {"b", message::make_array({message::make_binary("xyz")})},
                                     {"nan", message::make_double(std::nan(""))}});
    std::vector<std::string> binaries;
    const std::string text = sio::wire::encode(packet_type::event, "/", -1, "up", {obj}, binaries);
    EXPECT_EQ(text,
              "52-[\"up\",{\"a\":{\"_placeholder\":true,\"num\":0},\"b\":[{\"_placeholder\":true,\"num\":1}],"
              "\"nan\":null}]");
    // The bytes leave the text and are collected here, with each one's position equal to the num
    // of its placeholder. The "52-" in front states that there are two.
    ASSERT_EQ(binaries.size(), 2u);
    EXPECT_EQ(binaries[0], std::string("\x00\x01", 2));
    EXPECT_EQ(binaries[1], "xyz");

    // Read back, the placeholders resolve to the same bytes.
    sio::wire::packet p;
    std::string error;
    ASSERT_TRUE(sio::wire::decode(text, p, error));
    message::ptr payload;
    ASSERT_TRUE(sio::wire::resolve(p.data, binaries, payload));
    // The payload is the whole array, name included, so index 0 is "up" and index 1 the first
    // argument.
    auto back = payload->get_vector().at(1);
    EXPECT_EQ(back->find("a")->get_binary(), std::string("\x00\x01", 2));
    EXPECT_EQ(back->find("b")->get_vector().at(0)->get_flag(), message::flag_binary);

    // A placeholder naming a missing attachment is refused, not read out of bounds.
    binaries.pop_back();
    EXPECT_FALSE(sio::wire::resolve(p.data, binaries, payload));

    // Numbers that are no attachment index, however large or odd, are refused too.
    for (const char* num : {"-1", "1.5", "1e19", "1.0e300", "11529215046068469759", "-9223372036854775808",
                            "\"0\"", "true", "null"}) {
        SCOPED_TRACE(num);
        const std::string text = std::string("51-[\"ev\",{\"_placeholder\":true,\"num\":") + num + "}]";
        // decode accepts each of these, since it does not look into placeholders. The refusal is
        // left to resolve, which knows the attachments.
        ASSERT_TRUE(sio::wire::decode(text, p, error)) << error;
        bool ok = true;
        // There is one attachment, so 0 is the only valid index. Numbers outside the range of an
        // integer must be refused before they are converted, and strings, true and null must not
        // be taken for 0.
        EXPECT_NO_THROW(ok = sio::wire::resolve(p.data, {"x"}, payload));
        EXPECT_FALSE(ok);
    }
    // JSON does not tell 0.0 from 0, so a whole number written with a fraction part is still a
    // valid index.
    ASSERT_TRUE(sio::wire::decode("51-[\"ev\",{\"_placeholder\":true,\"num\":0.0}]", p, error));
    ASSERT_TRUE(sio::wire::resolve(p.data, {"x"}, payload));
    EXPECT_EQ(payload->get_vector().at(1)->get_binary(), "x");
}

TEST(SioWire, WritesAcknowledgementsAndNamespacePackets) {
    std::vector<std::string> binaries;
    // An acknowledgement has no event name: type 3, id 5 and an empty argument list make "35[]".
    EXPECT_EQ(sio::wire::encode(packet_type::ack, "/", 5, "", {}, binaries), "35[]");
    EXPECT_EQ(sio::wire::encode(packet_type::event, "/", -1, "ev", {}, binaries), "2[\"ev\"]");
    EXPECT_EQ(sio::wire::encode_connect("/"), "0");
    // An empty namespace counts as the default one, which is not written out. Any other is closed
    // by a comma, as in "0/admin,".
    EXPECT_EQ(sio::wire::encode_connect(""), "0");
    EXPECT_EQ(sio::wire::encode_disconnect("/"), "1");
    EXPECT_EQ(sio::wire::encode_connect("/admin"), "0/admin,");
    EXPECT_TRUE(binaries.empty());
}

TEST(SioWire, OpenPacketNeedsSessionAndSaneIntervals) {
    // What is needed is a sid and two intervals that are numbers above zero and not absurdly
    // large. A string is refused even when it holds digits, while 2.5e4 is accepted, being the
    // whole number 25000.
    struct Case {
        const char* json;
        bool ok;
    } cases[] = {
        {"{\"sid\":\"s\",\"upgrades\":[],\"pingInterval\":25000,\"pingTimeout\":20000,\"maxPayload\":1000000}", true},
        {"{\"pingInterval\":25000,\"pingTimeout\":20000}", false},
        {"{\"sid\":\"s\",\"pingInterval\":0,\"pingTimeout\":20000}", false},
        {"{\"sid\":\"s\",\"pingInterval\":25000,\"pingTimeout\":-1}", false},
        {"{\"sid\":\"s\",\"pingInterval\":\"25000\",\"pingTimeout\":20000}", false},
        {"{\"sid\":\"s\",\"pingInterval\":99999999999,\"pingTimeout\":20000}", false},
        {"{\"sid\":\"s\",\"pingInterval\":1e19,\"pingTimeout\":20000}", false},
        {"{\"sid\":\"s\",\"pingInterval\":25000,\"pingTimeout\":18446744073709551615}", false},
        {"{\"sid\":\"s\",\"pingInterval\":2.5e4,\"pingTimeout\":20000}", true},
        {"[]", false},
        {"not json", false},
    };
    for (const auto& c : cases) {
        sio::wire::open_info info;
        std::string error;
        // Starts as the opposite of what is expected, so a call that throws cannot pass for the
        // right answer.
        bool ok = !c.ok;
        EXPECT_NO_THROW(ok = sio::wire::parse_open(c.json, info, error)) << c.json;
        EXPECT_EQ(ok, c.ok) << c.json;
    }
    sio::wire::open_info info;
    std::string error;
    ASSERT_TRUE(sio::wire::parse_open("{\"sid\":\"s\",\"pingInterval\":1000,\"pingTimeout\":500}", info, error));
    EXPECT_EQ(info.sid, "s");
    EXPECT_EQ(info.ping_interval_ms, 1000);
    EXPECT_EQ(info.ping_timeout_ms, 500);
}

TEST(SioWire, ParsesOnlyHttpsUrlsWithAHostAndAValidPort) {
    // A missing port becomes 443, and both a missing path and a bare "/" become "/socket.io/". The
    // scheme may be in capitals, the host keeps its case, and the brackets of an IPv6 address are
    // taken off. A space or line break is refused anywhere, as is a user name before the host.
    struct Case {
        const char* url;
        bool ok;
        const char* host;
        const char* port;
        const char* path;
    } cases[] = {
        {"https://chat.example.com:8443/chat/socket.io/", true, "chat.example.com", "8443", "/chat/socket.io/"},
        {"https://example.com:443/ws/socket.io/", true, "example.com", "443", "/ws/socket.io/"},
        {"https://example.com", true, "example.com", "443", "/socket.io/"},
        {"HTTPS://Example.com/", true, "Example.com", "443", "/socket.io/"},
        {"https://[::1]:9000/x/", true, "::1", "9000", "/x/"},
        {"http://example.com/", false, "", "", ""},
        {"wss://example.com/", false, "", "", ""},
        {"https://", false, "", "", ""},
        {"https://:443/", false, "", "", ""},
        {"https://example.com:0/", false, "", "", ""},
        {"https://example.com:65536/", false, "", "", ""},
        {"https://example.com:44x/", false, "", "", ""},
        {"https://user@example.com/", false, "", "", ""},
        {"https://[::1/", false, "", "", ""},
        {"https://exa mple.com/", false, "", "", ""},
        {"https://example.com/a\r\nb", false, "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        sio::endpoint e;
        // The fields are compared for accepted URLs only; after a refusal the test says nothing
        // about what e holds.
        ASSERT_EQ(sio::endpoint::parse(c.url, e), c.ok);
        if (!c.ok)
            continue;
        EXPECT_EQ(e.host, c.host);
        EXPECT_EQ(e.port, c.port);
        EXPECT_EQ(e.path, c.path);
    }
}

TEST(SioMessage, GettersOfAnotherKindGiveNeutralValues) {
    // Asking a message for another kind gives zero, false, an empty text or an empty container.
    // Handlers can thus read data from the server without checking its kind first.
    auto s = message::make_string("text");
    EXPECT_EQ(s->get_int(), 0);
    EXPECT_EQ(s->get_double(), 0.0);
    EXPECT_FALSE(s->get_bool());
    EXPECT_TRUE(s->get_map().empty());
    EXPECT_TRUE(s->get_vector().empty());
    EXPECT_EQ(s->find("x"), nullptr);
    EXPECT_EQ(message::make_int(5)->get_string(), "");
    // Writing into the neutral container of one message leaves every other message alone.
    s->get_map()["k"] = message::make_null();
    // If one shared empty map served all messages, the key written above would show up here.
    EXPECT_TRUE(message::make_string("other")->get_map().empty());
}

TEST(SioMessage, ConvertsFromAndToJson) {
    // i is -(2^53 + 1), which a double would round, and big is 2^64 - 1, the largest unsigned
    // 64-bit number.
    Json::Value v = ParseJson(
        "{\"i\":-9007199254740993,\"big\":18446744073709551615,\"d\":2.5,\"s\":\"t\",\"b\":true,"
        "\"n\":null,\"a\":[1,\"x\"]}");
    auto m = sio::from_json(v);
    ASSERT_EQ(m->get_flag(), message::flag_object);
    EXPECT_EQ(m->find("i")->get_flag(), message::flag_integer);
    EXPECT_EQ(m->find("i")->get_int(), -9007199254740993LL);
    // Beyond a signed 64-bit integer: kept as a number rather than wrapped to a negative one.
    EXPECT_EQ(m->find("big")->get_flag(), message::flag_double);
    // A double cannot hold 2^64 - 1 and rounds it to 2^64. The literal is rounded in the same way,
    // so the two agree.
    EXPECT_DOUBLE_EQ(m->find("big")->get_double(), 18446744073709551615.0);
    EXPECT_EQ(m->find("d")->get_flag(), message::flag_double);
    EXPECT_EQ(m->find("s")->get_string(), "t");
    EXPECT_TRUE(m->find("b")->get_bool());
    EXPECT_EQ(m->find("n")->get_flag(), message::flag_null);
    EXPECT_EQ(m->find("a")->get_vector().at(1)->get_string(), "x");

    Json::Value back = sio::to_json(m);
    EXPECT_EQ(back["i"].asInt64(), -9007199254740993LL);
    EXPECT_EQ(back["a"], v["a"]);
    // Plain JSON has no form for bytes, so a binary becomes null here; encode is what carries it
    // as an attachment.
    EXPECT_TRUE(sio::to_json(message::make_binary("x")).isNull());
    EXPECT_TRUE(sio::to_json(nullptr).isNull());
}

}  // namespace
