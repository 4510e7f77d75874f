// Hub message texts: the reader, the masking for log lines and the member readers.
#include <cstdint>
#include <string>

#include "fuzz/TextTargets.h"
#include "hubmodule/HubText.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text = fuzz::Text(data, size);
    const std::string masked = hubtext::MaskSecrets(text);
    Json::Value message;
    if (!hubtext::Parse(text, message)) {
        // A log line of bounded size, whatever the text.
        FUZZ_CHECK(masked.size() < 200);
        return 0;
    }
    int64_t seconds = -1;
    if (hubtext::PingSeconds(message, seconds))
        FUZZ_CHECK(seconds >= 0 && seconds <= 3600);
    if (message.isObject()) {
        std::string out;
        for (const std::string& key : message.getMemberNames())
            hubtext::Text(message, key.c_str(), out);
    }
    // What is written reads back.
    Json::Value again;
    FUZZ_CHECK(hubtext::Parse(hubtext::Write(message), again));
    return 0;
}
