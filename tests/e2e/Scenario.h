#pragma once

// The end-to-end scenario: a console node views and controls a sharing node of our own. Two
// Xvfb servers (one each: one shared display would share the clipboard), the test hub playing
// the hub's part of a direct-TLS channel set-up, and the two node programs; all inside the
// test program's private network namespace.

#include <json/value.h>
#include <signal.h>
#include <sys/stat.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tests/support/Eventually.h"
#include "tests/support/Loopback.h"
#include "tests/support/NetNamespace.h"
#include "tests/support/Process.h"
#include "tests/support/Slowdown.h"
#include "tests/support/ScreenPainter.h"
#include "tests/support/ScreenReader.h"
#include "tests/support/ScriptedHub.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestCA.h"
#include "tests/support/TestHub.h"
#include "tests/support/XServer.h"

namespace e2e {

using kstest::TestHub;

// The bound of every wait on the nodes: far above what a busy machine stalls them for.
constexpr int kWaitMs = 60000;
constexpr const char* kConsoleNid = "101";
constexpr const char* kSharerNid = "202";

inline Json::Value Object(std::initializer_list<std::pair<const char*, Json::Value>> members) {
    Json::Value v(Json::objectValue);
    for (const auto& m : members)
        v[m.first] = m.second;
    return v;
}

// The sharer's monitors: A 800x600 at (0, 0) and B 640x480 at (800, 0) of a 1440x600 screen.
inline std::vector<kstest::ScreenRect> SharerMonitors() {
    return {{0, 0, 800, 600}, {800, 0, 640, 480}};
}

// The scripted test hub with logins "console" (node 101) and "sharer" (node 202).
class ScriptedHub : public kstest::ScriptedHub {
public:
    explicit ScriptedHub(const kstest::TestCA& ca)
        : kstest::ScriptedHub(Options(ca), Nodes{kConsoleNid, kSharerNid, "sharer"}) {}

private:
    static TestHub::Options Options(const kstest::TestCA& ca) {
        TestHub::Options options;
        options.ca = &ca;
        return options;
    }
};

// One node program, on its display, with a data root of its own.
inline std::unique_ptr<kstest::Process> StartNode(const std::string& program, const kstest::XServer& x,
                                                  const std::string& dataRoot, uint16_t hubPort, int p2pPort,
                                                  const std::string& token,
                                                  const std::vector<std::string>& environment = {}) {
    mkdir(dataRoot.c_str(), 0700);
    std::vector<std::string> argv = x.Client(environment);
    argv.insert(argv.end(), {program, dataRoot, std::to_string(hubPort), std::to_string(p2pPort), token});
    return std::unique_ptr<kstest::Process>(new kstest::Process(argv));
}

// The lines of a program's output that tell of a fault even when it ended with status 0: the C++
// runtime's and glibc's last words, and the sanitizers' reports; "" when there is none.
inline std::string FaultLines(const std::string& output) {
    static const char* const kMarks[] = {"pure virtual",     "malloc():",
                                         "free():",          "double free",
                                         "terminate called", "AddressSanitizer",
                                         "LeakSanitizer",    "ThreadSanitizer",
                                         "MemorySanitizer",  "UndefinedBehaviorSanitizer",
                                         ": runtime error: "};
    std::string faults;
    size_t start = 0;
    while (start < output.size()) {
        size_t end = output.find('\n', start);
        if (end == std::string::npos)
            end = output.size();
        const std::string line = output.substr(start, end - start);
        for (const char* mark : kMarks)
            if (line.find(mark) != std::string::npos) {
                faults += line + "\n";
                break;
            }
        start = end + 1;
    }
    return faults;
}

// Ends the two nodes the way they end on their own: the console node at the end of its input,
// the sharing node on SIGTERM. Either may be null.
inline void EndNodes(kstest::Process* console, kstest::Process* sharer) {
    // Idle, each node ends within about a second, nearly all of it the second that a node waits
    // for the hub to stop a group's channels (this hub never does). A console whose session
    // reports its first window just as the end begins adopts and shows that window first, which
    // loads the GL driver and paints: up to 8.5 s at load 45, more at load 60. A sanitizer
    // build takes its factor longer.
    if (console) {
        console->CloseStdin();
        console->Wait(kstest::Scaled(kWaitMs));
    }
    if (sharer) {
        sharer->Signal(SIGTERM);
        sharer->Wait(kstest::Scaled(kWaitMs));
    }
}

}  // namespace e2e
