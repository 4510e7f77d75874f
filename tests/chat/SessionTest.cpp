/*
 * Drives the chat session against a scripted hub and chat server and checks the requests it sends,
 * the status it shows and what its model and send queue hold. The tests usually script the replies
 * first, call Start, wait for the history and then send messages or emit server events. Results
 * arrive asynchronously, so they are polled with Eventually or WaitSent before exact values are
 * compared. The boundary test is the exception: it calls the session's implementation directly,
 * without a server.
 */
#include "tests/chat/ChatFixture.h"

#include "common/Core/Logging.h"
#include "tests/support/LogCapture.h"

namespace kstest {
namespace {

using orvandel::gui::chat::away;
using orvandel::gui::chat::cant_chat;
using orvandel::gui::chat::offline;
using orvandel::gui::chat::ready;

// Follows a start from the hub login through hello to the client info and history requests, then
// checks the users that the replies put into the model.
TEST_F(ChatSessionTest, StartupLogsInSaysHelloAndIsReady) {
    ScriptServer();
    ScriptHistory(Json::arrayValue);
    Start();
    ASSERT_TRUE(WaitSent("get_history"));
    ASSERT_TRUE(Eventually([] { return Status() == ready; }));

    // Ids go out as JSON numbers although the session takes them as text. A jsoncpp comparison
    // also compares types, so "17" would not equal 17.
    const Json::Value hello = Sent("hello").at(0);
    EXPECT_EQ(hello["_"], "hello");
    EXPECT_EQ(hello["ver"], 5);
    EXPECT_EQ(hello["token"], kToken);
    EXPECT_TRUE(hello["nid"].isInt());
    EXPECT_EQ(hello["nid"], 77);
    EXPECT_EQ(hello["kind"], "operator");
    EXPECT_EQ(hello["ui"], "native");
    EXPECT_EQ(hello["client_id"], 17);
    EXPECT_FALSE(hello.isMember("demo"));
    // The hub login and the chat hello carry the same token, under different member names.
    EXPECT_EQ(hub_->Snapshot().MessagesOf("login").at(0)["key"].asString(), kToken);

    const Json::Value info = Sent("get_client_info").at(0);
    EXPECT_EQ(info["client_id"], 17);
    EXPECT_EQ(info["nodes"], "online");
    EXPECT_EQ(info["client_info"], "short");
    EXPECT_EQ(info["node_info"], "detailed");
    const Json::Value history = Sent("get_history").at(0);
    EXPECT_EQ(history["count"], 100);
    EXPECT_EQ(history["client_id"], 17);

    // Tags: prefix, operator, node, then consecutive numbers for the requests of one reply.
    const std::string infoTag = info["_t"].asString(), historyTag = history["_t"].asString();
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(infoTag.rfind("chat-", 0), 0u);
    EXPECT_NE(infoTag.find("-5-77-"), std::string::npos) << infoTag;
    // Compares the numbers after the last dash: if the info request's tag ends in 7, the history
    // request's must end in 8.
    EXPECT_EQ(std::stoll(historyTag.substr(historyTag.rfind('-') + 1)),
              std::stoll(infoTag.substr(infoTag.rfind('-') + 1)) + 1);

    // The operator and the client are chat users, names decoded.
    ASSERT_TRUE(Eventually([] { return model().GetUsers().count("17") == 1; }));
    const auto users = model().GetUsers();
    ASSERT_EQ(users.count("5"), 1u);
    EXPECT_EQ(users.at("5")->name, "Op & Co");
    EXPECT_EQ(users.at("5")->company_name, "ACME <1>");
    EXPECT_TRUE(users.at("5")->parent);
    EXPECT_EQ(users.at("17")->name, "Jane \"J\"");
    EXPECT_TRUE(session().IsConnected());
}

// A client node of "0" is what marks a demonstration. The startup test checks the other side, that
// an ordinary hello has no demo member at all.
TEST_F(ChatSessionTest, DemonstrationClientNodeMarksHello) {
    ScriptServer();
    Start(false, "0");
    ASSERT_TRUE(WaitSent("hello"));
    EXPECT_EQ(Sent("hello").at(0)["demo"], true);
}

// Seven entries go in and three come out. The two session boundaries affect the status but are not
// shown, and the stray string and the entry without a type are dropped without spoiling the rest.
TEST_F(ChatSessionTest, HistorySetsTimelineAndTheLastBoundaryDecidesAway) {
    ScriptServer();
    Json::Value messages(Json::arrayValue);
    messages.append(Entry("session_start", "", 1));
    // The text is escaped twice, so it needs two rounds of decoding: &amp;lt; becomes &lt; and
    // then <. A single round would leave "a &lt; b" in the timeline.
    Json::Value withNode = Entry("msg", "a &amp;lt; b", 2);
    withNode["nid"] = 300;
    messages.append(withNode);
    // Author 5 is the operator, which makes this entry OwnText in the timeline below.
    messages.append(Entry("msg", "from the operator", 3, 5));
    messages.append(Entry("permit", R"({"permit":"view","nid":"301"})", 4));
    messages.append(Entry("session_stop", "", 5));
    Json::Value notAnObject = "stray";
    messages.append(notAnObject);
    Json::Value withoutType = Entry("msg", "no type", 6);
    withoutType.removeMember("type");
    messages.append(withoutType);
    ScriptHistory(messages);
    Start();

    // The session_stop entry comes after the session_start, so the conversation ends up away
    // rather than ready.
    ASSERT_TRUE(Eventually([] { return Status() == away; }));
    const auto timeline = Messages();
    ASSERT_EQ(timeline.size(), 3u);
    EXPECT_EQ(timeline[0]->text, "a < b");
    EXPECT_EQ(timeline[0]->kind, orvandel::gui::chat::ClientText);
    EXPECT_EQ(timeline[0]->nid, "300");
    EXPECT_EQ(timeline[1]->kind, orvandel::gui::chat::OwnText);
    EXPECT_EQ(timeline[2]->kind, orvandel::gui::chat::Permit);

    // The node named only by the permit is asked for; the client's own message files its node.
    ASSERT_TRUE(WaitSent("get_nodes_info"));
    const Json::Value nodes = Sent("get_nodes_info").at(0);
    EXPECT_EQ(nodes["client_id"], 17);
    EXPECT_EQ(nodes["node_info"], "short");
    // Exactly one node is requested: 301 is known only from the permit's inner JSON, while 300
    // came with the client's own message and needs no lookup.
    ASSERT_EQ(nodes["nodes"].size(), 1u);
    EXPECT_EQ(nodes["nodes"][0], "301");
    std::string owner, name, sys;
    EXPECT_TRUE(session().GetNodeInfo("300", owner, name, sys));
    EXPECT_EQ(owner, "17");
}

// History entries in reply order (oldest first); the newest boundary decides.
TEST(ChatHistoryBoundaryTest, NewestBoundaryDecidesTheStatus) {
    // Without any boundary the status is ready. A service entry whose msg is session_start or
    // session_stop counts as a boundary just like an entry of that type, but a service entry with
    // another msg leaves the earlier boundary in force.
    const struct {
        std::vector<std::pair<const char*, const char*>> entries;  // type, msg
        int status;
    } cases[] = {
        {{}, ready},
        {{{"msg", "hi"}}, ready},
        {{{"session_start", ""}, {"msg", "hi"}, {"session_stop", ""}}, away},
        {{{"session_stop", ""}, {"session_start", ""}}, ready},
        {{{"session_start", ""}, {"service", "session_stop"}, {"msg", "x"}}, away},
        {{{"session_stop", ""}, {"service", "session_start"}}, ready},
        {{{"session_stop", ""}, {"service", "other"}}, away},
    };
    // Works on the shared instance itself, so the conversation has to be set by hand. Client 17 is
    // the id that the reply and its entries carry below.
    auto& impl = Session::Instance().impl();
    {
        // ids_ is written under its lock, and the block releases the lock before CollectHistory is
        // called.
        std::lock_guard<std::mutex> l(impl.idsLock_);
        impl.ids_.client_id = "17";
    }
    for (const auto& c : cases) {
        auto messages = sio::message::make_array();
        int64_t id = 1;
        // Entries are appended in table order with ids rising from 1, so the last boundary in a
        // row is also the newest.
        for (const auto& [type, msg] : c.entries)
            messages->get_vector().push_back(
                sio::message::make_object({{"client_id", sio::message::make_int(17)},
                                           {"type", sio::message::make_string(type)},
                                           {"msg", sio::message::make_string(msg)},
                                           {"msg_id", sio::message::make_int(id++)},
                                           {"author_id", sio::message::make_int(17)}}));
        impl.CollectHistory({{"client_id", sio::message::make_int(17)}, {"messages", messages}}, "ok");
        EXPECT_EQ(impl.info_.GetStatus("17"), c.status) << c.entries.size();
    }
    // The instance is shared with the other tests, so the ids and status set here must not be left
    // behind for them.
    ForgetSession();
}

// A message stays queued after it is sent and leaves the queue when the server echoes it. The test
// checks both the cutting of a long text and the matching of escaped echoes with the queued
// pieces.
TEST_F(ChatSessionTest, LongMessagesGoInPiecesAndEchoesEmptyTheQueue) {
    ScriptServer();
    ScriptHistory(Json::arrayValue);
    Start();
    WaitHistory();
    ASSERT_EQ(Status(), ready);

    const std::string first = std::string(4095, 'x') + "\xE2\x82\xAC";  // the euro sign spans byte 4096
    // The text has 4095 + 3 + 7 = 4105 bytes. Cutting at 4096 would keep one of the euro sign's
    // three bytes, so the first piece must stop at 4095 and the second begin with the whole
    // character.
    const std::string text = first + " <b>&\"'";
    session().SendMessage(text);
    // An empty text must produce neither a request nor a queue entry, so both counts below stay at
    // 2.
    session().SendMessage("");
    ASSERT_TRUE(WaitSent("send_msg", 2));
    auto sent = Sent("send_msg");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0]["msg"].asString(), std::string(4095, 'x'));
    EXPECT_EQ(sent[1]["msg"].asString(), "\xE2\x82\xAC <b>&\"'");
    EXPECT_EQ(sent[0]["client_id"], 17);
    // Each piece is a request of its own and needs its own tag.
    EXPECT_NE(sent[0]["_t"], sent[1]["_t"]);
    EXPECT_EQ(QueueSize(), 2u);

