// Shared main of the benchmark programs: runs them and prints the registered ratios, each with
// the load average of the machine when its benchmarks ran.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "bench/support/Ratios.h"
#include "common/Core/OwnedThreads.h"

namespace ksbench {
namespace {

// One registered Ratio. Both names are benchmark names without arguments; PrintTimeRatios adds the
// arguments of each run to them.
struct Pair {
    std::string subject;
    std::string reference;
    Clock clock;
};

// A function-local static is built on first use. Ratio objects at namespace scope register from
// other source files before main, in no fixed order between files, so a plain global here might
// not exist yet.
std::vector<Pair>& Pairs() {
    static std::vector<Pair> pairs;
    return pairs;
}

// Subject and reference of each SlopeRatio, held in a function-local static for the same reason as
// Pairs.
std::vector<std::pair<std::string, std::string>>& Slopes() {
    static std::vector<std::pair<std::string, std::string>> slopes;
    return slopes;
}

// The 1-minute load average, or -1 when it cannot be read.
double LoadAverage() {
    double load[1];
    return getloadavg(load, 1) == 1 ? load[0] : -1;
}

// Times per iteration, in the time unit the benchmark was declared with. The ratios divide them as
// they are, so both sides of a pair need the same unit.
struct Times {
    double real = 0;
    double cpu = 0;
    double load = 0;  // when the run ended
};

// Splits "subject/<size><rest>" into the size and the rest; false when name is not of that form.
bool SizeArgument(const std::string& name, const std::string& subject, double& size, std::string& rest) {
    // The length test comes first: it demands a slash and at least one character after the
    // subject, which keeps the index below in range.
    if (name.size() <= subject.size() + 1 || name.compare(0, subject.size(), subject) != 0 ||
        name[subject.size()] != '/')
        return false;
    const char* start = name.c_str() + subject.size() + 1;
    char* end = nullptr;
    size = std::strtod(start, &end);
    // The number must fill its whole argument. With subject "BM_X", "BM_X/4096/real_time" gives
    // size 4096 and rest "/real_time", while "BM_X/64k" is refused.
    if (end == start || (*end != '\0' && *end != '/'))
        return false;
    rest = end;
    return true;
}

// Collects times while the benchmarks run and prints the usual console table through its base
// class. PrintRatios is called once the run is over, because a reference may run after its
// subject.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter() : startLoad_(LoadAverage()) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs)
            failed_ = failed_ || run.error_occurred;
        // Aggregates such as mean and median are left out, as are failed runs. With repetitions a
        // name enters order_ once and its times are overwritten, so the last repetition counts.
        for (const auto& run : runs)
            if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
                if (!times_.count(run.benchmark_name()))
                    order_.push_back(run.benchmark_name());
                times_[run.benchmark_name()] = {run.GetAdjustedRealTime(), run.GetAdjustedCPUTime(),
                                                LoadAverage()};
            }
        ConsoleReporter::ReportRuns(runs);
    }

    void PrintRatios() const {
        // Nothing was measured, for instance because every run failed, so not even the load line
        // is printed.
        if (times_.empty())
            return;
        std::printf("\nLoad average (1 min) %.2f at the start, %.2f at the end, on %ld processors.\n",
                    startLoad_, LoadAverage(), sysconf(_SC_NPROCESSORS_ONLN));
        PrintTimeRatios();
        PrintSlopeRatios();
    }

