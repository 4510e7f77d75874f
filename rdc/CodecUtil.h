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

}  // namespace rdc
}  // namespace corvane
