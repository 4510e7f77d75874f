/*
 * Checks the image half of the clipboard code: BMP encoding, BMP decoding and PNG decoding. Small
 * pictures and files are built byte by byte, or by libpng for PNG, and their decoded pixels are
 * compared with lists worked out by hand. Decoders are reached through a manager that is never
 * run, so no display is needed and its onImage callback shows whether a picture came out. Damaged
 * input must produce no callback and no pixel data.
 */
#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "desktop/ClipboardImage.h"
#include "desktop/ClipboardManager.h"

namespace cl = TQ::Clipboard_Lite;
using Bytes = std::vector<unsigned char>;

namespace {

// The buffer is sized by the bytes given, not by the dimensions, so a test can build an image with
// zero width or negative height and still hand over real data.
cl::Image MakeImage(int width, int height, int stride, const Bytes& pixels) {
    cl::Image image;
    image.Width = width;
    image.Height = height;
    image.PixelStride = stride;
    image.Data.reset(new unsigned char[pixels.size()]);
    std::memcpy(image.Data.get(), pixels.data(), pixels.size());
    return image;
}

// The length comes from the dimensions alone, so the image must really hold that many bytes.
// Widening to size_t first keeps the product out of int arithmetic. An image without data gives an
// empty list.
Bytes Pixels(const cl::Image& image) {
    const size_t n = static_cast<size_t>(image.Width) * image.Height * image.PixelStride;
    return image.Data ? Bytes(image.Data.get(), image.Data.get() + n) : Bytes();
}

// What handle_Bmp or handle_Png passed to onImage.
struct Seen {
    int calls = 0;
    cl::Image image;
};

// The callback writes to a local, so the result is complete only because handle_Bmp reports before
// it returns. The count tells no report (0) from a repeated one (2).
Seen HandleBmp(const Bytes& file) {
    Seen seen;
    cl::Clipboard_Manager manager;
    manager.onImage = [&](const cl::Image& image) {
        ++seen.calls;
        seen.image = image;
    };
    manager.handle_Bmp(file);
    return seen;
}

Seen HandlePng(const Bytes& file) {
    Seen seen;
    cl::Clipboard_Manager manager;
    manager.onImage = [&](const cl::Image& image) {
        ++seen.calls;
        seen.image = image;
    };
    manager.handle_Png(file);
    return seen;
}

// Writes the low 16 bits of v, lowest byte first as BMP stores numbers, and drops the rest. The
// bytes must already exist, since nothing is appended.
void Put16(Bytes& b, size_t at, uint32_t v) {
    b[at] = static_cast<unsigned char>(v);
    b[at + 1] = static_cast<unsigned char>(v >> 8);
}
// The first call can pass v unshifted because Put16 ignores the upper half: 0xFFFFFFF0 is stored
// as F0 FF FF FF.
void Put32(Bytes& b, size_t at, uint32_t v) {
    Put16(b, at, v);
    Put16(b, at + 2, v >> 16);
}

// A BMP header as other programs write it, followed by the given pixel bytes.
Bytes BmpFile(int32_t width, int32_t height, int bits, uint32_t imageSize, const Bytes& pixels,
              uint32_t compression = 0) {
    // 54 bytes are the 14-byte file header plus the 40-byte info header. Nothing checks that the
    // pixel bytes suit the dimensions, which lets the malformed cases reuse this function.
    Bytes b(54 + pixels.size(), 0);
    std::copy(pixels.begin(), pixels.end(), b.begin() + 54);
    b[0] = 'B';
    b[1] = 'M';
    Put32(b, 2, static_cast<uint32_t>(b.size()));
    Put32(b, 10, 54);
    Put32(b, 14, 40);
    Put32(b, 18, static_cast<uint32_t>(width));
    // A negative height keeps its two's complement bits, so -2 is stored as 0xFFFFFFFE and marks a
    // file whose rows run from the top down.
    Put32(b, 22, static_cast<uint32_t>(height));
    Put16(b, 26, 1);
    Put16(b, 28, static_cast<uint32_t>(bits));
    Put32(b, 30, compression);
    Put32(b, 34, imageSize);
    return b;
}

TEST(BmpEncoder, TwoByOneTwentyFourBits) {
    const Bytes file = cl::EncodeBmp(MakeImage(2, 1, 3, {1, 2, 3, 4, 5, 6}));
    Bytes expected(54, 0);
    expected[0] = 'B';
    expected[1] = 'M';
    Put32(expected, 2, 60);
    Put32(expected, 10, 54);
    Put32(expected, 14, 40);
    Put32(expected, 18, 2);
    Put32(expected, 22, 1);
    Put16(expected, 26, 1);
    Put16(expected, 28, 24);
    // Two pixels of three bytes make an image size of 6 and a file of 54 + 6 = 60 bytes. The
    // pixels follow in blue, green, red order.
    Put32(expected, 34, 6);
    expected.insert(expected.end(), {3, 2, 1, 6, 5, 4});
    EXPECT_EQ(file, expected);
}

TEST(BmpEncoder, RoundTripsThroughTheDecoder) {
    // Three pixels a row, so 24-bit rows are not a multiple of four bytes.
    const Bytes rgba = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12,
                        13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24};
    Seen seen = HandleBmp(cl::EncodeBmp(MakeImage(3, 2, 4, rgba)));
    ASSERT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.image.Width, 3);
    EXPECT_EQ(seen.image.Height, 2);
    EXPECT_EQ(seen.image.PixelStride, 4);
    EXPECT_EQ(Pixels(seen.image), rgba);

    // A three-byte picture does not come back as it went in: the decoder gives four bytes a pixel
    // and fills alpha with 255.
    const Bytes rgb = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18};
    seen = HandleBmp(cl::EncodeBmp(MakeImage(3, 2, 3, rgb)));
    ASSERT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.image.PixelStride, 4);
    EXPECT_EQ(Pixels(seen.image), (Bytes{1,  2,  3,  255, 4,  5,  6,  255, 7,  8,  9,  255,  //
                                         10, 11, 12, 255, 13, 14, 15, 255, 16, 17, 18, 255}));
}

