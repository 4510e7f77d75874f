// H.264, VP8 and VP9 codecs: round trips between two codec objects (as sharer and viewer),
// size rounding, new encoders on a size change, the settings read back from the libraries,
// and streams made by other encoders.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <vpx/vp8cx.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>
#include <libyuv.h>
#include <wels/codec_api.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/Settings/Settings.h"
#include "rdc/RDCH264Codec.h"
#include "rdc/RDCVP8Codec.h"
#include "rdc/RDCVP9Codec.h"
#include "tests/rdc/LogCapture.h"
#include "tests/rdc/Pictures.h"
#include "tests/support/TempDir.h"

using corvane::rdc::protocol::EncodingType;
using rdctest::Bytes;

namespace {

struct H264Probe : RDCH264Codec {
    using RDCH264Codec::RDCH264Codec;
    SEncParamExt Params() {
        SEncParamExt p;
        std::memset(&p, 0, sizeof(p));
        Encoder->GetOption(ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, &p);
        return p;
    }
    int CurrentQuality() const { return Quality; }
};

template <class Codec>
struct VpxProbe : Codec {
    using Codec::Codec;
    const vpx_codec_enc_cfg_t& Config() { return *this->Encoder->config.enc; }
    int CurrentQuality() const { return this->Quality; }
};

std::unique_ptr<RDCICodec> MakeVideo(EncodingType type, int frameRate = 10, int quality = 70) {
    switch (type) {
        case corvane::rdc::protocol::H264:
            return std::unique_ptr<RDCICodec>(new RDCH264Codec(frameRate, quality));
        case corvane::rdc::protocol::VP8:
            return std::unique_ptr<RDCICodec>(new RDCVP8Codec(frameRate, quality));
        default:
            return std::unique_ptr<RDCICodec>(new RDCVP9Codec(frameRate, quality));
    }
}

const EncodingType kVideo[] = {corvane::rdc::protocol::H264, corvane::rdc::protocol::VP8,
                               corvane::rdc::protocol::VP9};

// One encoded frame and the size the codec encoded; empty on failure. Acknowledges the frame
// at once, as a viewer on a fast link would.
struct Frame {
    Bytes data;
    int width = 0, height = 0;
};

Frame EncodeFrame(RDCICodec& codec, int width, int height, const Bytes& pixels) {
    Frame f;
    f.width = width;
    f.height = height;
    f.data.resize(pixels.size() + 65536);
    size_t size = f.data.size();
    if (!codec.Encode(f.width, f.height, pixels.data(), pixels.size(), f.data.data(), size))
        return {};
    f.data.resize(size);
    codec.OnFrameAck(codec.GetCurrentFrame());
    return f;
}

bool IsKeyFrame(EncodingType type, const Bytes& data) {
    if (type == corvane::rdc::protocol::H264) {
        for (size_t i = 0; i + 3 < data.size(); ++i)
            if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1 && (data[i + 3] & 0x1f) == 5)
                return true;
        return false;
    }
    vpx_codec_stream_info_t info;
    info.sz = sizeof(info);
    vpx_codec_iface_t* iface = type == corvane::rdc::protocol::VP8 ? vpx_codec_vp8_dx() : vpx_codec_vp9_dx();
    if (vpx_codec_peek_stream_info(iface, data.data(), static_cast<unsigned>(data.size()), &info) !=
        VPX_CODEC_OK)
        return false;
    return info.is_kf != 0;
}

// Per-user setting for the test's lifetime.
struct UserSetting {
    UserSetting(const char* key, int value) : key(key) {
        orvandel::Settings::Global::SetInt(key, value, false);
    }
    ~UserSetting() { orvandel::Settings::Global::Set(key, "", false); }
    const char* key;
};

Bytes ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The frames of an IVF file.
std::vector<Bytes> IvfFrames(const Bytes& file) {
    std::vector<Bytes> frames;
    if (file.size() < 32)
        return frames;
    size_t pos = file[6] | file[7] << 8;
    while (pos + 12 <= file.size()) {
        const size_t size =
            file[pos] | file[pos + 1] << 8 | file[pos + 2] << 16 | size_t(file[pos + 3]) << 24;
        pos += 12;
        if (size > file.size() - pos)
            break;
        frames.emplace_back(file.begin() + pos, file.begin() + pos + size);
        pos += size;
    }
    return frames;
}

// The access units of an Annex B stream whose pictures are one slice each: every group of
// NAL units up to and including a slice.
std::vector<Bytes> AccessUnits(const Bytes& stream) {
    std::vector<size_t> starts;
    for (size_t i = 0; i + 3 <= stream.size(); ++i)
        if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1)
            starts.push_back(i > 0 && stream[i - 1] == 0 ? i - 1 : i);
    std::vector<Bytes> units;
    Bytes unit;
    for (size_t n = 0; n < starts.size(); ++n) {
        const size_t end = n + 1 < starts.size() ? starts[n + 1] : stream.size();
        unit.insert(unit.end(), stream.begin() + starts[n], stream.begin() + end);
        const size_t header = stream[starts[n] + 2] == 1 ? starts[n] + 3 : starts[n] + 4;
        const int type = stream[header] & 0x1f;
        if (type == 1 || type == 5) {
            units.push_back(unit);
            unit.clear();
        }
    }
    return units;
}

