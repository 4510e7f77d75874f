// JPEG, PNG and QOI codecs: round trips, the choices read back from the output, and the
// checks on the destination.
#include <gtest/gtest.h>
#include <png.h>
#include <turbojpeg.h>

#include <cstring>
#include <functional>
#include <memory>

#include "rdc/RDCJpegCodec.h"
#include "rdc/RDCPngCodec.h"
#include "rdc/RDCQoiCodec.h"
#include "tests/rdc/LogCapture.h"
#include "tests/rdc/Pictures.h"

using rdctest::Bytes;

namespace {

struct JpegProbe : RDCJpegCodec {
    using RDCJpegCodec::RDCJpegCodec;
    int CurrentQuality() const { return Quality; }
};

// Encodes with a generous destination; empty on failure.
Bytes EncodeAll(RDCICodec& codec, int width, int height, const Bytes& pixels) {
    // The fixed 65536 covers tiny pictures, where headers outweigh the pixels: one pixel gets 8 +
    // 65536 bytes.
    Bytes out(pixels.size() * 2 + 65536);
    // size goes in as the capacity and comes back as the encoded length.
    size_t size = out.size();
    if (!codec.Encode(width, height, pixels.data(), pixels.size(), out.data(), size))
        return {};
    out.resize(size);
    return out;
}

int JpegSubsampling(const Bytes& jpeg) {
    tjhandle handle = tjInitDecompress();
    // subsampling stays -1 if the header cannot be read, a value none of the cases expects.
    int w = 0, h = 0, subsampling = -1, colorspace = 0;
    tjDecompressHeader3(handle, jpeg.data(), jpeg.size(), &w, &h, &subsampling, &colorspace);
    tjDestroy(handle);
    return subsampling;
}

using CodecFactory = std::function<std::unique_ptr<RDCICodec>()>;

struct NamedCodec {
    const char* name;
    // Makes a new codec for each use, so no state carries over between tests.
    CodecFactory make;
};

const NamedCodec kImageCodecs[] = {
    {"jpeg", [] { return std::unique_ptr<RDCICodec>(new RDCJpegCodec(10, 70, false)); }},
    {"png", [] { return std::unique_ptr<RDCICodec>(new RDCPngCodec(10, 70)); }},
    {"qoi", [] { return std::unique_ptr<RDCICodec>(new RDCQoiCodec(10, 70)); }},
};

// A PNG made by libpng itself in the given format from 8-bit RGBA samples.
Bytes MakePng(int width, int height, int colourType, int depth, bool interlaced, const Bytes& rgba) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    Bytes out;
    // libpng hands over its output in pieces, which are appended to out; the empty flush callback
    // is enough for memory.
    png_set_write_fn(
        png, &out,
        [](png_structp p, png_bytep data, png_size_t n) {
            auto* o = static_cast<Bytes*>(png_get_io_ptr(p));
            o->insert(o->end(), data, data + n);
        },
        [](png_structp) {});
    png_set_IHDR(png, info, width, height, depth, colourType,
                 interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    // These entries with the alphas below must match paletteRgba in the test, for example entry 1
    // is red with alpha 128.
    png_color palette[4] = {{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {10, 20, 30}};
    png_byte alphas[4] = {255, 128, 0, 255};
    // PLTE and tRNS have to be set before png_write_info, which writes them out.
    if (colourType == PNG_COLOR_TYPE_PALETTE) {
        png_set_PLTE(png, info, palette, 4);
        png_set_tRNS(png, info, alphas, 4, nullptr);
    }
    png_write_info(png, info);
    const int channels = png_get_channels(png, info);
    const int bytes = depth / 8;
    Bytes row(static_cast<size_t>(width) * channels * bytes);
    // Adam7 takes 7 passes, and libpng wants all rows in each of them and picks the pixels itself;
    // without interlacing there is 1 pass.
    const int passes = png_set_interlace_handling(png);
    for (int pass = 0; pass < passes; ++pass)
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                const uint8_t* s = &rgba[(static_cast<size_t>(y) * width + x) * 4];
                uint8_t samples[4];
                // Tested first because the palette type also has the colour bit set; the next
                // branch would otherwise store colour values as indices.
                if (colourType == PNG_COLOR_TYPE_PALETTE) {
                    samples[0] = static_cast<uint8_t>((x + y) % 4);
                } else if (colourType & PNG_COLOR_MASK_COLOR) {
                    std::memcpy(samples, s, 4);
                } else {
                    // Grey pictures take the red sample as their grey value and, where there is a
                    // second channel, the alpha.
                    samples[0] = s[0];
                    samples[1] = s[3];
                }
                // A 16-bit sample is the 8-bit value twice, 0x12 becoming 0x1212. Byte order then
                // does not matter, and reducing it to 8 bits gives back exactly 0x12.
                for (int c = 0; c < channels; ++c)
                    for (int b = 0; b < bytes; ++b)
                        row[(static_cast<size_t>(x) * channels + c) * bytes + b] = samples[c];
            }
            png_write_row(png, row.data());
        }
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return out;
}

}  // namespace

