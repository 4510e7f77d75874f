// The hub command protocol: requests, replies by tag, commands and listeners, against the
// test hub through the hub link.
#include <arpa/inet.h>

#include <ctime>
#include <functional>
#include <map>

#include "hubmodule/ConnectionsImpl.h"
#include "hubmodule/NodeInfo.h"
#include "hubmodule/ProtocolImpl.h"
#include "tests/hubmodule/HubFixture.h"

using namespace kstest;

namespace {

// Gives a value as the text the test hub writes, so that messages compare as strings. Members come
// out sorted by name, which is why the expected texts have "_" before "_e" before "_t".
std::string Compact(const Json::Value& v) {
    return TestHub::Write(v);
}

// When this program started: the protocol's tags carry the time it was first used.
const long long kProgramStart = std::time(nullptr);

// The tag prefix "hub-" H "-" T, with T taken from the frame (checked against the clock).
std::string TagPrefixOf(const std::string& tag) {
    // Cuts at the last '-', so "hub-H-T-12" becomes "hub-H-T" and the running number is left off.
    return tag.substr(0, tag.rfind('-'));
}

class ProtocolTest : public HubLinkTest {
protected:
    // Waits for the reply the hub gets to a command with tag, or for nothing (empty).
    std::vector<Json::Value> FramesWithTag(const std::string& tag) {
        // Looks at one snapshot and does not wait itself; Settle calls it repeatedly until a frame
        // turns up. Frames come in the order of the connections and, within one, as the hub lists
        // them.
        std::vector<Json::Value> out;
        for (const TestHub::Connection& c : hub_->Snapshot().connections)
            for (const std::string& f : c.frames) {
                Json::Value v = ParseJson(f);
                // The types are checked first because JsonCpp throws when asString is called on an
                // object or array.
                if (v.isObject() && v["_t"].isString() && v["_t"].asString() == tag)
                    out.push_back(v);
            }
        return out;
    }
    // Sends a command whose reply is certain ("error" from a chan_accept nothing can take)
    // and waits for it: every message the hub sent before it has been handled.
    void Settle(const std::string& tag) {
        // The tag has to be new within the test: an earlier reply with the same tag would end the
        // wait before this command was handled.
        hub_->Send(Members({{"_", "chan_accept"}, {"_t", tag}, {"chid", "1"}, {"peer_nid", "2"}}));
        ASSERT_TRUE(Eventually([&] { return !FramesWithTag(tag).empty(); }, 5000)) << tag;
    }
    // Frames of all connections in one list. A test can note its size, act, and then compare just
    // what was added behind that point.
    std::vector<std::string> AllFrames() {
        std::vector<std::string> out;
        for (const TestHub::Connection& c : hub_->Snapshot().connections)
            out.insert(out.end(), c.frames.begin(), c.frames.end());
        return out;
    }
};

}  // namespace

// The match is exact, so another case, a leading space or a second zero turns a success into an
// error. "ack" is an error here as well, which decides how an "ack" to a hello ends in the last
// test.
TEST(IsError, OnlyEmptyZeroAndOkAreSuccess) {
    const std::pair<const char*, bool> cases[] = {{"", false},   {"0", false},      {"ok", false},
                                                  {"OK", true},  {"ack", true},     {"error", true},
                                                  {" ok", true}, {"hub/dup", true}, {"00", true}};
    for (const auto& c : cases)
        EXPECT_EQ(is_error(c.first), c.second) << "'" << c.first << "'";
}

// The parameter is as_client: false logs in as "operator", true as "client".
class ProtocolLoginTest : public ProtocolTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ProtocolLoginTest, HelloThenLoginWithTokenAndSystemFacts) {
    const bool as_client = GetParam();
    long long before = std::time(nullptr);
    // The protocol is process-wide: its tags go on from where earlier tests left them.
    const std::string unused = Protocol::instance().impl().make_tid();
    // make_tid uses up one number itself. If it returned a tag ending in 7, next is 8: the hello
    // must carry 8 and the login 9.
    const unsigned long long next = std::stoull(unused.substr(unused.rfind('-') + 1)) + 1;
    ASSERT_TRUE(Hub::instance().login("tok-1", as_client));
    ASSERT_TRUE(hub_->WaitFor([](const TestHub::State& s) { return s.FramesOf("login") >= 1; }, 5000));
    std::vector<std::string> frames = hub_->Snapshot().connections.at(0).frames;

