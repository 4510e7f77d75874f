/*
 * Encodes 8-bit RGBA pixels to PNG and decodes PNG to the same layout, memory to memory, through
 * libpng. Encode and Decode own the libpng structures and connect them to a Sink or Source on
 * their stack; WritePicture and ReadPicture make the calls that do the work. An error raised
 * there, by libpng or by the memory callbacks, jumps back to the setjmp at the top of those two
 * functions and becomes a return value, after which the caller frees the structures.
 */
#include "rdc/RDCPngCodec.h"

#include <png.h>

#include <csetjmp>
#include <cstring>

#include "rdc/CodecUtil.h"

using corvane::rdc::FillsDestination;
using corvane::rdc::PixelBytes;

namespace {

// The libpng version the codec is written against; libpng accepts any 1.6 release.
constexpr char kPngVersion[] = "1.6.34";

// written never exceeds capacity, so the free space can be computed by subtraction. With capacity
// 100 and 90 written, a write of 20 exceeds the 10 left and ends the encode.
struct Sink {
    unsigned char* data;
    size_t capacity;
    size_t written;
};

struct Source {
    const unsigned char* data;
    size_t size;
    size_t pos;
};

// libpng reports errors by calling this, which must not return.
void OnError(png_structp png, png_const_charp) {
    png_longjmp(png, 1);
}
void OnWarning(png_structp, png_const_charp) {}

void WriteToSink(png_structp png, png_bytep data, png_size_t length) {
    auto* sink = static_cast<Sink*>(png_get_io_ptr(png));
    if (length > sink->capacity - sink->written)
        png_error(png, "destination full");
    std::memcpy(sink->data + sink->written, data, length);
    sink->written += length;
}

// WriteToSink holds nothing back, so there is nothing to flush. The callback is still needed:
// given a null one, libpng uses its own, which treats the io pointer as a FILE.
void FlushSink(png_structp) {}

void ReadFromSource(png_structp png, png_bytep data, png_size_t length) {
    auto* source = static_cast<Source*>(png_get_io_ptr(png));
    // libpng takes a short read as data: an ended source has to be an error.
    if (length > source->size - source->pos)
        png_error(png, "source ended");
    std::memcpy(data, source->data + source->pos, length);
    source->pos += length;
}

// The libpng calls of an encode. An error leaves through longjmp into this frame, so it
// holds nothing that needs a destructor.
bool WritePicture(png_structp png, png_infop info, int width, int height, const unsigned char* src) {
    if (setjmp(png_jmpbuf(png)))
        return false;
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_compression_level(png, 6);
    png_write_info(png, info);
    const size_t stride = static_cast<size_t>(width) * 4;
    for (int y = 0; y < height; ++y)
        png_write_row(png, src + y * stride);
    png_write_end(png, info);
    png_write_flush(png);
    return true;
}

// Refused: the picture does not fit the destination, which has been logged.
enum class ReadResult { Ok, Error, Refused };

// The libpng calls of a decode; any colour type and depth becomes 8-bit RGBA. Like
// WritePicture it holds nothing that needs a destructor.
ReadResult ReadPicture(png_structp png, png_infop info, unsigned char* dst, size_t dstLen) {
    if (setjmp(png_jmpbuf(png)))
        return ReadResult::Error;
    png_read_info(png, info);
    const png_uint_32 width = png_get_image_width(png, info);
    const png_uint_32 height = png_get_image_height(png, info);
    if (!FillsDestination(width, height, dstLen))
        return ReadResult::Refused;

    // Read before the transforms are set, so the tests below speak of the picture as stored. A
    // palette picture with a tRNS chunk takes its alpha from that chunk; a plain RGB one gets 0xFF
    // as fourth byte.
    const int depth = png_get_bit_depth(png, info);
    const int colour = png_get_color_type(png, info);
    const bool transparency = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
    if (colour == PNG_COLOR_TYPE_PALETTE)
        png_set_palette_to_rgb(png);
    if (colour == PNG_COLOR_TYPE_GRAY && depth < 8)
        png_set_expand_gray_1_2_4_to_8(png);
    if (transparency)
        png_set_tRNS_to_alpha(png);
    if (depth == 16)
        png_set_strip_16(png);
    if (colour == PNG_COLOR_TYPE_GRAY || colour == PNG_COLOR_TYPE_GRAY_ALPHA)
        png_set_gray_to_rgb(png);
    if (!(colour & PNG_COLOR_MASK_ALPHA) && !transparency)
        png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
    // Has to precede png_read_update_info, and gives 7 passes for an interlaced picture and 1
    // otherwise. Each pass goes over the same rows of dst and adds its pixels to those already
    // there.
    const int passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    const size_t stride = static_cast<size_t>(width) * 4;
    // Each row read writes this many bytes, so a layout other than four bytes per pixel has to
    // stop here, before dst is touched.
    if (png_get_rowbytes(png, info) != stride)
        return ReadResult::Error;
    for (int pass = 0; pass < passes; ++pass)
        for (png_uint_32 y = 0; y < height; ++y)
            png_read_row(png, dst + y * stride, nullptr);
    png_read_end(png, nullptr);
    return ReadResult::Ok;
}

}  // namespace

bool RDCPngCodec::Encode(int& width, int& height, const unsigned char* src, size_t srcLen, unsigned char* dst,
                         size_t& dstLen) {
    // A call with null pointers, the way AddRect asks a codec for an output bound, gets false
    // without a log entry, and AddRect then falls back to the raw size.
    if (!src || !dst)
        return false;
    if (PixelBytes(width, height) == 0 || srcLen < PixelBytes(width, height)) {
        RDC_CODEC_ERROR("invalid parameter");
        return false;
    }
    png_structp png = png_create_write_struct(kPngVersion, nullptr, OnError, OnWarning);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!png || !info) {
        RDC_CODEC_ERROR("encoder is not initialized");
        png_destroy_write_struct(&png, &info);
        return false;
    }
    Sink sink{dst, dstLen, 0};
    png_set_write_fn(png, &sink, WriteToSink, FlushSink);
    const bool ok = WritePicture(png, info, width, height, src);
    // Freed before ok is tested, so both outcomes release them. dstLen is the capacity on entry
    // and becomes the output size only on success.
    png_destroy_write_struct(&png, &info);
    if (!ok) {
        RDC_CODEC_ERROR("unrecoverable error");
        return false;
    }
    dstLen = sink.written;
    AddOutput(sink.written);
    return true;
}

bool RDCPngCodec::Decode(const unsigned char* src, size_t srcLen, unsigned char* dst, size_t dstLen) {
    if (!src || !dst) {
        RDC_CODEC_ERROR("invalid parameter");
        return false;
    }
    png_structp png = png_create_read_struct(kPngVersion, nullptr, OnError, OnWarning);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!png || !info) {
        RDC_CODEC_ERROR("decoder is not initialized");
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    Source source{src, srcLen, 0};
    png_set_read_fn(png, &source, ReadFromSource);
    const ReadResult result = ReadPicture(png, info, dst, dstLen);
    png_destroy_read_struct(&png, &info, nullptr);
    switch (result) {
        case ReadResult::Ok:
            return true;
        case ReadResult::Refused:
            return false;
        // dst may already hold rows decoded before the error, so its content counts only when
        // Decode returns true.
        case ReadResult::Error:
            break;
    }
    RDC_CODEC_ERROR("unrecoverable error");
    return false;
}
