/*
 * Checks the parameters offered to a PipeWire stream, the way its frames reach the capture
 * callback, and the watch over buffers that come without memory. The parameter tests build pods
 * into a local buffer and read them back with the SPA parsers, so no server is needed. The frame
 * tests hand pixels to OnFrame, which calls onNewFrame before it returns, and then run rounds of
 * ProcessFrame, which repeats the last frame when no new one came in between. The last test passes
 * made-up times to UnmappedBuffers, so no second is really waited for.
 */
#include <gtest/gtest.h>
#include <spa/buffer/meta.h>
#include <spa/param/buffers.h>
#include <spa/param/format-utils.h>
#include <spa/param/param.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/iter.h>
#include <spa/pod/parser.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "desktop/PipeWireFrameProcessor.h"
#include "desktop/PipeWireStream.h"

namespace sc = TQ::Screen_Capture;

namespace {

// The range of a property: default, minimum, maximum.
template <class T>
std::vector<T> Range(const spa_pod* object, uint32_t key) {
    // Gives an empty vector when the property is absent or is not a range of three values, so
    // callers assert the size before they index. T must be the type the pod stores, as the body is
    // read through a plain cast.
    const spa_pod_prop* prop = spa_pod_find_prop(object, nullptr, key);
    if (!prop)
        return {};
    uint32_t count = 0, choice = 0;
    const spa_pod* values = spa_pod_get_values(&prop->value, &count, &choice);
    if (choice != SPA_CHOICE_Range || count != 3)
        return {};
    const T* v = static_cast<const T*>(SPA_POD_BODY_CONST(values));
    return {v[0], v[1], v[2]};
}

TEST(StreamParams, EnumFormatsReadBack) {
    uint8_t buffer[4096];
    // The pods are written into buffer and params only points at them, so buffer has to live as
    // long as they are read.
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
    const std::vector<const spa_pod*> params = BuildVideoFormatParams(&builder, 25);
    ASSERT_EQ(params.size(), 4u);
    const uint32_t formats[] = {SPA_VIDEO_FORMAT_BGRA, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_RGBA,
                                SPA_VIDEO_FORMAT_RGBx};
    for (size_t i = 0; i < params.size(); ++i) {
        SCOPED_TRACE(i);
        // The builder yields null for a pod that did not fit into the buffer.
        ASSERT_NE(params[i], nullptr);
        uint32_t mediaType = 0, mediaSubtype = 0;
        // The parser returns how many properties it read: 2 means that both the type and the
        // subtype were there.
        ASSERT_EQ(spa_format_parse(params[i], &mediaType, &mediaSubtype), 2);
        EXPECT_EQ(mediaType, SPA_MEDIA_TYPE_video);
        EXPECT_EQ(mediaSubtype, SPA_MEDIA_SUBTYPE_raw);
        EXPECT_EQ(SPA_POD_OBJECT_ID(params[i]), SPA_PARAM_EnumFormat);
        spa_video_info_raw info = {};
        ASSERT_GE(spa_format_video_raw_parse(params[i], &info), 0);
        EXPECT_EQ(info.format, formats[i]);

        const auto size = Range<spa_rectangle>(params[i], SPA_FORMAT_VIDEO_size);
        ASSERT_EQ(size.size(), 3u);
        EXPECT_EQ(size[0].width, 1u);
        EXPECT_EQ(size[1].height, 1u);
        EXPECT_EQ(size[2].width, 4294967295u);
        EXPECT_EQ(size[2].height, 4294967295u);
        // The rate of 25 passed in above comes back as both default and maximum, with 0/1 as the
        // minimum, so a source may send fewer frames but not more.
        for (uint32_t key : {SPA_FORMAT_VIDEO_framerate, SPA_FORMAT_VIDEO_maxFramerate}) {
            const auto rate = Range<spa_fraction>(params[i], key);
            ASSERT_EQ(rate.size(), 3u);
            EXPECT_EQ(rate[0].num, 25u);
            EXPECT_EQ(rate[1].num, 0u);
            EXPECT_EQ(rate[1].denom, 1u);
            EXPECT_EQ(rate[2].num, 25u);
            EXPECT_EQ(rate[2].denom, 1u);
        }
    }
}

TEST(StreamParams, MetasByServerVersionAndBuffersByModifier) {
    // The version decides the number of parameters: from 0.3.62 on there is a fifth, the video
    // transform, and an unknown version is treated like an older one. The modifier alone decides
    // whether DMA buffers are accepted next to plain memory; dataType is a bit mask, one bit for
    // each kind.
    struct Case {
        const char* version;
        bool modifier;
        size_t count;
        int dataType;
    };
    const Case cases[] = {
        {"0.3.65", false, 5, 1 << SPA_DATA_MemPtr},
        {"0.3.62", true, 5, (1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_DmaBuf)},
        {"0.3.61", false, 4, 1 << SPA_DATA_MemPtr},
        {"1.2", false, 4, 1 << SPA_DATA_MemPtr},  // unknown
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        uint8_t buffer[1024];
        spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
        const auto params = BuildStreamParams(&builder, ParsePipeWireVersion(c.version), c.modifier);
        ASSERT_EQ(params.size(), c.count);
        for (const spa_pod* p : params)
            ASSERT_NE(p, nullptr);
        // The type stays 0 when the pod is no ParamMeta object, so a parameter in the wrong place
        // fails the comparison instead of going unnoticed. The checks below rely on the fixed
        // order of crop, cursor, buffers, header and transform.
        auto metaType = [](const spa_pod* p) {
            uint32_t type = 0;
            spa_pod_parse_object(p, SPA_TYPE_OBJECT_ParamMeta, nullptr, SPA_PARAM_META_type,
                                 SPA_POD_Id(&type));
            return type;
        };
        EXPECT_EQ(metaType(params[0]), SPA_META_VideoCrop);
        EXPECT_EQ(metaType(params[1]), SPA_META_Cursor);
        const auto cursor = Range<int32_t>(params[1], SPA_PARAM_META_size);
        EXPECT_EQ(cursor, (std::vector<int32_t>{16432, 52, 4194352}));
        int dataType = 0;
        ASSERT_EQ(spa_pod_parse_object(params[2], SPA_TYPE_OBJECT_ParamBuffers, nullptr,
                                       SPA_PARAM_BUFFERS_dataType, SPA_POD_Int(&dataType)),
                  1);
        EXPECT_EQ(dataType, c.dataType);
        int headerSize = 0;
        spa_pod_parse_object(params[3], SPA_TYPE_OBJECT_ParamMeta, nullptr, SPA_PARAM_META_size,
                             SPA_POD_Int(&headerSize));
        EXPECT_EQ(metaType(params[3]), SPA_META_Header);
        EXPECT_EQ(headerSize, 32);
        if (c.count == 5) {
            EXPECT_EQ(metaType(params[4]), SPA_META_VideoTransform);
        }
    }
}

// The processor without the portal: frames are handed in as the stream thread would.
class PipeWireProcessor : public testing::Test {
protected:
    void SetUp() override {
        data = std::make_shared<sc::Thread_Data>();
        data->FrameTimer = std::make_shared<sc::Timer>(std::chrono::milliseconds(100));
        // The pixels are copied during the call, so what a test compares later does not depend on
        // what the processor does with its image afterwards.
        data->onNewFrame = [this](const sc::Image& image, const sc::Monitor&, bool fresh) {
            frames.push_back(Copy(image));
            freshness.push_back(fresh);
        };
        monitor = sc::CreateMonitor(0, 0, 3, 4, 0, 0, "m", "m", 0, 1.0f);  // 4 x 3
        // 4 x 3 pixels of 4 bytes make 48 bytes, and the empty parentheses below fill them with
        // zeros. The tests set up the buffer by hand because no portal session runs here.
        p.ImageBufferSize = 4 * 3 * 4;
        p.ImageBuffer.reset(new unsigned char[p.ImageBufferSize]());
        p.Attach(data, monitor);
    }
    // Keeps just the pixel bytes of each row and steps with NextRow, so padding between rows never
    // reaches the result and images of different strides can be compared.
    static std::vector<unsigned char> Copy(const sc::Image& image) {
        std::vector<unsigned char> out;
        const unsigned char* row = sc::FirstRow(image);
        for (int y = 0; y < sc::Height(image); ++y, row = sc::NextRow(image, row))
            out.insert(out.end(), row, row + sc::RowBytes(image));
        return out;
    }
    // 4 x 3 pixels with rows stride bytes apart; pixel bytes (i, i+1, i+2, i+3) by position.
    static std::vector<unsigned char> Frame(int stride) {
        // The padding is filled with 0xEE: at a stride of 24, bytes 16 to 23 of a row hold it, and
        // a copy that ignored the stride would carry it into the picture.
        std::vector<unsigned char> f(static_cast<size_t>(stride) * 3, 0xEE);
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < 16; ++x)
                f[y * stride + x] = static_cast<unsigned char>(y * 16 + x);
        return f;
    }
    // The same picture as Frame gives, without padding: byte x of row y is y * 16 + x, which
    // simply counts from 0 to 47.
    static std::vector<unsigned char> Packed() {
        std::vector<unsigned char> f(48);
        for (int i = 0; i < 48; ++i)
            f[i] = static_cast<unsigned char>(i);
        return f;
    }