    Json::Value hello = ParseJson(frames.at(0));
    std::string tag = hello["_t"].asString();
    std::string prefix = TagPrefixOf(tag);
    // The value of std::hash depends on the standard library in use, so it is computed here and
    // not written down.
    std::string hash = std::to_string(std::hash<std::string>()(orvandel::Platform::GetSystemHID()));
    ASSERT_EQ(prefix.rfind("hub-" + hash + "-", 0), 0u) << tag;
    // The running number is already off the prefix, so what follows its last '-' is the time T.
    long long built = std::stoll(prefix.substr(prefix.rfind('-') + 1));
    // Built when the protocol was first used: after this program started, not after the login.
    EXPECT_GE(built, kProgramStart - 5);
    EXPECT_LE(built, before + 5);
    // Compared as text, which also fixes the empty "supported" list, "ver" 6 and the absence of
    // any further member.
    EXPECT_EQ(frames.at(0), "{\"_\":\"hello\",\"_t\":\"" + prefix + "-" + std::to_string(next) +
                                "\",\"supported\":[],\"ver\":6}");

    // Filled from the Platform calls so that the test holds on any machine. Compact sorts the
    // names, so the order of these lines does not matter.
    Json::Value login(Json::objectValue);
    login["_"] = "login";
    login["_t"] = prefix + "-" + std::to_string(next + 1);
    login["key"] = "tok-1";
    login["hid"] = orvandel::Platform::GetSystemHID();
    login["kind"] = as_client ? "client" : "operator";
    login["name"] = orvandel::Platform::GetHostName();
    login["lang"] = "en";
    login["build"] = "";
    login["system"]["os"] = orvandel::Platform::GetOSName();
    login["system"]["vnum"] = orvandel::Platform::GetKernelVersion();
    login["system"]["ver"] = orvandel::Platform::GetOSVersion();
    login["system"]["arch"] = "x64";
    login["system"]["metal"] = orvandel::Platform::GetVirtualization();
    EXPECT_EQ(frames.at(1), Compact(login));
}

INSTANTIATE_TEST_SUITE_P(Kinds, ProtocolLoginTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Client" : "Operator";
                         });

// One attempt to log in against a hub that answers the hello and the login with the given codes. A
// refused hello or an empty token ends the attempt before a login is sent; in that case loginCode
// is not used.
struct RefusalCase {
    const char* name;
    const char* token;
    const char* helloCode;  // "_e" of the hello reply
    const char* loginCode;  // "_e" of the login reply
    const char* heard;      // the one code the login listeners hear
    bool loginSent;
    bool staysOpen;  // the link keeps the WebSocket open (else it closes it)
};

class ProtocolRefusalTest : public ProtocolTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(ProtocolRefusalTest, ListenersHearTheOutcomeOnce) {
    const RefusalCase& c = GetParam();
    hub_->On("hello", [c](const Json::Value& req) {
        return TestHub::Replies{TestHub::ReplyTo(req, Members({{"_e", c.helloCode}}))};
    });
    hub_->On("login", [c](const Json::Value& req) {
        return TestHub::Replies{TestHub::ReplyTo(req, Members({{"_e", c.loginCode}}))};
    });
    // Closed before subscribing, so that the end of an earlier link is not among the calls counted
    // below.
    Hub::instance().close();
    Protocol::instance().subscribe_login(logins_.Listener());
    ASSERT_TRUE(Hub::instance().login(c.token, false));
    ASSERT_TRUE(logins_.WaitCount(1, 5000));

    // Returns early when the link closes the connection. For rows that stay open the whole wait
    // passes, which also gives an unwanted second call to the listener time to arrive.
    bool ended = hub_->WaitFor([](const TestHub::State& s) { return s.connections.at(0).ended; }, 1500);
    EXPECT_EQ(ended, !c.staysOpen);
    if (ended) {
        // 1000 is the WebSocket code for a normal closure.
        EXPECT_EQ(hub_->Snapshot().connections.at(0).closeCode, 1000);
    }
    std::vector<std::pair<std::string, std::string>> calls = logins_.Calls();
    // The outcome must be told once, not once for the reply and again for the closing. The second
    // argument is empty because no login succeeded and there is no node id to tell.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].first, c.heard);
    EXPECT_EQ(calls[0].second, "");
    EXPECT_EQ(hub_->Snapshot().FramesOf("login"), c.loginSent ? 1u : 0u);
}

