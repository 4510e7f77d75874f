/*
 * Captures an X screen with known content and compares the pixels that come back. The fixture
 * splits one server's screen into two monitors, paints a pattern computed from screen coordinates,
 * and collects deep copies of frames through the two callbacks in the shared capture data: one
 * list for whole frames, one for changed regions. Some tests drive a frame processor by hand,
 * where Init must come before ProcessFrame and frames have arrived once ProcessFrame returns. The
 * layout test runs the capture manager instead, whose threads fill the same lists, so access to
 * them is locked there.
 */
#include <gtest/gtest.h>

#include <X11/Xutil.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <vector>

#include "desktop/FrameProcessor.h"
#include "desktop/ScreenCaptureManager.h"
#include "tests/desktop/Servers.h"
#include "tests/support/Eventually.h"

namespace sc = TQ::Screen_Capture;
using desktoptest::RuntimeDir;
using desktoptest::ScopedEnv;
using desktoptest::XServer;
using kstest::Eventually;

namespace {

// The known content at a point of the screen: blue, green, red.
void Pattern(int x, int y, unsigned char bgr[3]) {
    // Blue and green hold the low bytes of x and y, red their higher bits, so no two points of the
    // 1440x600 screen share a colour. Point (810, 5) gives 42, 5, 0x56, while (42, 5) gives 42, 5,
    // 0x55: a wrong monitor offset shows up.
    bgr[0] = static_cast<unsigned char>(x);
    bgr[1] = static_cast<unsigned char>(y);
    bgr[2] = static_cast<unsigned char>(((x >> 8) | ((y >> 8) << 4)) ^ 0x55);
}


// Draws on the root window in screen coordinates, not those of a monitor. XSync waits until the
// server has handled the drawing, so a capture made right afterwards sees it.
void FillRect(Display* display, int x, int y, int width, int height, unsigned long pixel) {
    const Window root = DefaultRootWindow(display);
    GC gc = XCreateGC(display, root, 0, nullptr);
    XSetForeground(display, gc, pixel);
    XFillRectangle(display, root, gc, x, y, width, height);
    XFreeGC(display, gc);
    XSync(display, False);
}

// Owns its pixels, so it can be examined after the callback has returned. The bounds are relative
// to the monitor, not to the screen.
struct Frame {
    sc::Monitor monitor;
    sc::ImageBounds bounds;
    bool fresh;
    std::vector<unsigned char> pixels;  // rows without gap
};

Frame Copy(const sc::Image& image, const sc::Monitor& monitor, bool fresh) {
    Frame f{monitor, image.Bounds, fresh, {}};
    const unsigned char* row = sc::FirstRow(image);
    // Steps by the image's row distance but copies only the visible bytes, which drops any gap
    // between rows.
    for (int y = 0; y < sc::Height(image); ++y, row = sc::NextRow(image, row))
        f.pixels.insert(f.pixels.end(), row, row + sc::RowBytes(image));
    return f;
}

// Compares a frame with the pattern at the monitor's offset; the count of differing pixels.
int PatternMismatches(const Frame& f) {
    int bad = 0;
    const int width = f.bounds.right - f.bounds.left;
    for (int y = f.bounds.top; y < f.bounds.bottom; ++y)
        for (int x = f.bounds.left; x < f.bounds.right; ++x) {
            unsigned char c[3];
            Pattern(f.monitor.OffsetX + x, f.monitor.OffsetY + y, c);
            // The pixel vector starts at the top left corner of the bounds, so both are subtracted
            // first; this lets a tile be checked as well as a whole frame.
            const unsigned char* p =
                &f.pixels[(static_cast<size_t>(y - f.bounds.top) * width + (x - f.bounds.left)) * 4];
            // Only the three colour bytes are compared, as the pattern says nothing about the
            // fourth.
            bad += memcmp(p, c, 3) != 0;
        }
    return bad;
}

class X11Capture : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(x.ok());
        ASSERT_TRUE(desktoptest::UseTwoMonitors(x, env, runtime));
        x.PaintRoot(1440, 600, Pattern);
        data = std::make_shared<sc::Thread_Data>();
        data->FrameTimer = std::make_shared<sc::Timer>(std::chrono::milliseconds(20));
        data->MouseTimer = std::make_shared<sc::Timer>(std::chrono::milliseconds(20));
        // Capture threads call this when a manager runs, hence the lock; the copy is made inside
        // it.
        data->onNewFrame = [this](const sc::Image& image, const sc::Monitor& m, bool fresh) {
            std::lock_guard<std::mutex> lock(mutex);
            whole.push_back(Copy(image, m, fresh));
        };
        data->onFrameChanged = [this](const sc::Image& image, const sc::Monitor& m, bool fresh) {
            std::lock_guard<std::mutex> lock(mutex);
            changed.push_back(Copy(image, m, fresh));
        };
    }

    std::unique_ptr<sc::X11FrameProcessor> Processor(const sc::Monitor& m) {
        std::unique_ptr<sc::X11FrameProcessor> p(new sc::X11FrameProcessor());
        // Four bytes per pixel, 1,920,000 for monitor A. Tests that drive a processor themselves
        // supply this buffer before Init.
        p->ImageBufferSize = m.Width * m.Height * 4;
        p->ImageBuffer.reset(new unsigned char[p->ImageBufferSize]());
        return p;
    }

    // Members are destroyed in reverse order: the environment is put back before the runtime
    // folder and the server it points to are gone.
    XServer x;
    RuntimeDir runtime;
    ScopedEnv env;
    std::shared_ptr<sc::Thread_Data> data;
    std::mutex mutex;
    std::vector<Frame> whole, changed;
};