TEST(BmpEncoder, RefusesWhatItCannotWrite) {
    const struct {
        const char* what;
        cl::Image image;
    } cases[] = {
        {"stride 2", MakeImage(2, 1, 2, {1, 2, 3, 4})},
        {"stride 5", MakeImage(1, 1, 5, {1, 2, 3, 4, 5})},
        {"width 0", MakeImage(0, 1, 3, {1, 2, 3})},
        {"negative height", MakeImage(1, -1, 3, {1, 2, 3})},
        {"no data", cl::Image{}},
    };
    for (const auto& c : cases)
        EXPECT_TRUE(cl::EncodeBmp(c.image).empty()) << c.what;
}

TEST(BmpDecoder, PaddedBottomUpAndTopDownFiles) {
    // 1 pixel a row, rows padded to 4 bytes; the file's first row is the picture's bottom row.
    const Bytes padded = {10, 20, 30, 0, 40, 50, 60, 0};
    // The rows in file order, with 10 20 30 turned into 30 20 10 and alpha 255 added. This is the
    // result for height -2; with height 2 the same bytes give the 60 50 40 row first.
    const Bytes bottomUp = {30, 20, 10, 255, 60, 50, 40, 255};
    // An image size of 8 over 2 rows gives 4 bytes a row, one of them padding. With image size 0
    // the 3 pixel bytes are rounded up to 4 instead.
    const struct {
        const char* what;
        Bytes file;
        int width, height;
        Bytes rgba;
    } cases[] = {
        {"padding from the image size",
         BmpFile(1, 2, 24, 8, padded),
         1,
         2,
         {60, 50, 40, 255, 30, 20, 10, 255}},
        {"image size 0: padding from the width",
         BmpFile(1, 2, 24, 0, padded),
         1,
         2,
         {60, 50, 40, 255, 30, 20, 10, 255}},
        {"top-down 24 bits", BmpFile(1, -2, 24, 0, padded), 1, 2, bottomUp},
        {"top-down 32 bits with alpha",
         BmpFile(2, -1, 32, 0, {1, 2, 3, 4, 5, 6, 7, 8}),
         2,
         1,
         {3, 2, 1, 4, 7, 6, 5, 8}},
    };
    for (const auto& c : cases) {
        const Seen seen = HandleBmp(c.file);
        ASSERT_EQ(seen.calls, 1) << c.what;
        EXPECT_EQ(seen.image.Width, c.width) << c.what;
        // The height reported is positive even for top-down files, where the header holds -2 or
        // -1.
        EXPECT_EQ(seen.image.Height, c.height) << c.what;
        EXPECT_EQ(Pixels(seen.image), c.rgba) << c.what;
    }
}

