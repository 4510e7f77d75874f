// The viewer's CPU on a still screen: the sharer's 1920x1080 display shows a still desktop-like
// picture with one 64x64 square that changes colour three times a second, and our console node
// views it, in JPEG (quality 70: changed tiles only) and in VP8 (quality 70: a whole frame every
// interval, 30 asked), in alternating rounds of one session.
//
// Figures: the viewing process's CPU time per second of wall time, every thread counted (the
// kernel's total of the thread group: the GUI thread, the session's loops, Mesa's rendering
// threads, and threads that ended meanwhile; the live threads' own figures add up to it), with
// the threads that took most, and the paints per second (the render widget's timing hook).
// A still picture costs the decode of its frames and little more: the VP8 viewer's CPU per second
// should be at most 1.5 times that of the decode alone, our VP8 codec decoding 30 frames a second
// of the same kind of picture in this process, on one thread. That decode post-processes every
// frame (deblocking, demacroblocking, the multi-frame enhancement), which costs about as much as
// the decode itself: VP8's CPU per second over JPEG's is about 2.5 with it, and should be at
// most 3.
//
//   KS_STILL_ROUNDS     rounds (default 3: the median of an odd count is a round of its own,
//                       which one unsettled round does not decide)
//   KS_STILL_MEASURE_S  seconds measured per encoding and round (default 10)
//   KS_STILL_SETTLE_S   seconds waited after each switch of encoding before measuring (default
//                       15: a new VP8 stream refines its picture for about ten seconds, a few
//                       blocks a frame, before it settles)
//   KS_STILL_CONSOLE_NODE  another build's console node: it runs too, right after this build's,
//                       with its rows named "other" (a before-and-after comparison in one run)
//
// Runs inside a private network namespace (scripts/private-net.sh): the nodes meet through the
// test hub on loopback.
#include <benchmark/benchmark.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/e2e/NodeBench.h"
#include "bench/support/Ratios.h"
#include "rdc/RDCProtocol.h"
#include "rdc/RDCVP8Codec.h"
#include "tests/e2e/Scenario.h"
#include "tests/rdc/Pictures.h"
#include "tests/support/TempDir.h"
#include "tests/support/XServer.h"

namespace {

using nodebench::EnvInt;
using nodebench::Median;
using nodebench::MedianOfOk;
using nodebench::ReadStat;
using nodebench::ThreadCpuMs;
using Clock = std::chrono::steady_clock;
constexpr int kW = 1920, kH = 1080;
constexpr int kAskedFps = 30;
constexpr int kQuality = 70;
constexpr int kSquareChangesPerSecond = 3;

// CPU time of a process: the whole thread group (threads that ended included), and each live
// thread's by thread id with its name.
struct CpuSnapshot {
    double total = 0;
    std::map<int, std::pair<std::string, double>> threads;