TEST(ImageCodecs, RoundTripOfADesktopPicture) {
    struct Case {
        RDCICodec* codec;
        double minPsnr;  // 99 means exact
    };
    RDCJpegCodec jpeg70(10, 70, false), jpeg100(0, 100, false), jpeg40(10, 40, false);
    RDCPngCodec png(10, 70);
    RDCQoiCodec qoi(10, 70);
    // Thresholds well above what a swapped channel or a wrong row length gives (under 15 dB).
    const Case cases[] = {{&jpeg70, 27}, {&jpeg100, 33}, {&jpeg40, 23}, {&png, 99}, {&qoi, 99}};
    const int w = 203, h = 117;  // odd sizes: no codec may assume whole blocks
    const Bytes source = rdctest::DesktopPicture(w, h, 3, 0x00);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.codec->GetEncodingType());
        // Encode takes the size by reference, so copies are passed and compared afterwards to show
        // that the odd size was kept.
        int ew = w, eh = h;
        Bytes encoded(source.size() * 2 + 1024);
        size_t size = encoded.size();
        ASSERT_TRUE(c.codec->Encode(ew, eh, source.data(), source.size(), encoded.data(), size));
        EXPECT_EQ(ew, w);
        EXPECT_EQ(eh, h);
        Bytes decoded(source.size());
        ASSERT_TRUE(c.codec->Decode(encoded.data(), size, decoded.data(), decoded.size()));
        // 99 is a marker, not a measured value: lossless codecs are compared byte by byte.
        if (c.minPsnr >= 99)
            EXPECT_EQ(decoded, source);
        else
            EXPECT_GT(rdctest::Psnr(source.data(), w, decoded.data(), w, w, h), c.minPsnr);
    }
}

TEST(ImageCodecs, JpegSubsamplingFollowsQualityAndGreyscale) {
    // 70 and 69 sit on both sides of the switch from 4:2:0 to 4:1:1, and the grey case shows that
    // greyscale wins over a quality of 90.
    struct Case {
        int quality;
        bool grey;
        int subsampling;
    } cases[] = {
        {100, false, TJSAMP_420}, {70, false, TJSAMP_420}, {69, false, TJSAMP_411},
        {30, false, TJSAMP_411},  {90, true, TJSAMP_GRAY},
    };
    const Bytes source = rdctest::DesktopPicture(64, 48);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.quality);
        RDCJpegCodec codec(10, c.quality, c.grey);
        const Bytes jpeg = EncodeAll(codec, 64, 48, source);
        ASSERT_FALSE(jpeg.empty());
        EXPECT_EQ(JpegSubsampling(jpeg), c.subsampling);
        // The size query reserves the worst case of the same subsampling.
        int w = 100, h = 100;
        // An empty source and destination with room 0 make Encode a query: it encodes nothing and
        // returns the needed size in room.
        size_t room = 0;
        ASSERT_TRUE(codec.Encode(w, h, nullptr, 0, nullptr, room));
        EXPECT_EQ(room, tjBufSize(100, 100, c.subsampling));
    }
}

