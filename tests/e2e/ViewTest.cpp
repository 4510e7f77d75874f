// End to end: the console node views and controls the sharing node through the test hub.
// Google Test first: the X headers define None and Status as macros.
#include <gtest/gtest.h>
// clang-format off
#include <X11/Xlib.h>
// clang-format on
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include "desktop/ClipboardImage.h"
#include "tests/e2e/Scenario.h"
#include "tests/support/InputRecorder.h"
#include "tests/support/TestRelay.h"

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
        if (HasFailure()) {
            SaveScreens();
            if (sharer_)
                std::fprintf(stderr, "sharing node:\n%s\nits log:\n%s\n", sharer_->Output().c_str(),
                             kstest::ReadFile(dir_ / "sharer/node.log").c_str());
            if (console_)
                std::fprintf(stderr, "console node:\n%s\nits log:\n%s\n", console_->Output().c_str(),
                             kstest::ReadFile(dir_ / "console/node.log").c_str());
        }
        EndNodes(console_.get(), sharer_.get());
        // Whatever the test did, each node ended in order: status 0 (or killed by the test
        // itself), without a crash or sanitizer report.
        for (const auto& node : {std::make_pair("console node", console_.get()),
                                 std::make_pair("sharing node", sharer_.get())}) {
            if (!node.second)
                continue;
            const int status = node.second->Wait(0);
            EXPECT_TRUE(status == 0 || status == 128 + SIGKILL)
                << node.first << " ended with status " << status;
            EXPECT_EQ(FaultLines(node.second->Output()), "") << node.first << ":\n" << node.second->Output();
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
        std::filesystem::create_directories(sharerTmp_);
        for (const char* runtime : {"sharer-run", "console-run"})
            mkdir((dir_ / runtime).c_str(), 0700);
        sharer_ = StartNode(KS_SHARING_NODE, sharerX_, dir_ / "sharer", hub_.Port(), sharerPort_, "sharer",
                            {"TMPDIR=" + sharerTmp_, "XDG_RUNTIME_DIR=" + dir_ / "sharer-run"});
        console_ = StartNode(KS_CONSOLE_NODE, consoleX_, dir_ / "console", hub_.Port(), kstest::FreeTcpPort(),
                             "console", {"XDG_RUNTIME_DIR=" + dir_ / "console-run"});
        ASSERT_TRUE(sharer_->WaitForOutput(std::string("login ok ") + kSharerNid, kWaitMs))
            << sharer_->Output();
        ASSERT_TRUE(console_->WaitForOutput(std::string("login ok ") + kConsoleNid, kWaitMs))
            << console_->Output();
        ASSERT_TRUE(kstest::WaitForPort("127.0.0.1", sharerPort_, kWaitMs));
    }

    // The console's monitor reports and laid-out windows, from its output.
    struct Report {
        int id = -1, x = 0, y = 0, width = 0, height = 0;
        unsigned value = 0;
        unsigned long window = 0;
    };
    std::vector<Report> Reports() {
        std::vector<Report> out;
        std::istringstream lines(console_->Output());
        std::string line;
        while (std::getline(lines, line)) {
            std::istringstream in(line);
            std::string word, nid, gid;
            Report r;
            if (in >> word && word == "monitor" &&
                in >> nid >> gid >> r.id >> r.x >> r.y >> r.width >> r.height >> r.value >> r.window)
                out.push_back(r);
        }
        return out;
    }
    // The monitor id the console reports for the sharer's monitor m (by its geometry); -1 if none.
    int IdOf(size_t m) {
        const kstest::ScreenRect g = SharerMonitors()[m];
        for (const Report& r : Reports())
            if (r.x == g.x && r.y == g.y && r.width == g.width && r.height == g.height)
                return r.id;
        return -1;
    }
    // The picture of monitor m on the console's screen, from the newest "shown" line after the
    // output offset from; empty when it has not been laid out.
    kstest::ScreenRect ShownOf(size_t m, size_t from = 0) {
        kstest::ScreenRect shown;
        const int id = IdOf(m);
        std::istringstream lines(console_->Output().substr(from));
        std::string line;
        while (std::getline(lines, line)) {
            std::istringstream in(line);
            std::string word;
            int got = -1;
            kstest::ScreenRect r;
            if (in >> word >> got >> r.x >> r.y >> r.width >> r.height && word == "shown" && got == id)
                shown = r;
        }
        return shown;
    }
    // Where a point of monitor m shows on the console's screen.
    static std::pair<int, int> OnConsole(const kstest::ScreenRect& shown, size_t m, int x, int y) {
        const kstest::ScreenRect g = SharerMonitors()[m];
        return {shown.x + x * shown.width / g.width, shown.y + y * shown.height / g.height};
    }
    // Whether the console shows every block of both monitors within tolerance, and each monitor's
    // marker in its window; what differs in *why.
    bool ShowsBlocks(int tolerance, std::string* why) {
        const Screenshot shot = Screenshot::Of(consoleX_.name());
        std::ostringstream out;
        for (size_t m = 0; m < 2; ++m) {
            const kstest::ScreenRect shown = ShownOf(m);
            if (shown.width == 0) {
                out << "monitor " << m << " not shown; ";
                continue;
            }
            const int marker = ScreenPainter::ReadMarker([&](int x, int y) {
                const auto p = OnConsole(shown, m, x, y);
                return shot.Pixel(p.first, p.second);
            });
            if (marker != static_cast<int>(m + 1))
                out << "monitor " << m << " shows marker " << marker << "; ";
            for (const ScreenPainter::Block& b : painter_->Blocks(m)) {
                const auto p = OnConsole(shown, m, b.rect.x + b.rect.width / 2, b.rect.y + b.rect.height / 2);
                const uint32_t got = shot.Pixel(p.first, p.second);
                if (!kstest::ColourNear(got, b.rgb, tolerance))
                    out << "monitor " << m << " block at " << b.rect.x << "," << b.rect.y << ": " << std::hex
                        << got << " not " << b.rgb << std::dec << "; ";
            }
        }
        *why = out.str();
        return why->empty();
    }
    // Starts both nodes, asks for the sharer and joins them (through the relay at that address,
    // when given); the group id.
    std::string Connect(const std::string& relay = std::string()) {
        StartNodes();
        if (HasFatalFailure())
            return std::string();
        hub_.AnnounceSharer(sharerPort_);
        console_->Write(std::string("connect req-1 7 ") + kSharerNid + "\n");
        std::string why;
        const std::string gid = hub_.Join(1, "501", sharerPort_, &why, relay);
        EXPECT_FALSE(gid.empty()) << why;
        return gid;
    }
    // Both monitors reported live and laid out on the console.
    bool BothShown() {
        return kstest::Eventually([&] { return ShownOf(0).width > 0 && ShownOf(1).width > 0; }, kWaitMs);
    }

    kstest::TempDir dir_;
    kstest::TestCA ca_;
    kstest::XServer sharerX_{"1440x600x24"};
    kstest::XServer consoleX_{"1600x800x24"};
    std::unique_ptr<ScreenPainter> painter_;
    ScriptedHub hub_{ca_};
    int sharerPort_ = 0;
    const std::string sharerTmp_ = dir_ / "sharer-tmp";  // the sharer's transfer folder is in it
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
    ASSERT_TRUE(recorder.WaitFor(
        [&](const std::vector<InputRecorder::Event>& events) {
            for (const auto& e : events)
                if (e.type == KeyRelease && e.detail == keyA)
                    return true;
            return false;
        },
        kWaitMs))
        << recorder.Events().size();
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

