// Binary Socket.IO packets with their attachments: the first byte of an input gives how many
// attachments arrive (0 to 7), the rest is the packet text.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/TextTargets.h"
#include "protocols/sio/Message.h"
#include "protocols/sio/Packet.h"

namespace {

// Every binary in a resolved payload is one of the attachments.
bool OnlyAttachments(const sio::message::ptr& m, const std::vector<std::string>& attachments) {
    if (!m)
        return false;
    switch (m->get_flag()) {
        case sio::message::flag_binary:
            for (const auto& a : attachments)
                if (a == m->get_binary())
                    return true;
            return false;
        case sio::message::flag_array:
            for (const auto& e : m->get_vector())
                if (!OnlyAttachments(e, attachments))
                    return false;
            return true;
        case sio::message::flag_object:
            for (const auto& kv : m->get_map())
                if (!OnlyAttachments(kv.second, attachments))
                    return false;
            return true;
        default:
            return true;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    std::vector<std::string> attachments;
    for (int i = 0; i < (data[0] & 7); ++i)
        attachments.push_back("attachment-" + std::to_string(i));
    const std::string text = fuzz::Text(data + 1, size - 1);

    sio::wire::packet p;
    std::string error;
    if (!sio::wire::decode(text, p, error))
        return 0;
    sio::message::ptr payload;
    if (!sio::wire::resolve(p.data, attachments, payload))
        return 0;
    FUZZ_CHECK(OnlyAttachments(payload, attachments));

    // Sent back, the binaries travel as attachments again, in order.
    std::vector<std::string> binaries;
    const std::string out =
        sio::wire::encode(sio::wire::packet_type::event, "/", -1, "echo", {payload}, binaries);
    sio::wire::packet back;
    if (sio::wire::decode(out, back, error)) {
        sio::message::ptr again;
        FUZZ_CHECK(back.attachments == static_cast<int>(binaries.size()));
        FUZZ_CHECK(sio::wire::resolve(back.data, binaries, again));
    }
    return 0;
}
