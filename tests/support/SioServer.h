#pragma once

// Runs tests/support/sio_server.py (python-socketio on aiohttp, TLS on 127.0.0.1) as a child
// process: the chat path "/chat/socket.io/" and the quick-connect path "/ws/socket.io/".
// The test talks to it with JSON commands and reads what it received from its events file.

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <json/json.h>

#include "tests/support/Process.h"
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
        std::string cert;           // server certificate (PEM)
        std::string key;            // its key (PEM)
        double ping_interval = 25;  // seconds between the server's pings
        double ping_timeout = 20;   // seconds the server waits for a pong
        std::vector<std::string> extra = {};  // further arguments (a scenario to play, say)
    };

    SioServer(const TempDir& dir, Options options) : options_(std::move(options)) {
        events_ = dir / "sio-events.jsonl";
        stderr_ = dir / "sio-server.log";
        replies_file_ = dir / "sio-replies.json";
        std::remove(events_.c_str());  // a new server object starts a new record
    }
    ~SioServer() { Stop(false); }
    SioServer(const SioServer&) = delete;
    SioServer& operator=(const SioServer&) = delete;

    // Starts on port (0: a free one); waits at most 60 s for the server to listen. A server
    // started again answers with the rules that Reply gave the one before from its first event.
    void Start(int port = 0) {
        const std::string script = std::string(KS_TEST_SUPPORT_DIR) + "/sio_server.py";
        {
            Json::StreamWriterBuilder w;
            std::ofstream(replies_file_) << Json::writeString(w, replies_);
        }
        std::vector<std::string> argv = {"/usr/bin/python3", script, "--port", std::to_string(port), "--cert",
                                         options_.cert, "--key", options_.key, "--events", events_,
                                         "--ping-interval", std::to_string(options_.ping_interval),
                                         "--ping-timeout", std::to_string(options_.ping_timeout)};
        argv.insert(argv.end(), {"--replies", replies_file_});
        argv.insert(argv.end(), options_.extra.begin(), options_.extra.end());
        process_.reset(new Process(argv, std::string(), stderr_));
        std::string line;
        if (!process_->ReadLine(line, 60000) || line.rfind("READY ", 0) != 0)
            throw std::runtime_error("the Socket.IO test server did not start: " + line + " " +
                                     ReadFile(stderr_));
        port_ = std::stoi(line.substr(6));
        running_ = true;
    }

    // Ends the server: politely (end of its command input, then up to 5 s) or at once.
    void Stop(bool graceful = true) {
        running_ = false;
        if (!process_)
            return;
        if (graceful) {
            process_->CloseStdin();
            process_->Wait(5000);
        }
        process_->Kill();
    }

    void Restart() {
        Stop(false);
        Start(port_);
    }

    // SIGSTOP / SIGCONT: a server that keeps its sockets but answers nothing.
    void Freeze() { process_->Signal(SIGSTOP); }
    void Thaw() { process_->Signal(SIGCONT); }

    int Port() const { return port_; }
    std::string Url(const std::string& path, const std::string& host = "127.0.0.1") const {
        return "https://" + host + ":" + std::to_string(port_) + path;
    }

    // Sends a command and returns its answer; throws when the server reports a failure or
    // does not answer within 60 s (a command queues behind what the server still sends).
    Json::Value Command(const Json::Value& command) {
        Json::StreamWriterBuilder w;
        w["indentation"] = "";
        const std::string text = Json::writeString(w, command) + "\n";
        if (!process_->Write(text))
            throw std::runtime_error("command not written");
        std::string line;
        if (!process_->ReadLine(line, 60000))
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

    // Answers every event of that name with reply_event and args (null args: no longer), also
    // after a restart; while stopped, from the next start on.
    void Reply(const std::string& path, const std::string& event, const std::string& replyEvent,
               const Json::Value& args) {
        Json::Value c;
        c["cmd"] = "reply";
        c["path"] = path;
        c["event"] = event;
        c["reply_event"] = replyEvent;
        c["args"] = args;
        if (running_)
            Command(c);
        Json::Value kept(Json::arrayValue);
        for (const auto& rule : replies_)
            if (rule["path"] != c["path"] || rule["event"] != c["event"])
                kept.append(rule);
        if (!args.isNull())
            kept.append(c);
        replies_ = kept;
    }

    void Disconnect(const std::string& path, const std::string& sid = "") {
        Json::Value c;
        c["cmd"] = "disconnect";
        c["path"] = path;
        if (!sid.empty())
            c["sid"] = sid;
        Command(c);
    }

    // Sends a Socket.IO packet text as it stands, then binary frames of these sizes (zeros).
    void Raw(const std::string& path, const std::string& text, const std::vector<size_t>& binaries = {},
             const std::string& sid = "") {
        Json::Value c;
        c["cmd"] = "raw";
        c["path"] = path;
        c["text"] = text;
        c["binaries"] = Json::Value(Json::arrayValue);
        for (size_t n : binaries)
            c["binaries"].append(static_cast<Json::UInt64>(n));
        if (!sid.empty())
            c["sid"] = sid;
        Command(c);
    }

    // Ends the Engine.IO session with a close packet, as a server going away does.
    void CloseSession(const std::string& path, const std::string& sid = "") {
        Json::Value c;
        c["cmd"] = "close_session";
        c["path"] = path;
        if (!sid.empty())
            c["sid"] = sid;
        Command(c);
    }

    // An outage of path alone (the other path goes on): its connections are reset and new ones
    // answered 503 until Cut(path, false).
    void Cut(const std::string& path, bool on) {
        Json::Value c;
        c["cmd"] = "cut";
        c["path"] = path;
        c["on"] = on;
        Command(c);
    }

    // The connections on path now drop what they receive, unrecorded and unanswered.
    void Deafen(const std::string& path, bool on) {
        Json::Value c;
        c["cmd"] = "deaf";
        c["path"] = path;
        c["on"] = on;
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

    // Every record so far, in order. The server may be writing a line as we read: only complete
    // lines (up to the last newline) are taken, the rest is read again next time.
    std::vector<Json::Value> Events() const {
        std::ifstream in(events_, std::ios::binary);
        if (in) {
            in.seekg(static_cast<std::streamoff>(read_));
            std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            const size_t end = text.rfind('\n');
            if (end != std::string::npos) {
                std::istringstream lines(text.substr(0, end));
                std::string line;
                while (std::getline(lines, line))
                    if (!line.empty())
                        records_.push_back(Parse(line));
                read_ += end + 1;
            }
        }
        return records_;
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
    static std::function<bool(const Json::Value&)> Is(const std::string& kind,
                                                      const std::string& event = "") {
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

    Options options_;
    std::string events_;
    std::string replies_file_;
    Json::Value replies_ = Json::Value(Json::arrayValue);  // the rules given by Reply, in order
    bool running_ = false;
    std::string stderr_;
    std::unique_ptr<Process> process_;
    int port_ = 0;
    mutable std::vector<Json::Value> records_;  // parsed from the first read_ bytes of events_
    mutable size_t read_ = 0;
};

}  // namespace kstest
