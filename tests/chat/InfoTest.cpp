/*
 * Drives the chat model Info with JSON records like those of the chat server and checks what it
 * stores and whom it tells. The fixture records two channels: the flags passed to client 17's
 * callback, and the number of calls of the general change hook. Notifications arrive before the
 * changing call returns, so a test reads them straight afterwards. Flags() empties its record on
 * each call, so every comparison covers only what happened since the previous one.
 */
#include <gtest/gtest.h>
#include <json/json.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "chat/ChatInfo.h"
#include "chat/LocalNode.h"
#include "chat/SessionFlags.h"

namespace orvandel {
namespace gui {
namespace chat {
namespace {

// Builds a record the model accepts. By default author and client are both "17", which makes it
// incoming text; another author such as "3" makes it the operator's own.
Json::Value Record(const std::string& id, const std::string& kind, const std::string& author = "17",
                   const std::string& client = "17", const std::string& msg = "text") {
    Json::Value v(Json::objectValue);
    v["msg_id"] = id;
    v["author"] = author;
    v["ts"] = 1700000000;
    v["kind"] = kind;
    v["client"] = client;
    v["msg"] = msg;
    return v;
}

// The details of this kind travel as JSON text inside "msg", not as nested members.
Json::Value Denied(const std::string& id) {
    return Record(id, "ra_denied", "17", "17", R"({"req":"r1","nid":"42"})");
}

// The operator_nid equals the id that the source set in SetUp returns, so the record names this
// node as the operator's.
Json::Value Connected(const std::string& id) {
    return Record(id, "rc_connect", "3", "17", R"({"operator_nid":"900"})");
}

class InfoTest : public ::testing::Test {
protected:
    // The node id source is set outside the Info object, so it outlives a test and TearDown has to
    // clear it.
    void SetUp() override {
        SetLocalNodeIdSource([] { return std::string("900"); });
        info.SetOnChanged([this] { ++hooks; });
        info.SetClientCallback("17", [this](int flags) {
            std::lock_guard<std::mutex> guard(lock);
            flags17.push_back(flags);
        });
    }
    void TearDown() override {
        // SessionFlags is a shared instance: a quick flag left on would change how the next test
        // treats refusals.
        SessionFlags::Instance().SetQuick(false);
        SetLocalNodeIdSource(nullptr);
    }

    // Swaps the recorded flags out under the lock. Calling it without using the result is how
    // tests discard the notifications of their setup.
    std::vector<int> Flags() {
        std::lock_guard<std::mutex> guard(lock);
        std::vector<int> out;
        out.swap(flags17);
        return out;
    }

    // Returns the ids in timeline order, so comparing them checks order as well as content.
    std::vector<std::string> Ids(const std::string& client = "17") {
        std::list<std::shared_ptr<Message>> list;
        info.GetMessages(client, list);
        std::vector<std::string> ids;
        for (const auto& m : list)
            ids.push_back(m->msg_id);
        return ids;
    }