TEST(BmpDecoder, MalformedFilesGiveNoImage) {
    const Bytes twoRows = {1, 2, 3, 0, 4, 5, 6, 0};
    Bytes farOffset = BmpFile(1, 2, 24, 8, twoRows);
    Put32(farOffset, 10, 0xFFFFFFF0u);
    // Without pixels the file is exactly its 54-byte header, so dropping one byte gives the
    // longest file that is still too short.
    Bytes header53 = BmpFile(1, 1, 24, 0, {});
    header53.resize(53);
    Bytes offsetPastRows = BmpFile(1, 2, 24, 8, twoRows);
    // The file has 62 bytes, so an offset of 58 leaves 4 where the two rows need 8.
    Put32(offsetPastRows, 10, 58);
    // Sizes are chosen close to the limit where possible: 2 x 2 at 32 bits needs 16 bytes and gets
    // 15. The huge picture needs 40,000,000,000 bytes, more than 32 bits can count, and INT32_MIN
    // has no positive counterpart in 32 bits. An image size of 4 over 2 rows leaves 2 bytes for a
    // 6-byte row.
    const struct {
        const char* what;
        Bytes file;
    } cases[] = {
        {"empty", {}},
        {"shorter than the header", header53},
        {"rows cut short", BmpFile(1, 2, 24, 8, {1, 2, 3, 0, 4})},
        {"32-bit rows cut short", BmpFile(2, 2, 32, 0, Bytes(15, 1))},
        {"huge", BmpFile(100000, 100000, 32, 0, Bytes(64, 1))},
        {"huge top-down", BmpFile(100000, INT32_MIN, 24, 0, Bytes(64, 1))},
        {"8 bits", BmpFile(4, 1, 8, 0, {1, 2, 3, 4})},
        {"16 bits", BmpFile(2, 1, 16, 0, {1, 2, 3, 4})},
        {"RLE", BmpFile(1, 1, 24, 4, {1, 2, 3, 0}, 1)},
        {"bit fields", BmpFile(1, 1, 32, 4, {1, 2, 3, 4}, 3)},
        {"height 0", BmpFile(1, 0, 24, 0, {1, 2, 3, 0})},
        {"width 0", BmpFile(0, 1, 24, 0, {1, 2, 3, 0})},
        {"negative width", BmpFile(-1, 1, 24, 0, {1, 2, 3, 0})},
        {"image size shorter than a row", BmpFile(2, 2, 24, 4, Bytes(16, 1))},
        {"pixel offset far away", farOffset},
        {"pixel offset past the rows", offsetPastRows},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HandleBmp(c.file).calls, 0) << c.what;
        // Decoding directly as well shows that the decoder itself refuses the file, not just that
        // the manager stayed silent.
        EXPECT_FALSE(cl::DecodeBmp(c.file.data(), c.file.size()).Data) << c.what;
    }
}

// A PNG file written by libpng.
struct PngPicture {
    PngPicture(int w, int h, int type, int depth, Bytes r, std::vector<png_color> p = {}, Bytes t = {})
        : width(w),
          height(h),
          colorType(type),
          bitDepth(depth),
          rows(std::move(r)),
          palette(std::move(p)),
          transparency(std::move(t)) {}
    int width, height, colorType, bitDepth;
    Bytes rows;  // packed as libpng takes them
    std::vector<png_color> palette;
    // May be shorter than the palette; entries beyond its end are opaque. With {0}, entry 0 is
    // transparent and entry 1 keeps alpha 255.
    Bytes transparency;  // palette alpha values
    int interlace = PNG_INTERLACE_NONE;
};

// libpng hands over the file in pieces; the io pointer is the Bytes that EncodePng registered.
void Append(png_structp png, png_bytep data, png_size_t length) {
    auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + length);
}

