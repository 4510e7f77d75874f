#include "tests/chat/ChatFixture.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>

#include "hubmodule/Protocol.h"
#include "tests/support/LogCapture.h"

namespace kstest {
namespace {

using corvane::ks2::chat::RemoteRequestState;
namespace cs = corvane::ks2::chat;

class ChatNodesTest : public ChatSessionTest {
protected:
    void StartReady(bool quick = false, const std::string& clientNode = kClientNode) {
        ScriptServer();
        ScriptHistory(Json::arrayValue);
        Start(quick, clientNode);
        // A quick session leaves the status to the node reports.
        if (!quick) {
            WaitHistory();
            ASSERT_EQ(Status(), orvandel::gui::chat::ready);
        }
        ASSERT_TRUE(Eventually([this] { return userChanges_ >= 2; }));  // operator and client
    }

    // Sends an event whose handler ends by reporting a user change, and waits for that.
    void EmitAndWait(const std::string& event, const Json::Value& object) {
        const int before = userChanges_;
        Emit(event, object);
        ASSERT_TRUE(Eventually([&] { return userChanges_ > before; }));
    }

    // Sends an event and waits until the session has handled it: a get_nodes_info reply
    // emitted right after it is handled in order and reports a user change.
    void EmitThenSync(const std::string& event, const Json::Value& object) {
        Emit(event, object);
        EmitAndWait("get_nodes_info", Json::Value(Json::objectValue));
    }

    static Json::Value NodeChanged(int nid, const char* st, const char* rcStatus) {
        Json::Value e;
        e["nid"] = nid;
        if (st)
            e["st"] = st;
        e["rc_status"] = rcStatus;
        e["client_id"] = 17;
        e["info"]["name"] = "PC-" + std::to_string(nid);
        return e;
    }

    static Json::Value StatusReport(int client, int nid, const char* request, const char* state) {
        Json::Value e;
        e["client_id"] = client;
        e["nid"] = nid;
        e["status"][request] = state;
        return e;
    }

    static Json::Value SessionStatus(int client, const char* status) {
        Json::Value e;
        e["client_id"] = client;
        e["status"] = status;
        return e;
    }

    // What the chat server answers from now on, also once started again: the client's node
    // online with this remote-control status, and (when confirm) "session_status" "end" to an
    // "end_session".
    void ScriptClient(int nid, const char* rcStatus, bool confirm) {
        Json::Value info;
        info["client_id"] = 17;
        info["name"] = "Jane";
        Json::Value node = NodeChanged(nid, "online", rcStatus)["info"];
        node["nid"] = nid;
        node["st"] = "online";
        node["rc_status"] = rcStatus;
        node["client_id"] = 17;
        info["nodes_info"].append(node);
        server_->Reply(kChatPath, "get_client_info", "get_client_info", Args(info));
        server_->Reply(kChatPath, "end_session", "session_status",
                       confirm ? Args(SessionStatus(17, "end")) : Json::Value());
    }

    // The chat server's process ends: the session's connection drops, and it tries again.
    void ServerGone() {
        server_->Stop(false);
        ASSERT_TRUE(Eventually([] { return Status() == orvandel::gui::chat::offline; }));
    }

    // Returns once the session said hello again after cause and its client's information has
    // been taken in.
    void LoggedInAgainAfter(const std::function<void()>& cause) {
        const size_t hellos = Sent("hello").size(), infos = Sent("get_client_info").size();
        const int changes = userChanges_;
        cause();
        ASSERT_TRUE(WaitSent("hello", hellos + 1, 30000));
        ASSERT_TRUE(WaitSent("get_client_info", infos + 1, 30000));
        ASSERT_TRUE(Eventually([&] { return userChanges_ > changes; }, 30000));
    }

    // The chat server back on its port, with the answers it had.
    void ServerBack() {
        LoggedInAgainAfter([this] { server_->Start(server_->Port()); });
    }

    // The chat events the session sent, by name, in the order the server received them.
    std::vector<std::string> SentNames() {
        std::vector<std::string> names;
        for (const auto& e : server_->Events())
            if (e["kind"].asString() == "event" && e["path"] == kChatPath)
                names.push_back(e["event"].asString());
        return names;
    }

    // The quick session's request (a link's, which names no node) granted on node 410, its
    // channel asked of the hub.
    void GrantedQuickSession() {
        StartReady(true, "");
        EmitThenSync("node_changed", NodeChanged(410, "online", "not_requested"));
        ASSERT_TRUE(WaitSent("remote_request"));
        EmitThenSync("status_changed", StatusReport(17, 410, kRequest, "allowed"));
        // The channel may be asked for after the user change the sync waits for.
        ASSERT_TRUE(Eventually([&] { return !hubCalls_.Connects().empty(); }));
        ASSERT_EQ(hubCalls_.Connects(), (std::vector<HubRecorder::Connect>{{kRequest, kClient, "410"}}));
    }

