#pragma once

// What the two node programs of the end-to-end tests share: their output lines and their own
// data root and settings.

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "common/Core/Logging.h"
#include "common/Platform/Platform.h"
#include "common/Settings/Settings.h"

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

// The names of this process's threads but the calling one.
inline std::string OtherThreads() {
    const std::string self = std::to_string(static_cast<long>(syscall(SYS_gettid)));
    std::string names;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* e = readdir(dir)) {
            if (e->d_name[0] == '.' || self == e->d_name)
                continue;
            std::string name;
            std::ifstream(std::string("/proc/self/task/") + e->d_name + "/comm") >> name;
            names += (names.empty() ? "" : " ") + (name.empty() ? std::string("?") : name);
        }
        closedir(dir);
    }
    return names;
}

// Called first thing in main: when the process exits, once the objects it made (process-wide
// ones included) have been destroyed, one line "threads-left none" or "threads-left NAME ...".
// A thread that ends by itself once its last user is gone is waited for, at most 10 s.
inline void ReportThreadsLeftAtExit() {
    std::atexit([] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        std::string left = OtherThreads();
        while (!left.empty() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            left = OtherThreads();
        }
        Line("threads-left " + (left.empty() ? std::string("none") : left));
    });
}

}  // namespace e2e