TEST_F(ViewTest, ConsoleSeesAndControlsTheSharersMonitors) {
    ASSERT_FALSE(Connect().empty());
    // Two monitors with their geometry, each in a window of its own.
    ASSERT_TRUE(BothShown()) << console_->Output();
    ASSERT_GE(IdOf(0), 0);
    ASSERT_GE(IdOf(1), 0);
    // Reported with their windows and no failure. A sharer slowed down by a busy machine may be
    // reported without a picture for 5 s (110) on the way; its next picture ends that, and the
    // pictures are checked below.
    for (const Report& r : Reports())
        if (r.id == IdOf(0) || r.id == IdOf(1)) {
            EXPECT_TRUE(r.value == 0u || r.value == 110u) << r.value;
            EXPECT_NE(r.window, 0ul);
        }

    // The blocks of each monitor in its window: VP8 (the sharer's default), then JPEG at
    // quality 100.
    std::string why;
    EXPECT_TRUE(kstest::Eventually([&] { return ShowsBlocks(40, &why); }, kWaitMs)) << why;
    ASSERT_TRUE(console_->Write("options 4294967295 100 100\n"));
    ASSERT_TRUE(console_->WaitForOutput("options 1", kWaitMs)) << console_->Output();
    EXPECT_TRUE(kstest::Eventually([&] { return ShowsBlocks(12, &why); }, kWaitMs)) << why;

    // Raw pictures at 1:1: the pixels match exactly.
    size_t mark = console_->Output().size();
    ASSERT_TRUE(console_->Write("options 4294967295 0 4294967295\nscale 0\n"));
    ASSERT_TRUE(kstest::Eventually(
        [&] { return ShownOf(0, mark).width == 800 && ShownOf(1, mark).width == 640; }, kWaitMs))
        << console_->Output();
    const auto exact = [&](std::string* differs) {
        const Screenshot sharer = Screenshot::Of(sharerX_.name()), console = Screenshot::Of(consoleX_.name());
        for (size_t m = 0; m < 2; ++m) {
            const kstest::ScreenRect g = SharerMonitors()[m], shown = ShownOf(m, mark);
            // The window's scroll bars cover its right and bottom edges.
            for (int y = 0; y < g.height * 9 / 10; y += 3)
                for (int x = 0; x < g.width * 9 / 10; x += 3)
                    if (sharer.Pixel(g.x + x, g.y + y) != console.Pixel(shown.x + x, shown.y + y)) {
                        std::ostringstream out;
                        out << "monitor " << m << " at " << x << "," << y << ": " << std::hex
                            << console.Pixel(shown.x + x, shown.y + y) << " not "
                            << sharer.Pixel(g.x + x, g.y + y);
                        *differs = out.str();
                        return false;
                    }
        }
        return true;
    };
    EXPECT_TRUE(kstest::Eventually([&] { return exact(&why); }, kWaitMs)) << why;

    // A block repainted on monitor B shows (how soon is the benchmark's business).
    painter_->Repaint(1, 6, 0x10E0A0);
    EXPECT_TRUE(kstest::Eventually([&] { return exact(&why); }, kWaitMs)) << why;

    // Input in window B reaches the recording window over monitor B at the mapped position.
    InputRecorder recorder(sharerX_.name(), painter_->SurfaceOf(1));
    ASSERT_TRUE(recorder.ok());
    const kstest::ScreenRect shownB = ShownOf(1, mark);
    const auto target = OnConsole(shownB, 1, 100, 120);
    ASSERT_EQ(consoleX_.Run(
                  {"xdotool", "mousemove", std::to_string(target.first - 5), std::to_string(target.second)}),
              0);
    // Each step once the sharer has seen the one before: the pointer there, the click, the keys.
    const auto seen = [&](int type, unsigned detail, bool at_target) {
        return recorder.WaitFor(
            [&](const std::vector<InputRecorder::Event>& events) {
                for (const auto& e : events)
                    if (e.type == type && (type == MotionNotify || e.detail == detail) &&
                        (!at_target || (e.x == 100 && e.y == 120)))
                        return true;
                return false;
            },
            kWaitMs);
    };
    ASSERT_EQ(
        consoleX_.Run({"xdotool", "mousemove", std::to_string(target.first), std::to_string(target.second)}),
        0);
    ASSERT_TRUE(seen(MotionNotify, 0, true)) << recorder.Events().size();
    ASSERT_EQ(consoleX_.Run({"xdotool", "click", "1"}), 0);
    ASSERT_TRUE(seen(ButtonRelease, 1, false)) << recorder.Events().size();
    ASSERT_EQ(consoleX_.Run({"xdotool", "type", "kz"}), 0);
    const unsigned keyK = XKeysymToKeycode(sharerX_.display(), XStringToKeysym("k"));
    const unsigned keyZ = XKeysymToKeycode(sharerX_.display(), XStringToKeysym("z"));
    EXPECT_TRUE(recorder.WaitFor(
        [&](const std::vector<InputRecorder::Event>& events) {
            bool k = false, z = false;
            for (const auto& e : events) {
                k = k || (e.type == KeyPress && e.detail == keyK);
                z = z || (e.type == KeyRelease && e.detail == keyZ && k);
            }
            return z;
        },
        kWaitMs))
        << recorder.Events().size();
    bool pressed = false;
    for (const auto& e : recorder.Events())
        if (e.type == ButtonPress && e.detail == 1) {
            pressed = true;
            EXPECT_EQ(e.x, 100);
            EXPECT_EQ(e.y, 120);
        }
    EXPECT_TRUE(pressed);
    std::string location;
    ASSERT_EQ(sharerX_.Run({"xdotool", "getmouselocation"}, &location), 0);
    EXPECT_EQ(location.substr(0, location.find(" screen")), "x:900 y:120") << location;
}