// The hello succeeds with "ok", "0" and "" in turn, the three codes that is_error takes as
// success. "hub/dup" and "hub/dejavu" are told like other refusals but leave the WebSocket open.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, ProtocolRefusalTest,
    ::testing::Values(RefusalCase{"LoginRefused", "t", "ok", "hub/invalid_token", "hub/invalid_token", true,
                                  false},
                      RefusalCase{"LoginError", "t", "0", "error", "error", true, false},
                      RefusalCase{"LoginDuplicate", "t", "ok", "hub/dup", "hub/dup", true, true},
                      RefusalCase{"LoginDejavu", "t", "", "hub/dejavu", "hub/dejavu", true, true},
                      RefusalCase{"HelloRefused", "t", "hub/version", "ok", "hub/version", false, false},
                      RefusalCase{"NoToken", "", "ok", "ok", "no_token", false, false}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

TEST_F(ProtocolTest, SuccessfulLoginReportsNodeIdAndSendsTheFullNodeInformation) {
    Hub::instance().close();
    Protocol::instance().subscribe_login(logins_.Listener());
    AcceptLogins();
    LoginAndWaitOpen();
    ASSERT_TRUE(logins_.WaitCount(1, 5000));
    // On success the second argument carries the node id, here "42", where the refusals above
    // leave it empty.
    EXPECT_EQ(logins_.Calls().at(0), std::make_pair(std::string("ok"), std::string("42")));
    ASSERT_TRUE(hub_->WaitFor([](const TestHub::State& s) { return s.FramesOf("node_info") >= 1; }, 5000));

    Json::Value info = hub_->Snapshot().MessagesOf("node_info").at(0);
    // The tag differs from run to run, so it is taken out before the comparison.
    info.removeMember("_t");
    Json::Value expected =
        ParseJson(R"({"_":"node_info","info":{"diff":false,"node":{"addr":{},"udp":false}}})");
    // "quic" when the login opened a QUIC listener.
    expected["info"]["node"]["func"] =
        nodeinfo::Functions(Connections::table()->has_quic_listener(), orvandel::Platform::IsElevated(), 2);
    EXPECT_EQ(Compact(info), Compact(expected));
}

TEST_F(ProtocolTest, NodeInformationDifferences) {
    LoginAndWaitOpen();
    orvandel::USB::Notifications::DeviceMap none;
    Protocol::instance().send_udp(true);
    // Two empty device maps still send a message, with an empty "devs" object.
    Protocol::instance().send_devs(none, none);
    // The mask picks the members: 3 = 1 | 2 fills both "direct" and "quic", while 2 in the next
    // call fills "quic" alone. Each member maps the peer's id to the flag.
    Protocol::instance().send_reachability("77", 3, false);
    Protocol::instance().send_reachability("78", 2, true);
    ASSERT_TRUE(hub_->WaitFor([](const TestHub::State& s) { return s.FramesOf("node_info") >= 4; }, 5000));
    std::vector<std::string> nodes;
    for (Json::Value v : hub_->Snapshot().MessagesOf("node_info")) {
        EXPECT_TRUE(v["info"]["diff"].asBool());
        nodes.push_back(Compact(v["info"]["node"]));
    }
    EXPECT_EQ(nodes, (std::vector<std::string>{R"({"udp":true})", R"({"devs":{}})",
                                               R"({"direct":{"77":false},"quic":{"77":false}})",
                                               R"({"quic":{"78":true}})"}));
}

TEST(NodeInfo, LocalAndMappedAddresses) {
    using boost::asio::ip::make_address;
    using boost::asio::ip::make_address_v4;
    orvandel::Net::Info::Interface eth;
    eth.mac = "aa-bb-cc-dd-ee-01";
    // Usable, loopback and unspecified addresses of both families on one interface, so that a
    // single case shows which of them are left out.
    eth.addresses = {make_address("127.0.0.1"), make_address("192.168.1.5"), make_address("0.0.0.0"),
                     make_address("::1"),       make_address("2001:db8::5"), make_address("::")};
    // The gateway is held in network byte order while to_uint() gives host order, hence htonl here
    // and for the external addresses below.
    eth.gateway = htonl(make_address_v4("192.168.1.1").to_uint());
    eth.gateway_mac = "aa-bb-cc-dd-ee-ff";
    orvandel::Net::Info::Interface linkLocal;
    linkLocal.mac = "aa-bb-cc-dd-ee-02";
    boost::asio::ip::address_v6 ll = boost::asio::ip::make_address_v6("fe80::1");
    // The zone must appear inside the brackets, as "%4242" before the closing one.
    ll.scope_id(4242);
    linkLocal.addresses = {ll};
    orvandel::Net::Info::Interface gone;
    gone.mac = "aa-bb-cc-dd-ee-03";
    gone.addresses = {make_address("127.0.0.1"), make_address("10.0.0.9"), make_address("0.0.0.0")};

    struct Case {
        const char* name;
        orvandel::Net::Info::Interfaces added, removed;
        std::string port;
        const char* expected;
    } cases[] = {
        {"AddedSkipsUnspecifiedAndLoopback",
         {eth},
         {},
         "5000",
         R"({"192.168.1.5:5000":{"gate":"192.168.1.1","gmac":"aa-bb-cc-dd-ee-ff"},)"
         R"("[2001:db8::5]:5000":{"gate":"192.168.1.1","gmac":"aa-bb-cc-dd-ee-ff"}})"},
        {"LinkLocalCarriesItsZone",
         {linkLocal},
         {},
         "5000",
         R"({"[fe80::1%4242]:5000":{"gate":"0.0.0.0","gmac":"00-00-00-00-00-00"}})"},
        {"RemovedReportsLoopbackToo", {}, {gone}, "5000", R"({"10.0.0.9:5000":null,"127.0.0.1:5000":null})"},
        {"NoPortNoAddresses", {eth}, {gone}, "", "{}"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Compact(nodeinfo::LocalAddresses(c.added, c.removed, c.port)), c.expected) << c.name;

    orvandel::Net::NATT::MappedEndpoint mapped, unknown, dropped;
    mapped.ext_ip = htonl(make_address_v4("192.168.1.5").to_uint());
    mapped.ext_port = 5000;
    unknown.ext_port = 6000;
    dropped.ext_ip = htonl(make_address_v4("203.0.113.7").to_uint());
    dropped.ext_port = 7000;
    // A mapping with the key of a local address replaces it in the full report.
    Json::Value addr = nodeinfo::LocalAddresses({eth}, {}, "5000");
    nodeinfo::AddMapped(addr, {mapped, unknown}, {dropped});
    EXPECT_EQ(Compact(addr["192.168.1.5:5000"]), "{}");
    EXPECT_FALSE(addr.isMember("0.0.0.0:6000"));
    // Membership is checked first, because operator[] on a missing name gives null as well and
    // isNull alone would prove nothing.
    EXPECT_TRUE(addr.isMember("203.0.113.7:7000") && addr["203.0.113.7:7000"].isNull());
}

TEST(NodeInfo, FunctionsInTheirOrder) {
    // The last argument chooses the system name: 2 gives "linux", 0 gives "win", and 9 gives none.
    // "quic" and "root" follow the two flags and come before it.
    EXPECT_EQ(Compact(nodeinfo::Functions(true, true, 2)), R"(["quic","root","linux"])");
    EXPECT_EQ(Compact(nodeinfo::Functions(false, false, 2)), R"(["linux"])");
    EXPECT_EQ(Compact(nodeinfo::Functions(true, false, 0)), R"(["quic","win"])");
    EXPECT_EQ(Compact(nodeinfo::Functions(false, false, 9)), "[]");
}

TEST_F(ProtocolTest, RepliesMatchByTagInAnyOrderAndUnknownTagsAreIgnored) {
    // The hub holds its replies to both hellos.
    hub_->On("hello", [](const Json::Value&) { return TestHub::Replies{}; });
    Hub::instance().close();
    Protocol::instance().subscribe_login(logins_.Listener());
    LoginAndWaitOpen();
    // The login has already sent one hello, so this second one on the same link leaves two
    // requests open at once.
    ASSERT_TRUE(Protocol::instance().hello("tok", false));
    ASSERT_TRUE(hub_->WaitFor([](const TestHub::State& s) { return s.FramesOf("hello") >= 2; }, 5000));
    std::vector<Json::Value> hellos = hub_->Snapshot().MessagesOf("hello");

    // "hub/dup" and "hub/dejavu" leave the link as it is, so the codes show which reply went where.
    hub_->Send(TestHub::ReplyTo(hellos[1], Members({{"_e", "hub/dejavu"}})));
    hub_->Send(TestHub::ReplyTo(hellos[0], Members({{"_e", "hub/dup"}})));
    hub_->Send(Members({{"_", "hello"}, {"_t", "hub-0-0-999"}, {"_e", "hub/other"}}));
    // The request behind hellos[0] ended with its reply above, so its tag is spent and this one
    // matches nothing.
    hub_->Send(TestHub::ReplyTo(hellos[0], Members({{"_e", "hub/late"}})));
    Settle("settle-1");

    std::vector<std::pair<std::string, std::string>> calls = logins_.Calls();
    // The calls follow the order in which the hub answered, not the order in which the hellos were
    // sent.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].first, "hub/dejavu");
    EXPECT_EQ(calls[1].first, "hub/dup");
    // One for the tag that was never given out and one for the second reply to hellos[0]. A reply
    // without an open request is handled as a command, and hello is not one the hub may send.
    EXPECT_EQ(log_.Count("unknown command 'hello'"), 2u);
}

TEST_F(ProtocolTest, CommandsTheChannelManagerCannotTakeAreAnsweredAtOnce) {
    // A STUN server that does not resolve, without a name lookup: chan_udp_start fails at once.
    Setting("stun_addr", "127.0.0.1:no-port");
    LoginAndWaitOpen();
    // The replies give "chid" and "tid" back in the type they came in: "3" stays a string and 4 a
    // number. The two UDP commands fail with "hub/udp_error", the other refused ones with "error".
    struct Case {
        const char* command;
        std::vector<const char*> replies;  // in order; none: no reply
    } cases[] = {
        {R"({"_":"chan_accept","_t":"c1","chid":"3","peer_nid":"8"})",
         {R"({"_":"chan_accept","_e":"error","_t":"c1","chid":"3"})"}},
        {R"({"_":"chan_tcp","_t":"c2","chid":4,"peer_nid":"8","addr":[]})",
         {R"({"_":"chan_tcp","_e":"error","_t":"c2","chid":4})"}},
        {R"({"_":"chan_tcp","_t":"c3","chid":5,"peer_nid":"8","addr":"10.0.0.2:5000"})",
         {R"({"_":"chan_tcp","_e":"error","_t":"c3","chid":5})"}},
        {R"({"_":"chan_tunnel","_t":"c4","chid":6,"peer_nid":"8","tid":11,"addr":[]})",
         {R"({"_":"chan_tunnel","_e":"error","_t":"c4","chid":6,"tid":11})"}},
        // The channel manager's own "ack" always comes first.
        {R"({"_":"chan_udp_start","_t":"c5","chid":7,"peer_nid":"8"})",
         {R"({"_":"chan_udp_start","_e":"ack","_t":"c5","chid":7})",
          R"({"_":"chan_udp_start","_e":"hub/udp_error","_t":"c5","chid":7})"}},
        {R"({"_":"chan_udp","_t":"c6","chid":8,"addr":"198.51.100.2:4000"})",
         {R"({"_":"chan_udp","_e":"hub/udp_error","_t":"c6","chid":8})"}},
        {R"({"_":"chan_use","_t":"c7","gid":"g1","chid":"9","use":"rc","params":{"x":1}})",
         {R"({"_":"chan_use","_e":"error","_t":"c7","chid":"9"})"}},
        {R"({"_":"chan_stop","_t":"c8","chid":"10","st":"revoke"})",
         {R"({"_":"chan_stop","_e":"error","_t":"c8","chid":"10"})"}},
        {R"({"_":"hs_info","_t":"c9","info":{"nodes":{"8":{"st":"onl"}}}})", {}},
        {R"({"_":"mystery","_t":"c10"})", {}},
        // The hub's answer to our node information is no command.
        {R"({"_":"node_info","_t":"c11","_e":"ok"})", {}},
    };
    // Everything is sent first and settled once. After that a command without a reply is known to
    // be handled and silent, not merely still under way.
    for (const Case& c : cases)
        hub_->SendText(c.command);
    Settle("settle-1");
    for (const Case& c : cases) {
        Json::Value command = ParseJson(c.command);
        std::string tag = command["_t"].asString();
        std::vector<Json::Value> replies = FramesWithTag(tag);
        // The counts must agree before the loop, which uses one index for both lists.
        ASSERT_EQ(replies.size(), c.replies.size()) << tag;
        for (size_t i = 0; i < replies.size(); ++i)
            EXPECT_EQ(Compact(replies[i]), c.replies[i]);
    }
    EXPECT_EQ(log_.Count("unknown command 'mystery'"), 1u);
    // Unlike "mystery", a node_info reply that matches no open request is dropped without an entry
    // in the log.
    EXPECT_EQ(log_.Count("unknown command 'node_info'"), 0u) << log_.All();
}

TEST_F(ProtocolTest, RepliesBuiltForTheChannelManager) {
    LoginAndWaitOpen();
    // The login frame can arrive after the link is open. It has to be in before the frames are
    // counted, or it would be taken for the first reply.
    ASSERT_TRUE(hub_->WaitFor([](const TestHub::State& s) { return s.FramesOf("login") >= 1; }, 5000));
    size_t before = AllFrames().size();
    Protocol& p = Protocol::instance();
    // These calls take the channel id as text and send it as a number: "5" becomes 5, and "x7" in
    // the last call, which is no number, becomes 0.
    p.reply_chan_tcp_progress("5", "10.0.0.1:5000", "t1");
    p.reply_chan_tcp("5", "", "connect_error", "t2");
    // A tunnel id turns the reply into a chan_tunnel with "tid" 9, where the call before, with an
    // empty one, stays a chan_tcp. The empty tag leaves "_t" out altogether.
    p.reply_chan_tcp("5", "9", "ok", "");
    p.reply_chan_udp("6", "hub/udp_error", "t3");
    // With "ok" the address goes along, marked "ext". The next call gives the same address with an
    // error code, and there it is left out.
    p.reply_chan_udp_start("6", "203.0.113.4:5001", "ok", "t4");
    p.reply_chan_udp_start("6", "203.0.113.4:5001", "hub/udp_error", "t5");
    p.reply_chan_tcp("x7", "", "ok", "t6");
    const std::vector<std::string> expected = {
        R"({"_":"chan_tcp","_e":"ack","_t":"t1","addr":"10.0.0.1:5000","chid":5})",
        R"({"_":"chan_tcp","_e":"connect_error","_t":"t2","chid":5})",
        R"({"_":"chan_tunnel","_e":"ok","chid":5,"tid":9})",
        R"({"_":"chan_udp","_e":"hub/udp_error","_t":"t3","chid":6})",
        R"({"_":"chan_udp_start","_e":"ok","_t":"t4","addr":{"203.0.113.4:5001":"ext"},"chid":6})",
        R"({"_":"chan_udp_start","_e":"hub/udp_error","_t":"t5","chid":6})",
        R"({"_":"chan_tcp","_e":"ok","_t":"t6","chid":0})",
    };
    // Waits for at least the expected number of frames; the full comparison below then shows an
    // extra frame or a wrong order.
    ASSERT_TRUE(Eventually([&] { return AllFrames().size() >= before + expected.size(); }, 5000));
    std::vector<std::string> frames = AllFrames();
    EXPECT_EQ(std::vector<std::string>(frames.begin() + before, frames.end()), expected);
}

TEST_F(ProtocolTest, MalformedAndWronglyTypedMessagesAreSurvived) {
    // With its hello unanswered the link sends no login. A "login" frame at the end of the test
    // would therefore mean that a malformed message had been taken for a reply.
    hub_->On("hello", [](const Json::Value&) { return TestHub::Replies{}; });
    LoginAndWaitOpen();
    Json::Value hello = hub_->Snapshot().MessagesOf("hello").at(0);
    // The last text carries a key inside broken JSON, so that the log can be searched for it: a
    // parse failure must not copy the message there.
    const std::vector<std::string> unparsable = {"not json", "",
                                                 "{\"_\":", R"({"_":"login","key":"s3cr3t-key", broken)"};
    // Each refused message, and the one reply it gets: none where the envelope itself is
    // broken, otherwise its command's failure code, with its ids only where they are ids.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"[1,2,3]", ""},
        {"42", ""},
        {R"({"_":["chan_accept"],"_t":"m0"})", ""},
        {R"({"_":"chan_accept","_t":{"a":1}})", ""},
        {R"({"_":"chan_accept","_t":"m1","_e":[]})", ""},
        {R"({"_":"chan_accept","_t":"m2","chid":{"a":1},"peer_nid":"8"})",
         R"({"_":"chan_accept","_e":"error","_t":"m2"})"},
        {R"({"_":"chan_tcp","_t":"m3","chid":"1","peer_nid":"8","addr":[{"x":1}]})",
         R"({"_":"chan_tcp","_e":"error","_t":"m3","chid":"1"})"},
        {R"({"_":"chan_tunnel","_t":"m4","chid":"1","peer_nid":"8","tid":"2","addr":{"x":1}})",
         R"({"_":"chan_tunnel","_e":"error","_t":"m4","chid":"1","tid":"2"})"},
        {R"({"_":"chan_udp","_t":"m5","chid":"1","addr":[]})",
         R"({"_":"chan_udp","_e":"hub/udp_error","_t":"m5","chid":"1"})"},
        {R"({"_":"chan_use","_t":"m6","gid":[],"chid":"1","use":"rc"})",
         R"({"_":"chan_use","_e":"error","_t":"m6","chid":"1"})"},
        {R"({"_":"chan_stop","_t":"m7","chid":"1","st":{}})",
         R"({"_":"chan_stop","_e":"error","_t":"m7","chid":"1"})"},
        {R"({"_":"chan_stop","_t":"m8","chid":{"a":[1]}})", R"({"_":"chan_stop","_e":"error","_t":"m8"})"},
        {R"({"_":"chan_udp_start","_t":"m9","chid":5,"peer_nid":[]})",
         R"({"_":"chan_udp_start","_e":"hub/udp_error","_t":"m9","chid":5})"},
        {R"({"_":"hs_info","info":{"nodes":[1,2]}})", ""},
        {R"({"_":"hs_info","info":{"nodes":{"7":"text"}}})", ""},
    };
    for (const std::string& text : unparsable)
        hub_->SendText(text);
    for (const auto& c : refused)
        hub_->SendText(c.first);
    Settle("settle-1");

    // One entry for each text of either kind, so the two counts together show that no message was
    // passed over or logged under the wrong heading.
    EXPECT_EQ(log_.Count("failed to parse message"), unparsable.size());
    EXPECT_FALSE(log_.Contains("s3cr3t")) << log_.All();
    EXPECT_EQ(log_.Count("refused"), refused.size());
    for (const auto& c : refused) {
        // Without a string tag there is nothing to look a reply up by; for these messages the
        // count of "refused" entries is the check.
        Json::Value command = ParseJson(c.first);
        if (!command.isObject() || !command["_t"].isString())
            continue;
        std::vector<Json::Value> replies = FramesWithTag(command["_t"].asString());
        if (c.second.empty()) {
            // A broken envelope gets no reply even where the tag itself is readable, as with "m1",
            // whose "_e" is an array.
            EXPECT_TRUE(replies.empty()) << c.first;
        } else {
            ASSERT_EQ(replies.size(), 1u) << c.first;
            EXPECT_EQ(Compact(replies[0]), c.second);
        }
    }
    EXPECT_EQ(hub_->Snapshot().FramesOf("login"), 0u);
    // The link has to outlast all of these messages, so its connection must still be open.
    EXPECT_EQ(hub_->Snapshot().OpenCount(), 1u);
}

TEST_F(ProtocolTest, DeeplyNestedFramesAreDroppedAndTheLinkAnswersTheNextCommand) {
    hub_->On("hello", [](const Json::Value&) { return TestHub::Replies{}; });
    LoginAndWaitOpen();
    // The brackets balance, so the text is well-formed JSON and is dropped for its depth of 5000
    // alone.
    const std::string deep = std::string(5000, '[') + std::string(5000, ']');
    hub_->SendText(deep);
    // Here the nesting sits in one member of a known command. The frame still counts as
    // unparsable, so the command is not even refused with a reply.
    hub_->SendText(R"({"_":"chan_stop","_t":"d1","chid":)" + deep + "}");
    Settle("after-deep");
    EXPECT_EQ(log_.Count("failed to parse message"), 2u) << log_.All();
    EXPECT_EQ(hub_->Snapshot().OpenCount(), 1u);
    // One connection in all shows that the link stayed up and did not drop and connect again in
    // between.
    EXPECT_EQ(hub_->Snapshot().connections.size(), 1u);
}

// Each value of "ping" in a hello reply, and whether the link takes it and logs in.
struct PingCase {
    const char* name;
    const char* ping;  // JSON of the member
    bool accepted;
};

class ProtocolPingTest : public ProtocolTest, public ::testing::WithParamInterface<PingCase> {};

TEST_P(ProtocolPingTest, HelloPingOutsideZeroToAnHourIsARefusedHello) {
    const PingCase& c = GetParam();
    hub_->On("hello", [c](const Json::Value& req) {
        // The value is parsed from its JSON text, so a row can give an integer, a fraction or a
        // string.
        return TestHub::Replies{TestHub::ReplyTo(req, Members({{"_e", "ok"}, {"ping", ParseJson(c.ping)}}))};
    });
    AcceptLogins();
    Hub::instance().close();
    Protocol::instance().subscribe_login(logins_.Listener());
    ASSERT_TRUE(Hub::instance().login("t", false));
    ASSERT_TRUE(logins_.WaitCount(1, 5000));
    const auto calls = logins_.Calls();
    ASSERT_EQ(calls.size(), 1u);
    // A usable value lets the login go out and succeed. An unusable one ends the attempt at the
    // hello, so no login frame may reach the hub.
    if (c.accepted) {
        EXPECT_EQ(calls[0], std::make_pair(std::string("ok"), std::string("42")));
        EXPECT_EQ(hub_->Snapshot().FramesOf("login"), 1u);
        EXPECT_FALSE(log_.Contains("refused hello reply"));
        EXPECT_EQ(hub_->Snapshot().OpenCount(), 1u);
    } else {
        // The hub itself answered "ok", so this "error" is the link's own verdict on the value.
        EXPECT_EQ(calls[0], std::make_pair(std::string("error"), std::string()));
        EXPECT_EQ(hub_->Snapshot().FramesOf("login"), 0u);
        EXPECT_TRUE(log_.Contains("refused hello reply", orvandel::Core::Logging::kError)) << log_.All();
        // The listener can hear the error before the connection is down, so the end is awaited
        // before the close code is read.
        ASSERT_TRUE(hub_->WaitFor([](const TestHub::State& s) { return s.connections.at(0).ended; }, 5000));
        EXPECT_EQ(hub_->Snapshot().connections.at(0).closeCode, 1000);
    }
}

// 0 and 3600 are the ends of the accepted range, -1 and 3601 the first integers outside it. 1e19
// lies above 9.22e18, the largest signed 64-bit integer, so its size has to be checked before any
// conversion to such a type. A number given as text is refused too.
INSTANTIATE_TEST_SUITE_P(Values, ProtocolPingTest,
                         ::testing::Values(PingCase{"Zero", "0", true}, PingCase{"One", "1", true},
                                           PingCase{"Hour", "3600", true},
                                           PingCase{"PastHour", "3601", false},
                                           PingCase{"Negative", "-1", false},
                                           PingCase{"Fraction", "1.5", false},
                                           PingCase{"Huge", "1e19", false}, PingCase{"Text", "\"5\"", false}),
                         [](const ::testing::TestParamInfo<PingCase>& info) { return info.param.name; });

// Listener registries, driven through the protocol object without a link.
TEST(ProtocolListeners, IdsRemovalAndChangesDuringANotification) {
    Protocol& p = Protocol::instance();
    std::vector<std::string> heard;
    uint64_t first =
        p.subscribe_login([&](const std::string& code, const std::string&) { heard.push_back("a:" + code); });
    uint64_t second =
        p.subscribe([&](const std::string& code, const std::string& gid, const std::string& uid,
                        const std::string& nid) { heard.push_back("r:" + code + gid + uid + nid); });
    // Login and result listeners draw their ids from one counter, so no id occurs in both
    // registries and a single unsubscribe serves either kind.
    EXPECT_EQ(second, first + 1);

    // A listener that removes the next one and adds another: this notification still reaches
    // the removed one and not the added one.
    uint64_t victim = 0, late = 0;
    // Both ids are captured by reference because they are set later: victim once its listener is
    // subscribed below, late during the notification itself.
    const uint64_t remover = p.subscribe_login([&](const std::string& code, const std::string&) {
        heard.push_back("b:" + code);
        p.unsubscribe(victim);
        late = p.subscribe_login([&](const std::string& c, const std::string&) { heard.push_back("late:" + c); });
    });
    // Subscribed after the remover, so its turn is still to come when the remover takes it out.
    victim =
        p.subscribe_login([&](const std::string& code, const std::string&) { heard.push_back("c:" + code); });

    p.impl().notify_login("x", "");
    p.impl().notify_result("ack", "g", "u", "n");
    // A notification goes through the listeners as they stood when it began: "c:x" is heard
    // although its listener has just been removed, and "late:x" is not. The result listener hears
    // its own notification alone, with the four arguments in order.
    EXPECT_EQ(heard, (std::vector<std::string>{"a:x", "b:x", "c:x", "r:ackgun"}));

    heard.clear();
    p.unsubscribe(first);
    p.unsubscribe(second);
    // An id that nobody holds is ignored, so removing a listener twice does no harm.
    p.unsubscribe(12345);
    p.impl().notify_result("ack", "g", "u", "n");
    EXPECT_TRUE(heard.empty());
    // The protocol object outlives this test while the listeners refer to its local variables, so
    // the two still subscribed are taken out. victim already went during the notification.
    p.unsubscribe(remover);
    p.unsubscribe(late);
}

// An "ack" is told and keeps the request for its final reply, which counts only on the connection
// that asked: an "ack" to the hello is a failed login, after which the link is closed, and the
// final reply that follows finds its connection ended.
TEST_F(ProtocolTest, AckIsToldAndTheFinalReplyCountsOnlyOnItsConnection) {
    // The hub leaves the hello unanswered; the test answers it as the hub would, "ack" first.
    hub_->On("hello", [](const Json::Value&) { return TestHub::Replies{}; });
    Protocol& p = Protocol::instance();
    // A login after a close reports no loss of a link before it.
    Hub::instance().close();
    p.subscribe_login(logins_.Listener());
    LoginAndWaitOpen("");
    const Json::Value hello = hub_->Snapshot().MessagesOf("hello").at(0);

    hub_->Send(TestHub::ReplyTo(hello, Members({{"_e", "ack"}})));
    // is_error does not count "ack" as success, so the login has failed and the link closes the
    // connection.
    ASSERT_TRUE(hub_->WaitFor([](const TestHub::State& s) { return s.connections.at(0).ended; }, 10000));
    // The final reply, too late for its connection.
    p.process(R"({"_":"hello","_t":")" + hello["_t"].asString() + R"(","_e":"ok"})");
    std::vector<std::string> heard;
    for (const auto& call : logins_.Calls())
        heard.push_back(call.first);
    // Had the late "ok" been accepted, the login would have gone on with its empty token and a
    // second code, "no_token", would stand here.
    EXPECT_EQ(heard, (std::vector<std::string>{"ack"}));
    // Nor is a hello asked with no connection open.
    EXPECT_FALSE(p.hello("", false));
}
