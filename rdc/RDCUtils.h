#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace corvane {
namespace rdc {
namespace utils {

// The bytes of exactly one wire message.
using Buffer = std::vector<uint8_t>;
using BufferPtr = std::shared_ptr<Buffer>;

// A rectangle of 4-byte pixels (blue, green, red, unused; rows top to bottom without gaps)
// placed inside a monitor. The pixels are shared so that an image can travel between threads
// without a copy; an aliasing pointer into a Buffer will do.
struct Image {
    int X = 0;  // left edge inside the monitor
    int Y = 0;  // top edge inside the monitor
    int Width = 0;
    int Height = 0;
    std::shared_ptr<const uint8_t> Pixels;
    size_t Size = 0;  // bytes at Pixels
};

}  // namespace utils
}  // namespace rdc
}  // namespace corvane