    static CpuSnapshot Of(pid_t pid) {
        CpuSnapshot s;
        std::string name;
        ReadStat("/proc/" + std::to_string(pid) + "/stat", name, s.total);
        const std::string dir = "/proc/" + std::to_string(pid) + "/task";
        if (DIR* d = opendir(dir.c_str())) {
            while (dirent* entry = readdir(d)) {
                const int tid = std::atoi(entry->d_name);
                double ms = 0;
                if (tid > 0 && ReadStat(dir + "/" + entry->d_name + "/stat", name, ms))
                    s.threads[tid] = {name, ms};
            }
            closedir(d);
        }
        return s;
    }
};

// Per live thread ("name/tid"), the CPU ms it took between two snapshots.
std::map<std::string, double> ByThread(const CpuSnapshot& before, const CpuSnapshot& after) {
    std::map<std::string, double> out;
    for (const auto& [tid, thread] : after.threads) {
        auto earlier = before.threads.find(tid);
        out[thread.first + "/" + std::to_string(tid)] =
            thread.second - (earlier != before.threads.end() ? earlier->second.second : 0);
    }
    return out;
}

// CPU ms per second of our VP8 codec decoding kAskedFps frames a second of a still 1920x1080
// picture whose 64x64 square changes colour kSquareChangesPerSecond times a second, as the
// sharer encodes it (each frame acknowledged); the stream's first second is left out.
double BareVp8DecodePerSecond() {
    RDCVP8Codec encoder(kAskedFps, kQuality), decoder(kAskedFps, kQuality);
    std::vector<uint8_t> picture = rdctest::DesktopPicture(kW, kH, 0);
    std::vector<uint8_t> file(picture.size()), out(picture.size());
    const int frames = 4 * kAskedFps;
    double spent = 0;
    for (int i = 0; i < frames; ++i) {
        if (i % (kAskedFps / kSquareChangesPerSecond) == 0) {
            const uint32_t colour = (i / (kAskedFps / kSquareChangesPerSecond)) % 2 ? 0xFFFF00FF : 0xFF00FF00;
            for (int y = 500; y < 564; ++y)
                std::fill_n(reinterpret_cast<uint32_t*>(picture.data()) + size_t(y) * kW + 900, 64, colour);
        }
        int w = kW, h = kH;
        size_t size = file.size();
        if (!encoder.Encode(w, h, picture.data(), picture.size(), file.data(), size))
            continue;
        encoder.OnFrameAck(encoder.GetCurrentFrame());
        const double start = ThreadCpuMs();
        // The session hands every frame a fresh picture.
        std::vector<uint8_t> pixels(picture.size());
        if (!decoder.Decode(file.data(), size, pixels.data(), pixels.size()))
            return 0;
        if (i >= kAskedFps)
            spent += ThreadCpuMs() - start;
    }
    return spent / (frames - kAskedFps) * kAskedFps;
}

// The sharer's screen: a still picture over the whole of it and a 64x64 square above it whose
// colour changes kSquareChangesPerSecond times a second, on a thread of its own.
class StillScreen {
public:
    explicit StillScreen(const std::string& name) {
        display_ = XOpenDisplay(name.c_str());
        if (!display_)
            return;
        const int screen = DefaultScreen(display_);
        XSetWindowAttributes a{};
        a.override_redirect = True;
        a.background_pixmap = None;
        picture_ = XCreateWindow(display_, RootWindow(display_, screen), 0, 0, kW, kH, 0, 24, InputOutput,
                                 CopyFromParent, CWOverrideRedirect | CWBackPixmap, &a);
        const Pixmap pixmap = XCreatePixmap(display_, picture_, kW, kH, 24);
        const GC gc = XCreateGC(display_, picture_, 0, nullptr);
        const std::vector<uint8_t> pixels = rdctest::DesktopPicture(kW, kH, 0);
        auto* data = static_cast<char*>(std::malloc(pixels.size()));
        std::memcpy(data, pixels.data(), pixels.size());
        XImage* image =
            XCreateImage(display_, DefaultVisual(display_, screen), 24, ZPixmap, 0, data, kW, kH, 32, 0);
        XPutImage(display_, pixmap, gc, image, 0, 0, 0, 0, kW, kH);
        XDestroyImage(image);  // frees the pixels
        a.background_pixmap = pixmap;
        XChangeWindowAttributes(display_, picture_, CWBackPixmap, &a);
        XFreeGC(display_, gc);
        XFreePixmap(display_, pixmap);
        XMapRaised(display_, picture_);
        XSetWindowAttributes s{};
        s.override_redirect = True;
        s.background_pixel = 0x00FF00;
        square_ = XCreateWindow(display_, RootWindow(display_, screen), 900, 500, 64, 64, 0, 24, InputOutput,
                                CopyFromParent, CWOverrideRedirect | CWBackPixel, &s);
        XMapRaised(display_, square_);
        XSync(display_, False);
        thread_ = std::thread([this] {
            const auto period = std::chrono::milliseconds(1000 / kSquareChangesPerSecond);
            auto next = Clock::now();
            std::unique_lock<std::mutex> guard(lock_);
            for (unsigned long colour = 0; !stop_; ++colour) {
                XSetWindowBackground(display_, square_, (colour & 1) ? 0xFF00FF : 0x00FF00);
                XClearWindow(display_, square_);
                XSync(display_, False);
                next += period;
                wake_.wait_until(guard, next, [this] { return stop_; });
            }
        });
    }
    ~StillScreen() {
        {
            std::lock_guard<std::mutex> guard(lock_);
            stop_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable())
            thread_.join();
        if (display_)
            XCloseDisplay(display_);
    }
    bool ok() const { return display_ != nullptr; }

private:
    Display* display_ = nullptr;
    Window picture_ = 0, square_ = 0;
    std::mutex lock_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread thread_;
};

// One encoding's figures in one round.
struct Sample {
    double cpuPerSecond = 0;  // ms of CPU per s
    double paintsPerSecond = 0;
    std::map<std::string, double> threads;  // ms of CPU per s by live thread
    bool ok = false;
    double ThreadSum() const {
        double sum = 0;
        for (const auto& thread : threads)
            sum += thread.second;
        return sum;
    }
};

struct Results {
    std::map<std::string, std::vector<Sample>> rounds;  // by row name
    std::map<std::string, std::string> failed;          // row name -> what did not come, first of its rounds
    double bareDecode = 0;                              // ms of CPU per s
    void Fail(const std::string& name, const std::string& why) { failed.emplace(name, why); }
    double MedianCpu(const std::string& name) const {
        auto found = rounds.find(name);
        return found != rounds.end() ? MedianOfOk(found->second, &Sample::cpuPerSecond) : 0;
    }
    ~Results() {
        if (rounds.empty())
            return;
        std::printf(
            "\nViewer on a still 1920x1080 picture, a 64x64 square changing %d times a second, %d fps "
            "asked, quality %d\n",
            kSquareChangesPerSecond, kAskedFps, kQuality);
        std::printf("%-12s %5s %12s %14s %9s   %s\n", "viewer", "round", "CPU ms/s", "threads' sum",
                    "paints/s", "threads taking most (name/id ms/s)");
        for (const auto& [name, samples] : rounds) {
            int r = 1;
            for (const Sample& s : samples) {
                std::vector<std::pair<double, std::string>> top;
                for (const auto& [thread, ms] : s.threads)
                    top.emplace_back(ms, thread);
                std::sort(top.rbegin(), top.rend());
                std::string threads;
                for (size_t i = 0; i < top.size() && i < 5; ++i) {
                    char item[96];
                    std::snprintf(item, sizeof(item), "%s%s %.1f", i ? ", " : "", top[i].second.c_str(),
                                  top[i].first);
                    threads += item;
                }
                std::printf("%-12s %5d %12.1f %14.1f %9.1f   %s%s\n", name.c_str(), r++, s.cpuPerSecond,
                            s.ThreadSum(), s.paintsPerSecond, threads.c_str(), s.ok ? "" : "  (failed)");
            }
        }
        if (bareDecode > 0)
            std::printf("VP8 decode alone, %d frames a second on one thread: %.1f ms of CPU per s\n",
                        kAskedFps, bareDecode);
        for (const char* prefix : {"ours", "other"}) {
            const double jpeg = MedianCpu(std::string(prefix) + " JPEG"),
                         vp8 = MedianCpu(std::string(prefix) + " VP8");
            if (jpeg > 0 && vp8 > 0)
                std::printf(
                    "%s: viewer CPU per second, medians: VP8 %.1f ms / JPEG %.1f ms = %.2f (at most 3)\n",
                    prefix, vp8, jpeg, vp8 / jpeg);
            if (vp8 > 0 && bareDecode > 0)
                std::printf("%s: VP8 viewer %.1f ms / decode alone %.1f ms = %.2f (at most 1.5)\n", prefix, vp8,
                            bareDecode, vp8 / bareDecode);
        }
        std::fflush(stdout);
    }
} results;

// The two displays and the still screen, for the whole run.
struct Rig : nodebench::Displays {
    Rig() : Displays("1600x900x24") {
        if (!why.empty())
            return;
        screen.reset(new StillScreen(sharerX.name()));
        if (!screen->ok()) {
            why = "no still screen";
            return;
        }
        ok = true;
    }
    std::unique_ptr<StillScreen> screen;
};

Rig& TheRig() {
    static Rig rig;
    return rig;
}

// The console's output, read all along (a full pipe would stop its GUI thread), with its paint
// lines counted.
class PaintCounter {
public:
    PaintCounter(kstest::Process& console, kstest::Process& sharer) : console_(console), sharer_(sharer) {
        thread_ = std::thread([this] {
            std::unique_lock<std::mutex> guard(lock_);
            while (!wake_.wait_for(guard, std::chrono::milliseconds(100), [this] { return stop_; }))
                Read();
        });
    }
    ~PaintCounter() {
        {
            std::lock_guard<std::mutex> guard(lock_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    uint64_t Paints() {
        std::lock_guard<std::mutex> guard(lock_);
        Read();
        return paints_;
    }

private:
    void Read() {  // under lock_
        const std::string& out = console_.Output();
        sharer_.Output();
        size_t nl;
        while ((nl = out.find('\n', read_)) != std::string::npos) {
            paints_ += out.compare(read_, 6, "paint ") == 0;
            read_ = nl + 1;
        }
    }

    kstest::Process& console_;
    kstest::Process& sharer_;
    std::mutex lock_;
    std::condition_variable wake_;
    bool stop_ = false;
    size_t read_ = 0;
    uint64_t paints_ = 0;
    std::thread thread_;
};

Sample Measure(kstest::Process& console, PaintCounter& counter, int encoding) {
    nodebench::AskFor(console, kAskedFps, encoding, kQuality);
    std::this_thread::sleep_for(std::chrono::seconds(EnvInt("KS_STILL_SETTLE_S", 15)));
    const int seconds = EnvInt("KS_STILL_MEASURE_S", 10);
    const CpuSnapshot before = CpuSnapshot::Of(console.Pid());
    const uint64_t paints0 = counter.Paints();
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const CpuSnapshot after = CpuSnapshot::Of(console.Pid());
    const uint64_t paints = counter.Paints() - paints0;
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    Sample s;
    s.cpuPerSecond = (after.total - before.total) / wall;
    s.paintsPerSecond = double(paints) / wall;
    for (const auto& [name, ms] : ByThread(before, after))
        s.threads[name] = ms / wall;
    s.ok = after.total > 0 && paints > 0;
    return s;
}

// A session of a build's two nodes, JPEG then VP8, its rows named with the prefix.
void Round(Rig& rig, const std::string& prefix, const std::string& consoleNode) {
    const std::vector<std::pair<std::string, int>> encodings = {
        {prefix + " JPEG", int(corvane::rdc::protocol::EncodingType::JPEG)},
        {prefix + " VP8", int(corvane::rdc::protocol::EncodingType::VP8)}};
    const bool session = nodebench::WithSession(
        rig, prefix, KS_SHARING_NODE, consoleNode, prefix + "-",
        [&](kstest::Process& console, kstest::Process& sharer) {
            console.Write("timing\n");
            PaintCounter counter(console, sharer);
            for (const auto& [name, encoding] : encodings) {
                const Sample s = Measure(console, counter, encoding);
                results.rounds[name].push_back(s);
                if (!s.ok)
                    results.Fail(name, "no paint of the viewer while measured (see the table)");
            }
        });
    if (!session)
        for (const auto& encoding : encodings)
            results.Fail(encoding.first, "no session of the nodes (see standard error)");
}

// All rounds run in the first benchmark; each benchmark reports its viewer's median CPU per
// second as its time (ms as s), so the shared main prints VP8's over JPEG's.
bool RunRounds(benchmark::State& state) {
    static bool ran = false;
    Rig& rig = TheRig();
    if (!nodebench::Ready(state, rig))
        return false;
    if (!ran) {
        ran = true;
        results.bareDecode = BareVp8DecodePerSecond();
        const char* other = std::getenv("KS_STILL_CONSOLE_NODE");
        for (int round = 0, rounds = EnvInt("KS_STILL_ROUNDS", 3); round < rounds; ++round) {
            Round(rig, "ours", KS_CONSOLE_NODE);
            if (other && *other)
                Round(rig, "other", other);
        }
    }
    return true;
}

void Report(benchmark::State& state, const std::string& name) {
    if (!RunRounds(state))
        return;
    const double cpu = results.MedianCpu(name);
    auto failed = results.failed.find(name);
    for (auto _ : state) {
        if (failed != results.failed.end()) {
            state.SkipWithError(failed->second.c_str());
            return;
        }
        if (cpu <= 0) {
            state.SkipWithError("no figures");
            return;
        }
        state.SetIterationTime(cpu / 1000);
        state.counters["viewer_cpu_ms_per_s"] = cpu;
    }
}

void BM_StillViewerCpuJpeg(benchmark::State& state) {
    Report(state, "ours JPEG");
}
void BM_StillViewerCpuVp8(benchmark::State& state) {
    Report(state, "ours VP8");
}
BENCHMARK(BM_StillViewerCpuJpeg)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_StillViewerCpuVp8)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

static ksbench::Ratio vp8ToJpeg("BM_StillViewerCpuVp8", "BM_StillViewerCpuJpeg");

}  // namespace
