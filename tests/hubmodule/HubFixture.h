#pragma once

// A hub link against a test hub on loopback. The link, the protocol and the stop flag are
// process-wide: TearDown closes, stops and joins the link, then clears the stop flag and puts
// back the log level, so that the next test of the same process starts from scratch.

#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/Core/Logging.h"
#include "common/Platform/Platform.h"
#include "common/Settings/Settings.h"
#include "hubmodule/Protocol.h"
#include "hubmodule/hub/Hub.h"
#include "tests/support/Eventually.h"
#include "tests/support/HubLinkStop.h"
#include "tests/support/LogCapture.h"
#include "tests/support/Loopback.h"
#include "tests/support/Setting.h"
#include "tests/support/SharedTrust.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestCA.h"
#include "tests/support/TestHub.h"
#include "tests/support/Threads.h"

namespace kstest {

// Records what login listeners hear.
struct LoginRecorder {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<std::string, std::string>> calls;

    LoginListener Listener() {
        return [this](const std::string& code, const std::string& nid) {
            {
                std::lock_guard<std::mutex> l(mutex);
                calls.emplace_back(code, nid);
            }
            changed.notify_all();
        };
    }
    // timeoutMs: a plain build's bound, scaled in slower builds.
    bool WaitCount(size_t n, int timeoutMs) {
        std::unique_lock<std::mutex> l(mutex);
        return changed.wait_for(l, std::chrono::milliseconds(Scaled(timeoutMs)),
                                [&] { return calls.size() >= n; });
    }
    std::vector<std::pair<std::string, std::string>> Calls() {
        std::lock_guard<std::mutex> l(mutex);
        return calls;
    }
};

inline Json::Value Members(std::initializer_list<std::pair<const char*, Json::Value>> members) {
    Json::Value v(Json::objectValue);
    for (const auto& m : members)
        v[m.first] = m.second;
    return v;
}

inline Json::Value ParseJson(const std::string& text) {
    Json::Value v;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::istringstream in(text);
    Json::parseFromStream(builder, in, &v, &errors);
    return v;
}

class HubLinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        trafficLevel_ = orvandel::Core::Logging::GetLevel(7);
        orvandel::Core::Logging::SetLevel(orvandel::Core::Logging::kVerbose, 7);
        Trust(*ca_);
        StartHub(TestHub::Options());
        firstListener_ = NextListenerId();
        Hub::instance().start();
    }

    void TearDown() override {
        StopHubLink();
        // Listeners the test subscribed capture its objects: none may hear the next test.
        for (uint64_t id = firstListener_, end = NextListenerId(); id < end; ++id)
            Protocol::instance().unsubscribe(id);
        orvandel::Core::Logging::SetLevel(trafficLevel_, 7);
        hub_.reset();
    }

    // The id the protocol gives the next listener (ids are handed out in order).
    static uint64_t NextListenerId() {
        const uint64_t id = Protocol::instance().subscribe_login([](const std::string&, const std::string&) {});
        Protocol::instance().unsubscribe(id);
        return id + 1;
    }

    void Trust(const TestCA& ca) { ca.Trust(dir_ / "trusted-ca.pem"); }

    void StartHub(TestHub::Options options) {
        options.ca = options.ca ? options.ca : ca_;
        hub_.reset(new TestHub(options));
        Setting("server_host", "localhost");
        Setting("hub_port", std::to_string(hub_->Port()));
        // The peer listeners that a login opens.
        Setting("p2p_port", std::to_string(FreeTcpPort()));
    }

    // The hub answers every login with success and node id 42.
    void AcceptLogins() {
        hub_->On("login", [](const Json::Value& req) {
            return TestHub::Replies{TestHub::ReplyTo(req, Members({{"_e", "ok"}, {"nid", "42"}}))};
        });
    }

    // Logs in and waits until the hub has the WebSocket open and the hello.
    void LoginAndWaitOpen(const std::string& token = "token-1") {
        ASSERT_TRUE(Hub::instance().login(token, false));
        ASSERT_TRUE(hub_->WaitFor([](const TestHub::State& s) { return s.FramesOf("hello") >= 1; }, 5000));
    }

    TempDir dir_;
    int trafficLevel_ = 0;
    uint64_t firstListener_ = 0;
    TestCA* const ca_ = &TestCA::Shared();
    std::unique_ptr<TestHub> hub_;
    LogCapture log_;  // channel 0, verbose
    // Outlives the link's threads: TearDown joins them before the fixture goes.
    LoginRecorder logins_;
};

}  // namespace kstest
