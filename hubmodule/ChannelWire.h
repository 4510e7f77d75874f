#pragma once

// The bytes that open a channel: the handshake texts both ends exchange, and the relay's
// 32-byte answer to a tunnel request. Each reader takes whatever a peer sent.

#include <json/json.h>

#include <cstddef>
#include <string>

namespace channel_wire {

constexpr size_t kTunnelSize = 32;
constexpr size_t kTunnelNameSize = 28;

// The relay's answer: u16 status (0 granted), u16 role (0: this end is the TLS server), and the
// transport name from the 28-byte field: up to the first NUL, printable ASCII only (it names
// work loops and log lines).
struct TunnelAnswer {
    unsigned status = 0;
    unsigned role = 0;
    std::string name;
};
TunnelAnswer ParseTunnelAnswer(const unsigned char* answer);
std::string TunnelName(const unsigned char* field);

// {"chid":...,"nid":...} and its terminating NUL.
std::string HandshakeMessage(const std::string& chid, const std::string& nid);
// A received handshake text up to and including its NUL, parsed by the guarded reader into an
// object; false on a receive error, without the NUL, or for anything but a JSON object.
bool ParseHandshake(const char* data, size_t length, int error, Json::Value& message);

}  // namespace channel_wire
