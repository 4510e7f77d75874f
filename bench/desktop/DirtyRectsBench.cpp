// The changed-region search on two identical frames against one memcmp of the same two frames
// in the same run: the search must not cost much more than reading both frames once. Also the
// time when a single pixel differs.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "bench/support/Ratios.h"
#include "desktop/FrameProcessor.h"

namespace {

namespace sc = TQ::Screen_Capture;

struct Frames {
    int width, height;
    std::vector<unsigned char> a, b;
    Frames(int w, int h) : width(w), height(h), a(static_cast<size_t>(w) * h * 4), b() {
        for (size_t i = 0; i < a.size(); ++i)
            a[i] = static_cast<unsigned char>(i * 131 + 17);
        b = a;
    }
    sc::Image View(const std::vector<unsigned char>& pixels) const {
        return sc::CreateImage({0, 0, width, height}, width * 4, pixels.data());
    }
};

void Sizes(benchmark::internal::Benchmark* b) {
    b->Args({1920, 1080})->Args({3840, 2160});
}

void BM_DirtyRectsIdentical(benchmark::State& state) {
    const Frames f(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    for (auto _ : state)
        benchmark::DoNotOptimize(sc::ComputeDirtyRects(f.View(f.a), f.View(f.b)));
}
BENCHMARK(BM_DirtyRectsIdentical)->Apply(Sizes);

void BM_Memcmp(benchmark::State& state) {
    const Frames f(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    for (auto _ : state)
        benchmark::DoNotOptimize(memcmp(f.a.data(), f.b.data(), f.a.size()));
}
BENCHMARK(BM_Memcmp)->Apply(Sizes);

// One pixel in the middle differs: its tile is skipped after the first difference.
void BM_DirtyRectsOnePixel(benchmark::State& state) {
    Frames f(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    f.b[(static_cast<size_t>(f.height / 2) * f.width + f.width / 2) * 4] ^= 1;
    for (auto _ : state)
        benchmark::DoNotOptimize(sc::ComputeDirtyRects(f.View(f.a), f.View(f.b)));
}
BENCHMARK(BM_DirtyRectsOnePixel)->Apply(Sizes);

static ksbench::Ratio identical("BM_DirtyRectsIdentical", "BM_Memcmp");
static ksbench::Ratio onePixel("BM_DirtyRectsOnePixel", "BM_Memcmp");

}  // namespace