    static void SetQuick(bool quick) {
        std::lock_guard<std::mutex> l(impl().idsLock_);
        impl().ids_.quick = quick;
    }
};

TEST_F(ChatNodesTest, NodeReportsFillTheRecordAndTheAccessorsCopyItOut) {
    StartReady();
    std::string user, name, sys, ver, os, vnum;
    bool view = false, ctrl = false;
    int index = -1, w = 0, h = 0;
    std::string display;
    EXPECT_FALSE(session().GetNodeSystem("500", ver, os, vnum));

    Json::Value info;
    info["client_id"] = 17;
    info["name"] = "Jane";
    Json::Value node;
    node["nid"] = 500;
    node["status"] = "offline";
    node["st"] = "online";  // "st" wins over "status"
    node["client_id"] = 17;
    node["name"] = "Desk &amp; more";
    node["system"]["ver"] = "10.0";
    node["system"]["os"] = "windows";
    node["system"]["vnum"] = 7;  // not a string: read as ""
    node["display"]["1"]["name"] = "Right";
    node["display"]["1"]["w"] = 1280;
    node["display"]["1"]["h"] = 1024;
    node["display"]["0"]["name"] = "Left";
    node["display"]["0"]["w"] = 1920;
    node["display"]["0"]["h"] = 1080;
    node["display"]["main"]["name"] = "not a number";
    info["nodes_info"].append(node);
    Json::Value noId;  // filed under node id "0"
    noId["st"] = "online";
    info["nodes_info"].append(noId);
    EmitAndWait("get_client_info", info);

    ASSERT_TRUE(session().GetNodeInfo("500", user, name, sys));
    EXPECT_EQ(user, "17");
    EXPECT_EQ(name, "Desk &amp; more");
    EXPECT_EQ(sys, "10.0");
    ASSERT_TRUE(session().GetNodeSystem("500", ver, os, vnum));
    EXPECT_EQ(os, "windows");
    EXPECT_EQ(vnum, "");
    ASSERT_TRUE(session().GetNodeDisplay("500", index, display, w, h));
    EXPECT_EQ(index, 0);
    EXPECT_EQ(display, "Left");
    EXPECT_EQ(w, 1920);
    index = 1;
    ASSERT_TRUE(session().GetNodeDisplay("500", index, display, w, h));
    EXPECT_EQ(display, "Right");
    index = 2;
    EXPECT_FALSE(session().GetNodeDisplay("500", index, display, w, h));
    // A new record grants everything until a complete permit report arrives.
    ASSERT_TRUE(session().GetNodePermissions("500", view, ctrl));
    EXPECT_TRUE(view && ctrl);
    EXPECT_TRUE(session().GetNodeInfo("0", user, name, sys));
    EXPECT_EQ(session().GetClientNodes("17"), (std::set<std::string>{"500"}));
    EXPECT_EQ(session().GetNodeCount("17"), 1u);
    EXPECT_EQ(session().GetNodeCount("99"), 0u);

    // Offline reports keep a known name; a permit report needs both flags.
    Json::Value change = NodeChanged(500, "offline", "not_requested");
    change["info"]["name"] = "Renamed";
    change["info"]["permit"]["new"]["view"] = true;
    EmitAndWait("node_changed", change);
    session().GetNodeInfo("500", user, name, sys);
    EXPECT_EQ(name, "Desk &amp; more");
    EXPECT_TRUE(session().GetClientNodes("17").empty());
    change = NodeChanged(500, "online", "not_requested");
    change["info"]["name"] = "Renamed";
    change["info"]["permit"]["new"]["view"] = true;
    change["info"]["permit"]["new"]["ctrl"] = false;
    change["info"]["display"] = Json::objectValue;
    EmitAndWait("node_changed", change);
    session().GetNodeInfo("500", user, name, sys);
    EXPECT_EQ(name, "Renamed");
    session().GetNodePermissions("500", view, ctrl);
    EXPECT_TRUE(view);
    EXPECT_FALSE(ctrl);
    index = -1;
    EXPECT_FALSE(session().GetNodeDisplay("500", index, display, w, h));

    // node_changed without "info" changes nothing and tells nobody.
    const int before = userChanges_;
    Json::Value bare = NodeChanged(501, "online", "allowed");
    bare.removeMember("info");
    EmitThenSync("node_changed", bare);
    EXPECT_EQ(userChanges_, before + 1);
    EXPECT_FALSE(session().GetNodeInfo("501", user, name, sys));
}

// What one node report leads to, in ordinary and quick-connect sessions.
TEST_F(ChatNodesTest, NodeReportDecidesAboutRemoteAccess) {
    StartReady();
    enum Outcome { nothing, connect_own_user, connect_request, remote_request, end_session };
    const struct {
        const char* what;
        bool quick;
        int nid;
        const char* st;
        const char* rcStatus;
        RemoteRequestState before;  // the session's request on the node, quick sessions
        Outcome outcome;
        int status;  // the client's status afterwards; -1: unchanged
        RemoteRequestState after;
    } cases[] = {
        {"allowed node", false, 401, "online", "allowed", cs::not_requested, connect_own_user, -1,
         cs::not_requested},
        {"the URL's node", false, 300, "online", "allowed", cs::not_requested, nothing, -1,
         cs::not_requested},
        {"no status text", false, 402, nullptr, "allowed", cs::not_requested, nothing, -1, cs::not_requested},
        {"not allowed", false, 403, "online", "pending", cs::not_requested, nothing, -1, cs::not_requested},
        {"quick, first report", true, 410, "online", "not_requested", cs::not_requested, remote_request, -1,
         cs::pending},
        {"quick, node asks already", true, 411, "online", "pending", cs::not_requested, nothing,
         orvandel::gui::chat::ready, cs::not_requested},
        {"quick, pending", true, 412, "online", "not_requested", cs::pending, connect_request,
         orvandel::gui::chat::ready, cs::pending},
        {"quick, allowed", true, 413, "online", "not_requested", cs::allowed, connect_request,
         orvandel::gui::chat::ready, cs::allowed},
        {"quick, in control", true, 414, "online", "rc", cs::rc, connect_request, orvandel::gui::chat::rc,
         cs::rc},
        {"quick, revoked", true, 415, "online", "not_requested", cs::revoked, remote_request, -1,
         cs::pending},
        {"quick, offline", true, 416, "offline", "not_requested", cs::not_requested, nothing, -1,
         cs::not_requested},
        {"quick, refused", true, 417, "online", "not_requested", cs::no_access, end_session, -1,
         cs::no_access},
    };
    size_t remoteRequests = 0, endSessions = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetQuick(c.quick);
        {
            std::lock_guard<std::mutex> l(impl().mutex_);
            if (c.before != cs::not_requested)
                impl().nodes_[std::to_string(c.nid)].requests[kRequest] = c.before;
        }
        model().SetStatus(kClient, "handshake");
        hubCalls_.Clear();
        EmitAndWait("node_changed", NodeChanged(c.nid, c.st, c.rcStatus));

        const auto connects = hubCalls_.Connects();
        const std::string nid = std::to_string(c.nid);
        switch (c.outcome) {
            case connect_own_user:
                EXPECT_EQ(connects, (std::vector<HubRecorder::Connect>{{"5", kClient, nid}}));
                break;
            case connect_request:
                EXPECT_EQ(connects, (std::vector<HubRecorder::Connect>{{kRequest, kClient, nid}}));
                break;
            default:
                EXPECT_TRUE(connects.empty());
        }
        if (c.outcome == remote_request) {
            ASSERT_TRUE(WaitSent("remote_request", ++remoteRequests));
            const Json::Value r = Sent("remote_request").back();
            EXPECT_EQ(r["client_id"], 17);
            EXPECT_EQ(r["nid"], c.nid);
            EXPECT_EQ(r["req_id"], kRequest);
            EXPECT_EQ(r["func"], "rc");
        }
        EXPECT_EQ(Status(), c.status == -1 ? orvandel::gui::chat::handshake : c.status);
        if (c.outcome == end_session) {
            ASSERT_TRUE(WaitSent("end_session", ++endSessions));
            EXPECT_EQ(Sent("end_session").back()["client_id"], 17);
            EXPECT_EQ(hubCalls_.Stops(), 1);
            std::string user, name, sys;
            EXPECT_FALSE(session().GetNodeInfo(nid, user, name, sys));
            continue;
        }
        std::lock_guard<std::mutex> l(impl().mutex_);
        const auto& requests = impl().nodes_.at(nid).requests;
        const auto it = requests.find(kRequest);
        EXPECT_EQ(it == requests.end() ? cs::not_requested : it->second, c.after);
    }
    EmitThenSync("node_changed", NodeChanged(499, "offline", "not_requested"));
    EXPECT_EQ(Sent("remote_request").size(), remoteRequests);
    EXPECT_EQ(Sent("end_session").size(), endSessions);
}

TEST_F(ChatNodesTest, StatusReportsWalkTheRequestStates) {
    auto& s = impl();
    {
        std::lock_guard<std::mutex> l(s.idsLock_);
        s.ids_.request_id = kRequest;
        s.ids_.client_id = kClient;
    }
    const struct {
        std::vector<const char*> reports;
        RemoteRequestState state;
        int64_t count;
    } cases[] = {
        {{"rc", "allowed"}, cs::allowed, 0},
        {{"rc", "rc", "allowed"}, cs::rc, 1},
        {{"rc", "rc", "allowed", "allowed"}, cs::allowed, 0},
        {{"allowed", "no_access"}, cs::revoked, 0},
        {{"pending", "no_access"}, cs::no_access, 0},
        {{"pending"}, cs::pending, 0},
        {{"not_requested"}, cs::not_requested, 0},
        {{"something else"}, cs::not_requested, 0},
        {{"rc", "something else"}, cs::not_requested, 0},
        {{"rc", "rc", "no_access"}, cs::rc, 1},
    };
    int node = 600;
    for (const auto& c : cases) {
        const std::string nid = std::to_string(++node);
        for (const char* report : c.reports)
            s.ApplyStatuses("99", nid, {{"r", sio::message::make_string(report)}});
        std::lock_guard<std::mutex> l(s.mutex_);
        EXPECT_EQ(s.nodes_.at(nid).requests.at("r"), c.state) << c.reports.size() << " " << c.reports.back();
        EXPECT_EQ(s.nodes_.at(nid).rc_counts.at("r"), c.count);
    }
    // A value that is not a string reads as not_requested; an empty report only makes the record.
    s.ApplyStatuses("99", "700", {{"r", sio::message::make_int(2)}});
    s.ApplyStatuses("99", "701", {});
    std::lock_guard<std::mutex> l(s.mutex_);
    EXPECT_EQ(s.nodes_.at("700").requests.at("r"), cs::not_requested);
    EXPECT_TRUE(s.nodes_.at("701").requests.empty());
    EXPECT_TRUE(hubCalls_.Connects().empty());
}

TEST_F(ChatNodesTest, AllowedOwnRequestAsksTheHubUnlessTheUrlNamedTheNode) {
    StartReady();
    hubCalls_.Clear();
    auto report = [](int client, int nid, const char* request, const char* state) {
        Json::Value e;
        e["client_id"] = client;
        e["nid"] = nid;
        e["status"][request] = state;
        return e;
    };
    // The URL's node: the login asked for it already.
    EmitThenSync("status_changed", report(17, 300, kRequest, "allowed"));
    // Another client's report, another request: never.
    EmitThenSync("status_changed", report(18, 301, kRequest, "allowed"));
    EmitThenSync("status_changed", report(17, 301, "other", "allowed"));
    EXPECT_TRUE(hubCalls_.Connects().empty());
    EmitThenSync("status_changed", report(17, 301, kRequest, "allowed"));
    // Once the user refused the URL's node, a later grant asks the hub here.
    EmitThenSync("status_changed", report(17, 300, kRequest, "no_access"));
    EmitThenSync("status_changed", report(17, 300, kRequest, "allowed"));
    EXPECT_EQ(hubCalls_.Connects(),
              (std::vector<HubRecorder::Connect>{{kRequest, kClient, "301"}, {kRequest, kClient, "300"}}));
}

TEST_F(ChatNodesTest, RefusalInAQuickSessionEndsIt) {
    StartReady(true);
    auto choice = [](const char* request, bool enable) {
        Json::Value e;
        e["client_id"] = 17;
        e["req_id"] = request;
        e["enable"] = enable;
        return e;
    };
    EmitThenSync("remote_request_choice", choice(kRequest, true));
    EmitThenSync("remote_request_choice", choice("other", false));
    Json::Value noFlag = choice(kRequest, false);
    noFlag.removeMember("enable");
    EmitThenSync("remote_request_choice", noFlag);
    EXPECT_TRUE(Sent("end_session").empty());
    Emit("remote_request_choice", choice(kRequest, false));
    ASSERT_TRUE(WaitSent("end_session"));
    EXPECT_EQ(Sent("end_session").at(0)["client_id"], 17);
    EXPECT_EQ(Sent("end_session").at(0)["_"], "end_session");
}

TEST_F(ChatNodesTest, SessionStatusEndAndStart) {
    StartReady();
    Json::Value node;
    node["client_id"] = 17;
    node["nodes_info"][0]["nid"] = 300;
    node["nodes_info"][0]["st"] = "online";
    EmitAndWait("get_client_info", node);
    server_->Reply(kChatPath, "get_history", "", Json::nullValue);
    session().SendMessage("not echoed");
    ASSERT_EQ(QueueSize(), 1u);
    hubCalls_.Clear();

    auto status = [](int client, const char* word) {
        Json::Value e;
        e["client_id"] = client;
        e["status"] = word;
        return e;
    };
    EmitThenSync("session_status", status(18, "end"));
    EmitThenSync("session_status", status(17, "paused"));
    EXPECT_EQ(Status(), orvandel::gui::chat::ready);
    EXPECT_EQ(QueueSize(), 1u);

    EmitThenSync("session_status", status(17, "end"));
    EXPECT_EQ(Status(), orvandel::gui::chat::away);
    EXPECT_EQ(QueueSize(), 0u);
    EXPECT_EQ(hubCalls_.Stops(), 1);
    std::string user, name, sys;
    EXPECT_TRUE(session().GetNodeInfo("300", user, name, sys)) << "an ordinary session keeps the nodes";

    EmitThenSync("session_status", status(17, "start"));
    EXPECT_EQ(Status(), orvandel::gui::chat::ready);

    SetQuick(true);
    EmitThenSync("session_status", status(17, "end"));
    EXPECT_FALSE(session().GetNodeInfo("300", user, name, sys)) << "a quick session forgets them";
}

TEST_F(ChatNodesTest, OperatorEndsTheSession) {
    EXPECT_FALSE(session().EndSession()) << "no chat connection: the server is not told now";
    StartReady(true);
    const int stops = hubCalls_.Stops();
    ASSERT_TRUE(session().EndSession());
    ASSERT_TRUE(WaitSent("end_session"));
    EXPECT_EQ(hubCalls_.Stops(), stops + 1);
}

// Reports that were on their way when the operator ended a quick session (the client allowing
// the request a moment before) ask the client nothing more for that request, nor the hub; a
// session started for a new request asks again, and so does one started anew for the ended
// request.
TEST_F(ChatNodesTest, ReportsArrivingAfterTheOperatorEndedAQuickSessionAskNothing) {
    StartReady(true);
    EmitThenSync("node_changed", NodeChanged(410, "online", "not_requested"));
    ASSERT_TRUE(WaitSent("remote_request", 1));
    ASSERT_TRUE(session().EndSession());
    ASSERT_TRUE(WaitSent("end_session"));
    hubCalls_.Clear();

    Json::Value allowed;
    allowed["client_id"] = 17;
    allowed["nid"] = 410;
    allowed["status"][kRequest] = "allowed";
    EmitThenSync("node_changed", NodeChanged(410, "online", "allowed"));
    EmitThenSync("status_changed", allowed);
    EmitThenSync("node_changed", NodeChanged(410, "online", "not_requested"));
    EXPECT_EQ(Sent("remote_request").size(), 1u);
    EXPECT_TRUE(hubCalls_.Connects().empty());

    const auto startFor = [&](const char* request) {
        std::lock_guard<std::mutex> l(impl().idsLock_);
        impl().ids_.request_id = request;
    };
    startFor("next-link");
    EmitThenSync("node_changed", NodeChanged(410, "online", "not_requested"));
    ASSERT_TRUE(WaitSent("remote_request", 2));
    EXPECT_EQ(Sent("remote_request").back()["req_id"], "next-link");

    // The ended request's session started anew: a new connection, which asks again.
    const int changes = userChanges_;
    Start(true);
    ASSERT_TRUE(WaitSent("get_client_info", 2));
    ASSERT_TRUE(Eventually([&] { return userChanges_ > changes; }));
    EmitThenSync("node_changed", NodeChanged(410, "online", "not_requested"));
    ASSERT_TRUE(WaitSent("remote_request", 3));
    EXPECT_EQ(Sent("remote_request").back()["req_id"], kRequest);
}

// The operator ends a quick session around a chat outage: while the chat server is gone, or
// just before it goes (the end sent, its confirmation lost with the connection). Either way the
// end takes effect at once (the hub's channels end, the client's nodes are forgotten) and
// nothing more is asked for the request once the chat is back; the server hears of the end
// before anything else is asked for the client, until it confirms it, and never again after.
class ChatEndTest : public ChatNodesTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ChatEndTest, OperatorsEndAroundAChatOutageHolds) {
    const bool endBeforeTheDrop = GetParam();
    GrantedQuickSession();
    ScriptClient(410, "allowed", false);
    hubCalls_.Clear();
    std::string user, name, sys;
    if (endBeforeTheDrop) {
        EXPECT_TRUE(session().EndSession());
        EXPECT_FALSE(session().EndHeld());
        ASSERT_TRUE(WaitSent("end_session"));
        ServerGone();
    } else {
        ServerGone();
        EXPECT_FALSE(session().EndSession()) << "the server cannot be told now";
    }
    EXPECT_TRUE(session().EndHeld()) << "not on the connection up now";
    EXPECT_EQ(hubCalls_.Stops(), 1);
    EXPECT_FALSE(session().GetNodeInfo("410", user, name, sys));

