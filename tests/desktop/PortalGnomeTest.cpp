// The desktop portal against GNOME's own: a headless mutter with virtual monitors, PipeWire and
// xdg-desktop-portal with the GNOME back end, started fresh for each test. The test answers the
// portal's dialog as a person would, through a remote-desktop session of its own with mutter,
// and reads input back with a Wayland client that prints what it receives (wev). The portal
// session and the capture run in a child process (the portal object is one per process); parent
// and child talk through the child's standard input and output.

#include <fcntl.h>
#include <linux/input-event-codes.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "common/Core/Logging.h"
#include "desktop/PipeWire.h"
#include "desktop/RemoteDesktopPortal.h"
#include "desktop/ScreenCapture.h"
#include "desktop/ScreenCaptureManager.h"
#include "tests/desktop/GnomeStack.h"
#include "tests/support/LogCapture.h"
#include "tests/support/Setting.h"
#include "tests/support/Slowdown.h"

namespace {

using namespace gnometest;
namespace sc = TQ::Screen_Capture;

constexpr const char* kScenarioEnv = "KS_GNOME_SCENARIO";
constexpr const char* kDumpEnv = "KS_GNOME_DUMP";

bool InChild() {
    return std::getenv(kScenarioEnv) != nullptr;
}

// In the child the log goes to standard error, which the parent reads with the output.
const bool kChildLogsToOutput = [] {
    if (InChild()) {
        orvandel::Core::Logging::SetLevel(orvandel::Core::Logging::kInfo, 0);
        orvandel::Core::Logging::AddWriter(orvandel::Core::Logging::GetStderrWriter(), 0);
    }
    return true;
}();

RemoteDesktopPortal& Portal() {
    return RemoteDesktopPortal::Instance();
}

// ---------------------------------------------------------------------------------------------
// Child side

// Dispatches the default main context (the portal's replies) until pred holds; false after
// timeoutMs.
template <class Pred>
bool PumpUntil(Pred pred, int timeoutMs) {
    return kstest::Eventually(
        [&] {
            while (g_main_context_iteration(nullptr, FALSE)) {
            }
            return pred();
        },
        timeoutMs);
}

void Say(const std::string& line) {
    printf("KS: %s\n", line.c_str());
    fflush(stdout);
}

// The next line the parent wrote, dispatching the main context meanwhile; "" after timeoutMs.
std::string Hear(int timeoutMs = 180000) {
    static std::string pending;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const size_t nl = pending.find('\n');
        if (nl != std::string::npos) {
            std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            return line;
        }
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        pollfd p = {0, POLLIN, 0};
        if (poll(&p, 1, 10) > 0) {
            char buffer[256];
            const ssize_t n = read(0, buffer, sizeof(buffer));
            if (n <= 0)
                return std::string();
            pending.append(buffer, static_cast<size_t>(n));
        }
        if (Clock::now() > deadline)
            return std::string();
    }
}

// The screen capture of the console over all monitors, counting fresh frames per monitor and
// keeping the newest of each.
class Capture {
public:
    // A non-zero interval is set right after the capture starts, before the portal's streams
    // exist.
    explicit Capture(std::chrono::microseconds interval = std::chrono::microseconds(0)) {
        auto config = sc::CreateScreenCaptureConfiguration([] { return sc::GetMonitors(true); }, nullptr);
        config = config->onNewFrame([this](const sc::Image& image, const sc::Monitor& monitor, bool fresh) {
            std::lock_guard<std::mutex> lock(mutex_);
            Frame& f = frames_[monitor.Index];
            if (!fresh) {
                // A repeat before any fresh frame can only be a picture the stream never sent.
                if (f.count == 0)
                    ++f.placeholders;
                return;
            }
            const int w = image.Bounds.right - image.Bounds.left, h = image.Bounds.bottom - image.Bounds.top;
            f.picture.width = w;
            f.picture.height = h;
            f.picture.bgrx.resize(static_cast<size_t>(w) * h * 4);
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w * 4; ++x)
                    f.picture.bgrx[static_cast<size_t>(y) * w * 4 + x] =
                        (x & 3) == 3 ? 0 : image.Data[static_cast<size_t>(y) * image.BytesToNextRow + x];
            ++f.count;
            f.at = Clock::now();
        });
        config = config->onCaptureFail([this](const sc::Monitor&, long value) {
            std::lock_guard<std::mutex> lock(mutex_);
            failures_.push_back(value);
        });
        manager_ = config->startCapturing();
        if (interval.count() != 0)
            manager_->setFrameInterval(std::make_shared<sc::Timer>(interval));
    }
    ~Capture() { manager_.reset(); }

    // Dispatches the portal's replies until the first monitor's first fresh frame; false after
    // timeoutMs.
    bool FirstFrame(int timeoutMs = 180000) {
        return PumpUntil([this] { return Fresh(0) > 0; }, timeoutMs);
    }
    // The first monitor's count of fresh frames once its old stream is gone: frames already on
    // their way may still come, so the count is taken after 1.5 s without one (at most 30 s on).
    int CountOnceQuiet() {
        PumpUntil([this] { return Quiet(0, 1500); }, 30000);
        return Fresh(0);
    }
    // Dispatches the portal's replies until more than five fresh frames of the first monitor
    // came after the count; false after timeoutMs.
    bool StreamsAgain(int count, int timeoutMs = 180000) {
        return PumpUntil([this, count] { return Fresh(0) > count + 5; }, timeoutMs);
    }

    int Fresh(int monitor) {
        std::lock_guard<std::mutex> lock(mutex_);
        return frames_[monitor].count;
    }
    // Frames handed on as repeats before the monitor's first fresh one.
    int Placeholders(int monitor) {
        std::lock_guard<std::mutex> lock(mutex_);
        return frames_[monitor].placeholders;
    }
    size_t Failures() {
        std::lock_guard<std::mutex> lock(mutex_);
        return failures_.size();
    }
    std::vector<long> FailureValues() {
        std::lock_guard<std::mutex> lock(mutex_);
        return failures_;
    }
    // No fresh frame of the monitor for quietMs.
    bool Quiet(int monitor, int quietMs) {
        std::lock_guard<std::mutex> lock(mutex_);
        return frames_[monitor].count > 0 &&
               Clock::now() - frames_[monitor].at > std::chrono::milliseconds(quietMs);
    }
    Picture Newest(int monitor) {
        std::lock_guard<std::mutex> lock(mutex_);
        return frames_[monitor].picture;
    }
    sc::IScreenCaptureManager& manager() { return *manager_; }