TEST_F(X11Capture, EachMonitorShowsThePatternAtItsOffset) {
    const auto monitors = sc::GetMonitors(true);
    ASSERT_EQ(monitors.size(), 2u);
    for (const sc::Monitor& m : monitors) {
        SCOPED_TRACE(m.Index);
        whole.clear();
        changed.clear();
        auto p = Processor(m);
        ASSERT_EQ(p->Init(data, m), 0);
        ASSERT_EQ(p->ProcessFrame(m), 0);
        ASSERT_EQ(whole.size(), 1u);
        ASSERT_EQ(changed.size(), 1u);  // the first frame, whole
        // Bounds count from the monitor's own corner, so B ends at 640 here although it ends at
        // 1440 on the screen.
        EXPECT_EQ(whole[0].bounds.right, m.Width);
        EXPECT_EQ(whole[0].bounds.bottom, m.Height);
        EXPECT_TRUE(whole[0].fresh);
        EXPECT_EQ(PatternMismatches(whole[0]), 0);
        EXPECT_EQ(PatternMismatches(changed[0]), 0);
    }
}

TEST_F(X11Capture, SmallChangeGivesOneTile) {
    const sc::Monitor b = sc::GetMonitors(true).at(1);
    auto p = Processor(b);
    // The first frame is reported whole as a change, so it is taken and discarded before
    // differences are tested.
    ASSERT_EQ(p->Init(data, b), 0);
    ASSERT_EQ(p->ProcessFrame(b), 0);
    changed.clear();
    ASSERT_EQ(p->ProcessFrame(b), 0);
    EXPECT_TRUE(changed.empty()) << "a still screen changes nothing";

    // Monitor B starts at x 800, so the rectangle lies at (300, 300) within it, inside a single
    // tile.
    FillRect(x.display(), 800 + 300, 300, 10, 10, 0x123456);
    ASSERT_EQ(p->ProcessFrame(b), 0);
    ASSERT_EQ(changed.size(), 1u);
    const sc::ImageBounds& r = changed[0].bounds;
    // Tiles are 256 pixels on a side: 300 falls into the second column and row, 256 to 512. The
    // bottom edge is cut to the monitor's height, 480.
    EXPECT_EQ(r.left, 256);
    EXPECT_EQ(r.top, 256);
    EXPECT_EQ(r.right, 512);
    EXPECT_EQ(r.bottom, 480);
    // The rectangle's corner is at (44, 44) in the tile, whose rows are 256 pixels wide. Bytes
    // come blue first, so 0x123456 reads 56, 34, 12.
    const size_t at = ((300 - 256) * 256 + (300 - 256)) * 4;
    EXPECT_EQ(changed[0].pixels[at], 0x56);
    EXPECT_EQ(changed[0].pixels[at + 1], 0x34);
    EXPECT_EQ(changed[0].pixels[at + 2], 0x12);
}

