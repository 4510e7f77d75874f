// The sharing side's cost of one 1920x1080 frame, from the capture callback to the send on a
// transport that drops the bytes: VP8 whole frames, and JPEG with a quarter of the 256x256 tiles
// changed. Each against the bare encode of the same pixels in the same run. The time is the
// process's CPU time over all its threads (the capture callback, the "encoder" and "sender"
// loops), so that the hand-offs between threads count by the work they cost, not by how soon a
// busy machine schedules them.
#include <benchmark/benchmark.h>

#include <time.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bench/support/Ratios.h"
#include "common/IO/TransportImpl.h"
#include "common/Platform/Platform.h"
#include "common/Settings/Settings.h"
#include "rdc/RDCJpegCodec.h"
#include "rdc/RDCVP8Codec.h"
#include "tests/rdc/Pictures.h"
#include "tests/rdc/SharingSupport.h"

namespace {

using corvane::rdc::protocol::EncodingType;
using Bytes = std::vector<uint8_t>;
namespace sc = TQ::Screen_Capture;
constexpr int kW = 1920, kH = 1080, kTile = 256;

static ksbench::Ratio vp8Ratio("BM_ShareVp8WholeFrame", "BM_BareVp8Encode");
static ksbench::Ratio jpegRatio("BM_ShareJpegQuarterTiles", "BM_BareJpegQuarterTiles");

// The codecs read settings: keep them away from the real home, and keep the rate control out
// (no viewer acknowledges here, and the bare encodes have none either).
struct Environment {
    Environment() {
        char path[] = "/tmp/ks-rdcsharingbench-XXXXXX";
        if (mkdtemp(path))
            dir = path;
        setenv("KS_DATA_ROOT", dir.c_str(), 1);
        setenv("TMPDIR", dir.c_str(), 1);
        setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        orvandel::Settings::Global::SetInt("auto_adjust_quality", 0, orvandel::Platform::IsRoot());
    }
    ~Environment() { std::system(("rm -rf " + dir).c_str()); }
    std::string dir;
} environment;

double ProcessCpuSeconds() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Takes every write whole and drops it; reads wait until the socket is closed.
class DropSocket : public orvandel::IO::Socket {
public:
    DropSocket() : Socket("drop") {}
    int Read(char*, size_t, int* err) override {
        std::unique_lock<std::mutex> guard(lock_);
        changed_.wait(guard, [&] { return closed_; });
        *err = 104;
        return -1;
    }
    int Write(const char*, size_t len, int*) override {
        {
            std::lock_guard<std::mutex> guard(lock_);
            ++writes_;
        }
        changed_.notify_all();
        return static_cast<int>(len);
    }
    bool IsConnected() override {
        std::lock_guard<std::mutex> guard(lock_);
        return !closed_;
    }
    void Close() override {
        {
            std::lock_guard<std::mutex> guard(lock_);
            closed_ = true;
        }
        changed_.notify_all();
    }
    uint32_t GetType() override { return orvandel::IO::kSocketTLS; }

    uint64_t Writes() {
        std::lock_guard<std::mutex> guard(lock_);
        return writes_;
    }
    // Waits until n writes came; false when they did not within kBound.
    bool WaitWrites(uint64_t n) {
        std::unique_lock<std::mutex> guard(lock_);
        return changed_.wait_for(guard, kBound, [&] { return writes_ >= n; });
    }
    // A frame that has not gone out by then never will: the benchmark fails.
    static constexpr std::chrono::seconds kBound{60};

private:
    std::mutex lock_;
    std::condition_variable changed_;
    uint64_t writes_ = 0;
    bool closed_ = false;
};

// Two desktop pictures that differ, so that every frame is new to a video codec.
const std::vector<Bytes>& Pictures() {
    static const std::vector<Bytes> pictures = {rdctest::DesktopPicture(kW, kH, 5),
                                                rdctest::DesktopPicture(kW, kH, 9)};
    return pictures;
}

sc::Image Whole(const Bytes& pixels) {
    return sc::CreateImage({0, 0, kW, kH}, kW * 4, pixels.data());
}

// A quarter of the tiles: every fourth one, as views into the whole picture.
std::vector<sc::Image> ChangedTiles(const Bytes& pixels) {
    std::vector<sc::Image> tiles;
    int index = 0;
    for (int y = 0; y < kH; y += kTile)
        for (int x = 0; x < kW; x += kTile, ++index) {
            if (index % 4 != 0)
                continue;
            const sc::ImageBounds bounds = {x, y, std::min(x + kTile, kW), std::min(y + kTile, kH)};
            sc::Image tile =
                sc::CreateImage(bounds, kW * 4, pixels.data() + (static_cast<size_t>(y) * kW + x) * 4);
            tile.IsContiguous = false;
            tiles.push_back(tile);
        }
    return tiles;
}

// A launched server with one viewer of monitor 1 over a dropping transport.
struct Sharing {
    explicit Sharing(EncodingType encoding) {
        server->Launch(encoding, 70, false, 10);
        connection = server->CreateConnection(boost::function<void()>());
        server->AddTransport(connection, orvandel::IO::TransportImpl::Create(socket), 10);
        if (!socket->WaitWrites(1))  // the monitor list
            return;
        connection->SetMonitors({1});
        configuration = capture.last();
        ok = configuration != nullptr;
    }
    // Whether the viewer was told the monitors and the capture runs; when not, the benchmark fails.
    bool Ready(benchmark::State& state) const {
        if (!ok)
            state.SkipWithError("no monitor list went out within 60 s, or no capture started");
        return ok;
    }
    ~Sharing() { server->Terminate(); }