// Writes bits most significant first, as the headers of VP9 and H.264 have them.
struct BitWriter {
    Bytes bytes;
    size_t bits = 0;
    void Put(uint32_t value, int n) {
        for (int i = n - 1; i >= 0; --i, ++bits) {
            if (bits % 8 == 0)
                bytes.push_back(0);
            bytes.back() |= static_cast<uint8_t>(((value >> i) & 1) << (7 - bits % 8));
        }
    }
    void PutSigned(int32_t value) { PutUnsigned(value > 0 ? 2 * value - 1 : -2 * value); }
    void PutUnsigned(uint32_t value) {  // Exp-Golomb
        int n = 0;
        while ((uint64_t{value} + 1) >> (n + 1))
            ++n;
        Put(0, n);
        Put(value + 1, n + 1);
    }
};

// Overwrites n bits of data from bit position at, most significant first.
void PutBits(Bytes& data, size_t at, int n, uint32_t value) {
    for (int i = n - 1; i >= 0; --i, ++at) {
        const uint8_t mask = static_cast<uint8_t>(1 << (7 - at % 8));
        data[at / 8] = static_cast<uint8_t>((data[at / 8] & ~mask) | (((value >> i) & 1) ? mask : 0));
    }
}

// A VP8 key frame whose header announces another size.
Bytes Vp8KeyFrameOfSize(Bytes frame, unsigned width, unsigned height) {
    frame[6] = static_cast<uint8_t>(width), frame[7] = static_cast<uint8_t>(width >> 8);
    frame[8] = static_cast<uint8_t>(height), frame[9] = static_cast<uint8_t>(height >> 8);
    return frame;
}

// A VP9 key frame (profile 0, not sRGB) whose header announces another size.
Bytes Vp9KeyFrameOfSize(Bytes frame, unsigned width, unsigned height) {
    PutBits(frame, 36, 16, width - 1);
    PutBits(frame, 52, 16, height - 1);
    return frame;
}

// A VP9 inter frame that takes the size of none of its references but gives its own.
Bytes Vp9InterFrameOfSize(unsigned width, unsigned height) {
    BitWriter w;
    w.Put(2, 2);   // frame marker
    w.Put(0, 2);   // profile 0
    w.Put(0, 1);   // no existing frame shown
    w.Put(1, 1);   // inter frame
    w.Put(1, 1);   // shown
    w.Put(0, 1);   // not error resilient
    w.Put(0, 2);   // frame context kept
    w.Put(1, 8);   // refreshes reference 0
    w.Put(0, 12);  // references 0, 0, 0 without sign bias
    w.Put(0, 3);   // no reference gives the size
    w.Put(width - 1, 16);
    w.Put(height - 1, 16);
    w.bytes.resize(w.bytes.size() + 32, 0);
    return w.bytes;
}

// Two VP9 frames as one superframe with its index.
Bytes Vp9Superframe(const Bytes& first, const Bytes& second) {
    Bytes out = first;
    out.insert(out.end(), second.begin(), second.end());
    const uint8_t marker = 0xc0 | (3 << 3) | 1;  // 4-byte sizes, 2 frames
    out.push_back(marker);
    for (const Bytes* f : {&first, &second})
        for (int i = 0; i < 4; ++i)
            out.push_back(static_cast<uint8_t>(f->size() >> (8 * i)));
    out.push_back(marker);
    return out;
}

