// A 1920x1080 JPEG rectangle from the wire to the frontend through a viewing session (receive
// loop, acknowledgement, "decoder" and "renderer" loops), against the bare TurboJPEG decode of
// the same data in the same run; and four monitors in one session against one monitor, with the
// same number of rectangles per iteration.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>
#include <turbojpeg.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bench/support/Ratios.h"
#include "rdc/FrameTiming.h"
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

// The arrival stamp (rdc/FrameTiming.h) of the newest picture each frontend of the session was
// handed. A still picture that arrives while an older one of its monitor waits for the decoder
// takes that one's place, so not every rectangle sent comes out as a picture: the session
// promises the newest one.
struct Delivered {
    // A picture that does not come within this bound will not come: the benchmark fails.
    static constexpr std::chrono::seconds kBound{60};

    std::mutex lock;
    std::condition_variable changed;
    std::map<uint32_t, int64_t> newest;  // monitor -> arrival stamp

    void Add(uint32_t monitor, int64_t arrival) {
        std::lock_guard<std::mutex> guard(lock);
        int64_t& stamp = newest[monitor];
        stamp = std::max(stamp, arrival);
        changed.notify_all();
    }
    // Waits until the monitor's frontend was handed a picture that arrived at `since` or later;
    // false after kBound.
    bool WaitFor(uint32_t monitor, int64_t since) {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, kBound, [&] { return newest[monitor] >= since; });
    }
};

// The clock of the arrival stamps, now.
int64_t Now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               corvane::rdc::timing::Clock::now().time_since_epoch())
        .count();
}

class CountingFrontend : public RDCClientFrontendBase {
public:
    CountingFrontend(uint32_t id, std::shared_ptr<RDCClientBackend> backend, Delivered* delivered)
        : RDCClientFrontendBase(id, std::move(backend)), id_(id), delivered_(delivered) {}
    void OnMonitorChanged(const TQ::Screen_Capture::Monitor&) override {}
    void OnCaptureFailed(uint32_t) override {}
    void OnFrameChanged(const corvane::rdc::utils::Image& image) override {
        receiving_ = true;
        delivered_->Add(id_, image.Arrival);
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
        // A listener makes the session stamp each frame update's arrival; nothing is painted.
        previousListener = corvane::rdc::timing::SetPaintListener([](void*, auto, auto) {});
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
        corvane::rdc::timing::SetPaintListener(previousListener);
    }
    // One frame update of one JPEG rectangle for the monitor, and its acknowledgement read back;
    // the picture of this rectangle, or of a later one, arrives at the returned stamp or later.
    // -1 when the session did not take the update or did not acknowledge it within the bound.
    int64_t Send(uint32_t monitor) {
        const int64_t since = Now();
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
        const auto deadline = std::chrono::steady_clock::now() + Delivered::kBound;
        uint8_t ack[12];
        if (!PeerIo(message.data(), message.size(), deadline, true) ||
            !PeerIo(ack, sizeof ack, deadline, false))
            return -1;
        return since;
    }
    // Moves len bytes through the sharer's end of the channel, written or read; false when the
    // session stopped taking or sending them before the deadline. A session that stalls would
    // leave a plain blocking call waiting for ever.
    bool PeerIo(uint8_t* data, size_t len, std::chrono::steady_clock::time_point deadline, bool write) {
        const int fd = sharer.pair.peer;
        for (size_t done = 0; done < len;) {
            const ssize_t n = write ? ::send(fd, data + done, len - done, MSG_DONTWAIT | MSG_NOSIGNAL)
                                    : ::recv(fd, data + done, len - done, MSG_DONTWAIT);
            if (n > 0) {
                done += static_cast<size_t>(n);
                continue;
            }
            if (n == 0 || (errno != EAGAIN && errno != EINTR))
                return false;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now())
                                  .count();
            pollfd p = {fd, static_cast<short>(write ? POLLOUT : POLLIN), 0};
            if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) == 0)
                return false;
        }
        return true;
    }
    // Sends a rectangle for the monitor and waits for its picture; false, with the benchmark
    // failed, when it does not come.
    bool ShowOne(benchmark::State& state, uint32_t monitor) { return Shown(state, monitor, Send(monitor)); }
    bool Shown(benchmark::State& state, uint32_t monitor, int64_t since) {
        if (since < 0) {
            state.SkipWithError(("the session did not take or acknowledge a rectangle for monitor " +
                                 std::to_string(monitor) + " within 60 s")
                                    .c_str());
            return false;
        }
        if (delivered.WaitFor(monitor, since))
            return true;
        state.SkipWithError(("no picture for monitor " + std::to_string(monitor) + " within 60 s").c_str());
        return false;
    }

    rdctest::Channel<> sharer;
    Delivered delivered;
    std::shared_ptr<RDCClientBackend> session;
    RDCClientBackend::FrontendFactory previous;
    corvane::rdc::timing::PaintListener previousListener;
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
    if (!rig.ShowOne(state, 1))  // warm-up: makes the monitor's codecs
        return;
    for (auto _ : state)
        if (!rig.ShowOne(state, 1))
            break;
}
BENCHMARK(BM_SessionJpegToFrontend)->Unit(benchmark::kMillisecond)->UseRealTime();

// Four rectangles per iteration, spread over `monitors` monitors; an iteration ends once each
// monitor shows the picture of the last rectangle sent for it (one monitor may show fewer than
// its four: a newer picture replaces one still waiting).
void Throughput(benchmark::State& state, int monitors) {
    SessionRig rig(monitors);
    for (int m = 1; m <= monitors; ++m)
        if (!rig.ShowOne(state, static_cast<uint32_t>(m)))
            return;
    std::map<uint32_t, int64_t> last;  // monitor -> when its last rectangle was sent
    bool shown = true;
    for (auto _ : state) {
        for (int i = 0; i < 4; ++i) {
            const uint32_t monitor = static_cast<uint32_t>(i % monitors + 1);
            if ((last[monitor] = rig.Send(monitor)) < 0)
                break;  // Shown fails the benchmark for it
        }
        for (const auto& [monitor, since] : last)
            shown = shown && rig.Shown(state, monitor, since);
        if (!shown)
            break;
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
