// Every decoder answers false to garbage, truncated and oversized input and writes nothing
// past its destination. Run under -DSANITIZE=address to catch reads and writes out of bounds.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "rdc/RDCH264Codec.h"
#include "rdc/RDCJpegCodec.h"
#include "rdc/RDCPngCodec.h"
#include "rdc/RDCQoiCodec.h"
#include "rdc/RDCVP8Codec.h"
#include "rdc/RDCVP9Codec.h"
#include "tests/rdc/LogCapture.h"
#include "tests/rdc/Pictures.h"

using rdctest::Bytes;

namespace {

constexpr int kWidth = 64, kHeight = 48;

struct Kind {
    const char* name;
    std::function<std::unique_ptr<RDCICodec>()> make;
};

const Kind kKinds[] = {
    {"jpeg", [] { return std::unique_ptr<RDCICodec>(new RDCJpegCodec(10, 70, false)); }},
    {"png", [] { return std::unique_ptr<RDCICodec>(new RDCPngCodec(10, 70)); }},
    {"qoi", [] { return std::unique_ptr<RDCICodec>(new RDCQoiCodec(10, 70)); }},
    {"h264", [] { return std::unique_ptr<RDCICodec>(new RDCH264Codec(10, 70)); }},
    {"vp8", [] { return std::unique_ptr<RDCICodec>(new RDCVP8Codec(10, 70)); }},
    {"vp9", [] { return std::unique_ptr<RDCICodec>(new RDCVP9Codec(10, 70)); }},
};

Bytes ValidFrame(const Kind& kind) {
    auto codec = kind.make();
    const Bytes pixels = rdctest::DesktopPicture(kWidth, kHeight);
    Bytes out(pixels.size() * 2 + 4096);
    int w = kWidth, h = kHeight;
    size_t size = out.size();
    if (!codec->Encode(w, h, pixels.data(), pixels.size(), out.data(), size))
        return {};
    out.resize(size);
    return out;
}

Bytes Cut(const Bytes& b, size_t n) {
    return Bytes(b.begin(), b.begin() + std::min(n, b.size()));
}

// Headers of still images that claim a picture far larger than any destination.
Bytes OversizedHeader(const std::string& name, const Bytes& valid) {
    Bytes b = valid;
    if (name == "qoi") {
        b[4] = 0x00, b[5] = 0x00, b[6] = 0x4e, b[7] = 0x20;  // 20000 x 20000
        b[8] = 0x00, b[9] = 0x00, b[10] = 0x4e, b[11] = 0x20;
    } else if (name == "png") {
        b[16] = 0x00, b[17] = 0x01, b[18] = 0x86, b[19] = 0xa0;  // width 100000 (the CRC no longer fits)
    } else if (name == "jpeg") {
        for (size_t i = 2; i + 8 < b.size(); ++i)
            if (b[i] == 0xFF && (b[i + 1] == 0xC0 || b[i + 1] == 0xC1)) {
                b[i + 5] = 0xFF, b[i + 6] = 0xF0, b[i + 7] = 0xFF, b[i + 8] = 0xF0;  // 65520 x 65520
                break;
            }
    } else {
        return {};
    }
    return b;
}

}  // namespace

TEST(BadInput, EveryDecoderRefusesGarbageTruncatedAndOversizedData) {
    rdctest::LogCapture quiet(0);
    for (const auto& kind : kKinds) {
        SCOPED_TRACE(kind.name);
        const Bytes valid = ValidFrame(kind);
        ASSERT_GT(valid.size(), 40u);
        struct Case {
            std::string what;
            Bytes data;
        };
        std::vector<Case> cases = {
            {"one byte", {0x00}},
            {"seven bytes", {0xFF, 0xD8, 0xFF, 0x00, 0x89, 'P', 'N'}},
            {"noise", rdctest::NoisePicture(25, 10, 3)},
            {"header only", Cut(valid, 24)},
            {"first half", Cut(valid, valid.size() / 2)},
            {"zeros", Bytes(valid.size(), 0)},
        };
        // The still-image formats carry an end marker: losing the end is noticed.
        if (std::string(kind.name) == "jpeg" || std::string(kind.name) == "png" ||
            std::string(kind.name) == "qoi")
            cases.push_back({"last bytes missing", Cut(valid, valid.size() - 9)});
        const Bytes oversized = OversizedHeader(kind.name, valid);
        if (!oversized.empty())
            cases.push_back({"oversized header", oversized});
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            auto codec = kind.make();
            const size_t capacity = size_t(kWidth) * kHeight * 4;
            Bytes dst(capacity + 256, 0x77);
            EXPECT_FALSE(codec->Decode(c.data.data(), c.data.size(), dst.data(), capacity));
            EXPECT_EQ(Bytes(dst.end() - 256, dst.end()), Bytes(256, 0x77));
        }
        // No source or no destination.
        auto codec = kind.make();
        Bytes dst(size_t(kWidth) * kHeight * 4);
        EXPECT_FALSE(codec->Decode(nullptr, valid.size(), dst.data(), dst.size()));
        EXPECT_FALSE(codec->Decode(valid.data(), valid.size(), nullptr, dst.size()));
        // After all that, the same kind of codec still decodes the valid frame.
        EXPECT_TRUE(kind.make()->Decode(valid.data(), valid.size(), dst.data(), dst.size()));
    }
}

TEST(BadInput, CorruptedFramesNeverCrashAVideoDecoder) {
    rdctest::LogCapture quiet(0);
    for (const auto& kind : kKinds) {
        SCOPED_TRACE(kind.name);
        const Bytes valid = ValidFrame(kind);
        ASSERT_FALSE(valid.empty());
        auto codec = kind.make();
        // Bytes flipped all over a frame may still decode to something; what matters is that
        // the decoder survives and stays within its destination.
        std::mt19937 gen(11);
        for (int round = 0; round < 40; ++round) {
            Bytes data = valid;
            for (int i = 0; i < 6; ++i)
                data[8 + gen() % (data.size() - 8)] ^= static_cast<uint8_t>(1 + gen() % 255);
            const size_t capacity = size_t(kWidth) * kHeight * 4;
            Bytes dst(capacity + 256, 0x77);
            codec->Decode(data.data(), data.size(), dst.data(), capacity);
            EXPECT_EQ(Bytes(dst.end() - 256, dst.end()), Bytes(256, 0x77));
        }
    }
}