// An H.264 frame whose sequence parameter set is replaced by one of another size: baseline,
// or high profile with scaling lists (one of them cut short to the default list).
Bytes H264FrameOfSize(const Bytes& frame, unsigned width, unsigned height, bool high = false) {
    BitWriter w;
    w.Put(high ? 100 : 66, 8);
    w.Put(high ? 0 : 0xc0, 8);
    w.Put(52, 8);      // level 5.2
    w.PutUnsigned(0);  // set 0
    if (high) {
        w.PutUnsigned(1);  // 4:2:0
        w.PutUnsigned(0);  // 8 bits
        w.PutUnsigned(0);
        w.Put(0, 1);
        w.Put(1, 1);  // scaling matrix
        for (int list = 0; list < 8; ++list) {
            w.Put(list == 0 || list == 6, 1);
            if (list == 0) {
                w.PutSigned(3);
                for (int i = 1; i < 16; ++i)
                    w.PutSigned(i % 2 ? -1 : 1);
            } else if (list == 6) {
                w.PutSigned(-8);  // next scale 0: the default list, nothing more
            }
        }
    }
    w.PutUnsigned(0);  // frame number bits
    w.PutUnsigned(2);  // picture order type 2
    w.PutUnsigned(1);  // one reference frame
    w.Put(0, 1);
    w.PutUnsigned((width + 15) / 16 - 1);
    w.PutUnsigned((height + 15) / 16 - 1);
    w.Put(1, 1);  // frames only
    w.Put(1, 1);  // direct 8x8 inference
    const unsigned cropRight = ((width + 15) / 16 * 16 - width) / 2,
                   cropBottom = ((height + 15) / 16 * 16 - height) / 2;
    w.Put(cropRight || cropBottom, 1);
    if (cropRight || cropBottom) {
        w.PutUnsigned(0);
        w.PutUnsigned(cropRight);
        w.PutUnsigned(0);
        w.PutUnsigned(cropBottom);
    }
    w.Put(0, 1);  // no usability information
    w.Put(1, 1);  // stop bit
    Bytes sps = {0, 0, 0, 1, 0x67};
    int zeros = 0;
    for (uint8_t b : w.bytes) {
        if (zeros >= 2 && b <= 3) {
            sps.push_back(3);
            zeros = 0;
        }
        sps.push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
    // Every unit of the frame in order, the new parameter set in place of the old.
    Bytes out;
    std::vector<size_t> starts;
    for (size_t i = 0; i + 3 <= frame.size(); ++i)
        if (frame[i] == 0 && frame[i + 1] == 0 && frame[i + 2] == 1)
            starts.push_back(i > 0 && frame[i - 1] == 0 ? i - 1 : i);
    for (size_t n = 0; n < starts.size(); ++n) {
        const size_t end = n + 1 < starts.size() ? starts[n + 1] : frame.size();
        const size_t header = frame[starts[n] + 2] == 1 ? starts[n] + 3 : starts[n] + 4;
        if ((frame[header] & 0x1f) == 7)
            out.insert(out.end(), sps.begin(), sps.end());
        else
            out.insert(out.end(), frame.begin() + starts[n], frame.begin() + end);
    }
    return out;
}

long PeakResidentKiB() {
    rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

}  // namespace

TEST(VideoCodecs, RoundTripFromSharerToViewer) {
    const int w = 160, h = 96;
    for (EncodingType type : kVideo) {
        SCOPED_TRACE(type);
        auto sharer = MakeVideo(type);
        auto viewer = MakeVideo(type);
        EXPECT_EQ(sharer->GetEncodingType(), type);
        for (int step = 0; step < 4; ++step) {
            const Bytes source = rdctest::DesktopPicture(w, h, step);
            const Frame f = EncodeFrame(*sharer, w, h, source);
            ASSERT_FALSE(f.data.empty());
            EXPECT_EQ(IsKeyFrame(type, f.data), step == 0);
            Bytes decoded(source.size());
            ASSERT_TRUE(viewer->Decode(f.data.data(), f.data.size(), decoded.data(), decoded.size()));
            EXPECT_GT(rdctest::Psnr(source.data(), w, decoded.data(), w, w, h), 30.0);
        }
    }
}

TEST(VideoCodecs, SizeIsRoundedDownAndReturned) {
    struct Case {
        EncodingType type;
        int width, height, encodedWidth, encodedHeight;
    } cases[] = {
        {corvane::rdc::protocol::H264, 1366, 768, 1364, 768},
        {corvane::rdc::protocol::H264, 67, 42, 64, 40},
        {corvane::rdc::protocol::VP8, 1366, 768, 1366, 768},
        {corvane::rdc::protocol::VP8, 1367, 769, 1366, 768},
        {corvane::rdc::protocol::VP9, 99, 51, 98, 50},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + " " + std::to_string(c.width));
        auto sharer = MakeVideo(c.type);
        auto viewer = MakeVideo(c.type);
        const Bytes source = rdctest::DesktopPicture(c.width, c.height);
        const Frame f = EncodeFrame(*sharer, c.width, c.height, source);
        ASSERT_FALSE(f.data.empty());
        EXPECT_EQ(f.width, c.encodedWidth);
        EXPECT_EQ(f.height, c.encodedHeight);
        // The encoded part is the top-left corner of the source.
        Bytes decoded(static_cast<size_t>(f.width) * f.height * 4);
        ASSERT_TRUE(viewer->Decode(f.data.data(), f.data.size(), decoded.data(), decoded.size()));
        EXPECT_GT(rdctest::Psnr(source.data(), c.width, decoded.data(), f.width, f.width, f.height), 30.0);
    }
}

TEST(VideoCodecs, NewSizeMakesANewEncoderStartingWithAKeyFrame) {
    for (EncodingType type : kVideo) {
        SCOPED_TRACE(type);
        auto sharer = MakeVideo(type);
        auto viewer = MakeVideo(type);
        struct Step {
            int w, h;
            bool key;
            uint32_t frame;  // the frame number the rectangle carries
        } steps[] = {{64, 48, true, 0}, {64, 48, false, 1}, {64, 48, false, 2},
                     {96, 64, true, 0}, {96, 64, false, 1}, {64, 48, true, 0}};
        int n = 0;
        for (const auto& s : steps) {
            SCOPED_TRACE(n);
            const Bytes source = rdctest::DesktopPicture(s.w, s.h, n++);
            const Frame f = EncodeFrame(*sharer, s.w, s.h, source);
            ASSERT_FALSE(f.data.empty());
            EXPECT_EQ(IsKeyFrame(type, f.data), s.key);
            EXPECT_EQ(sharer->GetCurrentFrame(), s.frame);
            Bytes decoded(source.size());
            ASSERT_TRUE(viewer->Decode(f.data.data(), f.data.size(), decoded.data(), decoded.size()));
            EXPECT_GT(rdctest::Psnr(source.data(), s.w, decoded.data(), s.w, s.w, s.h), 30.0);
        }
    }
}

