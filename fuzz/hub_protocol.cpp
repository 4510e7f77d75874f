// Messages from the hub as the protocol handles them, without a hub link: replies go nowhere.
// Commands that make the console connect to addresses they name are left out, so that a run
// never opens a connection.
#include <cstdint>
#include <string>

#include "fuzz/TextTargets.h"
#include "hubmodule/HubText.h"
#include "hubmodule/Protocol.h"

namespace {

bool Connects(const std::string& text) {
    Json::Value message;
    if (!hubtext::Parse(text, message) || !message.isObject())
        return false;
    std::string command;
    if (!hubtext::Text(message, "_", command))
        return false;
    for (const char* c : {"chan_accept", "chan_tcp", "chan_tunnel", "chan_udp_start", "chan_udp"})
        if (command == c)
            return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::KeepDataInTemp();
    const std::string text = fuzz::Text(data, size);
    if (Connects(text))
        return 0;
    Protocol::instance().process(text);
    return 0;
}
