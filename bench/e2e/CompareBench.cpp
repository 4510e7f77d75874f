// Our viewer and sharer side by side with TigerVNC (x0vncserver scraping the sharer's display,
// vncviewer on the viewer's) and with the limit of the viewer's display (a bare QOpenGLWidget
// showing the same kind of pictures through sub-rectangle uploads), in one run, on the same two
// Xvfb displays and the same moving picture, in alternating rounds.
//
// One process (this one) paints and samples on one clock: a 64x64 marker window over the moving
// picture on the sharer's display changes colour, and the viewer's display is read until the
// marker shows the new colour (latency); a strip of the moving picture beside the marker is read
// at the same time and each change of it counts as a frame on the viewer's screen. CPU time per
// frame and resident memory come from /proc of each program.
//
// Runs inside a private network namespace (scripts/private-net.sh): our nodes meet through the
// test hub on loopback, TigerVNC listens on loopback only.
// Qt before X11: Xlib's macros (Bool, Status, None) break Qt's headers.
#include <QApplication>
#include <QElapsedTimer>
#include <QOpenGLFunctions>
#include <QOpenGLTextureBlitter>
#include <QOpenGLWidget>

#include <benchmark/benchmark.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/e2e/MovingPattern.h"
#include "bench/e2e/NodeBench.h"
#include "bench/support/Ratios.h"
#include "rdc/RDCJpegCodec.h"
#include "rdc/RDCProtocol.h"
#include "rdc/RDCVP8Codec.h"
#include "tests/e2e/Scenario.h"
#include "tests/support/TempDir.h"
#include "tests/support/XServer.h"

namespace {

using nodebench::CpuMs;
using nodebench::EnvInt;
using nodebench::Median;
using nodebench::MedianOfOk;
using nodebench::RssMb;
using nodebench::ThreadCpuMs;
using Clock = std::chrono::steady_clock;
constexpr int kW = 1920, kH = 1080;
constexpr int kRounds = 3;
constexpr int kAskedFps = 30;
constexpr int kSettleMs = 3000;
constexpr int kMeasureMs = 8000;
constexpr unsigned long kColourA = 0x00FF00, kColourB = 0xFF00FF;

double Percentile(std::vector<double> values, double p) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<size_t>(p * values.size()))];
}

double LoadAverage() {
    double load[1];
    return getloadavg(load, 1) == 1 ? load[0] : -1;
}

bool Near(unsigned long pixel, unsigned long colour, int tolerance = 90) {
    int distance = 0;
    for (int shift = 0; shift <= 16; shift += 8)
        distance += std::abs(int((pixel >> shift) & 0xFF) - int((colour >> shift) & 0xFF));
    return distance <= tolerance;
}

// One round's figures of one viewer.
struct Sample {
    double fps = 0, p50 = 0, p95 = 0;
    double viewerCpu = 0, sharerCpu = 0;  // ms per frame on the viewer's screen
    double viewerRss = 0, sharerRss = 0;  // MB at the end
    double load = 0;
    bool ok = false;
};

// The marker on the sharer's display (or, for the limit, in the picture itself) and the reader
// of the viewer's display.
class Probe {
public:
    Probe(const std::string& sharer, const std::string& viewer) {
        viewer_ = XOpenDisplay(viewer.c_str());
        sharer_ = XOpenDisplay(sharer.c_str());
        if (!viewer_ || !sharer_)
            return;
        XSetWindowAttributes a{};
        a.override_redirect = True;
        a.background_pixel = kColourA;
        marker_ = XCreateWindow(sharer_, DefaultRootWindow(sharer_), 64, 64, 64, 64, 0, 24, InputOutput,
                                CopyFromParent, CWOverrideRedirect | CWBackPixel, &a);
        XMapRaised(sharer_, marker_);
        XSync(sharer_, False);
    }
    ~Probe() {
        if (sharer_)
            XCloseDisplay(sharer_);
        if (viewer_)
            XCloseDisplay(viewer_);
    }
    bool ok() const { return viewer_ && sharer_; }

