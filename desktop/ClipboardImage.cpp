/*
 * Converts clipboard pictures between Image and the BMP and PNG file formats, all in memory. The
 * BMP side handles header fields at fixed little-endian offsets and swaps red and blue on the way.
 * The PNG side drives libpng: DecodePng owns the decoder, the source and the pixels, and calls
 * ReadPngHeader, then ReadPngRows. A libpng error jumps back into whichever of the two is running,
 * which returns false so that DecodePng can clean up. Both decoders check the picture size before
 * allocating pixels and report failure as an Image without Data.
 */
#include "desktop/ClipboardImage.h"

#include "common/Core/Logging.h"

#include <png.h>

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

namespace TQ {
namespace Clipboard_Lite {

namespace {

constexpr size_t kBmpHeaderSize = 54;

// A failed allocation gives null, which the decoders turn into an empty Image. The bytes start out
// uninitialised.
std::shared_ptr<unsigned char[]> Allocate(size_t bytes) {
    return std::shared_ptr<unsigned char[]>(new (std::nothrow) unsigned char[bytes]);
}

void PutU16(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}
// PutU16 keeps just the low 16 bits, so v can go in whole for the lower half: 0x00020036 is stored
// as 36 00 02 00.
void PutU32(unsigned char* p, uint32_t v) {
    PutU16(p, v);
    PutU16(p + 2, v >> 16);
}
uint32_t GetU16(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8;
}
uint32_t GetU32(const unsigned char* p) {
    return GetU16(p) | GetU16(p + 2) << 16;
}

struct PngSource {
    const unsigned char* data;
    size_t size;
    size_t pos;
};

// libpng requires that an error handler does not return. The jump goes to the setjmp made last, so
// reading calls belong inside ReadPngHeader or ReadPngRows, while that frame is alive.
void OnPngError(png_structp png, png_const_charp) {
    png_longjmp(png, 1);
}
void OnPngWarning(png_structp, png_const_charp) {}

void ReadFromSource(png_structp png, png_bytep data, png_size_t length) {
    auto* source = static_cast<PngSource*>(png_get_io_ptr(png));
    // pos never exceeds size, so this subtraction cannot wrap, whereas pos + length could.
    // png_error does not return.
    if (length > source->size - source->pos)
        png_error(png, "truncated");
    std::memcpy(data, source->data + source->pos, length);
    source->pos += length;
}

// Reads the header and sets up the conversion to 8-bit RGB or RGBA rows. An error leaves
// through longjmp into this frame, which therefore holds nothing with a destructor.
bool ReadPngHeader(png_structp png, png_infop info, uint32_t& width, uint32_t& height, int& channels) {
    if (setjmp(png_jmpbuf(png)))
        return false;
    png_read_info(png, info);
    const int colorType = png_get_color_type(png, info);
    if (colorType == PNG_COLOR_TYPE_PALETTE)
        png_set_palette_to_rgb(png);
    if (colorType == PNG_COLOR_TYPE_GRAY || colorType == PNG_COLOR_TYPE_GRAY_ALPHA) {
        png_set_expand_gray_1_2_4_to_8(png);
        png_set_gray_to_rgb(png);
    }
    if (png_get_valid(png, info, PNG_INFO_tRNS))
        png_set_tRNS_to_alpha(png);
    png_set_scale_16(png);
    png_set_interlace_handling(png);
    // Recomputes channels and row size for the conversions requested above, so those must come
    // first: 16-bit grey with alpha, 2 channels, now reports 4 channels of 8 bits.
    png_read_update_info(png, info);
    width = png_get_image_width(png, info);
    height = png_get_image_height(png, info);
    channels = png_get_channels(png, info);
    return png_get_bit_depth(png, info) == 8 && (channels == 3 || channels == 4) &&
           png_get_rowbytes(png, info) == static_cast<size_t>(width) * channels;
}

bool ReadPngRows(png_structp png, png_infop info, png_bytepp rows) {
    if (setjmp(png_jmpbuf(png)))
        return false;
    png_read_image(png, rows);
    // Reads on to the end of the PNG stream, so a file cut off after its last pixel row still
    // fails.
    png_read_end(png, nullptr);
    return true;
}

}  // namespace

std::vector<unsigned char> EncodeBmp(const Image& image) {
    const int32_t w = image.Width, h = image.Height, s = image.PixelStride;
    if (!image.Data || w <= 0 || h <= 0 || (s != 3 && s != 4))
        return {};
    // Two factors below 2^31 and one of at most 4 stay under 2^64, so the product cannot overflow
    // before the check.
    const uint64_t pixelBytes =
        static_cast<uint64_t>(w) * static_cast<uint64_t>(h) * static_cast<uint64_t>(s);
    if (pixelBytes > UINT32_MAX - kBmpHeaderSize)  // the header's sizes are 32-bit
        return {};
    std::vector<unsigned char> out(kBmpHeaderSize + pixelBytes, 0);
    unsigned char* p = out.data();
    PutU16(p + 0, 0x4D42);
    PutU32(p + 2, static_cast<uint32_t>(out.size()));
    PutU32(p + 10, kBmpHeaderSize);
    PutU32(p + 14, 40);
    PutU32(p + 18, static_cast<uint32_t>(w));
    PutU32(p + 22, static_cast<uint32_t>(h));
    PutU16(p + 26, 1);
    PutU16(p + 28, static_cast<uint32_t>(s) * 8);
    PutU32(p + 30, 0);
    // DecodeBmp gets the unpadded row length back from this field: 3 x 2 pixels at 3 bytes give
    // 18, and 18 / 2 rows is 9.
    PutU32(p + 34, static_cast<uint32_t>(pixelBytes));
    const size_t rowBytes = static_cast<size_t>(w) * s;
    const unsigned char* src = image.Data.get();
    for (int32_t r = 0; r < h; ++r) {
        // With h = 2 and rowBytes = 9, source row 0 lands at offset 63 and row 1 at 54.
        unsigned char* dst = p + kBmpHeaderSize + static_cast<size_t>(h - 1 - r) * rowBytes;
        for (int32_t c = 0; c < w; ++c, src += s, dst += s) {
            dst[0] = src[2];
            dst[1] = src[1];
            dst[2] = src[0];
            if (s == 4)
                dst[3] = src[3];
        }
    }
    return out;
}

Image DecodeBmp(const unsigned char* data, size_t size) {
    if (!data || size < kBmpHeaderSize)
        return {};
    const uint32_t offset = GetU32(data + 10);
    const int32_t width = static_cast<int32_t>(GetU32(data + 18));
    const int32_t height = static_cast<int32_t>(GetU32(data + 22));
    const uint32_t bits = GetU16(data + 28);
    const uint32_t compression = GetU32(data + 30);
    const uint32_t imageSize = GetU32(data + 34);
    if (width <= 0 || height == 0 || (bits != 24 && bits != 32) || compression != 0)
        return {};
    const bool topDown = height < 0;
    // Widened before the negation because the lowest 32-bit value has no positive 32-bit
    // counterpart.
    const uint64_t rows = topDown ? static_cast<uint64_t>(-static_cast<int64_t>(height)) : height;
    const uint64_t outBytes = static_cast<uint64_t>(width) * rows * 4;
    if (outBytes > kMaxImageBytes)
        return {};
    const uint32_t bytesPerPixel = bits / 8;
    const uint64_t pixelBytes = static_cast<uint64_t>(width) * bytesPerPixel;
    uint64_t stride = pixelBytes;
    // 32-bit rows are a multiple of 4 bytes by themselves. At width 3 a 24-bit row has 9 pixel
    // bytes: image size 0 gives stride 12, image size 18 over 2 rows gives 9.
    if (bits == 24) {
        // The header's image size tells the row length; 0 (allowed) means rows padded to 4 bytes.
        stride = imageSize == 0 ? (pixelBytes + 3) / 4 * 4 : imageSize / rows;
        if (stride < pixelBytes)
            return {};
    }
    // The last row needs its pixels but not its padding: 2 rows of 9 bytes at stride 12 need 21.
    // Testing offset first keeps size - offset from wrapping.
    if (offset > size || (rows - 1) * stride + pixelBytes > size - offset)
        return {};

    Image image;
    image.Data = Allocate(outBytes);
    if (!image.Data)
        return {};
    image.Width = width;
    image.Height = static_cast<int32_t>(rows);
    image.PixelStride = 4;
    const unsigned char* src = data + offset;
    for (uint64_t i = 0; i < rows; ++i, src += stride) {
        const uint64_t row = topDown ? i : rows - 1 - i;
        unsigned char* dst = image.Data.get() + row * width * 4;
        const unsigned char* px = src;
        for (int32_t c = 0; c < width; ++c, px += bytesPerPixel, dst += 4) {
            dst[0] = px[2];
            dst[1] = px[1];
            dst[2] = px[0];
            dst[3] = bits == 32 ? px[3] : 255;
        }
    }
    return image;
}

Image DecodePng(const unsigned char* data, size_t size) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, OnPngError, OnPngWarning);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!info) {
        ORV_LOGGER(log);
        log.Error("%s", "PNG decoder is not initialized");
        png_destroy_read_struct(&png, nullptr, nullptr);
        return {};
    }
    // Null data counts as size 0, so the first read ends in the error path instead of copying from
    // null.
    PngSource source{data, data ? size : 0, 0};
    png_set_read_fn(png, &source, ReadFromSource);

    Image image;
    uint32_t width = 0, height = 0;
    int channels = 0;
    // The limit counts 4 bytes a pixel even for RGB, so 8192 x 8192 just passes.
    bool ok = ReadPngHeader(png, info, width, height, channels) && width > 0 && height > 0 &&
              static_cast<uint64_t>(width) * height * 4 <= kMaxImageBytes;
    if (ok) {
        const size_t rowBytes = static_cast<size_t>(width) * channels;
        image.Data = Allocate(rowBytes * height);
        ok = image.Data != nullptr;
        if (ok) {
            std::vector<png_bytep> rows(height);
            for (uint32_t r = 0; r < height; ++r)
                rows[r] = image.Data.get() + r * rowBytes;
            ok = ReadPngRows(png, info, rows.data());
        }
    }
    png_destroy_read_struct(&png, &info, nullptr);
    if (!ok) {
        ORV_LOGGER(log);
        log.Warning("%s", "unrecoverable PNG error");
        return {};
    }
    image.Width = static_cast<int32_t>(width);
    image.Height = static_cast<int32_t>(height);
    image.PixelStride = channels;
    return image;
}

}  // namespace Clipboard_Lite
}  // namespace TQ
