#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace corvane {
namespace rdc {
namespace utils {

// An allocator whose resize(n) leaves the new bytes as they come from the heap, so that a
// buffer about to be filled by a read or a decoder is not written twice. resize(n, 0) and
// Buffer(n, 0) still clear them.
template <typename T>
struct UninitialisedAllocator : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = UninitialisedAllocator<U>;
    };
    UninitialisedAllocator() = default;
    template <typename U>
    UninitialisedAllocator(const UninitialisedAllocator<U>&) noexcept {}
    template <typename U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

// The bytes of exactly one wire message.
using Buffer = std::vector<uint8_t, UninitialisedAllocator<uint8_t>>;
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
    // When the frame update that carried it arrived (rdc/FrameTiming.h); 0 when not timed.
    int64_t Arrival = 0;
    // Names the pixels: images with the same non-zero value hold the same pixels at the same
    // place (a video frame that decoded to its predecessor's picture comes with that picture's
    // value and pixels); 0 for an image not named so.
    uint64_t Picture = 0;
};

}  // namespace utils
}  // namespace rdc
}  // namespace corvane
