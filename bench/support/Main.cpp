// Shared main of the benchmark programs: runs them and prints the registered ratios.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "bench/support/Ratios.h"

namespace ksbench {
namespace {

std::vector<std::pair<std::string, std::string>>& Pairs() {
    static std::vector<std::pair<std::string, std::string>> pairs;
    return pairs;
}

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs)
            if (run.run_type == Run::RT_Iteration)
                times_[run.benchmark_name()] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    void PrintRatios() const {
        bool header = false;
        for (const auto& [subject, reference] : Pairs()) {
            for (const auto& [name, time] : times_) {
                if (name.compare(0, subject.size(), subject) != 0)
                    continue;
                const std::string args = name.substr(subject.size());
                if (!args.empty() && args[0] != '/')
                    continue;
                auto ref = times_.find(reference + args);
                if (ref == times_.end() || ref->second <= 0)
                    continue;
                if (!header) {
                    std::printf("\nRatios (time of ours / time of the reference, lower is better):\n");
                    header = true;
                }
                std::printf("  %-50s / %-40s %8.2fx\n", name.c_str(), (reference + args).c_str(),
                            time / ref->second);
            }
        }
    }

private:
    std::map<std::string, double> times_;
};

}  // namespace

Ratio::Ratio(std::string subject, std::string reference) {
    Pairs().emplace_back(std::move(subject), std::move(reference));
}

}  // namespace ksbench

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    ksbench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    benchmark::Shutdown();
    return 0;
}
