#pragma once

// What the two node programs of the end-to-end tests share: their output lines and their own
// data root and settings.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/Core/Logging.h"
#include "common/Platform/Platform.h"
#include "common/Settings/Settings.h"
#include "tests/support/Eventually.h"
#include "tests/support/Threads.h"

namespace e2e {

// One line on standard output, whole, from any thread.
inline void Line(const std::string& text) {
    static std::mutex lock;
    std::lock_guard<std::mutex> guard(lock);
    std::fputs((text + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// The node's own data root and its settings: the hub on localhost at hub_port, peer listeners
// from p2p_port, no port mapping. The log goes to "node.log" in the data root, debug lines
// included.
inline void Configure(const char* dataRoot, const char* hubPort, const char* p2pPort) {
    setenv("KS_DATA_ROOT", dataRoot, 1);
    orvandel::Core::Logging::AddWriter(
        orvandel::Core::Logging::CreateFileWriter(std::string(dataRoot) + "/node.log"), 0);
    orvandel::Core::Logging::SetLevel(orvandel::Core::Logging::kDebug, 0);
    const bool root = orvandel::Platform::IsRoot();
    orvandel::Settings::Global::Set("server_host", "localhost", root);
    orvandel::Settings::Global::Set("hub_port", hubPort, root);
    orvandel::Settings::Global::Set("p2p_port", p2pPort, root);
    orvandel::Settings::Global::Set("upnp_flags", "0", root);
}

// Called first thing in main: when the process exits, once the objects it made (process-wide
// ones included) have been destroyed, one line "threads-left none" or "threads-left NAME ...".
// A thread that ends by itself once its last user is gone is waited for, at most 10 s.
inline void ReportThreadsLeftAtExit() {
    // ThreadSanitizer starts a background thread of its own with a program's first thread and
    // keeps it to the end: made here, it is known and left out of the report.
    static std::vector<std::string> sanitizers;
#if defined(__SANITIZE_THREAD__)
    std::thread([] {}).join();
    kstest::ThreadCountBecomes(2);
    sanitizers = kstest::OtherThreadIds();
#endif
    std::atexit([] {
        const auto left = [] { return kstest::ThreadNames(true, sanitizers); };
        kstest::Eventually([&] { return left().empty(); }, 10000);
        const std::string names = left();
        Line("threads-left " + (names.empty() ? std::string("none") : names));
    });
}

}  // namespace e2e
