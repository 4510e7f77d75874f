// The demo's servers against the console's own sessions: the hub program and the Socket.IO
// server playing the demo conversation, as scripts/demo.sh starts them, with the real chat
// session, hub link and quick-connect backend session as their clients (no window).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <ctime>
#include <set>
#include <string>

#include <json/json.h>

#include "chat/QuickBackend.h"
#include "tests/chat/ChatFixture.h"
#include "tests/support/Process.h"

#ifndef KS_TEST_HUB_PROGRAM
#error "KS_TEST_HUB_PROGRAM must name the ks-test-hub program"
#endif

namespace kstest {
namespace {

using corvane::ks2::chat::Backend;
using orvandel::gui::chat::Message;
using orvandel::gui::chat::MessageKind;

const char* const kScenario = KS_TEST_SUPPORT_DIR "/demo_scenario.json";
const char* const kToken = "demo-token-3f9a";
const char* const kClient = "1207";       // the conversation of the scenario
const char* const kRequest = "req-2101-demo";
const char* const kQuickClient = "1309";  // the client that the backend creates

int LocalDay(int64_t ts) {
    const time_t t = static_cast<time_t>(ts);
    struct tm local;
    localtime_r(&t, &local);
    return local.tm_year * 400 + local.tm_yday;
}

class DemoServersTest : public ::testing::Test {
protected:
    // The authority and the chat server's certificate come from the hub program, as in the
    // demo, and the sessions trust that authority only. The hub link reads its authorities
    // once per process, so every test of the program has the same one, also when the tests run
    // again (--gtest_repeat); it is removed at the end of the process.
    static void SetUpTestSuite() {
        static std::unique_ptr<TempDir> made;
        if (made)
            return;
        made.reset(new TempDir);
        Process authority({KS_TEST_HUB_PROGRAM, "authority", made->path()});
        ASSERT_EQ(0, authority.Wait(15000));
        authority_ = made.get();
    }

    void SetUp() override {
        ASSERT_TRUE(authority_);
        setenv("SSL_CERT_FILE", (*authority_ / "ca.pem").c_str(), 1);
        hub_.reset(new Process({KS_TEST_HUB_PROGRAM, "serve", "--ca-cert", *authority_ / "ca.pem", "--ca-key",
                                *authority_ / "ca.key", "--journal", dir_ / "hub.jsonl"},
                               std::string(), dir_ / "hub.log"));
        std::string port;
        ASSERT_TRUE(hub_->WaitForLineStart("READY ", &port, 15000)) << ReadFile(dir_ / "hub.log");

        SioServer::Options options;
        options.cert = *authority_ / "server.pem";
        options.key = *authority_ / "server.key";
        // No timed events: the tests make the client speak and join when they want.
        options.extra = {"--scenario", kScenario, "--chatter", "0", "--join-after", "0"};
        server_.reset(new SioServer(dir_, options));
        server_->Start();

        Setting("server_host", "localhost");
        Setting("hub_port", port);
        Setting("chat_port", std::to_string(server_->Port()));
        Setting("qc_backend_host", "https://localhost:" + std::to_string(server_->Port()));
        Hub::instance().start();
    }

    void TearDown() override {
        model().SetClientCallback(kClient, nullptr);
        Session::Instance().Disconnect();
        StopHubLink();
        ForgetSession();
        server_.reset();
        hub_.reset();
    }

    static orvandel::gui::chat::Info& model() { return *Session::Instance().GetInfo(); }

    static std::vector<std::shared_ptr<Message>> Messages(const std::string& client) {
        std::list<std::shared_ptr<Message>> list;
        model().GetMessages(client, list);
        return {list.begin(), list.end()};
    }

    static std::shared_ptr<Message> Find(const std::string& client, MessageKind kind, const std::string& text) {
        for (const auto& m : Messages(client))
            if (m->kind == kind && m->text == text)
                return m;
        return nullptr;
    }

