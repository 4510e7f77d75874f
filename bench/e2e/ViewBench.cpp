// The viewer at 1920x1080 on a real X display (Xvfb, Mesa's software OpenGL), from the arrival of
// a frame update to the paint that shows it (the render widget's timing hook), against the bare
// decode of the same payloads on one thread in the same run.
//
// Through our own nodes: the sharing node on an Xvfb of its own with one 1920x1080 monitor
// repainted with a moving pattern at 60 Hz, the console node asking for 30 frames per second
// through viewer options, JPEG (quality 100) and VP8. Figures: the median receive-to-paint time
// over the median bare decode of payloads of the same kind (TurboJPEG; libvpx and I420ToARGB) at
// most 2.0, and painted frames per second over the 30 asked at least 0.9.
//
// Saturation: a scripted sharer pushes pre-encoded JPEG (quality 100) frames as fast as the
// viewer takes them; the time per painted frame is compared with the bare TurboJPEG decode of
// the same payloads: decode time / time per painted frame (= painted frames per second x decode
// time) should be at least 0.8.
#include <benchmark/benchmark.h>
#include <libyuv/convert_argb.h>
#include <turbojpeg.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QWindow>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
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
#include "rdc/FrameTiming.h"
#include "rdc/RDCClientBackend.h"
#include "rdc/RDCClientFrontend.h"
#include "rdc/RDCJpegCodec.h"
#include "rdc/RDCMessages.h"
#include "rdc/RDCVP8Codec.h"
#include "rdc/RDCWindow.h"
#include "tests/e2e/Scenario.h"
#include "tests/rdc/Pictures.h"
#include "tests/rdc/WireSupport.h"
#include "tests/support/TempDir.h"
#include "tests/support/XServer.h"

namespace {

using namespace corvane::rdc::protocol;
using nodebench::Median;
using Bytes = std::vector<uint8_t>;
namespace timing = corvane::rdc::timing;
constexpr int kW = 1920, kH = 1080;
constexpr int kFrames = 8;  // distinct pictures, sent in turn

static ksbench::Ratio saturation("BM_BareJpegDecode", "BM_SaturatedJpegViewer");

// The figures of the run, printed when the program ends.
struct Figures {
    std::map<std::string, double> bareMs;  // median bare decode by encoding name
    struct Viewed {
        double medianMs = 0;  // receive to paint
        double fps = 0;
    };
    std::map<std::string, Viewed> viewed;  // through the nodes, by encoding name
    double saturatedFps = 0;