// A libpng error jumps back to setjmp and returns false. The function holds no objects with
// destructors, because the jump would skip them; buffers and libpng structs belong to EncodePng,
// which frees them either way.
bool WritePng(png_structp png, png_infop info, const PngPicture& picture, png_bytepp rows) {
    if (setjmp(png_jmpbuf(png)))
        return false;
    png_set_IHDR(png, info, picture.width, picture.height, picture.bitDepth, picture.colorType, picture.interlace,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // Palette and transparency must be set before png_write_info, which writes them ahead of the
    // image data.
    if (!picture.palette.empty())
        png_set_PLTE(png, info, picture.palette.data(), static_cast<int>(picture.palette.size()));
    if (!picture.transparency.empty())
        png_set_tRNS(png, info, picture.transparency.data(), static_cast<int>(picture.transparency.size()),
                     nullptr);
    png_write_info(png, info);
    png_write_image(png, rows);
    png_write_end(png, nullptr);
    return true;
}

Bytes EncodePng(const PngPicture& picture) {
    Bytes out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_set_write_fn(png, &out, Append, nullptr);
    // Taken from the data, so it also fits packed pixels: eight 1-bit pixels are one byte. The
    // height must not be 0, and rows must hold equally long rows.
    const size_t rowBytes = picture.rows.size() / picture.height;
    std::vector<png_bytep> rows;
    // libpng takes non-const row pointers, hence a copy. It must not be resized while the row
    // pointers are in use.
    Bytes data = picture.rows;
    for (int r = 0; r < picture.height; ++r)
        rows.push_back(data.data() + r * rowBytes);
    const bool ok = WritePng(png, info, picture, rows.data());
    png_destroy_write_struct(&png, &info);
    return ok ? out : Bytes();
}

TEST(PngDecoder, ConvertsEveryKindToEightBitRgbOrRgba) {
    // The grey byte 0xA0 is 10100000, so the first and third pixels are white. Palette indexes {1,
    // 0} give the second colour first. 16-bit samples shrink to 8 bits: 0x8080 becomes 128 and
    // 0x1234 becomes 0x12.
    const struct {
        const char* what;
        PngPicture picture;
        int stride;
        Bytes pixels;
    } cases[] = {
        {"RGB8", {2, 1, PNG_COLOR_TYPE_RGB, 8, {1, 2, 3, 4, 5, 6}}, 3, {1, 2, 3, 4, 5, 6}},
        {"RGBA8", {1, 2, PNG_COLOR_TYPE_RGBA, 8, {1, 2, 3, 4, 5, 6, 7, 8}}, 4, {1, 2, 3, 4, 5, 6, 7, 8}},
        {"grey 8", {3, 1, PNG_COLOR_TYPE_GRAY, 8, {0, 128, 255}}, 3, {0, 0, 0, 128, 128, 128, 255, 255, 255}},
        {"grey 1 bit", {8, 1, PNG_COLOR_TYPE_GRAY, 1, {0xA0}}, 3, {255, 255, 255, 0, 0, 0, 255, 255,
                                                                   255, 0,   0,   0, 0, 0, 0,   0,
                                                                   0,   0,   0,   0, 0, 0, 0,   0}},
        {"grey with alpha", {1, 1, PNG_COLOR_TYPE_GRAY_ALPHA, 8, {9, 200}}, 4, {9, 9, 9, 200}},
        {"palette",
         {2, 1, PNG_COLOR_TYPE_PALETTE, 8, {1, 0}, {{10, 20, 30}, {40, 50, 60}}},
         3,
         {40, 50, 60, 10, 20, 30}},
        {"palette with tRNS",
         {2, 1, PNG_COLOR_TYPE_PALETTE, 8, {1, 0}, {{10, 20, 30}, {40, 50, 60}}, {0}},
         4,
         {40, 50, 60, 255, 10, 20, 30, 0}},
        {"16 bits", {1, 1, PNG_COLOR_TYPE_RGB, 16, {0xFF, 0xFF, 0x80, 0x80, 0x00, 0x00}}, 3, {255, 128, 0}},
        {"16 bits with alpha",
         {1, 1, PNG_COLOR_TYPE_RGBA, 16, {0, 0, 0xFF, 0xFF, 0x12, 0x34, 0x80, 0x80}},
         4,
         {0, 255, 0x12, 128}},
    };
    for (const auto& c : cases) {
        const Bytes file = EncodePng(c.picture);
        // Stops here if libpng could not write the file, so that a failed setup is not mistaken
        // for a decoder fault.
        ASSERT_FALSE(file.empty()) << c.what;
        const Seen seen = HandlePng(file);
        ASSERT_EQ(seen.calls, 1) << c.what;
        EXPECT_EQ(seen.image.Width, c.picture.width) << c.what;
        EXPECT_EQ(seen.image.Height, c.picture.height) << c.what;
        EXPECT_EQ(seen.image.PixelStride, c.stride) << c.what;
        EXPECT_EQ(Pixels(seen.image), c.pixels) << c.what;
    }
}

TEST(PngDecoder, InterlacedRowsComeOutInOrder) {
    // Nine pixels each way reach beyond one 8 x 8 Adam7 tile. The values i * 3 end at 240, so all
    // 81 differ and a misplaced pixel shows.
    PngPicture picture{9, 9, PNG_COLOR_TYPE_GRAY, 8, Bytes(81)};
    picture.interlace = PNG_INTERLACE_ADAM7;
    for (int i = 0; i < 81; ++i)
        picture.rows[i] = static_cast<unsigned char>(i * 3);
    // The file's bytes are gone when the lambda returns, so the image has to own its pixels.
    const cl::Image image = [&] {
        const Bytes file = EncodePng(picture);
        return cl::DecodePng(file.data(), file.size());
    }();
    ASSERT_TRUE(image.Data);
    ASSERT_EQ(image.PixelStride, 3);
    for (int i = 0; i < 81; ++i)
        ASSERT_EQ(image.Data[i * 3], i * 3) << i;
}

TEST(PngDecoder, DamagedFilesGiveNoImage) {
    const Bytes good = EncodePng({2, 2, PNG_COLOR_TYPE_RGB, 8, Bytes(12, 7)});
    ASSERT_FALSE(good.empty());
    Bytes corrupt = good;
    corrupt[good.size() / 2] ^= 0xFF;  // inside the image data: its checksum fails
    // The end chunk takes 12 bytes, so cutting 20 also removes the image data's checksum and its
    // last four bytes. Cutting just 12 leaves every pixel intact, and the file is still refused.
    const struct {
        const char* what;
        Bytes file;
    } cases[] = {
        {"empty", {}},
        {"signature only", Bytes(good.begin(), good.begin() + 8)},
        {"cut in the image data", Bytes(good.begin(), good.begin() + static_cast<long>(good.size()) - 20)},
        {"without the end chunk", Bytes(good.begin(), good.end() - 12)},
        {"corrupt", corrupt},
        {"not a PNG", Bytes(100, 'x')},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HandlePng(c.file).calls, 0) << c.what;
        EXPECT_FALSE(cl::DecodePng(c.file.data(), c.file.size()).Data) << c.what;
    }
}

