#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "rdc/RDCUtils.h"

namespace corvane {
namespace rdc {
namespace protocol {

// Upper limits of what a received header may announce. A header beyond one is refused before
// anything is allocated for its payload.
constexpr uint64_t kMaxRectangleSlack = 64 * 1024;          // beyond twice the raw size
constexpr uint64_t kMaxCutText = 16 * 1024 * 1024;          // clipboard text
constexpr uint64_t kMaxClipboardImage = 256 * 1024 * 1024;  // encoded data, and the raw picture
constexpr uint32_t kMaxCursorSide = 1024;                   // cursor width and height
constexpr uint32_t kMaxCursorBytesPerPixel = 4;
constexpr uint64_t kMaxPath = 4096;      // file name of a list entry or an offer
constexpr uint64_t kMaxChunk = 0x4000;   // pushed file chunk
constexpr uint64_t kMaxRange = 0x20000;  // file range data
constexpr uint32_t kMaxMonitorSide = 16384;  // width and height of an announced monitor
// What one monitors message may announce. Each monitor costs the viewer a window, a picture of
// its size and codecs; a message beyond either limit is ignored (the session goes on). Real
// desktops stay far below: 32 monitors is more than a video wall driven by one computer, and
// 2^27 pixels (512 MiB of pictures) holds four 8K monitors (7680x4320) or sixteen 4K ones.
constexpr uint32_t kMaxAnnouncedMonitors = 32;
constexpr uint64_t kMaxAnnouncedArea = uint64_t(1) << 27;

// The side that sent the messages being read; the same type byte means another message in
// each direction.
enum class Sender { Viewer, Sharer };

// What a type byte means in its direction.
enum class MessageKind {
    Unknown,   // only the type byte; ignored
    Reserved,  // a fixed header read whole and ignored (types 1 and 2 from the sharer, 100)
    FrameUpdate,
    FrameUpdateRequest,
    KeyEvent,
    PointerEvent,
    CutText,
    ClipboardImage,
    Monitors,
    CursorPosition,
    CursorImage,
    FileList,
    FileChunk,
    SessionConfig,
    FrameAck,
    CaptureFail,
    FileOffer,
    FileListRelease,
    FileRangeRequest,
    FileRangeData,
    FilesPushed,   // 101: the peer wants clipboard files pushed
    FilesOffered,  // 102: the peer wants clipboard files offered and fetched by range
};

// The fields of one received header; those its kind does not carry stay 0.
struct MessageHeader {
    uint8_t Type = 0;
    MessageKind Kind = MessageKind::Unknown;
    size_t HeaderSize = 0;  // bytes of the header, type byte included
    uint64_t Payload = 0;   // bytes that follow the header (frame rectangles are read one by one)

    uint8_t Flag = 0;      // key down, frame request flag, file offer flag
    uint32_t Monitor = 0;  // frame request, acknowledgement, capture failure
    int32_t X = 0;         // frame request (u16); pointer and cursor position (signed 16 bits)
    int32_t Y = 0;
    uint32_t Width = 0;  // frame request, clipboard image, cursor image
    uint32_t Height = 0;
    uint8_t BytesPerPixel = 0;  // clipboard image, cursor image
    uint32_t Encoding = 0;      // clipboard image
    uint32_t Key = 0;           // key event: USB HID usage
    uint16_t Buttons = 0;       // pointer event mask
    uint16_t HotSpotX = 0;      // cursor image
    uint16_t HotSpotY = 0;
    uint16_t Count = 0;   // rectangles, monitor records, session monitor ids (0xFFFF: unchanged)
    uint32_t Length = 0;  // text, image data, path, chunk, range length
    uint32_t Frame = 0;   // acknowledged frame
    uint32_t Value = 0;   // capture failure value
    uint32_t ListId = 0;
    uint32_t FileIndex = 0;
    uint64_t FileSize = 0;  // file offer; all ones for a directory
    uint64_t Offset = 0;    // file range request and data
    // Session options, each 0xFF when unchanged.
    uint8_t FrameRate = 0;
    uint8_t CursorRate = 0;
    uint8_t Quality = 0;
    uint8_t DisableUIEffects = 0;
    uint8_t AdjustResolution = 0;
    uint8_t SessionEncoding = 0;
};

// The 28-byte record of one rectangle of a frame update.
struct RectangleHeader {
    uint32_t Monitor = 0;
    uint16_t X = 0;
    uint16_t Y = 0;
    uint16_t Width = 0;
    uint16_t Height = 0;
    uint8_t BytesPerPixel = 0;
    uint32_t Encoding = 0;
    uint32_t Frame = 0;
    uint32_t Length = 0;  // 0 and 0xFFFFFFFF: no data follows