    ScriptClient(410, "allowed", true);
    const size_t ends = Sent("end_session").size();
    ServerBack();
    ASSERT_TRUE(WaitSent("end_session", ends + 1));
    // Right after the new hello, before the client's information is asked for.
    const std::vector<std::string> names = SentNames();
    const auto hello = std::find(names.rbegin(), names.rend(), "hello").base() - 1;
    ASSERT_GE(names.end() - hello, 3) << ::testing::PrintToString(names);
    EXPECT_EQ(*(hello + 1), "end_session") << ::testing::PrintToString(names);
    EXPECT_EQ(*(hello + 2), "get_client_info");
    EXPECT_FALSE(session().EndHeld());
    ASSERT_TRUE(Eventually([] { return Status() == orvandel::gui::chat::away; }));

    // Reports of the node and of the request ask nothing of the client nor of the hub.
    EmitThenSync("status_changed", StatusReport(17, 410, kRequest, "allowed"));
    EmitThenSync("node_changed", NodeChanged(410, "online", "allowed"));
    EmitThenSync("node_changed", NodeChanged(410, "online", "not_requested"));
    EXPECT_TRUE(hubCalls_.Connects().empty());
    EXPECT_EQ(Sent("remote_request").size(), 1u);

    // Confirmed: another outage sends it no more.
    ServerGone();
    ServerBack();
    EmitThenSync("node_changed", NodeChanged(410, "online", "allowed"));
    EXPECT_EQ(Sent("end_session").size(), ends + 1);
    EXPECT_TRUE(hubCalls_.Connects().empty());
}

