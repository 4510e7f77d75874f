#pragma once

// Display numbers for the tests' X servers, chosen under a lock that every network namespace of
// the machine sees.
//
// Xvfb's own choice (-displayfd with no number) looks only at the abstract sockets of its own
// network namespace, and the tests run in a private one. Two suites run side by side on one
// machine, each in its namespace, then take the same numbers: the socket file in /tmp/.X11-unix
// is the later server's, and a client whose own server does not listen (yet, or any more) is
// connected through that file to the other suite's server, so one suite's windows show on the
// other's screen. A number is therefore taken only when no server of the machine listens on its
// socket file or has its lock file, and no other test or demo holds its lock
// (/tmp/.ks-display-N.lock, which the demo driver takes the same way). The lock goes with the
// object.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/Process.h"

namespace kstest {

class DisplayNumber {
public:
    static constexpr int kFirst = 20;
    static constexpr int kLast = 999;

    DisplayNumber() = default;
    ~DisplayNumber() { Release(); }
    DisplayNumber(const DisplayNumber&) = delete;
    DisplayNumber& operator=(const DisplayNumber&) = delete;

    // Takes the first free number from `from`; false when none is left.
    bool Reserve(int from = kFirst) {
        Release();
        for (int n = from; n <= kLast; ++n) {
            const int fd = open(("/tmp/.ks-display-" + std::to_string(n) + ".lock").c_str(),
                                O_RDWR | O_CREAT | O_CLOEXEC, 0666);
            if (fd < 0)
                continue;
            // Looked at only once held: the look connects to the server, and one of ours without
            // -noreset would reset when that connection ends.
            if (flock(fd, LOCK_EX | LOCK_NB) != 0 || InUse(n)) {
                close(fd);
                continue;
            }
            fd_ = fd;
            number_ = n;
            return true;
        }
        return false;
    }
    // Lets the number go and takes the next free one after it.
    bool Next() { return number_ >= 0 && Reserve(number_ + 1); }

    int number() const { return number_; }
    std::string name() const { return ":" + std::to_string(number_); }

private:
    // A server listens on the number's socket file (from whichever namespace), or has its lock
    // file. A socket file nobody listens on is what a server ended by a signal leaves: free.
    static bool InUse(int n) {
        const std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
        if (access(lock.c_str(), F_OK) == 0)
            return true;
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        snprintf(address.sun_path, sizeof(address.sun_path), "/tmp/.X11-unix/X%d", n);
        const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (s < 0)
            return true;
        const bool refused = connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 &&
                             (errno == ENOENT || errno == ECONNREFUSED);
        close(s);
        return !refused;
    }
    void Release() {
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
        number_ = -1;
    }

    int fd_ = -1;
    int number_ = -1;
};

// Xvfb with `options` (screen, listeners) on a number `display` reserves; the server once it is
// ready, or null when none started. A number another server takes between the check and the
// start makes Xvfb end: the next one is tried, ten at most.
inline std::unique_ptr<Process> StartXvfb(DisplayNumber& display, const std::vector<std::string>& options) {
    int attempts = 10;
    for (bool reserved = display.Reserve(); reserved && attempts-- > 0; reserved = display.Next()) {
        std::vector<std::string> argv = {"Xvfb", display.name(), "-displayfd", "1"};
        argv.insert(argv.end(), options.begin(), options.end());
        std::unique_ptr<Process> xvfb(new Process(argv, std::string(), "/dev/null"));
        std::string ready;
        if (xvfb->ReadLine(ready, 30000) && ready == std::to_string(display.number()))
            return xvfb;
    }
    return nullptr;
}

}  // namespace kstest
