#include <gtest/gtest.h>

#include <QMouseEvent>
#include <QPointer>
#include <QScrollArea>
#include <QTest>

#include <cmath>
#include <memory>
#include <string>

#include "rdc/RDCClientFrontend.h"
#include "rdc/RDCWindow.h"
#include "tests/rdc_gui/GuiSupport.h"

namespace rdcgui {
namespace {

std::string PointerLine(int x, int y, unsigned mask) {
    char line[64];
    std::snprintf(line, sizeof(line), "SendMouseEvent(%d, %d, 0x%02x) failed", x, y, mask);
    return line;
}

std::string KeyUpLine(unsigned usage) {
    return "SendKeyboardEvent(" + std::to_string(usage) + ", false) failed";
}

const std::vector<std::string> kLeaveLines = {
    PointerLine(-1, -1, 0), PointerLine(-1, -1, 0), PointerLine(-1, -1, 0), KeyUpLine(224),
    KeyUpLine(228),         KeyUpLine(226),         KeyUpLine(230),         KeyUpLine(225),
    KeyUpLine(229),         KeyUpLine(227),         KeyUpLine(231),
};

// A shown window of a 1920x1080 monitor at (1920, 0) whose frontend has no session: every send
// fails and prints its line, which the recorder keeps.
class WindowInputTest : public ::testing::Test {
protected:
    void SetUp() override {
        frontend->OnMonitorChanged(Screen(1, 1920, 1080, 1920, 0));
        window = static_cast<RDCWindow*>(frontend->GetView());
        ASSERT_NE(window, nullptr);
        // The X pointer stays outside: the tests enter and leave on their own.
        ASSERT_EQ(RunOnDisplay({"xdotool", "mousemove", "1900", "1060"}), 0);
        ASSERT_TRUE(ShowFitted(window, QSize(1280, 720)));
    }
    void TearDown() override { frontend->CloseWindow(); }

    void Send(QEvent::Type type, QPoint at, Qt::MouseButton button, Qt::MouseButtons held) {
        QMouseEvent event(type, at, window->mapToGlobal(at), button, held, Qt::NoModifier);
        QCoreApplication::sendEvent(window, &event);
    }
    void SendPlain(QEvent::Type type) {
        QEvent event(type);
        QCoreApplication::sendEvent(window, &event);
    }
    // Where a window point is on the sharer's desktop.
    QPoint Remote(QPoint at) {
        const auto p = frontend->MapGlobalToRemote({at.x(), at.y()});
        return QPoint(p.x, p.y);
    }
    QPoint Inside(int dx, int dy) { return window->RenderOrigin() + QPoint(dx, dy); }