INSTANTIATE_TEST_SUITE_P(Timings, ChatEndTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "EndJustBeforeTheDrop" : "EndWhileDown";
                         });

// An end with the chat up goes once: confirmed, or not confirmed before the next link's session
// begins, which it would end.
TEST_F(ChatNodesTest, AnEndWithTheChatUpGoesOnce) {
    GrantedQuickSession();
    ScriptClient(410, "allowed", true);
    hubCalls_.Clear();
    EXPECT_TRUE(session().EndSession());
    EXPECT_GE(hubCalls_.Stops(), 1);
    ASSERT_TRUE(WaitSent("end_session"));
    ASSERT_TRUE(Eventually([] { return Status() == orvandel::gui::chat::away; }));
    ServerGone();
    ServerBack();
    EXPECT_EQ(Sent("end_session").size(), 1u);

    // Not confirmed: the next link's session begins on a new connection, and nothing is sent
    // again there.
    ScriptClient(410, "not_requested", false);
    LoggedInAgainAfter([] { ASSERT_TRUE(session().Startup(kToken, "link-2", kClient, "", true)); });
    EXPECT_TRUE(session().EndSession());
    ASSERT_TRUE(WaitSent("end_session", 2));
    const size_t requests = Sent("remote_request").size();
    LoggedInAgainAfter([] { ASSERT_TRUE(session().Startup(kToken, "link-3", kClient, "", true)); });
    EmitThenSync("node_changed", NodeChanged(410, "online", "not_requested"));
    EXPECT_EQ(Sent("end_session").size(), 2u);
    ASSERT_TRUE(WaitSent("remote_request", requests + 1));
    EXPECT_EQ(Sent("remote_request").back()["req_id"], "link-3");
}