// Offers the content on the display's clipboard as type (xclip in the foreground, serving the
// selection until another owner takes it or the process ends).
std::unique_ptr<kstest::Process> Offer(const kstest::XServer& x, const std::string& content,
                                       const std::string& type = std::string()) {
    std::vector<std::string> argv = {"xclip", "-quiet", "-selection", "clipboard", "-i"};
    if (!type.empty())
        argv.insert(argv.end(), {"-t", type});
    std::unique_ptr<kstest::Process> xclip(new kstest::Process(x.Client(argv)));
    xclip->Write(content);
    xclip->CloseStdin();
    return xclip;
}

// The display's clipboard as type; "" when it cannot be read.
std::string Read(const kstest::XServer& x, const std::string& type = std::string()) {
    std::vector<std::string> argv = {"xclip", "-o", "-selection", "clipboard"};
    if (!type.empty())
        argv.insert(argv.end(), {"-t", type});
    kstest::Process xclip(x.Client(argv), std::string(), "/dev/null");
    return xclip.Wait(kWaitMs) == 0 ? xclip.Output() : std::string();
}

// Content that differs at every position.
std::string Bytes(size_t size, unsigned seed) {
    std::string out(size, '\0');
    uint32_t v = seed;
    for (char& c : out) {
        v = v * 1664525u + 1013904223u;
        c = static_cast<char>(v >> 24);
    }
    return out;
}