    ~Figures() {
        std::printf("\nFigures (1920x1080):\n");
        for (const auto& [name, v] : viewed) {
            const double bare = bareMs.count(name) ? bareMs.at(name) : 0;
            std::printf(
                "  %-5s 30 fps asked: median receive-to-paint %.1f ms / median bare decode %.1f ms = %.2f "
                "(at most 2.0); painted %.1f fps / 30 = %.2f (at least 0.9)\n",
                name.c_str(), v.medianMs, bare, bare > 0 ? v.medianMs / bare : 0.0, v.fps, v.fps / 30);
        }
        if (saturatedFps > 0 && bareMs.count("JPEG"))
            std::printf(
                "  JPEG  saturated: painted %.1f fps x median bare decode %.1f ms = %.2f (at least 0.8)\n",
                saturatedFps, bareMs.at("JPEG"), saturatedFps * bareMs.at("JPEG") / 1000);
        std::fflush(stdout);
    }
} figures;

// The process's data root, display and widget application.
struct Environment {
    Environment() {
        signal(SIGPIPE, SIG_IGN);  // a write to a viewer that has gone fails instead
        setenv("KS_DATA_ROOT", dataRoot.str().c_str(), 1);
        if (!x.ok())
            return;
        setenv("DISPLAY", x.name().c_str(), 1);
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        // Never destroyed: at process exit Qt's own statics may already be gone.
        app = new QApplication(argc, argv);
    }
    kstest::TempDir dataRoot;
    kstest::XServer x{"1600x900x24"};
    int argc = 1;
    char name[16] = "e2e_bench";
    char* argv[2] = {name, nullptr};
    QApplication* app = nullptr;
};

Environment& Env() {
    static Environment env;
    return env;
}

// Runs the GUI thread's events until done() holds; false after timeoutMs.
template <typename Done>
bool SpinUntil(Done done, int timeoutMs = 20000) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

// Pre-encoded 1080p JPEG (quality 100) frames of a desktop-like picture in motion.
const std::vector<Bytes>& JpegFrames() {
    static const std::vector<Bytes> frames = [] {
        std::vector<Bytes> out;
        RDCJpegCodec codec(10, 100, false);
        for (int i = 0; i < kFrames; ++i) {
            const Bytes picture = rdctest::DesktopPicture(kW, kH, i);
            Bytes file(tjBufSize(kW, kH, TJSAMP_444));
            int w = kW, h = kH;
            size_t size = file.size();
            codec.Encode(w, h, picture.data(), picture.size(), file.data(), size);
            file.resize(size);
            out.push_back(std::move(file));
        }
        return out;
    }();
    return frames;
}

// A frame update of one whole-monitor JPEG rectangle.
Bytes JpegUpdate(const Bytes& file, uint32_t frame) {
    Bytes message(4 + 28);
    Put16(message.data() + 2, 1);
    uint8_t* r = message.data() + 4;
    Put32(r, 1);
    Put16(r + 8, kW);
    Put16(r + 10, kH);
    r[12] = 4;
    Put32(r + 16, EncodingType::JPEG);
    Put32(r + 20, frame);
    Put32(r + 24, static_cast<uint32_t>(file.size()));
    message.insert(message.end(), file.begin(), file.end());
    return message;
}

// Paints of the timing hook: how many, and how long each frame took from arrival to paint.
struct Paints {
    Paints() {
        timing::SetPaintListener(
            [this](void*, timing::Clock::time_point arrival, timing::Clock::time_point painted) {
                std::lock_guard<std::mutex> guard(lock);
                if (painted != last) {
                    ++count;
                    last = painted;
                }
                latencies.push_back(painted - arrival);
            });
    }
    ~Paints() { timing::SetPaintListener(nullptr); }
    uint64_t Count() {
        std::lock_guard<std::mutex> guard(lock);
        return count;
    }
    std::mutex lock;
    uint64_t count = 0;
    timing::Clock::time_point last;
    std::vector<timing::Clock::duration> latencies;
};

void BM_BareJpegDecode(benchmark::State& state) {
    const std::vector<Bytes>& frames = JpegFrames();
    tjhandle handle = tjInitDecompress();
    size_t i = 0;
    std::vector<double> times;
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        // The session hands out a fresh picture for every rectangle.
        Bytes picture(size_t(kW) * kH * 4);
        const Bytes& file = frames[i++ % frames.size()];
        if (tjDecompress2(handle, file.data(), static_cast<unsigned long>(file.size()), picture.data(), kW, 0,
                          kH, TJPF_BGRA, TJFLAG_NOREALLOC | TJFLAG_ACCURATEDCT) != 0) {
            state.SkipWithError("decompress");
            break;
        }
        benchmark::DoNotOptimize(picture.data());
        times.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        start = std::chrono::steady_clock::now();
    }
    tjDestroy(handle);
    figures.bareMs["JPEG"] = Median(times);
}
BENCHMARK(BM_BareJpegDecode)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

// One iteration per painted frame while the sharer pushes frames without pause.
void BM_SaturatedJpegViewer(benchmark::State& state) {
    if (!Env().app) {
        state.SkipWithError("no X display");
        return;
    }
    const std::vector<Bytes>& frames = JpegFrames();
    std::vector<Bytes> updates;
    for (int i = 0; i < kFrames; ++i)
        updates.push_back(JpegUpdate(frames[static_cast<size_t>(i)], 0));

    rdctest::Channel<> sharer("bench");
    auto session = std::make_shared<RDCClientBackend>();
    std::atomic<RDCWindow*> shown{nullptr};
    session->Launch(
        EncodingType::JPEG, 100, false, 30,
        [&shown](const TQ::Screen_Capture::Monitor&, void* view, unsigned value) {
            if (!view || value != 0 || shown.load())
                return;
            auto* window = static_cast<RDCWindow*>(view);
            shown = window;
            RDCClientFrontend::RunOnObjectThread([window] { window->show(); });
        },
        nullptr);
    session->AddTransport(sharer.MakeTransport(), 10);
    sharer.PeerWrite(rdctest::ToVector(
        MonitorsMessage::Build({TQ::Screen_Capture::CreateMonitor(0, 1, kH, kW, 0, 0, "", "", 0, 1.0f)})));
    Paints paints;
    std::atomic<bool> stop{false};
    // The viewer's acknowledgements and requests are read and dropped.
    std::thread drain([&] {
        while (!stop && !sharer.PeerRead(4).empty()) {
        }
    });
    std::thread pusher([&] {
        for (uint32_t frame = 1; !stop; ++frame) {
            Bytes& update = updates[frame % updates.size()];
            Put32(update.data() + 4 + 20, frame);
            sharer.PeerWrite(update);
        }
    });
    if (!SpinUntil([&] { return paints.Count() >= 5; })) {
        state.SkipWithError("no painted frame");
    } else {
        const uint64_t first = paints.Count();
        const auto start = std::chrono::steady_clock::now();
        for (auto _ : state) {
            const uint64_t before = paints.Count();
            if (!SpinUntil([&] { return paints.Count() > before; })) {
                state.SkipWithError("no painted frame within 20 s");
                break;
            }
        }
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        figures.saturatedFps = static_cast<double>(paints.Count() - first) / seconds;
    }
    stop = true;
    session->Terminate();
    // Both ways: the pusher's write and the drain's read return even if the session kept its
    // end of the channel open.
    ::shutdown(sharer.pair.peer, SHUT_RDWR);
    // The session's windows close on its threads, which wait for the GUI thread.
    std::thread end([&] {
        pusher.join();
        drain.join();
    });
    if (!SpinUntil([&] { return session.use_count() == 1; }, 30000))
        state.SkipWithError("the session's threads still held it 30 s after it was terminated");
    end.join();
    session.reset();
}
BENCHMARK(BM_SaturatedJpegViewer)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

