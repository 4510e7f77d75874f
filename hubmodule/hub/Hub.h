#pragma once

// The hub link: one TLS WebSocket to the hub (`server_host`:`hub_port` at `hub_url`) that
// carries the hub protocol's text messages both ways, pings the hub, reconnects 3 s after any
// failure until it is closed, and shuts down in order.
//
// Order of use: Hub::instance().start() once; login() whenever a session begins (the outcome
// reaches the login listeners of Protocol::subscribe_login); close() to end a session;
// at process end close(), IoContextSingleton::stop(), join().

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class Hub {
public:
    static Hub& instance();

    // Starts the I/O threads and the services the link uses; once, before any login (again
    // after join() starts the link anew).
    void start();
    // Tears down the current link and connects anew with this token, once an open WebSocket of
    // the old link is closed; returns at once. False (and nothing done) once the process stop
    // flag is set. as_client makes the login's "kind" "client".
    bool login(const std::string& token, bool as_client);
    // Ends the link until the next login: channel groups ended, close frame sent (5 s at most),
    // the handlers of the closed connection drained. A login made meanwhile ends the wait.
    void close();
    // Final stop: closes when needed, stops the work loop "hub" and joins the I/O threads.
    void join();
    // Queues one text frame on the open WebSocket. False, and nothing sent, while closing or
    // stopped and while no WebSocket is open.
    bool send(const std::string& text);
    // The open connection: an id (never 0) that names it until it ends; 0 while no WebSocket
    // is open.
    uint64_t connection();
    // send, only on the connection that connection() named: false, and nothing sent, once it
    // has ended or another connection has taken its place.
    bool send_on_connection(uint64_t connection, const std::string& text);
    // The connection whose login the hub has answered, named as connection() names it; 0 while
    // no open connection has been logged in.
    uint64_t logged_in();
    // send, only on the connection that logged_in() named: false, and nothing sent, once it has
    // ended or another connection has taken its place.
    bool send_logged_in(uint64_t login, const std::string& text);
    // Pings the hub every seconds; 0 stops pinging. Always true.
    bool schedule_ping(int64_t seconds);
    // Queues a remote-control connect request on the work loop "hub". Always true. When given,
    // wanted is asked there right before the request is queued with the protocol, in order with
    // stop_connections; false drops the request (its session ended after it was decided). A link
    // lost meanwhile does not drop the request, and close() does.
    bool connect(const std::string& req_id, const std::string& uid, const std::string& nid,
                 std::function<bool()> wanted = nullptr);
    // Drops queued connect requests and ends every channel group, on the work loop "hub" after
    // the connect requests queued before it: a request decided before an end never goes out
    // after it. A link lost meanwhile does not drop the end: it runs before the loss is
    // reported. Returns at once; each group ends when the hub stops it, or is closed here when
    // the hub has not within a second.
    void stop_connections();

    class Impl;
    Impl& impl() { return *impl_; }

private:
    Hub();
    ~Hub();
    std::unique_ptr<Impl> impl_;
};

// The process-wide stop flag of the hub link: once stopped, every handler of the link returns
// at once, Hub::login and Hub::send refuse. The console never clears it; clear() is for test
// programs that stop and start the link again within one process.
class IoContextSingleton {
public:
    static void stop();
    static bool stopped();
    static void clear();
};
