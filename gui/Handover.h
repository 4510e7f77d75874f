#pragma once

// One console per user. A console started while another runs hands its session URL to the
// running one over a Unix stream socket in the per-user data directory and closes.
//
// Wire: the new console connects, writes the URL's bytes (no terminator, no length) and shuts
// its sending side down; nothing comes back. The running console reads until the end of the
// stream, at most 65,536 bytes and at most 2 s, and takes the bytes read as the URL; a
// connection that brings nothing is ignored.
//
// The socket is bound with mode 0600 in the per-user data directory (mode 0700); a peer of
// another user is refused. A path longer than a socket address holds disables the hand-over.

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

// The per-user data directory joined with ".ks-op.sock"; made on the first call.
const std::string& SingleInstanceSocketPath();

class Handover {
public:
    using Handler = std::function<void(const std::string& url)>;

    // Most bytes taken from one connection.
    static constexpr size_t kMaxUrlBytes = 65536;
    // Longest path a socket address holds (sun_path less its terminating NUL).
    static constexpr size_t kMaxPathBytes = 107;

    explicit Handover(std::string path);
    // Stop().
    ~Handover();
    Handover(const Handover&) = delete;
    Handover& operator=(const Handover&) = delete;

    // Client side: true when a console listens at the path and the URL was written to it (an
    // empty URL writes nothing). The connection stays open until Stop.
    bool Offer(const std::string& url);

    // First instance: binds the path (leaving a socket that a live console still answers on
    // alone) and starts the listener thread, which calls handler for every URL received, one
    // after another, on that thread. False, with a log line, when nothing listens.
    bool Listen(Handler handler);
    bool Listening() const { return thread_.joinable(); }

    // Closes the client connection; stops and joins the listener and removes its socket file.
    // Safe to call more than once.
    void Stop();

    const std::string& Path() const { return path_; }

private:
    // Body of the listener thread.
    void HandoverListener();
    // Reads one connection's URL; empty when it brought nothing or the stop came first.
    std::string ReadUrl(int fd);
    // Whether a console answers on the path.
    bool Live() const;
    // Sleeps ms milliseconds unless the stop comes first; true when stopped.
    bool WaitForStop(int ms);

    std::string path_;
    Handler handler_;
    int client_ = -1;                // the connection of a handing-over console
    std::atomic<int> listener_{-1};  // the listening socket; -1 once stopping
    int wake_[2] = {-1, -1};         // a pipe whose write end wakes the listener thread
    bool bound_ = false;
    dev_t bound_device_ = 0;  // the socket file this console made
    ino_t bound_inode_ = 0;
    std::thread thread_;
};
