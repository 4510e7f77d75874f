/*
 * Checks the exact bytes that the message builders write and the inputs they refuse, with files in
 * a temporary folder, generated pictures and monitor lists as input. Short messages are compared
 * as hex text against a table. Longer ones are taken apart again by small readers, which walk the
 * records using the count and lengths in the message and also check that these add up to its size.
 * A builder that refuses its input returns an empty pointer, so tests check the pointer before
 * reading at fixed offsets. Calls within a test often build on each other: chunks continue where
 * the last one ended, and rectangles collect in one message.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "rdc/RDCJpegCodec.h"
#include "rdc/RDCMessages.h"
#include "rdc/RDCVP8Codec.h"
#include "tests/rdc/Pictures.h"
#include "tests/rdc/WireSupport.h"
#include "tests/support/TempDir.h"

namespace {

using namespace corvane::rdc::protocol;
using corvane::rdc::utils::Image;
using rdctest::FromHex;
using rdctest::Hex;
using TQ::Clipboard_Lite::File;
using TQ::Screen_Capture::CreateMonitor;
using TQ::Screen_Capture::Monitor;

// Gives n zero bytes as hex pairs with a space between them and none at either end, so Zeros(2) is
// "00 00" and the caller adds the space that joins it to other bytes.
std::string Zeros(size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i)
        out += i ? " 00" : "00";
    return out;
}

// Turns the characters of a text into hex pairs without a length or a closing zero; a row that
// needs these spells them out itself.
std::string TextHex(const std::string& text) {
    return Hex(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// One row of the layout table. The builder is kept as a function and runs only when its row is
// compared, so a failure is reported under the row's name.
struct Golden {
    const char* name;
    std::function<BufferPtr()> build;
    std::string bytes;
};

// Gives the tests that need files a folder. gtest makes a new fixture object for each test, which
// is why two tests can both use a file called "big".
class WireProtocolTest : public ::testing::Test {
protected:
    // A file of the given content under the temporary folder.
    std::shared_ptr<File> MakeFile(const std::string& name, const std::string& content) {
        kstest::WriteFile(dir / name, content);
        return std::make_shared<File>(dir.str(), name, false);
    }
    kstest::TempDir dir;
};

TEST_F(WireProtocolTest, EveryBuilderWritesItsLayout) {
    // The backslash is part of a single file name on disk. The rows below expect it as a slash on
    // the wire, "a/b.txt", still 7 bytes long.
    auto hello = MakeFile("a\\b.txt", "hello world");
    // CreateMonitor takes the height before the width, while the record carries the width first:
    // 80 07 is 1920 and 38 04 is 1080. The x of -1920 goes out as 80 F8, its 16-bit two's
    // complement.
    const Monitor monitor = CreateMonitor(0, 2, 1080, 1920, -1920, 0, "DP-1", "Dell", 0, 1.5f);
    const unsigned char cursor[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // Two pixels of three bytes each. The row that uses this picture expects its 6 bytes unchanged
    // after a 20-byte header.
    TQ::Clipboard_Lite::Image rgb;
    rgb.Width = 2;
    rgb.Height = 1;
    rgb.PixelStride = 3;
    rgb.Data.reset(new unsigned char[6]{10, 20, 30, 40, 50, 60});

    // Numbers are written low byte first, so 1920 is 80 07. A 64-bit value goes as two 32-bit
    // halves with the high half first: the 11 bytes of the file are 00 00 00 00 0B 00 00 00. Text
    // follows its length and has no closing zero, except for monitor names, which fill a fixed 128
    // bytes padded with zeros.
    const std::vector<Golden> table = {
        {"empty frame update", [] { return FrameUpdateMessage::Build(); }, "00 00 00 00"},
        {"empty update of a monitor", [] { return FrameUpdateMessage::Build(0x01020304); },
         "00 00 01 00 04 03 02 01 " + Zeros(24)},
        {"frame update request", [] { return FrameUpdateRequestMessage::Build(0, 7, 0, 0, 1920, 1080); },
         "03 00 00 00 07 00 00 00 00 00 00 00 80 07 38 04"},
        {"key down", [] { return KeyEventMessage::Build(0xE1, true); }, "04 01 00 00 E1 00 00 00"},
        {"key up", [] { return KeyEventMessage::Build(0x04, false); }, "04 00 00 00 04 00 00 00"},
        {"pointer wheel", [] { return PointerEventMessage::Build(-1, -3, kVerticalWheel); },
         "05 00 08 00 FF FF FD FF"},
        {"pointer position", [] { return PointerEventMessage::Build(300, 2, kLeftButton | kDoubleClick); },
         "05 00 01 80 2C 01 02 00"},
        {"viewer text", [] { return CutTextMessage::Build(viewer::CutText, "hi"); },
         "06 00 00 00 02 00 00 00 68 69"},
        {"sharer empty text", [] { return CutTextMessage::Build(sharer::CutText, ""); },
         "03 00 00 00 00 00 00 00"},
        {"clipboard image JPEG cannot take",
         [&] { return ClipboardImageMessage::Build(viewer::ClipboardImage, rgb); },
         "07 00 00 00 02 00 01 00 03 00 00 00 00 00 00 00 06 00 00 00 0A 14 1E 28 32 3C"},
        {"monitors", [&] { return MonitorsMessage::Build({monitor}); },
         "05 00 01 00 02 00 00 00 00 00 00 00 80 F8 00 00 80 07 38 04 90 00 00 00 " + TextHex("Dell") + " " +
             Zeros(124)},
        {"cursor position",
         [] {
             // The coordinates are signed 16-bit numbers: -5 becomes FB FF and 300 becomes 2C 01.
             return CursorPositionMessage::Build({-5, 300});
         },
         "06 00 00 00 FB FF 2C 01"},
        {"cursor image",
         [&] {
             // The rectangle is left, top, right, bottom, so this is 2 by 1 pixels in a row of 8
             // bytes. The hot spot {1, 0} comes before the size in the message, and the pixels
             // start at byte 12.
             return CursorImageMessage::Build(TQ::Screen_Capture::CreateImage({0, 0, 2, 1}, 8, cursor),
                                              {1, 0});
         },
         "07 00 01 00 00 00 02 00 01 00 04 00 01 02 03 04 05 06 07 08"},
        {"file entry", [&] { return FileListMessage::Build(8, 5, hello); },
         "08 00 00 00 05 00 00 00 07 00 00 00 " + TextHex("a/b.txt")},
        {"end of a file list", [] { return FileListMessage::Build(8, 5, nullptr); },
         "08 00 00 00 05 00 00 00 00 00 00 00"},
        {"file chunk", [&] { return FileChunkMessage::Build(9, 5, hello, 5); },
         "09 00 00 00 05 00 00 00 05 00 00 00 " + TextHex("hello")},
        {"options without monitors", [] { return SessionConfigMessage::Build(10, 30, 104, 80, 1, 0); },
         "0A 1E 1E 50 01 00 68 00 FF FF 00 00"},
        {"options unchanged", [] { return SessionConfigMessage::Build(10, 255, 255, 255, 255, 255); },
         "0A FF FF FF FF FF FF 00 FF FF 00 00"},
        {"options with an empty set",
         [] { return SessionConfigMessage::Build(10, 10, 100, 70, 0, 0, std::set<uint32_t>{}); },
         "0A 0A 0A 46 00 00 64 00 00 00 00 00"},
        {"options with monitors",
         [] {
             // The ids arrive as 3, 7 because a std::set is ordered. The count before them is 2;
             // the rows above show that an empty set writes 0 and a missing set writes FF FF, so
             // the two stay distinguishable.
             return SessionConfigMessage::Build(10, 10, 100, 70, 0, 1, std::set<uint32_t>{7, 3});
         },
         "0A 0A 0A 46 00 01 64 00 02 00 00 00 03 00 00 00 07 00 00 00"},
        {"capture failure", [] { return CaptureFailMessage::Build(3, 5); },
         "0B 00 00 00 03 00 00 00 05 00 00 00"},
        {"file offer", [&] { return FileOfferMessage::Build(12, 9, hello, true); },
         "0C 01 00 00 09 00 00 00 00 00 00 00 0B 00 00 00 07 00 00 00 " + TextHex("a/b.txt")},
        {"offer without a file", [] { return FileOfferMessage::Build(12, 9, nullptr, false); },
         "0C 00 00 00 09 00 00 00 " + Zeros(12)},
        {"list release", [] { return FileListReleaseMessage::Build(13, 9); }, "0D 00 00 00 09 00 00 00"},
        {"range request", [] { return FileRangeRequestMessage::Build(14, 9, 2, 0x100000002ull, 4096); },
         "0E 00 00 00 09 00 00 00 02 00 00 00 01 00 00 00 02 00 00 00 00 10 00 00"},
        {"range data", [&] { return FileRangeDataMessage::Build(15, 9, 2, hello, 6, 100); },
         "0F 00 00 00 09 00 00 00 02 00 00 00 00 00 00 00 06 00 00 00 05 00 00 00 " + TextHex("world")},
    };
    // The expected text goes through FromHex and back, so its spacing doesn't matter. A builder
    // that returned nothing shows up as "(empty)" and fails its row without stopping the others.
    for (const Golden& row : table)
        EXPECT_EQ(Hex(row.build()), Hex(FromHex(row.bytes))) << row.name;
}

// The size is 4 GiB plus 2 bytes, so that both halves are nonzero and different; with a smaller
// file a swap or a cut to 32 bits could go unnoticed.
TEST_F(WireProtocolTest, FileOfferOfFourGibibytesWritesTheHighHalfFirst) {
    const std::string path = dir / "big";
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    const bool sized = ::ftruncate(fd, 0x100000002ll) == 0;  // sparse
    ::close(fd);
    // Checked only after the close, because a failing ASSERT returns from the test at once and
    // would leave the descriptor open.
    ASSERT_TRUE(sized);

    auto offer = FileOfferMessage::Build(12, 1, std::make_shared<File>(dir.str(), "big", false), false);
    ASSERT_TRUE(offer);
    // The size field takes bytes 8 to 15 of an offer: high half 1, low half 2.
    EXPECT_EQ(Hex(offer->data() + 8, 8), "01 00 00 00 02 00 00 00");
}

// The offer and the list entry must agree on what can be sent. A symbolic link is followed: one to
// an existing file counts as that file, one to nothing is refused like a missing file.
TEST_F(WireProtocolTest, FileBuildersExamineTheFileOnDisk) {
    std::filesystem::create_directory(dir.path() / "folder");
    kstest::WriteFile(dir / "empty", "");
    std::filesystem::create_symlink(dir.path() / "empty", dir.path() / "link");
    std::filesystem::create_symlink(dir.path() / "gone", dir.path() / "dangling");

    struct Row {
        const char* name;
        bool built;
        uint64_t size;
    };
    // A folder is announced with all bits of the size set, which tells it apart from an empty file
    // of size 0.
    for (const Row& row : {Row{"folder", true, ~0ull}, Row{"empty", true, 0}, Row{"link", true, 0},
                           Row{"missing", false, 0}, Row{"dangling", false, 0}}) {
        auto file = std::make_shared<File>(dir.str(), row.name, false);
        auto offer = FileOfferMessage::Build(12, 1, file, false);
        auto entry = FileListMessage::Build(8, 1, file);
        ASSERT_EQ(bool(offer), row.built) << row.name;
        ASSERT_EQ(bool(entry), row.built) << row.name;
        if (row.built) {
            // The sizes here are all zeros or all ones, so the order of the two halves plays no
            // part; the four-gibibyte test covers that.
            EXPECT_EQ(Get64(offer->data() + 8), row.size) << row.name;
            // The name starts at byte 20, after the 4-byte length that follows the size, and runs
            // to the end of the message.
            EXPECT_EQ(std::string(offer->begin() + 20, offer->end()), row.name);
        }
    }
}

// Chunks are read one after another from the same File object, which carries the position from
// call to call. Ranges name their own offset instead. The two also end differently: a chunk with
// nothing left gives no message, a range gives a message with no data.
TEST_F(WireProtocolTest, ChunksAndRangesReadTheFile) {
    auto file = MakeFile("data", "0123456789");
    auto first = FileChunkMessage::Build(9, 1, file, 4);
    // Asks for 100 bytes when 6 are left after the first chunk, so the message holds just
    // "456789".
    auto second = FileChunkMessage::Build(9, 1, file, 100);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(std::string(first->begin() + 12, first->end()), "0123");
    EXPECT_EQ(std::string(second->begin() + 12, second->end()), "456789");
    EXPECT_FALSE(FileChunkMessage::Build(9, 1, file, 100)) << "nothing left to read";
    EXPECT_FALSE(FileChunkMessage::Build(9, 1, nullptr, 100));

    struct Row {
        const char* name;
        std::shared_ptr<File> file;
        uint64_t offset;
        uint32_t length;
        std::string data;
    };
    // The data is cut at the end of the file: 100 bytes from offset 8 of 10 give "89". A range
    // that cannot be read still has to produce an answer, with length 0.
    const std::vector<Row> ranges = {
        {"middle", MakeFile("range", "0123456789"), 3, 4, "3456"},
        {"past the end", MakeFile("range2", "0123456789"), 8, 100, "89"},
        {"failed seek (no such file)", std::make_shared<File>(dir.str(), "nothing", false), 0, 10, ""},
        {"offset beyond a signed 64-bit offset", MakeFile("range3", "0123"), ~0ull, 4, ""},
        {"no file", nullptr, 0, 10, ""},
    };
    for (const Row& row : ranges) {
        auto message = FileRangeDataMessage::Build(15, 1, 0, row.file, row.offset, row.length);
        ASSERT_TRUE(message) << row.name;
        // The length at byte 20 must be what was really read, not what was asked for, since the
        // data follows it directly at byte 24.
        EXPECT_EQ(Get32(message->data() + 20), row.data.size()) << row.name;
        EXPECT_EQ(std::string(message->begin() + 24, message->end()), row.data) << row.name;
    }

    // At most one range's worth is served, however much is asked for.
    auto big = MakeFile("big", std::string(kMaxRangeData + 10, 'x'));
    // The file is 10 bytes longer than the limit, so it is the limit and not the end of the file
    // that stops the read.
    auto capped = FileRangeDataMessage::Build(15, 1, 0, big, 0, 0xFFFFFFFF);
    EXPECT_EQ(Get32(capped->data() + 20), kMaxRangeData);
    EXPECT_EQ(capped->size(), 24 + kMaxRangeData);
}

// The header is 20 bytes, with the encoding at byte 12 and the data length at byte 16. A 64 by 48
// picture with four bytes per pixel goes as JPEG, unlike the three-byte picture in the layout
// table.
TEST_F(WireProtocolTest, ClipboardImageGoesAsJpegWhenItCan) {
    TQ::Clipboard_Lite::Image image;
    image.Width = 64;
    image.Height = 48;
    image.PixelStride = 4;
    const rdctest::Bytes pixels = rdctest::DesktopPicture(64, 48);
    image.Data.reset(new unsigned char[pixels.size()]);
    std::memcpy(image.Data.get(), pixels.data(), pixels.size());

    auto message = ClipboardImageMessage::Build(sharer::ClipboardImage, image);
    ASSERT_TRUE(message);
    EXPECT_EQ(Get32(message->data() + 12), EncodingType::JPEG);
    const uint32_t length = Get32(message->data() + 16);
    EXPECT_EQ(message->size(), 20 + length);
    RDCJpegCodec decoder(0, 100, false);
    std::vector<uint8_t> decoded(pixels.size());
    // JPEG loses detail, so the pixels are not compared; it is enough that the data decodes into a
    // buffer of 64 * 48 * 4 bytes.
    EXPECT_TRUE(decoder.Decode(message->data() + 20, length, decoded.data(), decoded.size()));

    // A picture that has a size but no pixels makes no message.
    image.Data.reset();
    EXPECT_FALSE(ClipboardImageMessage::Build(sharer::ClipboardImage, image));
}

TEST_F(WireProtocolTest, CursorImageCopiesRowsWithoutTheirGaps) {
    // Two rows of 2 pixels, 12 bytes apart.
    std::vector<unsigned char> pixels(24);
    for (size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = static_cast<unsigned char>(i);
    auto image = TQ::Screen_Capture::CreateImage({0, 0, 2, 2}, 12, pixels.data());
    // Says that the rows do not follow each other directly. Each row has 8 bytes of pixels in 12
    // bytes of memory, so bytes 8 to 11 must be skipped and the second row starts at 12, 0C in the
    // expected text.
    image.IsContiguous = false;
    auto message = CursorImageMessage::Build(image, {0, 0});
    ASSERT_TRUE(message);
    EXPECT_EQ(Hex(message->data() + 12, message->size() - 12),
              "00 01 02 03 04 05 06 07 0C 0D 0E 0F 10 11 12 13");

    EXPECT_FALSE(
        CursorImageMessage::Build(TQ::Screen_Capture::CreateImage({0, 0, 0, 2}, 0, pixels.data()), {0, 0}))
        << "zero width";
}

// ------------------------------------------------------------------------------- AddRect

struct Rect {
    uint32_t monitor;
    int x, y, width, height;
    uint32_t encoding;
    uint32_t length;
};

// Reads the rectangles back. Their number is at byte 2 and the first starts at byte 4; each has a
// 28-byte header followed by its data. The message must not be an empty pointer.
std::vector<Rect> Rectangles(const BufferPtr& message) {
    std::vector<Rect> out;
    size_t offset = 4;
    for (uint16_t i = 0; i < Get16(message->data() + 2); ++i) {
        const uint8_t* r = message->data() + offset;
        out.push_back({Get32(r), Get16(r + 4), Get16(r + 6), Get16(r + 8), Get16(r + 10), Get32(r + 16),
                       Get32(r + 24)});
        // The data length decides where the next header starts. A raw 16 by 16 rectangle takes 28
        // + 1024 bytes, so a wrong length also shows in the size check after the loop.
        offset += 28 + out.back().length;
    }
    EXPECT_EQ(offset, message->size()) << "the rectangles fill the message exactly";
    return out;
}

// Makes a test picture whose width and height may be zero or less. At least one pixel is then
// still allocated, so that Pixels is valid and a refusal comes from the size and not from a null
// pointer.
Image Picture(int x, int y, int width, int height) {
    auto pixels = std::make_shared<rdctest::Bytes>(
        rdctest::DesktopPicture(width > 0 ? width : 1, height > 0 ? height : 1));
    Image image;
    image.X = x;
    image.Y = y;
    image.Width = width;
    image.Height = height;
    // The pointer to the bytes shares ownership of the vector, which therefore lives as long as
    // any copy of the picture.
    image.Pixels = std::shared_ptr<const uint8_t>(pixels, pixels->data());
    image.Size =
        static_cast<size_t>(width > 0 ? width : 0) * static_cast<size_t>(height > 0 ? height : 0) * 4;
    return image;
}

// The last picture covers 0 to 100 both ways on monitor 1. The one from 10 to 60 lies inside and
// goes. The others stay in their old order: one reaches x 160, one reaches 110, and one belongs to
// monitor 2, though its position is covered.
TEST(AddRectTest, DropsOnlyEarlierRectanglesInsideTheNewOne) {
    auto message = FrameUpdateMessage::Build();
    ASSERT_TRUE(FrameUpdateMessage::AddRect(message, Picture(10, 10, 50, 50), 1, nullptr));   // inside
    ASSERT_TRUE(FrameUpdateMessage::AddRect(message, Picture(10, 10, 150, 10), 1, nullptr));  // wider
    ASSERT_TRUE(FrameUpdateMessage::AddRect(message, Picture(60, 60, 50, 50), 1, nullptr));   // sticks out
    ASSERT_TRUE(FrameUpdateMessage::AddRect(message, Picture(20, 20, 10, 10), 2, nullptr));   // other monitor
    ASSERT_TRUE(FrameUpdateMessage::AddRect(message, Picture(0, 0, 100, 100), 1, nullptr));

    const std::vector<Rect> rects = Rectangles(message);
    ASSERT_EQ(rects.size(), 4u);
    EXPECT_EQ(rects[0].width, 150);
    EXPECT_EQ(rects[1].x, 60);
    EXPECT_EQ(rects[2].monitor, 2u);
    EXPECT_EQ(rects[3].width, 100);
    EXPECT_EQ(rects[3].encoding, EncodingType::Raw);
    EXPECT_EQ(rects[3].length, 100u * 100 * 4);
    // Raw data is the picture itself.
    const rdctest::Bytes expected = rdctest::DesktopPicture(100, 100);
    // The newest rectangle is the last in the message, so its 40000 bytes are the tail.
    EXPECT_TRUE(
        std::equal(expected.begin(), expected.end(), message->end() - static_cast<long>(expected.size())));
}

// The encoding written into a rectangle is the one really used, which need not be that of the
// codec passed in; a reader has to go by the rectangle.
TEST(AddRectTest, EncodesWithTheCodecOrFallsBackToRaw) {
    auto jpeg = std::make_shared<RDCJpegCodec>(10, 70, false);
    jpeg->PreProcessFrame();  // frame counter 1

    // A small picture's JPEG bound exceeds its raw size: raw, but the codec's frame stays.
    auto small = FrameUpdateMessage::Build();
    ASSERT_TRUE(FrameUpdateMessage::AddRect(small, Picture(1, 2, 16, 16), 9, jpeg));
    ASSERT_EQ(small->size(), 4u + 28 + 16 * 16 * 4);
    EXPECT_EQ(Get32(small->data() + 4 + 16), EncodingType::Raw);
    // The frame number is at byte 20 of the rectangle header, between encoding and length. It is 1
    // from the PreProcessFrame call above, even though the data is raw.
    EXPECT_EQ(Get32(small->data() + 4 + 20), 1u);
    EXPECT_EQ(Get32(small->data() + 4 + 24), 16u * 16 * 4);

    auto large = FrameUpdateMessage::Build();
    ASSERT_TRUE(FrameUpdateMessage::AddRect(large, Picture(0, 0, 128, 96), 9, jpeg));
    const std::vector<Rect> rects = Rectangles(large);
    ASSERT_EQ(rects.size(), 1u);
    EXPECT_EQ(rects[0].encoding, EncodingType::JPEG);
    EXPECT_LT(rects[0].length, 128u * 96 * 4);
    std::vector<uint8_t> decoded(128 * 96 * 4);
    // Byte 32 is where the data of the first rectangle begins: 4 bytes of message header and 28 of
    // rectangle header.
    EXPECT_TRUE(jpeg->Decode(large->data() + 32, rects[0].length, decoded.data(), decoded.size()));

    // VP8 encodes even sizes: the rectangle carries the size the codec returned.
    auto vp8 = std::make_shared<RDCVP8Codec>(10, 70);
    auto video = FrameUpdateMessage::Build();
    ASSERT_TRUE(FrameUpdateMessage::AddRect(video, Picture(0, 0, 65, 33), 4, vp8));
    const std::vector<Rect> encoded = Rectangles(video);
    ASSERT_EQ(encoded.size(), 1u);
    EXPECT_EQ(encoded[0].encoding, EncodingType::VP8);
    EXPECT_EQ(encoded[0].width, 64);
    EXPECT_EQ(encoded[0].height, 32);
}

// A rectangle that cannot be added must leave neither a raised count nor part of a header behind,
// because the same message goes on to take further rectangles.
TEST(AddRectTest, FailedOrRefusedRectangleLeavesTheMessageAsItWas) {
    // VP8 cannot encode a single pixel.
    auto message = FrameUpdateMessage::Build();
    EXPECT_FALSE(
        FrameUpdateMessage::AddRect(message, Picture(0, 0, 1, 1), 1, std::make_shared<RDCVP8Codec>(10, 70)));
    EXPECT_EQ(Hex(message), "00 00 00 00");

    // A width or height of zero has nothing to send, and 70000 does not fit the 16-bit width,
    // whose largest value is 65535.
    for (const Image& refused : {Picture(0, 0, 0, 10), Picture(0, 0, 10, 0), Picture(0, 0, 70000, 1)}) {
        auto empty = FrameUpdateMessage::Build();
        EXPECT_FALSE(FrameUpdateMessage::AddRect(empty, refused, 1, nullptr));
        EXPECT_EQ(Hex(empty), "00 00 00 00");
    }
    auto withOne = FrameUpdateMessage::Build();
    ASSERT_TRUE(FrameUpdateMessage::AddRect(withOne, Picture(0, 0, 2, 2), 1, nullptr));
    const std::vector<uint8_t> before = rdctest::ToVector(withOne);
    // The result is true although nothing was added, while the same kind of refusal on an empty
    // message gives false. A caller cannot take true to mean that this picture went in.
    EXPECT_TRUE(FrameUpdateMessage::AddRect(withOne, Picture(0, 0, 0, 0), 1, nullptr));
    EXPECT_EQ(rdctest::ToVector(withOne), before);
}

// ------------------------------------------------------------------------------ Monitors

Monitor At(int id, int x, int y, const char* name = "", const char* friendly = "") {
    // Height comes before width here too: each monitor is 1920 wide and 1080 high, and the tests
    // vary only id, position and names.
    return CreateMonitor(0, id, 1080, 1920, x, y, name, friendly, 0, 1.0f);
}

struct MonitorRecord {
    uint32_t id;
    std::string name;
};

// Reads the monitor records back. Each is 148 bytes: 20 bytes of numbers, then 128 bytes of name.
std::vector<MonitorRecord> Records(const BufferPtr& message) {
    std::vector<MonitorRecord> out;
    const uint16_t count = Get16(message->data() + 2);
    EXPECT_EQ(message->size(), 4u + count * 148u) << "the count equals the records written";
    // The second condition keeps the loop inside the message when the count is too high; the size
    // check above has then already marked the test as failed.
    for (uint16_t i = 0; i < count && 4u + (i + 1) * 148u <= message->size(); ++i) {
        const uint8_t* r = message->data() + 4 + i * 148;
        // The name is read up to its first zero byte, so the padding is left out.
        out.push_back({Get32(r), std::string(reinterpret_cast<const char*>(r + 20))});
    }
    return out;
}

TEST(MonitorsMessageTest, OneRecordPerIdAndPosition) {
    struct Row {
        const char* name;
        std::vector<Monitor> monitors;
        std::vector<uint32_t> ids;
    };
    // Ids are compared even when the positions differ, and positions even when the ids differ.
    // Which monitor survives at a shared place depends on how many there are: the lower id of two,
    // but the highest of three. A plain lowest or highest rule would break one of these rows.
    const std::vector<Row> table = {
        {"duplicate ids keep the first", {At(1, 0, 0, "first"), At(1, 1920, 0, "second")}, {1}},
        {"two at one place keep the lower id", {At(5, 0, 0), At(3, 0, 0)}, {3}},
        {"three at one place keep the highest id", {At(3, 0, 0), At(5, 0, 0), At(7, 0, 0)}, {7}},
        {"list order is kept", {At(4, 1920, 0), At(2, 0, 0), At(9, -1920, 0)}, {4, 2, 9}},
        {"duplicate id listed again later", {At(2, 0, 0), At(4, 1920, 0), At(2, 3840, 0)}, {2, 4}},
    };
    for (const Row& row : table) {
        std::vector<uint32_t> ids;
        for (const MonitorRecord& record : Records(MonitorsMessage::Build(row.monitors)))
            ids.push_back(record.id);
        EXPECT_EQ(ids, row.ids) << row.name;
    }
    // The table compares ids alone and could not tell which of two monitors with the same id was
    // kept; the name can.
    EXPECT_EQ(Records(MonitorsMessage::Build({At(1, 0, 0, "first"), At(1, 10, 0, "second")}))[0].name,
              "first");
}

// The 16-bit counts: a list they cannot hold makes no message instead of a cut or misread count.
TEST(ListCountTest, ListsLongerThanTheCountHoldsAreRefused) {
    struct Row {
        size_t monitors;
        bool built;
    };
    // The limit is 65534 and not 65535, because a count of FF FF already means that no set was
    // given.
    for (const Row& row : std::vector<Row>{{0, true}, {65534, true}, {65535, false}, {70000, false}}) {
        std::set<uint32_t> ids;
        for (uint32_t i = 0; i < row.monitors; ++i)
            ids.insert(i + 1);
        const BufferPtr options = SessionConfigMessage::Build(10, 10, 100, 70, 0, 0, ids);
        ASSERT_EQ(static_cast<bool>(options), row.built) << "options with " << row.monitors;
        if (!options)
            continue;
        EXPECT_EQ(Get16(options->data() + 8), row.monitors);
        EXPECT_EQ(options->size(), 12 + 4 * row.monitors);
    }
    // The monitor count has no such reserved value, so 65535 still fits and 65536 is the first to
    // be refused.
    for (const Row& row : std::vector<Row>{{1, true}, {65535, true}, {65536, false}, {70000, false}}) {
        std::vector<Monitor> monitors;
        // Different ids and an x that grows by 10 keep the monitors from being collapsed, so the
        // count on the wire equals the list length.
        for (size_t i = 0; i < row.monitors; ++i)
            monitors.push_back(At(static_cast<int>(i + 1), static_cast<int>(i) * 10, 0));
        const BufferPtr message = MonitorsMessage::Build(monitors);
        ASSERT_EQ(static_cast<bool>(message), row.built) << "monitors " << row.monitors;
        if (message) {
            EXPECT_EQ(Records(message).size(), row.monitors);
        }
    }
    // Only the records that stay after the collapse by position are counted.
    std::vector<Monitor> stacked;
    // 70000 different ids share 100 positions, 700 at each. The list itself is too long for the
    // count, yet the message must be built, because the limit applies after the collapse.
    for (int i = 0; i < 70000; ++i)
        stacked.push_back(At(i + 1, i % 100, 0));
    const BufferPtr collapsed = MonitorsMessage::Build(stacked);
    ASSERT_TRUE(collapsed);
    // The bound is loose on purpose of the check: it shows that the collapse took place without
    // fixing how many monitors remain.
    EXPECT_LT(Records(collapsed).size(), 1000u);
}

// The friendly name wins, the plain name stands in when it is empty, and a monitor with neither
// still gets its record, with an empty name.
TEST(MonitorsMessageTest, FriendlyNameOrNameOnTheWire) {
    const auto records = Records(MonitorsMessage::Build(
        {At(1, 0, 0, "HDMI-1", "Living room"), At(2, 1920, 0, "HDMI-2", ""), At(3, 3840, 0)}));
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].name, "Living room");
    EXPECT_EQ(records[1].name, "HDMI-2");
    EXPECT_EQ(records[2].name, "");
}

}  // namespace
