#pragma once

// A child process for tests (openssl s_server, proxies, the Socket.IO test server...): its
// standard output and error come back through one pipe (or its standard error goes to a file),
// its standard input is a pipe of ours. Stopped with SIGTERM (then SIGKILL) when the object
// goes away, and killed with the test process should that die first.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace kstest {

// The default bound on a wait for a child: a program that starts on a machine busy with other
// builds and tests can take well over ten seconds before it prints its first line.
constexpr int kProcessWaitMs = 120000;

class Process {
public:
    // Starts argv[0] (searched in PATH) in the working directory dir (empty: ours); its standard
    // error is appended to errorFile (empty: mixed into the output).
    explicit Process(const std::vector<std::string>& argv, const std::string& dir = std::string(),
                     const std::string& errorFile = std::string()) {
        int in[2], out[2], exec[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(exec, O_CLOEXEC) != 0)
            abort();
        // Made before the fork: the child of a process with threads may only make async-signal-safe
        // calls until it runs the program, and an allocation can wait forever there on a lock that
        // another thread of the parent held at the fork.
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        const pid_t parent = getpid();
        pid_ = fork();
        if (pid_ < 0)
            abort();
        if (pid_ == 0) {
            setpgid(0, 0);  // its own group: children it forks are stopped with it
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent)
                _exit(127);
            dup2(in[0], 0);
            dup2(out[1], 1);
            const int err = errorFile.empty()
                                ? out[1]
                                : open(errorFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
            if (err >= 0)
                dup2(err, 2);
            if (dir.empty() || chdir(dir.c_str()) == 0)
                execvp(args[0], args.data());
            const int error = errno;
            (void)!write(exec[1], &error, sizeof(error));  // tells the parent that nothing runs
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        close(exec[1]);
        int error = 0;
        ssize_t n;
        while ((n = read(exec[0], &error, sizeof(error))) < 0 && errno == EINTR) {
        }
        close(exec[0]);
        if (n > 0) {  // it ends at once with 127
            started_ = false;
            int status;
            if (waitpid(pid_, &status, 0) == pid_)
                Reaped(status);
        }
        stdin_ = in[1];
        stdout_ = out[0];
        fcntl(stdout_, F_SETFL, fcntl(stdout_, F_GETFL) | O_NONBLOCK);
    }
    ~Process() {
        Stop();
        if (stdin_ >= 0)
            close(stdin_);
        close(stdout_);
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // Waits (at most timeoutMs) until the output holds the text.
    bool WaitForOutput(const std::string& text, int timeoutMs = kProcessWaitMs) {
        return WaitUntil([&] { return output_.find(text) != std::string::npos; }, timeoutMs);
    }
    // The next whole line of output that ReadLine has not returned yet; false after timeoutMs or
    // at the end of the output.
    bool ReadLine(std::string& line, int timeoutMs = kProcessWaitMs) {
        size_t nl = std::string::npos;
        if (!WaitUntil([&] { return (nl = output_.find('\n', read_)) != std::string::npos; }, timeoutMs))
            return false;
        line = output_.substr(read_, nl - read_);
        read_ = nl + 1;
        return true;
    }
    // Waits (at most timeoutMs) for a whole line of output that starts with prefix; true, with
    // the rest of the first such line in rest.
    bool WaitForLineStart(const std::string& prefix, std::string* rest = nullptr, int timeoutMs = kProcessWaitMs) {
        return WaitUntil(
            [&] {
                size_t nl;
                for (size_t start = 0; (nl = output_.find('\n', start)) != std::string::npos; start = nl + 1)
                    if (nl - start >= prefix.size() && output_.compare(start, prefix.size(), prefix) == 0) {
                        if (rest)
                            *rest = output_.substr(start + prefix.size(), nl - start - prefix.size());
                        return true;
                    }
                return false;
            },
            timeoutMs);
    }
    // The rest of the first whole output line that starts with prefix, or "" after timeoutMs.
    std::string LineAfter(const std::string& prefix, int timeoutMs = kProcessWaitMs) {
        std::string rest;
        WaitForLineStart(prefix, &rest, timeoutMs);
        return rest;
    }
    const std::string& Output() {
        Drain();
        return output_;
    }
    // False when not all of the text could be written.
    bool Write(const std::string& text) {
        size_t done = 0;
        while (done < text.size()) {
            ssize_t n = write(stdin_, text.data() + done, text.size() - done);
            if (n <= 0)
                return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }
    void CloseStdin() {
        if (stdin_ >= 0)
            close(stdin_);
        stdin_ = -1;
    }
    // False when the program could not be started (not found, not executable...).
    bool Started() const { return started_; }
    // The process id while it runs (0 once reaped).
    pid_t Pid() const { return pid_; }
    // The exit status (128 + the signal when a signal ended it), waiting at most timeoutMs; -1
    // while it still runs.
    int Wait(int timeoutMs = kProcessWaitMs) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            // A child that writes much must not stop on a full pipe while it is waited for.
            Drain();
            int status;
            if (pid_ > 0 && waitpid(pid_, &status, WNOHANG) == pid_)
                Reaped(status);
            if (pid_ <= 0)
                return status_;
            if (std::chrono::steady_clock::now() >= deadline)
                return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    void Stop() {
        if (pid_ <= 0)
            return;
        kill(-pid_, SIGTERM);
        kill(pid_, SIGTERM);
        if (Wait(5000) < 0)
            Kill();
    }
    // Ends it at once, stopped (SIGSTOP) or not.
    void Kill() {
        if (pid_ <= 0)
            return;
        kill(-pid_, SIGKILL);
        kill(pid_, SIGKILL);
        int status;
        if (waitpid(pid_, &status, 0) == pid_)
            Reaped(status);
        pid_ = 0;
    }
    // Sends sig to the process itself while it runs.
    void Signal(int sig) {
        if (pid_ > 0)
            kill(pid_, sig);
    }

private:
    void Reaped(int status) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        kill(-pid_, SIGKILL);  // whatever of the group is left
        pid_ = 0;
    }
    static int LeftMs(std::chrono::steady_clock::time_point deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        return left.count() > 0 ? static_cast<int>(left.count()) : 0;
    }
    // Reads the output until done() holds; false after timeoutMs or when the output ended first.
    template <typename Done>
    bool WaitUntil(Done done, int timeoutMs) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            Drain();
            if (done())
                return true;
            const int left = LeftMs(deadline);
            if (left <= 0)
                return false;
            pollfd p = {stdout_, POLLIN, 0};
            if (poll(&p, 1, left) <= 0)
                continue;
            if (p.revents & POLLHUP && !(p.revents & POLLIN)) {
                Drain();
                return done();
            }
        }
    }
    void Drain() {
        char buf[4096];
        for (;;) {
            ssize_t n = read(stdout_, buf, sizeof(buf));
            if (n <= 0)
                break;
            output_.append(buf, static_cast<size_t>(n));
        }
    }
    pid_t pid_ = 0;
    bool started_ = true;
    int status_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    std::string output_;
    size_t read_ = 0;  // where the output not yet returned by ReadLine starts
};

}  // namespace kstest
