// The wire message reader as a receive loop drives it, over the bytes of one input: the first
// byte says whose messages follow (even: the sharer's, odd: the viewer's), the rest is the
// stream. Every header is read, then its payload or its rectangles with their data.
#include <algorithm>
#include <cstring>

#include "fuzz/TextTargets.h"
#include "rdc/RDCMessageReader.h"

using namespace corvane::rdc::protocol;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::KeepDataInTemp();
    if (size < 1)
        return 0;
    const Sender from = (data[0] & 1) ? Sender::Viewer : Sender::Sharer;
    size_t at = 1;
    MessageReader reader(from, [&](uint8_t* buffer, size_t length) {
        if (length > size - at)
            return false;
        std::memcpy(buffer, data + at, length);
        at += length;
        return true;
    });
    for (;;) {
        MessageHeader header;
        if (reader.ReadHeader(header) != MessageReader::kOk)
            break;
        FUZZ_CHECK(header.HeaderSize == MessageReader::HeaderSize(from, header.Type));
        if (header.Kind == MessageKind::FrameUpdate) {
            bool intact = true;
            for (uint16_t i = 0; i < header.Count && intact; ++i) {
                RectangleHeader rect;
                intact = reader.ReadRectangle(rect) == MessageReader::kOk;
                if (intact && rect.HasData()) {
                    auto buffer = reader.ReadRectangleData();
                    intact = buffer && buffer->size() == rect.Length;
                }
            }
            if (!intact)
                break;
        } else if (header.Payload) {
            // Payloads as the loops read them: in the reused buffer or one of their own.
            if (header.Kind == MessageKind::CursorImage) {
                auto buffer = reader.ReadPayloadBuffer();
                if (!buffer)
                    break;
                FUZZ_CHECK(buffer->size() == header.Payload);
            } else {
                if (!reader.ReadPayload())
                    break;
                volatile uint8_t last = reader.Payload()[header.Payload - 1];
                (void)last;
            }
        }
    }
    return 0;
}
