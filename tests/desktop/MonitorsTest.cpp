#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "desktop/FrameProcessor.h"
#include "desktop/ScreenCapture.h"
#include "tests/desktop/Servers.h"

namespace sc = TQ::Screen_Capture;
using desktoptest::FakeCompositor;
using desktoptest::RuntimeDir;
using desktoptest::ScopedEnv;
using desktoptest::Weston;
using desktoptest::XServer;

namespace {

// The registry names of the wl_output globals that wayland-info lists, in its order.
std::vector<int> OutputNamesFromWaylandInfo(const RuntimeDir& runtime, const std::string& socket) {
    std::string out;
    desktoptest::Run({"env", "XDG_RUNTIME_DIR=" + runtime.str(), "WAYLAND_DISPLAY=" + socket, "wayland-info"},
                     &out);
    // Lines like: interface: 'wl_output',   version:  3, name: 12
    std::vector<int> names;
    const std::string tag = "interface: 'wl_output',";
    for (size_t at = out.find(tag); at != std::string::npos; at = out.find(tag, at + 1)) {
        const size_t name = out.find("name:", at);
        if (name != std::string::npos)
            names.push_back(std::atoi(out.c_str() + name + 5));
    }
    return names;
}

// X11 only: no Wayland display can be found.
class X11Monitors : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(x.ok());
        env.Unset("WAYLAND_DISPLAY");
        env.Unset("WAYLAND_SOCKET");
        env.Set("XDG_RUNTIME_DIR", runtime.str());
        env.Set("DISPLAY", x.name());
    }
    XServer x;
    RuntimeDir runtime;
    ScopedEnv env;
};

TEST_F(X11Monitors, OneScreenIsDisplayZero) {
    const auto monitors = sc::GetMonitors(true);
    ASSERT_EQ(monitors.size(), 1u);
    EXPECT_TRUE(monitors[0] == sc::CreateMonitor(0, 0, 600, 1440, 0, 0, "Display 0", "Display 0", 0, 1.0f));
}

// An X11 session without a runtime folder: the monitors come from X, and nothing is written to
// standard error (a sharer asks for its monitors again and again).
TEST_F(X11Monitors, NoRuntimeFolderListsQuietly) {
    env.Unset("XDG_RUNTIME_DIR");
    testing::internal::CaptureStderr();
    const auto monitors = sc::GetMonitors(true);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(monitors.size(), 1u);
}

TEST_F(X11Monitors, TwoMonitorsAtTheirOffsets) {
    ASSERT_EQ(x.Run({"xrandr", "--setmonitor", "A", "800/200x600/150+0+0", "screen"}), 0);
    ASSERT_EQ(x.Run({"xrandr", "--setmonitor", "B", "640/160x480/120+800+0", "none"}), 0);

    const auto monitors = sc::GetMonitors(false);
    ASSERT_EQ(monitors.size(), 2u);
    EXPECT_TRUE(monitors[0] == sc::CreateMonitor(0, 0, 600, 800, 0, 0, "Display 0", "Display 0", 0, 1.0f));
    EXPECT_TRUE(monitors[1] == sc::CreateMonitor(1, 1, 480, 640, 800, 0, "Display 1", "Display 1", 0, 1.0f));
    EXPECT_EQ(monitors[1].Adapter, 0x7FFFFFFF);
    EXPECT_STREQ(monitors[1].Name, "Display 1");
}

// The hub link's device report asks for the monitors on its own thread while capture threads open
// and close their connections (under the capture's lock): Xlib's per-process lists of
// connections must never be changed from two threads at once, or the heap breaks. Ends the
// process with 0 when both threads listed the monitor at least once (a connection the busy
// server refuses now and then lists nothing).
[[noreturn]] void ListOnTwoThreads() {
    sc::PrepareXlibThreads();
    constexpr int kRounds = 50;
    int reported = 0;
    int captured = 0;
    std::thread report([&] {
        for (int i = 0; i < kRounds; ++i)
            reported += sc::GetMonitors(false).size() == 1;
    });
    for (int i = 0; i < kRounds; ++i)
        captured += sc::CaptureMonitors().size() == 1;
    report.join();
    std::exit(reported > 0 && captured > 0 ? 0 : 1);
}

// In a child process, since the fault is a crash.
TEST_F(X11Monitors, ListedOnAnyThreadWhileCaptureOpensAndClosesConnections) {
    const std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(ListOnTwoThreads(), testing::ExitedWithCode(0), "");
    GTEST_FLAG_SET(death_test_style, style);
}

TEST_F(X11Monitors, NoDisplayGivesNoMonitor) {
    env.Unset("DISPLAY");
    EXPECT_TRUE(sc::GetMonitors(true).empty());
}

// A Wayland display whose only output has no size leaves the choice to the X server.
TEST_F(X11Monitors, WaylandOutputsWithoutSizeFallBackToX11) {
    FakeCompositor::Output modeless;
    modeless.make = "fake";
    modeless.model = "modeless";
    FakeCompositor compositor("fake-0", {modeless});
    ASSERT_TRUE(compositor.ok());
    env.Set("WAYLAND_DISPLAY", "fake-0");

    const auto monitors = sc::GetMonitors(true);
    ASSERT_EQ(monitors.size(), 1u);
    EXPECT_STREQ(monitors[0].Name, "Display 0");
}

