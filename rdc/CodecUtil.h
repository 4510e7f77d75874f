#pragma once

#include <cstddef>
#include <cstdint>

#include "common/Core/Logging.h"

// Logs an error line through a Logger of the enclosing function, made only when needed so
// that the encode and decode paths pay nothing for it.
#define RDC_CODEC_ERROR(...)             \
    do {                                 \
        ORV_LOGGER(rdcCodecLog_);        \
        rdcCodecLog_.Error(__VA_ARGS__); \
    } while (0)

namespace corvane {
namespace rdc {

// Bytes of a picture of 4-byte pixels, computed without overflow; 0 for an empty or
// negative size.
inline uint64_t PixelBytes(int64_t width, int64_t height) {
    if (width <= 0 || height <= 0)
        return 0;
    return static_cast<uint64_t>(width) * static_cast<uint64_t>(height) * 4;
}

// Whether a decoded picture's pixels fill the destination exactly; logs why when they do not.
// A smaller picture would leave the rest of the destination unwritten.
inline bool FillsDestination(int64_t width, int64_t height, size_t dstLen) {
    const uint64_t size = PixelBytes(width, height);
    if (size > dstLen) {
        RDC_CODEC_ERROR("insufficient buffer");
        return false;
    }
    if (size != dstLen) {
        RDC_CODEC_ERROR("picture size %lldx%lld differs from the destination", static_cast<long long>(width),
                        static_cast<long long>(height));
        return false;
    }
    return true;
}

}  // namespace rdc
}  // namespace corvane
