// The viewer at 1920x1080 on a real X display (Xvfb, Mesa's software OpenGL), from the arrival of
// a frame update to the paint that shows it (the render widget's timing hook), against the bare
// decode of the same payloads on one thread in the same run.
//
// Saturation: a scripted sharer pushes pre-encoded JPEG (quality 100) frames as fast as the
// viewer takes them; the time per painted frame is compared with the bare TurboJPEG decode of
// the same payloads: decode time / time per painted frame (= painted frames per second x decode
// time) should be at least 0.8.
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QWindow>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/Ratios.h"
#include "rdc/FrameTiming.h"
#include "rdc/RDCClientBackend.h"
#include "rdc/RDCClientFrontend.h"
#include "rdc/RDCJpegCodec.h"
#include "rdc/RDCMessages.h"
#include "rdc/RDCWindow.h"
#include "tests/rdc/Pictures.h"
#include "tests/rdc/WireSupport.h"
#include "tests/support/TempDir.h"
#include "tests/support/XServer.h"

namespace {

using namespace corvane::rdc::protocol;
using Bytes = std::vector<uint8_t>;
namespace timing = corvane::rdc::timing;
constexpr int kW = 1920, kH = 1080;
constexpr int kFrames = 8;  // distinct pictures, sent in turn

static ksbench::Ratio saturation("BM_BareJpegDecode", "BM_SaturatedJpegViewer");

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
    }
    tjDestroy(handle);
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
        for (auto _ : state) {
            const uint64_t before = paints.Count();
            SpinUntil([&] { return paints.Count() > before; });
        }
    }
    stop = true;
    session->Terminate();
    sharer.PeerShutdown();
    // The session's windows close on its threads, which wait for the GUI thread.
    std::thread end([&] {
        pusher.join();
        drain.join();
    });
    SpinUntil([&] { return session.use_count() == 1; }, 5000);
    end.join();
    session.reset();
}
BENCHMARK(BM_SaturatedJpegViewer)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

}  // namespace
