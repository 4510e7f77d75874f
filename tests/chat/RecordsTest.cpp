/*
 * Feeds JSON chat records to MessageFromJson and checks the message built from them, or that none
 * is built. A table of named cases goes through Parse and one parameterized test, while separate
 * tests cover large numbers, deep nesting, roots that are not objects, the unread alert and the
 * status words. Remote control records are matched against the local node id, which the tests
 * supply through SetLocalNodeIdSource and set back to null when done, because that source outlives
 * a single test.
 */
#include <gtest/gtest.h>
#include <json/json.h>

#include <memory>
#include <ostream>
#include <string>

#include "chat/ChatInfo.h"
#include "chat/ChatRecords.h"
#include "chat/LocalNode.h"

namespace orvandel {
namespace gui {
namespace chat {
namespace {

// Reports malformed text as a failure of the calling test but still returns a value, so a typo in
// a case shows up here with the reader's errors. Scalars such as 42 are accepted as roots, because
// jsoncpp's default settings are not strict about the root.
Json::Value Parse(const std::string& text) {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value value;
    std::string errors;
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << text << errors;
    return value;
}

// Holds the fields that vary between cases. The id, author and time are the same for every case
// that makes a message, so the test body compares them with constants.
struct Expected {
    MessageKind kind;
    // Comes from a different place for different kinds: the msg itself for plain texts, the inner
    // permit word for Permit and Instruction, the inner req for RemoteAccess, the whole inner JSON
    // for RemoteControl, and the unrecognised kind word for Other.
    std::string text;
    // Stays empty for Other even when the record has a client, as UnknownKind shows.
    std::string client;
    // Tells apart records that share a kind: 0, 1 and 2 for a requested, granted and denied
    // RemoteAccess, 3 and 4 for a connecting and disconnecting RemoteControl. The other kinds have
    // 0.
    uint32_t subState;
    // The inner nid for RemoteAccess and the inner operator_nid for RemoteControl, as text even if
    // the JSON has a number, so 900 gives "900".
    std::string payload;
    // Read from the record for texts and RemoteControl, but from the inner JSON for Permit and
    // Instruction. RemoteAccess leaves it empty because its inner nid goes to the payload.
    std::string nid;
};

struct Case {
    const char* name;
    const char* json;
    // When false, MessageFromJson must return null and the expected member is not looked at, which
    // is why those cases leave it as {}.
    bool made;
    Expected expected;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Case.
// Without it a failing case would be printed as raw bytes.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.json;
}

// Makes the local node id "900" for each case, so a remote control record naming operator 900 is
// accepted and one naming 901 is not.
class MessageFromJsonTest : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        SetLocalNodeIdSource([] { return std::string("900"); });
    }
    void TearDown() override { SetLocalNodeIdSource(nullptr); }
};

TEST_P(MessageFromJsonTest, MakesTheMessageOfTheRecord) {
    const Case& c = GetParam();
    std::shared_ptr<Message> m = MessageFromJson(Parse(c.json));
    if (!c.made) {
        EXPECT_FALSE(m) << c.json;
        return;
    }
    // Has to be an ASSERT, since the lines below dereference the pointer.
    ASSERT_TRUE(m) << c.json;
    EXPECT_EQ(m->kind, c.expected.kind);
    EXPECT_EQ(m->text, c.expected.text);
    EXPECT_EQ(m->client_id, c.expected.client);
    EXPECT_EQ(m->sub_state, c.expected.subState);
    EXPECT_EQ(m->payload, c.expected.payload);
    EXPECT_EQ(m->nid, c.expected.nid);
    EXPECT_EQ(m->msg_id, "m1");
    EXPECT_EQ(m->author_id, "17");
    EXPECT_EQ(m->ts, 1700000000);
}

// The members shared by the cases that are expected to be otherwise well formed. It ends in a
// comma, so at least one more member must follow it. It is a macro because adjacent string
// literals are joined at compile time, which a constant would not allow.
#define HEAD R"("msg_id":"m1","author":"17","ts":1700000000,)"

// The author in HEAD is 17, so a "msg" record with client 17 was written by the client and becomes
// ClientText, while the same record with client 5 becomes OwnText.
const Case kCases[] = {
    {"ClientText",
     "{" HEAD R"("kind":"msg","client":"17","msg":"hi","nid":"5"})",
     true,
     {ClientText, "hi", "17", 0, "", "5"}},
    {"OwnText", "{" HEAD R"("kind":"msg","client":"5","msg":"hi"})", true, {OwnText, "hi", "5", 0, "", ""}},
    {"BotWithIntegerNid",
     "{" HEAD R"("kind":"bot","client":"5","msg":"b","nid":42})",
     true,
     {Bot, "b", "5", 0, "", "42"}},
    {"Demo",
     "{" HEAD R"("kind":"demo_msg","client":"5","msg":"d"})",
     true,
     {DemoMessage, "d", "5", 0, "", ""}},
    {"TextWithoutMsg", "{" HEAD R"("kind":"msg","client":"17"})", false, {}},
    {"TextWithoutClient", "{" HEAD R"("kind":"bot","msg":"b"})", false, {}},
    {"GreetingWithoutMsg", "{" HEAD R"("kind":"greeting"})", true, {Greeting, "", "", 0, "", ""}},
    {"Instruction",
     "{" HEAD R"("kind":"instruction","client":"5","msg":"{\"permit\":\"view\",\"nid\":8}"})",
     true,
     {Instruction, "view", "5", 0, "", "8"}},
    {"InstructionWithComment",
     "{" HEAD R"("kind":"instruction","client":"5","msg":"{/* c */\"permit\":\"control\"}"})",
     true,
     {Instruction, "control", "5", 0, "", ""}},
    {"InstructionWithoutClient",
     "{" HEAD R"("kind":"instruction","msg":"{\"permit\":\"view\"}"})",
     false,
     {}},
    {"PermitWithoutClient",
     "{" HEAD R"("kind":"permit","msg":"{\"permit\":\"view\",\"nid\":\"8\"}"})",
     true,
     {Permit, "view", "", 0, "", "8"}},
    {"PermitNotJson", "{" HEAD R"("kind":"permit","msg":"view"})", false, {}},
    {"RaRequest",
     "{" HEAD R"("kind":"ra_request","msg":"{\"req\":\"r1\",\"nid\":\"42\"}"})",
     true,
     {RemoteAccess, "r1", "", 0, "42", ""}},
    {"RaGranted",
     "{" HEAD R"("kind":"ra_granted","msg":"{\"req\":\"r1\",\"nid\":\"42\"}"})",
     true,
     {RemoteAccess, "r1", "", 1, "42", ""}},
    {"RaDenied",
     "{" HEAD R"("kind":"ra_denied","msg":"{\"req\":\"r1\",\"nid\":42}"})",
     true,
     {RemoteAccess, "r1", "", 2, "42", ""}},
    {"RaNotJson", "{" HEAD R"("kind":"ra_granted","msg":"r1"})", false, {}},
    // An inner text that is JSON but not an object must not throw inside jsoncpp.
    {"RaInnerNotObject", "{" HEAD R"("kind":"ra_granted","msg":"42"})", false, {}},
    {"RaInnerWrongType", "{" HEAD R"("kind":"ra_granted","msg":"{\"req\":[1]}"})", false, {}},
    {"RcConnectOwn",
     "{" HEAD R"("kind":"rc_connect","nid":"8","msg":"{\"operator_nid\":\"900\"}"})",
     true,
     {RemoteControl, R"({"operator_nid":"900"})", "", 3, "900", "8"}},
    {"RcDisconnectOwn",
     "{" HEAD R"("kind":"rc_disconnect","msg":"{\"operator_nid\":900}"})",
     true,
     {RemoteControl, R"({"operator_nid":900})", "", 4, "900", ""}},
    {"RcOtherOperator", "{" HEAD R"("kind":"rc_connect","msg":"{\"operator_nid\":\"901\"}"})", false, {}},
    {"SessionStart", "{" HEAD R"("kind":"session_start","msg":"x"})", false, {}},
    {"SessionStop", "{" HEAD R"("kind":"session_stop"})", false, {}},
    {"Service", "{" HEAD R"("kind":"service"})", false, {}},
    {"UnknownKind",
     "{" HEAD R"("kind":"Msg","msg":"x","client":"5","nid":"3"})",
     true,
     {Other, "Msg", "", 0, "", ""}},
    // Required members, and members of unexpected types.
    {"NoMsgId", R"({"author":"17","ts":1,"kind":"greeting"})", false, {}},
    {"NoAuthor", R"({"msg_id":"m1","ts":1,"kind":"greeting"})", false, {}},
    {"NoTs", R"({"msg_id":"m1","author":"17","kind":"greeting"})", false, {}},
    {"NoKind", R"({"msg_id":"m1","author":"17","ts":1})", false, {}},
    {"TsArray", R"({"msg_id":"m1","author":"17","ts":[1],"kind":"greeting"})", false, {}},
    {"TsText", R"({"msg_id":"m1","author":"17","ts":"1","kind":"greeting"})", false, {}},
    {"TsFraction", R"({"msg_id":"m1","author":"17","ts":1.5,"kind":"greeting"})", false, {}},
    {"MsgIdObject", R"({"msg_id":{},"author":"17","ts":1,"kind":"greeting"})", false, {}},
    {"AuthorNull", R"({"msg_id":"m1","author":null,"ts":1,"kind":"greeting"})", false, {}},
    {"KindNumber", R"({"msg_id":"m1","author":"17","ts":1,"kind":3})", false, {}},
    {"MsgNumber", "{" HEAD R"("kind":"msg","client":"17","msg":5})", false, {}},
    {"ClientArray", "{" HEAD R"("kind":"msg","client":["17"],"msg":"x"})", false, {}},
    {"NidObject", "{" HEAD R"("kind":"msg","client":"17","msg":"x","nid":{}})", false, {}},
};