private:
    struct Frame {
        int count = 0;
        int placeholders = 0;
        Clock::time_point at;
        Picture picture;
    };
    std::mutex mutex_;
    std::map<int, Frame> frames_;
    std::vector<long> failures_;
    std::shared_ptr<sc::IScreenCaptureManager> manager_;
};

// ---------------------------------------------------------------------------------------------
// Parent side

uint32_t Pixel(const Picture& p, int x, int y) {
    const unsigned char* px = p.bgrx.data() + (static_cast<size_t>(y) * p.width + x) * 4;
    return (static_cast<uint32_t>(px[2]) << 16) | (static_cast<uint32_t>(px[1]) << 8) | px[0];
}
bool Blue(uint32_t rgb) {  // GNOME's accent: about 53, 132, 228
    return (rgb & 0xFF) > 180 && (rgb >> 16) < 100 && ((rgb >> 8) & 0xFF) > 100 && ((rgb >> 8) & 0xFF) < 170;
}
// The accent of a button that cannot be pressed: at half opacity over the light header bar,
// about 144, 183, 231.
bool Greyed(uint32_t rgb) {
    const uint32_t r = rgb >> 16, g = (rgb >> 8) & 0xFF, b = rgb & 0xFF;
    return r > 115 && r < 175 && g > 160 && g < 210 && b > 210 && b > r + 50;
}

// Where the GNOME portal's dialog puts its controls on a 1280x720 monitor: it is centred and of
// a fixed size; its list of monitors has one row per monitor.
struct Spot {
    int x, y;
};
constexpr Spot kShare{852, 233};
constexpr Spot kShareEdge{818, 222};  // inside the button, off its text
constexpr Spot kCancel{430, 233};
constexpr Spot kCancelEdge{392, 222};
constexpr Spot kFirstMonitorRow{640, 346};
constexpr int kMonitorRowHeight = 55;
// The dialog is up, its Share ready (blue) or greyed while no monitor is chosen.
bool DialogShown(const Picture& p) {
    const uint32_t share = Pixel(p, kShareEdge.x, kShareEdge.y);
    return (Blue(share) || Greyed(share)) && !Blue(Pixel(p, kCancelEdge.x, kCancelEdge.y));
}
bool DialogGone(const Picture& p) {
    const uint32_t share = Pixel(p, kShareEdge.x, kShareEdge.y);
    return !Blue(share) && !Greyed(share);
}
// A chosen monitor's row shows a dark check mark at its right end (a row under the pointer only
// turns a little grey, everywhere).
bool RowChecked(const Picture& p, int rowY) {
    int dark = 0;
    for (int y = rowY - 9; y <= rowY + 9; ++y)
        for (int x = 830; x < 862; ++x) {
            const uint32_t rgb = Pixel(p, x, y);
            dark += (rgb >> 16) < 120 && ((rgb >> 8) & 0xFF) < 120 && (rgb & 0xFF) < 120;
        }
    return dark >= 10;
}
Spot InteractionSwitch(int monitors) {
    return {829, monitors == 2 ? 487 : 432};
}

// The test and its desktop: the GNOME stack, the test's own session with mutter, and the child
// process that runs the portal.
class Desktop {
public:
    explicit Desktop(int monitors = 1, bool gnomeBackend = true) {
        static const bool loaded = [] {
            if (!LoadPipeWire("libpipewire-0.3.so.0"))
                return false;
            PipeWire().init(nullptr, nullptr);
            return true;
        }();
        if (!loaded) {
            ADD_FAILURE() << "the PipeWire library does not load";
            return;
        }
        stack_ = std::make_unique<GnomeStack>(monitors, gnomeBackend);
        if (!stack_->started())
            return;
        printf("the GNOME desktop came up in %.2f s\n", stack_->startupSeconds());
        desk_ = std::make_unique<MutterDesk>(*stack_);
        ok_ = desk_->ready();
    }
    ~Desktop() {
        if (child_)
            child_->Stop();
        child_.reset();
        desk_.reset();
        stack_.reset();
    }

    bool ok() const { return ok_; }
    GnomeStack& stack() { return *stack_; }
    MutterDesk& desk() { return *desk_; }
    kstest::Process& child() { return *child_; }

    // Runs the current test again in a child process, in the desktop's environment.
    void StartChild() {
        desktoptest::ScopedEnv env;
        env.Set(kScenarioEnv, "1");
        env.Set(kDumpEnv, stack_->dir());
        env.Unset("GTEST_OUTPUT");
        const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
        child_ = std::make_unique<kstest::Process>(std::vector<std::string>{
            "/proc/self/exe", std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name()});
    }
    // Waits for the child's "KS: what" line.
    bool Heard(const std::string& what, int timeoutMs = 180000) {
        return child_->WaitForOutput("KS: " + what + "\n", timeoutMs);
    }
    void Tell(const std::string& line) { child_->Write(line + "\n"); }
    // The child's end: its exit status (0 when its checks passed).
    int Finish(int timeoutMs = 180000) { return child_->Wait(timeoutMs); }
    // The stacks of a child that is still running (gdb, when installed), for a failure message.
    std::string ChildStacks() {
        if (child_->Pid() <= 0)
            return std::string();
        const std::string command = "gdb -p " + std::to_string(child_->Pid()) +
                                    " -batch -ex 'thread apply all bt 30' 2>&1";
        std::string stacks;
        if (FILE* gdb = popen(command.c_str(), "r")) {
            char buffer[4096];
            size_t n;
            while ((n = fread(buffer, 1, sizeof(buffer), gdb)) > 0)
                stacks.append(buffer, n);
            pclose(gdb);
        }
        return stacks;
    }
    std::string Output() { return child_->Output(); }

