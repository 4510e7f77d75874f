#pragma once

#include <cstddef>
#include <cstdint>

// The Quite OK Image format, version 1.0, with the limits of its reference code.
namespace corvane {
namespace rdc {
namespace qoi {

constexpr size_t kHeaderSize = 14;
constexpr size_t kEndMarkerSize = 8;
constexpr uint64_t kMaxPixels = 400000000;

struct Header {
    uint32_t width = 0;
    uint32_t height = 0;
    uint8_t channels = 0;    // 3 RGB, 4 RGBA
    uint8_t colorspace = 0;  // 0 sRGB with linear alpha, 1 all channels linear
};

// Largest encoded size of a picture; 0 when the header is outside the format's limits.
size_t MaxSize(const Header& header);

// Encodes width x height pixels of header.channels bytes each into out, which must hold
// MaxSize(header) bytes. Returns the encoded size, 0 when the header is outside the limits.
size_t Encode(const uint8_t* pixels, const Header& header, uint8_t* out);

// Reads and checks the header; false for data too short or a header outside the limits.
bool ReadHeader(const uint8_t* data, size_t size, Header& header);

// Decodes the pixels of data whose header was read into out as 4-byte pixels (a file of 3
// channels gets alpha 255); out holds width x height x 4 bytes. False when the data ends
// before every pixel is decoded or the end marker does not follow the last pixel.
bool DecodePixels(const uint8_t* data, size_t size, const Header& header, uint8_t* out);

}  // namespace qoi
}  // namespace rdc
}  // namespace corvane