TEST_F(X11Capture, SegmentIsPrivateAndMarkedForRemoval) {
    const sc::Monitor a = sc::GetMonitors(true).at(0);
    auto p = Processor(a);
    ASSERT_EQ(p->Init(data, a), 0);
    shmid_ds info;
    ASSERT_EQ(shmctl(p->SegmentId(), IPC_STAT, &info), 0);
    EXPECT_EQ(info.shm_perm.mode & 0777, 0600);
    // A segment marked this way disappears with its last attachment, so a process that is killed
    // leaves none behind.
    EXPECT_TRUE(info.shm_perm.mode & SHM_DEST);
    EXPECT_EQ(info.shm_nattch, 2u);  // this process and the X server
    // The id is kept because the processor is gone when the check is made. Both attachments must
    // have ended by then for the lookup to fail.
    const int id = p->SegmentId();
    p.reset();
    EXPECT_EQ(shmctl(id, IPC_STAT, &info), -1) << "gone with the processor";
}

TEST_F(X11Capture, LayoutChangeRestartsAfterASecondWithTheListAskedAgain) {
    std::atomic<int> calls{0};
    std::mutex callMutex;
    std::chrono::steady_clock::time_point lastCall;
    // Counts how often the monitor list is asked for. The time is stored before the count goes up,
    // so whoever sees the second call also finds its time.
    data->monitorsCallback = [&] {
        std::lock_guard<std::mutex> lock(callMutex);
        lastCall = std::chrono::steady_clock::now();
        ++calls;
        return sc::GetMonitors(true);
    };
    // The offset tells the monitors apart: 0 is A, 800 is B.
    auto frameCount = [&](int offsetX) {
        std::lock_guard<std::mutex> lock(mutex);
        return std::count_if(whole.begin(), whole.end(),
                             [&](const Frame& f) { return f.monitor.OffsetX == offsetX; });
    };
    auto manager = std::make_shared<sc::ScreenCaptureManager>(data);
    manager->start();
    ASSERT_TRUE(Eventually([&] { return frameCount(0) >= 2 && frameCount(800) >= 2; }));
    {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(PatternMismatches(whole.back()), 0);
    }

    // Taken before xrandr runs, so the measured delay includes the command's own run time.
    const auto changedAt = std::chrono::steady_clock::now();
    ASSERT_EQ(x.Run({"xrandr", "--delmonitor", "B"}), 0);
    ASSERT_TRUE(Eventually([&] { return calls >= 2; }));
    {
        std::lock_guard<std::mutex> lock(callMutex);
        EXPECT_GE(lastCall - changedAt, std::chrono::seconds(1));
    }
    const auto now = sc::CaptureMonitors();  // the capture threads open connections meanwhile
    ASSERT_FALSE(now.empty());
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Drops what was collected so far, so that the final check is not made on frames of the
        // old layout.
        whole.clear();
    }
    ASSERT_TRUE(Eventually([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return !whole.empty();
    }));
    manager.reset();
    // One call at the start and one after the change: a single layout change leads to a single
    // restart.
    EXPECT_EQ(calls, 2);
    std::lock_guard<std::mutex> lock(mutex);
    // Records compare byte by byte, so a frame of the deleted monitor B would match no entry.
    for (const Frame& f : whole)
        EXPECT_TRUE(
            std::any_of(now.begin(), now.end(), [&](const sc::Monitor& m) { return m == f.monitor; }));
}

// A 16-bit screen does not deliver the four-byte pixels the frames are made of, so Init reports an
// error.
TEST(X11CaptureDepth16, IsRefused) {
    XServer x("1440x600x16");
    ASSERT_TRUE(x.ok());
    RuntimeDir runtime;
    ScopedEnv env;
    env.Unset("WAYLAND_DISPLAY");
    env.Set("XDG_RUNTIME_DIR", runtime.str());
    env.Set("DISPLAY", x.name());
    const sc::Monitor m = sc::GetMonitors(true).at(0);
    auto data = std::make_shared<sc::Thread_Data>();
    sc::X11FrameProcessor p;
    EXPECT_EQ(p.Init(data, m), 1);
    // The capture loop gives up on the processor without a restart.
    data->FrameTimer = std::make_shared<sc::Timer>(std::chrono::milliseconds(10));
    sc::Monitor copy = m;
    EXPECT_FALSE(sc::TryCaptureMonitor<sc::X11FrameProcessor>(data, copy));
    EXPECT_FALSE(data->ExpectedErrorEvent);
    data->WaitForDisposals();
}

}  // namespace
