/*
 * Turns typed arguments into byte buffers laid out for the wire. Each Build starts from a zeroed
 * buffer made by NewMessage, directly or through WithName, and writes its fields at fixed offsets;
 * where the payload length is known only after reading or encoding, the buffer is trimmed at the
 * end. No state is kept between calls. A frame update is the one message built in steps: it starts
 * with a Build and grows with each AddRect call, which finds the earlier rectangles by walking the
 * message's own bytes.
 */
#include "rdc/RDCMessages.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <system_error>
#include <utility>

#include "rdc/RDCICodec.h"
#include "rdc/RDCJpegCodec.h"

namespace corvane {
namespace rdc {
namespace protocol {

namespace {

namespace fs = std::filesystem;

using TQ::Clipboard_Lite::File;
using TQ::Screen_Capture::Monitor;
using utils::Buffer;

constexpr uint64_t kDirectorySize = ~uint64_t(0);
constexpr int kMaxU16 = 0xFFFF;

// A zeroed message of that many bytes with its type byte set.
BufferPtr NewMessage(uint8_t type, size_t size) {
    // The zero fill is what lets the builders skip padding and fields that stay zero. The size
    // must be at least 1, since the type goes into byte 0.
    auto message = std::make_shared<Buffer>(size, 0);
    (*message)[0] = type;
    return message;
}

// Zero fails as well, which the callers rely on before they divide by a width or an area.
bool FitsU16(int64_t v) {
    return v > 0 && v <= kMaxU16;
}

// The name of a list entry as it travels: every backslash replaced by a slash.
std::string WireName(const File& file) {
    std::string name = file.Name;
    std::replace(name.begin(), name.end(), '\\', '/');
    return name;
}

// Examines the file on disk as the file messages need it: false when a query fails;
// otherwise its size, all ones for a directory. An empty regular file reached through a
// symbolic link must have a canonical path.
bool FileSizeOnDisk(const File& file, uint64_t& size) {
    const fs::path path = fs::path(file.Path) / file.Name;
    std::error_code ec;
    // This follows symbolic links, so a link to a directory counts as a directory. The directory
    // test has to come before file_size, which gives no dependable size for one.
    const fs::file_status status = fs::status(path, ec);
    if (ec)
        return false;
    if (fs::is_directory(status)) {
        size = kDirectorySize;
        return true;
    }
    size = fs::file_size(path, ec);
    if (ec)
        return false;
    if (size == 0) {
        const bool link = fs::is_symlink(fs::symlink_status(path, ec));
        if (ec)
            return false;
        if (link && fs::canonical(path, ec).empty())  // empty on error
            return false;
    }
    return true;
}

// A header of headerSize bytes followed by the text, whose length stands at lengthOffset.
BufferPtr WithName(uint8_t type, size_t headerSize, size_t lengthOffset, const std::string& name) {
    // An empty name gives a bare header with length 0. For a list entry named a/b.txt the header
    // is 12 bytes, the length 7 goes to offset 8 and the message has 19 bytes.
    auto message = NewMessage(type, headerSize + name.size());
    Put32(message->data() + lengthOffset, static_cast<uint32_t>(name.size()));
    std::memcpy(message->data() + headerSize, name.data(), name.size());
    return message;
}

// Walks the rectangles of a frame update: calls visit(offset of the record, its total size)
// for each; stops early when visit returns false or a record runs past the end.
template <typename Visit>
void ForEachRectangle(const Buffer& message, Visit visit) {
    // The count is read once, before the walk. A visit that erases a record therefore has to
    // return false, because both the count and the next offset are stale from then on.
    const uint16_t count = Get16(message.data() + 2);
    size_t offset = FrameUpdateMessage::kHeaderSize;
    for (uint16_t i = 0; i < count; ++i) {
        if (offset + FrameUpdateMessage::kRectangleSize > message.size())
            return;
        const uint32_t length = Get32(message.data() + offset + 24);
        // A length field of all ones counts as no data, so the next record starts 28 bytes further
        // on; with a length of 100 it starts 128 bytes further on.
        const size_t data = length == 0xFFFFFFFF ? 0 : length;
        const size_t total = FrameUpdateMessage::kRectangleSize + data;
        if (offset + total > message.size() || !visit(offset, total))
            return;
        offset += total;
    }
}

// Drops the earlier rectangles of the monitor that lie inside the new one.
void RemoveCovered(Buffer& message, uint32_t monitor, int x, int y, int width, int height) {
    uint16_t count = Get16(message.data() + 2);
    bool removed = true;
    // Each removal ends the walk and starts a new one from the first record, until a whole walk
    // finds nothing to drop, so no offset is used after an erase.
    while (removed) {
        removed = false;
        ForEachRectangle(message, [&](size_t offset, size_t total) {
            const uint8_t* r = message.data() + offset;
            const int rx = Get16(r + 4), ry = Get16(r + 6), rw = Get16(r + 8), rh = Get16(r + 10);
            // Touching edges count as inside. A new rectangle at 0,0 of 100 by 50 drops one at
            // 80,30 of 20 by 20, since 100 <= 100 and 50 <= 50, but keeps one at 90,30 of that
            // size, since 110 > 100.
            if (Get32(r) == monitor && rx >= x && ry >= y && rx + rw <= x + width && ry + rh <= y + height) {
                message.erase(message.begin() + static_cast<ptrdiff_t>(offset),
                              message.begin() + static_cast<ptrdiff_t>(offset + total));
                Put16(message.data() + 2, --count);
                removed = true;
                return false;
            }
            return true;
        });
    }
}

}  // namespace

BufferPtr FrameUpdateMessage::Build() {
    return NewMessage(sharer::FrameUpdate, kHeaderSize);
}

BufferPtr FrameUpdateMessage::Build(uint32_t monitor) {
    auto message = NewMessage(sharer::FrameUpdate, kHeaderSize + kRectangleSize);
    Put16(message->data() + 2, 1);
    Put32(message->data() + kHeaderSize, monitor);
    return message;
}

bool FrameUpdateMessage::AddRect(const BufferPtr& message, const utils::Image& image, uint32_t monitor,
                                 const std::shared_ptr<RDCICodec>& codec) {
    if (!message || message->size() < kHeaderSize)
        return false;
    Buffer& m = *message;
    const bool hasRectangles = Get16(m.data() + 2) != 0;
    // A zero area would divide below; a size beyond 16 bits or a full count cannot be written.
    if (!image.Pixels || !FitsU16(image.Width) || !FitsU16(image.Height) || image.X < 0 ||
        image.X > kMaxU16 || image.Y < 0 || image.Y > kMaxU16 || Get16(m.data() + 2) == kMaxU16)
        return hasRectangles;
    const uint64_t area = static_cast<uint64_t>(image.Width) * static_cast<uint64_t>(image.Height);
    // The pixel size follows from the buffer size: 8294400 bytes for 1920 by 1080 give 4. A buffer
    // with less than one byte per pixel gives 0 and is refused.
    const uint64_t bytesPerPixel = image.Size / area;
    if (bytesPerPixel == 0 || bytesPerPixel > 0xFF || area * bytesPerPixel > 0xFFFFFFFF)
        return hasRectangles;
    const size_t rawSize = static_cast<size_t>(area * bytesPerPixel);

    // The first Encode call passes no pixels and no destination and only asks for an upper bound
    // of the output, returned in room. Width and height go in by reference and may come back
    // changed, so they are copies and are set again afterwards. Without a bound the raw size
    // serves as room.
    int width = image.Width, height = image.Height;
    size_t room = 0;
    if (!codec || !codec->Encode(width, height, nullptr, 0, nullptr, room))
        room = rawSize;
    width = image.Width;
    height = image.Height;

    // This must run before offset is taken, because an erase shortens the buffer and moves its
    // end.
    RemoveCovered(m, monitor, image.X, image.Y, image.Width, image.Height);

    const size_t offset = m.size();
    // Only the record is cleared: the data behind it is written before it is sent, and clearing
    // room for a whole encoded frame would cost as much as a part of the encode.
    m.resize(offset + kRectangleSize + room);
    std::memset(m.data() + offset, 0, kRectangleSize);
    Put16(m.data() + 2, static_cast<uint16_t>(Get16(m.data() + 2) + 1));
    // r points into the buffer, so a resize that grows it can leave r dangling; storeRaw fetches
    // it again for that reason.
    uint8_t* r = m.data() + offset;
    Put32(r, monitor);
    Put16(r + 4, static_cast<uint16_t>(image.X));
    Put16(r + 6, static_cast<uint16_t>(image.Y));
    Put16(r + 8, static_cast<uint16_t>(width));
    Put16(r + 10, static_cast<uint16_t>(height));
    r[12] = static_cast<uint8_t>(bytesPerPixel);
    const uint32_t encoding = codec ? static_cast<uint32_t>(codec->GetEncodingType()) : 0;
    Put32(r + 16, encoding);
    Put32(r + 20, codec ? codec->GetCurrentFrame() : 0);

    auto storeRaw = [&] {
        Put32(r + 16, EncodingType::Raw);
        Put32(r + 24, static_cast<uint32_t>(rawSize));
        m.resize(offset + kRectangleSize + rawSize);
        r = m.data() + offset;
        std::memcpy(r + kRectangleSize, image.Pixels.get(), rawSize);
    };
    // Cutting back to offset takes away record and payload together, and the count goes down with
    // them, so a later walk over the records stays in step.
    auto removeNew = [&] {
        m.resize(offset);
        Put16(m.data() + 2, static_cast<uint16_t>(Get16(m.data() + 2) - 1));
    };

    // A bound above the raw size sends the picture raw without trying the encoder: 10 by 10 pixels
    // of 4 bytes are 400 bytes, so a bound of 600 means raw.
    if (room > rawSize || encoding == EncodingType::Raw) {
        storeRaw();
    } else if (encoding < EncodingType::JPEG || encoding > EncodingType::VP9) {
        removeNew();
    } else {
        size_t encoded = room;
        // encoded goes in as the capacity and comes out as the bytes written. Success is not
        // enough: an empty output, a size beyond the 16-bit fields or a length above room also
        // drops the rectangle.
        if (!codec->Encode(width, height, image.Pixels.get(), rawSize, r + kRectangleSize, encoded) ||
            encoded == 0 || !FitsU16(width) || !FitsU16(height) || encoded > room) {
            removeNew();
        } else {
            Put16(r + 8, static_cast<uint16_t>(width));
            Put16(r + 10, static_cast<uint16_t>(height));
            Put32(r + 24, static_cast<uint32_t>(encoded));
            // Gives back the unused part of room, since the next rectangle is appended at the end
            // of the buffer and has to follow this payload directly.
            m.resize(offset + kRectangleSize + encoded);
        }
    }
    return Get16(m.data() + 2) != 0;
}

BufferPtr FrameUpdateRequestMessage::Build(uint8_t flag, uint32_t monitor, uint16_t x, uint16_t y,
                                           uint16_t width, uint16_t height) {
    auto message = NewMessage(viewer::FrameUpdateRequest, kSize);
    uint8_t* p = message->data();
    p[1] = flag;
    Put32(p + 4, monitor);
    Put16(p + 8, x);
    Put16(p + 10, y);
    Put16(p + 12, width);
    Put16(p + 14, height);
    return message;
}

BufferPtr KeyEventMessage::Build(uint32_t key, bool down) {
    auto message = NewMessage(viewer::KeyEvent, kSize);
    (*message)[1] = down ? 1 : 0;
    Put32(message->data() + 4, key);
    return message;
}

BufferPtr PointerEventMessage::Build(int16_t x, int16_t y, uint16_t mask) {
    auto message = NewMessage(viewer::PointerEvent, kSize);
    uint8_t* p = message->data();
    Put16(p + 2, mask);
    Put16(p + 4, static_cast<uint16_t>(x));
    Put16(p + 6, static_cast<uint16_t>(y));
    return message;
}

BufferPtr CutTextMessage::Build(uint8_t type, const std::string& text) {
    return WithName(type, kHeaderSize, 4, text);
}

BufferPtr ClipboardImageMessage::Build(uint8_t type, const TQ::Clipboard_Lite::Image& image) {
    if (!image.Data || !FitsU16(image.Width) || !FitsU16(image.Height) || image.PixelStride <= 0 ||
        image.PixelStride > 0xFF)
        return nullptr;
    const size_t rawSize = static_cast<size_t>(image.Width) * static_cast<size_t>(image.Height) *
                           static_cast<size_t>(image.PixelStride);
    if (rawSize > 0xFFFFFFFF)  // the length field could not hold it
        return nullptr;
    RDCJpegCodec codec(0, 100, false);
    int width = image.Width, height = image.Height;
    // The same two steps as in AddRect: ask the codec for a bound, then encode into a buffer with
    // that much room.
    size_t room = 0;
    if (!codec.Encode(width, height, nullptr, 0, nullptr, room))
        room = rawSize;

    auto message = NewMessage(type, kHeaderSize + room);
    uint8_t* p = message->data();
    Put16(p + 4, static_cast<uint16_t>(image.Width));
    Put16(p + 6, static_cast<uint16_t>(image.Height));
    p[8] = static_cast<uint8_t>(image.PixelStride);
    width = image.Width;
    height = image.Height;
    size_t encoded = room;
    uint32_t length = 0;
    if (codec.Encode(width, height, image.Data.get(), rawSize, p + kHeaderSize, encoded) && encoded > 0 &&
        encoded <= room) {
        Put32(p + 12, EncodingType::JPEG);
        Put16(p + 4, static_cast<uint16_t>(width));
        Put16(p + 6, static_cast<uint16_t>(height));
        length = static_cast<uint32_t>(encoded);
    } else {
        // Raw pixels may need more than the room reserved, so p is fetched again after the resize.
        // A 100 by 50 picture with stride 4 puts 20000 bytes behind the header.
        message->resize(kHeaderSize + rawSize);
        p = message->data();
        Put32(p + 12, EncodingType::Raw);
        std::memcpy(p + kHeaderSize, image.Data.get(), rawSize);
        length = static_cast<uint32_t>(rawSize);
    }
    Put32(p + 16, length);
    message->resize(kHeaderSize + length);
    return message;
}

BufferPtr MonitorsMessage::Build(const std::vector<Monitor>& monitors) {
    std::map<int32_t, const Monitor*> byId;
    for (const Monitor& monitor : monitors)
        byId.emplace(monitor.Id, &monitor);  // the first of an Id stays

    // Monitors sharing a position collapse into one: the cursor drops the lowest other Id at its
    // position and goes on after the dropped one.
    std::map<std::pair<int32_t, int32_t>, std::set<int32_t>> idsAt;
    for (const auto& entry : byId)
        idsAt[{entry.second->OffsetX, entry.second->OffsetY}].insert(entry.first);
    // For Ids 1, 2 and 3 at one position the cursor at 1 drops 2 and moves to 3; there the lowest
    // other Id is 1, which goes too, and 3 stays. An Id has to leave its position's set and the
    // map together, or a later find would miss it and erase the end iterator.
    for (auto cursor = byId.begin(); cursor != byId.end();) {
        std::set<int32_t>& ids = idsAt[{cursor->second->OffsetX, cursor->second->OffsetY}];
        auto other = ids.begin();
        if (other != ids.end() && *other == cursor->first)
            ++other;
        if (other == ids.end()) {
            ++cursor;
            continue;
        }
        auto dropped = byId.find(*other);
        ids.erase(other);
        cursor = byId.erase(dropped);
    }

    if (byId.size() > kMaxMonitors)
        return nullptr;  // the count would not hold them
    auto message = NewMessage(sharer::Monitors, kHeaderSize + byId.size() * kRecordSize);
    Put16(message->data() + 2, static_cast<uint16_t>(byId.size()));
    uint8_t* record = message->data() + kHeaderSize;
    // Walking the list rather than the map keeps the records in the caller's order. The address
    // test skips a later entry with an Id already seen, so the records written match the count in
    // the header.
    for (const Monitor& listed : monitors) {
        auto kept = byId.find(listed.Id);
        if (kept == byId.end() || kept->second != &listed)
            continue;
        const Monitor& m = listed;
        Put32(record, static_cast<uint32_t>(m.Id));
        Put32(record + 4, static_cast<uint32_t>(m.Index));
        // Negative offsets travel as two's complement: -1920 becomes 0xF880.
        Put16(record + 8, static_cast<uint16_t>(m.OffsetX));
        Put16(record + 10, static_cast<uint16_t>(m.OffsetY));
        Put16(record + 12, static_cast<uint16_t>(m.Width));
        Put16(record + 14, static_cast<uint16_t>(m.Height));
        Put16(record + 16, static_cast<uint16_t>(TQ::Screen_Capture::ScalingToDpi(m.Scaling)));
        // Copies a fixed 128 bytes whatever the length of the text, filling the record from offset
        // 20 to its end at 148. Name stands in when the friendly name is empty.
        std::memcpy(record + 20, m.FriendlyName[0] != 0 ? m.FriendlyName : m.Name, kNameSize);
        record += kRecordSize;
    }
    return message;
}

BufferPtr CursorPositionMessage::Build(const TQ::Screen_Capture::Point& point) {
    auto message = NewMessage(sharer::CursorPosition, kSize);
    Put16(message->data() + 4, static_cast<uint16_t>(point.x));
    Put16(message->data() + 6, static_cast<uint16_t>(point.y));
    return message;
}

BufferPtr CursorImageMessage::Build(const TQ::Screen_Capture::Image& image,
                                    const TQ::Screen_Capture::Point& hotSpot) {
    const int width = TQ::Screen_Capture::Width(image);
    const int height = TQ::Screen_Capture::Height(image);
    // The width test has to come before the division below, which must not see 0.
    if (!image.Data || !FitsU16(width) || !FitsU16(height))
        return nullptr;
    const int bytesPerPixel = TQ::Screen_Capture::RowBytes(image) / width;
    const size_t rowBytes = static_cast<size_t>(width) * 4;
    auto message = NewMessage(sharer::CursorImage, kHeaderSize + rowBytes * static_cast<size_t>(height));
    uint8_t* p = message->data();
    Put16(p + 2, static_cast<uint16_t>(hotSpot.x));
    Put16(p + 4, static_cast<uint16_t>(hotSpot.y));
    Put16(p + 6, static_cast<uint16_t>(width));
    Put16(p + 8, static_cast<uint16_t>(height));
    p[10] = static_cast<uint8_t>(bytesPerPixel);
    uint8_t* out = p + kHeaderSize;
    // One copy is enough when the rows follow each other without gaps; otherwise NextRow steps
    // over the gaps, so the message holds packed rows either way.
    if (TQ::Screen_Capture::IsContiguous(image)) {
        std::memcpy(out, TQ::Screen_Capture::FirstRow(image), rowBytes * static_cast<size_t>(height));
    } else {
        const unsigned char* row = TQ::Screen_Capture::FirstRow(image);
        for (int i = 0; i < height; ++i, out += rowBytes, row = TQ::Screen_Capture::NextRow(image, row))
            std::memcpy(out, row, rowBytes);
    }
    return message;
}

BufferPtr FileListMessage::Build(uint8_t type, uint32_t listId, const std::shared_ptr<File>& file) {
    uint64_t size = 0;
    // The size is not sent in this message; the query only decides whether the entry can be built.
    if (file && !FileSizeOnDisk(*file, size))
        return nullptr;
    auto message = WithName(type, kHeaderSize, 8, file ? WireName(*file) : std::string());
    Put32(message->data() + 4, listId);
    return message;
}

BufferPtr FileChunkMessage::Build(uint8_t type, uint32_t listId, const std::shared_ptr<File>& file,
                                  uint32_t largestChunk) {
    if (!file || largestChunk == 0)
        return nullptr;
    // Reads straight into the payload of a buffer made for the largest chunk, then trims it to
    // what arrived. Nothing here seeks, so the order of calls matters. End of data and a failed
    // read both give an empty pointer.
    auto message = NewMessage(type, kHeaderSize + largestChunk);
    const int64_t got = file->Read(reinterpret_cast<char*>(message->data() + kHeaderSize), largestChunk);
    if (got <= 0)
        return nullptr;
    Put32(message->data() + 4, listId);
    Put32(message->data() + 8, static_cast<uint32_t>(got));
    message->resize(kHeaderSize + static_cast<size_t>(got));
    return message;
}

BufferPtr SessionConfigMessage::Build(uint8_t type, int frameRate, int encoding, int quality,
                                      int disableUIEffects, int adjustResolution,
                                      const std::optional<std::set<uint32_t>>& monitors) {
    const size_t count = monitors ? monitors->size() : 0;
    if (count > kMaxMonitors)
        return nullptr;  // the count would not hold them, or would read as "unchanged"
    auto message = NewMessage(type, kHeaderSize + 4 * count);
    uint8_t* p = message->data();
    // Narrowing turns -1 into 0xFF, the value for unchanged; this holds for each of the int
    // options here.
    p[1] = static_cast<uint8_t>(frameRate);
    p[2] = static_cast<uint8_t>(frameRate);
    p[3] = static_cast<uint8_t>(quality);
    p[4] = static_cast<uint8_t>(disableUIEffects);
    p[5] = static_cast<uint8_t>(adjustResolution);
    p[6] = static_cast<uint8_t>(encoding);
    // An empty set and no set differ: the first writes count 0, the second 0xFFFF.
    Put16(p + 8, monitors ? static_cast<uint16_t>(count) : kMonitorsUnchanged);
    uint8_t* id = p + kHeaderSize;
    if (monitors)
        for (uint32_t monitor : *monitors) {
            Put32(id, monitor);
            id += 4;
        }
    return message;
}

BufferPtr CaptureFailMessage::Build(uint32_t monitor, uint32_t value) {
    auto message = NewMessage(sharer::CaptureFail, kSize);
    Put32(message->data() + 4, monitor);
    Put32(message->data() + 8, value);
    return message;
}

BufferPtr FileOfferMessage::Build(uint8_t type, uint32_t listId, const std::shared_ptr<File>& file,
                                  bool flag) {
    uint64_t size = 0;
    if (file && !FileSizeOnDisk(*file, size))
        return nullptr;
    auto message = WithName(type, kHeaderSize, 16, file ? WireName(*file) : std::string());
    uint8_t* p = message->data();
    p[1] = flag ? 1 : 0;
    Put32(p + 4, listId);
    // size is still 0 when there is no file. With the high half first, 0x100000005 travels as 1
    // and then 5.
    Put64(p + 8, size);
    return message;
}

BufferPtr FileListReleaseMessage::Build(uint8_t type, uint32_t listId) {
    auto message = NewMessage(type, kSize);
    Put32(message->data() + 4, listId);
    return message;
}

BufferPtr FileRangeRequestMessage::Build(uint8_t type, uint32_t listId, uint32_t fileIndex, uint64_t offset,
                                         uint32_t length) {
    auto message = NewMessage(type, kSize);
    uint8_t* p = message->data();
    Put32(p + 4, listId);
    Put32(p + 8, fileIndex);
    Put64(p + 12, offset);
    Put32(p + 20, length);
    return message;
}

BufferPtr FileRangeDataMessage::Build(uint8_t type, uint32_t listId, uint32_t fileIndex,
                                      const std::shared_ptr<File>& file, uint64_t offset, uint32_t length) {
    // A longer request is cut, not refused: 0x50000 asked for gives at most 0x20000, and the
    // length field tells the requester how much came.
    const uint32_t wanted = std::min(length, kMaxRangeData);
    auto message = NewMessage(type, kHeaderSize + wanted);
    uint8_t* p = message->data();
    Put32(p + 4, listId);
    Put32(p + 8, fileIndex);
    Put64(p + 12, offset);
    int64_t got = 0;
    // Seek is given a signed offset, so a value above INT64_MAX is caught before the cast could
    // turn it negative.
    if (file && offset <= static_cast<uint64_t>(INT64_MAX) && file->Seek(static_cast<int64_t>(offset)))
        got = file->Read(reinterpret_cast<char*>(p + kHeaderSize), wanted);
    if (file)
        file->Close();
    // Unlike in FileChunkMessage, a failure still gives a message, with length 0 and the ids and
    // offset of the request, so the requester can match the answer.
    if (got < 0)
        got = 0;
    Put32(p + 20, static_cast<uint32_t>(got));
    message->resize(kHeaderSize + static_cast<size_t>(got));
    return message;
}

}  // namespace protocol
}  // namespace rdc
}  // namespace corvane