    // Waits for the portal's dialog on the first monitor, with Share ready or greyed; the
    // picture that shows it.
    bool WaitForDialog(Picture& shown, int timeoutMs = 120000) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        uint64_t serial = 0;
        while (Clock::now() < deadline) {
            Picture p = desk_->Screen(0, serial, 2000);
            if (p.width == 0)
                continue;
            serial = p.serial;
            if (DialogShown(p)) {
                shown = p;
                return true;
            }
        }
        // Kept with the desktop's logs, in its own folder (kept when the test failed).
        const std::string png = stack_->dir() + "/no-dialog.png";
        const Picture last = desk_->Screen(0, 0, 1000);
        if (last.width)
            last.SavePng(png);
        ADD_FAILURE() << "no dialog (" << png << "); last picture " << last.width << "x" << last.height << " #"
                      << last.serial
                      << "\n--- animation:\n" << stack_->Log("animation") << "\n--- portal-gnome:\n"
                      << stack_->Log("portal-gnome") << "\n--- portal:\n" << stack_->Log("portal")
                      << "\n--- mutter:\n" << stack_->Log("mutter");
        return false;
    }
    // Clicks at the spot until the picture passes check.
    template <class Check>
    bool ClickUntil(Spot spot, Check check, int timeoutMs = 30000) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (Clock::now() < deadline) {
            uint64_t serial = desk_->Screen(0, 0, 1000).serial;
            desk_->Click(spot.x, spot.y);
            for (int i = 0; i < 20; ++i) {
                Picture p = desk_->Screen(0, serial, 500);
                if (p.width == 0)
                    continue;
                serial = p.serial;
                if (check(p))
                    return true;
            }
        }
        return false;
    }
    // Answers the dialog with Share: every monitor chosen, remote interaction as asked. A
    // dialog can come up with no monitor chosen and Share greyed: the monitors are ticked first.
    bool Approve(bool interaction) {
        Picture shown;
        if (!WaitForDialog(shown))
            return false;
        if (Greyed(Pixel(shown, kShareEdge.x, kShareEdge.y)))
            printf("the dialog came up with no monitor chosen\n");
        const int monitors = stack_->monitors();
        for (int m = 0; m < monitors; ++m) {
            const Spot row{kFirstMonitorRow.x, kFirstMonitorRow.y + m * kMonitorRowHeight};
            if (RowChecked(shown, row.y))
                continue;
            if (!ClickUntil(row, [row](const Picture& p) { return RowChecked(p, row.y); }))
                return false;
        }
        const Spot toggle = InteractionSwitch(monitors);
        if (interaction &&
            !ClickUntil(toggle, [toggle](const Picture& p) { return Blue(Pixel(p, toggle.x - 12, toggle.y)); }))
            return false;
        return ClickUntil(kShare, DialogGone);
    }
    bool Cancel() {
        Picture shown;
        if (!WaitForDialog(shown))
            return false;
        return ClickUntil(kCancel, DialogGone);
    }
    // Headless mutter has a keyboard only after the first key event: the test's own session
    // presses and releases Shift.
    void WakeKeyboard() {
        desk_->Key(KEY_LEFTSHIFT, true);
        desk_->Key(KEY_LEFTSHIFT, false);
    }

private:
    std::unique_ptr<GnomeStack> stack_;
    std::unique_ptr<MutterDesk> desk_;
    std::unique_ptr<kstest::Process> child_;
    bool ok_ = false;
};

Picture ReadDump(const std::string& path, int width, int height) {
    Picture p;
    std::ifstream in(path, std::ios::binary);
    p.bgrx.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    p.width = width;
    p.height = height;
    return p;
}

size_t DifferingPixels(const Picture& a, const Picture& b) {
    if (a.width != b.width || a.height != b.height || a.bgrx.size() != b.bgrx.size())
        return static_cast<size_t>(-1);
    size_t n = 0;
    for (size_t i = 0; i < a.bgrx.size(); i += 4)
        n += a.bgrx[i] != b.bgrx[i] || a.bgrx[i + 1] != b.bgrx[i + 1] || a.bgrx[i + 2] != b.bgrx[i + 2];
    return n;
}

// The child started in the desktop, once the desktop is up.
void StartChild(Desktop& d) {
    ASSERT_TRUE(d.ok());
    d.StartChild();
}

// The child started and its dialog answered with Share, remote interaction as asked.
void StartApproved(Desktop& d, bool interaction) {
    ASSERT_NO_FATAL_FAILURE(StartChild(d));
    ASSERT_TRUE(d.Approve(interaction)) << d.Output();
}

// The child started, its dialog answered with Share, and its capture streaming.
void StartStreaming(Desktop& d, bool interaction) {
    ASSERT_NO_FATAL_FAILURE(StartApproved(d, interaction));
    ASSERT_TRUE(d.Heard("frames")) << d.Output();
}

void ExpectChildPassed(Desktop& d, int timeoutMs = 180000) {
    const int status = d.Finish(timeoutMs);
    EXPECT_EQ(status, 0) << d.Output() << (status == -1 ? "\n--- the child has not ended:\n" + d.ChildStacks() : "");
}

// After the portal made a new session: its dialog answered with Share (no remote interaction),
// the child's capture streaming again, and the child's checks passed.
void ApproveAgainAndFinish(Desktop& d) {
    ASSERT_TRUE(d.Approve(false)) << d.Output();
    EXPECT_TRUE(d.Heard("again")) << d.Output();
    ExpectChildPassed(d);
}

// ---------------------------------------------------------------------------------------------

