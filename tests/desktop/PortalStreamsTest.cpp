#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "desktop/RemoteDesktopPortal.h"
#include "tests/desktop/PortalHarness.h"

using portaltest::Child;
using portaltest::Count;
using portaltest::InChild;
using portaltest::RunScenario;

namespace {

struct NoFrames : RemoteDesktopPortal::ScreenCastDelegate {
    void OnFrame(const unsigned char*, uint32_t, int32_t, int32_t, int32_t, uint32_t) override {}
};

// The descriptor the stand-in hands over leads to no PipeWire server: connecting gives up after
// a bounded wait, and the stream operations of a capture still return.
TEST(PortalStreams, SilentServerIsGivenUp) {
    if (InChild()) {
        Child child;
        NoFrames delegate;
        RemoteDesktopPortal& portal = RemoteDesktopPortal::Instance();
        portal.AddScreenCastDelegate(0, 0, 1440, 600, &delegate);
        const auto before = std::chrono::steady_clock::now();
        portal.Init(RemoteDesktopPortal::kScreenCast);
        Child::Settle();
        EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(15));
        portal.SetStreamFrameRate(&delegate, 10);
        portal.ResumeStream(&delegate);
        portal.PauseStream(&delegate);
        portal.RemoveScreenCastDelegate(&delegate);
        portal.CloseSession();
        return;
    }
    const portaltest::Outcome o =
        RunScenario(R"({"streams": [[44, 0, 0, 1440, 600]], "pipewire": "silent"})");
    ASSERT_EQ(o.status, 0) << o.output;
    EXPECT_EQ(Count(o.output, "PipeWire core sync timed out\n"), 1) << o.output;
}

// The stand-in's usual descriptor is a pipe, which no PipeWire server sits behind.
TEST(PortalStreams, DescriptorThatIsNoSocketIsNotConnected) {
    if (InChild()) {
        Child child;
        NoFrames delegate;
        RemoteDesktopPortal& portal = RemoteDesktopPortal::Instance();
        portal.AddScreenCastDelegate(0, 0, 1440, 600, &delegate);
        portal.Init(RemoteDesktopPortal::kScreenCast);
        Child::Settle();
        portal.RemoveScreenCastDelegate(&delegate);
        return;
    }
    const portaltest::Outcome o = RunScenario(R"({"streams": [[44, 0, 0, 1440, 600]]})");
    ASSERT_EQ(o.status, 0) << o.output;
    EXPECT_EQ(Count(o.output, "Failed to connect PipeWire context\n"), 1) << o.output;
}

}  // namespace