    sharingtest::ScopedCapture capture;
    std::shared_ptr<RDCServer> server = std::make_shared<RDCServer>();
    std::shared_ptr<DropSocket> socket = std::make_shared<DropSocket>();
    RDCConnectionPtr connection;
    std::shared_ptr<sharingtest::FakeCaptureConfiguration> configuration;
    const sc::Monitor monitor = sharingtest::TestMonitor(1, 0, kW, kH, 0, 0);
    bool ok = false;
};

void BM_BareVp8Encode(benchmark::State& state) {
    RDCVP8Codec codec(10, 70);
    Bytes out(kW * kH * 4);
    size_t i = 0;
    for (auto _ : state) {
        const double start = ProcessCpuSeconds();
        const Bytes& picture = Pictures()[i++ % 2];
        int w = kW, h = kH;
        size_t size = out.size();
        benchmark::DoNotOptimize(codec.Encode(w, h, picture.data(), picture.size(), out.data(), size));
        state.SetIterationTime(ProcessCpuSeconds() - start);
    }
}
BENCHMARK(BM_BareVp8Encode)->Unit(benchmark::kMillisecond)->UseManualTime();

void BM_ShareVp8WholeFrame(benchmark::State& state) {
    Sharing sharing(EncodingType::VP8);
    if (!sharing.Ready(state))
        return;
    const sc::Image images[2] = {Whole(Pictures()[0]), Whole(Pictures()[1])};
    size_t i = 0;
    for (auto _ : state) {
        const double start = ProcessCpuSeconds();
        const uint64_t before = sharing.socket->Writes();
        sharing.configuration->newFrame(images[i++ % 2], sharing.monitor, true);
        if (!sharing.socket->WaitWrites(before + 1)) {
            state.SkipWithError("no frame went out within 60 s");
            break;
        }
        state.SetIterationTime(ProcessCpuSeconds() - start);
    }
}
BENCHMARK(BM_ShareVp8WholeFrame)->Unit(benchmark::kMillisecond)->UseManualTime();

void BM_BareJpegQuarterTiles(benchmark::State& state) {
    RDCJpegCodec codec(10, 70, false);
    // The tiles packed, as the encoder wants its input.
    std::vector<std::vector<Bytes>> packed(2);
    for (int p = 0; p < 2; ++p)
        for (const sc::Image& tile : ChangedTiles(Pictures()[p])) {
            Bytes rows;
            for (const unsigned char* row = sc::FirstRow(tile);
                 rows.size() < size_t(sc::RowBytes(tile)) * sc::Height(tile); row = sc::NextRow(tile, row))
                rows.insert(rows.end(), row, row + sc::RowBytes(tile));
            packed[p].push_back(std::move(rows));
        }
    const auto widths = ChangedTiles(Pictures()[0]);
    Bytes out(kTile * kTile * 8);
    size_t i = 0;
    for (auto _ : state) {
        const double start = ProcessCpuSeconds();
        const auto& tiles = packed[i++ % 2];
        for (size_t t = 0; t < tiles.size(); ++t) {
            int w = sc::Width(widths[t]), h = sc::Height(widths[t]);
            size_t size = out.size();
            benchmark::DoNotOptimize(codec.Encode(w, h, tiles[t].data(), tiles[t].size(), out.data(), size));
        }
        state.SetIterationTime(ProcessCpuSeconds() - start);
    }
}
BENCHMARK(BM_BareJpegQuarterTiles)->Unit(benchmark::kMillisecond)->UseManualTime();

void BM_ShareJpegQuarterTiles(benchmark::State& state) {
    Sharing sharing(EncodingType::JPEG);
    if (!sharing.Ready(state))
        return;
    const sc::Image images[2] = {Whole(Pictures()[0]), Whole(Pictures()[1])};
    const std::vector<sc::Image> tiles[2] = {ChangedTiles(Pictures()[0]), ChangedTiles(Pictures()[1])};
    size_t i = 0;
    for (auto _ : state) {
        const double start = ProcessCpuSeconds();
        const size_t p = i++ % 2;
        const uint64_t before = sharing.socket->Writes();
        for (const sc::Image& tile : tiles[p])
            sharing.configuration->frameChanged(tile, sharing.monitor, true);
        sharing.configuration->newFrame(images[p], sharing.monitor, true);
        if (!sharing.socket->WaitWrites(before + 1)) {
            state.SkipWithError("no frame went out within 60 s");
            break;
        }
        state.SetIterationTime(ProcessCpuSeconds() - start);
    }
}
BENCHMARK(BM_ShareJpegQuarterTiles)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace
