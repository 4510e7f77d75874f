/*
 * Wraps the QOI routines behind the codec interface, working on caller-owned buffers of 4 bytes
 * per pixel. Encode treats dstLen as the capacity on entry and as the encoded size on return,
 * while Decode takes the dimensions from the file's own header and checks them against the
 * destination before a pixel is written.
 */
#include "rdc/RDCQoiCodec.h"

#include <cstring>
#include <memory>

#include "rdc/CodecUtil.h"
#include "rdc/Qoi.h"

using corvane::rdc::FillsDestination;
using corvane::rdc::PixelBytes;
namespace qoi = corvane::rdc::qoi;

bool RDCQoiCodec::Encode(int& width, int& height, const unsigned char* src, size_t srcLen, unsigned char* dst,
                         size_t& dstLen) {
    if (!src || !dst)
        return false;
    qoi::Header header;
    // A negative size becomes 0 instead of wrapping to a huge unsigned value; -1 would turn into
    // 4294967295.
    header.width = width > 0 ? static_cast<uint32_t>(width) : 0;
    header.height = height > 0 ? static_cast<uint32_t>(height) : 0;
    header.channels = 4;
    header.colorspace = 1;
    const size_t maxSize = qoi::MaxSize(header);
    if (maxSize == 0 || srcLen < PixelBytes(width, height)) {
        RDC_CODEC_ERROR("unrecoverable error");
        return false;
    }
    size_t size;
    if (dstLen >= maxSize) {
        size = qoi::Encode(src, header, dst);
    } else {
        // The output may still fit a destination smaller than the worst case.
        std::unique_ptr<uint8_t[]> scratch(new uint8_t[maxSize]);
        size = qoi::Encode(src, header, scratch.get());
        if (size <= dstLen)
            std::memcpy(dst, scratch.get(), size);
    }
    if (size == 0) {
        RDC_CODEC_ERROR("unrecoverable error");
        return false;
    }
    const size_t capacity = dstLen;
    // The size is reported even when it does not fit: with room for 1000 bytes and a result of
    // 1200, dst stays untouched, dstLen becomes 1200 and the call fails.
    dstLen = size;
    if (size > capacity) {
        RDC_CODEC_ERROR("insufficient buffer");
        return false;
    }
    AddOutput(size);
    return true;
}

bool RDCQoiCodec::Decode(const unsigned char* src, size_t srcLen, unsigned char* dst, size_t dstLen) {
    if (!src || !dst) {
        RDC_CODEC_ERROR("invalid parameter");
        return false;
    }
    qoi::Header header;
    if (!qoi::ReadHeader(src, srcLen, header)) {
        RDC_CODEC_ERROR("unrecoverable error");
        return false;
    }
    // Every file decodes to 4 bytes per pixel, a 3-channel one with alpha 255.
    if (!FillsDestination(header.width, header.height, dstLen))
        return false;
    if (!qoi::DecodePixels(src, srcLen, header, dst)) {
        RDC_CODEC_ERROR("unrecoverable error");
        return false;
    }
    return true;
}