// The operator ended a session while the chat was gone, and the next link's session began
// before it came back: "end_session" names only the client, whom every link shares, so the held
// end is not sent any more; it would end the next link's session. That session goes on.
TEST_F(ChatNodesTest, AnEndHeldWhenTheNextLinksSessionBeginsIsNotSentToIt) {
    GrantedQuickSession();
    ScriptClient(410, "not_requested", true);
    ServerGone();
    EXPECT_FALSE(session().EndSession());
    EXPECT_TRUE(session().EndHeld());
    EXPECT_FALSE(session().ChatClosed()) << "reconnecting";
    ASSERT_TRUE(session().Startup(kToken, "next-link", kClient, "", true));
    EXPECT_FALSE(session().EndHeld());
    ServerBack();
    // The next client's node: asked for with the new request, which nothing ends.
    EmitThenSync("node_changed", NodeChanged(410, "online", "not_requested"));
    ASSERT_TRUE(WaitSent("remote_request", 2));
    EXPECT_EQ(Sent("remote_request").back()["req_id"], "next-link");
    EXPECT_TRUE(Sent("end_session").empty()) << ::testing::PrintToString(SentNames());
    EXPECT_NE(Status(), orvandel::gui::chat::away);
    EmitThenSync("status_changed", StatusReport(17, 410, "next-link", "allowed"));
    ASSERT_TRUE(Eventually([&] { return !hubCalls_.Connects().empty(); }));
    EXPECT_EQ(hubCalls_.Connects().back(), (HubRecorder::Connect{"next-link", kClient, "410"}));
}