    // Paints the marker on the sharer's display; the moment it is there.
    Clock::time_point Paint(unsigned long colour) {
        XSetWindowBackground(sharer_, marker_, colour);
        XClearWindow(sharer_, marker_);
        XRaiseWindow(sharer_, marker_);
        XSync(sharer_, False);
        return Clock::now();
    }

    // Finds the marker on the viewer's screen: where it shows colour A, then colour B.
    bool Locate(const std::function<Clock::time_point(unsigned long)>& paint, int timeoutMs = 60000) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (Clock::now() < deadline) {
            paint(kColourA);
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // both viewers show it by then
            std::vector<unsigned long> a = Screen();
            paint(kColourB);
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            std::vector<unsigned long> b = Screen();
            std::vector<int> xs, ys;
            for (int y = 0; y < height_; ++y)
                for (int x = 0; x < width_; ++x) {
                    const size_t i = size_t(y) * width_ + x;
                    if (Near(a[i], kColourA, 60) && Near(b[i], kColourB, 60)) {
                        xs.push_back(x);
                        ys.push_back(y);
                    }
                }
            if (xs.size() >= 400) {
                x_ = int(Median(std::vector<double>(xs.begin(), xs.end())));
                y_ = int(Median(std::vector<double>(ys.begin(), ys.end())));
                return true;
            }
        }
        return false;
    }

    // For kMeasureMs: a change of the marker every 150 ms (or as soon as the last one showed),
    // the viewer's screen read as often as it can be.
    void Measure(const std::function<Clock::time_point(unsigned long)>& paint, std::vector<double>& latencies,
                 uint64_t& frames) {
        latencies.clear();
        frames = 0;
        unsigned long target = kColourA;
        Clock::time_point painted = paint(target), lastChange = painted;
        bool waiting = true;
        uint64_t lastStrip = Strip();
        const auto end = Clock::now() + std::chrono::milliseconds(kMeasureMs);
        while (Clock::now() < end) {
            const uint64_t strip = Strip();
            if (strip != lastStrip) {
                ++frames;
                lastStrip = strip;
            }
            const Clock::time_point now = Clock::now();
            if (waiting && Near(Pixel(x_, y_), target)) {
                latencies.push_back(std::chrono::duration<double, std::milli>(now - painted).count());
                waiting = false;
                lastChange = now;
            }
            if ((!waiting && now - lastChange > std::chrono::milliseconds(150)) ||
                now - painted > std::chrono::seconds(2)) {
                target = target == kColourA ? kColourB : kColourA;
                painted = paint(target);
                waiting = true;
            }
        }
    }

private:
    std::vector<unsigned long> Screen() {
        const Window root = DefaultRootWindow(viewer_);
        XWindowAttributes attributes;
        XGetWindowAttributes(viewer_, root, &attributes);
        width_ = attributes.width;
        height_ = attributes.height;
        std::vector<unsigned long> pixels(size_t(width_) * height_);
        XImage* image = XGetImage(viewer_, root, 0, 0, width_, height_, AllPlanes, ZPixmap);
        if (!image)
            return pixels;
        for (int y = 0; y < height_; ++y)
            for (int x = 0; x < width_; ++x)
                pixels[size_t(y) * width_ + x] = XGetPixel(image, x, y) & 0xFFFFFF;
        XDestroyImage(image);
        return pixels;
    }
    unsigned long Pixel(int x, int y) {
        XImage* image = XGetImage(viewer_, DefaultRootWindow(viewer_), x, y, 1, 1, AllPlanes, ZPixmap);
        if (!image)
            return 0;
        const unsigned long pixel = XGetPixel(image, 0, 0) & 0xFFFFFF;
        XDestroyImage(image);
        return pixel;
    }
    // A hash of a 96x2 strip of the moving picture right of the marker.
    uint64_t Strip() {
        const int x = std::min(x_ + 80, width_ - 96), y = std::min(y_ + 80, height_ - 2);
        XImage* image = XGetImage(viewer_, DefaultRootWindow(viewer_), x, y, 96, 2, AllPlanes, ZPixmap);
        if (!image)
            return 0;
        uint64_t hash = 1469598103934665603ull;
        for (int row = 0; row < 2; ++row)
            for (int col = 0; col < 96; ++col)
                hash = (hash ^ (XGetPixel(image, col, row) & 0xFFFFFF)) * 1099511628211ull;
        XDestroyImage(image);
        return hash;
    }

    Display* sharer_ = nullptr;
    Display* viewer_ = nullptr;
    Window marker_ = 0;
    int x_ = 0, y_ = 0, width_ = 0, height_ = 0;
};

