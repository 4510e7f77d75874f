/*
 * Checks a message reader for both directions of the protocol: round trips, length limits,
 * rectangle data and damaged input. Tests write bytes at the peer end of a Channel and a
 * MessageReader pulls them through a read callback. ReadHeader comes first, then ReadPayload or,
 * for a frame update, ReadRectangle and, where there is data, ReadRectangleData for each announced
 * rectangle. The socket's Received count shows how far the reader went, and the replaced operator
 * new records the largest block requested on the thread, which shows whether a length was refused
 * before memory was taken for it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "rdc/RDCConnection.h"
#include "rdc/RDCJpegCodec.h"
#include "rdc/RDCMessageReader.h"
#include "rdc/RDCMessages.h"
#include "tests/rdc/LogCapture.h"
#include "tests/rdc/Pictures.h"
#include "tests/rdc/WireSupport.h"
#include "tests/support/TempDir.h"

// The largest single allocation made on a thread while it watches, so that a test can tell
// that a refused header allocated nothing for its payload. Not in sanitizer builds, whose
// allocator is not to be replaced.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define RDC_TEST_WATCH_ALLOCATIONS 0
#else
#define RDC_TEST_WATCH_ALLOCATIONS 1
namespace {
// Thread-local, so allocations of a writer thread or of the test framework on other threads do not
// disturb the measurement, and no locking is needed inside operator new.
thread_local bool tWatching = false;
thread_local size_t tLargest = 0;
}  // namespace

void* operator new(size_t size) {
    // Notes the size asked for before malloc runs, so a huge request is recorded even when it then
    // fails.
    if (tWatching && size > tLargest)
        tLargest = size;
    // malloc(0) may return null, which would look like exhaustion here, so an empty request asks
    // for one byte.
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
// The compiler cannot see that the operator new above is malloc.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept {
    std::free(p);
}
// The sized form has to be replaced together with the plain one, so that memory from the malloc
// above goes back to free whichever form the compiler calls.
void operator delete(void* p, size_t) noexcept {
    std::free(p);
}
#pragma GCC diagnostic pop
#endif

namespace {

using namespace corvane::rdc::protocol;
using corvane::rdc::utils::Buffer;
using rdctest::Channel;
using rdctest::Hex;

// Largest allocation on this thread while fn runs; 0 when allocations cannot be watched.
size_t LargestAllocation(const std::function<void()>& fn) {
#if RDC_TEST_WATCH_ALLOCATIONS
    // The record is cleared before watching starts, so an earlier measurement on this thread
    // cannot leak into this one. Building the std::function happens before the call and is not
    // counted.
    tLargest = 0;
    tWatching = true;
    fn();
    tWatching = false;
    return tLargest;
#else
    fn();
    return 0;
#endif
}

// A reader over the socket of our side of a channel.
MessageReader ReaderOn(Sender from, const std::shared_ptr<orvandel::IO::Socket>& socket) {
    // The callback holds its own copy of the shared pointer, so the socket lives as long as the
    // reader does. A read counts as successful only if it delivers the full length; a stream that
    // ends after 3 of 4 bytes is a failure, not a short result.
    return MessageReader(from, [socket](uint8_t* buffer, size_t length) {
        int err = 0;
        const int got = orvandel::IO::ReadAll(socket, reinterpret_cast<char*>(buffer), length, &err);
        return err == 0 && static_cast<size_t>(got) == length;
    });
}

// Reads what follows an accepted header the way a receive loop does.
bool ReadBody(MessageReader& reader, const MessageHeader& header, MessageReader::Result& result) {
    // Messages other than frame updates have one payload, whose size the header already gave. On
    // this path result is left untouched, so a caller that wants a reason for a failure must
    // preset it, as Drain does.
    if (header.Kind != MessageKind::FrameUpdate)
        return reader.ReadPayload();
    // Rectangles have no total length in front of them: each record must be read, and its data
    // consumed, before the next record can be found.
    for (uint16_t i = 0; i < header.Count; ++i) {
        RectangleHeader rect;
        result = reader.ReadRectangle(rect);
        if (result != MessageReader::kOk)
            return false;
        // HasData must be asked first, because ReadRectangleData returns false for a rectangle
        // without data and an empty rectangle would then pass for a broken stream.
        if (rect.HasData() && !reader.ReadRectangleData()) {
            // ReadRectangle has just set result to kOk, so it must be overwritten here, or the
            // caller would see a failure whose reason says success.
            result = MessageReader::kReadFailed;
            return false;
        }
    }
    return true;
}

// Reads messages until the stream fails or a header is refused; the kinds read whole.
struct Drained {
    MessageReader::Result end = MessageReader::kOk;
    std::vector<MessageKind> kinds;
};
// Plays the bytes to a fresh reader and loops until a header or body stops it. A message enters
// kinds only after its body was read whole, so one that is cut off is missing from the list.
Drained Drain(Sender from, const std::vector<uint8_t>& bytes) {
    Channel<> channel("drain");
    // Writing on a second thread lets this one empty the socket meanwhile, so the stream need not
    // fit into the socket's buffers.
    std::thread writer([&] {
        channel.PeerWrite(bytes);
        // The shutdown marks the end of the stream; without it the last ReadHeader would wait for
        // bytes that never come and the loop would not end.
        channel.PeerShutdown();
    });
    MessageReader reader = ReaderOn(from, channel.socket);
    Drained drained;
    for (;;) {
        MessageHeader header;
        drained.end = reader.ReadHeader(header);
        if (drained.end != MessageReader::kOk)
            break;
        // Preset for the payload path of ReadBody, which reports failure without giving a reason.
        // For frame updates ReadBody replaces it, for instance with kRefused.
        MessageReader::Result body = MessageReader::kReadFailed;
        if (!ReadBody(reader, header, body)) {
            drained.end = body;
            break;
        }
        drained.kinds.push_back(header.Kind);
    }
    writer.join();
    return drained;
}

std::vector<uint8_t> Bytes(const BufferPtr& message) {
    return rdctest::ToVector(message);
}

// One message of a stream and what the reader must make of it.
struct Expected {
    const char* name;
    std::vector<uint8_t> bytes;
    MessageKind kind;
    // Optional look at the decoded fields; it runs after the body was read, so it may use the
    // reader's payload too. A null function skips it.
    std::function<void(const MessageHeader&, const MessageReader&)> check;
};

// Writes every message back to back through a real transport and reads them back one by one:
// each is recognised and consumes exactly its own bytes, so the next one parses.
void ReadBack(Sender from, const std::vector<Expected>& stream) {
    Channel<> channel("roundtrip");
    auto transport = channel.MakeTransport();
    RDCConnection connection;
    // Unlike ReaderOn, this reader goes through RDCConnection::Recv, so the receive path over a
    // transport is exercised as well. The lambda captures by reference, so connection and
    // transport must outlive the reader.
    MessageReader reader(
        from, [&](uint8_t* buffer, size_t length) { return connection.Recv(transport, buffer, length); });

    std::vector<uint8_t> all;
    for (const Expected& e : stream)
        all.insert(all.end(), e.bytes.begin(), e.bytes.end());
    std::thread writer([&] {
        channel.PeerWrite(all);
        channel.PeerShutdown();
    });

    // Running total of the bytes the reader should have taken. A 6-byte message followed by a
    // 1-byte one must move the socket's count by 6 and then by 1; reading ahead or stopping short
    // shows at the message that caused it.
    uint64_t consumed = 0;
    for (const Expected& e : stream) {
        MessageHeader header;
        ASSERT_EQ(reader.ReadHeader(header), MessageReader::kOk) << e.name;
        EXPECT_EQ(header.Kind, e.kind) << e.name;
        MessageReader::Result body = MessageReader::kOk;
        ASSERT_TRUE(ReadBody(reader, header, body)) << e.name;
        consumed += e.bytes.size();
        EXPECT_EQ(channel.socket->Received(), consumed) << e.name << " consumed a different number of bytes";
        if (e.check)
            e.check(header, reader);
    }
    // After the last message the stream is over, and that must come out as a failed read. A
    // kRefused here would mean stray bytes were left and taken for a header.
    MessageHeader end;
    EXPECT_EQ(reader.ReadHeader(end), MessageReader::kReadFailed);
    writer.join();
}

rdctest::Bytes Pixels(int w, int h) {
    return rdctest::DesktopPicture(w, h);
}

corvane::rdc::utils::Image Picture(int w, int h) {
    auto pixels = std::make_shared<rdctest::Bytes>(Pixels(w, h));
    corvane::rdc::utils::Image image;
    image.Width = w;
    image.Height = h;
    // The aliasing constructor points at the first pixel but shares ownership of the whole vector,
    // so the pixels stay alive after the local pointer is gone.
    image.Pixels = std::shared_ptr<const uint8_t>(pixels, pixels->data());
    image.Size = pixels->size();
    return image;
}

std::string PayloadText(const MessageHeader& header, const MessageReader& reader) {
    // The payload is not treated as a terminated string; its length comes from the header, so the
    // header must be the one that belongs to the reader's current payload.
    return std::string(reinterpret_cast<const char*>(reader.Payload()), static_cast<size_t>(header.Payload));
}

TEST(MessageReaderTest, EverySharerMessageReadsBackExactly) {
    kstest::TempDir dir;
    // Twelve bytes, which the file offer row expects as its size. The range data row asks for 100
    // bytes from offset 5 and must get just the seven that are left, "content".
    kstest::WriteFile(dir / "f.txt", "file content");
    auto file = std::make_shared<TQ::Clipboard_Lite::File>(dir.str(), "f.txt", false);

    auto update = FrameUpdateMessage::Build();
    // One rectangle is added without a codec and one with a JPEG codec, so the walk over
    // rectangles has to cope with two kinds of data in one message; the check expects a count of
    // 2.
    ASSERT_TRUE(FrameUpdateMessage::AddRect(update, Picture(8, 8), 1, nullptr));
    ASSERT_TRUE(FrameUpdateMessage::AddRect(update, Picture(96, 64), 2,
                                            std::make_shared<RDCJpegCodec>(10, 70, false)));
    TQ::Clipboard_Lite::Image clip;
    clip.Width = 3;
    clip.Height = 2;
    clip.PixelStride = 4;
    // 3 x 2 pixels of 4 bytes make 24; the trailing parentheses zero them, so the encoder does not
    // read uninitialised memory.
    clip.Data.reset(new unsigned char[24]());
    // 2 x 2 pixels of 4 bytes, hence the row pitch of 8 passed with it and the 16 payload bytes
    // expected of the cursor image.
    const unsigned char cursor[16] = {};

    // Order matters, since the messages form a single stream. The unknown type is followed by a
    // capture failure on purpose: it shows that an unknown type costs one byte and leaves the
    // reader in step. Reserved types are given as literal bytes and differ in length: 6 for type
    // 1, 1 for type 2 and 16 for type 100.
    const std::vector<Expected> stream = {
        {"frame update", Bytes(update), MessageKind::FrameUpdate,
         [](const MessageHeader& h, const MessageReader&) { EXPECT_EQ(h.Count, 2); }},
        {"empty update", Bytes(FrameUpdateMessage::Build(3)), MessageKind::FrameUpdate, nullptr},
        {"no rectangles", Bytes(FrameUpdateMessage::Build()), MessageKind::FrameUpdate, nullptr},
        {"reserved 1", {1, 9, 9, 9, 9, 9}, MessageKind::Reserved, nullptr},
        {"reserved 2", {2}, MessageKind::Reserved, nullptr},
        {"text", Bytes(CutTextMessage::Build(sharer::CutText, "copied")), MessageKind::CutText,
         [](const MessageHeader& h, const MessageReader& r) { EXPECT_EQ(PayloadText(h, r), "copied"); }},
        {"clipboard image", Bytes(ClipboardImageMessage::Build(sharer::ClipboardImage, clip)),
         MessageKind::ClipboardImage,
         [](const MessageHeader& h, const MessageReader&) {
             EXPECT_EQ(h.Width, 3u);
             EXPECT_EQ(h.BytesPerPixel, 4);
             EXPECT_EQ(h.Encoding, EncodingType::JPEG);
         }},
        {"monitors",
         Bytes(MonitorsMessage::Build({TQ::Screen_Capture::CreateMonitor(0, 1, 10, 10, 0, 0, "a", "", 0, 1.0f),
                                       TQ::Screen_Capture::CreateMonitor(1, 2, 10, 10, -10, 0, "b", "", 0, 1.0f)})),
         MessageKind::Monitors, [](const MessageHeader& h, const MessageReader&) { EXPECT_EQ(h.Payload, 296u); }},
        {"cursor position", Bytes(CursorPositionMessage::Build({-1920, 5})), MessageKind::CursorPosition,
         [](const MessageHeader& h, const MessageReader&) {
             // A negative coordinate checks that the field is decoded as signed.
             EXPECT_EQ(h.X, -1920);
             EXPECT_EQ(h.Y, 5);
         }},
        {"cursor image", Bytes(CursorImageMessage::Build(TQ::Screen_Capture::CreateImage({0, 0, 2, 2}, 8, cursor), {1, 1})),
         MessageKind::CursorImage, [](const MessageHeader& h, const MessageReader&) { EXPECT_EQ(h.Payload, 16u); }},
        {"file entry", Bytes(FileListMessage::Build(8, 4, file)), MessageKind::FileList,
         [](const MessageHeader& h, const MessageReader& r) {
             EXPECT_EQ(h.ListId, 4u);
             EXPECT_EQ(PayloadText(h, r), "f.txt");
         }},
        {"file chunk", Bytes(FileChunkMessage::Build(9, 4, file, kMaxFileChunk)), MessageKind::FileChunk, nullptr},
        {"end of list", Bytes(FileListMessage::Build(8, 4, nullptr)), MessageKind::FileList, nullptr},
        {"options", Bytes(SessionConfigMessage::Build(10, 25, 104, 60, 0, 0, std::set<uint32_t>{1, 2})),
         MessageKind::SessionConfig,
         [](const MessageHeader& h, const MessageReader&) {
             EXPECT_EQ(h.FrameRate, 25);
             EXPECT_EQ(h.SessionEncoding, 104);
             EXPECT_EQ(h.Count, 2);
         }},
        {"options without monitors", Bytes(SessionConfigMessage::Build(10, 25, 104, 60, 0, 0)),
         MessageKind::SessionConfig, [](const MessageHeader& h, const MessageReader&) { EXPECT_EQ(h.Payload, 0u); }},
        {"capture failure", Bytes(CaptureFailMessage::Build(2, 5)), MessageKind::CaptureFail,
         [](const MessageHeader& h, const MessageReader&) { EXPECT_EQ(h.Value, 5u); }},
        {"file offer", Bytes(FileOfferMessage::Build(12, 4, file, true)), MessageKind::FileOffer,
         [](const MessageHeader& h, const MessageReader&) {
             EXPECT_EQ(h.FileSize, 12u);
             EXPECT_EQ(h.Flag, 1);
         }},
        {"list release", Bytes(FileListReleaseMessage::Build(13, 4)), MessageKind::FileListRelease, nullptr},
        {"range request", Bytes(FileRangeRequestMessage::Build(14, 4, 1, 0x100000002ull, 7)),
         MessageKind::FileRangeRequest,
         [](const MessageHeader& h, const MessageReader&) {
             // The offset is 2^32 + 2, so a reader that kept just the low 32 bits would report 2.
             EXPECT_EQ(h.Offset, 0x100000002ull);
             EXPECT_EQ(h.Length, 7u);
             // Length is what the requester wants back, not what follows the header; treating it
             // as a payload size would swallow the next message.
             EXPECT_EQ(h.Payload, 0u);
         }},
        {"range data",
         Bytes(FileRangeDataMessage::Build(15, 4, 0, std::make_shared<TQ::Clipboard_Lite::File>(dir.str(), "f.txt", false),
                                           5, 100)), MessageKind::FileRangeData,
         [](const MessageHeader& h, const MessageReader& r) { EXPECT_EQ(PayloadText(h, r), "content"); }},
        {"reserved 100", {100, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
         MessageKind::Reserved, nullptr},
        {"files pushed", {101}, MessageKind::FilesPushed, nullptr},
        {"files offered", {102}, MessageKind::FilesOffered, nullptr},
        {"unknown type", {77}, MessageKind::Unknown, nullptr},
        {"after the unknown type", Bytes(CaptureFailMessage::Build(1, 1)), MessageKind::CaptureFail, nullptr},
    };
    ReadBack(Sender::Sharer, stream);
}

TEST(MessageReaderTest, EveryViewerMessageReadsBackExactly) {
    // Written by hand rather than by a builder: type 11 in byte 0, then the little-endian 32-bit
    // monitor 2 at offset 4 and frame 8 at offset 8.
    std::vector<uint8_t> ack = {11, 0, 0, 0, 2, 0, 0, 0, 8, 0, 0, 0};
    TQ::Clipboard_Lite::Image rgb;
    rgb.Width = 2;
    rgb.Height = 2;
    rgb.PixelStride = 3;
    rgb.Data.reset(new unsigned char[12]());
    // Type numbers depend on who sends. Type 0 opens a frame update from the sharer and type 2 is
    // reserved there, while from the viewer both must come out as Unknown and take a single byte.
    const std::vector<Expected> stream = {
        {"frame request", Bytes(FrameUpdateRequestMessage::Build(0, 3, 0, 0, 1920, 1080)),
         MessageKind::FrameUpdateRequest,
         [](const MessageHeader& h, const MessageReader&) {
             EXPECT_EQ(h.Monitor, 3u);
             EXPECT_EQ(h.Width, 1920u);
         }},
        {"key", Bytes(KeyEventMessage::Build(0x2C, true)), MessageKind::KeyEvent,
         [](const MessageHeader& h, const MessageReader&) {
             EXPECT_EQ(h.Key, 0x2Cu);
             EXPECT_EQ(h.Flag, 1);
         }},
        {"pointer", Bytes(PointerEventMessage::Build(-1, -3, kVerticalWheel)), MessageKind::PointerEvent,
         [](const MessageHeader& h, const MessageReader&) {
             EXPECT_EQ(h.Buttons, kVerticalWheel);
             EXPECT_EQ(h.X, -1);
             EXPECT_EQ(h.Y, -3);
         }},
        {"text", Bytes(CutTextMessage::Build(viewer::CutText, "viewer text")), MessageKind::CutText, nullptr},
        {"clipboard image", Bytes(ClipboardImageMessage::Build(viewer::ClipboardImage, rgb)),
         MessageKind::ClipboardImage,
         [](const MessageHeader& h, const MessageReader&) {
             // Three bytes per pixel travel as Raw here, 2 x 2 x 3 = 12 bytes, whereas the 4-byte
             // image in the sharer's stream is expected as JPEG.
             EXPECT_EQ(h.Encoding, EncodingType::Raw);
             EXPECT_EQ(h.Payload, 12u);
         }},
        {"options", Bytes(SessionConfigMessage::Build(10, 255, 255, 50, 255, 255, std::set<uint32_t>{})),
         MessageKind::SessionConfig,
         [](const MessageHeader& h, const MessageReader&) { EXPECT_EQ(h.Quality, 50); }},
        {"acknowledgement", ack, MessageKind::FrameAck,
         [](const MessageHeader& h, const MessageReader&) {
             EXPECT_EQ(h.Monitor, 2u);
             EXPECT_EQ(h.Frame, 8u);
         }},
        {"type 0 is no message of the viewer", {0}, MessageKind::Unknown, nullptr},
        {"nor is 2", {2}, MessageKind::Unknown, nullptr},
        {"range request", Bytes(FileRangeRequestMessage::Build(14, 1, 0, 0, 0x20000)),
         MessageKind::FileRangeRequest, nullptr},
        {"files offered", {102}, MessageKind::FilesOffered, nullptr},
    };
    ReadBack(Sender::Viewer, stream);
}

// ------------------------------------------------------------------------------ limits

// A header whose length field is set to the value under test.
struct LimitRow {
    const char* name;
    Sender from;
    uint8_t type;
    size_t offset;  // of the field
    size_t width;   // 1, 2 or 4 bytes
    // The highest value the reader must still accept. HeaderWith ignores it, so callers that just
    // need a header pass 0.
    uint64_t limit;
    std::vector<std::pair<size_t, uint8_t>> preset;  // other header bytes
};

// Builds a header of the size the reader expects for that sender and type, zero except for the
// type, the presets and the field. The field is written last and wins over a preset at the same
// offset.
std::vector<uint8_t> HeaderWith(const LimitRow& row, uint64_t value) {
    std::vector<uint8_t> header(MessageReader::HeaderSize(row.from, row.type), 0);
    header[0] = row.type;
    for (const auto& byte : row.preset)
        header[byte.first] = byte.second;
    // Low byte first: the value 0x2001 in a 2-byte field becomes 01 20.
    for (size_t i = 0; i < row.width; ++i)
        header[row.offset + i] = static_cast<uint8_t>(value >> (8 * i));
    return header;
}

TEST(MessageReaderTest, LengthsAboveTheirLimitAreRefusedBeforeAllocation) {
    // Where a size is a product, the presets give the other factors nonzero values, so that the
    // field under test decides the outcome. In the clipboard height row, byte 5 = 0x20 makes the
    // little-endian width at offset 4 equal 0x2000 = 8192, and byte 8 sets 4 bytes per pixel.
    const std::vector<LimitRow> table = {
        {"sharer text", Sender::Sharer, 3, 4, 4, kMaxCutText, {}},
        {"viewer text", Sender::Viewer, 6, 4, 4, kMaxCutText, {}},
        {"clipboard image data", Sender::Sharer, 4, 16, 4, kMaxClipboardImage, {}},
        {"viewer clipboard image data", Sender::Viewer, 7, 16, 4, kMaxClipboardImage, {}},
        // 8192 x height x 4: height 8192 is exactly the limit.
        {"clipboard image height", Sender::Viewer, 7, 6, 2, 8192, {{5, 0x20}, {8, 4}}},
        {"cursor width", Sender::Sharer, 7, 6, 2, kMaxCursorSide, {{8, 1}, {10, 4}}},
        {"cursor height", Sender::Sharer, 7, 8, 2, kMaxCursorSide, {{6, 1}, {10, 4}}},
        {"cursor bytes per pixel", Sender::Sharer, 7, 10, 1, kMaxCursorBytesPerPixel, {{6, 1}, {8, 1}}},
        {"file entry path", Sender::Sharer, 8, 8, 4, kMaxPath, {}},
        {"viewer file entry path", Sender::Viewer, 8, 8, 4, kMaxPath, {}},
        {"file chunk", Sender::Viewer, 9, 8, 4, kMaxChunk, {}},
        {"file offer path", Sender::Sharer, 12, 16, 4, kMaxPath, {}},
        {"range data", Sender::Viewer, 15, 20, 4, kMaxRange, {}},
        {"sharer range data", Sender::Sharer, 15, 20, 4, kMaxRange, {}},
    };
    for (const LimitRow& row : table) {
        // The largest number the field can hold: 255 for one byte, 65535 for two. Together with 0,
        // the limit and the limit plus one it covers both ends and the exact boundary.
        const uint64_t widest = row.width == 4 ? 0xFFFFFFFFull : (1ull << (8 * row.width)) - 1;
        for (uint64_t value : {uint64_t(0), row.limit, row.limit + 1, widest}) {
            const std::vector<uint8_t> header = HeaderWith(row, value);
            Channel<> channel("limits");
            channel.PeerWrite(header);
            // The peer has sent the header and nothing else, so reading must stop there for the
            // Received checks below to hold.
            MessageReader reader = ReaderOn(row.from, channel.socket);
            MessageHeader decoded;
            MessageReader::Result result = MessageReader::kReadFailed;
            const size_t largest = LargestAllocation([&] { result = reader.ReadHeader(decoded); });
            const std::string what = std::string(row.name) + " = " + std::to_string(value);
            if (value <= row.limit) {
                EXPECT_EQ(result, MessageReader::kOk) << what;
                // An accepted length announces a payload that was not sent, so the row ends here
                // without trying to read it.
                continue;
            }
            EXPECT_EQ(result, MessageReader::kRefused) << what;
            EXPECT_EQ(channel.socket->Received(), header.size()) << what << ": read past the header";
            // The bound leaves room for small side allocations. Where allocations are not watched,
            // largest is 0 and this check passes without testing anything.
            EXPECT_LT(largest, 4096u) << what << ": allocated for the payload";
            // A refusal must leave no payload length behind in the reader: ReadPayload then
            // succeeds with nothing to do, and the count below confirms that it took no bytes.
            EXPECT_TRUE(reader.ReadPayload()) << "nothing is left to read of a refused header";
            EXPECT_EQ(channel.socket->Received(), header.size());
        }
    }
}

TEST(MessageReaderTest, AcceptedLengthsAreThePayload) {
    Channel<> channel("payload");
    channel.PeerWrite(HeaderWith({"", Sender::Sharer, 7, 6, 2, 0, {{8, 3}, {10, 4}}}, 5));  // 5 x 3 x 4
    channel.PeerWrite(std::vector<uint8_t>(60, 0xAB));
    // Width 5 with height 0 multiplies to an empty payload, so the next header starts right after
    // this one.
    channel.PeerWrite(HeaderWith({"", Sender::Sharer, 7, 6, 2, 0, {{8, 0}, {10, 4}}}, 5));  // no pixels
    channel.PeerWrite(HeaderWith({"", Sender::Sharer, 5, 2, 2, 0, {}}, 0xFFFF));
    MessageReader reader = ReaderOn(Sender::Sharer, channel.socket);
    MessageHeader header;
    ASSERT_EQ(reader.ReadHeader(header), MessageReader::kOk);
    EXPECT_EQ(header.Payload, 60u);
    ASSERT_TRUE(reader.ReadPayload());
    // The pattern byte shows that the payload begins directly after the header and not some bytes
    // off.
    EXPECT_EQ(Hex(reader.Payload(), 2), "AB AB");
    ASSERT_EQ(reader.ReadHeader(header), MessageReader::kOk);
    EXPECT_EQ(header.Payload, 0u) << "a cursor without pixels carries none, whatever its width";
    ASSERT_EQ(reader.ReadHeader(header), MessageReader::kOk);
    // The count field is 2 bytes wide, so its maximum of 65535 records is accepted and no separate
    // limit applies.
    EXPECT_EQ(header.Payload, 0xFFFFull * MonitorsMessage::kRecordSize)
        << "monitor counts are bounded by 16 bits";
}

// A frame update with one rectangle record of 16 x 16 pixels.
std::vector<uint8_t> UpdateWith(uint32_t encoding, uint8_t bytesPerPixel, uint32_t length,
                                uint16_t width = 16) {
    // Type 0, then the rectangle count as a little-endian 16-bit number at offset 2. The 28-byte
    // record follows, so the whole update is 32 bytes, and the width within it is at 4 + 8.
    std::vector<uint8_t> bytes = {0, 0, 1, 0};
    std::vector<uint8_t> rect(28, 0);
    Put32(rect.data(), 1);
    Put16(rect.data() + 8, width);
    Put16(rect.data() + 10, 16);
    rect[12] = bytesPerPixel;
    Put32(rect.data() + 16, encoding);
    Put32(rect.data() + 24, length);
    bytes.insert(bytes.end(), rect.begin(), rect.end());
    return bytes;
}

TEST(MessageReaderTest, RectangleDataIsCheckedAgainstItsSize) {
    // Twice the raw size plus 64 KiB: 2 x 1024 + 65536 = 67584 bytes for 16 x 16 pixels of 4
    // bytes.
    const uint64_t encodedLimit = 2 * 16 * 16 * 4 + 64 * 1024;
    struct Row {
        const char* name;
        std::vector<uint8_t> update;
        MessageReader::Result result;
    };
    // Both 0 and 0xFFFFFFFF stand for no data, which makes 0xFFFFFFFE the largest real length. Raw
    // data must match width x height x 4 exactly, 1024 here, and 3 bytes per pixel is refused
    // although 768 would fit 16 x 16 x 3. An unknown encoding is held to the same limit as the
    // known ones.
    const std::vector<Row> table = {
        {"no data", UpdateWith(EncodingType::JPEG, 4, 0), MessageReader::kOk},
        {"no data (all ones)", UpdateWith(EncodingType::JPEG, 4, 0xFFFFFFFF), MessageReader::kOk},
        {"encoded at the limit", UpdateWith(EncodingType::VP8, 4, encodedLimit), MessageReader::kOk},
        {"encoded above the limit", UpdateWith(EncodingType::VP8, 4, encodedLimit + 1),
         MessageReader::kRefused},
        {"encoded 0xFFFFFFFE", UpdateWith(EncodingType::H264, 4, 0xFFFFFFFE), MessageReader::kRefused},
        {"unknown encoding above the limit", UpdateWith(77, 4, encodedLimit + 1), MessageReader::kRefused},
        {"raw exactly", UpdateWith(EncodingType::Raw, 4, 1024), MessageReader::kOk},
        {"raw short", UpdateWith(EncodingType::Raw, 4, 1023), MessageReader::kRefused},
        {"raw long", UpdateWith(EncodingType::Raw, 4, 1025), MessageReader::kRefused},
        {"raw of 3 bytes per pixel", UpdateWith(EncodingType::Raw, 3, 768), MessageReader::kRefused},
        {"data without a width", UpdateWith(EncodingType::JPEG, 4, 10, 0), MessageReader::kRefused},
    };
    for (const Row& row : table) {
        Channel<> channel("rectangles");
        channel.PeerWrite(row.update);
        MessageReader reader = ReaderOn(Sender::Sharer, channel.socket);
        MessageHeader header;
        ASSERT_EQ(reader.ReadHeader(header), MessageReader::kOk);
        RectangleHeader rect;
        MessageReader::Result result = MessageReader::kReadFailed;
        const size_t largest = LargestAllocation([&] { result = reader.ReadRectangle(rect); });
        EXPECT_EQ(result, row.result) << row.name;
        // This holds for accepted rows too: at 67584 announced bytes, ReadRectangle must still
        // take no memory for them and leave that to ReadRectangleData.
        EXPECT_LT(largest, 4096u) << row.name;
        EXPECT_EQ(channel.socket->Received(), row.update.size()) << row.name;
        if (result == MessageReader::kRefused || !rect.HasData()) {
            // A caller that ignores the refusal must not get at the data either. Accepted rows
            // that do have data are skipped, because their bytes were not sent.
            EXPECT_FALSE(reader.ReadRectangleData()) << row.name << ": no data may be read";
        }
    }
}

TEST(MessageReaderTest, AnnouncedDataThatNeverComesCostsLittleMemory) {
    // 65535 x 65535 pixels allow any 32-bit length; only 100 bytes follow.
    std::vector<uint8_t> update = UpdateWith(EncodingType::JPEG, 4, 0xFFFFFFFE, 0xFFFF);
    // Skips the 4-byte update header to reach the height at offset 10 of the record. The limit
    // then becomes about 34 thousand million bytes, far above the announced length, so the size
    // check alone cannot stop it.
    Put16(update.data() + 4 + 10, 0xFFFF);
    update.resize(update.size() + 100, 1);
    Channel<> channel("lying");
    channel.PeerWrite(update);
    channel.PeerShutdown();
    MessageReader reader = ReaderOn(Sender::Sharer, channel.socket);
    MessageHeader header;
    RectangleHeader rect;
    ASSERT_EQ(reader.ReadHeader(header), MessageReader::kOk);
    ASSERT_EQ(reader.ReadRectangle(rect), MessageReader::kOk);
    BufferPtr data;
    // Measures the data read itself. The reader has to take memory as bytes arrive: reserving the
    // announced length up front would ask for almost 4 GiB, while the bound below is 4 MiB for a
    // single block.
    const size_t largest = LargestAllocation([&] { data = reader.ReadRectangleData(); });
    EXPECT_FALSE(data);
    EXPECT_LE(largest, 4u << 20);
}

// ----------------------------------------------------------------------- damaged input

// Damaged streams end with a failed read or a refusal, never with a crash or a runaway
// allocation (the address-sanitizer build checks every access).
TEST(MessageReaderTest, DamagedStreamsEndCleanly) {
    std::vector<std::pair<Sender, std::vector<uint8_t>>> streams;
    for (Sender from : {Sender::Sharer, Sender::Viewer}) {
        for (int type = 0; type < 256; ++type) {
            const size_t size = MessageReader::HeaderSize(from, static_cast<uint8_t>(type));
            // Cut short, all ones, and cut inside the payload it announces.
            std::vector<uint8_t> header(size, 0xFF);
            header[0] = static_cast<uint8_t>(type);
            // Keeps half the header plus one byte, 7 of 12 for example. A 1-byte header stays
            // whole, since 1 / 2 + 1 is 1, so the end iterator does not pass the vector's end.
            streams.push_back({from, std::vector<uint8_t>(header.begin(),
                                                          header.begin() + static_cast<long>(size / 2 + 1))});
            streams.push_back({from, header});
            // Small values get past checks that all ones would trip: a 2-byte count becomes 0x0101
            // = 257, so a monitors header announces 257 records and a single byte follows.
            std::vector<uint8_t> small(size, 0x01);
            small[0] = static_cast<uint8_t>(type);
            small.push_back(0x55);
            streams.push_back({from, small});
        }
    }
    // A frame update announcing three rectangles that carries one, and one cut inside its data.
    std::vector<uint8_t> three = UpdateWith(EncodingType::Raw, 4, 1024);
    // Low byte of the rectangle count. The first rectangle gets its full 1024 bytes, so the
    // failure must come from the second record, which is absent.
    three[2] = 3;
    three.resize(three.size() + 1024, 7);
    streams.push_back({Sender::Sharer, three});
    // Ten bytes fewer leave 1014 of the 1024, so this one breaks off inside the data instead of
    // between two records.
    streams.push_back({Sender::Sharer, std::vector<uint8_t>(three.begin(), three.end() - 10)});
    // Random bytes, reproducible.
    std::mt19937 random(20261214);
    for (int i = 0; i < 400; ++i) {
        std::vector<uint8_t> bytes(random() % 300);
        for (auto& b : bytes)
            b = static_cast<uint8_t>(random());
        streams.push_back({i % 2 ? Sender::Viewer : Sender::Sharer, bytes});
    }

    for (const auto& stream : streams) {
        // Returning at all is much of the test: Drain leaves its loop only on a failed read or a
        // refusal, so a reader that kept reporting success would hang here.
        const Drained drained = Drain(stream.first, stream.second);
        EXPECT_NE(drained.end, MessageReader::kOk);
        // Stops at the first bad stream and prints its bytes, which are enough to replay it
        // through Drain alone.
        if (::testing::Test::HasFailure()) {
            ADD_FAILURE() << "stream " << Hex(stream.second);
            break;
        }
    }
}

TEST(MessageReaderTest, RefusalIsLogged) {
    // Must exist before Drain runs, because it sees just the lines logged during its lifetime.
    rdctest::LogCapture log;
    const Drained drained =
        Drain(Sender::Viewer, HeaderWith({"", Sender::Viewer, 6, 4, 4, 0, {}}, 0xFFFFFFFF));
    EXPECT_EQ(drained.end, MessageReader::kRefused);
    // Expects exactly one line, so a refusal reported twice fails as well. The text names type,
    // sender, announced length (0xFFFFFFFF in decimal) and limit.
    EXPECT_EQ(log.Count("refused message 6 from the viewer: text length 4294967295 exceeds 16777216"), 1u);
}

}  // namespace
