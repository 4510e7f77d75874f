/*
 * Turns a byte stream into checked message headers and payloads for one direction of the protocol.
 * A type byte is looked up in a per-direction table that gives the kind and the fixed header size;
 * ReadHeader then decodes the fields and records how many payload bytes are due. The caller must
 * consume that payload by reading or skipping it before the next header, or the stream position is
 * lost. Frame updates differ: their rectangles are fetched one by one, each record followed by its
 * own data. Pending byte counts are kept in the reader and cleared as they are consumed.
 */
#include "rdc/RDCMessageReader.h"

#include <algorithm>
#include <utility>

#include "common/Core/Logging.h"
#include "rdc/RDCMessages.h"

namespace corvane {
namespace rdc {
namespace protocol {

namespace {

// What ReadHeader needs to know before decoding; headerSize includes the type byte.
struct TypeInfo {
    MessageKind kind;
    size_t headerSize;
};

// Size 1 means that nothing is read beyond the type byte, so the byte after an unknown type is
// taken as the next message's type.
constexpr TypeInfo kUnknownType{MessageKind::Unknown, 1};

// Payloads up to this size are read in one piece; a longer one in pieces that double the
// bytes read so far, so that its buffer grows only with bytes that actually arrived.
constexpr uint64_t kFirstReadStep = 1 << 20;

// Types 8 to 15 and 100 to 102, which mean the same in both directions (but 11).
TypeInfo CommonType(uint8_t type) {
    switch (type) {
        case 8:
            return {MessageKind::FileList, FileListMessage::kHeaderSize};
        case 9:
            return {MessageKind::FileChunk, FileChunkMessage::kHeaderSize};
        case 10:
            return {MessageKind::SessionConfig, SessionConfigMessage::kHeaderSize};
        case 12:
            return {MessageKind::FileOffer, FileOfferMessage::kHeaderSize};
        case 13:
            return {MessageKind::FileListRelease, FileListReleaseMessage::kSize};
        case 14:
            return {MessageKind::FileRangeRequest, FileRangeRequestMessage::kSize};
        case 15:
            return {MessageKind::FileRangeData, FileRangeDataMessage::kHeaderSize};
        case 100:
            return {MessageKind::Reserved, 16};
        case 101:
            return {MessageKind::FilesPushed, 1};
        case 102:
            return {MessageKind::FilesOffered, 1};
        default:
            return kUnknownType;
    }
}

// Types whose meaning depends on the direction are matched first, and the rest fall through to
// CommonType. Type 3, for example, is clipboard text from the sharer but a frame request from the
// viewer. Type 11 differs too, so each switch lists it and CommonType does not.
TypeInfo Info(Sender from, uint8_t type) {
    if (from == Sender::Sharer) {
        switch (type) {
            case 0:
                return {MessageKind::FrameUpdate, FrameUpdateMessage::kHeaderSize};
            case 1:
                return {MessageKind::Reserved, 6};
            case 2:
                return {MessageKind::Reserved, 1};
            case 3:
                return {MessageKind::CutText, CutTextMessage::kHeaderSize};
            case 4:
                return {MessageKind::ClipboardImage, ClipboardImageMessage::kHeaderSize};
            case 5:
                return {MessageKind::Monitors, MonitorsMessage::kHeaderSize};
            case 6:
                return {MessageKind::CursorPosition, CursorPositionMessage::kSize};
            case 7:
                return {MessageKind::CursorImage, CursorImageMessage::kHeaderSize};
            case 11:
                return {MessageKind::CaptureFail, CaptureFailMessage::kSize};
            default:
                return CommonType(type);
        }
    }
    switch (type) {
        case 3:
            return {MessageKind::FrameUpdateRequest, FrameUpdateRequestMessage::kSize};
        case 4:
            return {MessageKind::KeyEvent, KeyEventMessage::kSize};
        case 5:
            return {MessageKind::PointerEvent, PointerEventMessage::kSize};
        case 6:
            return {MessageKind::CutText, CutTextMessage::kHeaderSize};
        case 7:
            return {MessageKind::ClipboardImage, ClipboardImageMessage::kHeaderSize};
        case 11:
            return {MessageKind::FrameAck, FrameAckMessage::kSize};
        default:
            return CommonType(type);
    }
}

const char* SenderName(Sender from) {
    return from == Sender::Sharer ? "sharer" : "viewer";
}

// The cast through int16_t extends the sign: 0xFFFF becomes -1, so positions left of or above the
// origin survive.
int32_t Signed16(const uint8_t* p) {
    return static_cast<int16_t>(Get16(p));
}

}  // namespace

MessageReader::MessageReader(Sender from, ReadExactly read) : from_(from), read_(std::move(read)) {}

size_t MessageReader::HeaderSize(Sender from, uint8_t type) {
    return Info(from, type).headerSize;
}

MessageKind MessageReader::KindOf(Sender from, uint8_t type) {
    return Info(from, type).kind;
}

// Returns kRefused so that a caller can log and leave in one statement.
MessageReader::Result MessageReader::Refuse(uint8_t type, const char* what, uint64_t value,
                                            uint64_t limit) const {
    ORV_LOGGER(log);
    log.Error("refused message %u from the %s: %s %llu exceeds %llu", static_cast<unsigned>(type),
              SenderName(from_), what, static_cast<unsigned long long>(value),
              static_cast<unsigned long long>(limit));
    return kRefused;
}

// The limit itself is still accepted; only a larger value is refused.
MessageReader::Result MessageReader::Check(const MessageHeader& header, const char* what, uint64_t value,
                                           uint64_t limit) const {
    return value > limit ? Refuse(header.Type, what, value, limit) : kOk;
}

MessageReader::Result MessageReader::ReadHeader(MessageHeader& header) {
    header = MessageHeader();
    // Cleared before any read, so that after a failed or refused header no payload of an earlier
    // message is still pending.
    headerSize_ = 0;
    payload_ = 0;
    rectangle_ = 0;
    buffer_.resize(1);
    if (!read_(buffer_.data(), 1))
        return kReadFailed;
    const uint8_t type = buffer_[0];
    const TypeInfo info = Info(from_, type);
    // Resizing keeps the type byte already stored at index 0, and the rest of the header is read
    // behind it. One-byte messages need no second read.
    buffer_.resize(info.headerSize);
    if (info.headerSize > 1 && !read_(buffer_.data() + 1, info.headerSize - 1))
        return kReadFailed;

    // Taken only after the resize, which may move the storage.
    const uint8_t* p = buffer_.data();
    header.Type = type;
    header.Kind = info.kind;
    header.HeaderSize = info.headerSize;
    Result result = kOk;
    switch (info.kind) {
        case MessageKind::Unknown:
        case MessageKind::Reserved:
        case MessageKind::FilesPushed:
        case MessageKind::FilesOffered:
            break;
        case MessageKind::FrameUpdate:
        case MessageKind::Monitors:
            // For a frame update, Payload stays 0 although data follows: the count tells the
            // caller how many times to call ReadRectangle.
            header.Count = Get16(p + 2);
            if (info.kind == MessageKind::Monitors)
                header.Payload = uint64_t(header.Count) * MonitorsMessage::kRecordSize;
            break;
        case MessageKind::FrameUpdateRequest:
            header.Flag = p[1];
            header.Monitor = Get32(p + 4);
            header.X = Get16(p + 8);
            header.Y = Get16(p + 10);
            header.Width = Get16(p + 12);
            header.Height = Get16(p + 14);
            break;
        case MessageKind::KeyEvent:
            header.Flag = p[1];
            header.Key = Get32(p + 4);
            break;
        case MessageKind::PointerEvent:
            header.Buttons = Get16(p + 2);
            header.X = Signed16(p + 4);
            header.Y = Signed16(p + 6);
            break;
        case MessageKind::CursorPosition:
            header.X = Signed16(p + 4);
            header.Y = Signed16(p + 6);
            break;
        case MessageKind::CutText:
            header.Length = Get32(p + 4);
            header.Payload = header.Length;
            result = Check(header, "text length", header.Length, kMaxCutText);
            break;
        case MessageKind::ClipboardImage: {
            header.Width = Get16(p + 4);
            header.Height = Get16(p + 6);
            header.BytesPerPixel = p[8];
            header.Encoding = Get32(p + 12);
            header.Length = Get32(p + 16);
            header.Payload = header.Length;
            // Computed in 64 bits because two 16-bit sides times a byte can overflow 32 bits. The
            // picture is limited separately from the encoded data, since a short image can
            // announce a huge picture: 10000 x 10000 at 4 bytes is 400000000, above the limit of
            // 268435456, whatever its data length.
            const uint64_t picture = uint64_t(header.Width) * header.Height * header.BytesPerPixel;
            result = Check(header, "image data length", header.Length, kMaxClipboardImage);
            if (result == kOk)
                result = Check(header, "image size", picture, kMaxClipboardImage);
            break;
        }
        case MessageKind::CursorImage: {
            header.HotSpotX = Get16(p + 2);
            header.HotSpotY = Get16(p + 4);
            header.Width = Get16(p + 6);
            header.Height = Get16(p + 8);
            header.BytesPerPixel = p[10];
            header.Payload = uint64_t(header.Width) * header.Height * header.BytesPerPixel;
            // A cursor with a zero side or zero bytes per pixel has no payload and is accepted
            // without the limits below.
            if (header.Payload == 0)
                break;
            // Limiting the three factors also limits their product, to 1024 x 1024 x 4 bytes, or 4
            // MiB.
            result = Check(header, "cursor width", header.Width, kMaxCursorSide);
            if (result == kOk)
                result = Check(header, "cursor height", header.Height, kMaxCursorSide);
            if (result == kOk)
                result =
                    Check(header, "cursor bytes per pixel", header.BytesPerPixel, kMaxCursorBytesPerPixel);
            break;
        }
        case MessageKind::FileList:
        case MessageKind::FileChunk:
            header.ListId = Get32(p + 4);
            header.Length = Get32(p + 8);
            header.Payload = header.Length;
            // Both kinds share one header layout but not one limit: 4096 bytes for a path, 16384
            // for a chunk.
            result = info.kind == MessageKind::FileList
                         ? Check(header, "path length", header.Length, kMaxPath)
                         : Check(header, "chunk length", header.Length, kMaxChunk);
            break;
        case MessageKind::SessionConfig:
            header.FrameRate = p[1];
            header.CursorRate = p[2];
            header.Quality = p[3];
            header.DisableUIEffects = p[4];
            header.AdjustResolution = p[5];
            header.SessionEncoding = p[6];
            header.Count = Get16(p + 8);
            // The marker 0xFFFF is not a count, so no monitor ids follow it. Otherwise each id
            // takes 4 bytes: a count of 3 gives a payload of 12.
            if (header.Count != SessionConfigMessage::kMonitorsUnchanged)
                header.Payload = uint64_t(header.Count) * 4;
            break;
        case MessageKind::FrameAck:
            header.Monitor = Get32(p + 4);
            header.Frame = Get32(p + 8);
            break;
        case MessageKind::CaptureFail:
            header.Monitor = Get32(p + 4);
            header.Value = Get32(p + 8);
            break;
        case MessageKind::FileOffer:
            header.Flag = p[1];
            header.ListId = Get32(p + 4);
            header.FileSize = Get64(p + 8);
            header.Length = Get32(p + 16);
            header.Payload = header.Length;
            result = Check(header, "path length", header.Length, kMaxPath);
            break;
        case MessageKind::FileListRelease:
            header.ListId = Get32(p + 4);
            break;
        case MessageKind::FileRangeRequest:
        case MessageKind::FileRangeData:
            header.ListId = Get32(p + 4);
            header.FileIndex = Get32(p + 8);
            header.Offset = Get64(p + 12);
            header.Length = Get32(p + 20);
            // A request only names the range it wants, so its Length announces no bytes behind the
            // header. Only the data message carries a payload.
            if (info.kind == MessageKind::FileRangeData) {
                header.Payload = header.Length;
                result = Check(header, "range length", header.Length, kMaxRange);
            }
            break;
    }
    // A refused header keeps its decoded fields for the caller, but payload_ remains 0 and the
    // announced bytes stay unread in the stream. Reading on would take them for messages.
    if (result != kOk)
        return result;
    headerSize_ = info.headerSize;
    payload_ = header.Payload;
    return kOk;
}

// Each step is at most the larger of 1 MiB and the bytes already read. A length of 5 MiB is read
// as 1, 1, 2 and 1 MiB. For length 0 the buffer is left untouched and the result is true.
bool MessageReader::ReadBehind(utils::Buffer& buffer, size_t offset, uint64_t length) {
    uint64_t done = 0;
    while (done < length) {
        const uint64_t step = std::min(length - done, std::max(kFirstReadStep, done));
        buffer.resize(offset + static_cast<size_t>(done + step));
        // The address is computed anew in each round because the resize may have moved the buffer.
        if (!read_(buffer.data() + offset + done, static_cast<size_t>(step)))
            return false;
        done += step;
    }
    return true;
}

bool MessageReader::ReadPayload() {
    // The pending count is cleared before the read, so the payload is consumed even when the read
    // fails, and a second call reads nothing and returns true.
    const uint64_t length = std::exchange(payload_, 0);
    // Placing the payload behind the header keeps both available together, but growing the buffer
    // can move them: pointers taken from Header() before this call must be fetched again.
    return ReadBehind(buffer_, headerSize_, length);
}

bool MessageReader::SkipPayload() {
    uint64_t left = std::exchange(payload_, 0);
    // The bytes go to a stack buffer, so buffer_ does not grow and the header bytes stay readable.
    uint8_t piece[4096];
    while (left > 0) {
        const size_t step = static_cast<size_t>(std::min<uint64_t>(left, sizeof(piece)));
        if (!read_(piece, step))
            return false;
        left -= step;
    }
    return true;
}

utils::BufferPtr MessageReader::ReadOwnBuffer(uint64_t length) {
    // Null stands for both an empty payload and a failed read; a caller tells them apart by the
    // announced length.
    if (length == 0)
        return nullptr;
    auto data = std::make_shared<utils::Buffer>();
    if (!ReadBehind(*data, 0, length))
        return nullptr;
    return data;
}

utils::BufferPtr MessageReader::ReadPayloadBuffer() {
    // buffer_ is not touched here, so Header() remains valid while the payload goes to a separate
    // buffer.
    return ReadOwnBuffer(std::exchange(payload_, 0));
}

MessageReader::Result MessageReader::ReadRectangle(RectangleHeader& rect) {
    rect = RectangleHeader();
    // Only the count is forgotten, the stream is not advanced: the data of the previous rectangle
    // must have been read before this call.
    rectangle_ = 0;
    // A local array keeps the frame update's own header intact in buffer_ while its rectangles are
    // read.
    uint8_t r[FrameUpdateMessage::kRectangleSize];
    if (!read_(r, sizeof(r)))
        return kReadFailed;
    rect.Monitor = Get32(r);
    rect.X = Get16(r + 4);
    rect.Y = Get16(r + 6);
    rect.Width = Get16(r + 8);
    rect.Height = Get16(r + 10);
    rect.BytesPerPixel = r[12];
    rect.Encoding = Get32(r + 16);
    rect.Frame = Get32(r + 20);
    rect.Length = Get32(r + 24);
    // Without data the size and encoding are not checked, and ReadRectangleData will return null
    // without reading.
    if (!rect.HasData())
        return kOk;
    const uint8_t type = sharer::FrameUpdate;
    if (rect.Width == 0 || rect.Height == 0)
        return Refuse(type, "rectangle data without a size, length", rect.Length, 0);
    // Always counted at 4 bytes per pixel, whatever the record says. A 100 x 50 rectangle gives
    // 20000: raw data must have exactly that length, while other encodings may reach 2 x 20000 +
    // 65536 = 105536 bytes.
    const uint64_t raw = uint64_t(rect.Width) * rect.Height * 4;
    if (rect.Encoding == EncodingType::Raw) {
        if (rect.BytesPerPixel != 4)
            return Refuse(type, "raw rectangle bytes per pixel", rect.BytesPerPixel, 4);
        // Logged here rather than through Refuse, whose text says that a value exceeds a limit; a
        // raw length can also be too short.
        if (rect.Length != raw) {
            ORV_LOGGER(log);
            log.Error("refused message 0 from the %s: raw rectangle length %u differs from %llu",
                      SenderName(from_), rect.Length, static_cast<unsigned long long>(raw));
            return kRefused;
        }
    } else if (rect.Length > 2 * raw + kMaxRectangleSlack) {
        return Refuse(type, "rectangle data length", rect.Length, 2 * raw + kMaxRectangleSlack);
    }
    // Set only after the checks have passed, so a refused rectangle leaves nothing for
    // ReadRectangleData to allocate.
    rectangle_ = rect.Length;
    return kOk;
}

utils::BufferPtr MessageReader::ReadRectangleData() {
    return ReadOwnBuffer(std::exchange(rectangle_, 0));
}

}  // namespace protocol
}  // namespace rdc
}  // namespace corvane