// The session chain runs to Start, and each of two monitors streams exactly what mutter shows.
TEST(GnomePortal, TwoMonitorsStreamWhatMutterShows) {
    if (InChild()) {
        Capture capture;
        ASSERT_TRUE(PumpUntil([&] { return capture.Fresh(0) > 0 && capture.Fresh(1) > 0; }, 180000));
        Say("frames");
        // Each "dump N" writes the newest frame of each monitor, once the stream is quiet.
        for (std::string line = Hear(); line.rfind("dump ", 0) == 0; line = Hear()) {
            // A slow (sanitizer) build takes longer over each frame: its quiet spell is longer.
            ASSERT_TRUE(PumpUntil(
                [&] { return capture.Quiet(0, kstest::Scaled(1000)) && capture.Quiet(1, kstest::Scaled(1000)); },
                kstest::Scaled(60000)));
            for (int m = 0; m < 2; ++m) {
                const Picture p = capture.Newest(m);
                std::ofstream out(std::string(std::getenv(kDumpEnv)) + "/monitor" + std::to_string(m) + ".bgrx",
                                  std::ios::binary);
                out.write(reinterpret_cast<const char*>(p.bgrx.data()), static_cast<std::streamsize>(p.bgrx.size()));
            }
            Say("dumped " + line.substr(5));
        }
        EXPECT_EQ(capture.Failures(), 0u);
        return;
    }
    Desktop d(2);
    ASSERT_NO_FATAL_FAILURE(StartStreaming(d, false));
    // The animation stops; once mutter's own stream is quiet, the screen stays as it is. On a
    // busy machine a last frame of the animation can still come after a quiet spell, on either
    // stream: the comparison is made again on fresh pictures, and a capture that shows something
    // else than mutter fails every time.
    d.stack().process("animation")->Signal(SIGSTOP);
    std::vector<size_t> differing(2);
    std::vector<Picture> mutter(2), ours(2);
    for (int attempt = 1; attempt <= 5; ++attempt) {
        uint64_t serial = d.desk().Screen(0, 0, 5000).serial;
        for (;;) {
            const Picture next = d.desk().Screen(0, serial, kstest::Scaled(1500));
            if (next.width == 0)
                break;
            serial = next.serial;
        }
        d.Tell("dump " + std::to_string(attempt));
        ASSERT_TRUE(d.Heard("dumped " + std::to_string(attempt))) << d.Output();
        for (int m = 0; m < 2; ++m) {
            mutter[m] = d.desk().Screen(m, 0, 5000);
            ours[m] = ReadDump(d.stack().dir() + "/monitor" + std::to_string(m) + ".bgrx", 1280, 720);
            ASSERT_EQ(mutter[m].width, 1280) << "monitor " << m;
            differing[m] = DifferingPixels(mutter[m], ours[m]);
        }
        if (differing[0] == 0 && differing[1] == 0)
            break;
    }
    d.Tell("done");
    for (int m = 0; m < 2; ++m) {
        if (differing[m] != 0) {
            mutter[m].SavePng(d.stack().dir() + "/mutter" + std::to_string(m) + ".png");
            ours[m].SavePng(d.stack().dir() + "/ours" + std::to_string(m) + ".png");
        }
        EXPECT_EQ(differing[m], 0u) << "monitor " << m;
    }
    d.stack().process("animation")->Signal(SIGCONT);
    ExpectChildPassed(d);
    const std::string out = d.Output();
    EXPECT_NE(out.find("RemoteDesktop interface version"), std::string::npos) << out;
}

const int kLetters[26] = {KEY_A, KEY_B, KEY_C, KEY_D, KEY_E, KEY_F, KEY_G, KEY_H, KEY_I,
                          KEY_J, KEY_K, KEY_L, KEY_M, KEY_N, KEY_O, KEY_P, KEY_Q, KEY_R,
                          KEY_S, KEY_T, KEY_U, KEY_V, KEY_W, KEY_X, KEY_Y, KEY_Z};

// A Wayland client on the desktop that prints each event it receives on a line of its own
// (wev); with filters, only those events (wev's -f).
kstest::Process& StartWev(Desktop& d, const std::vector<std::string>& filters = {}) {
    std::vector<std::string> argv = {"stdbuf", "-oL", "wev"};
    for (const std::string& filter : filters) {
        argv.push_back("-f");
        argv.push_back(filter);
    }
    return d.stack().Start("wev", argv);
}

// The key events in wev's output, in order: the key's code and 1 for a press, 0 for a release.
std::vector<std::pair<int, int>> KeyEvents(const std::string& log) {
    static const std::regex keyLine(R"(wl_keyboard\] key: serial: \d+; time: \d+; key: (\d+); state: (\d))");
    std::vector<std::pair<int, int>> events;
    for (std::sregex_iterator it(log.begin(), log.end(), keyLine), end; it != end; ++it)
        events.push_back({std::stoi((*it)[1]) - 8, std::stoi((*it)[2])});
    return events;
}

// The key events of count letters typed in the order of kLetters, again from A after Z.
std::vector<std::pair<int, int>> TypedLetters(int count) {
    std::vector<std::pair<int, int>> events;
    for (int i = 0; i < count; ++i) {
        events.push_back({kLetters[i % 26], 1});
        events.push_back({kLetters[i % 26], 0});
    }
    return events;
}

// In the child: count letters typed at once through the portal, in the order of TypedLetters;
// the key events the portal took.
int TypeLetters(int count) {
    int taken = 0;
    for (int i = 0; i < count; ++i) {
        const int key = kLetters[i % 26];
        taken += Portal().NotifyKeyboardKeycode(key, 1) ? 1 : 0;
        taken += Portal().NotifyKeyboardKeycode(key, 0) ? 1 : 0;
    }
    return taken;
}

// A client that prints only the keys it receives (thousands of keys make output enough), once it
// holds the keyboard; null when it never got it. Headless mutter has a keyboard only after a first
// key event, which the test's own session sends.
kstest::Process* KeyboardClient(Desktop& d) {
    d.WakeKeyboard();
    kstest::Process& wev = StartWev(d, {"wl_keyboard:key", "wl_keyboard:enter"});
    // The new window takes the keyboard once it is shown.
    if (WaitFor([&] { return wev.Output().find("wl_keyboard] enter") != std::string::npos; }, 60000))
        return &wev;
    ADD_FAILURE() << "the client never got the keyboard: " << wev.Output();
    return nullptr;
}

