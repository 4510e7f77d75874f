#pragma once

// A child process for tests (openssl s_server, proxies...): its standard output and error
// come back through one pipe, its standard input is a pipe of ours. Stopped with SIGTERM (then
// SIGKILL) when the object goes away.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace kstest {

class Process {
public:
    explicit Process(const std::vector<std::string>& argv) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
            abort();
        pid_ = fork();
        if (pid_ < 0)
            abort();
        if (pid_ == 0) {
            setpgid(0, 0);  // its own group: children it forks are stopped with it
            dup2(in[0], 0);
            dup2(out[1], 1);
            dup2(out[1], 2);
            std::vector<char*> args;
            for (const auto& a : argv)
                args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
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
    bool WaitForOutput(const std::string& text, int timeoutMs = 10000) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            Drain();
            if (output_.find(text) != std::string::npos)
                return true;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            pollfd p = {stdout_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
                continue;
            if (p.revents & POLLHUP && !(p.revents & POLLIN)) {
                Drain();
                return output_.find(text) != std::string::npos;
            }
        }
    }
    const std::string& Output() {
        Drain();
        return output_;
    }
    void Write(const std::string& text) {
        size_t done = 0;
        while (done < text.size()) {
            ssize_t n = write(stdin_, text.data() + done, text.size() - done);
            if (n <= 0)
                return;
            done += static_cast<size_t>(n);
        }
    }
    void CloseStdin() {
        close(stdin_);
        stdin_ = -1;
    }
    void Stop() {
        if (pid_ <= 0)
            return;
        kill(-pid_, SIGTERM);
        kill(pid_, SIGTERM);
        for (int i = 0; i < 500; ++i) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                kill(-pid_, SIGKILL);  // whatever of the group is left
                pid_ = 0;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        kill(-pid_, SIGKILL);
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = 0;
    }
    pid_t Pid() const { return pid_; }

private:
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
    int stdin_ = -1;
    int stdout_ = -1;
    std::string output_;
};

// A connected TCP descriptor to host:port (IPv4 or IPv6 literal), or -1.
inline int ConnectTcp(const std::string& host, int port) {
    sockaddr_storage ss = {};
    socklen_t len;
    if (host.find(':') != std::string::npos) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        inet_pton(AF_INET6, host.c_str(), &a->sin6_addr);
        len = sizeof(*a);
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        inet_pton(AF_INET, host.c_str(), &a->sin_addr);
        len = sizeof(*a);
    }
    int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Waits (at most timeoutMs) until something accepts connections on host:port.
inline bool WaitForPort(const std::string& host, int port, int timeoutMs = 10000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        int fd = ConnectTcp(host, port);
        if (fd >= 0) {
            close(fd);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// A listening TCP socket on the loopback address and a free port.
struct Listener {
    explicit Listener(bool v6 = false) {
        fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_storage ss = {};
        socklen_t len;
        if (v6) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
            a->sin6_family = AF_INET6;
            a->sin6_addr = in6addr_loopback;
            len = sizeof(*a);
        } else {
            auto* a = reinterpret_cast<sockaddr_in*>(&ss);
            a->sin_family = AF_INET;
            a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            len = sizeof(*a);
        }
        if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(fd, 16) != 0)
            abort();
        getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
        port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                        : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    }
    ~Listener() {
        if (fd >= 0)
            close(fd);
    }
    // The next connection, or -1 after timeoutMs.
    int Accept(int timeoutMs = 10000) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) != 1)
            return -1;
        return accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    }
    int fd = -1;
    int port = 0;
};

}  // namespace kstest
