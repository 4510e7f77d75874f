// A 1920x1080 JPEG rectangle from the wire to the frontend through a viewing session (receive
// loop, acknowledgement, "decoder" and "renderer" loops), against the bare TurboJPEG decode of
// the same data in the same run; and four monitors in one session against one monitor, with the
// same number of rectangles per iteration.
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bench/support/Ratios.h"
#include "rdc/RDCClientBackend.h"
#include "rdc/RDCJpegCodec.h"
#include "rdc/RDCMessages.h"
#include "tests/rdc/Pictures.h"
#include "tests/rdc/WireSupport.h"

namespace {

using namespace corvane::rdc::protocol;
using Bytes = std::vector<uint8_t>;
constexpr int kW = 1920, kH = 1080;

static ksbench::Ratio sessionRatio("BM_SessionJpegToFrontend", "BM_TjDecompress2Only");
static ksbench::Ratio monitorsRatio("BM_FourMonitors", "BM_OneMonitor");

// The codecs read settings: keep them away from the real home.
struct DataRoot {
    DataRoot() {
        char path[] = "/tmp/ks-rdcsessionbench-XXXXXX";
        if (mkdtemp(path))
            dir = path;
        setenv("KS_DATA_ROOT", dir.c_str(), 1);
    }
    ~DataRoot() { std::system(("rm -rf " + dir).c_str()); }
    std::string dir;
} dataRoot;

const Bytes& JpegFile() {
    static const Bytes file = [] {
        const Bytes picture = rdctest::DesktopPicture(kW, kH, 5);
        RDCJpegCodec codec(10, 70, false);
        Bytes out(tjBufSize(kW, kH, TJSAMP_420));
        int w = kW, h = kH;
        size_t size = out.size();
        codec.Encode(w, h, picture.data(), picture.size(), out.data(), size);
        out.resize(size);
        return out;
    }();
    return file;
}

// Counts the pictures handed to any frontend of the session.
struct Delivered {
    std::mutex lock;
    std::condition_variable changed;
    uint64_t count = 0;

    void Add() {
        std::lock_guard<std::mutex> guard(lock);
        ++count;
        changed.notify_all();
    }
    void WaitFor(uint64_t n) {
        std::unique_lock<std::mutex> guard(lock);
        changed.wait(guard, [&] { return count >= n; });
    }
};

class CountingFrontend : public RDCClientFrontendBase {
public:
    CountingFrontend(uint32_t id, std::shared_ptr<RDCClientBackend> backend, Delivered* delivered)
        : RDCClientFrontendBase(id, std::move(backend)), id_(id), delivered_(delivered) {}
    void OnMonitorChanged(const TQ::Screen_Capture::Monitor&) override {}
    void OnCaptureFailed(uint32_t) override {}
    void OnFrameChanged(const corvane::rdc::utils::Image&) override {
        receiving_ = true;
        delivered_->Add();
    }
    void OnMouseImageChanged(const corvane::rdc::utils::Image&, uint16_t, uint16_t) override {}
    void OnMousePositionChanged(int16_t, int16_t) override {}
    uint32_t GetMonitorId() override { return id_; }
    bool IsReceivingFrames() override { return receiving_; }
    bool IsKeyboardActive() override { return false; }
    void GetMonitorRect(RDCRect& rect) override { rect = RDCRect{0, 0, kW, kH}; }
    bool GetVisibleRect(RDCRect&, RDCRect&) override { return false; }
    Point MapFromGlobal(Point p) override { return p; }
    Point MapToGlobal(Point p) override { return p; }
    Point MapRemoteToGlobal(Point p) override { return p; }
    Point MapGlobalToRemote(Point p) override { return p; }
    void* GetView() override { return this; }
    void HideWindow() override {}
    void CloseWindow() override {}
    void OnFileTransferStarted() override {}
    void OnFileTransferFinished() override {}

private:
    const uint32_t id_;
    Delivered* delivered_;
    std::atomic<bool> receiving_{false};
};

// A session fed by a scripted sharer over a socket pair, with `monitors` monitors announced.
struct SessionRig {
    explicit SessionRig(int monitors) : sharer("bench") {
        previous = RDCClientBackend::SetFrontendFactory(
            [this](uint32_t id,
                   std::shared_ptr<RDCClientBackend> backend) -> std::shared_ptr<RDCClientFrontendBase> {
                return std::make_shared<CountingFrontend>(id, std::move(backend), &delivered);
            });
        session = std::make_shared<RDCClientBackend>();
        session->Launch(EncodingType::JPEG, 70, false, 10, nullptr, nullptr);
        session->AddTransport(sharer.MakeTransport(), 10);
        std::vector<TQ::Screen_Capture::Monitor> list;
        for (int i = 1; i <= monitors; ++i)
            list.push_back(
                TQ::Screen_Capture::CreateMonitor(i - 1, i, kH, kW, (i - 1) * kW, 0, "", "", 0, 1.0f));
        sharer.PeerWrite(rdctest::ToVector(MonitorsMessage::Build(list)));
    }
    ~SessionRig() {
        session->Terminate();
        session.reset();
        RDCClientBackend::SetFrontendFactory(previous);
    }
    // One frame update of one JPEG rectangle for the monitor, and its acknowledgement read back.
    void Send(uint32_t monitor) {
        const Bytes& file = JpegFile();
        Bytes message(4 + 28);
        message[0] = 0;
        Put16(message.data() + 2, 1);
        uint8_t* r = message.data() + 4;
        Put32(r, monitor);
        Put16(r + 8, kW);
        Put16(r + 10, kH);
        r[12] = 4;
        Put32(r + 16, EncodingType::JPEG);
        Put32(r + 20, ++frame);
        Put32(r + 24, static_cast<uint32_t>(file.size()));
        message.insert(message.end(), file.begin(), file.end());
        sharer.PeerWrite(message);
        sharer.PeerRead(12);
    }

