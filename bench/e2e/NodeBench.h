#pragma once

// What the end-to-end benchmarks of our nodes share: settings from the environment, medians,
// the CPU time and resident memory of processes from /proc, the displays and data root of a run,
// and a session of a build's two nodes through a hub of their own.

#include <sys/types.h>

#include <benchmark/benchmark.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/Process.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestCA.h"
#include "tests/support/XServer.h"

namespace nodebench {

// The environment variable as a positive whole number; fallback when it is not set or not
// positive.
int EnvInt(const char* name, int fallback);

// The middle one of the values (of an even count, the mean of the two in the middle); 0 for
// none.
double Median(std::vector<double> values);

// The median of a figure over the samples that have their ok set.
template <class Sample>
double MedianOfOk(const std::vector<Sample>& samples, double Sample::*figure) {
    std::vector<double> values;
    for (const Sample& s : samples)
        if (s.ok)
            values.push_back(s.*figure);
    return Median(std::move(values));
}

// The name (comm) and user plus system CPU time in ms of a /proc stat file; false when it
// cannot be read.
bool ReadStat(const std::string& path, std::string& name, double& ms);
// User and system CPU time of a process in ms; 0 when it cannot be read.
double CpuMs(pid_t pid);
// Resident memory of a process in MB.
double RssMb(pid_t pid);
// The calling thread's CPU time in ms.
double ThreadCpuMs();

// For the whole run: SIGPIPE ignored, a data root of its own (KS_DATA_ROOT) with a test CA
// trusted in it, the sharer's 1920x1080 display and the viewer's, inside a private network.
// A benchmark's rig adds its own parts and sets ok once all are up; why tells what is missing.
struct Displays {
    explicit Displays(const std::string& viewerScreen);
    kstest::TempDir dir;
    kstest::TestCA ca;
    kstest::XServer sharerX{"1920x1080x24"};
    kstest::XServer viewerX;
    bool ok = false;
    std::string why;  // empty while all went well
};

// Whether the rig is up; when not, the benchmark is skipped with why.
bool Ready(benchmark::State& state, const Displays& rig);

// Asks the console's session for the frame rate, encoding and quality.
void AskFor(kstest::Process& console, int fps, int encoding, int quality);

// Starts a build's two nodes with a hub of their own (each session starts from the login), the
// sharer on the sharer's display and the console on the viewer's, their data roots below the
// run's named with dirPrefix; connects the console to the sharer and, once the picture is shown,
// runs use(console, sharer); the nodes end after it. What failed goes to standard error under
// the label; false when there was no session (use did not run).
bool WithSession(Displays& rig, const std::string& label, const std::string& sharingNode,
                 const std::string& consoleNode, const std::string& dirPrefix,
                 const std::function<void(kstest::Process& console, kstest::Process& sharer)>& use);

}  // namespace nodebench
