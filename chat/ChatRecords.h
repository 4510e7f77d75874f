#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Json {
class Value;
}

namespace orvandel {
namespace gui {
namespace chat {

// What a chat message is; decides which timeline item shows it.
enum MessageKind : int32_t {
    Greeting = 0,
    ClientText = 1,
    OwnText = 2,
    Bot = 3,
    DemoMessage = 4,
    Instruction = 5,
    Permit = 6,
    Other = 7,
    RemoteAccess = 8,
    RemoteControl = 9,
};

// Chat status of a client; the names are also the status words of the chat session.
enum ClientStatus : int32_t {
    idle = 0,
    connecting = 1,
    handshake = 2,
    ready = 3,
    rc = 4,
    away = 5,
    offline = 6,
    deleted = 7,
    cant_chat = 8,
    wrong_proto = 9,
};

// Bits handed to a client's change callback.
enum ChangeFlags : int32_t {
    Status = 0x1,
    History = 0x2,
    MessageAdded = 0x4,
    MessagesDeleted = 0x8,
    User = 0x20,
    // Always raised together with MessageAdded.
    Alert = static_cast<int32_t>(0x80000000u),
};

// One chat message. Made only by MessageFromJson and never changed afterwards, so the chat
// pane may read it on the GUI thread while the model keeps it.
struct Message {
    Message(std::string msg_id, int64_t ts, std::string text, std::string client_id, std::string author_id,
            MessageKind kind, uint32_t sub_state, std::string payload, std::string nid)
        : msg_id(std::move(msg_id)),
          ts(ts),
          text(std::move(text)),
          client_id(std::move(client_id)),
          author_id(std::move(author_id)),
          kind(kind),
          sub_state(sub_state),
          payload(std::move(payload)),
          nid(std::move(nid)) {}

    const std::string msg_id;     // the server's message id, key of the client's index
    const int64_t ts;             // seconds since 1970-01-01 UTC
    const std::string text;       // what the message says; its meaning depends on the kind
    const std::string client_id;  // the client the message belongs to; empty for some kinds
    const std::string author_id;  // the chat user who wrote or caused the message
    const MessageKind kind;
    // Step of a remote-access (0 request, 1 granted, 2 denied) or remote-control (3 connect,
    // 4 disconnect) event; 0 for every other kind.
    const uint32_t sub_state;
    const std::string payload;  // node id of remote-access and remote-control events
    const std::string nid;      // the node the message concerns; empty when none
};

using MessagePtr = std::shared_ptr<Message>;

// One chat user. Never changed once the model has stored it: the picture download stores a
// copy with avatar and company_logo filled in its place.
struct UserInfo {
    std::string user_id;
    std::string name;
    std::vector<uint8_t> avatar;  // as downloaded (PNG expected); empty when there is none yet
    std::string company_name;
    std::vector<uint8_t> company_logo;  // as downloaded; empty when there is none yet
    bool parent = false;                // the chat server's "parent" mark
};

using ClientCallback = std::function<void(int flags)>;

// The model's entry for one client.
struct ClientInfo {
    std::string client_id;
    ClientStatus status = idle;
    std::list<std::shared_ptr<Message>> messages;           // timeline in insertion order
    std::map<std::string, std::shared_ptr<Message>> index;  // message id to message
    ClientCallback callback;                                // called with ChangeFlags bits
};

// The message that a message JSON describes, or an empty pointer when it describes none or
// holds a member of an unexpected JSON type.
std::shared_ptr<Message> MessageFromJson(const Json::Value& json);

// True for the kinds that raise the Alert bit: client text and bot messages.
bool IsUnreadIncoming(const Message& message);

}  // namespace chat
}  // namespace gui
}  // namespace orvandel