    rdctest::Channel<> sharer;
    Delivered delivered;
    std::shared_ptr<RDCClientBackend> session;
    RDCClientBackend::FrontendFactory previous;
    uint32_t frame = 0;
};

void BM_TjDecompress2Only(benchmark::State& state) {
    const Bytes& file = JpegFile();
    tjhandle handle = tjInitDecompress();
    Bytes out(size_t(kW) * kH * 4);
    tjDecompress2(handle, file.data(), file.size(), out.data(), kW, 0, kH, TJPF_BGRA,
                  TJFLAG_NOREALLOC | TJFLAG_ACCURATEDCT);
    for (auto _ : state) {
        // The session hands out a fresh picture for every rectangle.
        Bytes picture(size_t(kW) * kH * 4);
        if (tjDecompress2(handle, file.data(), file.size(), picture.data(), kW, 0, kH, TJPF_BGRA,
                          TJFLAG_NOREALLOC | TJFLAG_ACCURATEDCT) != 0) {
            state.SkipWithError("decompress");
            break;
        }
        benchmark::DoNotOptimize(picture.data());
    }
    tjDestroy(handle);
}
BENCHMARK(BM_TjDecompress2Only)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SessionJpegToFrontend(benchmark::State& state) {
    SessionRig rig(1);
    uint64_t sent = 0;
    rig.Send(1);  // warm-up: makes the monitor's codecs
    rig.delivered.WaitFor(++sent);
    for (auto _ : state) {
        rig.Send(1);
        rig.delivered.WaitFor(++sent);
    }
}
BENCHMARK(BM_SessionJpegToFrontend)->Unit(benchmark::kMillisecond)->UseRealTime();

// Four rectangles per iteration, spread over `monitors` monitors.
void Throughput(benchmark::State& state, int monitors) {
    SessionRig rig(monitors);
    uint64_t sent = 0;
    for (int m = 1; m <= monitors; ++m) {
        rig.Send(static_cast<uint32_t>(m));
        rig.delivered.WaitFor(++sent);
    }
    for (auto _ : state) {
        for (int i = 0; i < 4; ++i)
            rig.Send(static_cast<uint32_t>(i % monitors + 1));
        sent += 4;
        rig.delivered.WaitFor(sent);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 4);
}
void BM_OneMonitor(benchmark::State& state) {
    Throughput(state, 1);
}
void BM_FourMonitors(benchmark::State& state) {
    Throughput(state, 4);
}
BENCHMARK(BM_OneMonitor)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FourMonitors)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