// The bare limit: the moving picture's frames uploaded whole (every part of it changes) into a
// texture and drawn as one quad, as fast as the display takes them; the marker block is part of
// the picture.
class LimitWidget : public QOpenGLWidget, protected QOpenGLFunctions {
public:
    LimitWidget() {
        base_ = QImage(2 * kW, kH, QImage::Format_RGB32);
        for (int y = 0; y < kH; ++y) {
            auto* row = reinterpret_cast<uint32_t*>(base_.scanLine(y));
            for (int x = 0; x < 2 * kW; ++x)
                row[x] = 0xFF000000 | MovingPattern::Pixel(x, y, kW);
        }
        frame_ = QImage(kW, kH, QImage::Format_RGB32);
        connect(this, &QOpenGLWidget::frameSwapped, this, [this] { update(); });
    }
    ~LimitWidget() override {
        makeCurrent();
        if (texture_)
            glDeleteTextures(1, &texture_);
        blitter_.destroy();
        doneCurrent();
    }
    std::atomic<unsigned long> marker{kColourA};

protected:
    void initializeGL() override {
        initializeOpenGLFunctions();
        blitter_.create();
        glGenTextures(1, &texture_);
        glBindTexture(GL_TEXTURE_2D, texture_);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, kW, kH, 0, 0x80E1, GL_UNSIGNED_BYTE, nullptr);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    }
    void paintGL() override {
        // The next picture as a decoder would hand it over: a fresh copy of the moved pattern.
        offset_ = (offset_ + 8) % kW;
        for (int y = 0; y < kH; ++y)
            std::memcpy(frame_.scanLine(y), base_.constScanLine(y) + offset_ * 4, size_t(kW) * 4);
        const uint32_t colour = 0xFF000000 | uint32_t(marker.load());
        for (int y = 64; y < 128; ++y)
            std::fill_n(reinterpret_cast<uint32_t*>(frame_.scanLine(y)) + 64, 64, colour);
        glBindTexture(GL_TEXTURE_2D, texture_);
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, kW, kH, 0x80E1, GL_UNSIGNED_BYTE, frame_.constBits());
        blitter_.bind();
        blitter_.blit(texture_, QMatrix4x4(), QOpenGLTextureBlitter::OriginTopLeft);
        blitter_.release();
    }

private:
    QImage base_, frame_;
    int offset_ = 0;
    GLuint texture_ = 0;
    QOpenGLTextureBlitter blitter_;
};