// The checksum PNG chunks carry, worked out bit by bit from the lowest bit up. It starts with all
// bits set and is inverted at the end, so no input gives 0.
uint32_t Crc32(const unsigned char* p, size_t n) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int k = 0; k < 8; ++k)
            crc = crc & 1 ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    return ~crc;
}

TEST(PngDecoder, HugeHeaderGivesNoImage) {
    // 20000 x 20000 RGBA would take 1.6 GB; the header is refused.
    PngPicture picture{1, 1, PNG_COLOR_TYPE_RGBA, 8, Bytes(4, 0)};
    Bytes file = EncodePng(picture);
    // 33 bytes are the 8-byte signature and the whole IHDR chunk: length 4, type 4, data 13,
    // checksum 4. The writes below stay inside them.
    ASSERT_GT(file.size(), 33u);
    // Width and height of the IHDR chunk, then its checksum again.
    const unsigned char size[8] = {0, 0, 0x4E, 0x20, 0, 0, 0x4E, 0x20};
    std::memcpy(&file[16], size, 8);
    // The checksum covers type and data, 4 + 13 = 17 bytes from offset 12, and is stored highest
    // byte first. Left stale, it would get the file refused for damage and the size would go
    // untested.
    const uint32_t crc = Crc32(&file[12], 17);
    file[29] = static_cast<unsigned char>(crc >> 24);
    file[30] = static_cast<unsigned char>(crc >> 16);
    file[31] = static_cast<unsigned char>(crc >> 8);
    file[32] = static_cast<unsigned char>(crc);
    EXPECT_EQ(HandlePng(file).calls, 0);
}

}  // namespace
