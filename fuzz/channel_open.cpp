// What a peer sends while a channel opens: the first byte picks the reader. Even: a handshake
// text (hello or answer) as the transport delivers it up to its NUL; odd: the relay's 32-byte
// answer to a tunnel request (shorter inputs are padded with zeros, as a buffer would be).
#include <cstring>
#include <string>

#include "fuzz/TextTargets.h"
#include "hubmodule/ChannelWire.h"
#include "hubmodule/HubText.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::KeepDataInTemp();
    if (size < 1)
        return 0;
    const char* text = reinterpret_cast<const char*>(data + 1);
    const size_t length = size - 1;
    if ((data[0] & 1) == 0) {
        Json::Value message;
        if (channel_wire::ParseHandshake(text, length, 0, message)) {
            FUZZ_CHECK(message.isObject());
            std::string chid, nid;
            if (hubtext::Text(message, "chid", chid) && hubtext::Text(message, "nid", nid)) {
                // What the answering end sends back, whatever the texts held, is a handshake
                // the other end can read.
                const std::string answer = channel_wire::HandshakeMessage(chid, nid);
                Json::Value back;
                FUZZ_CHECK(channel_wire::ParseHandshake(answer.data(), answer.size(), 0, back));
                FUZZ_CHECK(back["chid"].isString() && back["nid"].isString());
            }
        }
        return 0;
    }
    unsigned char answer[channel_wire::kTunnelSize] = {};
    std::memcpy(answer, data + 1, std::min(length, sizeof(answer)));
    const channel_wire::TunnelAnswer parsed = channel_wire::ParseTunnelAnswer(answer);
    FUZZ_CHECK(parsed.name.size() <= channel_wire::kTunnelNameSize);
    for (char c : parsed.name)
        FUZZ_CHECK(c >= 0x20 && c < 0x7f);
    return 0;
}