    Json::Value Command(const std::string& cmd, const std::string& text = "") {
        Json::Value c;
        c["cmd"] = cmd;
        if (!text.empty())
            c["text"] = text;
        return server_->Command(c);
    }

    // Frames of the hub journal whose "_" is command.
    std::vector<Json::Value> HubFrames(const std::string& command) {
        std::vector<Json::Value> out;
        std::istringstream lines(ReadFile(dir_ / "hub.jsonl"));
        std::string line;
        Json::CharReaderBuilder b;
        while (std::getline(lines, line)) {
            Json::Value v;
            std::string errors;
            std::istringstream in(line);
            if (Json::parseFromStream(b, in, &v, &errors) && v["frame"]["_"] == command)
                out.push_back(v["frame"]);
        }
        return out;
    }

    static TempDir* authority_;
    TempDir dir_;
    std::unique_ptr<Process> hub_;
    std::unique_ptr<SioServer> server_;
};

TempDir* DemoServersTest::authority_ = nullptr;

TEST_F(DemoServersTest, UrlSessionGetsTheWholeConversationAndItsPictures) {
    ASSERT_TRUE(Session::Instance().Startup(kToken, kRequest, kClient, "2101", false));
    ASSERT_TRUE(Eventually([] { return model().GetStatus(kClient) == 3 && Messages(kClient).size() >= 15; }, 20000))
        << "status " << model().GetStatus(kClient) << ", " << Messages(kClient).size() << " messages";

    // The hub program logged the console in as an operator and kept no token in its journal.
    auto logins = HubFrames("login");
    ASSERT_EQ(1u, logins.size());
    EXPECT_EQ("operator", logins[0]["kind"].asString());
    EXPECT_EQ("***", logins[0]["key"].asString());
    EXPECT_EQ(std::string::npos, ReadFile(dir_ / "hub.jsonl").find(kToken));

    // Every kind of row is in the timeline, in the order of the two days; the remote-control
    // rows name this console's node, so they are shown.
    std::set<int> kinds;
    int64_t last = 0;
    for (const auto& m : Messages(kClient)) {
        kinds.insert(static_cast<int>(m->kind));
        EXPECT_LE(last, m->ts) << m->msg_id;
        last = m->ts;
    }
    EXPECT_EQ((std::set<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}), kinds);
    EXPECT_TRUE(Find(kClient, MessageKind::OwnText, "The printer driver is back & a test page came out. Anything else?"));
    EXPECT_NE(LocalDay(Messages(kClient).front()->ts), LocalDay(Messages(kClient).back()->ts));

    // Both nodes with their systems and permissions.
    std::string user, name, sys;
    ASSERT_TRUE(Session::Instance().GetNodeInfo("2101", user, name, sys));
    EXPECT_EQ(kClient, user);
    EXPECT_EQ("TOBIAS-LAPTOP", name);
    EXPECT_EQ("Windows 11 Pro 23H2", sys);
    bool view = false, ctrl = true;
    ASSERT_TRUE(Session::Instance().GetNodePermissions("2102", view, ctrl));
    EXPECT_TRUE(view);
    EXPECT_FALSE(ctrl);