// An end written on a chat connection that then went silent never reached the server: leaving
// that connection (a new hub login) does not count it as told. It goes again after the next
// hello, and is held until then.
TEST_F(ChatNodesTest, AnEndWrittenOnAConnectionThatWentSilentGoesAgain) {
    GrantedQuickSession();
    ScriptClient(410, "allowed", true);
    server_->Deafen(kChatPath, true);
    EXPECT_TRUE(session().EndSession());
    EXPECT_FALSE(session().EndHeld()) << "written on the connection up now";
    LoggedInAgainAfter([this] { hub_->Drop(); });
    ASSERT_TRUE(WaitSent("end_session")) << ::testing::PrintToString(SentNames());
    EXPECT_EQ(Sent("end_session").back()["client_id"], 17);
    ASSERT_TRUE(Eventually([] { return Status() == orvandel::gui::chat::away; }));
    EXPECT_FALSE(session().EndHeld());
    // Confirmed: a further login sends it no more.
    LoggedInAgainAfter([this] { hub_->Drop(); });
    EXPECT_EQ(Sent("end_session").size(), 1u);
}

// How the chat server ends the console's connection in order, and when: before the operator's
// end (held) or after it was sent and before the server confirmed it.
struct OrderlyClose {
    enum How { namespace_disconnect, close_packet, disconnect_message } how;
    bool afterTheEnd;
};

std::string OrderlyCloseName(const ::testing::TestParamInfo<OrderlyClose>& info);

void PrintTo(const OrderlyClose& close, std::ostream* out) {
    *out << OrderlyCloseName(::testing::TestParamInfo<OrderlyClose>(close, 0));
}

class ChatClosedInOrderTest : public ChatNodesTest, public ::testing::WithParamInterface<OrderlyClose> {
protected:
    void CloseInOrder() {
        switch (GetParam().how) {
            case OrderlyClose::namespace_disconnect:
                server_->Disconnect(kChatPath);
                break;
            case OrderlyClose::close_packet:
                server_->CloseSession(kChatPath);
                break;
            case OrderlyClose::disconnect_message:
                Emit("disconnect", Json::Value(Json::objectValue));
                break;
        }
    }
};

// Nothing reconnects after an orderly close, so an end the server has not confirmed can no
// longer reach it: the session says the chat is closed, ended by the server, and tells the model
// (the window, which may wait for the confirmation or for a client, then asks for the next
// link). The next link's login opens the chat again; the earlier end is not sent there, and the
// next request goes on.
TEST_P(ChatClosedInOrderTest, AnUnconfirmedEndIsNotWaitedForOnceNothingReopensTheChat) {
    GrantedQuickSession();
    ScriptClient(410, "not_requested", false);
    // Notifications that find the chat closed: what a window waiting for the end re-checks on;
    // and that find it ended by the server: what a window waiting for a client re-checks on.
    auto closedNotes = std::make_shared<std::atomic<int>>(0);
    auto endedNotes = std::make_shared<std::atomic<int>>(0);
    model().SetClientCallback(kClient, [this, closedNotes, endedNotes](int flags) {
        if (flags & orvandel::gui::chat::ChangeFlags::User)
            ++userChanges_;
        if ((flags & orvandel::gui::chat::ChangeFlags::Status) && session().ChatClosed())
            ++*closedNotes;
        if ((flags & orvandel::gui::chat::ChangeFlags::Status) && session().ChatEndedByServer())
            ++*endedNotes;
    });
    EXPECT_FALSE(session().ChatClosed());
    if (GetParam().afterTheEnd) {
        EXPECT_TRUE(session().EndSession());
        ASSERT_TRUE(WaitSent("end_session"));
        EXPECT_FALSE(session().ChatClosed());
        // The model hears of the close once the session counts the chat closed.
        CloseInOrder();
        ASSERT_TRUE(Eventually([&] { return *closedNotes > 0; }))
            << "closed " << session().ChatClosed();
    } else {
        // With no end pending, the model hears of the close all the same.
        CloseInOrder();
        ASSERT_TRUE(Eventually([&] { return *endedNotes > 0; })) << "closed " << session().ChatClosed();
        EXPECT_FALSE(session().EndSession());
        EXPECT_TRUE(session().EndHeld());
        EXPECT_TRUE(session().ChatClosed());
    }
    EXPECT_TRUE(session().ChatEndedByServer());
    EXPECT_TRUE(session().EndUnconfirmed());
    const size_t ends = Sent("end_session").size();
    EXPECT_EQ(ends, GetParam().afterTheEnd ? 1u : 0u);

    LoggedInAgainAfter([] { ASSERT_TRUE(session().Startup(kToken, "next-link", kClient, "", true)); });
    EXPECT_FALSE(session().ChatClosed());
    EXPECT_FALSE(session().ChatEndedByServer());
    EXPECT_FALSE(session().EndUnconfirmed());
    EmitThenSync("node_changed", NodeChanged(410, "online", "not_requested"));
    ASSERT_TRUE(WaitSent("remote_request", 2));
    EXPECT_EQ(Sent("remote_request").back()["req_id"], "next-link");
    EXPECT_EQ(Sent("end_session").size(), ends) << ::testing::PrintToString(SentNames());
    EXPECT_NE(Status(), orvandel::gui::chat::away);
    model().SetClientCallback(kClient, [this](int flags) {
        if (flags & orvandel::gui::chat::ChangeFlags::User)
            ++userChanges_;
    });
}

