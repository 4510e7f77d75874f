#pragma once

// A hub for tests: a TLS WebSocket server on 127.0.0.1 that speaks the hub's JSON framing.
//
//   kstest::TestCA ca;                             // tests/support/TestCA.h
//   ca.Trust(dir / "ca.pem");                      // so that clients trust it
//   kstest::TestHub::Options options;
//   options.ca = &ca;                              // certificate for "localhost", free port
//   kstest::TestHub hub(options);
//   hub.On("login", [](const Json::Value& req) {
//       return kstest::TestHub::Replies{kstest::TestHub::ReplyTo(req, {{"_e", "ok"}, {"nid", "42"}})};
//   });
//   ... point the client at localhost:hub.Port() ...
//   hub.WaitFor([](const kstest::TestHub::State& s) { return s.FramesOf("login") >= 1; }, 5000);
//
// Every connection is recorded (server name sent by the client, upgrade request, text frames,
// pings, the close code the client sent). Each received frame whose "_" has a script gets the
// script's replies, in order; "hello" has a default script that answers "ok" with the
// configured "ping". Everything runs on one thread of the hub's own, so scripts may call the
// hub's control operations (StopReading, Drop, Close, Send) directly.
#include <json/json.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kstest {

class TestCA;

class TestHub {
public:
    struct Options {
        const TestCA* ca = nullptr;         // issuer of the hub's certificate (required)
        std::string host = "localhost";     // DNS name the certificate is issued for; "localhost"
                                            // also covers 127.0.0.1 and ::1
        int ping = 0;                       // "ping" of the default hello reply, in seconds
        uint16_t port = 0;                  // listening port; 0 takes a free one
        std::string address = "127.0.0.1";  // listening IPv4 address; an address as host gets
                                            // it into the certificate too
        // Called on the hub's thread with the connection's index and each text frame received,
        // before the frame's script runs (for a journal kept outside the hub).
        std::function<void(size_t connection, const std::string& text)> onFrame;
    };

    using Replies = std::vector<Json::Value>;
    // Answers one received message; runs on the hub's thread.
    using Script = std::function<Replies(const Json::Value& request)>;

    // What the hub saw on one TCP connection.
    struct Connection {
        bool tlsFailed = false;           // the TLS handshake did not complete
        bool open = false;                // the WebSocket upgrade completed
        bool ended = false;               // the connection is gone
        std::string nid;                  // node id of the successful login reply, if any
        std::string serverName;           // server name indication sent by the client
        std::string target;               // request target of the upgrade
        std::string hostHeader;           // Host header of the upgrade
        std::string request;              // the whole upgrade request header
        std::vector<std::string> frames;  // received text frames, in order
        std::vector<std::string> sent;    // text frames the hub sent, in the order it queued them
        std::vector<size_t> sentBefore;   // for each received frame: how many of sent were
                                          // queued before it came
        int pings = 0;                    // pings received
        int closeCode = -1;               // code of the client's close frame; -1 when none came
        std::chrono::steady_clock::time_point acceptedAt;
        std::chrono::steady_clock::time_point endedAt;
    };

    struct State {
        std::vector<Connection> connections;
        // Number of frames across all connections whose "_" is command.
        size_t FramesOf(const std::string& command) const;
        // Every received frame whose "_" is command, parsed, across all connections.
        std::vector<Json::Value> MessagesOf(const std::string& command) const;
        size_t OpenCount() const;
    };

    explicit TestHub(Options options);
    ~TestHub();
    TestHub(const TestHub&) = delete;
    TestHub& operator=(const TestHub&) = delete;

    uint16_t Port() const { return port_; }

    // Sets the script of a command (replacing an earlier one, also the default of "hello").
    void On(const std::string& command, Script script);
    // The replies to command go out ms after it came (0: at once, as by default), on its
    // connection; frames that come meanwhile are answered as usual.
    void Delay(const std::string& command, int ms);
    // A reply: "_" and "_t" copied from the request, then the given members.
    static Json::Value ReplyTo(const Json::Value& request, const Json::Value& members);
    static std::string Write(const Json::Value& message);

    // Operations on the newest connection; they take effect on the hub's thread.
    void Send(const Json::Value& message);
    void SendText(const std::string& text);
    // Sends on the newest connection whose login succeeded with node id nid.
    void SendTo(const std::string& nid, const Json::Value& message);
    // Closes the TCP connection without a close frame.
    void Drop();
    // The same for every connection.
    void DropAll();
    // Sends a close frame with the code (and answers nothing afterwards).
    void Close(uint16_t code);
    // Reads nothing more once the frame being handled is done: no pongs, no close replies.
    void StopReading();
    // Closes the listening socket (new connections are refused) and opens it again.
    void StopListening();
    void Listen();

    State Snapshot() const;
    // Waits until pred holds for the recorded state; false after timeoutMs (a plain build's
    // bound, scaled in slower builds as kstest::Eventually's is).
    bool WaitFor(const std::function<bool(const State&)>& pred, int timeoutMs) const;

private:
    class Session;
    void Accept();
    void OnNewest(std::function<void(Session&)> op);
    Replies RunScript(const Json::Value& request);
    int DelayOf(const Json::Value& request) const;

    struct Io;
    std::unique_ptr<Io> io_;
    Options options_;
    uint16_t port_ = 0;
    std::thread thread_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    State state_;
    std::map<std::string, Script> scripts_;
    std::map<std::string, int> delays_;  // ms, by command
    std::vector<std::shared_ptr<Session>> sessions_;  // on the hub's thread
    std::weak_ptr<Session> newest_;
};

}  // namespace kstest