    // The server echoes each piece HTML-escaped.
    Json::Value echo = Entry("msg", std::string(4095, 'x'), 50, 5);
    Emit("new_msg", echo);
    // The queue holds the plain text, so this echo matches its piece only after decoding, for
    // example &#039; back to an apostrophe.
    echo = Entry("msg", "\xE2\x82\xAC &lt;b&gt;&amp;&quot;&#039;", 51, 5);
    Emit("new_msg", echo);
    ASSERT_TRUE(Eventually([this] { return QueueSize() == 0; }));
    ASSERT_TRUE(Eventually([this] { return Messages().size() == 2; }));
    EXPECT_EQ(Messages()[1]->text, "\xE2\x82\xAC <b>&\"'");
    EXPECT_EQ(Messages()[1]->kind, orvandel::gui::chat::OwnText);
}

// Two equal texts are two queue entries, and an echo may release just one of them. Releasing by
// text alone would empty the queue and lose track of the second message.
TEST_F(ChatSessionTest, OneEchoReleasesOneOfTwoEqualMessages) {
    ScriptServer();
    ScriptHistory(Json::arrayValue);
    Start();
    WaitHistory();
    ASSERT_EQ(Status(), ready);
    session().SendMessage("hi");
    session().SendMessage("hi");
    ASSERT_TRUE(WaitSent("send_msg", 2));
    Emit("new_msg", Entry("msg", "hi", 60, 5));
    // A message of another conversation and one without a type change nothing.
    Json::Value other = Entry("msg", "hi", 61, 5);
    // Client 99 is not the conversation in progress, so this echo must neither release the second
    // "hi" nor appear in the timeline.
    other["client_id"] = 99;
    Emit("new_msg", other);
    Json::Value untyped = Entry("msg", "hi", 62, 5);
    untyped.removeMember("type");
    Emit("new_msg", untyped);
    // The client's own message comes after them: once it is in, they have been handled.
    Emit("new_msg", Entry("msg", "marker", 63));
    ASSERT_TRUE(Eventually([this] { return Messages().size() == 2; }));
    // Of the two queued messages one was echoed, so one remains. A count of 0 would mean that the
    // foreign or the untyped entry had been taken for an echo.
    EXPECT_EQ(QueueSize(), 1u);
    EXPECT_EQ(Messages()[0]->text, "hi");
    EXPECT_EQ(Messages()[1]->text, "marker");
}