TEST(VideoCodecs, H264QualityMapsToBitRateAndQuantiser) {
    struct Case {
        int quality;
        double factor;  // 1: none
        int bitrate, maxQp, minQp;
    } cases[] = {
        {70, 1, 14000000, 15, 6},
        {100, 1, 20000000, 10, 1},
        {10, 1, 2000000, 45, 36},
        {70, 0.8, 11200000, 22, 13},
    };
    const Bytes source = rdctest::DesktopPicture(64, 48);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.quality);
        H264Probe codec(10, c.quality);
        ASSERT_FALSE(EncodeFrame(codec, 64, 48, source).data.empty());
        if (c.factor != 1) {
            ASSERT_TRUE(codec.AdjustQuality(c.factor));
            // A changed quality restarts the picture with an IDR frame.
            const Frame f = EncodeFrame(codec, 64, 48, rdctest::DesktopPicture(64, 48, 1));
            EXPECT_TRUE(IsKeyFrame(corvane::rdc::protocol::H264, f.data));
            EXPECT_FALSE(IsKeyFrame(corvane::rdc::protocol::H264, EncodeFrame(codec, 64, 48, source).data));
        }
        const SEncParamExt p = codec.Params();
        EXPECT_EQ(p.iTargetBitrate, c.bitrate);
        EXPECT_EQ(p.sSpatialLayers[0].iSpatialBitrate, c.bitrate);
        EXPECT_EQ(p.iMaxQp, c.maxQp);
        EXPECT_EQ(p.iMinQp, c.minQp);
        EXPECT_EQ(p.iUsageType, SCREEN_CONTENT_REAL_TIME);
    }
}

TEST(VideoCodecs, VpxQualityMapsToBitRateAndQuantiser) {
    struct Case {
        bool vp9;
        int quality;
        double factor;  // 1: none
        unsigned bitrate, minQ, maxQ;
    } cases[] = {
        {false, 70, 1, 14000, 2, 20}, {false, 10, 1, 2000, 2, 56},   {false, 70, 0.8, 11200, 2, 27},
        {true, 70, 1, 7000, 2, 52},   {true, 70, 0.8, 11200, 2, 27},  // once adjusted, VP9 takes VP8's
                                                                      // formulas
    };
    // libvpx caps the VP9 bit rate of very small pictures.
    const Bytes source = rdctest::DesktopPicture(320, 192);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.vp9) + " " + std::to_string(c.quality));
        std::unique_ptr<VpxProbe<RDCVP8Codec>> vp8;
        std::unique_ptr<VpxProbe<RDCVP9Codec>> vp9;
        RDCICodec* codec;
        if (c.vp9)
            codec = (vp9.reset(new VpxProbe<RDCVP9Codec>(10, c.quality)), vp9.get());
        else
            codec = (vp8.reset(new VpxProbe<RDCVP8Codec>(10, c.quality)), vp8.get());
        ASSERT_FALSE(EncodeFrame(*codec, 320, 192, source).data.empty());
        if (c.factor != 1) {
            ASSERT_TRUE(codec->AdjustQuality(c.factor));
        }
        const vpx_codec_enc_cfg_t& config = c.vp9 ? vp9->Config() : vp8->Config();
        EXPECT_EQ(config.rc_target_bitrate, c.bitrate);
        EXPECT_EQ(config.rc_min_quantizer, c.minQ);
        EXPECT_EQ(config.rc_max_quantizer, c.maxQ);
        EXPECT_EQ(config.rc_end_usage, VPX_CBR);
        // The stream goes on after the change.
        EXPECT_FALSE(EncodeFrame(*codec, 320, 192, rdctest::DesktopPicture(320, 192, 1)).data.empty());
    }
}

TEST(VideoCodecs, QualityStepsAreAtLeastOnePointWithinTheLimits) {
    UserSetting floor("quality_min_level", 4);
    UserSetting ceiling("quality_max_level", 90);
    struct Case {
        int quality;
        double factor;
        int after;
    } cases[] = {{70, 0.8, 56}, {3, 0.8, 4}, {5, 1.1, 6}, {85, 1.1, 90}, {90, 1.1, 90}, {50, 1.0, 50}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.quality);
        H264Probe h264(10, c.quality);
        VpxProbe<RDCVP8Codec> vp8(10, c.quality);
        // Without an encoder the quality is kept for the first one, but nothing changed yet.
        EXPECT_FALSE(h264.AdjustQuality(c.factor));
        EXPECT_FALSE(vp8.AdjustQuality(c.factor));
        EXPECT_EQ(h264.CurrentQuality(), c.after);
        EXPECT_EQ(vp8.CurrentQuality(), c.after);
    }
}

TEST(VideoCodecs, FrameRateZeroStillEncodes) {
    for (EncodingType type : kVideo) {
        SCOPED_TRACE(type);
        auto codec = MakeVideo(type, 0);
        for (int step = 0; step < 3; ++step)
            EXPECT_FALSE(EncodeFrame(*codec, 64, 48, rdctest::DesktopPicture(64, 48, step)).data.empty());
    }
}

TEST(VideoCodecs, DecodeRefusesAPictureOfAnotherSize) {
    for (EncodingType type : kVideo) {
        SCOPED_TRACE(type);
        auto sharer = MakeVideo(type);
        const Frame f = EncodeFrame(*sharer, 64, 48, rdctest::DesktopPicture(64, 48));
        ASSERT_FALSE(f.data.empty());
        for (size_t capacity : {64u * 48 * 4 - 4, 64u * 48 * 4 + 4, 64u * 64 * 4}) {
            auto viewer = MakeVideo(type);
            Bytes dst(capacity + 64, 0x5A);
            EXPECT_FALSE(viewer->Decode(f.data.data(), f.data.size(), dst.data(), capacity));
            EXPECT_EQ(Bytes(dst.end() - 64, dst.end()), Bytes(64, 0x5A));
        }
    }
}