// Keys typed back to back reach the focused client in order, each pressed before it is released;
// a wheel step arrives as one wheel step; the pointer lands where it was sent.
TEST(GnomePortal, InputReachesTheClientInOrder) {
    if (InChild()) {
        Capture capture;
        ASSERT_TRUE(capture.FirstFrame());
        Say("frames");
        std::istringstream go(Hear());
        std::string word;
        int x = 0, y = 0;
        go >> word >> x >> y;
        ASSERT_EQ(word, "go");
        for (int key : kLetters) {
            EXPECT_TRUE(Portal().NotifyKeyboardKeycode(key, 1));
            EXPECT_TRUE(Portal().NotifyKeyboardKeycode(key, 0));
        }
        EXPECT_TRUE(Portal().NotifyPointerMotionAbsolute(x, y));
        EXPECT_TRUE(Portal().NotifyPointerAxis(0, 1));  // one step down
        Say("sent");
        // Further motions to the same point, when the parent asks, until it is done.
        for (int n = 1;; ++n) {
            std::istringstream line(Hear());
            line >> word >> x >> y;
            if (word != "move")
                break;
            EXPECT_TRUE(Portal().NotifyPointerMotionAbsolute(x, y));
            Say("moved " + std::to_string(n));
        }
        ASSERT_EQ(word, "done");
        return;
    }
    Desktop d(1);
    ASSERT_NO_FATAL_FAILURE(StartStreaming(d, true));
    d.WakeKeyboard();
    kstest::Process& wev = StartWev(d);
    auto wevLog = [&wev] { return wev.Output(); };
    // Where the client's window is: the test's own pointer moves over it to known points, and
    // the client reports them in its own coordinates. The window may still be moving into place
    // (mutter animates a new window): a point counts once two visits to it report the same.
    ASSERT_TRUE(WaitFor([&] { return wevLog().find("xdg_surface] configure") != std::string::npos; }, 60000))
        << wevLog();
    const std::regex motion(R"(wl_pointer\] (?:enter: serial: \d+; surface: \d+,|motion: time: \d+;) x, y: ([-\d.]+), ([-\d.]+))");
    auto lastPosition = [&](size_t mark) {
        const std::string log = wevLog().substr(std::min(mark, wevLog().size()));
        std::smatch m;
        std::string position;
        for (std::string::const_iterator from = log.begin(); std::regex_search(from, log.end(), m, motion);
             from = m.suffix().first)
            position = m[1].str() + ", " + m[2].str();
        return position;
    };
    auto probe = [&](int x, int y) {
        const size_t mark = wevLog().size();
        d.desk().MovePointer(x, y);
        std::string position;
        WaitFor([&] { return !(position = lastPosition(mark)).empty(); }, 2000);
        return position;
    };
    int targetX = 0, targetY = 0;
    std::string expectedPosition;
    for (int attempt = 0; attempt < 60 && expectedPosition.empty(); ++attempt) {
        const int px = 560 + (attempt % 6) * 30, py = 280 + (attempt % 4) * 20;
        const std::string first = probe(px, py);
        probe(px + 11, py + 7);
        const std::string second = probe(px, py);
        if (!first.empty() && first == second) {
            targetX = px;
            targetY = py;
            expectedPosition = second;
        }
    }
    ASSERT_FALSE(expectedPosition.empty()) << wevLog();
    // The pointer goes elsewhere in the window; the portal's motion brings it back.
    ASSERT_FALSE(probe(targetX + 13, targetY + 9).empty()) << wevLog();
    ASSERT_TRUE(WaitFor([&] { return wevLog().find("wl_keyboard] enter") != std::string::npos; }, 30000))
        << wevLog();
    const size_t before = wevLog().size();
    d.Tell("go " + std::to_string(targetX) + " " + std::to_string(targetY));
    ASSERT_TRUE(d.Heard("sent")) << d.Output();

    // Every key event the client saw after the go, in order.
    std::vector<std::pair<int, int>> seen;
    const bool all = WaitFor(
        [&] {
            const std::string log = wevLog().substr(before);
            seen = KeyEvents(log);
            return seen.size() >= 52 && log.find("axis:") != std::string::npos;
        },
        60000);
    const std::string log = wevLog().substr(before);
    EXPECT_TRUE(all) << log << "\n--- child:\n" << d.Output();
    EXPECT_EQ(seen, TypedLetters(26)) << log;
    // One wheel step down: a discrete step of the vertical axis from a wheel.
    EXPECT_NE(log.find("axis_source: 0 (wheel)"), std::string::npos) << log;
    // (wev 1.0 prints the discrete step under the name axis_stop.)
    EXPECT_TRUE(std::regex_search(
        log, std::regex(R"(axis_(?:discrete|stop|value120): axis: 0 \(vertical\), (?:discrete|value120): (?:1|120)\b)")))
        << log;
    // The pointer where mutter's own motion to the same desktop point puts it. Mutter may still
    // move the window between two motions, so a disagreement is checked again with a fresh pair:
    // a mapping that is off stays off in every pair.
    std::string ours = lastPosition(before), theirs;
    for (int pair = 1; pair <= 10; ++pair) {
        probe(targetX + 13, targetY + 9);
        theirs = probe(targetX, targetY);
        if (!ours.empty() && ours == theirs)
            break;
        probe(targetX + 13, targetY + 9);
        const size_t mark = wevLog().size();
        d.Tell("move " + std::to_string(targetX) + " " + std::to_string(targetY));
        ASSERT_TRUE(d.Heard("moved " + std::to_string(pair))) << d.Output();
        WaitFor([&] { return !(ours = lastPosition(mark)).empty(); }, 2000);
    }
    EXPECT_EQ(ours, theirs) << wevLog();
    EXPECT_FALSE(ours.empty());
    d.Tell("done");
    ExpectChildPassed(d);
}

// Approved without remote interaction, the session has no input devices: the injectors say so
// (and the caller uses another way) instead of sending events the portal drops.
TEST(GnomePortal, WithoutInteractionTheInjectorsRefuse) {
    if (InChild()) {
        Capture capture;
        ASSERT_TRUE(capture.FirstFrame());
        EXPECT_FALSE(Portal().NotifyKeyboardKeycode(KEY_A, 1));
        EXPECT_FALSE(Portal().NotifyPointerButton(BTN_LEFT, 1));
        EXPECT_FALSE(Portal().NotifyPointerAxis(0, 1));
        EXPECT_FALSE(Portal().NotifyPointerMotionAbsolute(100, 100));
        return;
    }
    Desktop d(1);
    ASSERT_NO_FATAL_FAILURE(StartApproved(d, false));
    ExpectChildPassed(d);
}

// A dialog answered with Cancel fails the capture: the failure is reported, no frame is made up.
TEST(GnomePortal, CancelledDialogFailsTheCapture) {
    if (InChild()) {
        Capture capture;
        EXPECT_TRUE(PumpUntil([&] { return capture.Failures() > 0; }, 180000));
        EXPECT_EQ(capture.Fresh(0), 0);
        for (long value : capture.FailureValues())
            EXPECT_EQ(value, 22);
        return;
    }
    Desktop d(1);
    ASSERT_NO_FATAL_FAILURE(StartChild(d));
    ASSERT_TRUE(d.Cancel()) << d.Output();
    ExpectChildPassed(d);
}

