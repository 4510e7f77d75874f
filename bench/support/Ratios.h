#pragma once

#include <string>

namespace ksbench {

// Which time of a run a ratio compares.
enum class Clock {
    kReal,  // wall time per iteration (the manual time of benchmarks that set it)
    kCpu,   // CPU time per iteration, summed over the benchmark's threads
};

// Reports, after the run, the time of every benchmark whose name starts with `subject` as a
// ratio to the benchmark of `reference` with the same arguments (the text after the name).
// Register at namespace scope: static ksbench::Ratio r("BM_Ours", "BM_Plain");
struct Ratio {
    Ratio(std::string subject, std::string reference, Clock clock = Clock::kReal);
};

// For benchmarks whose first argument is a size (BM_Ours/<size>/...), reports the ratio of the
// slopes: the growth of the time from one size to the next, divided by the growth of the size,
// ours over the reference's. A cost paid once per run (start-up, connection set-up and close)
// drops out of it, so it compares the per-byte rates.
struct SlopeRatio {
    SlopeRatio(std::string subject, std::string reference);
};

}  // namespace ksbench
