#pragma once

#include <cstdint>

namespace corvane {
namespace rdc {
namespace protocol {

// How the data of a frame rectangle is encoded; the value travels on the wire.
enum EncodingType : uint32_t {
    Raw = 0,
    JPEG = 100,
    PNG = 101,
    QOI = 102,
    H264 = 103,
    VP8 = 104,
    VP9 = 105,
};

// Type bytes of the messages the viewing side sends. The same number can mean another
// message in the other direction.
namespace viewer {
enum MessageType : uint8_t {
    FrameUpdateRequest = 3,
    KeyEvent = 4,
    PointerEvent = 5,
    CutText = 6,
    ClipboardImage = 7,
    FileList = 8,
    FileChunk = 9,
    SessionConfig = 10,
    FrameAck = 11,
    FileOffer = 12,
    FileListRelease = 13,
    FileRangeRequest = 14,
    FileRangeData = 15,
    Reserved100 = 100,   // 16 bytes, read and ignored
    FilesPushed = 101,   // the sender wants clipboard files pushed (types 8 and 9)
    FilesOffered = 102,  // the sender wants clipboard files offered (type 12) and fetched by range
};
}  // namespace viewer

// Type bytes of the messages the sharing side sends.
namespace sharer {
enum MessageType : uint8_t {
    FrameUpdate = 0,
    Reserved1 = 1,  // 6 bytes, read and ignored by the viewer
    Reserved2 = 2,  // the type byte alone, ignored by the viewer
    CutText = 3,
    ClipboardImage = 4,
    Monitors = 5,
    CursorPosition = 6,
    CursorImage = 7,
    FileList = 8,
    FileChunk = 9,
    SessionConfig = 10,
    CaptureFail = 11,
    FileOffer = 12,
    FileListRelease = 13,
    FileRangeRequest = 14,
    FileRangeData = 15,
    Reserved100 = 100,
    FilesPushed = 101,
    FilesOffered = 102,
};
}  // namespace sharer

}  // namespace protocol
}  // namespace rdc
}  // namespace corvane
