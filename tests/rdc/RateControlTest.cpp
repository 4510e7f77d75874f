// Rate control of the codec interface, driven through a codec whose quality steps are recorded.
#include <gtest/gtest.h>

#include <vector>

#include "common/Platform/Platform.h"
#include "common/Settings/Settings.h"
#include "rdc/RDCICodec.h"
#include "tests/rdc/LogCapture.h"

namespace {

class RecordingCodec : public RDCICodec {
public:
    RecordingCodec(int frameRate, int quality = 50) : RDCICodec(frameRate, quality) {}

    bool AdjustQuality(double factor) override {
        factors.push_back(factor);
        return true;
    }
    bool Encode(int&, int&, const unsigned char*, size_t, unsigned char*, size_t&) override { return false; }
    bool Decode(const unsigned char*, size_t, unsigned char*, size_t) override { return false; }
    corvane::rdc::protocol::EncodingType GetEncodingType() override { return corvane::rdc::protocol::VP8; }

    void Place(uint32_t current, uint32_t ack) {
        CurrentFrame = current;
        LastFrameAck = ack;
    }
    void Encoded(size_t bytes) { AddOutput(bytes); }
    uint32_t AverageLag() const { return AverageFrameAckLag; }
    uint32_t LastAck() const { return LastFrameAck; }
    double Min() const { return MinKBytes; }
    double Max() const { return MaxKBytes; }
    double Avg() const { return AvgKBytes; }

    std::vector<double> factors;
};

// Sets auto_adjust_quality for the test's lifetime.
struct AutoAdjustSetting {
    explicit AutoAdjustSetting(int value) {
        orvandel::Settings::Global::SetInt("auto_adjust_quality", value, orvandel::Platform::IsRoot());
    }
    ~AutoAdjustSetting() {
        orvandel::Settings::Global::SetInt("auto_adjust_quality", 1, orvandel::Platform::IsRoot());
    }
};

std::vector<bool> Frames(RecordingCodec& codec, int calls) {
    std::vector<bool> encoded;
    for (int i = 0; i < calls; ++i)
        encoded.push_back(codec.PreProcessFrame());
    return encoded;
}

}  // namespace

TEST(RateControl, LaggingStreamLowersOnceDropsThenForcesAFrame) {
    rdctest::LogCapture log;
    RecordingCodec codec(10);
    codec.Place(20, 15);  // lag 5 over the threshold of 4 at 10 frames per second
    EXPECT_EQ(Frames(codec, 4), (std::vector<bool>{false, false, false, true}));
    EXPECT_EQ(codec.factors, std::vector<double>{0.8});
    EXPECT_EQ(codec.GetCurrentFrame(), 21u);
    EXPECT_EQ(log.Count("should drop frame (CurrentFrame 20, LastFrameAck 15"), 3u);
    EXPECT_EQ(log.Count("Too much drops. Force frame"), 1u);
    // Still lagging on the next frame: the quality goes down again, once.
    EXPECT_FALSE(codec.PreProcessFrame());
    EXPECT_EQ(codec.factors, (std::vector<double>{0.8, 0.8}));
}

TEST(RateControl, ThresholdFollowsTheFrameRate) {
    struct Case {
        int frameRate;
        uint32_t current, ack;
        std::vector<bool> encoded;
        size_t lowered;
    } cases[] = {
        {10, 20, 16, {true, false}, 1},     // lag 4 is not over the threshold; 5 is
        {1, 10, 8, {true, true, true}, 3},  // threshold 1: lowered every frame, never dropped
        {0, 10, 8, {true, true, true}, 3},  // a frame rate of 0 counts as 1
        {-5, 10, 8, {true, true, true}, 3}, {30, 100, 89, {true, false}, 1},  // threshold 11
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frameRate);
        RecordingCodec codec(c.frameRate);
        codec.Place(c.current, c.ack);
        EXPECT_EQ(Frames(codec, static_cast<int>(c.encoded.size())), c.encoded);
        EXPECT_EQ(codec.factors.size(), c.lowered);
    }
}

TEST(RateControl, AutoAdjustOffNeverDropsNorChangesQuality) {
    AutoAdjustSetting off(0);
    RecordingCodec codec(10);
    codec.Place(100, 0);
    for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(codec.PreProcessFrame());
        codec.Encoded(50 * 1024);
        codec.OnFrameAck(codec.GetCurrentFrame() - 50);
    }
    EXPECT_TRUE(codec.factors.empty());
}

TEST(RateControl, AcknowledgementsAverageTheLag) {
    RecordingCodec codec(10);
    codec.Place(20, 0);
    codec.OnFrameAck(25);  // newer than anything encoded: ignored
    EXPECT_EQ(codec.AverageLag(), 0u);
    EXPECT_EQ(codec.LastAck(), 0u);
    codec.OnFrameAck(18);
    EXPECT_EQ(codec.AverageLag(), 2u);
    EXPECT_EQ(codec.LastAck(), 18u);
    codec.Place(21, 18);
    codec.OnFrameAck(19);
    EXPECT_EQ(codec.AverageLag(), 2u);  // (2 + 2 + 1) / 2
    codec.OnFrameAck(21);
    EXPECT_EQ(codec.AverageLag(), 1u);  // (0 + 2 + 1) / 2
}

TEST(RateControl, RaisesAfterThreeSecondsWithoutLowering) {
    struct Case {
        uint32_t ackLag;
        int raisedAt;  // PreProcessFrame call that raises, 0 for never
    } cases[] = {
        {0, 40},  // first multiple of the frame rate more than 30 frames after frame 0
        {4, 0},   // not lagging, but an average lag of 4 is more than 10 / 4 + 1
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ackLag);
        RecordingCodec codec(10);
        int raisedAt = 0;
        for (int call = 1; call <= 60; ++call) {
            ASSERT_TRUE(codec.PreProcessFrame());
            codec.Encoded(20 * 1024);
            if (codec.GetCurrentFrame() >= c.ackLag)
                codec.OnFrameAck(codec.GetCurrentFrame() - c.ackLag);
            if (!codec.factors.empty() && raisedAt == 0)
                raisedAt = call;
        }
        EXPECT_EQ(raisedAt, c.raisedAt);
        for (double f : codec.factors)
            EXPECT_EQ(f, 1.1);
    }
}

TEST(RateControl, FirstStatisticsPeriodSetsMinimumMaximumAndAverage) {
    RecordingCodec codec(5);
    for (int i = 0; i < 5; ++i) {
        codec.PreProcessFrame();
        codec.OnFrameAck(codec.GetCurrentFrame());
        codec.Encoded(3 * 1024);
    }
    // The fifth call closes the period before its own frame is counted: four frames of 3 KB.
    EXPECT_DOUBLE_EQ(codec.Avg(), 12.0);
    EXPECT_DOUBLE_EQ(codec.Min(), 12.0);
    EXPECT_DOUBLE_EQ(codec.Max(), 12.0);
}