TEST(ImageCodecs, JpegQualityStaysWithinItsLimits) {
    // A step that would leave the allowed range is refused whole, not cut to the limit: 35 * 0.8 =
    // 28 and 85 * 1.1 = 93.5 leave the quality alone, while 70 * 0.8 = 56 and 80 * 1.1 = 88 are
    // taken.
    struct Case {
        int quality;
        double factor;
        bool changed;
        int after;
    } cases[] = {
        {70, 0.8, true, 56}, {35, 0.8, false, 35}, {85, 1.1, false, 85},
        {80, 1.1, true, 88}, {100, 0.8, true, 80},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.quality);
        JpegProbe codec(10, c.quality, false);
        EXPECT_EQ(codec.AdjustQuality(c.factor), c.changed);
        EXPECT_EQ(codec.CurrentQuality(), c.after);
    }
    RDCPngCodec png(10, 70);
    RDCQoiCodec qoi(10, 70);
    EXPECT_FALSE(png.AdjustQuality(0.8));
    EXPECT_FALSE(qoi.AdjustQuality(1.1));
}

TEST(ImageCodecs, OnlyJpegAnswersTheSizeQuery) {
    for (const auto& named : kImageCodecs) {
        SCOPED_TRACE(named.name);
        auto codec = named.make();
        int w = 32, h = 32;
        size_t room = 0;
        // PNG and QOI return false here, so a caller has to pick the buffer size itself for them.
        EXPECT_EQ(codec->Encode(w, h, nullptr, 0, nullptr, room), std::string(named.name) == "jpeg");
    }
}

TEST(ImageCodecs, EncodeIntoASmallDestinationWritesNothingPastIt) {
    // Noise hardly compresses: 40 * 30 * 4 = 4800 bytes of it are not expected to fit into the 600
    // allowed below.
    const Bytes source = rdctest::NoisePicture(40, 30, 7);
    for (const auto& named : kImageCodecs) {
        SCOPED_TRACE(named.name);
        rdctest::LogCapture log(1);
        auto codec = named.make();
        const size_t capacity = 600;
        // The 64 bytes behind the capacity are a guard: they keep 0xAB unless the codec writes
        // past the size it was given.
        Bytes dst(capacity + 64, 0xAB);
        int w = 40, h = 30;
        size_t size = capacity;
        EXPECT_FALSE(codec->Encode(w, h, source.data(), source.size(), dst.data(), size));
        EXPECT_EQ(Bytes(dst.begin() + capacity, dst.end()), Bytes(64, 0xAB));
        // The PNG codec reports the full buffer with a different message from the other two.
        if (std::string(named.name) == "png")
            EXPECT_EQ(log.Count("unrecoverable error"), 1u);
        else
            EXPECT_EQ(log.Count("insufficient buffer"), 1u);
    }
}

TEST(ImageCodecs, EncodeRefusesASourceShorterThanThePicture) {
    const Bytes source = rdctest::DesktopPicture(16, 16);
    for (const auto& named : kImageCodecs) {
        SCOPED_TRACE(named.name);
        auto codec = named.make();
        // Large enough for the 1024 bytes of pixels, so the refusals come from the source length
        // or the dimensions, not from the destination.
        Bytes dst(8192);
        struct {
            int w, h;
            size_t srcLen;
        } calls[] = {{16, 16, source.size() - 1}, {0, 16, source.size()}, {16, -2, source.size()}};
        for (const auto& call : calls) {
            int w = call.w, h = call.h;
            size_t size = dst.size();
            EXPECT_FALSE(codec->Encode(w, h, source.data(), call.srcLen, dst.data(), size));
        }
    }
}

TEST(ImageCodecs, DecodeNeedsADestinationOfExactlyThePicture) {
    const int w = 24, h = 20;
    const Bytes source = rdctest::DesktopPicture(w, h);
    for (const auto& named : kImageCodecs) {
        SCOPED_TRACE(named.name);
        auto codec = named.make();
        const Bytes encoded = EncodeAll(*codec, w, h, source);
        ASSERT_FALSE(encoded.empty());
        {
            rdctest::LogCapture log(1);
            // 24 * 20 * 4 = 1920 bytes are needed; the codec is told 1916, and the last 64 bytes
            // of the vector must stay untouched.
            Bytes small(source.size() - 4 + 64, 0xCD);
            EXPECT_FALSE(codec->Decode(encoded.data(), encoded.size(), small.data(), source.size() - 4));
            EXPECT_EQ(log.Count("insufficient buffer"), 1u);
            EXPECT_EQ(Bytes(small.end() - 64, small.end()), Bytes(64, 0xCD));
        }
        // Four bytes too many are refused as well, so a caller must pass the exact length and not
        // that of a spare buffer.
        Bytes large(source.size() + 4);
        EXPECT_FALSE(codec->Decode(encoded.data(), encoded.size(), large.data(), large.size()));
    }
}

