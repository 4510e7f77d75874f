#pragma once

// A chat session against real counterparts on loopback: the test hub for the login and the
// python-socketio test server as the chat server at "/chat/socket.io/". The session, the hub
// link, its stop flag and the table of hub calls are process-wide: TearDown ends the session,
// joins the link, clears the stop flag and puts the table back, so that the next test of the
// same process starts from scratch. The hub calls of the session are watched and still
// forwarded.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <json/json.h>

#include "chat/ChatInfo.h"
#include "chat/ChatSession.h"
#include "chat/ChatSessionImpl.h"
#include "chat/HubCalls.h"
#include "chat/LocalNode.h"
#include "common/Platform/Platform.h"
#include "common/Settings/Settings.h"
#include "hubmodule/hub/Hub.h"
#include "tests/support/Eventually.h"
#include "tests/support/HubLinkStop.h"
#include "tests/support/Setting.h"
#include "tests/support/SharedTrust.h"
#include "tests/support/SioServer.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestCA.h"
#include "tests/support/TestHub.h"

namespace kstest {

using corvane::ks2::chat::GetHubCalls;
using corvane::ks2::chat::HubCalls;
using corvane::ks2::chat::Session;

// What the session asked of the hub.
struct HubRecorder {
    using Connect = std::array<std::string, 3>;  // request id, client id, node id

    std::mutex mutex;
    std::vector<Connect> connects;
    int stops = 0;
    int closes = 0;

    std::vector<Connect> Connects() {
        std::lock_guard<std::mutex> l(mutex);
        return connects;
    }
    int Stops() {
        std::lock_guard<std::mutex> l(mutex);
        return stops;
    }
    int Closes() {
        std::lock_guard<std::mutex> l(mutex);
        return closes;
    }
    void Clear() {
        std::lock_guard<std::mutex> l(mutex);
        connects.clear();
        stops = 0;
        closes = 0;
    }

    ~HubRecorder() { Uninstall(); }

    // Wraps the entries of the process-wide table; Uninstall (at the latest the destructor)
    // puts the table back, so that no entry outlives this recorder.
    void Install() {
        HubCalls& calls = GetHubCalls();
        saved_.reset(new HubCalls(calls));
        auto connect = calls.connect;
        calls.connect = [this, connect](const std::string& r, const std::string& u, const std::string& n,
                                        HubCalls::Wanted wanted) {
            {
                std::lock_guard<std::mutex> l(mutex);
                connects.push_back({r, u, n});
            }
            return connect(r, u, n, std::move(wanted));
        };
        auto stop = calls.stop_connections;
        calls.stop_connections = [this, stop] {
            {
                std::lock_guard<std::mutex> l(mutex);
                ++stops;
            }
            stop();
        };
        auto close = calls.close;
        // Counted once done, so that a test can wait for a close to be over.
        calls.close = [this, close] {
            close();
            std::lock_guard<std::mutex> l(mutex);
            ++closes;
        };
    }
    // Once nothing calls the table any more.
    void Uninstall() {
        if (saved_)
            GetHubCalls() = *saved_;
        saved_.reset();
    }

private:
    std::unique_ptr<HubCalls> saved_;
};

// What the process-wide session keeps from one login to the next goes, as in a fresh process.
inline void ForgetSession() {
    Session::Impl& impl = Session::Instance().impl();
    {
        std::lock_guard<std::mutex> l(impl.mutex_);
        impl.url_requests_.clear();
        impl.nodes_.clear();
        impl.send_queue_.clear();
        impl.history_.clear();
        impl.ended_requests_.clear();
        impl.pending_ends_.clear();
    }
    {
        std::lock_guard<std::mutex> l(impl.idsLock_);
        impl.ids_ = Session::Impl::Ids();
        impl.own_user_id_.clear();
    }
    {
        std::lock_guard<std::mutex> l(impl.phaseLock_);
        impl.phase_ = Session::Impl::Phase::idle;
    }
    Session::Instance().GetInfo()->Reset();
}

class ChatSessionTest : public ::testing::Test {
protected:
    static constexpr const char* kToken = "tk-SECRET-4b1d77";
    static constexpr const char* kClient = "17";
    static constexpr const char* kClientNode = "300";
    static constexpr const char* kRequest = "req-1";

