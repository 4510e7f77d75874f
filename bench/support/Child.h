#pragma once

// Counterpart programs of the benchmarks: a child whose standard input is a pipe we keep (its
// end ends the child) and whose standard output is read until it says "ready".

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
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
    pid_t pid = -1;
    int in = -1;

    // Starts argv[0] with our environment and `env` added. With waitReady, reads the child's
    // standard output until the word "ready" or its end. Its standard error goes to /dev/null
    // unless keepStderr (the example programs log there even when asked to be quiet). False
    // when it did not start, or with waitReady did not say "ready".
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
            std::string out;
            char buf[256];
            ssize_t n;
            while (out.find("ready") == std::string::npos && (n = read(fromChild[0], buf, sizeof buf)) > 0)
                out.append(buf, size_t(n));
            ready = out.find("ready") != std::string::npos;
        }
        close(fromChild[0]);
        return rv == 0 && ready;
    }
    int Wait() {
        int st = 0;
        waitpid(pid, &st, 0);
        pid = -1;
        return st;
    }
    void Stop() {
        if (in >= 0)
            close(in);
        in = -1;
        if (pid > 0) {
            kill(pid, SIGTERM);
            Wait();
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