TEST(ImageCodecs, PngOfEveryColourTypeDecodesToEightBitRgba) {
    const int w = 13, h = 9;
    Bytes rgba = rdctest::DesktopPicture(w, h, 1);
    // Spreads the alpha over many values, 21, 49, 77 and so on, so that a decoder that drops or
    // fixes it is noticed.
    for (size_t i = 3; i < rgba.size(); i += 4)
        rgba[i] = static_cast<uint8_t>(i * 7);
    struct Case {
        const char* name;
        int colourType, depth;
        bool interlaced;
    } cases[] = {
        {"rgba8", PNG_COLOR_TYPE_RGBA, 8, false},
        {"rgba16", PNG_COLOR_TYPE_RGBA, 16, false},
        {"rgb8", PNG_COLOR_TYPE_RGB, 8, false},
        {"rgb16 interlaced", PNG_COLOR_TYPE_RGB, 16, true},
        {"grey8", PNG_COLOR_TYPE_GRAY, 8, false},
        {"grey16", PNG_COLOR_TYPE_GRAY, 16, false},
        {"grey alpha", PNG_COLOR_TYPE_GRAY_ALPHA, 8, false},
        {"palette", PNG_COLOR_TYPE_PALETTE, 8, false},
    };
    const uint8_t paletteRgba[4][4] = {{0, 0, 0, 255}, {255, 0, 0, 128}, {0, 255, 0, 0}, {10, 20, 30, 255}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes file = MakePng(w, h, c.colourType, c.depth, c.interlaced, rgba);
        Bytes expected(rgba.size());
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const uint8_t* s = &rgba[(static_cast<size_t>(y) * w + x) * 4];
                uint8_t* e = &expected[(static_cast<size_t>(y) * w + x) * 4];
                const bool colour = c.colourType & PNG_COLOR_MASK_COLOR;
                const bool alpha = c.colourType & PNG_COLOR_MASK_ALPHA;
                // The index pattern (x + y) % 4 repeats the one in MakePng.
                if (c.colourType == PNG_COLOR_TYPE_PALETTE) {
                    std::memcpy(e, paletteRgba[(x + y) % 4], 4);
                    continue;
                }
                // Grey is spread over the three colour channels, and a picture without alpha
                // becomes opaque.
                e[0] = s[0];
                e[1] = colour ? s[1] : s[0];
                e[2] = colour ? s[2] : s[0];
                e[3] = alpha ? s[3] : 0xFF;
            }
        RDCPngCodec codec(10, 70);
        Bytes decoded(rgba.size() + 64, 0xEE);
        // The codec is told the exact picture size, not that of the vector; the 64 extra bytes
        // guard the end.
        ASSERT_TRUE(codec.Decode(file.data(), file.size(), decoded.data(), rgba.size()));
        EXPECT_EQ(Bytes(decoded.begin(), decoded.begin() + rgba.size()), expected);
        EXPECT_EQ(Bytes(decoded.end() - 64, decoded.end()), Bytes(64, 0xEE));
    }
}

TEST(ImageCodecs, QoiOfOnePixelIsHeaderChunkAndEndMarker) {
    RDCQoiCodec codec(10, 70);
    // The alpha of 40 differs from the 255 that QOI starts from, so the pixel needs the chunk with
    // all four channels.
    const Bytes pixel = {10, 20, 30, 40};
    const Bytes encoded = EncodeAll(codec, 1, 1, pixel);
    const Bytes expected = {'q',  'o', 'i', 'f', 0,  0, 0, 1, 0, 0, 0, 1, 4, 1,  // header
                            0xFF, 10,  20,  30,  40,                             // RGBA chunk
                            0,    0,   0,   0,   0,  0, 0, 1};
    EXPECT_EQ(encoded, expected);
}