// ---- through the nodes ----

constexpr int kAskedFps = 30;
constexpr int kSettleMs = 3000;
constexpr int kMeasureMs = 6000;

// A moving 1920x1080 picture of the same kind as the pattern the sharer shows, in VP8 as our codec
// encodes it at 30 frames per second, each frame acknowledged.
const std::vector<Bytes>& Vp8Frames() {
    static const std::vector<Bytes> frames = [] {
        std::vector<Bytes> out;
        RDCVP8Codec codec(kAskedFps, 70);
        const Bytes base = rdctest::DesktopPicture(2 * kW, kH, 0);
        Bytes picture(size_t(kW) * kH * 4), file(size_t(kW) * kH * 4);
        for (int i = 0; i < 60; ++i) {
            for (int y = 0; y < kH; ++y)
                std::memcpy(&picture[size_t(y) * kW * 4], &base[(size_t(y) * 2 * kW + size_t(i) * 8) * 4],
                            size_t(kW) * 4);
            int w = kW, h = kH;
            size_t size = file.size();
            if (!codec.Encode(w, h, picture.data(), picture.size(), file.data(), size))
                return std::vector<Bytes>();
            codec.OnFrameAck(codec.GetCurrentFrame());
            out.emplace_back(file.begin(), file.begin() + static_cast<long>(size));
        }
        return out;
    }();
    return frames;
}

// Bare libvpx decode and conversion to 4-byte pixels of each frame in turn (the stream starts
// again with its key frame).
void BM_BareVp8Decode(benchmark::State& state) {
    const std::vector<Bytes>& frames = Vp8Frames();
    if (frames.empty()) {
        state.SkipWithError("encode");
        return;
    }
    vpx_codec_ctx_t decoder;
    if (vpx_codec_dec_init(&decoder, vpx_codec_vp8_dx(), nullptr, 0) != VPX_CODEC_OK) {
        state.SkipWithError("decoder");
        return;
    }
    std::vector<double> times;
    size_t i = 0;
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        const Bytes& file = frames[i++ % frames.size()];
        Bytes picture(size_t(kW) * kH * 4);
        vpx_codec_iter_t iter = nullptr;
        vpx_image_t* image = nullptr;
        if (vpx_codec_decode(&decoder, file.data(), static_cast<unsigned>(file.size()), nullptr, 0) !=
                VPX_CODEC_OK ||
            !(image = vpx_codec_get_frame(&decoder, &iter))) {
            state.SkipWithError("decode");
            break;
        }
        libyuv::I420ToARGB(image->planes[0], image->stride[0], image->planes[1], image->stride[1],
                           image->planes[2], image->stride[2], picture.data(), kW * 4, kW, kH);
        benchmark::DoNotOptimize(picture.data());
        times.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        start = std::chrono::steady_clock::now();
    }
    vpx_codec_destroy(&decoder);
    figures.bareMs["VP8"] = Median(times);
}
BENCHMARK(BM_BareVp8Decode)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

