// A 33 MB BMP (a 4K screenshot) read by xclip from the clipboard manager's offer, against the
// same bytes offered by xclip itself, in the same run on one Xvfb: both go out incrementally.
#include <benchmark/benchmark.h>

#include <X11/Xlib.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "bench/support/Ratios.h"
#include "desktop/ClipboardImage.h"
#include "desktop/ClipboardManager.h"
#include "tests/desktop/Servers.h"
#include "tests/support/TempDir.h"

namespace {

namespace cl = TQ::Clipboard_Lite;

int IgnoreXError(Display*, XErrorEvent*) {
    return 0;
}

desktoptest::XServer& Server() {
    static desktoptest::XServer server("1280x800x24");
    return server;
}

cl::Image Screenshot() {
    cl::Image image;
    image.Width = 3840;
    image.Height = 2160;
    image.PixelStride = 4;
    const size_t size = size_t(image.Width) * image.Height * 4;
    image.Data = std::shared_ptr<unsigned char[]>(new unsigned char[size]);
    for (size_t i = 0; i < size; ++i)
        image.Data[i] = static_cast<unsigned char>(i * 13 + i / 4099);
    return image;
}

// Reads the offered BMP whole with xclip; false when it failed, came short, or did not end
// within a minute (an owner that stops sending leaves xclip waiting for ever).
bool ReadWithXclip(size_t expected) {
    const std::string command =
        "DISPLAY=" + Server().name() +
        " timeout -s KILL 60 xclip -selection clipboard -o -t image/bmp 2>/dev/null | wc -c "
        "| grep -qx " +
        std::to_string(expected);
    return std::system(command.c_str()) == 0;
}

void BM_ManagerOffer(benchmark::State& state) {
    XSetErrorHandler(IgnoreXError);
    setenv("DISPLAY", Server().name().c_str(), 1);
    const cl::Image image = Screenshot();
    const size_t size = cl::EncodeBmp(image).size();
    auto manager = std::make_shared<cl::Clipboard_Manager>();
    manager->run();
    manager->copyImage(image);
    for (auto _ : state)
        if (!ReadWithXclip(size)) {
            state.SkipWithError("xclip read failed");
            break;
        }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void BM_XclipOffer(benchmark::State& state) {
    kstest::TempDir dir;
    const auto bmp = cl::EncodeBmp(Screenshot());
    kstest::WriteFile(dir / "shot.bmp", std::string(bmp.begin(), bmp.end()));
    kstest::Process xclip({"env", "DISPLAY=" + Server().name(), "xclip", "-selection", "clipboard", "-quiet", "-i",
                           "-t", "image/bmp", dir / "shot.bmp"});
    // Ready once it serves; one that does not within a minute never will.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool serving = false;
    while (!(serving = ReadWithXclip(bmp.size())) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!serving)
        state.SkipWithError("xclip offered nothing within 60 s");  // the loop does not run
    for (auto _ : state)
        if (!ReadWithXclip(bmp.size())) {
            state.SkipWithError("xclip read failed");
            break;
        }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bmp.size()));
}

BENCHMARK(BM_ManagerOffer)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_XclipOffer)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

static ksbench::Ratio ratio("BM_ManagerOffer", "BM_XclipOffer");

}  // namespace
