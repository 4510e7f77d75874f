/*
 * Starts a child program and turns its output into log entries that a test can wait for. The
 * constructor connects the child's standard output to a pipe, and a background thread splits what
 * arrives into lines for the shared log, which LineAfter searches. Wait reaps the child and keeps
 * its status; Stop builds on Wait, and the destructor runs Stop before joining the reader.
 */
#pragma once
// A counterpart program started by a test: its standard output is read line by line into an
// event log; it is stopped (SIGTERM, then SIGKILL) when the object goes.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/quic/QuicFixtures.h"

extern char** environ;

namespace kstest {

class Process {
public:
    explicit Process(const std::vector<std::string>& argv) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The duplicate on descriptor 1 loses close-on-exec, so the child keeps it while the
        // original pipe ends close at exec.
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (!std::getenv("KS_TEST_VERBOSE"))
            posix_spawn_file_actions_adddup2(&actions, devnull, 2);
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(devnull);
        // The parent must drop its write end, or the reader would never see end of file, even
        // after the child exits.
        close(fds[1]);
        int fd = fds[0];
        reader_ = std::thread([this, fd] {
            std::string pending;
            char buf[4096];
            ssize_t n;
            while ((n = read(fd, buf, sizeof buf)) > 0) {
                pending.append(buf, size_t(n));
                size_t nl;
                // A read may end mid-line: "ab\ncd" logs "ab" and keeps "cd" until its newline
                // arrives.
                while ((nl = pending.find('\n')) != std::string::npos) {
                    log.Add(pending.substr(0, nl));
                    pending.erase(0, nl + 1);
                }
            }
            close(fd);
            log.Add("<eof>");
        });
    }

    ~Process() {
        // Ending the child first closes its end of the pipe, which lets the reader's loop finish
        // and the join return.
        Stop();
        if (reader_.joinable())
            reader_.join();
    }

    bool Started() const { return pid_ > 0; }

    // Exit status, waiting at most ms; -1 when it did not end in time.
    int Wait(int ms = 10000) {
        // A reaped child cannot be waited for again, so later calls answer from the stored status.
        if (exited_)
            return status_;
        if (!Eventually(
                [&] {
                    int st;
                    if (waitpid(pid_, &st, WNOHANG) == pid_) {
                        exited_ = true;
                        // Death by signal maps to 128 plus its number, as in shells: SIGTERM (15)
                        // gives 143.
                        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                    }
                    return exited_;
                },
                ms))
            return -1;
        return status_;
    }

    void Stop() {
        // After reaping, the pid may belong to another process, so it must not be signalled.
        if (pid_ <= 0 || exited_)
            return;
        kill(pid_, SIGTERM);
        if (Wait(3000) < 0) {
            kill(pid_, SIGKILL);
            Wait(3000);
        }
    }

    // The rest of the first output line that starts with prefix, or "" after the time-out.
    std::string LineAfter(const std::string& prefix, int ms = 10000) {
        std::string found;
        log.WaitFor(
            [&](const std::vector<std::string>& lines) {
                for (const std::string& l : lines)
                    if (l.compare(0, prefix.size(), prefix) == 0) {
                        found = l.substr(prefix.size());
                        return true;
                    }
                return false;
            },
            ms);
        return found;
    }

    EventLog log;

private:
    pid_t pid_ = -1;
    bool exited_ = false;
    int status_ = -1;
    std::thread reader_;
};

}  // namespace kstest
