#pragma once

// The threads of this process as /proc shows them, for tests that must know that a worker has
// reached a blocking wait before they act (there is no event to wait on inside a system call).

#include <dirent.h>
#include <sys/syscall.h>

#include <fstream>
#include <string>

namespace kstest {

// How many threads of this process sit in a system call that waits for input: read, recv,
// poll or select. A test takes the count, starts the work that will block, and waits (with
// Eventually) until the count has grown.
inline int ThreadsWaitingForInput() {
    const long waits[] = {SYS_read, SYS_recvfrom, SYS_recvmsg, SYS_ppoll, SYS_pselect6,
#ifdef SYS_poll
                          SYS_poll,
#endif
#ifdef SYS_select
                          SYS_select,
#endif
    };
    DIR* dir = opendir("/proc/self/task");
    if (!dir)
        return 0;
    int count = 0;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.')
            continue;
        long number = -1;
        std::ifstream(std::string("/proc/self/task/") + e->d_name + "/syscall") >> number;
        for (long w : waits)
            count += number == w;
    }
    closedir(dir);
    return count;
}

}  // namespace kstest
