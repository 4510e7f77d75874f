#pragma once

// Shared pieces of the fuzz targets.

#include <stdlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "rdc/RDCICodec.h"

namespace ksfuzz {

// Points the data directory at a fresh temporary folder unless the caller chose one, so that
// the settings the code under test reads or writes never touch the real home.
inline void EnsureDataRoot() {
    static const bool done = [] {
        const char* root = getenv("KS_DATA_ROOT");
        if (!root || !*root) {
            char pattern[] = "/tmp/ks-fuzz-XXXXXX";
            if (mkdtemp(pattern))
                setenv("KS_DATA_ROOT", pattern, 1);
        }
        return true;
    }();
    (void)done;
}

// Feeds a decoder the frames of one input: the destination's width and height minus 1 in the
// first two bytes, then frames, each a 2-byte little-endian length and its bytes (the last one
// may be cut short). The destination has exactly the picture's size, so that AddressSanitizer
// sees any write past it.
inline void DecodeFrames(RDCICodec& codec, const uint8_t* data, size_t size) {
    if (size < 2)
        return;
    std::vector<uint8_t> dst((data[0] + size_t{1}) * (data[1] + size_t{1}) * 4);
    size_t at = 2;
    while (at + 2 <= size) {
        const size_t length = std::min<size_t>(data[at] | data[at + 1] << 8, size - at - 2);
        at += 2;
        // A copy of just the frame's bytes: a read past the frame is a read past the copy.
        const std::vector<uint8_t> frame(data + at, data + at + length);
        codec.Decode(frame.data(), frame.size(), dst.data(), dst.size());
        at += length;
    }
}

}  // namespace ksfuzz