struct Results {
    std::map<std::string, std::vector<Sample>> rounds;  // by viewer, in round order
    std::map<std::string, std::string> failed;          // viewer -> what did not come, first of its rounds
    // Adds the round's sample of the viewer; one without figures fails the viewer's benchmark.
    void Add(const std::string& name, const Sample& s) {
        rounds[name].push_back(s);
        if (!s.ok)
            failed.emplace(name, "the picture did not show, or no frame or change came while measured "
                                 "(see the table)");
    }
    Sample MedianOf(const std::string& name) const {
        Sample m;
        auto found = rounds.find(name);
        if (found == rounds.end())
            return m;
        auto pick = [&](double Sample::*field) { return MedianOfOk(found->second, field); };
        m.fps = pick(&Sample::fps);
        m.p50 = pick(&Sample::p50);
        m.p95 = pick(&Sample::p95);
        m.viewerCpu = pick(&Sample::viewerCpu);
        m.sharerCpu = pick(&Sample::sharerCpu);
        m.viewerRss = pick(&Sample::viewerRss);
        m.sharerRss = pick(&Sample::sharerRss);
        m.load = pick(&Sample::load);
        m.ok = m.fps > 0;
        return m;
    }
    ~Results() {
        if (rounds.empty())
            return;
        static const char* const kOrder[] = {"ours JPEG q70", "ours VP8", "other JPEG q70", "other VP8",
                                             "TigerVNC", "limit"};
        std::printf("\nViewers side by side, 1920x1080 moving picture, %d fps asked of ours, %ld processors\n",
                    kAskedFps, sysconf(_SC_NPROCESSORS_ONLN));
        std::printf("%-14s %5s %6s %8s %8s %10s %10s %8s %8s %6s\n", "round/viewer", "round", "fps", "p50 ms",
                    "p95 ms", "view ms/f", "share ms/f", "view MB", "share MB", "load");
        for (const char* name : kOrder) {
            auto found = rounds.find(name);
            if (found == rounds.end())
                continue;
            int r = 1;
            for (const Sample& s : found->second)
                std::printf("%-14s %5d %6.1f %8.1f %8.1f %10.2f %10.2f %8.0f %8.0f %6.2f%s\n", name, r++, s.fps,
                            s.p50, s.p95, s.viewerCpu, s.sharerCpu, s.viewerRss, s.sharerRss, s.load,
                            s.ok ? "" : "  (failed)");
        }
        std::printf("\nMedians of the rounds, and ours as ratios (fps: higher is better; the rest: lower):\n");
        const Sample tiger = MedianOf("TigerVNC"), limit = MedianOf("limit");
        auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
        for (const char* name : kOrder) {
            const Sample s = MedianOf(name);
            if (!s.ok)
                continue;
            std::printf("%-14s fps %5.1f  p50 %6.1f ms  p95 %6.1f ms  viewer %6.2f ms/frame  sharer %6.2f "
                        "ms/frame  RSS %4.0f / %4.0f MB  load %.2f\n",
                        name, s.fps, s.p50, s.p95, s.viewerCpu, s.sharerCpu, s.viewerRss, s.sharerRss, s.load);
            if (std::string(name).compare(0, 4, "ours") != 0 && std::string(name).compare(0, 5, "other") != 0)
                continue;
            std::printf("    / TigerVNC: fps %.2f  p50 %.2f  p95 %.2f  viewer CPU/frame %.2f  sharer CPU/frame "
                        "%.2f  RSS viewer %.2f sharer %.2f\n",
                        ratio(s.fps, tiger.fps), ratio(s.p50, tiger.p50), ratio(s.p95, tiger.p95),
                        ratio(s.viewerCpu, tiger.viewerCpu), ratio(s.sharerCpu, tiger.sharerCpu),
                        ratio(s.viewerRss, tiger.viewerRss), ratio(s.sharerRss, tiger.sharerRss));
            std::printf("    / limit:    fps %.2f  p50 %.2f  p95 %.2f  viewer CPU/frame %.2f\n",
                        ratio(s.fps, limit.fps), ratio(s.p50, limit.p50), ratio(s.p95, limit.p95),
                        ratio(s.viewerCpu, limit.viewerCpu));
        }
        std::fflush(stdout);
    }
} results;

// The two displays, the moving picture and the probe, for the whole run.
struct Rig : nodebench::Displays {
    Rig() : Displays("1920x1200x24") {
        if (!why.empty())
            return;
        pattern.reset(new MovingPattern(sharerX.name(), 60));
        probe.reset(new Probe(sharerX.name(), viewerX.name()));
        if (!pattern->ok() || !probe->ok()) {
            why = "no moving picture or probe";
            return;
        }
        setenv("DISPLAY", viewerX.name().c_str(), 1);
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        app = new QApplication(argc, argv);  // for the limit; never destroyed
        ok = true;
    }
    std::unique_ptr<MovingPattern> pattern;
    std::unique_ptr<Probe> probe;
    QApplication* app = nullptr;
    int argc = 1;
    char name[24] = "e2e_compare_bench";
    char* argv[2] = {name, nullptr};
};

Rig& TheRig() {
    static Rig rig;
    return rig;
}