TEST_F(ViewTest, ClipboardCarriesTextImagesAndFilesToTheSharerAndTextBack) {
    ASSERT_FALSE(Connect().empty());
    ASSERT_TRUE(BothShown()) << console_->Output();

    auto text = Offer(consoleX_, "console text \xC3\xA4 1");
    EXPECT_TRUE(kstest::Eventually([&] { return Read(sharerX_) == "console text \xC3\xA4 1"; }, kWaitMs))
        << Read(sharerX_);

    // A 64x48 picture of four flat quarters.
    TQ::Clipboard_Lite::Image picture;
    picture.Width = 64;
    picture.Height = 48;
    picture.PixelStride = 4;
    picture.Data.reset(new unsigned char[64 * 48 * 4]);
    const uint32_t quarters[] = {0xE03020, 0x20C040, 0x3050E0, 0xF0F0F0};
    for (int y = 0; y < 48; ++y)
        for (int x = 0; x < 64; ++x) {
            const uint32_t rgb = quarters[(y / 24) * 2 + x / 32];
            unsigned char* p = &picture.Data[(y * 64 + x) * 4];
            p[0] = static_cast<unsigned char>(rgb >> 16);
            p[1] = static_cast<unsigned char>(rgb >> 8);
            p[2] = static_cast<unsigned char>(rgb);
            p[3] = 0xFF;
        }
    const std::vector<unsigned char> bmp = TQ::Clipboard_Lite::EncodeBmp(picture);
    ASSERT_FALSE(bmp.empty());
    auto image = Offer(consoleX_, std::string(bmp.begin(), bmp.end()), "image/bmp");
    std::string got;
    EXPECT_TRUE(kstest::Eventually(
        [&] {
            got = Read(sharerX_, "image/bmp");
            return !got.empty();
        },
        kWaitMs));
    const TQ::Clipboard_Lite::Image arrived =
        TQ::Clipboard_Lite::DecodeBmp(reinterpret_cast<const unsigned char*>(got.data()), got.size());
    ASSERT_EQ(arrived.Width, 64);
    ASSERT_EQ(arrived.Height, 48);
    // Within the tolerance of JPEG at quality 100 away from the quarters' edges, where the
    // codec's halved colour resolution mixes neighbours.
    int worst = 0;
    for (int y = 0; y < 48; ++y)
        for (int x = 0; x < 64; ++x)
            for (int c = 0; c < 3; ++c) {
                if (std::abs(x - 32) < 4 || std::abs(y - 24) < 4)
                    continue;
                const int a = arrived.Data[(y * 64 + x) * arrived.PixelStride + c];
                const int b = picture.Data[(y * 64 + x) * 4 + c];
                worst = std::max(worst, std::abs(a - b));
            }
    EXPECT_LE(worst, 12);

    // A 3 MiB file and a folder of two files.
    const std::string big = Bytes(3 << 20, 1), first = Bytes(1000, 2), second = "second file\n";
    const std::string from = dir_ / "from";
    std::filesystem::create_directories(from + "/docs");
    kstest::WriteFile(from + "/big.bin", big);
    kstest::WriteFile(from + "/docs/first.bin", first);
    kstest::WriteFile(from + "/docs/second.txt", second);
    auto files = Offer(consoleX_, "file://" + from + "/big.bin\nfile://" + from + "/docs\n", "text/uri-list");
    std::string list;
    EXPECT_TRUE(kstest::Eventually(
        [&] {
            list = Read(sharerX_, "text/uri-list");
            return !list.empty();
        },
        kWaitMs));
    // Each entry names a file or folder in the sharer's private transfer folder.
    std::map<std::string, std::string> arrivedPaths;  // name -> path
    std::istringstream entries(list);
    for (std::string uri; std::getline(entries, uri);) {
        if (!uri.empty() && uri.back() == '\r')
            uri.pop_back();
        if (uri.empty())
            continue;
        ASSERT_EQ(uri.rfind("file://", 0), 0u) << uri;
        const std::string path = uri.substr(7);
        EXPECT_EQ(path.rfind(sharerTmp_ + "/rdc", 0), 0u) << path;
        arrivedPaths[std::filesystem::path(path).filename().string()] = path;
    }
    ASSERT_EQ(arrivedPaths.size(), 2u) << list;
    EXPECT_TRUE(kstest::ReadFile(arrivedPaths["big.bin"]) == big);
    EXPECT_EQ(kstest::ReadFile(arrivedPaths["docs"] + "/first.bin"), first);
    EXPECT_EQ(kstest::ReadFile(arrivedPaths["docs"] + "/second.txt"), second);

    // And one text back from the sharer.
    auto back = Offer(sharerX_, "sharer text 2");
    EXPECT_TRUE(kstest::Eventually([&] { return Read(consoleX_) == "sharer text 2"; }, kWaitMs))
        << Read(consoleX_);
}

