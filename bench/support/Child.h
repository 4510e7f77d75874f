#pragma once

// Counterpart programs of the benchmarks: a child whose standard input is a pipe we keep (its
// end ends the child) and whose standard output is read until it says "ready".

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace ksbench {

// This program's own path, to start it again as the far end of a benchmark.
inline std::string SelfPath() {
    char self[4096];
    const ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
    self[len > 0 ? len : 0] = 0;
    return self;
}

struct Child {
    // A child that has not said "ready" by then, or not ended by then when waited for, never
    // will: a busy machine starts a program within seconds.
    static constexpr int kReadyMs = 60000;
    // After SIGTERM; then SIGKILL.
    static constexpr int kTermMs = 10000;

    pid_t pid = -1;
    int in = -1;

    // Starts argv[0] with our environment and `env` added. With waitReady, reads the child's
    // standard output until the word "ready", its end or kReadyMs. Its standard error goes to
    // /dev/null unless keepStderr (the example programs log there even when asked to be quiet).
    // False when it did not start, or with waitReady did not say "ready" (it may still run:
    // Stop ends it).
    bool Start(const std::vector<std::string>& argv, const std::vector<std::string>& env, bool waitReady,
               bool keepStderr = false) {
        int toChild[2], fromChild[2];
        if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0)
            return false;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, toChild[0], 0);
        posix_spawn_file_actions_adddup2(&fa, fromChild[1], 1);
        if (!keepStderr)
            posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        std::vector<char*> args, envp;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        for (char** e = environ; *e; ++e)
            envp.push_back(*e);
        for (const std::string& e : env)
            envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        const int rv = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), envp.data());
        posix_spawn_file_actions_destroy(&fa);
        close(toChild[0]);
        close(fromChild[1]);
        in = toChild[1];
        bool ready = !waitReady;
        if (rv == 0 && waitReady) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReadyMs);
            std::string out;
            char buf[256];
            while (out.find("ready") == std::string::npos) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                      deadline - std::chrono::steady_clock::now())
                                      .count();
                pollfd p = {fromChild[0], POLLIN, 0};
                if (left <= 0 || poll(&p, 1, static_cast<int>(left)) == 0)
                    break;
                const ssize_t n = read(fromChild[0], buf, sizeof buf);
                if (n == 0 || (n < 0 && errno != EINTR))
                    break;
                if (n > 0)
                    out.append(buf, size_t(n));
            }
            ready = out.find("ready") != std::string::npos;
            if (!ready)
                std::fprintf(stderr, "%s did not say \"ready\" within %d s\n", args[0], kReadyMs / 1000);
        }
        close(fromChild[0]);
        return rv == 0 && ready;
    }
    // Waits at most timeoutMs for the child's end; true, with its wait status in *status, when
    // it ended.
    bool Wait(int timeoutMs, int* status) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        // The descriptor of the child wakes the wait the moment it ends (the benchmarks time
        // example programs to their end); without one, short sleeps.
        const int fd = pid > 0 ? static_cast<int>(syscall(SYS_pidfd_open, pid, 0)) : -1;
        for (;;) {
            int st = 0;
            const pid_t got = pid > 0 ? waitpid(pid, &st, WNOHANG) : -1;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now())
                                  .count();
            if (got == pid || got < 0 || left <= 0) {
                if (fd >= 0)
                    close(fd);
                if (got == 0)
                    return false;  // still runs
                pid = -1;          // reaped, or no child of ours any more
                *status = st;
                return got > 0;
            }
            if (fd >= 0) {
                pollfd p = {fd, POLLIN, 0};
                poll(&p, 1, static_cast<int>(left));
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        }
    }
    // Ends the child: its input first, then SIGTERM, then SIGKILL.
    void Stop() {
        if (in >= 0)
            close(in);
        in = -1;
        if (pid > 0) {
            kill(pid, SIGTERM);
            int st;
            if (!Wait(kTermMs, &st) && pid > 0) {
                kill(pid, SIGKILL);
                waitpid(pid, &st, 0);  // a killed child is reaped at once
                pid = -1;
            }
        }
    }
};

// In the child: says "ready" and serves (on other threads) until its standard input ends.
[[noreturn]] inline void ServeUntilInputEnds() {
    std::printf("ready\n");
    std::fflush(stdout);
    char c;
    while (read(0, &c, 1) > 0) {
    }
    _exit(0);
}

}  // namespace ksbench
