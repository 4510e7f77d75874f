// Logging throughput into a file writer, and the cost of a line filtered out by level.
// The filtered figure is reported as a ratio to an empty call measured in the same run.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "bench/support/Ratios.h"
#include "common/Core/Logging.h"

namespace logging = orvandel::Core::Logging;

namespace {

constexpr int kFileChannel = 40;
constexpr int kFilteredChannel = 41;

struct Setup {
    Setup() {
        char path[] = "/tmp/ks-logbench-XXXXXX";
        int fd = mkstemp(path);
        if (fd >= 0)
            close(fd);
        file = path;
        writer.reset(logging::CreateFileWriter(file));
        logging::SetLevel(5, kFileChannel);
        logging::AddWriter(writer.get(), kFileChannel);
        logging::SetLevel(3, kFilteredChannel);
        logging::AddWriter(writer.get(), kFilteredChannel);
    }
    ~Setup() { std::remove(file.c_str()); }
    std::string file;
    std::unique_ptr<logging::FileWriter> writer;
};

Setup& TheSetup() {
    static Setup setup;
    return setup;
}

__attribute__((noinline)) void EmptyCall(int v) { benchmark::DoNotOptimize(v); }

void BM_EmptyCall(benchmark::State& state) {
    for (auto _ : state)
        EmptyCall(1);
}
BENCHMARK(BM_EmptyCall);

void BM_FilteredLine(benchmark::State& state) {
    TheSetup();
    for (auto _ : state)
        logging::Logger("void orvandel::Bench::Run(int)", kFilteredChannel).Debug("value %d", 1);
}
BENCHMARK(BM_FilteredLine);

void BM_FileLine(benchmark::State& state) {
    TheSetup();
    for (auto _ : state)
        logging::Logger("void orvandel::Bench::Run(int)", kFileChannel).Info("value %d of %s", 42, "lines");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FileLine)->Threads(1)->Threads(8)->UseRealTime();

static ksbench::Ratio filteredRatio("BM_FilteredLine", "BM_EmptyCall");

}  // namespace
