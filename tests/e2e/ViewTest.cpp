// End to end: the console node views and controls the sharing node through the test hub.
// Google Test first: the X headers define None and Status as macros.
#include <gtest/gtest.h>
// clang-format off
#include <X11/Xlib.h>
// clang-format on
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>

#include "tests/e2e/Scenario.h"
#include "tests/support/InputRecorder.h"

namespace e2e {
namespace {

using kstest::InputRecorder;
using kstest::ScreenPainter;
using kstest::Screenshot;

class ViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(kstest::PrivateNetwork());
        ca_.Trust(dir_ / "trusted-ca.pem");
        ASSERT_TRUE(sharerX_.ok());
        ASSERT_TRUE(consoleX_.ok());
        ASSERT_EQ(sharerX_.Run({"xrandr", "--setmonitor", "A", "800/211x600/159+0+0", "none"}), 0);
        ASSERT_EQ(sharerX_.Run({"xrandr", "--setmonitor", "B", "640/169x480/127+800+0", "none"}), 0);
        painter_.reset(new ScreenPainter(sharerX_.name(), SharerMonitors()));
        ASSERT_TRUE(painter_->ok());
    }
    void TearDown() override {
        if (HasFailure())
            SaveScreens();
        if (console_) {
            console_->CloseStdin();
            console_->Wait(10000);
        }
        if (sharer_) {
            sharer_->Signal(SIGTERM);
            sharer_->Wait(10000);
        }
    }

    // Both displays as PNG where a person can look at them after the run.
    void SaveScreens() {
        const char* tmp = std::getenv("KS_TEST_TMP");
        const std::filesystem::path dir = std::filesystem::path(tmp && *tmp ? tmp : "/tmp") / "e2e-screens";
        std::filesystem::create_directories(dir);
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        for (const auto* x : {&sharerX_, &consoleX_}) {
            const std::string path =
                (dir / (name + (x == &sharerX_ ? "-sharer.png" : "-console.png"))).string();
            if (Screenshot::Of(x->name()).SavePng(path))
                std::fprintf(stderr, "screen saved: %s\n", path.c_str());
        }
    }

    void StartNodes() {
        sharerPort_ = kstest::FreeTcpPort();
        sharer_ = StartNode(KS_SHARING_NODE, sharerX_, dir_ / "sharer", hub_.Port(), sharerPort_, "sharer");
        console_ = StartNode(KS_CONSOLE_NODE, consoleX_, dir_ / "console", hub_.Port(), kstest::FreeTcpPort(),
                             "console");
        ASSERT_TRUE(sharer_->WaitForOutput(std::string("login ok ") + kSharerNid, kWaitMs))
            << sharer_->Output();
        ASSERT_TRUE(console_->WaitForOutput(std::string("login ok ") + kConsoleNid, kWaitMs))
            << console_->Output();
        ASSERT_TRUE(kstest::WaitForPort("127.0.0.1", sharerPort_));
    }

    kstest::TempDir dir_;
    kstest::TestCA ca_;
    kstest::XServer sharerX_{"1440x600x24"};
    kstest::XServer consoleX_{"1600x800x24"};
    std::unique_ptr<ScreenPainter> painter_;
    ScriptedHub hub_{ca_};
    int sharerPort_ = 0;
    std::unique_ptr<kstest::Process> sharer_, console_;
};

// The colour at a point of a monitor in a screenshot of its display.
uint32_t At(const Screenshot& shot, const kstest::ScreenRect& monitor, int x, int y) {
    return shot.Pixel(monitor.x + x, monitor.y + y);
}

TEST_F(ViewTest, SharerDisplayIsSplitIntoTwoPaintedMonitorsThatTakeInput) {
    std::string listed;
    ASSERT_EQ(sharerX_.Run({"xrandr", "--listmonitors"}, &listed), 0);
    EXPECT_NE(listed.find("A 800/211x600/159+0+0"), std::string::npos) << listed;
    EXPECT_NE(listed.find("B 640/169x480/127+800+0"), std::string::npos) << listed;

    // Every block and the marker of each monitor, exactly as painted.
    const Screenshot shot = Screenshot::Of(sharerX_.name());
    ASSERT_FALSE(shot.empty());
    for (size_t m = 0; m < 2; ++m) {
        const kstest::ScreenRect monitor = SharerMonitors()[m];
        for (const ScreenPainter::Block& b : painter_->Blocks(m)) {
            const int x = b.rect.x + b.rect.width / 2, y = b.rect.y + b.rect.height / 2;
            EXPECT_EQ(At(shot, monitor, x, y), b.rgb) << "monitor " << m << " at " << x << "," << y;
        }
        EXPECT_EQ(ScreenPainter::ReadMarker([&](int x, int y) { return At(shot, monitor, x, y); }),
                  static_cast<int>(m + 1));
    }
    painter_->Repaint(1, 5, 0x123456);
    const ScreenPainter::Block repainted = painter_->Blocks(1)[5];
    EXPECT_EQ(At(Screenshot::Of(sharerX_.name()), SharerMonitors()[1], repainted.rect.x + 10,
                 repainted.rect.y + 10),
              0x123456u);

    // Input over monitor B reaches its window: a click at (100, 120) of B and a key.
    InputRecorder recorder(sharerX_.name(), painter_->SurfaceOf(1));
    ASSERT_TRUE(recorder.ok());
    ASSERT_EQ(sharerX_.Run({"xdotool", "mousemove", "900", "120", "click", "1", "key", "a"}), 0);
    const unsigned keyA = XKeysymToKeycode(sharerX_.display(), XStringToKeysym("a"));
    ASSERT_TRUE(recorder.WaitFor([&](const std::vector<InputRecorder::Event>& events) {
        for (const auto& e : events)
            if (e.type == KeyRelease && e.detail == keyA)
                return true;
        return false;
    })) << recorder.Events().size();
    bool pressed = false;
    for (const auto& e : recorder.Events())
        if (e.type == ButtonPress) {
            pressed = true;
            EXPECT_EQ(e.detail, 1u);
            EXPECT_EQ(e.x, 100);
            EXPECT_EQ(e.y, 120);
            EXPECT_EQ(e.rootX, 900);
        }
    EXPECT_TRUE(pressed);
}

TEST_F(ViewTest, BothNodesLogInAndTheHubJoinsThemOverDirectTls) {
    StartNodes();
    hub_.AnnounceSharer(sharerPort_);
    ASSERT_TRUE(console_->Write(std::string("connect req-1 7 ") + kSharerNid + "\n"));
    std::string why;
    const std::string gid = hub_.Join(1, "501", sharerPort_, &why);
    ASSERT_FALSE(gid.empty()) << why << "\n" << console_->Output() << "\n" << sharer_->Output();
    EXPECT_TRUE(console_->WaitForOutput("result ok " + gid + " 7 " + kSharerNid, kWaitMs))
        << console_->Output();
    EXPECT_EQ(hub_.Used("501"), (std::multiset<std::string>{"ok/u-101", "ok/u-202"}));
}

}  // namespace
}  // namespace e2e
