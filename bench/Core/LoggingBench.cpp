// Logging throughput into a file writer, and the cost of a line filtered out by level.
// The filtered line is written as the code writes its lines (ORV_LOGGER in a member function
// with a long signature) and reported as a ratio of CPU time to an empty call measured in the
// same run, on one thread and on eight at once.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>

#include "bench/support/Ratios.h"
#include "common/Core/Logging.h"

namespace logging = orvandel::Core::Logging;

namespace {

constexpr int kFileChannel = 40;
// ORV_LOGGER logs on channel 0; it is set to print info lines, so debug lines are dropped.
constexpr int kSiteChannel = 0;

struct Setup {
    Setup() {
        char path[] = "/tmp/ks-logbench-XXXXXX";
        int fd = mkstemp(path);
        if (fd >= 0)
            close(fd);
        file = path;
        writer.reset(logging::CreateFileWriter(file));
        logging::SetLevel(logging::kVerbose, kFileChannel);
        logging::AddWriter(writer.get(), kFileChannel);
        logging::SetLevel(logging::kInfo, kSiteChannel);
        logging::AddWriter(writer.get(), kSiteChannel);
    }
    ~Setup() { std::remove(file.c_str()); }
    std::string file;
    std::unique_ptr<logging::FileWriter> writer;
};

Setup& TheSetup() {
    static Setup setup;
    return setup;
}

}  // namespace

namespace orvandel {
namespace hubmodule {

// A log site as the hub has them: its signature is
// "void orvandel::hubmodule::Hub::Impl::on_read(boost::system::error_code, std::size_t)".
struct Hub {
    struct Impl {
        __attribute__((noinline)) void on_read(boost::system::error_code error, std::size_t bytes) {
            ORV_LOGGER(log);
            log.Debug("read %zu bytes: %s", bytes, error ? "failed" : "ok");
        }
        __attribute__((noinline)) void empty(boost::system::error_code error, std::size_t bytes) {
            benchmark::DoNotOptimize(error);
            benchmark::DoNotOptimize(bytes);
        }
    };
};

}  // namespace hubmodule
}  // namespace orvandel

namespace {

void BM_EmptyCall(benchmark::State& state) {
    orvandel::hubmodule::Hub::Impl impl;
    const boost::system::error_code ok;
    for (auto _ : state)
        impl.empty(ok, 42);
}
BENCHMARK(BM_EmptyCall)->Threads(1)->Threads(8);

void BM_FilteredLine(benchmark::State& state) {
    TheSetup();
    orvandel::hubmodule::Hub::Impl impl;
    const boost::system::error_code ok;
    for (auto _ : state)
        impl.on_read(ok, 42);
}
BENCHMARK(BM_FilteredLine)->Threads(1)->Threads(8);

void BM_FileLine(benchmark::State& state) {
    TheSetup();
    for (auto _ : state)
        logging::Logger("void orvandel::Bench::Run(int)", kFileChannel).Info("value %d of %s", 42, "lines");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FileLine)->Threads(1)->Threads(8)->UseRealTime();

// CPU time: with eight threads it is the processor time each line costs, whatever else the
// machine runs.
static ksbench::Ratio filteredRatio("BM_FilteredLine", "BM_EmptyCall", ksbench::Clock::kCpu);

}  // namespace