// The figures of a measurement; viewerCpu0 and sharerCpu0 are the CPU times (ms) at its start,
// excludedCpu the viewer's CPU time that the probe itself spent in it (the limit's process).
Sample Figures(const std::vector<double>& latencies, uint64_t frames, pid_t viewer, double viewerCpu0,
               pid_t sharer, double sharerCpu0, double excludedCpu = 0) {
    Sample s;
    s.fps = double(frames) * 1000 / kMeasureMs;
    s.p50 = Percentile(latencies, 0.5);
    s.p95 = Percentile(latencies, 0.95);
    if (frames > 0) {
        s.viewerCpu = (CpuMs(viewer) - viewerCpu0 - excludedCpu) / double(frames);
        if (sharer > 0)
            s.sharerCpu = (CpuMs(sharer) - sharerCpu0) / double(frames);
    }
    s.viewerRss = RssMb(viewer);
    s.sharerRss = sharer > 0 ? RssMb(sharer) : 0;
    s.load = LoadAverage();
    s.ok = !latencies.empty() && frames > 0;
    return s;
}

Sample MeasureProcesses(Rig& rig, pid_t viewer, pid_t sharer) {
    auto paint = [&rig](unsigned long colour) { return rig.probe->Paint(colour); };
    if (!rig.probe->Locate(paint))
        return Sample();
    std::this_thread::sleep_for(std::chrono::milliseconds(kSettleMs));
    const double v0 = CpuMs(viewer), s0 = CpuMs(sharer);
    std::vector<double> latencies;
    uint64_t frames = 0;
    rig.probe->Measure(paint, latencies, frames);
    return Figures(latencies, frames, viewer, v0, sharer, s0);
}

// Settings of a run, from the environment:
//   KS_COMPARE_ROUNDS   rounds (default 3)
//   KS_COMPARE_VIEWERS  which viewers, from "jpeg,vp8,tiger,limit" (default all)
//   KS_COMPARE_SHARING_NODE, KS_COMPARE_CONSOLE_NODE  another build's node programs: they run in
//                       each round too, right after this build's, as "other JPEG q70" and
//                       "other VP8" (a before-and-after comparison in one run)
int Rounds() {
    return EnvInt("KS_COMPARE_ROUNDS", kRounds);
}

bool Wanted(const std::string& viewer) {
    const char* text = std::getenv("KS_COMPARE_VIEWERS");
    if (!text || !*text)
        return true;
    std::istringstream list(text);
    for (std::string item; std::getline(list, item, ',');)
        if (item == viewer)
            return true;
    return false;
}

std::string OtherNode(const char* variable) {
    const char* other = std::getenv(variable);
    return other && *other ? other : std::string();
}

// A session of a build's two nodes (nodebench::WithSession, their data roots "sharer" and
// "console"), their output read all along while use(console, sharer) runs.
bool WithSession(Rig& rig, const std::string& label, const std::string& sharingNode, const std::string& consoleNode,
                 const std::function<void(kstest::Process& console, kstest::Process& sharer)>& use) {
    return nodebench::WithSession(rig, label, sharingNode, consoleNode, "", [&](kstest::Process& console,
                                                                                kstest::Process& sharer) {
        // The nodes' output is read all along: a full pipe would stop the thread that
        // writes to it (the sharer's monitor query among them) and with it the picture.
        // use() only writes to the nodes and reads their process ids.
        std::mutex lock;
        std::condition_variable wake;
        bool done = false;
        std::thread reader([&] {
            std::unique_lock<std::mutex> guard(lock);
            while (!wake.wait_for(guard, std::chrono::milliseconds(200), [&] { return done; })) {
                console.Output();
                sharer.Output();
            }
        });
        use(console, sharer);
        {
            std::lock_guard<std::mutex> guard(lock);
            done = true;
        }
        wake.notify_all();
        reader.join();
    });
}

// Asks the console's session for the rate and encoding, at quality 70.
void AskFor(kstest::Process& console, int encoding) {
    nodebench::AskFor(console, kAskedFps, encoding, 70);
}

