// A model listener that calls the chat session back while a notification is running: the
// main window does so from its GUI thread while the reporting thread waits for it.
#include "tests/chat/ChatFixture.h"

#include <functional>
#include <future>

namespace kstest {
namespace {

using orvandel::gui::chat::ChangeFlags;

// What makes the session notify the model's listener of the client: an event from the chat
// server (sent twice), or without one a switch to another client and back.
struct ReentryCase {
    const char* name;
    bool quick;
    const char* event;
    std::function<Json::Value()> object;
};

void PrintTo(const ReentryCase& c, std::ostream* os) {
    *os << c.name;
}

class SessionReentryTest : public ChatSessionTest, public ::testing::WithParamInterface<ReentryCase> {
protected:
    void SetUp() override {
        ChatSessionTest::SetUp();
        model().SetClientCallback(kClient, [this](int flags) { OnNotification(flags); });
    }

    void TearDown() override {
        ChatSessionTest::TearDown();
        // Calls that waited for the session end once nothing holds it any more.
        std::lock_guard<std::mutex> l(callsLock_);
        for (auto& call : calls_)
            call.wait();
    }

    // Once armed, every notification calls the session from another thread and waits (2 s at
    // most) for that call to finish before it returns.
    void OnNotification(int flags) {
        if (flags & ChangeFlags::User)
            ++userChanges_;
        if (flags & ChangeFlags::History)
            ++histories_;
        if (!armed_)
            return;
        std::future<void> call = std::async(std::launch::async, [] { session().GetClientNodes(kClient); });
        (call.wait_for(std::chrono::seconds(2)) == std::future_status::ready ? answered_ : blocked_)++;
        std::lock_guard<std::mutex> l(callsLock_);
        calls_.push_back(std::move(call));
    }

    void StartReady(bool quick) {
        ScriptServer();
        ScriptHistory(Json::arrayValue);
        Start(quick);
        if (!quick)
            WaitHistory();
        ASSERT_TRUE(Eventually([this] { return userChanges_ >= 2; }));  // operator and client
    }

    std::atomic<bool> armed_{false};
    std::atomic<int> answered_{0};
    std::atomic<int> blocked_{0};
    std::mutex callsLock_;
    std::vector<std::future<void>> calls_;
};

Json::Value NodeChanged(const char* rcStatus) {
    Json::Value e;
    e["nid"] = 500;
    e["st"] = "online";
    e["rc_status"] = rcStatus;
    e["client_id"] = 17;
    e["info"]["name"] = "PC-500";
    e["info"]["permit"]["new"]["view"] = true;
    e["info"]["permit"]["new"]["ctrl"] = false;
    return e;
}

Json::Value StatusChanged() {
    Json::Value e;
    e["client_id"] = 17;
    e["nid"] = 500;
    e["status"]["req-1"] = "allowed";
    return e;
}

TEST_P(SessionReentryTest, ListenerCallsTheSessionWithoutDeadlock) {
    const ReentryCase& c = GetParam();
    StartReady(c.quick);
    armed_ = true;
    if (c.event) {
        Emit(c.event, c.object());
        Emit(c.event, c.object());
    } else {
        ASSERT_TRUE(session().SwitchClient("req-2", "18", "", false));
        ASSERT_TRUE(session().SwitchClient(kRequest, kClient, "", false));
    }
    ASSERT_TRUE(Eventually([this] { return answered_ + blocked_ >= 2; }, 15000));
    EXPECT_EQ(blocked_, 0) << "a notification ran while the session was locked";
}

INSTANTIATE_TEST_SUITE_P(
    Notifications, SessionReentryTest,
    ::testing::Values(
        // Permissions of a node reported: the model is notified.
        ReentryCase{"NodePermissions", false, "node_changed", [] { return NodeChanged("allowed"); }},
        // A quick session's node online with its request pending: the client's status changes.
        ReentryCase{"QuickNodeOnline", true, "node_changed", [] { return NodeChanged("pending"); }},
        ReentryCase{"RequestStatuses", false, "status_changed", StatusChanged},
        // Another client: the model is reset, which notifies every client.
        ReentryCase{"SwitchClient", false, nullptr, nullptr}),
    [](const ::testing::TestParamInfo<ReentryCase>& info) { return info.param.name; });

}  // namespace
}  // namespace kstest