// A lost connection, unlike a disconnect event from the server, is repaired by the session itself
// without a new message or call.
TEST_F(ChatSessionTest, ServerDropGoesOfflineAndTheQueueIsSentAgainAfterReconnect) {
    ScriptServer();
    ScriptHistory(Json::arrayValue);
    Start();
    WaitHistory();
    ASSERT_EQ(Status(), ready);
    session().SendMessage("still waiting");
    ASSERT_TRUE(WaitSent("send_msg"));

    server_->Restart();
    ASSERT_TRUE(Eventually([] { return Status() == offline; }));
    ScriptServer();
    ScriptHistory(Json::arrayValue);
    // Waits for a second history reply, with a longer limit because the session first has to
    // notice the drop and reconnect.
    WaitHistory(2, 20000);
    EXPECT_EQ(Status(), ready);
    // The new connection said hello again and, after its history, sent the piece again.
    ASSERT_TRUE(WaitSent("send_msg", 2));
    EXPECT_EQ(Sent("send_msg").back()["msg"], "still waiting");
    // A lower bound, since reconnecting may take more than one hello.
    EXPECT_GE(Sent("hello").size(), 2u);
    // The piece went out twice but was never echoed, so it is still one queue entry and not two.
    EXPECT_EQ(QueueSize(), 1u);
}

