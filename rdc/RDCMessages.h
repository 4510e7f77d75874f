#pragma once

// Builders of the remote-desktop wire messages. Every message is one type byte, the rest of a
// fixed-size header and, for some types, a payload whose length stands in the header. Integers
// are little-endian at their natural alignment, padding is zero; a 64-bit size or offset
// travels as two 32-bit halves, the high half first. Each builder returns one complete message
// (an empty pointer where it says so) and never throws for bad input.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "desktop/ClipboardFile.h"
#include "desktop/ScreenCapture.h"
#include "rdc/RDCProtocol.h"
#include "rdc/RDCUtils.h"

class RDCICodec;

namespace corvane {
namespace rdc {
namespace protocol {

using utils::BufferPtr;

// Largest file range one FileRangeDataMessage carries, and the default chunk of a file push.
constexpr uint32_t kMaxRangeData = 0x20000;
constexpr uint32_t kMaxFileChunk = 0x4000;

// Type 0 from the sharer: a count of rectangles, each a 28-byte record and its data.
struct FrameUpdateMessage {
    static constexpr size_t kHeaderSize = 4;
    static constexpr size_t kRectangleSize = 28;

    // No rectangle (4 bytes).
    static BufferPtr Build();
    // The empty update of a monitor: one rectangle of zeros but for the monitor id.
    static BufferPtr Build(uint32_t monitor);
    // Appends the image as a rectangle of that monitor, encoded by the codec when there is
    // one (raw when the codec's output could be larger than the raw pixels). An earlier
    // rectangle of the monitor lying inside the new one is dropped. Images without pixels or
    // of a size the record cannot hold are refused. True when the message then holds at
    // least one rectangle.
    static bool AddRect(const BufferPtr& message, const utils::Image& image, uint32_t monitor,
                        const std::shared_ptr<RDCICodec>& codec);
};

// Type 3 from the viewer: the viewer needs a complete picture of the monitor.
struct FrameUpdateRequestMessage {
    static constexpr size_t kSize = 16;
    static BufferPtr Build(uint8_t flag, uint32_t monitor, uint16_t x, uint16_t y, uint16_t width,
                           uint16_t height);
};

// Type 4 from the viewer: a USB HID keyboard usage pressed (down) or released.
struct KeyEventMessage {
    static constexpr size_t kSize = 8;
    static BufferPtr Build(uint32_t key, bool down);
};

// Type 5 from the viewer: pointer position and button mask (see PointerButtons).
struct PointerEventMessage {
    static constexpr size_t kSize = 8;
    static BufferPtr Build(int16_t x, int16_t y, uint16_t mask);
};

// Bits of a pointer message's mask.
enum PointerButtons : uint16_t {
    kLeftButton = 0x0001,
    kMiddleButton = 0x0002,
    kRightButton = 0x0004,
    kVerticalWheel = 0x0008,    // y carries signed wheel steps
    kHorizontalWheel = 0x0010,  // x carries signed wheel steps
    kFourthButton = 0x0020,
    kFifthButton = 0x0040,
    kDoubleClick = 0x8000,
};

// Clipboard text: type 3 from the sharer, 6 from the viewer.
struct CutTextMessage {
    static constexpr size_t kHeaderSize = 8;
    static BufferPtr Build(uint8_t type, const std::string& text);
};

// Clipboard picture: type 4 from the sharer, 7 from the viewer; JPEG at quality 100, or the
// raw pixels when JPEG cannot take them. Empty for an image without pixels or of a size the
// header cannot hold.
struct ClipboardImageMessage {
    static constexpr size_t kHeaderSize = 20;
    static BufferPtr Build(uint8_t type, const TQ::Clipboard_Lite::Image& image);
};

// Type 5 from the sharer: 148-byte monitor records.
struct MonitorsMessage {
    static constexpr size_t kHeaderSize = 4;
    static constexpr size_t kRecordSize = 148;
    static constexpr size_t kNameSize = 128;
    static constexpr size_t kMaxMonitors = 0xFFFF;
    // One record per Id (the first of the list); of monitors at one position only one stays.
    // Empty when more records stay than the 16-bit count holds.
    static BufferPtr Build(const std::vector<TQ::Screen_Capture::Monitor>& monitors);
};

// Type 6 from the sharer: the pointer position.
struct CursorPositionMessage {
    static constexpr size_t kSize = 8;
    static BufferPtr Build(const TQ::Screen_Capture::Point& point);
};

// Type 7 from the sharer: the cursor picture and its hot spot. Empty for an image without
// pixels or of a size the header cannot hold.
struct CursorImageMessage {
    static constexpr size_t kHeaderSize = 12;
    static BufferPtr Build(const TQ::Screen_Capture::Image& image, const TQ::Screen_Capture::Point& hotSpot);
};

// Type 8: one entry of a pushed file list; a path of length 0 ends the list. Empty when the
// file on disk cannot be examined; without a file, the end entry.
struct FileListMessage {
    static constexpr size_t kHeaderSize = 12;
    static BufferPtr Build(uint8_t type, uint32_t listId,
                           const std::shared_ptr<TQ::Clipboard_Lite::File>& file);
};

// Type 9: the next bytes of the file whose entry came last. Empty when nothing was read.
struct FileChunkMessage {
    static constexpr size_t kHeaderSize = 12;
    static BufferPtr Build(uint8_t type, uint32_t listId,
                           const std::shared_ptr<TQ::Clipboard_Lite::File>& file, uint32_t largestChunk);
};

// Type 10, both directions: session options, 0xFF for unchanged; without a monitor set the
// count is 0xFFFF (list unchanged).
struct SessionConfigMessage {
    static constexpr size_t kHeaderSize = 12;
    static constexpr uint8_t kUnchanged = 0xFF;
    static constexpr uint16_t kMonitorsUnchanged = 0xFFFF;
    // The longest monitor list the count holds; the next value means "unchanged".
    static constexpr size_t kMaxMonitors = kMonitorsUnchanged - 1;
    // Empty for a monitor list longer than kMaxMonitors.
    static BufferPtr Build(uint8_t type, int frameRate, int encoding, int quality, int disableUIEffects,
                           int adjustResolution,
                           const std::optional<std::set<uint32_t>>& monitors = std::nullopt);
};

// Type 11 from the viewer: acknowledges a frame of a monitor. Written by the receive loop
// itself, several records in one buffer; only the size is named here.
struct FrameAckMessage {
    static constexpr size_t kSize = 12;
};

// Type 11 from the sharer: capture of a monitor failed with an errno-style value.
struct CaptureFailMessage {
    static constexpr size_t kSize = 12;
    static BufferPtr Build(uint32_t monitor, uint32_t value);
};

// Type 12: one offered file with its size (all ones for a directory). Empty when the file on
// disk cannot be examined; without a file, size 0 and an empty path.
struct FileOfferMessage {
    static constexpr size_t kHeaderSize = 20;
    static BufferPtr Build(uint8_t type, uint32_t listId,
                           const std::shared_ptr<TQ::Clipboard_Lite::File>& file, bool flag);
};

// Type 13: the receiver may forget the files of the list.
struct FileListReleaseMessage {
    static constexpr size_t kSize = 8;
    static BufferPtr Build(uint8_t type, uint32_t listId);
};

// Type 14: asks for bytes of one offered file.
struct FileRangeRequestMessage {
    static constexpr size_t kSize = 24;
    static BufferPtr Build(uint8_t type, uint32_t listId, uint32_t fileIndex, uint64_t offset,
                           uint32_t length);
};

// Type 15: the answer, at most kMaxRangeData bytes read at the offset (the file is closed
// afterwards); length 0 when the file is missing or the seek fails.
struct FileRangeDataMessage {
    static constexpr size_t kHeaderSize = 24;
    static BufferPtr Build(uint8_t type, uint32_t listId, uint32_t fileIndex,
                           const std::shared_ptr<TQ::Clipboard_Lite::File>& file, uint64_t offset,
                           uint32_t length);
};

// Little-endian fields of a message, at byte offsets.
inline void Put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline void Put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}
// The high half first, each half little-endian.
inline void Put64(uint8_t* p, uint64_t v) {
    Put32(p, static_cast<uint32_t>(v >> 32));
    Put32(p + 4, static_cast<uint32_t>(v));
}
inline uint16_t Get16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t Get32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline uint64_t Get64(const uint8_t* p) {
    return (static_cast<uint64_t>(Get32(p)) << 32) | Get32(p + 4);
}

}  // namespace protocol
}  // namespace rdc
}  // namespace corvane
