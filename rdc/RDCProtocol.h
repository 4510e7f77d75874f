#pragma once

#include <cstdint>

namespace corvane {
namespace rdc {
namespace protocol {

// How the data of a frame rectangle is encoded; the value travels on the wire.
enum EncodingType : uint32_t {
    Raw = 0,
    JPEG = 100,
    PNG = 101,
    QOI = 102,
    H264 = 103,
    VP8 = 104,
    VP9 = 105,
};

}  // namespace protocol
}  // namespace rdc
}  // namespace corvane
