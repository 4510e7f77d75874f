#pragma once

// Runs tests/support/sio_server.py (python-socketio on aiohttp, TLS on 127.0.0.1) as a child
// process: the chat path "/chat/socket.io/" and the quick-connect path "/ws/socket.io/".
// The test talks to it with JSON commands and reads what it received from its events file.
// The child dies with the test process (PR_SET_PDEATHSIG), so no server outlives a test.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <json/json.h>

#include "tests/support/TempDir.h"

#ifndef KS_TEST_SUPPORT_DIR
#error "KS_TEST_SUPPORT_DIR must name tests/support"
#endif

namespace kstest {

inline constexpr const char* kChatPath = "/chat/socket.io/";
inline constexpr const char* kBackendPath = "/ws/socket.io/";

class SioServer {
public:
    struct Options {
        std::string cert;            // server certificate (PEM)
        std::string key;             // its key (PEM)
        double ping_interval = 25;   // seconds between the server's pings
        double ping_timeout = 20;    // seconds the server waits for a pong
    };

    SioServer(const TempDir& dir, Options options) : options_(std::move(options)) {
        events_ = dir / "sio-events.jsonl";
        stderr_ = dir / "sio-server.log";
        std::remove(events_.c_str());  // a new server object starts a new record
    }
    ~SioServer() { Kill(); }
    SioServer(const SioServer&) = delete;
    SioServer& operator=(const SioServer&) = delete;

    // Starts on port (0: a free one); waits at most 15 s for the server to listen.
    void Start(int port = 0) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        const std::string script = std::string(KS_TEST_SUPPORT_DIR) + "/sio_server.py";
        std::vector<std::string> args = {"/usr/bin/python3",  script,
                                         "--port",            std::to_string(port),
                                         "--cert",            options_.cert,
                                         "--key",             options_.key,
                                         "--events",          events_,
                                         "--ping-interval",   std::to_string(options_.ping_interval),
                                         "--ping-timeout",    std::to_string(options_.ping_timeout)};
        const pid_t parent = getpid();
        pid_ = fork();
        if (pid_ < 0)
            throw std::runtime_error("fork");
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent)
                _exit(127);
            dup2(in[0], 0);
            dup2(out[1], 1);
            const int err = open(stderr_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            if (err >= 0)
                dup2(err, 2);
            std::vector<char*> argv;
            for (auto& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        from_ = out[0];
        buffer_.clear();
        std::string line;
        if (!ReadLine(line, 15000) || line.rfind("READY ", 0) != 0)
            throw std::runtime_error("the Socket.IO test server did not start: " + line + " " + ReadFile(stderr_));
        port_ = std::stoi(line.substr(6));
    }

    // Ends the server: politely (end of its command input, then up to 5 s) or at once.
    void Stop(bool graceful = true) {
        if (pid_ <= 0)
            return;
        if (graceful) {
            close(to_);
            to_ = -1;
            for (int i = 0; i < 250 && !Reaped(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        Kill();
    }

    void Restart() {
        Stop(false);
        Start(port_);
    }

    // SIGSTOP / SIGCONT: a server that keeps its sockets but answers nothing.
    void Freeze() { kill(pid_, SIGSTOP); }
    void Thaw() { kill(pid_, SIGCONT); }

    int Port() const { return port_; }
    std::string Url(const std::string& path, const std::string& host = "127.0.0.1") const {
        return "https://" + host + ":" + std::to_string(port_) + path;
    }

    // Sends a command and returns its answer; throws when the server reports a failure or
    // does not answer within 10 s.
    Json::Value Command(const Json::Value& command) {
        Json::StreamWriterBuilder w;
        w["indentation"] = "";
        const std::string text = Json::writeString(w, command) + "\n";
        if (write(to_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            throw std::runtime_error("command not written");
        std::string line;
        if (!ReadLine(line, 10000))
            throw std::runtime_error("no answer to " + text);
        Json::Value answer = Parse(line);
        if (!answer["ok"].asBool())
            throw std::runtime_error("command failed: " + line);
        return answer;
    }

    void Emit(const std::string& path, const std::string& event, const Json::Value& args, bool ack = false,
              const std::string& sid = "") {
        Json::Value c;
        c["cmd"] = "emit";
        c["path"] = path;
        c["event"] = event;
        c["args"] = args;
        c["ack"] = ack;
        if (!sid.empty())
            c["sid"] = sid;
        Command(c);
    }

    // Answers every event of that name with reply_event and args.
    void Reply(const std::string& path, const std::string& event, const std::string& replyEvent,
               const Json::Value& args) {
        Json::Value c;
        c["cmd"] = "reply";
        c["path"] = path;
        c["event"] = event;
        c["reply_event"] = replyEvent;
        c["args"] = args;
        Command(c);
    }

    void Disconnect(const std::string& path, const std::string& sid = "") {
        Json::Value c;
        c["cmd"] = "disconnect";
        c["path"] = path;
        if (!sid.empty())
            c["sid"] = sid;
        Command(c);
    }

    void MutePings(const std::string& path, bool on, const std::string& sid = "") {
        Json::Value c;
        c["cmd"] = "mute_pings";
        c["path"] = path;
        c["on"] = on;
        if (!sid.empty())
            c["sid"] = sid;
        Command(c);
    }

    // Every record so far, in order.
    std::vector<Json::Value> Events() const {
        std::vector<Json::Value> out;
        std::ifstream in(events_);
        std::string line;
        while (std::getline(in, line))
            if (!line.empty())
                out.push_back(Parse(line));
        return out;
    }

    // Records that match, waiting up to ms for at least count of them.
    std::vector<Json::Value> WaitFor(const std::function<bool(const Json::Value&)>& match, size_t count = 1,
                                     int ms = 10000) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        std::vector<Json::Value> found;
        for (;;) {
            found.clear();
            for (auto& e : Events())
                if (match(e))
                    found.push_back(e);
            if (found.size() >= count || std::chrono::steady_clock::now() >= deadline)
                return found;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    // Matches records of one kind ("connect", "disconnect", "event", "ack"), and event name.
    static std::function<bool(const Json::Value&)> Is(const std::string& kind, const std::string& event = "") {
        return [kind, event](const Json::Value& e) {
            return e["kind"].asString() == kind && (event.empty() || e["event"].asString() == event);
        };
    }

private:
    static Json::Value Parse(const std::string& line) {
        Json::Value v;
        Json::CharReaderBuilder b;
        std::string errors;
        std::istringstream in(line);
        if (!Json::parseFromStream(b, in, &v, &errors))
            throw std::runtime_error("not JSON: " + line);
        return v;
    }

    bool ReadLine(std::string& line, int ms) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            const size_t nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return true;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            pollfd p{from_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
                continue;
            char chunk[4096];
            const ssize_t n = read(from_, chunk, sizeof chunk);
            if (n <= 0)
                return false;
            buffer_.append(chunk, n);
        }
    }

    bool Reaped() {
        int status;
        if (pid_ > 0 && waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = 0;
            return true;
        }
        return pid_ <= 0;
    }

    void Kill() {
        if (pid_ > 0) {
            kill(pid_, SIGCONT);
            kill(pid_, SIGKILL);
            int status;
            waitpid(pid_, &status, 0);
            pid_ = 0;
        }
        if (to_ >= 0)
            close(to_);
        if (from_ >= 0)
            close(from_);
        to_ = from_ = -1;
    }

    Options options_;
    std::string events_;
    std::string stderr_;
    pid_t pid_ = 0;
    int to_ = -1;
    int from_ = -1;
    int port_ = 0;
    std::string buffer_;
};

}  // namespace kstest