// A portal without a remote-desktop back end fails the capture too. The back end might still
// come, so the portal is asked again meanwhile, the delay growing to its cap; the capture
// reports the failure once no session started within the answer deadline.
TEST(GnomePortal, PortalWithoutRemoteDesktopFailsTheCapture) {
    if (InChild()) {
        kstest::LogCapture log;
        Capture capture;
        EXPECT_TRUE(PumpUntil([&] { return capture.Failures() > 0; }, 300000));
        EXPECT_EQ(capture.Fresh(0), 0);
        EXPECT_TRUE(log.Contains("Asking the portal again for a session in 30000 ms"));
        return;
    }
    Desktop d(1, false);
    ASSERT_NO_FATAL_FAILURE(StartChild(d));
    ExpectChildPassed(d, 360000);
}

// When the server destroys the stream's node, the portal makes a new session (asking the user
// again) and the capture streams from it.
TEST(GnomePortal, DestroyedNodeStreamsAgainAfterTheReload) {
    if (InChild()) {
        Capture capture;
        ASSERT_TRUE(capture.FirstFrame());
        Say("frames");
        ASSERT_EQ(Hear(), "destroyed");
        const int before = capture.CountOnceQuiet();
        Say("waiting");
        EXPECT_TRUE(capture.StreamsAgain(before));
        Say("again");
        return;
    }
    Desktop d(1);
    ASSERT_NO_FATAL_FAILURE(StartStreaming(d, false));
    // The portal's stream is the video node that is not one of the test's own.
    kstest::Process list({"pw-cli", "ls", "Node"});
    list.Wait(30000);
    const std::string nodes = list.Output();
    // Lines "id N, type PipeWire:Interface:Node/3", each followed by its properties.
    std::vector<std::string> ids;
    std::istringstream lines(nodes);
    std::string line, id;
    while (std::getline(lines, line)) {
        const size_t at = line.find("id ");
        if (at != std::string::npos && line.find("type PipeWire:Interface:Node") != std::string::npos)
            id = line.substr(at + 3, line.find(',', at) - at - 3);
        else if (!id.empty() && line.find("node.name = \"mutter\"") != std::string::npos)
            ids.push_back(id);
    }
    ASSERT_FALSE(ids.empty()) << nodes;
    // The test's own stream came first; the portal's is the newest.
    kstest::Process destroy({"pw-cli", "destroy", ids.back()});
    EXPECT_EQ(destroy.Wait(30000), 0) << destroy.Output();
    d.Tell("destroyed");
    ASSERT_TRUE(d.Heard("waiting")) << d.Output();
    ApproveAgainAndFinish(d);
}

// Paused capture makes no frames although the screen changes; resumed, it streams again. The
// frame interval asked for holds from the stream's start.
TEST(GnomePortal, PauseResumeAndTheIntervalFromTheStart) {
    if (InChild()) {
        kstest::LogCapture log;
        Capture capture(std::chrono::milliseconds(500));  // 2 frames a second at most
        ASSERT_TRUE(capture.FirstFrame());
        // The time six more frames of a screen that changes all the time take: at least five
        // intervals. A busy machine only makes it longer; a stream at the default 30 a second
        // takes a fraction of a second.
        const int first = capture.Fresh(0);
        const auto begin = Clock::now();
        ASSERT_TRUE(PumpUntil([&] { return capture.Fresh(0) >= first + 6; }, 120000));
        const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
        const double rate = (capture.Fresh(0) - first) / seconds;
        EXPECT_LT(rate, 3.5);
        Say("rate " + std::to_string(rate));

        // Pausing takes effect at the capture loop's next round, which pauses the stream: from
        // then on no frame comes, however long the machine takes.
        const size_t streamPauses = log.Count(" paused");
        capture.manager().pause();
        ASSERT_TRUE(PumpUntil([&] { return log.Count(" paused") > streamPauses; }, 120000));
        const int paused = capture.Fresh(0);
        PumpUntil([] { return false; }, 3000);  // the window in which nothing may come
        EXPECT_EQ(capture.Fresh(0), paused);
        capture.manager().resume();
        EXPECT_TRUE(PumpUntil([&] { return capture.Fresh(0) > paused + 3; }, 120000));
        return;
    }
    Desktop d(1);
    ASSERT_NO_FATAL_FAILURE(StartApproved(d, false));
    std::string rate;
    if (d.child().WaitForLineStart("KS: rate ", &rate, 180000))
        printf("fresh frames a second at a 500 ms interval: %s\n", rate.c_str());
    ExpectChildPassed(d);
}

// Capture starts one after the other on the one portal session: each streams, none hands on a
// picture before the stream sent one (not while the dialog is open either), and the stream is
// negotiated once rather than again at each start with the same frame rate (a negotiation can
// leave the stream with buffers that are never mapped).
TEST(GnomePortal, EveryOneOfThirtyCaptureStartsStreams) {
    constexpr int kStarts = 30;
    if (InChild()) {
        kstest::LogCapture log;
        for (int i = 1; i <= kStarts; ++i) {
            SCOPED_TRACE("start " + std::to_string(i));
            Capture capture;
            const auto begin = Clock::now();
            const bool streams = capture.FirstFrame(i == 1 ? 180000 : 30000);
            EXPECT_TRUE(streams);
            EXPECT_EQ(capture.Placeholders(0), 0);
            EXPECT_EQ(capture.Failures(), 0u);
            if (i == 1)
                Say("frames");
            else
                Say("start " + std::to_string(i) + " streamed after " +
                    std::to_string(std::chrono::duration<double>(Clock::now() - begin).count()) + " s");
            if (!streams)
                break;
        }
        // Negotiated once, and again only where its buffers came without memory.
        EXPECT_EQ(log.Count("format negotiated"), 1u + log.Count("negotiating again"));
        return;
    }
    Desktop d(1);
    ASSERT_NO_FATAL_FAILURE(StartStreaming(d, false));
    ExpectChildPassed(d);
    const std::string out = d.Output();
    double slowest = 0;
    const std::regex took(R"(KS: start \d+ streamed after ([\d.]+) s)");
    for (std::sregex_iterator it(out.begin(), out.end(), took), end; it != end; ++it)
        slowest = std::max(slowest, std::stod((*it)[1]));
    printf("slowest of %d capture starts after the first: %.2f s to the first frame\n", kStarts - 1, slowest);
}