// One build's two nodes, JPEG at quality 70 then VP8, its rows named with the prefix.
void RoundNodes(Rig& rig, const std::string& prefix, const std::string& sharingNode,
                const std::string& consoleNode) {
    std::vector<std::pair<std::string, int>> encodings;
    if (Wanted("jpeg"))
        encodings.emplace_back(prefix + " JPEG q70", int(corvane::rdc::protocol::EncodingType::JPEG));
    if (Wanted("vp8"))
        encodings.emplace_back(prefix + " VP8", int(corvane::rdc::protocol::EncodingType::VP8));
    if (encodings.empty())
        return;
    const bool session =
        WithSession(rig, prefix, sharingNode, consoleNode, [&](kstest::Process& console, kstest::Process& sharer) {
            for (const auto& [name, encoding] : encodings) {
                AskFor(console, encoding);
                results.Add(name, MeasureProcesses(rig, console.Pid(), sharer.Pid()));
            }
        });
    if (!session)
        for (const auto& encoding : encodings)
            results.failed.emplace(encoding.first, "no session of the nodes (see standard error)");
}

void RoundOurs(Rig& rig) {
    RoundNodes(rig, "ours", KS_SHARING_NODE, KS_CONSOLE_NODE);
    const std::string sharing = OtherNode("KS_COMPARE_SHARING_NODE"), console = OtherNode("KS_COMPARE_CONSOLE_NODE");
    if (!sharing.empty() || !console.empty())
        RoundNodes(rig, "other", sharing.empty() ? KS_SHARING_NODE : sharing,
                   console.empty() ? KS_CONSOLE_NODE : console);
}

void RoundTiger(Rig& rig) {
    const int port = kstest::FreeTcpPort();
    // x0vncserver's own program: the x0vncserver script would run it in the background.
    kstest::Process server(rig.sharerX.Client({"X0tigervnc", "-display", rig.sharerX.name(), "-localhost=1",
                                               "-interface", "127.0.0.1", "-rfbport", std::to_string(port),
                                               "-SecurityTypes", "None"}),
                           std::string(), "/dev/null");
    Sample s;
    if (kstest::WaitForPort("127.0.0.1", port, 20000)) {
        kstest::Process viewer(rig.viewerX.Client({"vncviewer", "-SecurityTypes", "None", "-Shared",
                                                   "127.0.0.1::" + std::to_string(port)}),
                               std::string(), "/dev/null");
        s = MeasureProcesses(rig, viewer.Pid(), server.Pid());
        viewer.Signal(SIGTERM);
        viewer.Wait(10000);
    } else {
        std::fprintf(stderr, "TigerVNC: x0vncserver did not listen\n");
    }
    results.Add("TigerVNC", s);
    server.Signal(SIGTERM);
    server.Wait(10000);
}

void RoundLimit(Rig& rig) {
    auto* widget = new LimitWidget;
    widget->setGeometry(0, 0, kW, kH);
    widget->show();
    std::atomic<bool> done{false};
    Sample s;
    // The probe runs on a thread of its own while the GUI thread paints.
    std::thread probe([&] {
        auto paint = [&](unsigned long colour) {
            widget->marker = colour;
            return Clock::now();
        };
        if (rig.probe->Locate(paint)) {
            const double v0 = CpuMs(getpid()), probe0 = ThreadCpuMs();
            std::vector<double> latencies;
            uint64_t frames = 0;
            rig.probe->Measure(paint, latencies, frames);
            s = Figures(latencies, frames, getpid(), v0, 0, 0, ThreadCpuMs() - probe0);
        }
        done = true;
    });
    while (!done)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    probe.join();
    delete widget;
    QCoreApplication::processEvents();
    results.Add("limit", s);
}

// ---- the long run ----
//   KS_COMPARE_SOAK_S=300  instead of the rounds: one session of our nodes per encoding, each
//                          measured in back-to-back windows for that many seconds, with the
//                          sharing process's resident memory at the end of each window
//   KS_COMPARE_SOAK_ENCODINGS  which encodings, from "jpeg,vp8" (default both)
// The load is the machine's; start the busy processes that make it before the run.

int SoakSeconds() {
    const char* text = std::getenv("KS_COMPARE_SOAK_S");
    return text ? std::max(0, std::atoi(text)) : 0;
}

