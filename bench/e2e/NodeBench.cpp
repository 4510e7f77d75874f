/*
 * Gives the benchmarks their measuring helpers and the setup around a measurement. Displays
 * prepares the process and the screens, Ready turns a rig that is not up into a skipped benchmark,
 * and WithSession brings up a hub and two nodes, hands them to the caller's function and ends
 * them. The CPU figures are running totals, so a caller takes the difference of two readings.
 */
#include "bench/e2e/NodeBench.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>

#include "tests/e2e/Scenario.h"

namespace nodebench {

// Text that does not start with a number reads as 0 and so gives the fallback, as do "0" and "-5".
int EnvInt(const char* name, int fallback) {
    const char* text = std::getenv(name);
    const int value = text ? std::atoi(text) : 0;
    return value > 0 ? value : fallback;
}

// Takes a copy, so sorting leaves the caller's order alone. For 4, 1, 2, 3 the middle index is 2
// and the result is (2 + 3) / 2 = 2.5.
double Median(std::vector<double> values) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

bool ReadStat(const std::string& path, std::string& name, double& ms) {
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The name may itself hold spaces and parentheses, so it ends at the last ")": "12 (a) b) S"
    // gives "a) b".
    const size_t open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open)
        return false;
    name = text.substr(open + 1, close - open - 1);
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // Counting starts at 3 because the pid and the name are already behind; fields 14 and 15 are
    // the user and system time in clock ticks.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14)
            utime = std::strtoull(field.c_str(), nullptr, 10);
        if (i == 15)
            stime = std::strtoull(field.c_str(), nullptr, 10);
    }
    ms = double(utime + stime) * 1000.0 / double(sysconf(_SC_CLK_TCK));
    return true;
}

double CpuMs(pid_t pid) {
    std::string name;
    double ms = 0;
    return ReadStat("/proc/" + std::to_string(pid) + "/stat", name, ms) ? ms : 0;
}

double RssMb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, 6, "VmRSS:") == 0)
            return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
    return 0;
}

double ThreadCpuMs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1000 + double(t.tv_nsec) / 1e6;
}

Displays::Displays(const std::string& viewerScreen) : viewerX(viewerScreen) {
    // Writing to a pipe whose reader has gone then fails with an error instead of ending the
    // benchmark process.
    signal(SIGPIPE, SIG_IGN);
    setenv("KS_DATA_ROOT", dir.str().c_str(), 1);
    if (!kstest::PrivateNetwork() || !sharerX.ok() || !viewerX.ok()) {
        why = "no private network or X display";
        return;
    }
    ca.Trust(dir / "trusted-ca.pem");
}

bool Ready(benchmark::State& state, const Displays& rig) {
    if (!rig.ok)
        state.SkipWithError(rig.why.c_str());
    return rig.ok;
}

void AskFor(kstest::Process& console, int fps, int encoding, int quality) {
    console.Write("options " + std::to_string(fps) + " " + std::to_string(encoding) + " " +
                  std::to_string(quality) + "\n");
}

bool WithSession(Displays& rig, const std::string& label, const std::string& sharingNode,
                 const std::string& consoleNode, const std::string& dirPrefix,
                 const std::function<void(kstest::Process& console, kstest::Process& sharer)>& use) {
    // Declared before the nodes, so it is destroyed after their handles.
    e2e::ScriptedHub hub(rig.ca);
    const int sharerPort = kstest::FreeTcpPort();
    auto sharer = e2e::StartNode(sharingNode, rig.sharerX, rig.dir / (dirPrefix + "sharer"), hub.Port(),
                                 sharerPort, "sharer");
    auto console = e2e::StartNode(consoleNode, rig.viewerX, rig.dir / (dirPrefix + "console"), hub.Port(),
                                  kstest::FreeTcpPort(), "console");
    std::string why;
    bool used = false;
    // Both logins and the sharer's open port come first, since the steps below announce that port
    // and send the console to it.
    if (sharer->WaitForOutput("login ok", e2e::kWaitMs) && console->WaitForOutput("login ok", e2e::kWaitMs) &&
        kstest::WaitForPort("127.0.0.1", sharerPort)) {
        hub.AnnounceSharer(sharerPort);
        console->Write(std::string("connect req-1 7 ") + e2e::kSharerNid + "\n");
        if (!hub.Join(1, "501", sharerPort, &why).empty() &&
            console->WaitForLineStart("shown ", nullptr, e2e::kWaitMs)) {
            // Runs on the calling thread while both nodes are up; the references must not be kept
            // after it returns.
            use(*console, *sharer);
            used = true;
        } else {
            std::fprintf(stderr, "%s: no session: %s\n%s\n", label.c_str(), why.c_str(),
                         console->Output().c_str());
        }
    } else {
        std::fprintf(stderr, "%s: no login\n", label.c_str());
    }
    e2e::EndNodes(console.get(), sharer.get());
    return used;
}

}  // namespace nodebench