// After the dialog was cancelled, a new capture start asks the portal again, and sharing the
// screen then works.
TEST(GnomePortal, NewStartAfterACancelledDialogAsksAgain) {
    if (InChild()) {
        {
            Capture refused;
            EXPECT_TRUE(PumpUntil([&] { return refused.Failures() > 0; }, 180000));
            EXPECT_EQ(refused.Fresh(0), 0);
            EXPECT_EQ(refused.Placeholders(0), 0);
        }
        Say("failed");
        Capture capture;
        EXPECT_TRUE(capture.FirstFrame());
        EXPECT_EQ(capture.Failures(), 0u);
        return;
    }
    Desktop d(1);
    ASSERT_NO_FATAL_FAILURE(StartChild(d));
    ASSERT_TRUE(d.Cancel()) << d.Output();
    ASSERT_TRUE(d.Heard("failed")) << d.Output();
    ASSERT_TRUE(d.Approve(false)) << d.Output();
    ExpectChildPassed(d);
}

// The portal's GNOME back end dies while the screen is shared: mutter ends its stream, the
// portal refuses the reload while no back end is there, and the reload is asked again, the
// delay doubling, for as long as the capture wants it. The back end comes back only after the
// quick tries of old (after 1, 2 and 4 s) ran out; the user is asked (and ticks the monitor when
// the new dialog comes up without one) and the capture streams again.
TEST(GnomePortal, KilledBackEndRecovers) {
    if (InChild()) {
        kstest::LogCapture log;
        Capture capture;
        ASSERT_TRUE(capture.FirstFrame());
        Say("frames");
        EXPECT_TRUE(PumpUntil([&] { return log.Contains("Asking the portal again for a session in"); }, 120000));
        Say("retrying");
        const int before = capture.CountOnceQuiet();
        EXPECT_TRUE(capture.StreamsAgain(before));
        Say("again");
        return;
    }
    Desktop d(1);
    ASSERT_NO_FATAL_FAILURE(StartStreaming(d, false));
    d.stack().process("portal-gnome")->Signal(SIGKILL);
    const auto killed = Clock::now();
    ASSERT_TRUE(d.Heard("retrying")) << d.Output() << "\n--- portal:\n" << d.stack().Log("portal");
    // Late on purpose: once the child has asked after 1, 2 and 4 s and waits 8 s for the next
    // try, or 12 s after the kill.
    const auto late = killed + std::chrono::seconds(12);
    d.child().WaitForOutput("Asking the portal again for a session in 8000 ms",
                            static_cast<int>(std::max<int64_t>(
                                0, std::chrono::duration_cast<std::chrono::milliseconds>(late - Clock::now()).count())));
    printf("the back end starts again %.1f s after the kill\n",
           std::chrono::duration<double>(Clock::now() - killed).count());
    d.stack().Start("portal-gnome-again", {"/usr/libexec/xdg-desktop-portal-gnome"});
    ASSERT_TRUE(WaitFor(
        [&] { return HasOwner(d.stack().bus(), "org.freedesktop.impl.portal.desktop.gnome"); }, 60000));
    ApproveAgainAndFinish(d);
}

// The back end stays away past the answer deadline (shortened to 20 s through its setting): the
// capture fails and restarts about once a second, its delegate registered only for a moment
// each time. The back end comes back only after a retry came due during those restarts; the
// next retry reaches it, the user is asked and the capture streams again.
TEST(GnomePortal, BackEndAwayPastTheDeadlineRecovers) {
    if (InChild()) {
        kstest::LogCapture log;
        Capture capture;
        ASSERT_TRUE(capture.FirstFrame());
        Say("frames");
        ASSERT_TRUE(PumpUntil([&] { return capture.Failures() > 0; }, 240000));
        Say("failing");
        // A retry that comes due now: it asks, or (when it counts the capture as gone) asks nothing.
        auto due = [&] {
            return log.Count("Asking the portal again for a session, try ") +
                   log.Count("No capture wants the screen cast");
        };
        const size_t before = due();
        EXPECT_TRUE(PumpUntil([&] { return due() > before; }, 120000));
        Say("due");
        const int frames = capture.Fresh(0);
        EXPECT_TRUE(capture.StreamsAgain(frames, 240000))
            << log.Count("Asking the portal again for a session, try ") << " tries, "
            << log.Count("No capture wants the screen cast") << " retries that asked nothing, "
            << capture.Failures() << " capture failures";
        Say("again");
        return;
    }
    kstest::Setting(RemoteDesktopPortal::kAnswerDeadlineSetting, "20");
    Desktop d(1);
    ASSERT_NO_FATAL_FAILURE(StartStreaming(d, false));
    d.stack().process("portal-gnome")->Signal(SIGKILL);
    const auto killed = Clock::now();
    ASSERT_TRUE(d.Heard("failing", 240000)) << d.Output() << "\n--- portal:\n" << d.stack().Log("portal");
    printf("the capture fails %.1f s after the kill\n",
           std::chrono::duration<double>(Clock::now() - killed).count());
    ASSERT_TRUE(d.Heard("due", 180000)) << d.Output();
    printf("the back end starts again %.1f s after the kill\n",
           std::chrono::duration<double>(Clock::now() - killed).count());
    d.stack().Start("portal-gnome-again", {"/usr/libexec/xdg-desktop-portal-gnome"});
    ASSERT_TRUE(WaitFor([&] { return HasOwner(d.stack().bus(), "org.freedesktop.impl.portal.desktop.gnome"); },
                        60000));
    ApproveAgainAndFinish(d);
}

