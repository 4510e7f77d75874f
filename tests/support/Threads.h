#pragma once

// The threads of this process as /proc shows them, for tests that must know that a worker has
// reached a blocking wait before they act (there is no event to wait on inside a system call).

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/Eventually.h"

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

// The system call a thread of this process sits in, and its first argument; false while it
// runs or when there is no such thread.
inline bool SystemCallOf(const std::string& tid, long* number, long* first) {
    // "number arg1 ... " while in a system call, "running" or "-1 ..." otherwise.
    std::ifstream in("/proc/self/task/" + tid + "/syscall");
    std::string arg;
    if (!(in >> *number >> arg))
        return false;
    *first = std::strtol(arg.c_str(), nullptr, 16);
    return true;
}

inline bool Listed(const std::vector<long>& numbers, long number) {
    for (long n : numbers)
        if (n == number)
            return true;
    return false;
}

// The threads of this process.
inline size_t ThreadCount() {
    size_t count = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* e = readdir(dir))
            if (e->d_name[0] != '.')
                ++count;
        closedir(dir);
    }
    return count;
}

// The ids of this process's threads but the calling one, as /proc/self/task names them.
inline std::vector<std::string> OtherThreadIds() {
    const std::string self = std::to_string(static_cast<long>(syscall(SYS_gettid)));
    std::vector<std::string> ids;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* e = readdir(dir))
            if (e->d_name[0] != '.' && self != e->d_name)
                ids.push_back(e->d_name);
        closedir(dir);
    }
    return ids;
}

// The names of this process's threads ("?" for a nameless one), all of them or all but the
// calling one and those listed in leftOut (ids), for a failure message or a report.
inline std::string ThreadNames(bool othersOnly = false, const std::vector<std::string>& leftOut = {}) {
    const std::string self = std::to_string(static_cast<long>(syscall(SYS_gettid)));
    std::string names;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* e = readdir(dir)) {
            if (e->d_name[0] == '.' || (othersOnly && self == e->d_name) ||
                std::find(leftOut.begin(), leftOut.end(), e->d_name) != leftOut.end())
                continue;
            std::string name;
            std::ifstream(std::string("/proc/self/task/") + e->d_name + "/comm") >> name;
            names += (names.empty() ? "" : " ") + (name.empty() ? std::string("?") : name);
        }
        closedir(dir);
    }
    return names;
}

// True once the process has `expected` threads again, within the shared bound. A thread that
// was joined may still be listed for a moment: the kernel wakes the joiner when the ended
// thread lets go of its memory, and takes it off the process's list only after that (about
// one join in ten thousand shows it on a loaded machine). A thread really left behind still
// fails.
inline bool ThreadCountBecomes(size_t expected) {
    return Eventually([expected] { return ThreadCount() == expected; });
}

// The calling thread's id, as /proc/self/task names it.
inline long ThreadId() {
    return static_cast<long>(syscall(SYS_gettid));
}

// The system call that waits on a lock, a condition or a semaphore.
inline std::vector<long> LockWaits() {
    return {SYS_futex};
}

// Whether the thread tid of this process sits in one of the system calls numbers.
inline bool ThreadWaitsIn(long tid, const std::vector<long>& numbers) {
    long number = -1, first = 0;
    return SystemCallOf(std::to_string(tid), &number, &first) && Listed(numbers, number);
}

// Whether a thread of this process other than the calling one sits in one of the system calls
// numbers; with fd not negative, only when the call's first argument is that descriptor.
inline bool OtherThreadWaitsIn(const std::vector<long>& numbers, long fd = -1) {
    const std::string self = std::to_string(ThreadId());
    DIR* dir = opendir("/proc/self/task");
    if (!dir)
        return false;
    bool found = false;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.' || self == e->d_name)
            continue;
        long number = -1, first = 0;
        found = found || (SystemCallOf(e->d_name, &number, &first) && Listed(numbers, number) &&
                          (fd < 0 || first == fd));
    }
    closedir(dir);
    return found;
}

}  // namespace kstest
