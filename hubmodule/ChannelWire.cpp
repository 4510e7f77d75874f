/*
 * Builds and reads the bytes that open a channel, keeping no state; no length comes with a tunnel
 * answer, so the caller must supply all 32 bytes.
 */
#include "hubmodule/ChannelWire.h"

#include "hubmodule/HubText.h"

namespace channel_wire {

std::string TunnelName(const unsigned char* field) {
    std::string name;
    // Unprintable bytes are skipped and do not end the name; a full field needs no NUL.
    for (size_t i = 0; i < kTunnelNameSize && field[i]; ++i)
        if (field[i] >= 0x20 && field[i] < 0x7f)
            name.push_back(static_cast<char>(field[i]));
    return name;
}

TunnelAnswer ParseTunnelAnswer(const unsigned char* answer) {
    TunnelAnswer parsed;
    // Low byte first: bytes 0x01 0x02 give 0x0201, or 513.
    parsed.status = answer[0] | (answer[1] << 8);
    parsed.role = answer[2] | (answer[3] << 8);
    parsed.name = TunnelName(answer + 4);
    return parsed;
}

std::string HandshakeMessage(const std::string& chid, const std::string& nid) {
    std::string text = "{\"chid\":" + Json::valueToQuotedString(chid.c_str()) +
                       ",\"nid\":" + Json::valueToQuotedString(nid.c_str()) + "}";
    text.push_back('\0');
    return text;
}

bool ParseHandshake(const char* data, size_t length, int error, Json::Value& message) {
    // The zero test must come before data[length - 1], which would otherwise read outside the
    // buffer.
    if (error || length == 0 || data[length - 1] != '\0')
        return false;
    return hubtext::Parse(std::string(data, length - 1), message) && message.isObject();
}

}  // namespace channel_wire
