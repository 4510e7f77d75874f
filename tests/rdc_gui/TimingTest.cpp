#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "rdc/FrameTiming.h"
#include "rdc/RDCMessages.h"
#include "rdc/RDCWindow.h"
#include "tests/rdc_gui/GuiSupport.h"

namespace rdcgui {
namespace {

namespace timing = corvane::rdc::timing;

// The paints the timing listener heard of.
class PaintLog {
public:
    struct Paint {
        void* view;
        timing::Clock::time_point arrival, painted;
    };
    PaintLog() {
        previous_ = timing::SetPaintListener(
            [this](void* view, timing::Clock::time_point arrival, timing::Clock::time_point painted) {
                std::lock_guard<std::mutex> guard(lock_);
                paints_.push_back(Paint{view, arrival, painted});
            });
    }
    ~PaintLog() { timing::SetPaintListener(previous_); }
    std::vector<Paint> Paints() {
        std::lock_guard<std::mutex> guard(lock_);
        return paints_;
    }

private:
    std::mutex lock_;
    std::vector<Paint> paints_;
    timing::PaintListener previous_;
};

// Raw 64x32 rectangles of a grey value for monitor 1, the first at (8, 8), the next ones right of it.
corvane::rdc::utils::BufferPtr GreyUpdate(uint8_t value, uint32_t frame, int rectangles = 1) {
    auto message = corvane::rdc::protocol::FrameUpdateMessage::Build();
    for (int i = 0; i < rectangles; ++i)
        rdctest::AppendRect(message, 1, 8 + 64 * i, 8, 64, 32, corvane::rdc::protocol::EncodingType::Raw,
                            frame, rdctest::RawPixels(64, 32, value));
    return message;
}

TEST(FrameTiming, ArrivalOfAFrameUpdateIsReportedOnceAfterThePaintThatShowsIt) {
    ViewedSession viewed;
    viewed.Connect();
    const auto views = viewed.Announce({Screen(1, 200, 100)});
    ASSERT_EQ(views.size(), 1u);
    auto* window = static_cast<RDCWindow*>(views[0]);
    ASSERT_TRUE(ShowFitted(window, QSize(200, 100)));
    const auto shows = [&](uint8_t value) {
        return SpinUntil([&] {
            const QImage shot = window->RenderWidget()->grabFramebuffer();
            return shot.pixel(shot.width() * 40 / 200, shot.height() * 20 / 100) == qRgb(value, value, value);
        });
    };

    // Without a listener the frame carries no stamp: a listener installed afterwards hears of
    // nothing when the picture is painted again.
    viewed.sharer.Send(GreyUpdate(0x30, 1));
    ASSERT_TRUE(shows(0x30));
    {
        PaintLog log;
        window->RenderWidget()->update();
        SpinFor(300);
        EXPECT_TRUE(log.Paints().empty());
    }

    PaintLog log;
    const auto sent = timing::Clock::now();
    viewed.sharer.Send(GreyUpdate(0xC0, 2, 2));
    ASSERT_TRUE(SpinUntil([&] { return !log.Paints().empty(); }));
    EXPECT_TRUE(shows(0xC0));
    ASSERT_TRUE(SpinUntil([&] {
        const QImage shot = window->RenderWidget()->grabFramebuffer();
        return shot.pixel(shot.width() * 100 / 200, shot.height() * 20 / 100) == qRgb(0xC0, 0xC0, 0xC0);
    }));
    const auto paint = log.Paints().front();
    EXPECT_EQ(paint.view, views[0]);
    EXPECT_GE(paint.arrival, sent);
    EXPECT_GE(paint.painted, paint.arrival);
    EXPECT_LE(paint.painted, timing::Clock::now());
    // Both rectangles of the update shown, the frame is reported once; painted again, not again.
    window->RenderWidget()->update();
    SpinFor(300);
    EXPECT_EQ(log.Paints().size(), 1u);
}

}  // namespace
}  // namespace rdcgui