TEST_F(ViewTest, ConsoleSeesTheSharerThroughTheRelay) {
    kstest::TestRelay relay;
    ASSERT_FALSE(Connect(relay.Address()).empty());
    ASSERT_TRUE(BothShown()) << console_->Output();
    std::string why;
    EXPECT_TRUE(kstest::Eventually([&] { return ShowsBlocks(40, &why); }, kWaitMs)) << why;
    EXPECT_EQ(relay.Requests().size(), 2u);
}

TEST_F(ViewTest, SharerThatDiesIsReportedEndedForEachWindow) {
    ASSERT_FALSE(Connect().empty());
    ASSERT_TRUE(BothShown()) << console_->Output();
    sharer_->Kill();
    const auto ended = [&](size_t m) {
        for (const Report& r : Reports())
            if (r.id == IdOf(m) && r.value == 107)
                return true;
        return false;
    };
    EXPECT_TRUE(kstest::Eventually([&] { return ended(0) && ended(1); }, kWaitMs)) << console_->Output();
}

// Both nodes told to quit while the console views the sharer: each ends its hub link, its
// channels and its sharing side in order and exits with status 0, promptly, with no thread
// left behind.
TEST_F(ViewTest, NodesToldToQuitWhileViewingEndInOrder) {
    ASSERT_FALSE(Connect().empty());
    ASSERT_TRUE(BothShown()) << console_->Output();
    const auto start = std::chrono::steady_clock::now();
    console_->CloseStdin();
    sharer_->Signal(SIGTERM);
    EXPECT_EQ(console_->Wait(kWaitMs), 0);
    EXPECT_EQ(sharer_->Wait(kWaitMs), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(45));
    for (kstest::Process* node : {console_.get(), sharer_.get()}) {
        const std::string& output = node->Output();
        EXPECT_NE(output.find("\nended\n"), std::string::npos) << output;
        EXPECT_NE(output.find("\nthreads-left none\n"), std::string::npos) << output;
    }
}

