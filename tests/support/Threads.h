#pragma once

// The threads of this process as /proc shows them, for tests that must know that a worker has
// reached a blocking wait before they act (there is no event to wait on inside a system call).

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace kstest {

// The system calls that wait for input on a descriptor.
inline std::vector<long> InputWaits() {
    return {SYS_read, SYS_recvfrom, SYS_recvmsg, SYS_ppoll, SYS_pselect6,
#ifdef SYS_poll
            SYS_poll,
#endif
#ifdef SYS_select
            SYS_select,
#endif
    };
}

// Whether a thread of this process other than the calling one sits in one of the system calls
// numbers; with fd not negative, only when the call's first argument is that descriptor.
inline bool OtherThreadWaitsIn(const std::vector<long>& numbers, long fd = -1) {
    const std::string self = std::to_string(static_cast<long>(syscall(SYS_gettid)));
    DIR* dir = opendir("/proc/self/task");
    if (!dir)
        return false;
    bool found = false;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.' || self == e->d_name)
            continue;
        // "number arg1 ... " while in a system call, "running" or "-1 ..." otherwise.
        std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/syscall");
        long number = -1;
        std::string first;
        if (!(in >> number >> first))
            continue;
        bool listed = false;
        for (long n : numbers)
            listed = listed || n == number;
        found = found || (listed && (fd < 0 || std::strtol(first.c_str(), nullptr, 16) == fd));
    }
    closedir(dir);
    return found;
}

}  // namespace kstest