TEST(VideoCodecs, StreamsOfOtherEncodersDecode) {
    kstest::TempDir dir;
    const int w = 176, h = 144, frames = 6;
    const std::string yuv = dir / "src.yuv", bgra = dir / "src.bgra";
    ASSERT_TRUE(
        rdctest::Run("ffmpeg -nostdin -y -f lavfi -i testsrc2=size=176x144:rate=10 -frames:v 6 "
                     "-pix_fmt yuv420p -f rawvideo " +
                     yuv));
    ASSERT_TRUE(rdctest::Run("ffmpeg -nostdin -y -f rawvideo -pix_fmt yuv420p -s 176x144 -i " + yuv +
                             " -pix_fmt bgra -f rawvideo " + bgra));
    const std::string raw = " -f rawvideo -pix_fmt yuv420p -s 176x144 -r 10 -i " + yuv;
    ASSERT_TRUE(rdctest::Run("ffmpeg -nostdin -y" + raw +
                             " -c:v libx264 -profile:v baseline -bf 0 -g 3 -threads 1 -f h264 " +
                             (dir / "out.h264")));
    ASSERT_TRUE(rdctest::Run("vpxenc --codec=vp8 --ivf --i420 -w 176 -h 144 --limit=6 -o " +
                             (dir / "vp8.ivf") + " " + yuv));
    ASSERT_TRUE(rdctest::Run("vpxenc --codec=vp9 --ivf --i420 -w 176 -h 144 --limit=6 --lag-in-frames=0 -o " +
                             (dir / "vp9.ivf") + " " + yuv));
    const Bytes source = ReadFile(bgra);
    ASSERT_EQ(source.size(), size_t(w) * h * 4 * frames);

    struct Case {
        EncodingType type;
        std::vector<Bytes> units;
    } cases[] = {
        {corvane::rdc::protocol::H264, AccessUnits(ReadFile(dir / "out.h264"))},
        {corvane::rdc::protocol::VP8, IvfFrames(ReadFile(dir / "vp8.ivf"))},
        {corvane::rdc::protocol::VP9, IvfFrames(ReadFile(dir / "vp9.ivf"))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        ASSERT_EQ(c.units.size(), size_t(frames));
        auto viewer = MakeVideo(c.type);
        for (int i = 0; i < frames; ++i) {
            Bytes decoded(size_t(w) * h * 4);
            ASSERT_TRUE(viewer->Decode(c.units[i].data(), c.units[i].size(), decoded.data(), decoded.size()));
            EXPECT_GT(rdctest::Psnr(&source[size_t(i) * w * h * 4], w, decoded.data(), w, w, h), 30.0) << i;
        }
    }
}

// The receive thread acknowledges while the encoder thread encodes and lowers the quality;
// under -DSANITIZE=thread this shows races and lock-order inversions.
TEST(VideoCodecs, AcknowledgementsArriveWhileEncoding) {
    for (EncodingType type : kVideo) {
        SCOPED_TRACE(type);
        auto codec = MakeVideo(type);
        std::atomic<bool> done{false};
        std::thread receiver([&] {
            while (!done) {
                const uint32_t frame = codec->GetCurrentFrame();
                codec->OnFrameAck(frame > 6 ? frame - 6 : 0);  // lagging: drops and lower quality
                std::this_thread::yield();
            }
        });
        int encoded = 0;
        for (int step = 0; step < 40; ++step) {
            const Bytes source = rdctest::DesktopPicture(64, 48, step);
            Bytes out(source.size() + 65536);
            int w = 64, h = 48;
            size_t size = out.size();
            encoded += codec->Encode(w, h, source.data(), source.size(), out.data(), size);
        }
        done = true;
        receiver.join();
        EXPECT_GT(encoded, 0);
    }
}

// A frame announcing a picture of another size than the destination, or larger than 8192 on a
// side, is refused from its header (its own log line) without the decoder allocating for it.
TEST(VideoCodecs, FramesAnnouncingAnotherSizeAreRefusedBeforeDecoding) {
    std::map<EncodingType, Bytes> keys;
    for (EncodingType type : kVideo) {
        auto sharer = MakeVideo(type);
        keys[type] = EncodeFrame(*sharer, 64, 48, rdctest::DesktopPicture(64, 48)).data;
        ASSERT_FALSE(keys[type].empty());
    }
    const EncodingType kVp8 = corvane::rdc::protocol::VP8, kVp9 = corvane::rdc::protocol::VP9,
                       kH264 = corvane::rdc::protocol::H264;
    const Bytes& vp8 = keys[kVp8];
    const Bytes& vp9 = keys[kVp9];
    const Bytes& h264 = keys[kH264];
    ASSERT_NE(vp9.back() & 0xe0, 0xc0) << "the key frame is a single frame";
    const char* kDiffers = "differs from the destination";
    const char* kExceeds = "exceeds 8192x8192";
    const char* kLarger = "insufficient buffer";
    struct Case {
        const char* what;
        EncodingType type;
        std::vector<Bytes> before;  // decoded first, as the stream so far
        Bytes frame;
        int width, height;  // of the destination
        const char* line;   // part of the line that says why
    } cases[] = {
        {"vp8 key frame of 16383 x 16383", kVp8, {}, Vp8KeyFrameOfSize(vp8, 16383, 16383), 64, 48, kExceeds},
        {"vp8 key frame of 62 x 48", kVp8, {}, Vp8KeyFrameOfSize(vp8, 62, 48), 64, 48, kDiffers},
        {"vp8 key frame of 8200 x 16, as large a destination",
         kVp8,
         {},
         Vp8KeyFrameOfSize(vp8, 8200, 16),
         8200,
         16,
         kExceeds},
        {"vp9 key frame of 12377 x 9369", kVp9, {}, Vp9KeyFrameOfSize(vp9, 12377, 9369), 64, 48, kExceeds},
        {"vp9 key frame of 1920 x 1080", kVp9, {}, Vp9KeyFrameOfSize(vp9, 1920, 1080), 64, 48, kLarger},
        {"vp9 key frame of 16 x 8200, as large a destination",
         kVp9,
         {},
         Vp9KeyFrameOfSize(vp9, 16, 8200),
         16,
         8200,
         kExceeds},
        {"vp9 inter frame giving its own size of 12000 x 9000",
         kVp9,
         {vp9},
         Vp9InterFrameOfSize(12000, 9000),
         64,
         48,
         kExceeds},
        {"vp9 superframe with a second key frame of 12377 x 9369",
         kVp9,
         {},
         Vp9Superframe(vp9, Vp9KeyFrameOfSize(vp9, 12377, 9369)),
         64,
         48,
         kExceeds},
        {"h264 parameter set of 16384 x 16384",
         kH264,
         {},
         H264FrameOfSize(h264, 16384, 16384),
         64,
         48,
         kExceeds},
        {"h264 parameter set of 1920 x 1080", kH264, {}, H264FrameOfSize(h264, 1920, 1080), 64, 48, kLarger},
        {"h264 parameter set of 64 x 48 cropped to 50 x 38",
         kH264,
         {},
         H264FrameOfSize(h264, 50, 38),
         64,
         48,
         "picture size 50x38 differs"},
        {"h264 high profile parameter set of 48 x 40",
         kH264,
         {},
         H264FrameOfSize(h264, 48, 40, true),
         64,
         48,
         "picture size 48x40 differs"},
        {"h264 parameter set of 8208 x 16, as large a destination",
         kH264,
         {},
         H264FrameOfSize(h264, 8208, 16),
         8208,
         16,
         kExceeds},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto viewer = MakeVideo(c.type);
        for (const Bytes& frame : c.before) {
            Bytes small(64 * 48 * 4);
            ASSERT_TRUE(viewer->Decode(frame.data(), frame.size(), small.data(), small.size()));
        }
        Bytes dst(size_t(c.width) * c.height * 4);
        rdctest::LogCapture log(1);
        const long peakBefore = PeakResidentKiB();
        EXPECT_FALSE(viewer->Decode(c.frame.data(), c.frame.size(), dst.data(), dst.size()));
        EXPECT_LT(PeakResidentKiB() - peakBefore, 16 * 1024) << "KiB more at the peak";
        EXPECT_EQ(log.Count(c.line), 1u);
    }
    // A VP9 decoder decodes frames one after another in a chunk without an index: the bytes
    // behind the first frame are never taken as a frame of their own.
    {
        Bytes chunk = vp9;
        const Bytes large = Vp9KeyFrameOfSize(vp9, 12377, 9369);
        chunk.insert(chunk.end(), large.begin(), large.end());
        Bytes dst(64 * 48 * 4);
        const long peakBefore = PeakResidentKiB();
        EXPECT_TRUE(MakeVideo(kVp9)->Decode(chunk.data(), chunk.size(), dst.data(), dst.size()));
        EXPECT_LT(PeakResidentKiB() - peakBefore, 16 * 1024) << "KiB more at the peak";
    }
    // The same edits with the true size still decode.
    struct Sound {
        EncodingType type;
        Bytes frame;
    } sound[] = {{kVp8, Vp8KeyFrameOfSize(vp8, 64, 48)},
                 {kVp9, Vp9KeyFrameOfSize(vp9, 64, 48)},
                 {kVp9, Vp9Superframe(vp9, Vp9KeyFrameOfSize(vp9, 64, 48))}};
    for (const auto& c : sound) {
        SCOPED_TRACE(c.type);
        Bytes dst(64 * 48 * 4);
        EXPECT_TRUE(MakeVideo(c.type)->Decode(c.frame.data(), c.frame.size(), dst.data(), dst.size()));
    }
}

namespace {

double CpuMs(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return double(t.tv_sec) * 1000 + double(t.tv_nsec) / 1e6;
}

// The VP8 codec with its own encoder settings, but the encoder run on the calling thread alone.
struct OneThreadVp8 : VpxProbe<RDCVP8Codec> {
    using VpxProbe<RDCVP8Codec>::VpxProbe;
    bool Initialize(int width, int height) override {
        if (!RDCVP8Codec::Initialize(width, height))
            return false;
        vpx_codec_enc_cfg_t config = Config();
        config.g_threads = 1;
        return StartEncoder(vpx_codec_vp8_cx(), config, false);
    }
};

// Process CPU time per frame that a fresh codec spends encoding 1920x1080 frames of a changing
// desktop with only one core to run on, as on a machine whose other cores are all taken. The
// codec's threads start on the calling thread and so keep to its core.
double CpuPerFrameOnOneCore(RDCICodec& codec) {
    cpu_set_t before;
    pthread_getaffinity_np(pthread_self(), sizeof(before), &before);
    int core = 0;
    while (core < CPU_SETSIZE && !CPU_ISSET(core, &before))
        ++core;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(core, &one);
    pthread_setaffinity_np(pthread_self(), sizeof(one), &one);
    constexpr int kW = 1920, kH = 1080, kWarm = 3, kFrames = 12, kPictures = 4;
    std::vector<Bytes> pictures;
    for (int step = 0; step < kPictures; ++step)
        pictures.push_back(rdctest::DesktopPicture(kW, kH, step * 5));
    double start = 0;
    bool encoded = true;
    for (int step = 0; step < kWarm + kFrames; ++step) {
        if (step == kWarm)
            start = CpuMs(CLOCK_PROCESS_CPUTIME_ID);
        encoded = encoded && !EncodeFrame(codec, kW, kH, pictures[step % kPictures]).data.empty();
    }
    const double spent = CpuMs(CLOCK_PROCESS_CPUTIME_ID) - start;
    pthread_setaffinity_np(pthread_self(), sizeof(before), &before);
    EXPECT_TRUE(encoded);
    return spent / kFrames;
}

}  // namespace

// On a loaded machine VP8 costs what the same encoder costs on one thread: none of its threads
// burns a core waiting for another that has no core to run on.
TEST(VideoCodecs, Vp8EncodeOnABusyMachineCostsWhatOneThreadCosts) {
    RDCVP8Codec ours(30, 70);
    OneThreadVp8 reference(30, 70);
    const double oneThread = CpuPerFrameOnOneCore(reference);
    const double cost = CpuPerFrameOnOneCore(ours);
    std::printf("VP8 1920x1080 on one core: %.1f ms of CPU per frame, %.1f ms on one thread\n", cost, oneThread);
    EXPECT_LT(cost, 2 * oneThread);
}

namespace {

// The lines of channel 0 at every level while it exists, each with its level.
class LevelLog : public orvandel::Core::Logging::Writer {
public:
    LevelLog() : previous_(orvandel::Core::Logging::GetLevel(0)) {
        orvandel::Core::Logging::SetLevel(orvandel::Core::Logging::kVerbose, 0);
        orvandel::Core::Logging::AddWriter(this, 0);
    }
    ~LevelLog() override {
        orvandel::Core::Logging::RemoveWriter(this, 0);
        orvandel::Core::Logging::SetLevel(previous_, 0);
    }
    void VLog(int level, const char* scope, const char* format, va_list args) override {
        char text[1024];
        vsnprintf(text, sizeof(text), format, args);
        std::lock_guard<std::mutex> guard(lock_);
        lines_.emplace_back(level, std::string(scope) + ": " + text);
    }
    // Lines at that level that hold the text.
    size_t Count(int level, const std::string& part) {
        std::lock_guard<std::mutex> guard(lock_);
        size_t n = 0;
        for (const auto& line : lines_)
            n += line.first == level && line.second.find(part) != std::string::npos;
        return n;
    }

private:
    int previous_;
    std::mutex lock_;
    std::vector<std::pair<int, std::string>> lines_;
};

// The VP8 codec whose encoder may also drop frames when its buffer runs low, as libvpx does of
// its own accord on a frame that would overshoot the bit rate by far.
struct DroppingVp8 : VpxProbe<RDCVP8Codec> {
    using VpxProbe<RDCVP8Codec>::VpxProbe;
    bool Initialize(int width, int height) override {
        if (!RDCVP8Codec::Initialize(width, height))
            return false;
        vpx_codec_enc_cfg_t config = Config();
        config.rc_dropframe_thresh = 30;
        return StartEncoder(vpx_codec_vp8_cx(), config, false);
    }
};

}  // namespace

// A frame that libvpx drops gives no packet, which is no fault: the encode answers false and
// says so at debug level, never at error level, and the stream goes on.
TEST(VideoCodecs, AFrameTheVp8EncoderDropsIsNoError) {
    namespace logging = orvandel::Core::Logging;
    constexpr int kW = 1280, kH = 720;
    DroppingVp8 codec(30, 10);
    const Bytes still = rdctest::DesktopPicture(kW, kH, 0);
    for (int i = 0; i < 10; ++i)
        ASSERT_FALSE(EncodeFrame(codec, kW, kH, still).data.empty()) << "frame " << i;
    LevelLog log;
    size_t dropped = 0;
    for (uint32_t seed = 1; seed <= 10 && dropped == 0; ++seed)
        dropped += EncodeFrame(codec, kW, kH, rdctest::NoisePicture(kW, kH, seed)).data.empty();
    ASSERT_GT(dropped, 0u) << "the encoder dropped no frame";
    EXPECT_EQ(log.Count(logging::kDebug, "the encoder dropped the frame"), dropped);
    EXPECT_EQ(log.Count(logging::kError, "RDCVP8Codec"), 0u);
    bool encoded = false;
    for (int i = 0; i < 30 && !encoded; ++i)
        encoded = !EncodeFrame(codec, kW, kH, still).data.empty();
    EXPECT_TRUE(encoded);
}

namespace {

// A libvpx VP8 decoder of its own, with the given post-processing of each frame (0: none), whose
// pictures come out as the codec's do (32-bit, blue first).
class ReferenceVp8 {
public:
    explicit ReferenceVp8(int postprocFlags) : flags_(postprocFlags) {
        vpx_codec_dec_cfg_t config{1, 0, 0};
        ok_ = vpx_codec_dec_init(&context_, vpx_codec_vp8_dx(), &config, flags_ ? VPX_CODEC_USE_POSTPROC : 0) ==
              VPX_CODEC_OK;
    }
    ~ReferenceVp8() {
        if (ok_)
            vpx_codec_destroy(&context_);
    }
    // The picture of the frame, and the frame's quantizer index; empty on failure.
    Bytes Decode(const Bytes& frame, int& quantizer) {
        if (!ok_)
            return {};
        if (flags_) {
            vp8_postproc_cfg_t postproc{flags_, 3, 0};
            vpx_codec_control(&context_, VP8_SET_POSTPROC, &postproc);
        }
        if (vpx_codec_decode(&context_, frame.data(), static_cast<unsigned>(frame.size()), nullptr, 1) !=
            VPX_CODEC_OK)
            return {};
        vpx_codec_control(&context_, VPXD_GET_LAST_QUANTIZER, &quantizer);
        vpx_codec_iter_t iter = nullptr;
        vpx_image_t* image = vpx_codec_get_frame(&context_, &iter);
        if (!image)
            return {};
        const int w = static_cast<int>(image->d_w), h = static_cast<int>(image->d_h);
        Bytes out(size_t(w) * h * 4);
        libyuv::I420ToARGB(image->planes[0], image->stride[0], image->planes[1], image->stride[1], image->planes[2],
                           image->stride[2], out.data(), w * 4, w, h);
        return out;
    }

private:
    vpx_codec_ctx_t context_;
    bool ok_ = false;
    const int flags_;
};

}  // namespace

// Every VP8 frame, finely or coarsely coded, is shown deblocked, demacroblocked and blended with
// the frames before it (level 3, no noise): the pictures are libvpx's with that post-processing,
// not the frames as coded.
TEST(VideoCodecs, Vp8PostProcessesEveryFrame) {
    constexpr int kW = 320, kH = 192;
    struct Case {
        const char* name;
        int quality;
        bool noise;  // pictures of noise: the rate control codes them coarsely
    } cases[] = {{"fine", 70, false}, {"coarse", 5, true}};
    int unlikeCoded = 0;  // frames shown otherwise than coded
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RDCVP8Codec sharer(10, c.quality), viewer(10, c.quality);
        ReferenceVp8 plain(0), processed(VP8_DEBLOCK | VP8_DEMACROBLOCK | VP8_MFQE);
        for (int step = 0; step < 12; ++step) {
            const Bytes source = c.noise ? rdctest::NoisePicture(kW, kH, uint32_t(step + 1))
                                         : rdctest::DesktopPicture(kW, kH, step / 3);
            const Frame f = EncodeFrame(sharer, kW, kH, source);
            ASSERT_FALSE(f.data.empty()) << step;
            Bytes shown(source.size());
            ASSERT_TRUE(viewer.Decode(f.data.data(), f.data.size(), shown.data(), shown.size())) << step;
            int quantizer = -1, unused = -1;
            const Bytes asCoded = plain.Decode(f.data, unused);
            const Bytes expected = processed.Decode(f.data, quantizer);
            ASSERT_EQ(expected.size(), shown.size());
            EXPECT_TRUE(shown == expected) << "frame " << step << " quantizer " << quantizer;
            unlikeCoded += shown != asCoded;
        }
    }
    // (The filters' strength follows the frame's loop filter: frames coded without one are shown
    // as coded, post-processed or not.)
    EXPECT_GT(unlikeCoded, 0) << "no frame was post-processed";
}