TEST_F(ViewTest, ClosingTheLastWindowEndsTheGroupAndAsksAgain) {
    const std::string gid = Connect();
    ASSERT_FALSE(gid.empty());
    ASSERT_TRUE(BothShown()) << console_->Output();
    ASSERT_TRUE(console_->Write("close " + std::to_string(IdOf(0)) + "\n"));
    // One window left: the group stays.
    ASSERT_TRUE(console_->Write("close " + std::to_string(IdOf(1)) + "\n"));
    EXPECT_TRUE(hub_.hub().WaitFor(
        [&](const TestHub::State& s) {
            for (const Json::Value& m : s.MessagesOf("uchannel_gend"))
                if (m["gid"].asString() == gid)
                    return true;
            return false;
        },
        kWaitMs))
        << console_->Output();
    // The request asked again (as an addition while the group's channel is still up).
    EXPECT_TRUE(hub_.hub().WaitFor(
        [](const TestHub::State& s) { return s.FramesOf("uchannel_open") + s.FramesOf("uchannel_add") >= 2; },
        kWaitMs));
}

// ---- a view that comes back ----

// How often text starts a line of the output.
size_t LinesStarting(const std::string& output, const std::string& text) {
    size_t n = 0;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);)
        n += line.rfind(text, 0) == 0;
    return n;
}

class ViewAgainTest : public ViewTest {
protected:
    // The hub's connect requests so far, for a failure message.
    std::string Requests() {
        const TestHub::State s = hub_.hub().Snapshot();
        return "uchannel_open " + std::to_string(s.FramesOf("uchannel_open")) + ", uchannel_add " +
               std::to_string(s.FramesOf("uchannel_add")) + ", uchannel_gend " +
               std::to_string(s.FramesOf("uchannel_gend"));
    }
    // Joins the nodes for the n-th connect request over channel chid; then both monitors show
    // in windows laid out after the output offset mark, with the painted blocks, and a block
    // painted afresh shows too.
    void ViewedAgain(size_t n, const std::string& chid, size_t mark) {
        std::string why;
        const std::string gid = hub_.Join(n, chid, sharerPort_, &why);
        ASSERT_FALSE(gid.empty()) << why << "; " << Requests();
        ASSERT_TRUE(kstest::Eventually([&] { return ShownOf(0, mark).width > 0 && ShownOf(1, mark).width > 0; },
                                       kWaitMs))
            << console_->Output();
        EXPECT_TRUE(kstest::Eventually([&] { return ShowsBlocks(40, &why); }, kWaitMs)) << why;
        painter_->Repaint(0, 3, 0x20A0E0 + static_cast<uint32_t>(n));
        EXPECT_TRUE(kstest::Eventually([&] { return ShowsBlocks(40, &why); }, kWaitMs)) << why;
    }
    // The local port of the console's connection to the sharer's listener; 0 when there is none.
    int ConsolePortTowardsSharer() {
        std::string listed;
        kstest::Run({"ss", "-Htn", "state", "established", "( dport = :" + std::to_string(sharerPort_) + " )"},
                    &listed);
        std::istringstream words(listed);
        for (std::string word; words >> word;) {
            const size_t colon = word.rfind(':');
            if (colon == std::string::npos)
                continue;
            const int port = std::atoi(word.c_str() + colon + 1);
            if (port > 0 && port != sharerPort_)
                return port;
        }
        return 0;
    }
};

// The sharer killed and started again on its port while it is viewed: the console forgets the
// lost channel and asks for the node afresh, the sharer takes its port back, and its pictures
// show again.
TEST_F(ViewAgainTest, SharerKilledAndStartedAgainIsViewedAgain) {
    ASSERT_FALSE(Connect().empty());
    ASSERT_TRUE(BothShown()) << console_->Output();
    sharer_->Kill();
    sharer_->Wait(10000);
    // A request of its own, not an addition to the group that has just ended.
    ASSERT_TRUE(hub_.WaitRequest(2, kWaitMs)) << Requests() << "\n" << console_->Output();

    const size_t mark = console_->Output().size();
    sharer_ = StartNode(KS_SHARING_NODE, sharerX_, dir_ / "sharer", hub_.Port(), sharerPort_, "sharer",
                        {"TMPDIR=" + sharerTmp_, "XDG_RUNTIME_DIR=" + dir_ / "sharer-run"});
    ASSERT_TRUE(sharer_->WaitForOutput(std::string("login ok ") + kSharerNid, kWaitMs)) << sharer_->Output();
    ASSERT_TRUE(kstest::WaitForPort("127.0.0.1", sharerPort_)) << kstest::ReadFile(dir_ / "sharer/node.log");
    ViewedAgain(2, "502", mark);
}