    Info info;
    std::mutex lock;
    std::vector<int> flags17;
    std::atomic<int> hooks{0};
};

using IdList = std::vector<std::string>;
using FlagList = std::vector<int>;
const int kAlert = MessageAdded | Alert;

TEST_F(InfoTest, UnknownClientReadsAsIdleAndEmpty) {
    // Starts with one entry to show that GetMessages clears the list even for a client it does not
    // know.
    std::list<std::shared_ptr<Message>> list{nullptr};
    EXPECT_EQ(info.GetMessages("99", list), 0);
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(info.GetStatus("99"), 0);
    EXPECT_TRUE(info.GetUsers().empty());
}

TEST_F(InfoTest, SetStatusNotifiesEveryTimeEvenWhenUnchanged) {
    info.SetStatus("17", "ready");
    info.SetStatus("17", "ready");
    EXPECT_EQ(info.GetStatus("17"), ready);
    EXPECT_EQ(Flags(), (FlagList{Status, Status}));
    EXPECT_EQ(hooks, 2);
    info.SetStatus("18", "away");  // creates the client; it has no callback
    EXPECT_EQ(info.GetStatus("18"), away);
    EXPECT_TRUE(Flags().empty());
}

TEST_F(InfoTest, AddMessageRaisesAlertForIncomingAndKeepsTheFirstOfAnId) {
    info.AddMessage("17", Record("a", "msg", "17"));                   // from the client
    info.AddMessage("17", Record("b", "msg", "3"));                    // own text
    info.AddMessage("17", Record("c", "bot", "1"));                    // bot
    // The author is the client, which would raise an alert for a new message. As the id is known,
    // the record is dropped and only MessageAdded is sent; the stored text checked below stays the
    // first one.
    info.AddMessage("17", Record("b", "msg", "17", "17", "changed"));  // same id again
    EXPECT_EQ(Flags(), (FlagList{kAlert, MessageAdded, kAlert, MessageAdded}));
    EXPECT_EQ(Ids(), (IdList{"a", "b", "c"}));
    std::list<std::shared_ptr<Message>> list;
    info.GetMessages("17", list);
    EXPECT_EQ((*std::next(list.begin()))->text, "text");
    EXPECT_EQ(hooks, 4);
}

// A record needs an id, a usable time and a kind that is shown; values that are no objects are
// refused as well. A refused record is silent: neither the callback nor the hook runs, unlike a
// repeated id, which still notifies.
TEST_F(InfoTest, AddMessageIgnoresRecordsThatMakeNoMessage) {
    Json::Value noId = Record("", "msg");
    Json::Value badTs = Record("x", "msg");
    badTs["ts"] = Json::Value(Json::arrayValue);
    for (const Json::Value& v :
         {noId, Record("s", "session_start"), badTs, Json::Value("x"), Json::Value(Json::arrayValue)})
        info.AddMessage("17", v);
    EXPECT_TRUE(Flags().empty());
    EXPECT_TRUE(Ids().empty());
    EXPECT_EQ(hooks, 0);
}

// The timeline is what GetMessages returns, and the index is the set of ids already seen. A
// history replaces the first and leaves the old ids in the second, so "old" cannot come back
// through AddMessage. Elements that make no message are skipped without spoiling the rest.
TEST_F(InfoTest, SetHistoryReplacesTheTimelineButKeepsTheIndex) {
    info.AddMessage("17", Record("old", "msg", "3"));
    Json::Value history(Json::arrayValue);
    history.append(Record("h1", "msg", "17"));
    history.append(Json::Value("not an object"));
    history.append(Record("s", "session_stop"));
    history.append(Record("h2", "greeting"));
    info.SetHistory("17", "ready", history);
    EXPECT_EQ(Ids(), (IdList{"h1", "h2"}));
    EXPECT_EQ(info.GetStatus("17"), ready);
    // The whole history is announced by one call with both flags, not by one call for each
    // message.
    EXPECT_EQ(Flags(), (FlagList{MessageAdded, Status | History}));

    // A message seen before the history is not added again, but still notifies.
    info.AddMessage("17", Record("old", "msg", "3"));
    EXPECT_EQ(Ids(), (IdList{"h1", "h2"}));
    EXPECT_EQ(Flags(), (FlagList{MessageAdded}));

    // An empty word keeps the status; an empty array empties the timeline.
    info.SetHistory("17", "", Json::Value(Json::arrayValue));
    EXPECT_EQ(info.GetStatus("17"), ready);
    EXPECT_TRUE(Ids().empty());
    EXPECT_EQ(Flags(), (FlagList{Status | History}));
}

TEST_F(InfoTest, SetHistoryWithoutAnArrayChangesNothing) {
    info.AddMessage("17", Record("a", "msg"));
    Flags();
    int before = hooks;
    Json::Value object(Json::objectValue);
    // An object with the key "0" resembles an array but must not pass for one. The status word is
    // ignored along with it, so the client stays idle instead of going away.
    object["0"] = Record("b", "msg");
    info.SetHistory("17", "away", object);
    info.SetHistory("17", "away", Json::Value());
    EXPECT_EQ(Ids(), (IdList{"a"}));
    EXPECT_EQ(info.GetStatus("17"), idle);
    EXPECT_TRUE(Flags().empty());
    EXPECT_EQ(hooks, before);
}

// The history is taken over without a check for repeated ids, which gives the timeline a, b, a.
// Deleting "a" removes the first and leaves b, a. An unknown id removes nothing and still
// notifies.
TEST_F(InfoTest, DeleteMessagesRemovesTheFirstOfAnIdAndAlwaysNotifies) {
    // Two timeline entries can share an id when history and index disagree.
    info.AddMessage("17", Record("a", "msg"));
    Json::Value history(Json::arrayValue);
    history.append(Record("a", "msg"));
    history.append(Record("b", "msg"));
    history.append(Record("a", "greeting"));
    info.SetHistory("17", "", history);
    Flags();

    info.DeleteMessages("17", "a");
    EXPECT_EQ(Ids(), (IdList{"b", "a"}));
    info.DeleteMessages("17", "unknown");
    EXPECT_EQ(Flags(), (FlagList{MessagesDeleted, MessagesDeleted}));

    // Once deleted, the id may be added again.
    info.DeleteMessages("17", "b");
    info.AddMessage("17", Record("b", "msg", "3"));
    EXPECT_EQ(Ids(), (IdList{"a", "b"}));
}

TEST_F(InfoTest, NotifyClientSendsStatus) {
    info.NotifyClient("17");
    EXPECT_EQ(Flags(), (FlagList{Status}));
    EXPECT_EQ(hooks, 1);
}

TEST_F(InfoTest, ResetEmptiesEveryClientAndNotifiesInClientOrder) {
    std::vector<std::string> order;
    info.SetClientCallback("17", [&](int flags) { order.push_back("17:" + std::to_string(flags)); });
    info.SetClientCallback("1", [&](int flags) { order.push_back("1:" + std::to_string(flags)); });
    info.SetStatus("17", "rc");
    info.SetStatus("2", "ready");
    info.AddMessage("1", Record("a", "msg"));
    order.clear();
    // Discards the calls made by the setup above, so that the count below belongs to Reset alone.
    hooks = 0;

    info.Reset();
    // Client ids are ordered as text, so "1" comes before "17". Client "2" has no callback and is
    // missing from the list, though it is emptied too. The hook runs once for the whole reset, not
    // once for each client.
    EXPECT_EQ(order, (std::vector<std::string>{"1:1", "17:1"}));
    EXPECT_EQ(hooks, 1);
    for (const char* client : {"1", "2", "17"}) {
        EXPECT_EQ(info.GetStatus(client), idle) << client;
        EXPECT_TRUE(Ids(client).empty()) << client;
    }
    // The index is emptied too: the same id is a new message now.
    info.AddMessage("1", Record("a", "msg"));
    EXPECT_EQ(Ids("1"), (IdList{"a"}));
}

// In a quick session a refusal is not stored while no remote control has been seen; it only sets
// the access-denied mark. After the connect record c1, the refusal d2 goes into the timeline like
// any other message.
TEST_F(InfoTest, QuickSessionDropsRefusalsUntilRemoteControlWasSeen) {
    SessionFlags::Instance().SetQuick(true);
    info.AddMessage("17", Denied("d1"));
    EXPECT_TRUE(info.IsAccessDenied());
    EXPECT_TRUE(Ids().empty());
    // The dropped refusal still notifies, so a listener can look at IsAccessDenied.
    EXPECT_EQ(Flags(), (FlagList{MessageAdded}));

    info.AddMessage("17", Connected("c1"));
    info.AddMessage("17", Denied("d2"));
    EXPECT_EQ(Ids(), (IdList{"c1", "d2"}));

    // Reset forgets both the refusal and the remote control.
    info.Reset();
    EXPECT_FALSE(info.IsAccessDenied());
    Json::Value history(Json::arrayValue);
    history.append(Denied("d3"));
    history.append(Connected("c2"));
    history.append(Denied("d4"));
    info.SetHistory("17", "", history);
    // A history follows the same rule in its own order: d3 comes before the connect record and is
    // dropped, d4 comes after it and stays. Dropping d3 is enough to set the mark again.
    EXPECT_EQ(Ids(), (IdList{"c2", "d4"}));
    EXPECT_TRUE(info.IsAccessDenied());
}

TEST_F(InfoTest, OrdinarySessionKeepsRefusals) {
    info.AddMessage("17", Denied("d1"));
    EXPECT_EQ(Ids(), (IdList{"d1"}));
    EXPECT_FALSE(info.IsAccessDenied());
}

TEST_F(InfoTest, UpdateUserReplacesTheRecordAndNotifiesUserOnly) {
    info.UpdateUser("17", "5", "Ann", "", "Acme", "", 1);
    auto users = info.GetUsers();
    ASSERT_EQ(users.count("5"), 1u);
    EXPECT_EQ(users["5"]->name, "Ann");
    EXPECT_EQ(users["5"]->company_name, "Acme");
    EXPECT_TRUE(users["5"]->parent);
    users["5"]->avatar = {1, 2, 3};  // as if downloaded

    info.UpdateUser("17", "5", "Ann B", "", "", "", 0);
    // The users are fetched again because an update puts a new record in place of the old one.
    // Fields not given, the downloaded avatar among them, start out empty.
    users = info.GetUsers();
    EXPECT_EQ(users["5"]->name, "Ann B");
    EXPECT_FALSE(users["5"]->parent);
    EXPECT_TRUE(users["5"]->avatar.empty());

    info.UpdateUser("17", "", "Nobody", "", "", "", 0);
    EXPECT_EQ(info.GetUsers().size(), 1u);
    // Three updates give three flags: the one with an empty id files no user but notifies all the
    // same. The zero below shows that user changes do not reach the change hook.
    EXPECT_EQ(Flags(), (FlagList{User, User, User}));
    EXPECT_EQ(hooks, 0);
}

// The callback and the hook call back into the model, so Info must not hold a plain lock while it
// notifies, or this test would hang. The first size is already 1: the message is stored before the
// callback runs.
TEST_F(InfoTest, CallbacksMayReadTheModel) {
    std::vector<size_t> seen;
    info.SetClientCallback("17", [&](int) {
        std::list<std::shared_ptr<Message>> list;
        info.GetMessages("17", list);
        info.GetUsers();
        seen.push_back(list.size());
    });
    info.SetOnChanged([&] { info.GetStatus("17"); });
    info.AddMessage("17", Record("a", "msg"));
    info.SetStatus("17", "ready");
    info.UpdateUser("17", "5", "Ann", "", "", "", 0);
    EXPECT_EQ(seen, (std::vector<size_t>{1, 1, 1}));
}

TEST_F(InfoTest, WritersOnSeveralThreadsKeepEveryMessage) {
    std::atomic<int> calls{0};
    // Replaces the fixture's callback with a bare atomic counter, as it runs on all four writer
    // threads.
    info.SetClientCallback("17", [&](int) { ++calls; });
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([this, t] {
            for (int i = 0; i < 200; ++i) {
                // The ids combine thread and step, "2-17" for example, so none repeats and 4 * 200
                // = 800 messages must remain, each with one notification.
                info.AddMessage("17", Record(std::to_string(t) + "-" + std::to_string(i), "msg"));
                info.GetStatus("17");
            }
        });
    }
    // Copies the timeline while the writers extend it, so a read without locking could fail here.
    std::thread reader([this] {
        for (int i = 0; i < 200; ++i)
            Ids();
    });
    for (auto& t : threads)
        t.join();
    reader.join();
    EXPECT_EQ(Ids().size(), 800u);
    EXPECT_EQ(calls, 800);
}

}  // namespace
}  // namespace chat
}  // namespace gui
}  // namespace orvandel
