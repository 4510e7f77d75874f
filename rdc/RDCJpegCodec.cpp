/*
 * Compresses 4-byte pixels to JPEG and back through TurboJPEG, with a library handle that lives
 * only for one call, so no compressor state passes between frames. The shared state is the
 * quality: AdjustQuality stores it, and Encode reads it for both the chroma subsampling and the
 * compression. A caller can ask Encode for the largest output size by leaving out a buffer, then
 * encode into one at least that large.
 */
#include "rdc/RDCJpegCodec.h"

#include <turbojpeg.h>

#include <cmath>

#include "rdc/CodecUtil.h"

using corvane::rdc::FillsDestination;
using corvane::rdc::PixelBytes;

RDCJpegCodec::RDCJpegCodec(int frameRate, int quality, bool greyscale)
    : RDCICodec(frameRate, quality), Greyscale(greyscale) {
    MinQuality = 30;
    MaxQuality = 90;
}

int RDCJpegCodec::Subsampling() const {
    if (Greyscale)
        return TJSAMP_GRAY;
    // Quality 69 selects 4:1:1 and 70 selects 4:2:0, unless greyscale overrides both.
    return Quality.load() < 70 ? TJSAMP_411 : TJSAMP_420;
}

bool RDCJpegCodec::AdjustQuality(double factor) {
    // The product is cut, not rounded: 75 times 0.9 is 67.5 and becomes 67. A result outside the
    // limits is rejected rather than clamped, so 35 times 0.8, about 28, leaves 35 in place.
    const int scaled = static_cast<int>(std::trunc(Quality.load() * factor));
    if (scaled < MinQuality || scaled > MaxQuality)
        return false;
    Quality.store(scaled);
    return true;
}

bool RDCJpegCodec::Encode(int& width, int& height, const unsigned char* src, size_t srcLen,
                          unsigned char* dst, size_t& dstLen) {
    const uint64_t rawSize = PixelBytes(width, height);
    if (rawSize == 0) {
        RDC_CODEC_ERROR("invalid parameter");
        return false;
    }
    // Taken once, so that the size bound and the compression agree even if the quality crosses 70
    // in between.
    const int subsampling = Subsampling();
    const unsigned long maxSize = tjBufSize(width, height, subsampling);
    if (maxSize == static_cast<unsigned long>(-1)) {
        RDC_CODEC_ERROR("invalid parameter");
        return false;
    }
    if (!src || !dst) {
        dstLen = maxSize;
        return true;
    }
    if (srcLen < rawSize) {
        RDC_CODEC_ERROR("invalid parameter");
        return false;
    }
    if (dstLen < maxSize) {
        RDC_CODEC_ERROR("insufficient buffer");
        return false;
    }
    tjhandle handle = tjInitCompress();
    if (!handle) {
        RDC_CODEC_ERROR("encoder is not initialized");
        return false;
    }
    unsigned char* out = dst;
    unsigned long size = static_cast<unsigned long>(dstLen);
    // NOREALLOC keeps the output in the caller's buffer, which is why the capacity had to reach
    // maxSize above. Pitch 0 means rows without gaps.
    const int rc = tjCompress2(handle, src, width, 0, height, TJPF_BGRA, &out, &size, subsampling,
                               Quality.load(), TJFLAG_NOREALLOC | TJFLAG_FASTDCT);
    tjDestroy(handle);
    if (rc != 0) {
        RDC_CODEC_ERROR("encode failed");
        return false;
    }
    dstLen = size;
    AddOutput(size);
    return size != 0;
}

bool RDCJpegCodec::Decode(const unsigned char* src, size_t srcLen, unsigned char* dst, size_t dstLen) {
    if (!src || !dst || srcLen == 0 || srcLen > static_cast<unsigned long>(-1)) {
        RDC_CODEC_ERROR("invalid parameter");
        return false;
    }
    tjhandle handle = tjInitDecompress();
    if (!handle) {
        RDC_CODEC_ERROR("decoder is not initialized");
        return false;
    }
    int width = 0, height = 0, subsampling = 0, colorspace = 0;
    bool ok = false;
    // The header comes first because the picture's size must be matched against dstLen before any
    // pixel is written.
    if (tjDecompressHeader3(handle, src, srcLen, &width, &height, &subsampling, &colorspace) != 0) {
        RDC_CODEC_ERROR("decompress failed");
    } else if (FillsDestination(width, height, dstLen)) {
        ok = tjDecompress2(handle, src, srcLen, dst, width, 0, height, TJPF_BGRA,
                           TJFLAG_NOREALLOC | TJFLAG_ACCURATEDCT) == 0;
        if (!ok)
            RDC_CODEC_ERROR("decode failed");
    }
    tjDestroy(handle);
    return ok;
}