const OrderlyClose kOrderlyCloses[] = {
    {OrderlyClose::namespace_disconnect, false}, {OrderlyClose::close_packet, false},
    {OrderlyClose::disconnect_message, false},   {OrderlyClose::namespace_disconnect, true},
    {OrderlyClose::close_packet, true},          {OrderlyClose::disconnect_message, true},
};

std::string OrderlyCloseName(const ::testing::TestParamInfo<OrderlyClose>& info) {
    static const char* const names[] = {"NamespaceDisconnect", "ClosePacket", "DisconnectMessage"};
    return std::string(names[info.param.how]) + (info.param.afterTheEnd ? "AfterTheEnd" : "BeforeTheEnd");
}

INSTANTIATE_TEST_SUITE_P(Closes, ChatClosedInOrderTest, ::testing::ValuesIn(kOrderlyCloses), OrderlyCloseName);

// The session's owner closes the chat (the window resets the session before it logs in again):
// the chat is closed until the owner's next login, but not ended by the server, and nothing is
// told of an unconfirmed end, which the owner knows of. The next login opens the chat, and a new
// request drops the end.
TEST_F(ChatNodesTest, TheOwnersCloseOfTheChatIsNoCloseForGood) {
    GrantedQuickSession();
    ScriptClient(410, "not_requested", false);
    EXPECT_TRUE(session().EndSession());
    ASSERT_TRUE(WaitSent("end_session"));

    LogCapture log;
    session().Disconnect();
    EXPECT_TRUE(session().ChatClosed());
    EXPECT_FALSE(session().ChatEndedByServer());
    EXPECT_TRUE(session().EndUnconfirmed());
    EXPECT_FALSE(log.Contains("the chat connection is closed")) << log.All();
    LoggedInAgainAfter([] { ASSERT_TRUE(session().Startup(kToken, "next-link", kClient, "", true)); });
    EXPECT_FALSE(session().ChatClosed());
    EXPECT_FALSE(session().EndUnconfirmed());
    EXPECT_EQ(Sent("end_session").size(), 1u);
}

// The chat fails for good (the server refuses the namespace on a reconnection): the chat is
// closed, but not ended by the server, and the model is not told so: a window waiting for a
// client would otherwise ask for link after link of a chat it cannot reach. The next login opens
// the chat once the server takes it again.
TEST_F(ChatNodesTest, AChatThatFailsForGoodIsNotEndedByTheServer) {
    GrantedQuickSession();
    auto endedNotes = std::make_shared<std::atomic<int>>(0);
    model().SetClientCallback(kClient, [this, endedNotes](int flags) {
        if (flags & orvandel::gui::chat::ChangeFlags::User)
            ++userChanges_;
        if ((flags & orvandel::gui::chat::ChangeFlags::Status) && session().ChatEndedByServer())
            ++*endedNotes;
    });
    Json::Value refuse;
    refuse["cmd"] = "refuse";
    refuse["path"] = kChatPath;
    refuse["on"] = true;
    server_->Command(refuse);
    server_->Cut(kChatPath, true);
    ASSERT_TRUE(Eventually([] { return Status() == orvandel::gui::chat::offline; }));
    EXPECT_FALSE(session().ChatClosed()) << "reconnecting";
    server_->Cut(kChatPath, false);
    ASSERT_TRUE(Eventually([] { return session().ChatClosed(); }, 30000));
    EXPECT_FALSE(session().ChatEndedByServer());
    EXPECT_EQ(*endedNotes, 0);

    refuse["on"] = false;
    server_->Command(refuse);
    LoggedInAgainAfter([] { ASSERT_TRUE(session().Startup(kToken, "next-link", kClient, "", true)); });
    EXPECT_FALSE(session().ChatClosed());
    model().SetClientCallback(kClient, [this](int flags) {
        if (flags & orvandel::gui::chat::ChangeFlags::User)
            ++userChanges_;
    });
}