    std::shared_ptr<sc::Thread_Data> data;
    sc::Monitor monitor;
    sc::PipeWireFrameProcessor p;
    std::vector<std::vector<unsigned char>> frames;
    std::vector<bool> freshness;
};

TEST_F(PipeWireProcessor, FramesAreCheckedAndConverted) {
    const int stride = 24;
    const std::vector<unsigned char> f = Frame(stride);
    struct Case {
        const char* name;
        uint32_t size;
        int32_t width, height;
        uint32_t format;
        bool delivered;
        bool swapped;
    };
    // The chunk must cover the full stride of its three rows, 24 * 3 = 72 bytes. One of 71 is
    // refused although the last pixel already ends at byte 2 * 24 + 16 = 64. A size other than the
    // monitor's 4 x 3 is refused as well.
    const Case cases[] = {
        {"BGRx by stride", static_cast<uint32_t>(f.size()), 4, 3, SPA_VIDEO_FORMAT_BGRx, true, false},
        {"RGBA gets red and blue exchanged", static_cast<uint32_t>(f.size()), 4, 3, SPA_VIDEO_FORMAT_RGBA,
         true, true},
        {"short chunk", static_cast<uint32_t>(f.size() - 1), 4, 3, SPA_VIDEO_FORMAT_BGRx, false, false},
        {"other width", static_cast<uint32_t>(f.size()), 3, 3, SPA_VIDEO_FORMAT_BGRx, false, false},
        {"other height", static_cast<uint32_t>(f.size()), 4, 4, SPA_VIDEO_FORMAT_BGRx, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Frames of earlier cases must go, since a refusal is recognised by the list staying
        // empty.
        frames.clear();
        p.OnFrame(f.data(), c.size, stride, c.width, c.height, c.format);
        if (!c.delivered) {
            EXPECT_TRUE(frames.empty());
            continue;
        }
        ASSERT_EQ(frames.size(), 1u);
        // For RGBA input the first and third byte of each pixel trade places: 0, 1, 2, 3 becomes
        // 2, 1, 0, 3.
        std::vector<unsigned char> expected = Packed();
        if (c.swapped)
            for (size_t i = 0; i < expected.size(); i += 4)
                std::swap(expected[i], expected[i + 2]);
        EXPECT_EQ(frames[0], expected);
    }
}

// Until the stream delivered its first frame the processor's buffer is only zeros: nothing is
// handed on, however many rounds pass; the first frame then goes out and is repeated.
TEST_F(PipeWireProcessor, NothingIsRepeatedBeforeTheFirstFrame) {
    for (int round = 0; round < 5; ++round)
        ASSERT_EQ(p.ProcessFrame(monitor), 0);
    EXPECT_TRUE(frames.empty());
    std::vector<unsigned char> f = Packed();
    p.OnFrame(f.data(), 48, 16, 4, 3, SPA_VIDEO_FORMAT_BGRx);
    // OnFrame has already delivered the frame as fresh, so this round only takes note of its
    // arrival; the next one finds nothing new and repeats it as not fresh.
    ASSERT_EQ(p.ProcessFrame(monitor), 0);
    ASSERT_EQ(p.ProcessFrame(monitor), 0);
    EXPECT_EQ(freshness, (std::vector<bool>{true, false}));
    for (const std::vector<unsigned char>& frame : frames)
        EXPECT_EQ(frame, f);
}

TEST_F(PipeWireProcessor, StillScreenRepeatsTheLastFrameOncePerRound) {
    std::vector<unsigned char> f = Packed();
    p.OnFrame(f.data(), 48, 16, 4, 3, SPA_VIDEO_FORMAT_BGRx);
    ASSERT_EQ(p.ProcessFrame(monitor), 0);  // a frame arrived: nothing repeated
    ASSERT_EQ(frames.size(), 1u);
    ASSERT_EQ(p.ProcessFrame(monitor), 0);
    ASSERT_EQ(p.ProcessFrame(monitor), 0);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(freshness, (std::vector<bool>{true, false, false}));
    EXPECT_EQ(frames[2], f);

    // A monitor whose width no longer matches the one attached makes the round return 1 instead of
    // repeating a picture of the wrong size.
    sc::Monitor wider = monitor;
    wider.Width = 5;
    EXPECT_EQ(p.ProcessFrame(wider), 1);
}

}  // namespace

