#pragma once

// Network namespaces for tests. A test program that includes this header runs in a private
// network namespace of its own, entered before main (so before any thread starts) with only
// "lo" up. Further namespaces are held open by child processes and go away with them, together
// with every interface made inside them.

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/Process.h"

namespace kstest {

// True when the program runs in its own network namespace with "lo" up.
inline bool PrivateNetwork() {
    static const bool entered = [] {
        if (unshare(CLONE_NEWNET) != 0)
            return false;
        const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (s < 0)
            return false;
        ifreq request{};
        snprintf(request.ifr_name, sizeof(request.ifr_name), "lo");
        bool up = ioctl(s, SIOCGIFFLAGS, &request) == 0;
        request.ifr_flags |= IFF_UP;
        up = up && ioctl(s, SIOCSIFFLAGS, &request) == 0;
        close(s);
        return up;
    }();
    return entered;
}

// Entered during static initialisation, while the program has no other thread: a namespace
// change applies to the calling thread only, and later threads inherit it from their starter.
[[maybe_unused]] static const bool kPrivateNetworkAtStart = PrivateNetwork();

// Runs a command to its end; its exit status (output in *output when given).
inline int Run(const std::vector<std::string>& argv, std::string* output = nullptr) {
    Process p(argv);
    const int status = p.Wait(20000);
    if (output)
        *output = p.Output();
    return status;
}

// Runs the commands in order; the text of the first that fails ("" when all succeed).
inline std::string RunAll(const std::vector<std::vector<std::string>>& commands) {
    for (const auto& argv : commands) {
        std::string output;
        if (Run(argv, &output) != 0) {
            std::string line;
            for (const auto& a : argv)
                line += a + " ";
            return line + ": " + output;
        }
    }
    return std::string();
}

// A second network namespace, alive while its holder process runs.
class Namespace {
public:
    Namespace() : holder_({"unshare", "-n", "sh", "-c", "echo $$; exec sleep 100000"}) {
        std::string line;
        if (holder_.ReadLine(line, 10000))
            pid_ = line;
    }
    bool Ok() const { return !pid_.empty(); }
    const std::string& Pid() const { return pid_; }
    // The command run inside the namespace.
    std::vector<std::string> In(std::vector<std::string> argv) const {
        argv.insert(argv.begin(), {"nsenter", "-t", pid_, "-n"});
        return argv;
    }
    // Runs f on a thread of its own inside the namespace and waits for it; sockets that f makes
    // stay in the namespace whichever thread uses them later. False (f not run) when the
    // namespace could not be entered.
    bool Call(const std::function<void()>& f) const {
        bool entered = false;
        std::thread([&] {
            const int fd = open(("/proc/" + pid_ + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
            entered = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
            if (fd >= 0)
                close(fd);
            if (entered)
                f();
        }).join();
        return entered;
    }

private:
    Process holder_;
    std::string pid_;
};

}  // namespace kstest
