// The link's device reports hand the local monitors to the sharing side, logged in or not, and
// tell the hub only about device changes.
#include <gtest/gtest.h>

#include "common/USB/Notifications.h"
#include "rdc/RDCServer.h"
#include "tests/desktop/Servers.h"
#include "tests/hubmodule/HubFixture.h"

namespace {

using kstest::HubLinkTest;
using kstest::Members;
using kstest::TestHub;

// An Xvfb with two monitors is the local desktop before the link starts.
class DeviceMapTest : public HubLinkTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(x_.ok());
        env_.Set("DISPLAY", x_.name());
        env_.Unset("WAYLAND_DISPLAY");
        env_.Set("XDG_RUNTIME_DIR", runtime_.str());
        ASSERT_EQ(x_.Run({"xrandr", "--setmonitor", "A", "800/200x600/150+0+0", "screen"}), 0);
        ASSERT_EQ(x_.Run({"xrandr", "--setmonitor", "B", "640/160x480/120+800+0", "none"}), 0);
        RDCServer::instance()->UpdateMonitors({});
        HubLinkTest::SetUp();
    }

    static std::vector<int> Widths() {
        std::vector<int> widths;
        for (const auto& monitor : RDCServer::instance()->GetMonitors())
            widths.push_back(monitor.Width);
        return widths;
    }

    desktoptest::XServer x_;
    desktoptest::ScopedEnv env_;
    desktoptest::RuntimeDir runtime_;
};

TEST_F(DeviceMapTest, FirstReportGivesTheSharingSideTheMonitorsBeforeAnyLogin) {
    ASSERT_TRUE(kstest::Eventually([] { return Widths() == std::vector<int>{800, 640}; }));
    EXPECT_EQ(hub_->Snapshot().connections.size(), 0u);
}

TEST_F(DeviceMapTest, EqualReportSendsNothingButUpdatesTheMonitors) {
    AcceptLogins();
    LoginAndWaitOpen();
    ASSERT_TRUE(hub_->WaitFor([](const TestHub::State& s) { return s.FramesOf("node_info") >= 1; }, 5000));
    ASSERT_TRUE(kstest::Eventually([] { return Widths() == std::vector<int>{800, 640}; }));
    const size_t before = hub_->Snapshot().FramesOf("node_info");

    ASSERT_EQ(x_.Run({"xrandr", "--delmonitor", "B"}), 0);
    orvandel::USB::Notifications::Schedule(0);
    ASSERT_TRUE(kstest::Eventually([] { return Widths() == std::vector<int>{800}; })) << Widths().size();

    // A marker behind the report: a device difference would reach the hub ahead of it. The
    // interface monitor reports on its own schedule (its first report a few seconds after the
    // link starts), so node information with addresses may come in between; none has devices.
    Protocol::instance().send_udp(true);
    const auto marker = [&](const std::vector<Json::Value>& infos) {
        for (size_t i = before; i < infos.size(); ++i)
            if (infos[i]["info"]["diff"] == true && infos[i]["info"]["node"] == Members({{"udp", true}}))
                return i;
        return infos.size();
    };
    ASSERT_TRUE(hub_->WaitFor(
        [&](const TestHub::State& s) {
            const auto infos = s.MessagesOf("node_info");
            return marker(infos) < infos.size();
        },
        5000));
    const auto infos = hub_->Snapshot().MessagesOf("node_info");
    for (size_t i = before; i < marker(infos); ++i)
        EXPECT_FALSE(infos[i]["info"]["node"].isMember("devs")) << TestHub::Write(infos[i]);
}

}  // namespace