// An end that falls between the decision to connect and the hub's work loop (here: the model's
// callback, which a node report calls with the node's permissions before it asks the hub, ends
// the session) leaves no connect request behind it; without the end the same report's request
// reaches the protocol.
class ChatConnectGapTest : public ChatNodesTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ChatConnectGapTest, AConnectDecidedBeforeAnEndNeverFollowsIt) {
    const bool endInTheGap = GetParam();
    StartReady(true);
    EmitThenSync("node_changed", NodeChanged(410, "online", "not_requested"));
    ASSERT_TRUE(WaitSent("remote_request"));
    // Shared with the callbacks, which may still run on a copy once they have been replaced.
    auto armed = std::make_shared<std::atomic<bool>>(endInTheGap);
    // Armed on the status notification of the permissions: the user change of a node list that
    // the sync before asked for may still be on its way, and an end there would come before the
    // report and rightly leave nothing to drop.
    model().SetClientCallback(kClient, [this, armed](int flags) {
        if (flags & orvandel::gui::chat::ChangeFlags::User)
            ++userChanges_;
        if ((flags & orvandel::gui::chat::ChangeFlags::Status) && armed->exchange(false))
            session().EndSession();
    });
    struct Results {
        std::mutex mutex;
        std::vector<std::string> codes;  // what the protocol reported for the node
    };
    auto results = std::make_shared<Results>();
    const uint64_t listener = Protocol::instance().subscribe(
        [results](const std::string& code, const std::string&, const std::string&, const std::string& nid) {
            std::lock_guard<std::mutex> l(results->mutex);
            if (nid == "410")
                results->codes.push_back(code);
        });
    hubCalls_.Clear();

    // Granted, with the client's permissions: the model hears of them first.
    Json::Value granted = NodeChanged(410, "online", "allowed");
    granted["info"]["permit"]["new"]["view"] = true;
    granted["info"]["permit"]["new"]["ctrl"] = true;
    EmitThenSync("node_changed", granted);
    ASSERT_TRUE(Eventually([&] { return !hubCalls_.Connects().empty(); }));
    EXPECT_EQ(hubCalls_.Connects().front(), (HubRecorder::Connect{kRequest, kClient, "410"}));
    EXPECT_EQ(hubCalls_.Stops(), endInTheGap ? 1 : 0);
    // The hub's work loop runs in order: once it asks about a later request, it has handled
    // the node's.
    auto drained = std::make_shared<std::atomic<bool>>(false);
    GetHubCalls().connect("marker", kClient, "0", [drained] {
        *drained = true;
        return false;
    });
    ASSERT_TRUE(Eventually([&] { return drained->load(); }));
    Protocol::instance().unsubscribe(listener);
    model().SetClientCallback(kClient, [this](int flags) {
        if (flags & orvandel::gui::chat::ChangeFlags::User)
            ++userChanges_;
    });
    std::lock_guard<std::mutex> l(results->mutex);
    if (endInTheGap)
        EXPECT_TRUE(results->codes.empty()) << ::testing::PrintToString(results->codes);
    else
        EXPECT_EQ(results->codes, std::vector<std::string>{"pending"});
}

INSTANTIATE_TEST_SUITE_P(Ends, ChatConnectGapTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "EndInTheGap" : "NoEnd";
                         });

// A session the chat server ended stays ended through a chat outage and a new hub login: no
// channel is asked for its request, nor for the client's other nodes. The server's "start" for
// the client, or the session handed over anew, make a request possible again.
TEST_F(ChatNodesTest, ASessionTheServerEndedStaysEndedThroughOutages) {
    StartReady();
    ScriptClient(300, "allowed", false);
    ASSERT_TRUE(Eventually([&] { return !hubCalls_.Connects().empty(); }));
    EmitThenSync("session_status", SessionStatus(17, "end"));
    EXPECT_EQ(Status(), orvandel::gui::chat::away);
    hubCalls_.Clear();

    auto reports = [&] {
        EmitThenSync("status_changed", StatusReport(17, 300, kRequest, "allowed"));
        EmitThenSync("node_changed", NodeChanged(300, "online", "allowed"));
        EmitThenSync("node_changed", NodeChanged(301, "online", "allowed"));
    };
    ServerGone();
    ServerBack();
    reports();
    // The hub link lost and back: the chat logs in anew.
    LoggedInAgainAfter([this] { hub_->Drop(); });
    reports();
    EXPECT_TRUE(hubCalls_.Connects().empty()) << hubCalls_.Connects().size();

    EmitThenSync("session_status", SessionStatus(17, "start"));
    EXPECT_EQ(Status(), orvandel::gui::chat::ready);
    EmitThenSync("status_changed", StatusReport(17, 300, kRequest, "allowed"));
    EXPECT_EQ(hubCalls_.Connects(), (std::vector<HubRecorder::Connect>{{kRequest, kClient, "300"}}));

    // Ended again; handed over anew, the login asks for the URL's node at once.
    EmitThenSync("session_status", SessionStatus(17, "end"));
    hubCalls_.Clear();
    Start();
    ASSERT_TRUE(Eventually([&] { return !hubCalls_.Connects().empty(); }, 30000));
    EXPECT_EQ(hubCalls_.Connects().front(), (HubRecorder::Connect{kRequest, kClient, "300"}));
}

}  // namespace
}  // namespace kstest
