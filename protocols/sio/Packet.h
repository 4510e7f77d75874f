#pragma once

// Engine.IO 4 and Socket.IO 5 packets as they travel in WebSocket frames. Every received
// packet is checked here once; the rest of the client trusts what these readers hand it.

#include <cstdint>
#include <string>
#include <vector>

#include <json/value.h>

#include "protocols/sio/Message.h"

namespace sio {
namespace wire {

// Engine.IO packet types: the first character of a text frame.
enum engine_type : char {
    engine_open = '0',
    engine_close = '1',
    engine_ping = '2',
    engine_pong = '3',
    engine_message = '4',
    engine_upgrade = '5',
    engine_noop = '6',
};

// The handshake that opens an Engine.IO session.
struct open_info {
    std::string sid;               // session id given by the server
    int64_t ping_interval_ms = 0;  // the server pings this often, in milliseconds
    int64_t ping_timeout_ms = 0;   // grace after a missed ping before the link counts as dead
};

// Reads the JSON of an open packet (the text after '0'). False with a reason when the text is
// not an object with a string "sid" and positive integer intervals of at most one hour.
bool parse_open(const std::string& json, open_info& out, std::string& error);

// Socket.IO packet types: the first character of an Engine.IO message.
enum class packet_type {
    connect = 0,
    disconnect = 1,
    event = 2,
    ack = 3,
    connect_error = 4,
    binary_event = 5,
    binary_ack = 6,
};

// A binary packet may announce at most this many attachments, of at most this many bytes
// together.
constexpr int kMaxAttachments = 256;
constexpr size_t kMaxAttachmentBytes = size_t(64) << 20;

// One WebSocket frame to send: a packet's text, or the bytes of an attachment.
struct frame {
    bool binary = false;
    std::string data;
};

struct packet {
    packet_type type = packet_type::event;
    std::string nsp = "/";  // namespace; "/" is the default one
    int64_t id = -1;        // acknowledgement id, -1 when none
    int attachments = 0;    // binary frames that follow a binary packet
    Json::Value data;       // payload, null when absent
};

// Reads a Socket.IO packet (an Engine.IO message without its '4'). Events and
// acknowledgements must carry an array, an event's first element being its name.
bool decode(const std::string& text, packet& out, std::string& error);

// The payload of a received packet with every binary placeholder replaced by its attachment.
// False when a placeholder names an attachment that is not there. Only the payloads of binary
// packets hold placeholders; an ordinary event's payload is its JSON as it stands.
bool resolve(const Json::Value& data, const std::vector<std::string>& attachments, message::ptr& out);

// The text with every byte that is not part of a well-formed UTF-8 sequence (overlong forms,
// surrogates and code points past U+10FFFF included) replaced by U+FFFD: servers close a
// link that sends them anything else.
std::string valid_utf8(const std::string& text);

// Text of a namespace connect or disconnect packet.
std::string encode_connect(const std::string& nsp);
std::string encode_disconnect(const std::string& nsp);

// Text of an event (name followed by args) or of an acknowledgement (args only, name empty);
// binary arguments become placeholders and their bytes are appended to binaries, in order,
// and the packet then becomes its binary variant. Texts are sent as valid_utf8 makes them.
std::string encode(packet_type type, const std::string& nsp, int64_t id, const std::string& name,
                   const message::list& args, std::vector<std::string>& binaries);

}  // namespace wire
}  // namespace sio
