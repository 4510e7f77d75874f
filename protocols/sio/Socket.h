#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "protocols/sio/Message.h"
#include "protocols/sio/Packet.h"

namespace sio {

namespace detail {
class core;
}

// The default namespace of a client. Handlers run on the client's network thread, one at a
// time; on, off_all and emit may be called from any thread, handlers included.
class socket {
public:
    using ptr = std::shared_ptr<socket>;
    // Gets the event name, its first argument (a null message when the event has none),
    // whether the server asked for an acknowledgement, and the acknowledgement's arguments,
    // empty unless the handler adds some. Every event that asks for one is acknowledged.
    using event_handler =
        std::function<void(const std::string& name, const message::ptr& data, bool need_ack, message::list& ack)>;

    // Registers the handler of an event, replacing an earlier one of the same event.
    void on(const std::string& event, event_handler handler);
    // Removes every event handler.
    void off_all();
    // Sends an event with one argument (none when arg is null), asking for no acknowledgement.
    // Sent at once once the server has accepted the namespace; queued, in order, while the
    // connection is open but the server has not accepted it yet (so an open listener may emit
    // at once); dropped while the client is not connected.
    void emit(const std::string& event, const message::ptr& arg = nullptr);

    // "/" for the default namespace.
    const std::string& get_namespace() const { return nsp_; }

private:
    friend class detail::core;

    // What a received packet means for the connection as a whole.
    enum class outcome { none, refused, closed };

    explicit socket(std::weak_ptr<detail::core> owner);

    using frames = std::vector<wire::frame>;

    // Network-thread side, driven by the client.
    void transport_open(uint64_t conn);
    // Returns true when the namespace was connected.
    bool transport_lost();
    outcome receive(wire::packet p);
    void receive_binary(std::string bytes);
    bool connected() const;
    void dispatch(const wire::packet& p, const message::ptr& payload);
    void send_locked(frames f);
    void drop_parts_locked();

    enum class ns_state { idle, pending, connected };

    std::weak_ptr<detail::core> owner_;
    const std::string nsp_ = "/";

    mutable std::mutex lock_;  // guards everything below
    std::map<std::string, event_handler> handlers_;
    ns_state state_ = ns_state::idle;
    uint64_t conn_ = 0;            // transport this namespace lives on
    std::deque<frames> waiting_;   // emitted before the server accepted the namespace
    bool assembling_ = false;      // a binary packet waits for its attachments
    wire::packet partial_;
    std::vector<std::string> parts_;
    size_t parts_bytes_ = 0;       // their size so far
    int skipping_ = 0;             // attachments still to come of a packet that was dropped
};

}  // namespace sio