private:
    void PrintTimeRatios() const {
        bool header = false;
        for (const Pair& pair : Pairs()) {
            for (const std::string& name : order_) {
                const Times& times = times_.at(name);
                // A prefix match alone is not enough: the test on args below keeps the subject
                // "BM_Draw" from taking in "BM_DrawImage".
                if (name.compare(0, pair.subject.size(), pair.subject) != 0)
                    continue;
                const std::string args = name.substr(pair.subject.size());
                if (!args.empty() && args[0] != '/')
                    continue;
                // "BM_DrawImage/real_time" leaves "/real_time", so the reference looked up is
                // "BM_PlainDrawImage/real_time". A reference that was filtered out or failed has
                // no entry, and the line is dropped silently.
                auto ref = times_.find(pair.reference + args);
                if (ref == times_.end())
                    continue;
                const bool cpu = pair.clock == Clock::kCpu;
                const double reference = cpu ? ref->second.cpu : ref->second.real;
                if (reference <= 0)
                    continue;
                // Printed with the first ratio found, so a run without a matching pair shows no
                // empty heading.
                if (!header) {
                    std::printf(
                        "\nRatios (time of ours / time of the reference, lower is better; the load "
                        "averages when each side finished):\n");
                    header = true;
                }
                std::printf("  %-50s / %-40s %8.2fx  %s  load %.2f / %.2f\n", name.c_str(),
                            (pair.reference + args).c_str(), (cpu ? times.cpu : times.real) / reference,
                            cpu ? "cpu " : "wall", times.load, ref->second.load);
            }
        }
    }

    // The runs of subject with a size argument, by the rest of their name, then by size.
    std::map<std::string, std::map<double, const Times*>> Sized(const std::string& subject) const {
        // The pointers refer to entries of times_. They stay valid while no entry is removed, and
        // the printing methods are const.
        std::map<std::string, std::map<double, const Times*>> sized;
        for (const auto& [name, times] : times_) {
            double size = 0;
            std::string rest;
            if (SizeArgument(name, subject, size, rest))
                sized[rest][size] = &times;
        }
        return sized;
    }

    void PrintSlopeRatios() const {
        bool header = false;
        for (const auto& [subject, reference] : Slopes()) {
            const auto ours = Sized(subject);
            const auto theirs = Sized(reference);
            for (const auto& [rest, bySize] : ours) {
                auto other = theirs.find(rest);
                if (other == theirs.end())
                    continue;
                // Walks neighbouring sizes in numeric order: sizes 1024, 4096 and 65536 give the
                // two steps 1024..4096 and 4096..65536.
                for (auto lo = bySize.begin(); lo != bySize.end(); ++lo) {
                    auto hi = std::next(lo);
                    if (hi == bySize.end())
                        break;
                    // Looking up a double by exact value works here because equal size texts are
                    // parsed by the same strtod call into equal values.
                    auto refLo = other->second.find(lo->first);
                    auto refHi = other->second.find(hi->first);
                    if (refLo == other->second.end() || refHi == other->second.end())
                        continue;
                    // Both sides grow over the same two sizes, so the size difference cancels out.
                    // Ours going from 10 to 40 and the reference from 12 to 32 gives 30 / 20 =
                    // 1.50x.
                    const double ourGrowth = hi->second->real - lo->second->real;
                    const double theirGrowth = refHi->second->real - refLo->second->real;
                    if (!header) {
                        std::printf(
                            "\nPer-byte ratios (growth of the time between two sizes, ours / the "
                            "reference's, lower is better):\n");
                        header = true;
                    }
                    char label[160];
                    std::snprintf(label, sizeof(label), "%s/%g..%g%s", subject.c_str(), lo->first, hi->first,
                                  rest.c_str());
                    char refLabel[160];
                    std::snprintf(refLabel, sizeof(refLabel), "%s/%g..%g%s", reference.c_str(), lo->first,
                                  hi->first, rest.c_str());
                    // Noise can make the larger size no slower. Dividing by zero or a negative
                    // growth would print a meaningless figure, so the step is named without one.
                    if (theirGrowth <= 0) {
                        std::printf("  %-50s / %-40s   (reference did not grow)\n", label, refLabel);
                        continue;
                    }
                    std::printf("  %-50s / %-40s %8.2fx  wall  load %.2f / %.2f\n", label, refLabel,
                                ourGrowth / theirGrowth, hi->second->load, refHi->second->load);
                }
            }
        }
    }

public:
    // Whether a benchmark ended with an error (a wait that timed out, say).
    bool Failed() const { return failed_; }

private:
    bool failed_ = false;
    double startLoad_;
    std::map<std::string, Times> times_;
    // The map sorts by name, so this list keeps the run order for printing. Each name here also
    // has an entry in times_, which the at() in PrintTimeRatios relies on.
    std::vector<std::string> order_;  // names in the order they ran
};

}  // namespace

Ratio::Ratio(std::string subject, std::string reference, Clock clock) {
    Pairs().push_back({std::move(subject), std::move(reference), clock});
}

SlopeRatio::SlopeRatio(std::string subject, std::string reference) {
    Slopes().emplace_back(std::move(subject), std::move(reference));
}

}  // namespace ksbench

int main(int argc, char** argv) {
    // Removes the flags the library knows from argv; what remains is reported as unrecognized and
    // ends the program.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    // Made just before the run, since its constructor takes the load average shown as the one at
    // the start.
    ksbench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    benchmark::Shutdown();
    // Threads whose owner ended on them end before the statics go.
    orvandel::Core::OwnedThreads::JoinHandedOver();
    // Checked last, so the ratios of the benchmarks that did succeed are still printed before the
    // exit code tells a calling script of the failure.
    if (reporter.Failed()) {
        std::fprintf(stderr, "a benchmark ended with an error (see above)\n");
        return 1;
    }
    return 0;
}
