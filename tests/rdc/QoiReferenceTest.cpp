// Our QOI codec against Debian's reference header, in both directions.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#define QOI_IMPLEMENTATION
#include <qoi.h>

#include "rdc/RDCQoiCodec.h"
#include "tests/rdc/LogCapture.h"
#include "tests/rdc/Pictures.h"

using rdctest::Bytes;

namespace {

// pixels holds width * height pixels of four bytes, except in the three-channel test, which packs
// three. No length goes to the reference encoder, so a short buffer would be read past its end.
struct Picture {
    const char* name;
    int width, height;
    Bytes pixels;
};

std::vector<Picture> Pictures() {
    std::vector<Picture> pictures;
    pictures.push_back({"one pixel", 1, 1, {1, 2, 3, 255}});
    pictures.push_back({"one black pixel", 1, 1, {0, 0, 0, 255}});  // equals the start pixel: a run
    pictures.push_back({"desktop", 160, 100, rdctest::DesktopPicture(160, 100, 2)});
    pictures.push_back({"desktop, fourth byte 0", 97, 61, rdctest::DesktopPicture(97, 61, 5, 0)});
    pictures.push_back({"noise", 33, 17, rdctest::NoisePicture(33, 17, 1)});
    // Runs longer than 62, and one ending on the last pixel.
    Bytes solid(300 * 4);
    // The first pixel differs from the start pixel 0, 0, 0, 255 and gets its own chunk. The 299
    // repeats then need runs of 62, 62, 62, 62 and 51.
    for (size_t i = 0; i < solid.size(); i += 4)
        solid[i] = 9, solid[i + 1] = 9, solid[i + 2] = 9, solid[i + 3] = 255;
    pictures.push_back({"long runs", 150, 2, solid});
    // Small and medium steps (difference and luma chunks), with wrap-around, and alpha steps.
    Bytes steps(64 * 16 * 4);
    // Channels wrap modulo 256: green goes from 254 at pixel 2 to 256, stored as 0, at pixel 3,
    // which is a step of +2. Alpha drops to 50 at pixel 50 and returns to 255 at pixel 51, so it
    // changes twice there.
    for (size_t i = 0; i < steps.size() / 4; ++i) {
        steps[i * 4] = static_cast<uint8_t>(i * (i % 3 == 0 ? 1 : 19));
        steps[i * 4 + 1] = static_cast<uint8_t>(250 + i * (i % 5 == 0 ? 31 : 2));
        steps[i * 4 + 2] = static_cast<uint8_t>(i * 7);
        steps[i * 4 + 3] = i % 50 == 0 ? static_cast<uint8_t>(i) : 255;
    }
    pictures.push_back({"steps", 64, 16, steps});
    // A few colours that recur: index chunks.
    Bytes recurring(50 * 20 * 4);
    const uint8_t colours[3][4] = {{200, 10, 10, 255}, {10, 200, 10, 255}, {10, 10, 200, 128}};
    // Each colour fills three pixels, so pixel 9 is the first to come back to colour 0. The
    // colours hash to index slots 5, 1 and 8, so none evicts another.
    for (size_t i = 0; i < recurring.size() / 4; ++i)
        std::memcpy(&recurring[i * 4], colours[(i / 3) % 3], 4);
    pictures.push_back({"recurring colours", 50, 20, recurring});
    return pictures;
}

// The last desc field is the colour space byte: it only lands in the header, but a byte comparison
// sees it. The encoder's malloc buffer is copied and freed here; if encoding fails, size stays 0
// and the result is empty.
Bytes ReferenceEncode(const Picture& p, int channels) {
    qoi_desc desc{static_cast<unsigned>(p.width), static_cast<unsigned>(p.height),
                  static_cast<unsigned char>(channels), 1};
    int size = 0;
    void* data = qoi_encode(p.pixels.data(), &desc, &size);
    Bytes out(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
    std::free(data);
    return out;
}

}  // namespace

TEST(QoiReference, OurEncodingMatchesTheReferenceByteForByte) {
    for (const auto& p : Pictures()) {
        SCOPED_TRACE(p.name);
        RDCQoiCodec codec(10, 70);
        int w = p.width, h = p.height;
        // The worst case is a 14-byte header, 5 bytes per pixel and an 8-byte end marker: 27 bytes
        // for one pixel, where this gives 72. Encode takes size as the capacity and sets it to the
        // length written.
        Bytes ours(p.pixels.size() * 2 + 64);
        size_t size = ours.size();
        ASSERT_TRUE(codec.Encode(w, h, p.pixels.data(), p.pixels.size(), ours.data(), size));
        ours.resize(size);
        EXPECT_EQ(ours, ReferenceEncode(p, 4));

        // This runs even after a byte mismatch, and so tells a different but valid encoding from a
        // broken one.
        qoi_desc desc;
        void* decoded = qoi_decode(ours.data(), static_cast<int>(ours.size()), &desc, 4);
        ASSERT_NE(decoded, nullptr);
        EXPECT_EQ(Bytes(static_cast<uint8_t*>(decoded), static_cast<uint8_t*>(decoded) + p.pixels.size()),
                  p.pixels);
        std::free(decoded);
    }
}

TEST(QoiReference, WeDecodeWhatTheReferenceEncodes) {
    for (const auto& p : Pictures()) {
        SCOPED_TRACE(p.name);
        RDCQoiCodec codec(10, 70);
        const Bytes file = ReferenceEncode(p, 4);
        Bytes decoded(p.pixels.size());
        ASSERT_TRUE(codec.Decode(file.data(), file.size(), decoded.data(), decoded.size()));
        EXPECT_EQ(decoded, p.pixels);
    }
}

TEST(QoiReference, ThreeChannelFileIsExpandedToFourBytesPerPixel) {
    for (const auto& p : Pictures()) {
        SCOPED_TRACE(p.name);
        Picture rgb{p.name, p.width, p.height, {}};
        for (size_t i = 0; i < p.pixels.size(); i += 4)
            rgb.pixels.insert(rgb.pixels.end(), p.pixels.begin() + i, p.pixels.begin() + i + 3);
        const Bytes file = ReferenceEncode(rgb, 3);
        // A three-channel file carries no alpha, so the decoder must supply 255 even where the
        // source had 0.
        Bytes expected = p.pixels;
        for (size_t i = 3; i < expected.size(); i += 4)
            expected[i] = 255;
        RDCQoiCodec codec(10, 70);
        // The 0x11 fill exposes an alpha byte that the decoder leaves unwritten.
        Bytes decoded(expected.size(), 0x11);
        ASSERT_TRUE(codec.Decode(file.data(), file.size(), decoded.data(), decoded.size()));
        EXPECT_EQ(decoded, expected);
    }
}

// A frame is whole only with the end marker right after its last pixel: a frame cut short
// (its last chunk may still be complete) or a sound header before noise is refused.
TEST(QoiReference, FramesWithoutTheirEndMarkerAreRefused) {
    rdctest::LogCapture quiet(0);
    std::mt19937 gen(5);
    for (const auto& p : Pictures()) {
        SCOPED_TRACE(p.name);
        const Bytes file = ReferenceEncode(p, 4);
        Bytes decoded(p.pixels.size());
        ASSERT_TRUE(RDCQoiCodec(10, 70).Decode(file.data(), file.size(), decoded.data(), decoded.size()));
        // The end marker is 8 bytes long, so these cuts leave every pixel chunk complete and only
        // the marker check can refuse them.
        for (size_t cut = 1; cut <= 4; ++cut) {
            SCOPED_TRACE(cut);
            EXPECT_FALSE(
                RDCQoiCodec(10, 70).Decode(file.data(), file.size() - cut, decoded.data(), decoded.size()));
        }
        for (int round = 0; round < 20; ++round) {
            // The 14 header bytes stay, so the dimensions still fit the destination and the
            // refusal has to come from the chunk data.
            Bytes noise(file.begin(), file.begin() + 14);
            noise.resize(file.size() + gen() % 64);
            for (size_t i = 14; i < noise.size(); ++i)
                noise[i] = static_cast<uint8_t>(gen());
            EXPECT_FALSE(
                RDCQoiCodec(10, 70).Decode(noise.data(), noise.size(), decoded.data(), decoded.size()));
        }
    }
}
