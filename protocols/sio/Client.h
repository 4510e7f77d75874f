#pragma once

// A Socket.IO 5 client (Engine.IO 4 over a secure WebSocket) for the chat server and the
// quick-connect backend. One network thread per client runs every listener and handler, one
// at a time. The server's certificate and name are verified against the system's trusted
// authorities (OpenSSL default paths, so SSL_CERT_FILE is honoured); TLS 1.2 at least.
//
// Connection states: closed -> connecting (connect) -> open (Engine.IO session up, open
// listener) -> connecting again after a drop (reconnect listener before each attempt) ...
// -> closing (close) -> closed (close listener). Connecting also fails for good (fail
// listener) when the server's certificate is refused, the server refuses the namespace or the
// URL is not usable.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "protocols/sio/Message.h"
#include "protocols/sio/Socket.h"

namespace sio {

namespace detail {
class core;
}

class client {
public:
    enum close_reason {
        close_reason_normal = 0,  // the close was asked for, or the server ended the session cleanly
        close_reason_drop = 1,    // the connection was lost for good; reconnection is unlimited, so
                                  // this client reports drops through the reconnect listener instead
    };

    using con_listener = std::function<void()>;
    using close_listener = std::function<void(close_reason reason)>;
    // attempt: 1 for the first attempt after a drop; delay_ms: the wait before it.
    using reconnect_listener = std::function<void(unsigned attempt, unsigned delay_ms)>;
    using socket_listener = std::function<void(const std::string& nsp)>;

    client();
    // Closes; waits for the network thread unless called on it. No listener runs from here on.
    ~client();
    client(const client&) = delete;
    client& operator=(const client&) = delete;

    // Leaves only warnings and errors in the log.
    void set_logs_quiet();

    // Each setter replaces the earlier listener.
    // After every successful connection (the first and every reconnection); the default
    // namespace may be emitted on at once.
    void set_open_listener(con_listener l);
    // When connecting has failed for good.
    void set_fail_listener(con_listener l);
    // When the connection has ended for good without failing.
    void set_close_listener(close_listener l);
    // Before each reconnection attempt after a drop.
    void set_reconnect_listener(reconnect_listener l);
    // When the default namespace, once accepted, has ended for good (the server's namespace
    // disconnect, a clean close by the server, or a close asked for).
    void set_socket_close_listener(socket_listener l);
    // Removes the open, fail, close and reconnect listeners; the socket-close listener stays.
    void clear_con_listeners();

    // The first reconnection waits delay_ms; each further one twice the previous wait, up to
    // the maximum. Defaults 1500 ms and 5000 ms. There is no limit on the number of attempts.
    void set_reconnect_delay(unsigned delay_ms);
    void set_reconnect_delay_max(unsigned delay_ms);

    // Connects to "https://host[:port]/path/" (port 443 and path "/socket.io/" by default) and
    // keeps the connection up until closed. Ignored while connecting or open. Callable from any
    // thread, listeners included (a close listener may connect again).
    void connect(const std::string& url);

    // The default namespace ("" or "/"); the same object for the life of the client. Null
    // for any other namespace.
    sio::socket::ptr socket(const std::string& nsp = "");

    // Closes without waiting; callable from any listener or handler.
    void close();
    // Closes and waits until the network thread has ended; on the network thread it does not
    // wait.
    void sync_close();

    // The Engine.IO session is up.
    bool opened() const;
    // Connecting, or waiting to reconnect.
    bool opening() const;

private:
    std::shared_ptr<detail::core> core_;
};

}  // namespace sio