    // The operator's picture and company logo came over HTTPS from the same server, as PNG.
    ASSERT_TRUE(Eventually([] {
        auto users = model().GetUsers();
        auto it = users.find("501");
        return it != users.end() && it->second->avatar.size() > 8 && it->second->company_logo.size() > 8;
    }));
    auto op = model().GetUsers()["501"];
    EXPECT_EQ("Mira Okafor", op->name);
    EXPECT_EQ(0, std::memcmp(op->avatar.data(), "\x89PNG", 4));
}

TEST_F(DemoServersTest, TypedTextIsEchoedDeletedAndTheClientWrites) {
    ASSERT_TRUE(Session::Instance().Startup(kToken, kRequest, kClient, "2101", false));
    ASSERT_TRUE(Eventually([] { return model().GetStatus(kClient) == 3 && !Messages(kClient).empty(); }, 20000));

    const std::string text = "Grüße <b>& \"quotes\"";
    Session::Instance().SendMessage(text);
    ASSERT_TRUE(Eventually([&] { return Find(kClient, MessageKind::OwnText, text) != nullptr; }));
    const std::string id = Find(kClient, MessageKind::OwnText, text)->msg_id;
    EXPECT_EQ(text, server_->Command([] {
                             Json::Value c;
                             c["cmd"] = "state";
                             return c;
                         }())["messages"][id].asString());

    Session::Instance().DeleteMessages({id});
    ASSERT_TRUE(Eventually([&] { return Find(kClient, MessageKind::OwnText, text) == nullptr; }));
    Json::Value state;
    state["cmd"] = "state";
    EXPECT_FALSE(server_->Command(state)["messages"].isMember(id));

    Command("client_says", "Is anyone there?");
    EXPECT_TRUE(Eventually([] { return Find(kClient, MessageKind::ClientText, "Is anyone there?") != nullptr; }));
}

TEST_F(DemoServersTest, QuickConnectGivesALinkAndTheClientJoinsTheChat) {
    // The backend session lives until the process ends; its reports go to a record that does too.
    static std::shared_ptr<std::vector<Backend::Status>> record = std::make_shared<std::vector<Backend::Status>>();
    static std::mutex recordMutex;
    {
        // A run again in this process (--gtest_repeat) starts the backend over against this
        // test's server and hears only its reports.
        std::lock_guard<std::mutex> l(recordMutex);
        record->clear();
    }
    Backend::Instance().Start([](Backend::Status status, const std::string&) {
        std::lock_guard<std::mutex> l(recordMutex);
        record->push_back(status);
    });
    ASSERT_TRUE(Eventually([] {
        std::lock_guard<std::mutex> l(recordMutex);
        return !record->empty();
    }, 20000));
    {
        std::lock_guard<std::mutex> l(recordMutex);
        ASSERT_EQ(Backend::Status::Ready, record->front());
    }
    const std::string link = Backend::Instance().GetLink();
    EXPECT_EQ(0u, link.rfind("https://localhost/c?code=", 0)) << link;
    EXPECT_GT(link.size(), std::string("https://localhost/c?code=").size() + 10);
    EXPECT_EQ(1309, Backend::Instance().GetClientId());
    const std::string token = Backend::Instance().GetToken();
    EXPECT_EQ(0u, token.rfind("qc-", 0));

    // The console waits in the chat for that client, as the quick-connect page makes it do.
    ASSERT_TRUE(Session::Instance().Startup(token, token.substr(0, 10) + "-" + link.substr(link.size() - 10),
                                            kQuickClient, "", true));
    auto hellos = server_->WaitFor(
        [](const Json::Value& e) { return e["path"] == kChatPath && e["event"] == "hello"; }, 1, 20000);
    ASSERT_EQ(1u, hellos.size());
    EXPECT_EQ(1309, hellos[0]["args"][0]["client_id"].asInt());
    EXPECT_NE(3, model().GetStatus(kQuickClient));

    Command("join");
    ASSERT_TRUE(Eventually([] { return model().GetStatus(kQuickClient) == 3; }, 20000));
    EXPECT_EQ((std::set<std::string>{"3101"}), Session::Instance().GetClientNodes(kQuickClient));
    EXPECT_TRUE(Eventually(
        [] { return Find(kQuickClient, MessageKind::ClientText, "Hi! I opened the link you sent me.") != nullptr; }));
    EXPECT_EQ(1u, server_
                      ->WaitFor([](const Json::Value& e) {
                          return e["path"] == kChatPath && e["event"] == "remote_request";
                      })
                      .size());
}

}  // namespace
}  // namespace kstest