// A video stream sends a whole frame every interval. For a caller that holds the last picture,
// a frame that decodes to the very same pixels is reported as such and not converted again;
// any change, and any caller that does not hold the last picture, gets the whole picture.
TEST(VideoCodecs, AFrameDecodingToTheLastPictureIsReportedAsTheSame) {
    constexpr int kW = 320, kH = 192;
    for (EncodingType type : {corvane::rdc::protocol::VP8, corvane::rdc::protocol::VP9}) {
        SCOPED_TRACE(type);
        auto sharer = MakeVideo(type), viewer = MakeVideo(type), mirror = MakeVideo(type);
        const Bytes still = rdctest::DesktopPicture(kW, kH, 0);
        Bytes moved = still;
        for (int y = 64; y < 96; ++y)
            for (int x = 128; x < 160; ++x)
                std::memcpy(&moved[(size_t(y) * kW + x) * 4], "\x20\x40\xE0\xFF", 4);
        Bytes last;
        int repeats = 0;
        const auto decode = [&](const Bytes& source, bool holdsLast) {
            const Frame f = EncodeFrame(*sharer, kW, kH, source);
            EXPECT_FALSE(f.data.empty());
            Bytes expected(source.size()), out(source.size(), 0xAB);
            EXPECT_TRUE(mirror->Decode(f.data.data(), f.data.size(), expected.data(), expected.size()));
            bool same = true;
            EXPECT_TRUE(viewer->Decode(f.data.data(), f.data.size(), out.data(), out.size(), holdsLast, same));
            if (same) {
                ++repeats;
                EXPECT_TRUE(holdsLast);
                EXPECT_TRUE(expected == last) << "reported the same, but the picture changed";
                EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0xAB; }));
            } else {
                EXPECT_TRUE(out == expected);
                last = out;
            }
        };
        decode(still, false);
        for (int i = 0; i < 30; ++i)
            decode(still, true);
        EXPECT_GT(repeats, 0) << "a still stream never repeated its picture";
        decode(moved, true);
        decode(moved, false);
        const int before = repeats;
        decode(moved, false);  // a caller without the last picture always gets it whole
        EXPECT_EQ(repeats, before);
    }
}