// Uses the case name as the test name. GoogleTest requires these to be unique and made of letters,
// digits and underscores, so a new row needs such a name.
INSTANTIATE_TEST_SUITE_P(Records, MessageFromJsonTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return std::string(info.param.name);
                         });

// The numbers are chosen to break narrower types: 9007199254740993 is 2^53 + 1, which a double
// would round, 4294967297 is 2^32 + 1, and 18446744073709551615 is the largest unsigned 64-bit
// value, which a signed read could not hold.
TEST(MessageFromJson, ReadsIdsAndTimesAsSixtyFourBitNumbers) {
    auto m = MessageFromJson(Parse(
        R"({"msg_id":9007199254740993,"author":4294967297,"ts":5000000000,"kind":"msg","client":4294967297,"msg":"x","nid":18446744073709551615})"));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->msg_id, "9007199254740993");
    EXPECT_EQ(m->author_id, "4294967297");
    EXPECT_EQ(m->ts, 5000000000LL);
    EXPECT_EQ(m->kind, ClientText);
    EXPECT_EQ(m->nid, "18446744073709551615");
}

// The 5000 nested arrays exceed jsoncpp's default depth limit of 1000, where its reader throws
// instead of returning false. MessageFromJson must turn that into a null result for the kinds that
// parse their msg as JSON.
TEST(MessageFromJson, DeeplyNestedInnerTextIsNoMessage) {
    const std::string deep = "{\"permit\":" + std::string(5000, '[') + std::string(5000, ']') + "}";
    for (const char* kind : {"permit", "instruction", "ra_granted", "rc_connect"}) {
        SCOPED_TRACE(kind);
        // The client is included so that an instruction cannot be refused merely for lacking one,
        // which would hide the nesting case.
        Json::Value record = Parse(R"({"msg_id":"m1","author":"17","ts":1,"client":"5"})");
        record["kind"] = kind;
        record["msg"] = deep;
        std::shared_ptr<Message> m;
        EXPECT_NO_THROW(m = MessageFromJson(record));
        EXPECT_FALSE(m);
    }
}

