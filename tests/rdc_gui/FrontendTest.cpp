#include <gtest/gtest.h>

#include <QMouseEvent>
#include <QPointer>
#include <QScrollArea>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "rdc/RDCClientFrontend.h"
#include "rdc/RDCWindow.h"
#include "tests/rdc_gui/GuiSupport.h"

namespace rdcgui {
namespace {

using corvane::rdc::utils::Image;
using Point = TQ::Screen_Capture::Point;

// A picture of one colour (blue, green, red, fourth byte as given).
Image Solid(int x, int y, int width, int height, uint32_t pixel) {
    auto pixels = std::make_shared<std::vector<uint32_t>>(static_cast<size_t>(width) * height, pixel);
    Image image;
    image.X = x;
    image.Y = y;
    image.Width = width;
    image.Height = height;
    image.Pixels = std::shared_ptr<const uint8_t>(pixels, reinterpret_cast<const uint8_t*>(pixels->data()));
    image.Size = pixels->size() * 4;
    return image;
}

// Runs fn on a thread of its own while the GUI thread keeps running.
void OffGuiThread(const std::function<void()>& fn) {
    std::atomic<bool> done{false};
    std::thread worker([&] {
        fn();
        done = true;
    });
    EXPECT_TRUE(SpinUntil([&] { return done.load(); }));
    worker.join();
}

TEST(FrontendWindowSize, LargeMonitorsAreCappedKeepingTheirShape) {
    struct Case {
        int width, height, expectedWidth, expectedHeight;
    };
    const Case cases[] = {
        {1920, 1080, 1280, 720},  {1920, 1200, 1280, 800}, {1366, 768, 1280, 719},
        {2560, 1080, 1280, 540},  {1080, 1920, 405, 720},  {1000, 800, 1000, 800},
        {1280, 1024, 1280, 1024}, {1280, 720, 1280, 720},  {800, 600, 800, 600},
    };
    for (const auto& c : cases) {
        int width = 0, height = 0;
        RDCClientFrontend::WindowSize(c.width, c.height, width, height);
        EXPECT_EQ(width, c.expectedWidth) << c.width << "x" << c.height;
        EXPECT_EQ(height, c.expectedHeight) << c.width << "x" << c.height;
    }

    // The window a monitor record makes has that size.
    auto frontend = std::make_shared<RDCClientFrontend>(1, nullptr);
    frontend->OnMonitorChanged(Screen(1, 1366, 768));
    auto* window = static_cast<RDCWindow*>(frontend->GetView());
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->size(), QSize(1280, 719));
    EXPECT_EQ(window->RenderWidget()->Image().size(), QSize(1366, 768));
    frontend->OnMonitorChanged(Screen(1, 800, 600));
    EXPECT_EQ(frontend->GetView(), window);  // resized, not made again
    EXPECT_EQ(window->size(), QSize(800, 600));
    EXPECT_EQ(window->RenderWidget()->Image().size(), QSize(800, 600));
}

TEST(Frontend, ReceivingFlagFollowsPicturesAndFailures) {
    auto frontend = std::make_shared<RDCClientFrontend>(2, nullptr);
    RDCRect rect{1, 2, 3, 4};
    frontend->GetMonitorRect(rect);
    EXPECT_EQ((std::vector<int>{rect.x, rect.y, rect.width, rect.height}), (std::vector<int>{0, 0, 0, 0}));
    EXPECT_EQ(frontend->GetView(), nullptr);
    EXPECT_FALSE(frontend->IsReceivingFrames());
    const Point none = frontend->MapGlobalToRemote({10, 10});
    EXPECT_EQ(none.x, -1);
    EXPECT_EQ(none.y, -1);

    // From a session thread: the GUI thread makes the window (the call waits for it, but on a
    // sanitizer build it may stop waiting first).
    OffGuiThread([&] { frontend->OnMonitorChanged(Screen(2, 640, 480, 100, 50)); });
    ASSERT_TRUE(SpinUntil([&] { return frontend->GetView() != nullptr; }));
    auto* window = static_cast<RDCWindow*>(frontend->GetView());
    frontend->GetMonitorRect(rect);
    EXPECT_EQ((std::vector<int>{rect.x, rect.y, rect.width, rect.height}),
              (std::vector<int>{100, 50, 640, 480}));
    EXPECT_FALSE(window->isVisible());  // whoever shows views shows it

    // Receiving as soon as the call returns, before the GUI thread painted anything.
    bool receivingAtReturn = false;
    OffGuiThread([&] {
        frontend->OnFrameChanged(Solid(0, 0, 640, 480, 0x00112233));
        receivingAtReturn = frontend->IsReceivingFrames();
    });
    EXPECT_TRUE(receivingAtReturn);
    EXPECT_TRUE(SpinUntil([&] { return window->RenderWidget()->Image().pixel(639, 479) == 0xFF112233; }));

    OffGuiThread([&] { frontend->OnCaptureFailed(110); });
    EXPECT_TRUE(SpinUntil([&] { return !frontend->IsReceivingFrames(); }));
    EXPECT_EQ(window->CaptureFailure(), 110u);
    EXPECT_EQ(window->RenderWidget()->Image().pixel(0, 3), 0xFF121212u);  // greyed: lum 30 * 0.6, row 3

    // A new picture is live again and resets the failure.
    OffGuiThread([&] { frontend->OnFrameChanged(Solid(0, 0, 4, 4, 0x00FFFFFF)); });
    EXPECT_TRUE(frontend->IsReceivingFrames());
    EXPECT_EQ(window->CaptureFailure(), 0u);

    // A failure and a picture right after it, both sent before the GUI thread handled either:
    // the window ends live, showing the picture.
    std::thread([&] {
        frontend->OnCaptureFailed(111);
        frontend->OnFrameChanged(Solid(0, 0, 4, 4, 0x00445566));
    }).join();
    EXPECT_TRUE(SpinUntil([&] { return window->RenderWidget()->Image().pixel(3, 3) == 0xFF445566; }));
    EXPECT_TRUE(frontend->IsReceivingFrames());
    EXPECT_EQ(window->CaptureFailure(), 0u);
}

TEST(Frontend, VisibleRectOnlyForAShownWindow) {
    auto frontend = std::make_shared<RDCClientFrontend>(3, nullptr);
    RDCRect view{7, 7, 7, 7}, visible{7, 7, 7, 7};
    EXPECT_FALSE(frontend->GetVisibleRect(view, visible));
    frontend->OnMonitorChanged(Screen(3, 800, 600));
    auto* window = static_cast<RDCWindow*>(frontend->GetView());
    EXPECT_FALSE(frontend->GetVisibleRect(view, visible));  // made hidden
    EXPECT_EQ(view.x, 7);

    window->show();
    ASSERT_TRUE(SpinUntil(
        [&] { return window->RenderWidget()->size() == window->ScrollArea()->viewport()->size(); }));
    ASSERT_TRUE(frontend->GetVisibleRect(view, visible));
    const QPoint origin = window->RenderWidget()->mapToGlobal(QPoint(0, 0));
    EXPECT_EQ((std::vector<int>{view.x, view.y, view.width, view.height}),
              (std::vector<int>{origin.x(), origin.y(), window->RenderWidget()->width(),
                                window->RenderWidget()->height()}));
    EXPECT_EQ((std::vector<int>{visible.x, visible.y, visible.width, visible.height}),
              (std::vector<int>{view.x, view.y, view.width, view.height}));

    OffGuiThread([&] { frontend->HideWindow(); });
    EXPECT_TRUE(SpinUntil([&] { return !window->isVisible(); }));
    EXPECT_FALSE(frontend->GetVisibleRect(view, visible));
}

TEST(Frontend, MappingsScaleBetweenViewAndSharerDesktop) {
    auto frontend = std::make_shared<RDCClientFrontend>(4, nullptr);
    frontend->OnMonitorChanged(Screen(4, 1920, 1080, 1920, 0));
    auto* window = static_cast<RDCWindow*>(frontend->GetView());
    RDCRenderWidget* render = window->RenderWidget();
    ASSERT_TRUE(ShowFitted(window, QSize(960, 540)));
    // The picture's corner in the window: inside the scroll area's frame.
    const QPoint at = render->mapTo(window, QPoint(0, 0));
    EXPECT_NE(at, render->pos());
    const Point corner = frontend->MapGlobalToRemote({at.x(), at.y()});
    EXPECT_EQ(corner.x, 1920);
    EXPECT_EQ(corner.y, 0);

    const Point remote = frontend->MapGlobalToRemote({at.x() + 480, at.y() + 270});
    EXPECT_EQ(remote.x, 2880);
    EXPECT_EQ(remote.y, 540);
    const Point global = frontend->MapRemoteToGlobal({2880, 540});
    const QPoint origin = window->mapToGlobal(at);
    EXPECT_EQ(global.x, origin.x() + 480);
    EXPECT_EQ(global.y, origin.y() + 270);

    // Halves round away from zero: one view pixel is two sharer pixels.
    const Point half = frontend->MapRemoteToGlobal({1920 + 3, -3});
    EXPECT_EQ(half.x, origin.x() + 2);  // 1.5
    EXPECT_EQ(half.y, origin.y() - 2);  // -1.5
    const Point back = frontend->MapToGlobal(frontend->MapFromGlobal({origin.x() + 17, origin.y() + 9}));
    EXPECT_EQ(back.x, origin.x() + 17);
    EXPECT_EQ(back.y, origin.y() + 9);
    EXPECT_EQ(frontend->MapFromGlobal({origin.x() + 17, origin.y() + 9}).x, 17);
}

TEST(Frontend, RemotePointerTakesShapeAndPlace) {
    auto frontend = std::make_shared<RDCClientFrontend>(5, nullptr);
    frontend->OnMonitorChanged(Screen(5, 800, 600, 100, 0));
    auto* window = static_cast<RDCWindow*>(frontend->GetView());
    ASSERT_TRUE(ShowFitted(window, QSize(800, 600)));

    OffGuiThread([&] {
        frontend->OnMouseImageChanged(Solid(0, 0, 16, 24, 0xFFFF0000), 3, 4);
        frontend->OnMousePositionChanged(300, 200);
    });
    EXPECT_TRUE(SpinUntil([&] { return window->PointerPosition() != QPoint(-1, -1); }));
    const QCursor cursor = window->cursor();
    EXPECT_EQ(cursor.hotSpot(), QPoint(3, 4));
    EXPECT_EQ(cursor.pixmap().size(), QSize(16, 24));
    EXPECT_EQ(cursor.pixmap().toImage().pixel(5, 5), 0xFFFF0000);
    const Point global = frontend->MapRemoteToGlobal({300, 200});
    EXPECT_EQ(window->PointerPosition(), QPoint(global.x - 3, global.y - 4));
}

// A GUI thread that stalls longer than the session waits for a new monitor's window (a busy
// machine): the monitor is reported with its window once that is made, never as one without.
TEST(Frontend, WindowMadeAfterTheGuiThreadStalledIsReportedWithItsMonitor) {
    ViewedSession viewed;
    viewed.Connect();
    viewed.sharer.Send(corvane::rdc::protocol::MonitorsMessage::Build({Screen(1, 800, 600, 1440, 0)}));
    // No event is handled meanwhile: the session's wait for the window runs out.
    const auto stalled =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(2 * RDCClientFrontend::kMonitorWaitMs);
    while (viewed.Reports().empty() && std::chrono::steady_clock::now() < stalled)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(SpinUntil(
        [&] {
            for (const auto& r : viewed.Reports())
                if (r.monitor == 1 && r.view)
                    return true;
            return false;
        },
        60000));
    // Reported as the monitors message described it, as a window made at once is.
    for (const auto& r : viewed.Reports()) {
        EXPECT_NE(r.view, nullptr) << "monitor " << r.monitor << " reported without its window";
        EXPECT_EQ((std::vector<int>{r.x, r.y, r.width, r.height}), (std::vector<int>{1440, 0, 800, 600}));
    }
}

// The console adopts a view as a child of its own widgets, which delete it with them; the session
// may still have pictures, failures (greying) and pointer updates on their way to the GUI thread
// then, and keeps sending more. None of them may reach the deleted window.
TEST(Frontend, WindowDeletedByItsAdopterIsLetGoWhileWorkIsPosted) {
    auto frontend = std::make_shared<RDCClientFrontend>(6, nullptr);
    frontend->OnMonitorChanged(Screen(6, 640, 480));
    auto* window = static_cast<RDCWindow*>(frontend->GetView());
    ASSERT_NE(window, nullptr);
    auto adopter = std::make_unique<QWidget>();
    window->setParent(adopter.get());
    window->setGeometry(0, 0, 320, 240);
    window->show();
    adopter->resize(320, 240);
    adopter->show();
    ASSERT_TRUE(SpinUntil([&] { return window->isVisible() && adopter->windowHandle()->isExposed(); }));

    // Posted from a session thread, none handled yet (the GUI thread runs no event meanwhile).
    std::atomic<bool> handled{false};
    std::thread([&] {
        frontend->OnFrameChanged(Solid(0, 0, 640, 480, 0x00112233));
        frontend->OnCaptureFailed(110);
        frontend->OnMouseImageChanged(Solid(0, 0, 16, 16, 0xFFFF0000), 2, 2);
        frontend->OnMousePositionChanged(30, 40);
        frontend->OnFrameChanged(Solid(0, 0, 4, 4, 0x00445566));
        frontend->OnCaptureFailed(111);
        frontend->HideWindow();
        RDCClientFrontend::RunOnObjectThread([&] { handled = true; });
    }).join();

    // Meanwhile a decoder thread keeps drawing and asking, as the window goes.
    std::atomic<bool> stop{false};
    std::atomic<int> rounds{0};
    std::thread decoder([&] {
        RDCRect view, visible;
        while (!stop) {
            frontend->OnFrameChanged(Solid(8, 8, 4, 4, 0x00778899));
            frontend->IsReceivingFrames();
            frontend->IsKeyboardActive();
            frontend->MapGlobalToRemote({20, 20});
            frontend->MapRemoteToGlobal({20, 20});
            frontend->MapFromGlobal({20, 20});
            frontend->MapToGlobal({20, 20});
            frontend->GetVisibleRect(view, visible);
            ++rounds;
        }
    });
    EXPECT_TRUE(SpinUntil([&] { return rounds.load() > 10; }));
    adopter.reset();
    EXPECT_TRUE(SpinUntil([&] { return handled.load(); }));
    const int after = rounds.load();
    EXPECT_TRUE(SpinUntil([&] { return rounds.load() > after + 10; }));
    stop = true;
    decoder.join();

    // The frontend has no window any more, and behaves as one without.
    EXPECT_EQ(frontend->GetView(), nullptr);
    EXPECT_FALSE(frontend->IsReceivingFrames());
    const Point none = frontend->MapGlobalToRemote({10, 10});
    EXPECT_EQ((std::vector<int>{none.x, none.y}), (std::vector<int>{-1, -1}));
    RDCRect view{7, 7, 7, 7}, visible{7, 7, 7, 7};
    EXPECT_FALSE(frontend->GetVisibleRect(view, visible));
    OffGuiThread([&] {
        frontend->OnFrameChanged(Solid(0, 0, 4, 4, 0x00445566));
        frontend->OnCaptureFailed(112);
        frontend->CloseWindow();
    });
    SpinFor(50);
    EXPECT_FALSE(frontend->IsReceivingFrames());
    frontend.reset();
}

// The session ends after the console deleted its views (the console closes while pictures
// come): the greying and the closing it sends to its views find no window.
TEST(Frontend, SessionEndingAfterItsViewsWereDeletedTouchesNoWindow) {
    ViewedSession viewed;
    viewed.Connect();
    const auto views = viewed.Announce({Screen(1, 800, 600), Screen(2, 640, 480, 800, 0)});
    ASSERT_EQ(views.size(), 2u);
    auto adopter = std::make_unique<QWidget>();
    for (void* view : views) {
        ASSERT_NE(view, nullptr);
        static_cast<RDCWindow*>(view)->setParent(adopter.get());
    }
    adopter.reset();

    // Ended from a thread that is not the GUI thread, as the hub link's end ends it.
    std::thread([&] { viewed.session->Terminate(); }).join();
    EXPECT_TRUE(SpinUntil([&] { return viewed.session.use_count() == 1; }));
    SpinFor(50);
    EXPECT_EQ(viewed.session->GetState(), RDCClientBackend::State::Stopped);
}

TEST(Frontend, ClosingReportsOnceAndForwardsNothingAfterwards) {
    ViewedSession viewed;
    viewed.Connect();
    const auto views = viewed.Announce({Screen(1, 800, 600), Screen(2, 640, 480, 800, 0)});
    ASSERT_EQ(views.size(), 2u);
    auto* window = static_cast<RDCWindow*>(views[0]);
    ASSERT_NE(window, nullptr);
    // Each new window asks for a complete picture of its monitor.
    std::vector<std::string> requests = {rdctest::Hex(viewed.Receive(16)), rdctest::Hex(viewed.Receive(16))};
    std::sort(requests.begin(), requests.end());
    EXPECT_EQ(requests, (std::vector<std::string>{"03 00 00 00 01 00 00 00 00 00 00 00 20 03 58 02",
                                                  "03 00 00 00 02 00 00 00 00 00 00 00 80 02 E0 01"}));

    window->show();
    ASSERT_TRUE(SpinUntil([&] { return window->isVisible(); }));
    const QPointer<RDCWindow> closing(window);
    window->close();
    auto closedReports = [&] {
        int n = 0;
        for (const auto& r : viewed.Reports())
            n += r.monitor == 1 && r.view == nullptr;
        return n;
    };
    EXPECT_EQ(closedReports(), 1);
    window->close();

    // A closed window forwards no input, while it still exists.
    testing::internal::CaptureStdout();
    QEvent enter(QEvent::Enter);
    QCoreApplication::sendEvent(window, &enter);
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(10, 10), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QCoreApplication::sendEvent(window, &press);
    // Then it goes, with its picture: nothing keeps a closed view.
    EXPECT_TRUE(SpinUntil([&] { return closing.isNull(); }));
    window = nullptr;
    SpinFor(150);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(closedReports(), 1);
    EXPECT_EQ(viewed.disconnects.load(), 0);  // the other monitor is still viewed
    EXPECT_TRUE(viewed.sharer.Quiet(20));

    // The last window's close ends the session on a thread of its own.
    static_cast<RDCWindow*>(views[1])->close();
    EXPECT_TRUE(SpinUntil([&] { return viewed.disconnects.load() == 1; }));
}

}  // namespace
}  // namespace rdcgui