// Wayland outputs, with no X server reachable.
class WaylandMonitors : public testing::Test {
protected:
    void SetUp() override {
        env.Unset("DISPLAY");
        env.Unset("WAYLAND_SOCKET");
        env.Set("XDG_RUNTIME_DIR", runtime.str());
    }
    RuntimeDir runtime;
    ScopedEnv env;
};

TEST_F(WaylandMonitors, HeadlessWestonOutputs) {
    const struct {
        std::vector<std::string> args;
        int width, height;
        float scaling;
        uint32_t rotation;
    } cases[] = {
        {{}, 1280, 720, 1.0f, 0},
        {{"--scale=2"}, 2560, 1440, 2.0f, 0},
        {{"--transform=rotate-90"}, 1280, 720, 1.0f, 90},
        {{"--transform=flipped"}, 1280, 720, 1.0f, 0},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string socket = "headless-" + std::to_string(n++);
        std::vector<std::string> args = {"--backend=headless-backend.so", "--width=1280", "--height=720"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Weston weston(runtime, socket, args);
        ASSERT_TRUE(weston.ready()) << weston.log();
        env.Set("WAYLAND_DISPLAY", socket);

        const auto monitors = sc::GetMonitors(true);
        ASSERT_EQ(monitors.size(), 1u) << socket;
        const sc::Monitor& m = monitors[0];
        const std::vector<int> names = OutputNamesFromWaylandInfo(runtime, socket);
        ASSERT_EQ(names.size(), 1u);
        EXPECT_TRUE(m == sc::CreateMonitor(0, names[0], 0, c.height, c.width, 0, 0, "weston headless",
                                           "weston headless", c.rotation, c.scaling))
            << socket << ": " << m.Width << "x" << m.Height << " scale " << m.Scaling << " rotation "
            << m.Rotation << " name " << m.Name;
    }
}

TEST_F(WaylandMonitors, NestedWestonTwoOutputsInOrder) {
    Weston parent(runtime, "parent", {"--backend=headless-backend.so", "--width=2048", "--height=640"});
    ASSERT_TRUE(parent.ready()) << parent.log();
    Weston nested(runtime, "nested", {"--backend=wayland-backend.so", "--use-pixman", "--output-count=2"},
                  "parent");
    ASSERT_TRUE(nested.ready()) << nested.log();
    env.Set("WAYLAND_DISPLAY", "nested");

    const auto monitors = sc::GetMonitors(true);
    const std::vector<int> names = OutputNamesFromWaylandInfo(runtime, "nested");
    ASSERT_EQ(names.size(), 2u);
    ASSERT_EQ(monitors.size(), 2u);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(monitors[i].Index, i);
        EXPECT_EQ(monitors[i].Id, names[i]);
        EXPECT_EQ(monitors[i].Adapter, 0);
        EXPECT_EQ(monitors[i].Width, 1024);
        EXPECT_EQ(monitors[i].Height, 640);
        EXPECT_STREQ(monitors[i].Name, "wayland none");
    }
    EXPECT_EQ(monitors[0].OffsetX, 0);
    EXPECT_EQ(monitors[1].OffsetX, 1024);
    EXPECT_EQ(monitors[1].OriginalOffsetX, 1024);
}

TEST_F(WaylandMonitors, OutputsOnlyAStandInCompositorCanAnnounce) {
    const std::string longMake(100, 'm');
    const std::string longModel(100, 'o');
    std::vector<FakeCompositor::Output> outputs(4);
    outputs[0].make = "first";
    outputs[0].model = "output";
    outputs[0].x = -1920;
    outputs[0].transform = WL_OUTPUT_TRANSFORM_180;
    outputs[0].modes = {{640, 480}, {1920, 1080}};  // the last mode wins
    outputs[1].make = "no";
    outputs[1].model = "mode";  // geometry only: left out
    outputs[2].make = longMake;
    outputs[2].model = longModel;
    outputs[2].transform = WL_OUTPUT_TRANSFORM_FLIPPED_90;
    outputs[2].modes = {{800, 600}};
    outputs[2].scale = 3;
    outputs[3].geometry = false;  // a mode but no geometry: nameless, at 0,0
    outputs[3].modes = {{1024, 768}};
    FakeCompositor compositor("fake-1", outputs);
    ASSERT_TRUE(compositor.ok());
    env.Set("WAYLAND_DISPLAY", "fake-1");

    const auto monitors = sc::GetMonitors(true);
    ASSERT_EQ(monitors.size(), 3u);
    EXPECT_EQ(monitors[0].Index, 0);
    EXPECT_EQ(monitors[1].Index, 2);  // announcement positions are kept
    EXPECT_EQ(monitors[2].Index, 3);
    EXPECT_LT(monitors[0].Id, monitors[1].Id);
    EXPECT_LT(monitors[1].Id, monitors[2].Id);

    EXPECT_TRUE(monitors[0] == sc::CreateMonitor(0, monitors[0].Id, 0, 1080, 1920, -1920, 0, "first output",
                                                 "first output", 180, 1.0f));
    const std::string cut = (longMake + " " + longModel).substr(0, 127);
    EXPECT_TRUE(monitors[1] == sc::CreateMonitor(2, monitors[1].Id, 0, 600, 800, 0, 0, cut, cut, 0, 3.0f))
        << monitors[1].Rotation << " " << monitors[1].Scaling;
    EXPECT_TRUE(monitors[2] == sc::CreateMonitor(3, monitors[2].Id, 0, 768, 1024, 0, 0, "", "", 0, 1.0f));
}

}  // namespace