// The two nodes through the test hub, the sharer's screen in motion, the console's paints timed.
class NodeRig {
public:
    NodeRig() {
        if (!kstest::PrivateNetwork() || !sharerX_.ok() || !consoleX_.ok()) {
            why_ = "no private network or X display";
            return;
        }
        ca_.Trust(dir_ / "trusted-ca.pem");
        pattern_.reset(new MovingPattern(sharerX_.name(), 60));
        if (!pattern_->ok()) {
            why_ = "no moving picture on the sharer's display";
            return;
        }
        const int sharerPort = kstest::FreeTcpPort();
        sharer_ =
            e2e::StartNode(KS_SHARING_NODE, sharerX_, dir_ / "sharer", hub_.Port(), sharerPort, "sharer");
        console_ = e2e::StartNode(KS_CONSOLE_NODE, consoleX_, dir_ / "console", hub_.Port(),
                                  kstest::FreeTcpPort(), "console");
        if (!sharer_->WaitForOutput("login ok", e2e::kWaitMs) ||
            !console_->WaitForOutput("login ok", e2e::kWaitMs) ||
            !kstest::WaitForPort("127.0.0.1", sharerPort)) {
            why_ = "no login: " + sharer_->Output() + "\n" + console_->Output();
            return;
        }
        hub_.AnnounceSharer(sharerPort);
        console_->Write(std::string("connect req-1 7 ") + e2e::kSharerNid + "\n");
        if (hub_.Join(1, "501", sharerPort, &why_).empty())
            return;
        if (!console_->WaitForLineStart("shown ", nullptr, e2e::kWaitMs)) {
            why_ = "no window shown: " + console_->Output();
            return;
        }
        console_->Write("timing\n");
        ok_ = true;
    }
    ~NodeRig() {
        e2e::EndNodes(console_.get(), sharer_.get());
    }
    bool ok() const { return ok_; }
    const std::string& why() const { return why_; }

    // Asks for 30 frames per second in the encoding; after the picture settled, the receive-to-
    // paint times (ms) and the painted frames per second over the measuring time.
    bool Measure(int encoding, int quality, std::vector<double>& latencies, double& fps) {
        nodebench::AskFor(*console_, kAskedFps, encoding, quality);
        std::this_thread::sleep_for(std::chrono::milliseconds(kSettleMs));
        const size_t from = console_->Output().size();
        std::this_thread::sleep_for(std::chrono::milliseconds(kMeasureMs));
        std::istringstream lines(console_->Output().substr(from));
        latencies.clear();
        for (std::string line; std::getline(lines, line);) {
            std::istringstream in(line);
            std::string word;
            unsigned long window = 0;
            double ns = 0;
            if (in >> word >> window >> ns && word == "paint")
                latencies.push_back(ns / 1e6);
        }
        fps = static_cast<double>(latencies.size()) * 1000 / kMeasureMs;
        return !latencies.empty();
    }

private:
    kstest::TempDir dir_;
    kstest::TestCA ca_;
    kstest::XServer sharerX_{"1920x1080x24"};
    kstest::XServer consoleX_{"1600x900x24"};
    std::unique_ptr<MovingPattern> pattern_;
    e2e::ScriptedHub hub_{ca_};
    std::unique_ptr<kstest::Process> sharer_, console_;
    bool ok_ = false;
    std::string why_;
};

NodeRig& Nodes() {
    static NodeRig rig;
    return rig;
}

// One iteration: its time is the median receive-to-paint time.
void ThroughNodes(benchmark::State& state, const std::string& name, int encoding, int quality) {
    NodeRig& rig = Nodes();
    if (!rig.ok()) {
        state.SkipWithError(rig.why().c_str());
        return;
    }
    for (auto _ : state) {
        std::vector<double> latencies;
        double fps = 0;
        if (!rig.Measure(encoding, quality, latencies, fps)) {
            state.SkipWithError("no painted frame");
            return;
        }
        const double median = Median(latencies);
        state.SetIterationTime(median / 1000);
        state.counters["fps"] = fps;
        figures.viewed[name] = Figures::Viewed{median, fps};
    }
}
void BM_NodesJpeg30(benchmark::State& state) {
    ThroughNodes(state, "JPEG", EncodingType::JPEG, 100);
}
void BM_NodesVp8_30(benchmark::State& state) {
    ThroughNodes(state, "VP8", EncodingType::VP8, 70);
}
BENCHMARK(BM_NodesJpeg30)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_NodesVp8_30)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

}  // namespace