// Deleting is a request, not a local change: a message leaves the timeline when msg_deleted names
// it.
TEST_F(ChatSessionTest, DeleteSendsIdsInOrderAndMsgDeletedRemovesThem) {
    ScriptServer();
    Json::Value messages(Json::arrayValue);
    messages.append(Entry("msg", "one", 3, 5));
    messages.append(Entry("msg", "two", 4, 5));
    ScriptHistory(messages);
    Start();
    ASSERT_TRUE(Eventually([this] { return Messages().size() == 2; }));

    session().DeleteMessages({"4", "3"});
    ASSERT_TRUE(WaitSent("delete_msg"));
    const Json::Value request = Sent("delete_msg").at(0);
    EXPECT_EQ(request["client_id"], 17);
    ASSERT_EQ(request["msgs"].size(), 2u);
    EXPECT_TRUE(request["msgs"][0].isInt());
    // The ids keep the caller's order, 4 before 3, and are not sorted.
    EXPECT_EQ(request["msgs"][0], 4);
    EXPECT_EQ(request["msgs"][1], 3);
    // Not a number: refused, nothing sent.
    session().DeleteMessages({"x"});

    Json::Value deleted;
    // Both ids were requested but the server confirms only 3, so message 4 must stay.
    deleted["msgs"].append(3);
    Emit("msg_deleted", deleted);
    ASSERT_TRUE(Eventually([this] { return Messages().size() == 1; }));
    EXPECT_EQ(Messages()[0]->msg_id, "4");
    // Still one request, after a round trip with the server, which shows that the id "x" sent
    // nothing.
    EXPECT_EQ(Sent("delete_msg").size(), 1u);
}

// The code given to ScriptServer makes the server refuse hello. The status is then cant_chat
// instead of offline, the code is kept in the login_error setting, and the startup stops before
// the client info is requested.
TEST_F(ChatSessionTest, RefusedHelloGivesCantChatAndTheLoginError) {
    ScriptServer("chat/protocol_unknown");
    Start();
    ASSERT_TRUE(Eventually([] { return Status() == cant_chat; }));
    EXPECT_EQ(Setting("login_error"), "chat/protocol_unknown");
    EXPECT_GE(hubCalls_.Closes(), 2);  // the one of the start, and the one of the refusal
    EXPECT_TRUE(Eventually([] { return !session().IsConnected(); }));
    EXPECT_TRUE(Sent("get_client_info").empty());
}

// The failure comes one step earlier than a refused hello, so the chat server must not see any
// event and the status stays offline.
TEST_F(ChatSessionTest, RefusedHubLoginWritesTheCodeAndStaysOffline) {
    hub_->On("login", [](const Json::Value& req) {
        Json::Value members;
        // The _e member carries the error code, which must reach the login_error setting
        // unchanged.
        members["_e"] = "hub/bad_token";
        return TestHub::Replies{TestHub::ReplyTo(req, members)};
    });
    Start();
    ASSERT_TRUE(Eventually([] { return Setting("login_error") == "hub/bad_token"; }));
    EXPECT_TRUE(Eventually([] { return Status() == offline; }));
    EXPECT_FALSE(session().IsConnected());
    EXPECT_TRUE(server_->Events().empty());
}