TEST(MessageFromJson, RefusesWhatIsNotAnObject) {
    for (const char* text : {"[]", "null", "\"msg\"", "42"})
        EXPECT_FALSE(MessageFromJson(Parse(text))) << text;
}

// The same record is refused without a source and accepted once the source returns 900, so the
// refusal can only come from the unknown local id.
TEST(MessageFromJson, RemoteControlNeedsTheLocalNodeId) {
    SetLocalNodeIdSource(nullptr);
    EXPECT_FALSE(
        MessageFromJson(Parse("{" HEAD R"("kind":"rc_connect","msg":"{\"operator_nid\":\"900\"}"})")));
    SetLocalNodeIdSource([] { return std::string("900"); });
    EXPECT_TRUE(
        MessageFromJson(Parse("{" HEAD R"("kind":"rc_connect","msg":"{\"operator_nid\":\"900\"}"})")));
    SetLocalNodeIdSource(nullptr);
}

// The msg rows differ only in the client: 17 equals the author and alerts, 5 marks the operator's
// own text and does not. The last row also shows that a ra_request with an empty inner object
// still makes a message.
TEST(MessageFromJson, AlertsOnlyForClientTextAndBot) {
    SetLocalNodeIdSource([] { return std::string("900"); });
    struct {
        const char* json;
        bool alert;
    } cases[] = {
        {"{" HEAD R"("kind":"msg","client":"17","msg":"x"})", true},
        {"{" HEAD R"("kind":"bot","client":"5","msg":"x"})", true},
        {"{" HEAD R"("kind":"msg","client":"5","msg":"x"})", false},
        {"{" HEAD R"("kind":"demo_msg","client":"5","msg":"x"})", false},
        {"{" HEAD R"("kind":"greeting"})", false},
        {"{" HEAD R"("kind":"ra_request","msg":"{}"})", false},
    };
    for (const auto& c : cases) {
        auto m = MessageFromJson(Parse(c.json));
        ASSERT_TRUE(m) << c.json;
        EXPECT_EQ(IsUnreadIncoming(*m), c.alert) << c.json;
    }
    SetLocalNodeIdSource(nullptr);
}

// The position in the array is the expected status value, so "idle" is 0, "ready" is 3 and
// "wrong_proto" is 9. Reordering the words or the enum breaks the match.
TEST(ParseStatus, NamesTheTenWordsExactly) {
    const char* words[] = {"idle", "connecting", "handshake", "ready",     "rc",
                           "away", "offline",    "deleted",   "cant_chat", "wrong_proto"};
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(Info::ParseStatus(words[i]), i) << words[i];
    // Matching is exact in case and spacing, and an unmatched word falls back to 0, the same value
    // as "idle".
    for (const char* word : {"Ready", "", "ready ", "unknown"})
        EXPECT_EQ(Info::ParseStatus(word), 0) << word;
}

}  // namespace
}  // namespace chat
}  // namespace gui
}  // namespace orvandel
