// Socket.IO and Engine.IO packet texts as a server may send them.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/TextTargets.h"
#include "protocols/sio/Message.h"
#include "protocols/sio/Packet.h"

namespace {

bool IsValidUtf8(const std::string& s) {
    return sio::wire::valid_utf8(s) == s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text = fuzz::Text(data, size);
    std::string error;

    sio::wire::open_info info;
    if (sio::wire::parse_open(text, info, error))
        FUZZ_CHECK(info.ping_interval_ms > 0 && info.ping_timeout_ms > 0);

    // Whatever comes in, what is sent is UTF-8.
    const std::string clean = sio::wire::valid_utf8(text);
    FUZZ_CHECK(IsValidUtf8(clean));

    sio::wire::packet p;
    if (!sio::wire::decode(text, p, error))
        return 0;
    FUZZ_CHECK(p.attachments >= 0 && p.attachments <= sio::wire::kMaxAttachments);
    if (p.type != sio::wire::packet_type::event)
        return 0;
    // An ordinary event as the client hands it on, sent back as an acknowledgement.
    const sio::message::ptr payload = sio::from_json(p.data);
    FUZZ_CHECK(payload && payload->get_flag() == sio::message::flag_array && !payload->get_vector().empty());
    std::vector<std::string> binaries;
    const std::string out =
        sio::wire::encode(sio::wire::packet_type::ack, "/", 1, "", payload->get_vector(), binaries);
    FUZZ_CHECK(binaries.empty());
    FUZZ_CHECK(IsValidUtf8(out));
    return 0;
}