// The disconnect event ends the session on purpose, so the hub connection is closed as well and
// the session stays down until a message is sent.
TEST_F(ChatSessionTest, ServerDisconnectEventClosesChatAndHub) {
    ScriptServer();
    ScriptHistory(Json::arrayValue);
    Start();
    WaitHistory();
    ASSERT_EQ(Status(), ready);
    // Closes made during the start are already counted, so the check below looks for exactly one
    // more.
    const int closes = hubCalls_.Closes();
    Emit("disconnect", Json::Value(Json::objectValue));
    ASSERT_TRUE(Eventually([] { return Status() == offline; }));
    EXPECT_TRUE(Eventually([] { return !session().IsConnected(); }));
    ASSERT_TRUE(Eventually([&] { return hubCalls_.Closes() == closes + 1; }));

    // A message typed while down waits in the queue, starts the session over from the hub
    // login and goes out after the new history.
    session().SendMessage("typed while down");
    EXPECT_EQ(QueueSize(), 1u);
    WaitHistory(2);
    ASSERT_TRUE(WaitSent("send_msg"));
    EXPECT_EQ(Sent("send_msg").at(0)["msg"], "typed while down");
    // One login belongs to the first start and one to the restart that the typed message caused.
    EXPECT_EQ(hub_->Snapshot().MessagesOf("login").size(), 2u);
}

// The capture is created before Start so that it also sees the login and the first hello. The
// client switch adds a second hello, which must mask the token too.
TEST_F(ChatSessionTest, TokenNeverReachesTheLog) {
    LogCapture log;
    ScriptServer();
    ScriptHistory(Json::arrayValue);
    Start();
    WaitHistory();
    ASSERT_EQ(Status(), ready);
    session().SendMessage("hello there");
    ASSERT_TRUE(WaitSent("send_msg"));
    ASSERT_TRUE(session().SwitchClient("req-2", "18", "", false));
    ASSERT_TRUE(WaitSent("hello", 2));

    // These two checks prove that the lines which would carry the token were logged. Without them,
    // the absence of the token below could simply mean that nothing was written.
    EXPECT_TRUE(log.Contains("\"token\":\"***\"")) << "hello was not logged";
    EXPECT_TRUE(log.Contains("new session: ***"));
    EXPECT_FALSE(log.Contains(kToken));
    // Chat texts stay out too.
    EXPECT_FALSE(log.Contains("hello there"));
}

TEST_F(ChatSessionTest, SwitchingClientResetsTheModelAndTheQueue) {
    // Before a session has been started there is nothing to switch, so the call is refused.
    EXPECT_FALSE(session().SwitchClient("req-2", "18", "", false));
    ScriptServer();
    ScriptHistory(Json::arrayValue);
    Start();
    WaitHistory();
    ASSERT_EQ(Status(), ready);
    // A URL's request on the client's node goes to the hub at login, before the chat is up.
    const auto connects = hubCalls_.Connects();
    ASSERT_FALSE(connects.empty());
    EXPECT_EQ(connects[0], (HubRecorder::Connect{kRequest, kClient, kClientNode}));

    server_->Reply(kChatPath, "get_history", "", Json::nullValue);
    session().SendMessage("queued");
    ASSERT_TRUE(WaitSent("send_msg"));
    // Counted just before the switch, so that connects made by the start do not hide a new one.
    const size_t connectsBefore = hubCalls_.Connects().size();
    ASSERT_TRUE(session().SwitchClient("req-2", "18", "", false));
    // Read directly after the call instead of being polled, so the queue must already be empty
    // when SwitchClient returns. Otherwise a text meant for client 17 could go to client 18.
    EXPECT_EQ(QueueSize(), 0u);
    // Without a client node the URL names no request to connect.
    EXPECT_EQ(hubCalls_.Connects().size(), connectsBefore);
    EXPECT_EQ(Status(), orvandel::gui::chat::idle);
    ASSERT_TRUE(WaitSent("hello", 2));
    // The last hello belongs to the new conversation and names client 18, again as a number.
    EXPECT_EQ(Sent("hello").back()["client_id"], 18);
}

}  // namespace
}  // namespace kstest