// The hub down and up again on its port while the console views the sharer: both nodes log in
// again, the console asks again as its chat session does, and the sharer, whose sharing side
// stopped with its link, shares again.
TEST_F(ViewAgainTest, HubDownAndUpAgainWhileViewingShowsPicturesAgain) {
    ASSERT_FALSE(Connect().empty());
    ASSERT_TRUE(BothShown()) << console_->Output();
    const std::string consoleLogin = std::string("login ok ") + kConsoleNid;
    const std::string sharerLogin = std::string("login ok ") + kSharerNid;
    const size_t consoleLogins = LinesStarting(console_->Output(), consoleLogin);
    const size_t sharerLogins = LinesStarting(sharer_->Output(), sharerLogin);
    hub_.hub().StopListening();
    hub_.hub().DropAll();
    // The console's views end with its link: each window goes.
    const auto closed = [&](size_t m) {
        for (const Report& r : Reports())
            if (r.id == IdOf(m) && r.window == 0)
                return true;
        return false;
    };
    ASSERT_TRUE(kstest::Eventually([&] { return closed(0) && closed(1); }, kWaitMs)) << console_->Output();

    hub_.hub().Listen();
    ASSERT_TRUE(kstest::Eventually(
        [&] {
            return LinesStarting(console_->Output(), consoleLogin) > consoleLogins &&
                   LinesStarting(sharer_->Output(), sharerLogin) > sharerLogins;
        },
        kWaitMs))
        << console_->Output() << "\n" << sharer_->Output();
    const size_t mark = console_->Output().size();
    hub_.AnnounceSharer(sharerPort_);
    ASSERT_TRUE(console_->Write(std::string("connect req-1 7 ") + kSharerNid + "\n"));
    ViewedAgain(2, "502", mark);
}

// The channel's packets dropped for a minute: the ends time the channel out, the console asks
// afresh, and a new channel carries the pictures while the old one's packets are still dropped
// and after the drop. The sharer, whose dropped connection the kernel ends meanwhile, lives
// through its close (no SIGPIPE) and answers for the new channel.
TEST_F(ViewAgainTest, ChannelDroppedForAMinuteIsReplacedByANewOne) {
    const auto kDrop = std::chrono::seconds(60);
    ASSERT_FALSE(Connect().empty());
    ASSERT_TRUE(BothShown()) << console_->Output();
    const int port = ConsolePortTowardsSharer();
    ASSERT_GT(port, 0);
    struct Drop {
        explicit Drop(int port) {
            const std::string p = std::to_string(port);
            error = kstest::RunAll({{"nft", "add table inet ks_drop"},
                                    {"nft", "add chain inet ks_drop out { type filter hook output priority 0 ; }"},
                                    {"nft", "add rule inet ks_drop out tcp sport " + p + " drop"},
                                    {"nft", "add rule inet ks_drop out tcp dport " + p + " drop"}});
        }
        ~Drop() { kstest::Run({"nft", "delete table inet ks_drop"}); }
        std::string error;
    };
    const auto start = std::chrono::steady_clock::now();
    std::unique_ptr<Drop> drop(new Drop(port));
    ASSERT_EQ(drop->error, "");

    const size_t mark = console_->Output().size();
    // The ends' own time-outs bring the new request, within 50 s of the drop.
    ASSERT_TRUE(hub_.WaitRequest(2, 50000)) << Requests() << "\n" << console_->Output();
    // The new channel carries the pictures while the old one's packets are still dropped: the
    // drop ends only after. How soon it does so is the machine's speed (ten times slower under
    // ThreadSanitizer), so it is waited for with the suite's bound, not within the minute.
    ViewedAgain(2, "502", mark);
    // The drop's own length is what is tested here.
    std::this_thread::sleep_until(start + kDrop);
    drop.reset();
    std::string why;
    painter_->Repaint(1, 2, 0xC04080);
    EXPECT_TRUE(kstest::Eventually([&] { return ShowsBlocks(40, &why); }, kWaitMs)) << why;
    EXPECT_EQ(hub_.hub().Snapshot().FramesOf("uchannel_open"), 2u);
}

}  // namespace
}  // namespace e2e