namespace {

// A stream whose buffers come without memory is negotiated again after a second of them, and has
// failed when they still come so a second after that; one buffer with memory ends it all.
TEST(UnmappedBuffers, NegotiatedAgainAfterASecondThenFailed) {
    using Clock = UnmappedBuffers::Clock;
    // The clock is read once, and the steps are offsets from it, so the result does not depend on
    // how fast the test runs.
    const Clock::time_point t0 = Clock::now();
    auto at = [&](int ms) { return t0 + std::chrono::milliseconds(ms); };
    struct Step {
        const char* what;
        int ms;  // -1: a buffer with memory
        bool renegotiate, failed;
    };
    // The run begins at 0 and asks for a renegotiation at 1000, from where a new second counts:
    // 1500 is too early, 2000 means failure. Failure lasts until a mapped buffer clears it. The
    // run that begins at 3100 is then judged afresh, so 4100 asks for a renegotiation without
    // having failed.
    const Step steps[] = {
        {"first unmapped buffer", 0, false, false},
        {"still within the second", 999, false, false},
        {"a second of them", 1000, true, false},
        {"just after the renegotiation", 1500, false, false},
        {"a second after it", 2000, true, true},
        {"and later still", 3000, true, true},
        {"a mapped buffer", -1, false, false},
        {"unmapped again", 3100, false, false},
        {"a second of them again", 4100, true, false},
    };
    UnmappedBuffers watch;
    EXPECT_FALSE(watch.Failed());
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        if (s.ms < 0) {
            watch.Mapped();
            EXPECT_FALSE(watch.InRun());
        } else {
            EXPECT_EQ(watch.Unmapped(at(s.ms)), s.renegotiate);
            EXPECT_TRUE(watch.InRun());
        }
        EXPECT_EQ(watch.Failed(), s.failed);
    }
}

}  // namespace