// Median wall time (ms) of our codec decoding 1920x1080 frames of the moving picture, each
// moved by 8 pixels, as the viewer would receive them.
double DecodeMs(int encoding) {
    std::unique_ptr<RDCICodec> encoder, decoder;
    if (encoding == int(corvane::rdc::protocol::EncodingType::VP8)) {
        encoder.reset(new RDCVP8Codec(kAskedFps, 70));
        decoder.reset(new RDCVP8Codec(kAskedFps, 70));
    } else {
        encoder.reset(new RDCJpegCodec(kAskedFps, 70, false));
        decoder.reset(new RDCJpegCodec(kAskedFps, 70, false));
    }
    std::vector<uint8_t> picture(size_t(kW) * kH * 4), file(picture.size() + 65536), out(picture.size());
    std::vector<double> times;
    for (int i = 0; i < 40; ++i) {
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; ++x)
                reinterpret_cast<uint32_t*>(picture.data())[size_t(y) * kW + x] =
                    0xFF000000 | MovingPattern::Pixel(x + 8 * i, y, kW);
        int w = kW, h = kH;
        size_t size = file.size();
        if (!encoder->Encode(w, h, picture.data(), picture.size(), file.data(), size))
            return 0;
        encoder->OnFrameAck(encoder->GetCurrentFrame());
        const auto start = Clock::now();
        if (!decoder->Decode(file.data(), size, out.data(), out.size()))
            return 0;
        if (i >= 10)  // past the key frame and the first adjustments
            times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    return Median(times);
}

struct SoakWindow {
    double seconds, fps, p50, p95, sharerRss, viewerRss, load;
};

// False when there were no figures: no session, or the picture did not show.
bool SoakOne(Rig& rig, const std::string& name, int encoding, int seconds) {
    const double decodeMs = DecodeMs(encoding);
    std::vector<SoakWindow> windows;
    WithSession(rig, name, KS_SHARING_NODE, KS_CONSOLE_NODE, [&](kstest::Process& console, kstest::Process& sharer) {
        AskFor(console, encoding);
        auto paint = [&rig](unsigned long colour) { return rig.probe->Paint(colour); };
        if (!rig.probe->Locate(paint))
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(kSettleMs));
        const auto start = Clock::now();
        while (Clock::now() - start < std::chrono::seconds(seconds)) {
            std::vector<double> latencies;
            uint64_t frames = 0;
            rig.probe->Measure(paint, latencies, frames);
            windows.push_back({std::chrono::duration<double>(Clock::now() - start).count(),
                               double(frames) * 1000 / kMeasureMs, Percentile(latencies, 0.5),
                               Percentile(latencies, 0.95), RssMb(sharer.Pid()), RssMb(console.Pid()),
                               LoadAverage()});
        }
    });
    if (windows.empty()) {
        std::printf("\n%s: no figures\n", name.c_str());
        return false;
    }
    std::printf("\n%s for %d s, %d fps asked, windows of %d ms\n", name.c_str(), seconds, kAskedFps, kMeasureMs);
    std::printf("%8s %6s %8s %8s %9s %9s %6s\n", "at s", "fps", "p50 ms", "p95 ms", "share MB", "view MB", "load");
    std::vector<double> p50s, loads;
    double low = windows.front().sharerRss, high = low;
    for (const SoakWindow& w : windows) {
        std::printf("%8.0f %6.1f %8.1f %8.1f %9.1f %9.1f %6.2f\n", w.seconds, w.fps, w.p50, w.p95, w.sharerRss,
                    w.viewerRss, w.load);
        p50s.push_back(w.p50);
        loads.push_back(w.load);
        low = std::min(low, w.sharerRss);
        high = std::max(high, w.sharerRss);
    }
    // The first window's memory is the reference: the session has settled by then.
    const double first = windows.front().sharerRss, last = windows.back().sharerRss;
    const double bound = 3 * 1000.0 / kAskedFps + decodeMs;
    size_t within = 0, within50 = 0;
    for (const SoakWindow& w : windows) {
        within += w.p95 < bound;
        within50 += w.p50 < bound;
    }
    std::printf("%s: load %.1f-%.1f (median %.1f); delay p50 median %.1f ms, bound three frame intervals + decode "
                "(%.1f ms) = %.1f ms: p50 under it in %zu and p95 in %zu of %zu windows\n",
                name.c_str(), *std::min_element(loads.begin(), loads.end()),
                *std::max_element(loads.begin(), loads.end()), Median(loads), Median(p50s), decodeMs, bound,
                within50, within, windows.size());
    std::printf("%s: sharing process %.1f MB at the first window, %.1f MB at the last (%+.1f%%), range %.1f-%.1f MB "
                "(%.1f%% of the first)\n",
                name.c_str(), first, last, 100 * (last - first) / first, low, high, 100 * (high - low) / first);
    std::fflush(stdout);
    return true;
}