    void SetUp() override {
        ca_->Trust(dir_ / "ca.pem");
        TestHub::Options options;
        options.ca = ca_;
        hub_.reset(new TestHub(options));
        hub_->On("login", [](const Json::Value& req) {
            Json::Value members;
            members["_e"] = "ok";
            members["nid"] = "77";
            return TestHub::Replies{TestHub::ReplyTo(req, members)};
        });
        const std::string cert = dir_ / "chat.crt", key = dir_ / "chat.key";
        ca_->Issue("localhost").Save(cert, key);
        server_.reset(new SioServer(dir_, {cert, key}));
        server_->Start();
        Setting("server_host", "localhost");
        Setting("hub_port", std::to_string(hub_->Port()));
        Setting("chat_port", std::to_string(server_->Port()));
        hubCalls_.Install();
        // Model tests of this program replace the process-wide source of the local node id:
        // the one the session installs when it is made is put back.
        orvandel::gui::chat::SetLocalNodeIdSource([] { return GetHubCalls().local_nid(); });
        model().SetClientCallback(kClient, [this](int flags) {
            if (flags & orvandel::gui::chat::ChangeFlags::User)
                ++userChanges_;
            if (flags & orvandel::gui::chat::ChangeFlags::History)
                ++histories_;
        });
        Hub::instance().start();
    }

    void TearDown() override {
        model().SetClientCallback(kClient, nullptr);
        Session::Instance().Disconnect();
        StopHubLink();
        hubCalls_.Uninstall();
        ForgetSession();
        server_.reset();
        hub_.reset();
    }

    static Session& session() { return Session::Instance(); }
    static Session::Impl& impl() { return Session::Instance().impl(); }
    static orvandel::gui::chat::Info& model() { return *Session::Instance().GetInfo(); }
    static int Status() { return model().GetStatus(kClient); }

    // The server's answers to hello (operator 5) and get_client_info.
    void ScriptServer(const std::string& helloError = "ok") {
        Json::Value hello;
        hello["_e"] = helloError;
        hello["user_id"] = 5;
        hello["name"] = "Op &amp; Co";
        hello["company_name"] = "ACME &lt;1&gt;";
        hello["parent"] = true;
        server_->Reply(kChatPath, "hello", "hello", Args(hello));
        Json::Value info;
        info["client_id"] = 17;
        info["name"] = "Jane &quot;J&quot;";
        info["nodes_info"] = Json::arrayValue;
        server_->Reply(kChatPath, "get_client_info", "get_client_info", Args(info));
    }

    void ScriptHistory(const Json::Value& messages) {
        Json::Value reply;
        reply["_e"] = "ok";
        reply["client_id"] = 17;
        reply["messages"] = messages;
        server_->Reply(kChatPath, "get_history", "get_history", Args(reply));
    }

    static Json::Value Args(const Json::Value& object) {
        Json::Value args(Json::arrayValue);
        args.append(object);
        return args;
    }

    static Json::Value Entry(const char* type, const std::string& msg, int64_t id, int64_t author = 17) {
        Json::Value e;
        e["client_id"] = 17;
        e["type"] = type;
        e["author_id"] = static_cast<Json::Int64>(author);
        e["ts"] = 1700000000;
        e["msg"] = msg;
        e["msg_id"] = static_cast<Json::Int64>(id);
        return e;
    }

    void Start(bool quick = false, const std::string& clientNode = kClientNode) {
        ASSERT_TRUE(session().Startup(kToken, kRequest, kClient, clientNode, quick));
    }

    // Waits until the n-th history download has reached the model.
    void WaitHistory(int n = 1, int ms = 10000) {
        ASSERT_TRUE(Eventually([&] { return histories_ >= n; }, ms));
    }

    // Objects that the session emitted as event, in order.
    std::vector<Json::Value> Sent(const std::string& event) {
        std::vector<Json::Value> out;
        for (const auto& e : server_->Events())
            if (e["kind"].asString() == "event" && e["event"].asString() == event && e["path"] == kChatPath)
                out.push_back(e["args"][0]);
        return out;
    }
    bool WaitSent(const std::string& event, size_t count = 1, int ms = 10000) {
        return Eventually([&] { return Sent(event).size() >= count; }, ms);
    }

    void Emit(const std::string& event, const Json::Value& object) {
        server_->Emit(kChatPath, event, Args(object));
    }

    size_t QueueSize() {
        std::lock_guard<std::mutex> l(impl().mutex_);
        return impl().send_queue_.size();
    }

    std::vector<std::shared_ptr<orvandel::gui::chat::Message>> Messages() {
        std::list<std::shared_ptr<orvandel::gui::chat::Message>> list;
        model().GetMessages(kClient, list);
        return {list.begin(), list.end()};
    }

    TempDir dir_;
    TestCA* const ca_ = &TestCA::Shared();
    std::unique_ptr<TestHub> hub_;
    std::unique_ptr<SioServer> server_;
    HubRecorder hubCalls_;
    std::atomic<int> userChanges_{0};
    std::atomic<int> histories_{0};
};

}  // namespace kstest