    std::shared_ptr<RDCClientFrontend> frontend = std::make_shared<RDCClientFrontend>(1, nullptr);
    RDCWindow* window = nullptr;
    StdoutRecorder out;
};

TEST_F(WindowInputTest, PointerEventsOfOneBatchLeaveMoveFirst) {
    SendPlain(QEvent::Enter);
    const QPoint a = Inside(100, 80), b = Inside(400, 300), c = Inside(401, 302);
    Send(QEvent::MouseButtonPress, a, Qt::LeftButton, Qt::LeftButton);
    Send(QEvent::MouseMove, b, Qt::NoButton, Qt::LeftButton);
    Send(QEvent::MouseMove, c, Qt::NoButton, Qt::LeftButton);
    Send(QEvent::MouseButtonRelease, c, Qt::LeftButton, Qt::NoButton);
    EXPECT_TRUE(out.Lines().empty());  // nothing before the batch ends
    const QPoint remote = Remote(c);
    EXPECT_EQ(out.WaitForLines(3),
              (std::vector<std::string>{PointerLine(remote.x(), remote.y(), 0), PointerLine(-1, -1, 0x1),
                                        PointerLine(-1, -1, 0)}));
    EXPECT_EQ(frontend->Buttons, 0);
    EXPECT_GT(remote.x(), 1920);  // on the sharer's desktop, right of its first monitor
}

TEST_F(WindowInputTest, ButtonEventsQueueInOrder) {
    struct Case {
        const char* name;
        std::vector<std::pair<QEvent::Type, Qt::MouseButton>> events;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"right double click",
         {{QEvent::MouseButtonDblClick, Qt::RightButton}},
         {PointerLine(-1, -1, 0x4), PointerLine(-1, -1, 0), PointerLine(-1, -1, 0x4), PointerLine(-1, -1, 0),
          PointerLine(-1, -1, 0x8004)}},
        {"middle press, left press, both released",
         {{QEvent::MouseButtonPress, Qt::MiddleButton},
          {QEvent::MouseButtonPress, Qt::LeftButton},
          {QEvent::MouseButtonRelease, Qt::MiddleButton},
          {QEvent::MouseButtonRelease, Qt::LeftButton}},
         {PointerLine(-1, -1, 0x2), PointerLine(-1, -1, 0x3), PointerLine(-1, -1, 0x1),
          PointerLine(-1, -1, 0)}},
        {"other buttons are ignored",
         {{QEvent::MouseButtonPress, Qt::BackButton}, {QEvent::MouseButtonPress, Qt::RightButton}},
         {PointerLine(-1, -1, 0x4)}},
    };
    SendPlain(QEvent::Enter);
    size_t seen = 0;
    for (const auto& c : cases) {
        for (const auto& e : c.events)
            Send(e.first, Inside(10, 10), e.second, Qt::NoButton);
        const auto lines = out.WaitForLines(seen + c.lines.size());
        EXPECT_EQ(std::vector<std::string>(lines.begin() + std::min(seen, lines.size()), lines.end()),
                  c.lines)
            << c.name;
        seen = lines.size();
    }
}

TEST_F(WindowInputTest, ButtonsAndWheelNeedThePointerInside) {
    Send(QEvent::MouseButtonPress, Inside(10, 10), Qt::LeftButton, Qt::LeftButton);
    QWheelEvent wheel(QPointF(Inside(10, 10)), QPointF(window->mapToGlobal(Inside(10, 10))), QPoint(),
                      QPoint(0, 120), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(window, &wheel);
    SpinFor(2 * RDCWindow::kFlushDelayMs + 20);
    EXPECT_TRUE(out.Lines().empty());
    EXPECT_FALSE(frontend->IsKeyboardActive());

    SendPlain(QEvent::Enter);
    EXPECT_TRUE(frontend->IsKeyboardActive());
    QCoreApplication::sendEvent(window, &wheel);
    QWheelEvent sideways(QPointF(Inside(10, 10)), QPointF(window->mapToGlobal(Inside(10, 10))), QPoint(),
                         QPoint(-240, 0), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(window, &sideways);
    EXPECT_EQ(out.Lines(),
              (std::vector<std::string>{"SendMouseEvent(120) failed", "SendMouseEvent(-240) failed"}));
}

TEST_F(WindowInputTest, LeavingReleasesButtonsAndModifiersUnlessThePointerReturns) {
    SendPlain(QEvent::Enter);
    SendPlain(QEvent::Leave);
    EXPECT_FALSE(frontend->IsKeyboardActive());
    SendPlain(QEvent::Enter);  // back within 100 ms: the leave's timer is gone
    SpinFor(2 * RDCWindow::kReleaseAllDelayMs + 50);
    EXPECT_TRUE(out.Lines().empty());

    SendPlain(QEvent::Leave);
    EXPECT_EQ(out.WaitForLines(kLeaveLines.size()), kLeaveLines);
}

// A window holds the keyboard only while the pointer is over it. Hidden, re-parented, left
// through its top-level window (its own leave missed), out of an active window, closed or
// deleted, it lets go of the keyboard and the sharer learns that no button or modifier is held:
// after the leave's 100 ms, or at once when the window goes.
TEST(WindowInputEnds, EveryWayOutLetsGoOfTheKeyboard) {
    enum class Way { kHidden, kReparented, kTopLevelLeft, kDeactivated, kClosed, kDeleted };
    const struct {
        const char* name;
        Way way;
        bool atOnce;  // the release-all goes at once rather than after 100 ms
    } cases[] = {
        {"hidden", Way::kHidden, false},
        {"re-parented", Way::kReparented, false},
        {"the top-level window left", Way::kTopLevelLeft, false},
        {"its window deactivated", Way::kDeactivated, false},
        {"closed", Way::kClosed, true},
        {"deleted", Way::kDeleted, true},
    };
    ASSERT_EQ(RunOnDisplay({"xdotool", "mousemove", "1900", "1060"}), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StdoutRecorder out;
        auto frontend = std::make_shared<RDCClientFrontend>(1, nullptr);
        frontend->OnMonitorChanged(Screen(1, 1920, 1080, 1920, 0));
        QPointer<RDCWindow> window = static_cast<RDCWindow*>(frontend->GetView());
        ASSERT_NE(window, nullptr);
        // Embedded in a top-level window of its own, as the console's main window holds it.
        std::unique_ptr<QWidget> top;
        if (c.way == Way::kTopLevelLeft) {
            top = std::make_unique<QWidget>();
            top->setGeometry(0, 0, 900, 700);
            window->setParent(top.get());
            window->resize(640, 360);
            top->show();
            ASSERT_TRUE(SpinUntil([&] {
                return window->isVisible() && top->windowHandle() && top->windowHandle()->isExposed();
            }));
        } else {
            ASSERT_TRUE(ShowFitted(window, QSize(640, 360)));
        }
        QEvent enter(QEvent::Enter);
        QCoreApplication::sendEvent(window, &enter);
        ASSERT_TRUE(window->IsInputActive());
        ASSERT_EQ(QWidget::keyboardGrabber(), window.data());

        QWidget holder;
        switch (c.way) {
            case Way::kHidden:
                window->hide();
                break;
            case Way::kReparented:
                window->setParent(&holder);
                break;
            case Way::kTopLevelLeft: {
                QEvent leave(QEvent::Leave);
                QCoreApplication::sendEvent(top.get(), &leave);
                break;
            }
            case Way::kDeactivated: {
                QEvent deactivate(QEvent::WindowDeactivate);
                QCoreApplication::sendEvent(window, &deactivate);
                break;
            }
            case Way::kClosed:
                window->close();
                break;
            case Way::kDeleted:
                delete window.data();
                break;
        }
        EXPECT_EQ(QWidget::keyboardGrabber(), nullptr);
        if (window) {
            EXPECT_FALSE(window->IsInputActive());
        }
        if (c.atOnce) {
            EXPECT_EQ(out.Lines(), kLeaveLines);
        } else {
            EXPECT_EQ(out.WaitForLines(kLeaveLines.size()), kLeaveLines);
        }
        if (window && window->parentWidget() == &holder)
            window->setParent(nullptr);
        frontend->CloseWindow();
    }
}

// Qt may miss a window's leave when the pointer goes on to another window whose enter it tells
// (after the page holding them was rebuilt): the other window takes the keyboard, and the first,
// entered again, takes it back rather than counting itself as holding it already.
TEST(WindowInputEnds, AWindowEnteredAgainAfterAMissedLeaveTakesTheKeyboardBack) {
    ASSERT_EQ(RunOnDisplay({"xdotool", "mousemove", "1900", "1060"}), 0);
    auto first = std::make_shared<RDCClientFrontend>(1, nullptr), second = std::make_shared<RDCClientFrontend>(2, nullptr);
    first->OnMonitorChanged(Screen(1, 1920, 1080));
    second->OnMonitorChanged(Screen(2, 1920, 1080, 1920, 0));
    auto* a = static_cast<RDCWindow*>(first->GetView());
    auto* b = static_cast<RDCWindow*>(second->GetView());
    ASSERT_TRUE(ShowFitted(a, QSize(640, 360)));
    ASSERT_TRUE(ShowFitted(b, QSize(640, 360)));
    const auto send = [](QWidget* to, QEvent::Type type) {
        QEvent event(type);
        QCoreApplication::sendEvent(to, &event);
    };
    send(a, QEvent::Enter);
    ASSERT_EQ(QWidget::keyboardGrabber(), a);
    send(b, QEvent::Enter);  // the leave of the first went missing
    EXPECT_EQ(QWidget::keyboardGrabber(), b);
    send(b, QEvent::Leave);
    send(a, QEvent::Enter);
    EXPECT_TRUE(a->IsInputActive());
    EXPECT_EQ(QWidget::keyboardGrabber(), a);
    send(a, QEvent::Leave);
    EXPECT_EQ(QWidget::keyboardGrabber(), nullptr);
    first->CloseWindow();
    second->CloseWindow();
}

TEST_F(WindowInputTest, EnteringWithAButtonHeldPressesIt) {
    // The right button went down over another window and stays down.
    QWidget elsewhere;
    elsewhere.setGeometry(1500, 800, 100, 100);
    elsewhere.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&elsewhere));
    QTest::mousePress(elsewhere.windowHandle(), Qt::RightButton, Qt::NoModifier, QPoint(5, 5));
    ASSERT_EQ(QGuiApplication::mouseButtons(), Qt::RightButton);
    SendPlain(QEvent::Enter);
    EXPECT_TRUE(out.Lines().empty());  // only after 100 ms
    EXPECT_EQ(out.WaitForLines(1), (std::vector<std::string>{PointerLine(-1, -1, 0x4)}));
    EXPECT_EQ(frontend->Buttons, 0x4);
    QTest::mouseRelease(elsewhere.windowHandle(), Qt::RightButton, Qt::NoModifier, QPoint(5, 5));
}

// Real input through the X server: xdotool moves, clicks, turns the wheel and types over a
// window whose session sends to a scripted sharer.
TEST(WindowRealInput, XServerInputReachesTheSharer) {
    ViewedSession viewed;
    viewed.Connect();
    const auto views = viewed.Announce({Screen(1, 800, 600)});
    ASSERT_EQ(views.size(), 1u);
    auto* window = static_cast<RDCWindow*>(views[0]);
    ASSERT_EQ(viewed.Receive(16).size(), 16u);  // the window's first picture request
    RDCRenderWidget* render = window->RenderWidget();
    ASSERT_TRUE(ShowFitted(window, QSize(800, 600)));
    ASSERT_TRUE(SpinUntil([&] { return window->mapToGlobal(QPoint(0, 0)) == QPoint(0, 0); }));
    ASSERT_EQ(RunOnDisplay({"xdotool", "mousemove", "1500", "900"}), 0);

    // Qt drops a move to where it saw the pointer last (the previous run of this test may have
    // left it there): the pointer enters, then moves on twice, one step at a time.
    const auto moveTo = [&](int windowX, int windowY) {
        const QPoint origin = render->mapTo(window, QPoint(0, 0));
        const int x = static_cast<int>(std::round(800.0 / render->width() * (windowX - origin.x())));
        const int y = static_cast<int>(std::round(600.0 / render->height() * (windowY - origin.y())));
        char move[64];
        std::snprintf(move, sizeof(move), "05 00 00 00 %02X %02X %02X %02X", x & 0xFF, x >> 8, y & 0xFF,
                      y >> 8);
        return std::string(move);
    };
    ASSERT_EQ(RunOnDisplay({"xdotool", "mousemove", "200", "150"}), 0);
    ASSERT_TRUE(SpinUntil([&] { return window->IsInputActive(); }));
    ASSERT_EQ(RunOnDisplay({"xdotool", "mousemove", "201", "151"}), 0);
    std::string move = rdctest::Hex(viewed.Receive(8));
    if (move == moveTo(200, 150))
        move = rdctest::Hex(viewed.Receive(8));
    EXPECT_EQ(move, moveTo(201, 151));
    ASSERT_EQ(RunOnDisplay({"xdotool", "mousemove", "202", "152"}), 0);
    EXPECT_EQ(rdctest::Hex(viewed.Receive(8)), moveTo(202, 152));

    // The left button held while the wheel turns one notch up.
    ASSERT_EQ(RunOnDisplay({"xdotool", "mousedown", "1"}), 0);
    EXPECT_EQ(rdctest::Hex(viewed.Receive(8)), "05 00 01 00 FF FF FF FF");
    ASSERT_EQ(RunOnDisplay({"xdotool", "click", "4"}), 0);
    // The enter's button check (100 ms after the enter) may find the left button down and
    // press it once more.
    std::string wheel = rdctest::Hex(viewed.Receive(8));
    if (wheel == "05 00 01 00 FF FF FF FF")
        wheel = rdctest::Hex(viewed.Receive(8));
    EXPECT_EQ(wheel, "05 00 09 00 FF FF 78 00");
    ASSERT_EQ(RunOnDisplay({"xdotool", "mouseup", "1"}), 0);
    EXPECT_EQ(rdctest::Hex(viewed.Receive(8)), "05 00 00 00 FF FF FF FF");

    // A key by its X keycode: "a" is usage 0x04.
    ASSERT_EQ(RunOnDisplay({"xdotool", "key", "a"}), 0);
    EXPECT_EQ(rdctest::Hex(viewed.Receive(16)), "04 01 00 00 04 00 00 00 04 00 00 00 04 00 00 00");

    // Leaving: three releases and the eight modifier key-ups.
    ASSERT_EQ(RunOnDisplay({"xdotool", "mousemove", "1500", "900"}), 0);
    std::string leave = "05 00 00 00 FF FF FF FF 05 00 00 00 FF FF FF FF 05 00 00 00 FF FF FF FF";
    for (const int usage : {0xE0, 0xE4, 0xE2, 0xE6, 0xE1, 0xE5, 0xE3, 0xE7}) {
        char key[32];
        std::snprintf(key, sizeof(key), " 04 00 00 00 %02X 00 00 00", usage);
        leave += key;
    }
    EXPECT_EQ(rdctest::Hex(viewed.Receive(24 + 64)), leave);
}

}  // namespace
}  // namespace rdcgui