void BM_Soak(benchmark::State& state) {
    Rig& rig = TheRig();
    if (!nodebench::Ready(state, rig))
        return;
    const char* text = std::getenv("KS_COMPARE_SOAK_ENCODINGS");
    const std::string wanted = text && *text ? text : "jpeg,vp8";
    for (auto _ : state) {
        bool ok = true;
        if (wanted.find("jpeg") != std::string::npos)
            ok = SoakOne(rig, "ours JPEG q70", int(corvane::rdc::protocol::EncodingType::JPEG), SoakSeconds()) && ok;
        if (wanted.find("vp8") != std::string::npos)
            ok = SoakOne(rig, "ours VP8", int(corvane::rdc::protocol::EncodingType::VP8), SoakSeconds()) && ok;
        if (!ok) {
            state.SkipWithError("an encoding gave no figures (see above)");
            break;
        }
    }
}

// All rounds run in the first benchmark; each benchmark then reports its viewer's median latency
// (p50) as its time, so the shared main prints ours over TigerVNC's and over the limit's.
bool RunRounds(benchmark::State& state) {
    static bool ran = false;
    Rig& rig = TheRig();
    if (!nodebench::Ready(state, rig))
        return false;
    if (!ran) {
        ran = true;
        for (int round = 0, rounds = Rounds(); round < rounds; ++round) {
            RoundOurs(rig);
            if (Wanted("tiger"))
                RoundTiger(rig);
            if (Wanted("limit"))
                RoundLimit(rig);
        }
    }
    return true;
}

void Report(benchmark::State& state, const std::string& name) {
    if (SoakSeconds() > 0) {
        state.SkipWithError("a long run instead (KS_COMPARE_SOAK_S)");
        return;
    }
    if (!RunRounds(state))
        return;
    const Sample s = results.MedianOf(name);
    auto failed = results.failed.find(name);
    for (auto _ : state) {
        if (failed != results.failed.end()) {
            state.SkipWithError(failed->second.c_str());
            return;
        }
        if (!s.ok) {
            state.SkipWithError("no figures");
            return;
        }
        state.SetIterationTime(s.p50 / 1000);
        state.counters["fps"] = s.fps;
        state.counters["p95_ms"] = s.p95;
        state.counters["viewer_ms_per_frame"] = s.viewerCpu;
    }
}

void BM_LatencyOursJpeg(benchmark::State& state) {
    Report(state, "ours JPEG q70");
}
void BM_LatencyOursVp8(benchmark::State& state) {
    Report(state, "ours VP8");
}
void BM_LatencyTigerVnc(benchmark::State& state) {
    Report(state, "TigerVNC");
}
void BM_LatencyLimit(benchmark::State& state) {
    Report(state, "limit");
}
BENCHMARK(BM_LatencyOursJpeg)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_LatencyOursVp8)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_LatencyTigerVnc)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_LatencyLimit)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
const bool soakRegistered = SoakSeconds() > 0 && benchmark::RegisterBenchmark("BM_Soak", BM_Soak)->Iterations(1);

static ksbench::Ratio toTiger("BM_LatencyOurs", "BM_LatencyTigerVnc");
static ksbench::Ratio toLimit("BM_LatencyOurs", "BM_LatencyLimit");

}  // namespace