// The back end stays away past the answer deadline (20 s): the capture fails and restarts about
// once a second while the retries wait, up to 30 s apart. Then the capture stops for good (the
// operator left) and the back end comes back. The retry that comes due asks nothing: no dialog
// comes up for the client's user within 60 s.
TEST(GnomePortal, CaptureStoppedPastTheDeadlineBringsNoDialog) {
    if (InChild()) {
        kstest::LogCapture log;
        {
            Capture capture;
            ASSERT_TRUE(capture.FirstFrame());
            Say("frames");
            ASSERT_TRUE(PumpUntil(
                [&] {
                    return capture.Failures() > 0 &&
                           log.Contains("Asking the portal again for a session in 30000 ms");
                },
                240000));
            // Restarts that registered the capture again while that retry waits.
            const size_t restarts = log.Count("ends on an expected error");
            ASSERT_TRUE(PumpUntil([&] { return log.Count("ends on an expected error") >= restarts + 2; }, 60000));
        }
        const size_t tries = log.Count("Asking the portal again for a session, try ");
        Say("stopped");
        // The portal's replies and timers are dispatched while the parent watches the screen.
        EXPECT_EQ(Hear(240000), "watched");
        EXPECT_EQ(log.Count("Asking the portal again for a session, try "), tries);
        EXPECT_TRUE(log.Contains("the portal is asked again when one registers") ||
                    log.Contains("the portal is not asked again"));
        return;
    }
    kstest::Setting(RemoteDesktopPortal::kAnswerDeadlineSetting, "20");
    Desktop d(1);
    ASSERT_NO_FATAL_FAILURE(StartStreaming(d, false));
    d.stack().process("portal-gnome")->Signal(SIGKILL);
    const auto killed = Clock::now();
    ASSERT_TRUE(d.Heard("stopped", 240000)) << d.Output() << "\n--- portal:\n" << d.stack().Log("portal");
    printf("the capture stops %.1f s after the kill\n",
           std::chrono::duration<double>(Clock::now() - killed).count());
    d.stack().Start("portal-gnome-again", {"/usr/libexec/xdg-desktop-portal-gnome"});
    ASSERT_TRUE(WaitFor([&] { return HasOwner(d.stack().bus(), "org.freedesktop.impl.portal.desktop.gnome"); },
                        60000));
    const auto back = Clock::now();
    // The retry that waited 30 s comes due in this window.
    Picture shown;
    uint64_t serial = 0;
    while (Clock::now() - back < std::chrono::seconds(60) && shown.width == 0) {
        Picture p = d.desk().Screen(0, serial, 2000);
        if (p.width == 0)
            continue;
        serial = p.serial;
        if (DialogShown(p))
            shown = p;
    }
    const std::string png = d.stack().dir() + "/dialog.png";
    if (shown.width)
        shown.SavePng(png);
    EXPECT_EQ(shown.width, 0) << "a dialog came up (" << png << ")\n" << d.Output();
    d.Tell("watched");
    ExpectChildPassed(d);
}

// 2,500 letters typed at once through the portal outrun its answers: every key is taken and the
// focused client receives each press and release, in order.
TEST(GnomePortal, KeyBurstArrivesWhole) {
    constexpr int kBurst = 2500;
    if (InChild()) {
        kstest::LogCapture log;
        Capture capture;
        ASSERT_TRUE(capture.FirstFrame());
        Say("frames");
        ASSERT_EQ(Hear(), "go");
        EXPECT_EQ(TypeLetters(kBurst), 2 * kBurst);
        Say("sent");
        ASSERT_EQ(Hear(), "done");
        EXPECT_FALSE(log.Contains("input events dropped"));
        return;
    }
    Desktop d(1);
    ASSERT_NO_FATAL_FAILURE(StartStreaming(d, true));
    kstest::Process* client = KeyboardClient(d);
    ASSERT_NE(client, nullptr);
    kstest::Process& wev = *client;
    const size_t before = wev.Output().size();
    d.Tell("go");
    ASSERT_TRUE(d.Heard("sent")) << d.Output();
    std::vector<std::pair<int, int>> seen;
    auto read = [&] {
        seen = KeyEvents(wev.Output().substr(before));
        return seen.size() >= 2 * static_cast<size_t>(kBurst);
    };
    EXPECT_TRUE(WaitFor(read, 240000)) << seen.size() << " key events\n--- child:\n" << d.Output().substr(0, 20000);
    const std::vector<std::pair<int, int>> expected = TypedLetters(kBurst);
    EXPECT_TRUE(seen == expected) << seen.size() << " of " << expected.size() << " key events";
    d.Tell("done");
    ExpectChildPassed(d);
}

// The session closes while thousands of typed keys wait for the portal: those sent before the
// Close reach the focused client, in order, and the rest are reported dropped, with their
// number, rather than vanishing without a word.
TEST(GnomePortal, KeysQueuedWhenTheSessionClosesAreReportedDropped) {
    constexpr int kBurst = 2500;
    if (InChild()) {
        kstest::LogCapture log;
        Capture capture;
        ASSERT_TRUE(capture.FirstFrame());
        Say("frames");
        ASSERT_EQ(Hear(), "go");
        const int accepted = TypeLetters(kBurst);
        Portal().CloseSession();
        const std::string all = log.All();
        std::smatch m;
        const std::regex line(R"(Portal session ended: (\d+) queued input events dropped)");
        EXPECT_EQ(log.Count("queued input events dropped"), 1u) << all;
        const std::string dropped = std::regex_search(all, m, line) ? m[1].str() : "0";
        Say("dropped " + dropped + " of " + std::to_string(accepted));
        ASSERT_EQ(Hear(), "done");
        return;
    }
    Desktop d(1);
    ASSERT_NO_FATAL_FAILURE(StartStreaming(d, true));
    kstest::Process* client = KeyboardClient(d);
    ASSERT_NE(client, nullptr);
    kstest::Process& wev = *client;
    const size_t before = wev.Output().size();
    d.Tell("go");
    std::string report;
    ASSERT_TRUE(d.child().WaitForLineStart("KS: dropped ", &report, 240000)) << d.Output().substr(0, 20000);
    int dropped = -1, accepted = -1;
    ASSERT_EQ(std::sscanf(report.c_str(), "%d of %d", &dropped, &accepted), 2) << report;
    EXPECT_EQ(accepted, 2 * kBurst);
    EXPECT_GT(dropped, 0) << "the portal took every key before the Close: nothing was queued";
    // What was sent reached the client, the first keys typed in their order; a key left down by
    // the last of them comes up as the session ends (the desktop releases it).
    const size_t sent = static_cast<size_t>(accepted - dropped);
    std::vector<std::pair<int, int>> expected = TypedLetters(kBurst);
    expected.resize(sent);
    if (!expected.empty() && expected.back().second == 1)
        expected.push_back({expected.back().first, 0});
    std::vector<std::pair<int, int>> seen;
    EXPECT_TRUE(WaitFor(
        [&] {
            seen = KeyEvents(wev.Output().substr(before));
            return seen.size() >= expected.size();
        },
        120000))
        << seen.size() << " key events of " << sent << " sent";
    EXPECT_TRUE(seen == expected) << seen.size() << " key events, " << sent << " sent";
    d.Tell("done");
    ExpectChildPassed(d);
}

}  // namespace
