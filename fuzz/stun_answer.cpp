// A datagram from a STUN server as the hole puncher reads it: described, then its mapped
// address picked, with and without the cookie check.
#include <vector>

#include "common/Net/Stun.h"
#include "fuzz/TextTargets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::KeepDataInTemp();
    const std::vector<uint8_t> datagram(data, data + size);
    const uint32_t cookie = orvandel::Net::NATT::kStunMagicCookie;
    for (const uint32_t* expected : {&cookie, static_cast<const uint32_t*>(nullptr)}) {
        uint32_t error = 0;
        const Json::Value message = orvandel::Net::NATT::StunMessageToJson(datagram, expected, error);
        const std::string mapped = orvandel::Net::NATT::StunMappedAddress(message);
        if (!mapped.empty())
            FUZZ_CHECK(mapped.find(':') != std::string::npos);
    }
    return 0;
}
