#pragma once

#include <cstddef>
#include <vector>

#include "desktop/ClipboardFile.h"

namespace TQ {
namespace Clipboard_Lite {

// Largest picture the decoders make: width x height x 4 bytes.
constexpr size_t kMaxImageBytes = size_t(256) << 20;

// The BMP file of an image: a 54-byte header, then the rows bottom-up, B, G, R (and A with
// PixelStride 4), without row padding. Empty for an image without data, with a size that is not
// positive or too large for the format, or with a PixelStride other than 3 or 4.
std::vector<unsigned char> EncodeBmp(const Image& image);

// An uncompressed 24- or 32-bit BMP file as R, G, B, A rows top-down; no data when the file is
// malformed, of another kind, or larger than kMaxImageBytes.
Image DecodeBmp(const unsigned char* data, size_t size);

// A PNG file as 8-bit R, G, B (PixelStride 3) or, when it has alpha or transparency, R, G, B, A
// rows; palette, grey and 16-bit files are converted. No data when the file is corrupt,
// truncated or larger than kMaxImageBytes.
Image DecodePng(const unsigned char* data, size_t size);

}  // namespace Clipboard_Lite
}  // namespace TQ