    bool HasData() const { return Length != 0 && Length != 0xFFFFFFFF; }
};

// Reads wire messages one at a time from one transport: the type byte, the rest of the
// header in one exact read, then the payload. Every announced length and count is checked
// here, in 64 bits, before a payload buffer is allocated; a refused header is logged with
// its reason and its receive loop is expected to end. Headers and payloads go through one
// reused buffer; rectangle data gets a buffer of its own. One reader per receive thread.
class MessageReader {
public:
    // Reads exactly that many bytes; false on any failure.
    using ReadExactly = std::function<bool(uint8_t* buffer, size_t length)>;

    enum Result {
        kOk,
        kReadFailed,  // the stream failed or ended short: the loop ends
        kRefused,     // the header announced more than its limit: the loop ends
    };

    MessageReader(Sender from, ReadExactly read);

    // Header bytes, type byte included, of a type in a direction.
    static size_t HeaderSize(Sender from, uint8_t type);
    static MessageKind KindOf(Sender from, uint8_t type);

    // Reads the next type byte and the rest of its header, decodes and checks the fields.
    Result ReadHeader(MessageHeader& header);
    // Reads the payload the last accepted header announced behind the header bytes; Payload()
    // then points at it. False when the read failed.
    bool ReadPayload();
    // Reads the payload past without keeping it (in small pieces); false when the read failed.
    bool SkipPayload();
    // The same into a buffer of its own, for a payload that must outlive the next read; empty
    // when the read failed or there is no payload.
    utils::BufferPtr ReadPayloadBuffer();
    // The bytes of the last header (type byte first) and of its payload; valid until the
    // next read.
    const uint8_t* Header() const { return buffer_.data(); }
    const uint8_t* Payload() const { return buffer_.data() + headerSize_; }

    // The next rectangle record of a frame update, checked.
    Result ReadRectangle(RectangleHeader& rect);
    // The data of the rectangle ReadRectangle last accepted, in a buffer of exactly its
    // length; empty when it has none or the read failed.
    utils::BufferPtr ReadRectangleData();

private:
    // Logs why a header was refused.
    Result Refuse(uint8_t type, const char* what, uint64_t value, uint64_t limit) const;
    // Reads length bytes into the buffer from offset on, growing it as the bytes arrive: a
    // header whose lengths pass the limits but whose bytes never come costs little memory.
    bool ReadBehind(utils::Buffer& buffer, size_t offset, uint64_t length);
    // Reads length bytes into a new buffer; empty for 0 bytes or a failed read.
    utils::BufferPtr ReadOwnBuffer(uint64_t length);
    // Checks a length against its limit.
    Result Check(const MessageHeader& header, const char* what, uint64_t value, uint64_t limit) const;

    const Sender from_;
    const ReadExactly read_;
    utils::Buffer buffer_;
    size_t headerSize_ = 0;
    uint64_t payload_ = 0;    // accepted payload not read yet
    uint32_t rectangle_ = 0;  // accepted rectangle data not read yet
};

}  // namespace protocol
}  // namespace rdc
}  // namespace corvane
