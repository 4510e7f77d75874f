/*
 * Compares pairs of frames and checks the dirty rectangles found, then checks what a captured
 * frame hands to its callbacks. The table cases build a FramePair, alter single pixels of its
 * second frame and ask for the rectangles. The ProcessCapture tests register callbacks that record
 * every image they get; a first call fills the processor's buffer, and a later call is judged
 * against that. Recorded lists are cleared between the calls, so that a test sees only the later
 * one.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "desktop/FrameProcessor.h"

namespace TQ {
namespace Screen_Capture {

// For the comparisons and messages of the tests.
inline bool operator==(const ImageBounds& a, const ImageBounds& b) {
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

// gtest prints a failed comparison with this operator. It is found by argument-dependent lookup,
// so it has to stay in the namespace of ImageBounds, like the equality above.
inline std::ostream& operator<<(std::ostream& out, const ImageBounds& b) {
    return out << "(" << b.left << "," << b.top << "," << b.right << "," << b.bottom << ")";
}

}  // namespace Screen_Capture
}  // namespace TQ

namespace sc = TQ::Screen_Capture;

namespace {

// Two frames of one size with a row stride of their own; pixels set by (x, y).
struct FramePair {
    int width, height, stride;
    std::vector<unsigned char> before, after;

    // A stride of 0 means packed rows, so a width of 300 gives 1200 bytes. Both frames start with
    // the same bytes and differ only where a later call flips one.
    FramePair(int w, int h, int s = 0) : width(w), height(h), stride(s ? s : w * 4) {
        before.assign(static_cast<size_t>(stride) * h, 0);
        for (size_t i = 0; i < before.size(); ++i)
            before[i] = static_cast<unsigned char>(i * 31 + 7);
        after = before;
    }
    // XOR with a nonzero value always alters the byte, but a second call for the same pixel
    // restores it, so a case must not list a pixel twice.
    void Change(int x, int y) { after[static_cast<size_t>(y) * stride + x * 4 + 1] ^= 0x5A; }
    void ChangeTile(int column, int row) { Change(column * 256 + 3, row * 256 + 5); }
    // A byte in the gap after a row: not a pixel.
    void ChangeGap(int y) { after[static_cast<size_t>(y) * stride + width * 4] ^= 0xFF; }

    std::vector<sc::ImageBounds> Rects() const {
        const sc::ImageBounds whole = {0, 0, width, height};
        return sc::ComputeDirtyRects(sc::CreateImage(whole, stride, before.data()),
                                     sc::CreateImage(whole, stride, after.data()));
    }
};

struct DirtyCase {
    const char* name;
    int width, height, stride;
    std::vector<std::pair<int, int>> changedPixels;  // x, y
    std::vector<sc::ImageBounds> expected;
};

TEST(ComputeDirtyRects, Table) {
    // Tiles measure 256 by 256 pixels and are cut off at the frame's edge. Pixel (299, 269) of a
    // 300 by 270 frame is in column 299 / 256 = 1 and row 269 / 256 = 1, so its rectangle runs
    // from (256, 256) to (300, 270), the right and bottom edges exclusive.
    const std::vector<DirtyCase> cases = {
        {"one pixel of a small monitor", 100, 100, 0, {{50, 50}}, {{0, 0, 100, 100}}},
        {"four tiles of one row merge",
         1024,
         256,
         0,
         {{3, 0}, {300, 10}, {600, 255}, {1023, 100}},
         {{0, 0, 1024, 256}}},
        {"two tiles stay apart", 512, 512, 0, {{0, 0}, {256, 0}}, {{0, 0, 256, 256}, {256, 0, 512, 256}}},
        {"a column of three merges down", 768, 768, 0, {{0, 0}, {10, 300}, {255, 767}}, {{0, 0, 256, 768}}},
        {"last partial column and row are clipped", 300, 270, 0, {{299, 269}}, {{256, 256, 300, 270}}},
        {"a width that is a multiple of 256 has an empty last column",
         512,
         256,
         0,
         {{511, 255}},
         {{256, 0, 512, 256}}},
        {"identical frames", 640, 480, 0, {}, {}},
        {"gaps between rows are not compared", 300, 40, 300 * 4 + 64, {{10, 39}}, {{0, 0, 256, 40}}},
        // Row 0: tiles 0, 1 merge, tile 3 stands alone; row 1: tiles 0, 1 merge and extend the
        // first rectangle down; tile 3 of row 1 extends the lone tile.
        {"merge order with several tiles",
         1024,
         512,
         0,
         {{0, 0}, {256, 0}, {768, 0}, {0, 256}, {256, 256}, {768, 256}},
         {{0, 0, 512, 512}, {768, 0, 1024, 512}}},
        // A tile below a wider rectangle stays apart.
        {"vertical merge needs the same columns",
         512,
         768,
         0,
         {{0, 0}, {300, 0}, {0, 300}, {300, 300}, {0, 600}},
         {{0, 0, 512, 512}, {0, 512, 256, 768}}},
    };
    for (const DirtyCase& c : cases) {
        SCOPED_TRACE(c.name);
        FramePair frames(c.width, c.height, c.stride);
        for (const auto& p : c.changedPixels)
            frames.Change(p.first, p.second);
        // Only an explicit stride leaves a gap; in packed rows the same offset is the first pixel
        // of row 1. With stride 1264 and width 300 the flipped byte is number 1200 of row 0.
        if (c.stride)
            frames.ChangeGap(0);
        EXPECT_EQ(frames.Rects(), c.expected);
    }
}

struct Captured {
    sc::ImageBounds bounds;
    int stride;
    bool contiguous;
    const unsigned char* data;
    bool fresh;
    std::vector<unsigned char> firstRow;
};

class ProcessCaptureTest : public testing::Test {
protected:
    void SetUp() override {
        // The height, 300, comes before the width, 600. This gives three tile columns, the last 88
        // pixels wide, and two tile rows, the last 44 high.
        monitor = sc::CreateMonitor(0, 0, 300, 600, 0, 0, "m", "m", 0, 1.0f);
        data.onFrameChanged = [this](const sc::Image& image, const sc::Monitor&, bool fresh) {
            changed.push_back(Record(image, fresh));
        };
        data.onNewFrame = [this](const sc::Image& image, const sc::Monitor&, bool fresh) {
            whole.push_back(Record(image, fresh));
        };
        processor.ImageBufferSize = 600 * 300 * 4;
        processor.ImageBuffer.reset(new unsigned char[processor.ImageBufferSize]());
    }
    // Copies the first row's pixels but keeps only the address of the image data, which the tests
    // compare with addresses inside their own frames.
    static Captured Record(const sc::Image& image, bool fresh) {
        const unsigned char* row = sc::FirstRow(image);
        return {image.Bounds,
                image.BytesToNextRow,
                image.IsContiguous,
                image.Data,
                fresh,
                std::vector<unsigned char>(row, row + sc::RowBytes(image))};
    }

    sc::Thread_Data data;
    sc::BaseFrameProcessor processor;
    sc::Monitor monitor;
    std::vector<Captured> changed, whole;
};

TEST_F(ProcessCaptureTest, FirstFrameGoesOutWholeAndIsKeptRowByRow) {
    for (int stride : {600 * 4, 600 * 4 + 32}) {
        SCOPED_TRACE(stride);
        changed.clear();
        whole.clear();
        // The previous pass has cleared this flag, and the same processor is used for both
        // strides.
        processor.FirstFrame = true;
        FramePair frames(600, 300, stride);
        sc::ProcessCapture(data, processor, monitor, frames.after.data(), stride);

        ASSERT_EQ(changed.size(), 1u);
        EXPECT_EQ(changed[0].bounds, (sc::ImageBounds{0, 0, 600, 300}));
        EXPECT_EQ(changed[0].stride, stride);
        EXPECT_EQ(changed[0].contiguous, stride == 600 * 4);
        EXPECT_TRUE(changed[0].fresh);
        ASSERT_EQ(whole.size(), 1u);
        EXPECT_EQ(whole[0].contiguous, stride == 600 * 4);
        EXPECT_FALSE(processor.FirstFrame);
        // The kept buffer is packed whatever the source stride: row 1 starts at byte 2400 there,
        // but at byte 2432 of the padded source.
        for (int y = 0; y < 300; ++y)
            ASSERT_EQ(
                memcmp(processor.ImageBuffer.get() + y * 600 * 4, frames.after.data() + y * stride, 600 * 4),
                0)
                << "row " << y;
    }
}

TEST_F(ProcessCaptureTest, IdenticalFrameReachesOnlyNewFrame) {
    FramePair frames(600, 300);
    sc::ProcessCapture(data, processor, monitor, frames.after.data(), 600 * 4);
    changed.clear();
    whole.clear();
    // An equal copy at another address shows that the view handed out points into the latest
    // capture, not into the first one.
    std::vector<unsigned char> same = frames.after;
    sc::ProcessCapture(data, processor, monitor, same.data(), 600 * 4);
    EXPECT_TRUE(changed.empty());
    ASSERT_EQ(whole.size(), 1u);
    EXPECT_EQ(whole[0].data, same.data());
}

TEST_F(ProcessCaptureTest, ChangedViewsPointIntoTheSource) {
    const int stride = 600 * 4 + 16;
    FramePair frames(600, 300, stride);
    sc::ProcessCapture(data, processor, monitor, frames.before.data(), stride);
    changed.clear();
    frames.Change(599, 299);  // tile column 2, row 1
    sc::ProcessCapture(data, processor, monitor, frames.after.data(), stride);

    // One pixel in the last tile yields one view of 88 by 44 pixels. It starts 2048 + 256 * 2416 =
    // 620544 bytes into the source and keeps the source's stride, so its rows are not contiguous.
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0].bounds, (sc::ImageBounds{512, 256, 600, 300}));
    EXPECT_EQ(changed[0].data, frames.after.data() + 512 * 4 + 256 * stride);
    EXPECT_EQ(changed[0].stride, stride);
    EXPECT_FALSE(changed[0].contiguous);
    EXPECT_EQ(changed[0].firstRow, std::vector<unsigned char>(frames.after.begin() + 512 * 4 + 256 * stride,
                                                              frames.after.begin() + 600 * 4 + 256 * stride));
}

}  // namespace
