/*
 * Turns pixels into QOI data and back. Both directions walk the picture pixel by pixel with the
 * same state, the previous pixel and a table of 64 earlier colours, and a chunk makes sense only
 * against that state, so a change to how one side updates it must be matched on the other. Both
 * apply the same header limits. DecodePixels relies on a header that ReadHeader accepted for the
 * same data, as it checks neither the limits nor the minimum size again.
 */
#include "rdc/Qoi.h"

#include <cstring>

namespace corvane {
namespace rdc {
namespace qoi {

namespace {

constexpr uint8_t kOpIndex = 0x00;
constexpr uint8_t kOpDiff = 0x40;
constexpr uint8_t kOpLuma = 0x80;
constexpr uint8_t kOpRun = 0xc0;
constexpr uint8_t kOpRgb = 0xfe;
constexpr uint8_t kOpRgba = 0xff;
// The top two bits tell the short chunks apart. The RGB and RGBA tags share those bits with runs,
// so they must be compared as whole bytes first, and runs stop at 62: the longest is 0xc0 | 61 =
// 0xfd, just below 0xfe.
constexpr uint8_t kMask2 = 0xc0;
constexpr int kMaxRun = 62;
constexpr uint8_t kEndMarker[kEndMarkerSize] = {0, 0, 0, 0, 0, 0, 0, 1};

struct Pixel {
    uint8_t r, g, b, a;
    bool operator==(const Pixel& o) const { return r == o.r && g == o.g && b == o.b && a == o.a; }
    bool operator!=(const Pixel& o) const { return !(*this == o); }
};

// The slot of a colour in the table, part of the format. Opaque black gives 255 * 11 = 2805, and
// 2805 % 64 = 53.
inline unsigned Hash(const Pixel& p) {
    return (p.r * 3 + p.g * 5 + p.b * 7 + p.a * 11) % 64;
}

inline void Write32(uint8_t* out, uint32_t v) {
    out[0] = static_cast<uint8_t>(v >> 24);
    out[1] = static_cast<uint8_t>(v >> 16);
    out[2] = static_cast<uint8_t>(v >> 8);
    out[3] = static_cast<uint8_t>(v);
}

inline uint32_t Read32(const uint8_t* in) {
    return static_cast<uint32_t>(in[0]) << 24 | static_cast<uint32_t>(in[1]) << 16 |
           static_cast<uint32_t>(in[2]) << 8 | in[3];
}

// The zero check on width must come before the division. Dividing avoids a product of unchecked
// sizes, and the comparison is strict: a width of 20000 allows heights up to 19999.
bool WithinLimits(const Header& h) {
    return h.width != 0 && h.height != 0 && (h.channels == 3 || h.channels == 4) && h.colorspace <= 1 &&
           h.height < kMaxPixels / h.width;
}

}  // namespace

size_t MaxSize(const Header& header) {
    if (!WithinLimits(header))
        return 0;
    // The worst case is a tag byte plus all channels for every pixel. A 2 x 1 RGB picture gives 2
    // * 4 + 14 + 8 = 30 bytes.
    return static_cast<size_t>(header.width) * header.height * (header.channels + 1) + kHeaderSize +
           kEndMarkerSize;
}

size_t Encode(const uint8_t* pixels, const Header& header, uint8_t* out) {
    if (!WithinLimits(header))
        return 0;
    uint8_t* p = out;
    std::memcpy(p, "qoif", 4);
    Write32(p + 4, header.width);
    Write32(p + 8, header.height);
    p[12] = header.channels;
    p[13] = header.colorspace;
    p += kHeaderSize;

    Pixel index[64] = {};
    // Both directions start from opaque black, so a picture that opens with it opens with a run.
    // For 3 channels the alpha stays 255 throughout, and no RGBA chunk is ever written.
    Pixel prev{0, 0, 0, 255};
    Pixel px = prev;
    int run = 0;
    const size_t channels = header.channels;
    const size_t length = static_cast<size_t>(header.width) * header.height * channels;
    const size_t last = length - channels;
    for (size_t pos = 0; pos < length; pos += channels) {
        px.r = pixels[pos];
        px.g = pixels[pos + 1];
        px.b = pixels[pos + 2];
        if (channels == 4)
            px.a = pixels[pos + 3];

        if (px == prev) {
            // The last pixel has to flush the run here, as no later pixel would. The length is
            // stored less one, so a run of 1 is written as 0xc0.
            if (++run == kMaxRun || pos == last) {
                *p++ = static_cast<uint8_t>(kOpRun | (run - 1));
                run = 0;
            }
            continue;
        }
        // A pending run stands for pixels before this one, so its chunk must be written first.
        if (run > 0) {
            *p++ = static_cast<uint8_t>(kOpRun | (run - 1));
            run = 0;
        }
        const unsigned slot = Hash(px);
        // Different colours can share a slot, hence the comparison of the full pixel; on a
        // mismatch the newer colour replaces the older.
        if (index[slot] == px) {
            *p++ = static_cast<uint8_t>(kOpIndex | slot);
        } else {
            index[slot] = px;
            if (px.a == prev.a) {
                // Differences wrap modulo 256: from 255 to 0 is 1, which still fits the smallest
                // chunk, and the decoder's cast to uint8_t wraps back the same way.
                const int8_t vr = static_cast<int8_t>(px.r - prev.r);
                const int8_t vg = static_cast<int8_t>(px.g - prev.g);
                const int8_t vb = static_cast<int8_t>(px.b - prev.b);
                // Red and blue are stored relative to the change in green. For changes of 12, 10
                // and 7 in r, g and b, vgr is 2 and vgb is -3, giving the bytes 0xaa and 0xa5.
                const int8_t vgr = static_cast<int8_t>(vr - vg);
                const int8_t vgb = static_cast<int8_t>(vb - vg);
                if (vr > -3 && vr < 2 && vg > -3 && vg < 2 && vb > -3 && vb < 2) {
                    *p++ = static_cast<uint8_t>(kOpDiff | (vr + 2) << 4 | (vg + 2) << 2 | (vb + 2));
                } else if (vgr > -9 && vgr < 8 && vg > -33 && vg < 32 && vgb > -9 && vgb < 8) {
                    *p++ = static_cast<uint8_t>(kOpLuma | (vg + 32));
                    *p++ = static_cast<uint8_t>((vgr + 8) << 4 | (vgb + 8));
                } else {
                    p[0] = kOpRgb;
                    p[1] = px.r;
                    p[2] = px.g;
                    p[3] = px.b;
                    p += 4;
                }
            } else {
                // A changed alpha fits none of the smaller difference chunks, so the whole pixel
                // is written.
                p[0] = kOpRgba;
                p[1] = px.r;
                p[2] = px.g;
                p[3] = px.b;
                p[4] = px.a;
                p += 5;
            }
        }
        prev = px;
    }
    std::memcpy(p, kEndMarker, kEndMarkerSize);
    p += kEndMarkerSize;
    return static_cast<size_t>(p - out);
}

bool ReadHeader(const uint8_t* data, size_t size, Header& header) {
    // The size check also guarantees that the end marker's room lies behind the header, which
    // DecodePixels needs for its bounds.
    if (!data || size < kHeaderSize + kEndMarkerSize || std::memcmp(data, "qoif", 4) != 0)
        return false;
    // The fields are filled in before the check, so after false they may hold values outside the
    // limits.
    header.width = Read32(data + 4);
    header.height = Read32(data + 8);
    header.channels = data[12];
    header.colorspace = data[13];
    return WithinLimits(header);
}

bool DecodePixels(const uint8_t* data, size_t size, const Header& header, uint8_t* out) {
    // A chunk starts before the end marker; its further bytes may reach into the marker's
    // room, which is always there, so only chunk starts need a bound check.
    const uint8_t* p = data + kHeaderSize;
    const uint8_t* const chunksEnd = data + size - kEndMarkerSize;
    Pixel index[64] = {};
    Pixel px{0, 0, 0, 255};
    uint8_t* o = out;
    // Four bytes a pixel whatever header.channels says.
    uint8_t* const end = out + static_cast<size_t>(header.width) * header.height * 4;
    while (o < end) {
        if (p >= chunksEnd)
            return false;
        const uint8_t b1 = *p++;
        size_t count = 1;
        if (b1 == kOpRgb) {
            px.r = p[0];
            px.g = p[1];
            px.b = p[2];
            p += 3;
        } else if (b1 == kOpRgba) {
            px.r = p[0];
            px.g = p[1];
            px.b = p[2];
            px.a = p[3];
            p += 4;
        } else {
            switch (b1 & kMask2) {
                case kOpIndex:
                    // The tag bits are zero here, so b1 is itself a slot from 0 to 63.
                    px = index[b1];
                    break;
                case kOpDiff:
                    px.r = static_cast<uint8_t>(px.r + ((b1 >> 4) & 0x03) - 2);
                    px.g = static_cast<uint8_t>(px.g + ((b1 >> 2) & 0x03) - 2);
                    px.b = static_cast<uint8_t>(px.b + (b1 & 0x03) - 2);
                    break;
                case kOpLuma: {
                    const uint8_t b2 = *p++;
                    const int vg = (b1 & 0x3f) - 32;
                    px.r = static_cast<uint8_t>(px.r + vg - 8 + ((b2 >> 4) & 0x0f));
                    px.g = static_cast<uint8_t>(px.g + vg);
                    px.b = static_cast<uint8_t>(px.b + vg - 8 + (b2 & 0x0f));
                    break;
                }
                default:  // run
                    count = (b1 & 0x3f) + 1u;
                    break;
            }
        }
        // Stored after every chunk, repeats included. An opening run of opaque black fills slot 53
        // here but not in the encoder; that is harmless, because the encoder refers to a slot only
        // after comparing its own entry.
        index[Hash(px)] = px;
        // A run may claim more pixels than the picture has left; it is cut so that nothing is
        // written past out.
        const size_t left = static_cast<size_t>(end - o) / 4;
        if (count > left)
            count = left;
        uint32_t word;
        // Copied as bytes, so the output order is r, g, b, a on any byte order.
        std::memcpy(&word, &px, 4);
        for (size_t i = 0; i < count; ++i, o += 4)
            std::memcpy(o, &word, 4);
    }
    // Encoders always end with the marker; without it the data was cut or is no picture.
    return static_cast<size_t>(data + size - p) >= kEndMarkerSize &&
           std::memcmp(p, kEndMarker, kEndMarkerSize) == 0;
}

}  // namespace qoi
}  // namespace rdc
}  // namespace corvane
