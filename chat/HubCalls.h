#pragma once

// The hub operations that the chat session uses, gathered in one table so that the session
// reaches the hub link at one seam. By default each entry forwards to the process-wide hub
// link and protocol; tests wrap the entries to watch the calls while still forwarding them.

#include <cstdint>
#include <functional>
#include <string>

namespace corvane {
namespace ks2 {
namespace chat {

struct HubCalls {
    using LoginListener = std::function<void(const std::string& code, const std::string& nid)>;

    // Hub::login: starts the hub login with the token; false once the process is stopping.
    std::function<bool(const std::string& token, bool as_client)> login;
    // Hub::close: ends the current hub link.
    std::function<void()> close;
    // Hub::connect: queues a remote-control connect request; wanted (when set) is asked on the
    // hub's work loop right before it is queued, and false drops it.
    using Wanted = std::function<bool()>;
    std::function<bool(const std::string& req_id, const std::string& uid, const std::string& nid, Wanted wanted)>
        connect;
    // Hub::stop_connections: drops queued requests and ends every channel group, on the hub's
    // work loop after the connect requests made before it.
    std::function<void()> stop_connections;
    // Protocol::subscribe_login and Protocol::unsubscribe.
    std::function<int64_t(LoginListener listener)> subscribe_login;
    std::function<void(int64_t id)> unsubscribe;
    // Nodes::get_local_nid: this console's node id, empty before the hub login.
    std::function<std::string()> local_nid;

    // The table that forwards to the hub link.
    static HubCalls Real();
};

// The table in use; set before the chat session is first used.
HubCalls& GetHubCalls();

}  // namespace chat
}  // namespace ks2
}  // namespace corvane
