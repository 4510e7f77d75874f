// The engine's viewer windows in the main window under a real X server and window manager:
// handed over by the window's listener from a worker thread, fed pictures through their
// frontends, laid out by arrangement, scaled and overlaid with errors; the toolbar's monitor
// menu chosen with a real click. A picture of the screen per arrangement is kept beside the
// program's other files.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLayout>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTimer>
#include <QWidgetAction>
#include <QWindow>

#include <cstdlib>
#include <memory>
#include <thread>

#include "desktop/ScreenCapture.h"
#include "rdc/RDCClientBackend.h"
#include "rdc/RDCClientFrontend.h"
#include "rdc/RDCMessages.h"
#include "rdc/RDCWindow.h"
#include "tests/gui/GuiTestEnv.h"
#include "tests/gui/NodeTable.h"
#include "tests/gui/WindowFixture.h"
#include "tests/gui/XDesktopEnv.h"
#include "tests/rdc/SessionSupport.h"

namespace {

// Counts the key presses a widget receives.
class KeyCounter : public QObject {
public:
    int presses = 0;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::KeyPress)
            ++presses;
        return QObject::eventFilter(watched, event);
    }
};

}  // namespace

// Last: its macros (None, Bool, Status, KeyPress) clash with names in the headers and code above.
#include <X11/Xlib.h>

namespace {

// Mesa's software renderer for the viewer windows' OpenGL widgets; set before the application
// object is made.
struct SoftwareGl {
    SoftwareGl() {
        setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
        setenv("QT_XCB_GL_INTEGRATION", "xcb_glx", 1);
    }
} softwareGl;

const QRgb kRed = 0xFFFF0000, kBlue = 0xFF0000FF;

// A picture of one colour (pixels as blue, green, red, unused).
corvane::rdc::utils::Image Solid(int width, int height, uint32_t pixel) {
    auto pixels = std::make_shared<std::vector<uint32_t>>(static_cast<size_t>(width) * height, pixel);
    corvane::rdc::utils::Image image;
    image.Width = width;
    image.Height = height;
    image.Pixels = std::shared_ptr<const uint8_t>(pixels, reinterpret_cast<const uint8_t*>(pixels->data()));
    image.Size = pixels->size() * 4;
    return image;
}

TQ::Screen_Capture::Monitor Screen(int id, int index, int width, int height) {
    TQ::Screen_Capture::Monitor monitor;
    monitor.Id = id;
    monitor.Index = index;
    monitor.Width = width;
    monitor.Height = height;
    return monitor;
}

class ViewsDesktopTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(desktop.ok()) << "Xvfb, openbox or dbus-daemon did not start";
        nodes.nodes["21"] = {"501", "Front desk", "Windows 11"};
        MainWindow::OpenSettings()->setValue("FirstRun", false);
        WindowCalls c = recorder.Calls();
        c.subscribe_views = [this](WindowCalls::MonitorListener l) {
            listener = std::move(l);
            return uint64_t(1);
        };
        c.node_info = [this](const std::string& nid, std::string& user, std::string& name, std::string& sys) {
            return nodes.GetNodeInfo(nid, user, name, sys);
        };
        window.reset(new MainWindow(c, nullptr));
        probe.reset(new MainWindowProbe(window.get()));
        probe->setClient("501");
        recorder.info.SetStatus("501", "ready");
        window->resize(1200, 760);
        window->show();
        ASSERT_TRUE(kstest::ProcessEventsUntil(
            [&] { return window->windowHandle() && window->windowHandle()->isExposed(); }, 20000));
    }
    void TearDown() override {
        Shot("end");
        frontends.clear();  // the engine closes its windows; the main window holds them to its end
        window.reset();
    }

    // A picture of the screen, kept as an artefact of the test.
    void Shot(const std::string& what) {
        const char* dir = std::getenv("KS_TEST_TMP");
        const auto* info = testing::UnitTest::GetInstance()->current_test_info();
        if (dir)
            desktop.Screenshot(std::string(dir) + "/" + info->test_suite_name() + "." + info->name() + "." +
                               what + ".png");
    }

    // A remote monitor as the engine brings it up: its window made, a picture drawn, and the
    // channel manager's report from a session thread.
    RDCWindow* Bring(int id, int index, int width, int height, uint32_t colour) {
        auto frontend = std::make_shared<RDCClientFrontend>(id, nullptr);
        frontends.push_back(frontend);
        const auto monitor = Screen(id, index, width, height);
        frontend->OnMonitorChanged(monitor);
        frontend->OnFrameChanged(Solid(width, height, colour));
        auto* view = static_cast<RDCWindow*>(frontend->GetView());
        Report(monitor, view, 0);
        return view;
    }
    // The channel manager's report, from a session thread.
    void Report(const TQ::Screen_Capture::Monitor& monitor, RDCWindow* view, unsigned code) {
        std::atomic<bool> done{false};
        std::thread session([&] {
            listener("21", "g1", monitor, view, code);
            done = true;
        });
        EXPECT_TRUE(kstest::ProcessEventsUntil([&] { return done.load(); }));
        session.join();
    }

    // The colour the screen shows at the centre of w.
    static QRgb ScreenColour(QWidget* w) {
        const QPoint centre = w->mapToGlobal(w->rect().center());
        return QGuiApplication::primaryScreen()
            ->grabWindow(0, centre.x(), centre.y(), 1, 1)
            .toImage()
            .pixel(0, 0);
    }
    static bool ShowsColour(QWidget* w, QRgb colour) {
        return kstest::ProcessEventsUntil([&] { return w->isVisible() && ScreenColour(w) == colour; }, 60000);
    }

    kstest::XSession& desktop = kstest::TheDesktop();
    kstest::WindowSettingsReset reset;
    kstest::NodeTable nodes;
    kstest::CallRecorder recorder;
    WindowCalls::MonitorListener listener;
    std::vector<std::shared_ptr<RDCClientFrontend>> frontends;
    std::unique_ptr<MainWindow> window;
    std::unique_ptr<MainWindowProbe> probe;
};

TEST_F(ViewsDesktopTest, ViewerWindowsByArrangementWithScalingAndOverlays) {
    RDCWindow* first = Bring(7, 0, 800, 600, 0x00FF0000);
    ASSERT_EQ(probe->containers().size(), 1u);
    EXPECT_EQ(first->parentWidget(), probe->containers()[0]);
    EXPECT_FALSE(first->isWindow());
    EXPECT_TRUE(ShowsColour(first->RenderWidget(), kRed));
    Shot("single");

    // The second monitor comes up hidden in single view; side by side both show.
    RDCWindow* second = Bring(8, 1, 800, 600, 0x000000FF);
    EXPECT_FALSE(second->isVisible());
    window->SetArrangeMode(MainWindow::kSplitHorz);
    ASSERT_EQ(probe->containers().size(), 2u);
    EXPECT_TRUE(ShowsColour(first->RenderWidget(), kRed));
    EXPECT_TRUE(ShowsColour(second->RenderWidget(), kBlue));
    EXPECT_LT(first->mapToGlobal(QPoint()).x(), second->mapToGlobal(QPoint()).x());
    Shot("side-by-side");
    window->SetArrangeMode(MainWindow::kSplitVert);
    EXPECT_TRUE(ShowsColour(second->RenderWidget(), kBlue));
    EXPECT_LT(first->mapToGlobal(QPoint()).y(), second->mapToGlobal(QPoint()).y());
    Shot("stacked");

    // Scale modes reach the viewer windows: original size, then fit keeping the aspect ratio.
    window->SetScalingMode(0);
    EXPECT_TRUE(kstest::ProcessEventsUntil([&] { return first->RenderWidget()->size() == QSize(800, 600); }));
    EXPECT_EQ(first->ScaleMode(), 0);
    window->SetScalingMode(3);
    EXPECT_TRUE(kstest::ProcessEventsUntil([&] {
        const QSize viewport = first->ScrollArea()->viewport()->size();
        const QSize render = first->RenderWidget()->size();
        return render.width() <= viewport.width() && render.height() <= viewport.height() &&
               (render.width() == viewport.width() || render.height() == viewport.height());
    }));
    EXPECT_EQ(second->ScaleMode(), 3);

    // A capture failure: the picture greys and the error lies over it; a new picture clears it.
    frontends[0]->OnCaptureFailed(110);
    ASSERT_TRUE(
        kstest::ProcessEventsUntil([&] { return first->CaptureFailure() == 110u && !first->IsReceiving(); }));
    Report(Screen(7, 0, 800, 600), first, 110);
    const auto overlayOf = [&](QWidget* view) -> QWidget* {
        for (CRemoteDesktopWidget* container : probe->containers())
            if (container->View() == view)
                return container->Overlay();
        return nullptr;
    };
    ASSERT_NE(overlayOf(first), nullptr);
    EXPECT_TRUE(kstest::ProcessEventsUntil([&] { return overlayOf(first)->isVisible(); }));
    EXPECT_EQ(overlayOf(second), nullptr);
    Shot("capture-timeout");
    frontends[0]->OnFrameChanged(Solid(800, 600, 0x00FF0000));
    Report(Screen(7, 0, 800, 600), first, 0);
    EXPECT_EQ(overlayOf(first), nullptr);
    EXPECT_TRUE(ShowsColour(first->RenderWidget(), kRed));
}

TEST_F(ViewsDesktopTest, ClickOnAMonitorMenuRowSwitchesTheMonitor) {
    RDCWindow* first = Bring(7, 0, 640, 480, 0x00FF0000);
    RDCWindow* second = Bring(8, 1, 640, 480, 0x000000FF);
    ASSERT_EQ(probe->selectedMonitors(), std::set<uint32_t>{7});
    auto* dropdown = qobject_cast<QPushButton*>(probe->monitorArea()->widget(0));
    ASSERT_NE(dropdown, nullptr);
    QMenu* menu = dropdown->menu();
    ASSERT_EQ(menu->actions().size(), 2);
    menu->popup(window->mapToGlobal(QPoint(200, 100)));
    QWidget* row = qobject_cast<QWidgetAction*>(menu->actions().at(1))->defaultWidget();
    ASSERT_TRUE(kstest::ProcessEventsUntil([&] {
        return menu->isVisible() && row->isVisible() && menu->windowHandle() &&
               menu->windowHandle()->isExposed();
    }));
    Shot("menu");
    const QPoint centre = row->mapToGlobal(row->rect().center());
    ASSERT_EQ(desktop.Click(centre.x(), centre.y()), 0);

    EXPECT_TRUE(
        kstest::ProcessEventsUntil([&] { return probe->selectedMonitors() == std::set<uint32_t>{8}; }));
    EXPECT_TRUE(ShowsColour(second->RenderWidget(), kBlue));
    EXPECT_FALSE(first->isVisible());
}

// Whether an X client other than the window's gets the keyboard: a grab of the root window on a
// connection of the test's own.
bool AnotherClientGetsTheKeyboard() {
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return false;
    const int result =
        XGrabKeyboard(display, DefaultRootWindow(display), False, GrabModeAsync, GrabModeAsync, CurrentTime);
    if (result == GrabSuccess)
        XUngrabKeyboard(display, CurrentTime);
    XCloseDisplay(display);
    return result == GrabSuccess;
}

// The views are rebuilt (the arrangement chosen again) while the pointer moves on, the window
// handling the rebuild before the pointer's events, as a busy console does. Afterwards the view
// under the pointer holds the keyboard and no other does; with the pointer outside the window no
// view holds it, and another client gets the keyboard.
TEST_F(ViewsDesktopTest, AfterARebuildOnlyTheViewUnderThePointerHoldsTheKeyboard) {
    RDCWindow* first = Bring(7, 0, 640, 480, 0x00FF0000);
    RDCWindow* second = Bring(8, 1, 640, 480, 0x000000FF);
    window->SetArrangeMode(MainWindow::kSplitVert);
    ASSERT_TRUE(ShowsColour(first->RenderWidget(), kRed));
    ASSERT_TRUE(ShowsColour(second->RenderWidget(), kBlue));
    const auto centre = [](QWidget* w) { return w->mapToGlobal(w->rect().center()); };
    const QPoint outside(1590, 990);
    ASSERT_FALSE(window->frameGeometry().contains(outside));
    const auto moveTo = [&](QPoint p) {
        return desktop.Run({"xdotool", "mousemove", std::to_string(p.x()), std::to_string(p.y())});
    };
    const struct {
        const char* name;
        RDCWindow* under;  // the view under the pointer after the move; none: outside the window
    } cases[] = {
        {"the pointer left the window", nullptr},
        {"the pointer went onto the other view", second},
        {"the pointer stayed on the view", first},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(moveTo(outside), 0);
        ASSERT_EQ(moveTo(centre(first)), 0);
        ASSERT_TRUE(kstest::ProcessEventsUntil(
            [&] { return first->IsInputActive() && QWidget::keyboardGrabber() == first; }));
        if (c.under != first) {
            ASSERT_EQ(moveTo(c.under ? centre(c.under) : outside), 0);
        }
        window->SetArrangeMode(MainWindow::kSplitVert);
        EXPECT_TRUE(kstest::ProcessEventsUntil([&] {
            return first->IsInputActive() == (c.under == first) && second->IsInputActive() == (c.under == second) &&
                   QWidget::keyboardGrabber() == c.under && (c.under || AnotherClientGetsTheKeyboard());
        }))
            << "first " << first->IsInputActive() << ", second " << second->IsInputActive();
    }
}

// The pointer rests while another application's window is activated (by the window manager, as
// a desktop shortcut or a notification does): the view lets go and the letters typed go to that
// window. The console is then activated again without the pointer moving, by the window manager
// or by a click where the pointer rests: a view under the pointer takes the keyboard back and
// receives the keys typed, while a pointer resting beside the view leaves the keyboard free.
TEST_F(ViewsDesktopTest, AViewUnderTheRestingPointerTakesTheKeyboardBackWhenItsWindowIsActivatedAgain) {
    RDCWindow* view = Bring(7, 0, 640, 480, 0x00FF0000);
    ASSERT_TRUE(ShowsColour(view->RenderWidget(), kRed));
    KeyCounter keys;
    view->installEventFilter(&keys);
    QLineEdit other;
    other.setWindowTitle("another application");
    other.setGeometry(1250, 850, 300, 60);
    other.show();
    ASSERT_TRUE(kstest::ProcessEventsUntil(
        [&] { return other.windowHandle() && other.windowHandle()->isExposed(); }));
    const auto id = [](QWidget* w) { return std::to_string(w->winId()); };
    const auto moveTo = [&](QPoint p) {
        return desktop.Run({"xdotool", "mousemove", "--sync", std::to_string(p.x()), std::to_string(p.y())});
    };
    const auto activate = [&](QWidget* w) {
        return desktop.Run({"xdotool", "windowactivate", "--sync", id(w)});
    };
    const QPoint onView = view->mapToGlobal(view->rect().center());
    // A place of the window beside the view (the toolbar, say).
    const QRect viewArea(view->mapToGlobal(QPoint()), view->size());
    QPoint beside;
    for (const QPoint p :
         {QPoint(20, 20), QPoint(window->width() - 20, 20), QPoint(20, window->height() - 20),
          QPoint(window->width() - 20, window->height() - 20)})
        if (!viewArea.adjusted(-5, -5, 5, 5).contains(window->mapToGlobal(p)))
            beside = window->mapToGlobal(p);
    ASSERT_FALSE(beside.isNull()) << "the view covers the window";
    const QPoint outside(1590, 990);
    for (const QPoint p : {onView, beside, outside})
        ASSERT_FALSE(other.frameGeometry().contains(p));
    ASSERT_FALSE(window->frameGeometry().contains(outside));

    enum class Again { kWindowManager, kClick };
    const struct {
        const char* name;
        QPoint rest;
        Again again;
    } cases[] = {
        {"activated by the window manager, the pointer on the view", onView, Again::kWindowManager},
        {"activated by a click on the view", onView, Again::kClick},
        {"activated by the window manager, the pointer beside the view", beside, Again::kWindowManager},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool overView = c.rest == onView;
        // The console active, the pointer coming to rest.
        ASSERT_EQ(activate(window.get()), 0);
        ASSERT_EQ(moveTo(outside), 0);
        ASSERT_EQ(moveTo(c.rest), 0);
        ASSERT_TRUE(kstest::ProcessEventsUntil([&] {
            return window->isActiveWindow() && view->IsInputActive() == overView &&
                   QWidget::keyboardGrabber() == (overView ? view : nullptr);
        }));

        // Another window activated: the view lets go, and the letters stay in that window.
        other.clear();
        ASSERT_EQ(activate(&other), 0);
        ASSERT_TRUE(kstest::ProcessEventsUntil([&] {
            return other.isActiveWindow() && !view->IsInputActive() &&
                   QWidget::keyboardGrabber() == nullptr && AnotherClientGetsTheKeyboard();
        })) << "other active "
            << other.isActiveWindow() << ", view input " << view->IsInputActive() << ", grabber "
            << QWidget::keyboardGrabber();
        const int before = keys.presses;
        ASSERT_EQ(desktop.Run({"xdotool", "type", "--delay", "20", "abc"}), 0);
        EXPECT_TRUE(kstest::ProcessEventsUntil([&] { return other.text() == "abc"; }))
            << other.text().toStdString();
        EXPECT_EQ(keys.presses, before);

        // The console activated again while the pointer rests.
        if (c.again == Again::kWindowManager)
            ASSERT_EQ(activate(window.get()), 0);
        else
            ASSERT_EQ(desktop.Run({"xdotool", "click", "1"}), 0);
        ASSERT_TRUE(kstest::ProcessEventsUntil([&] { return window->isActiveWindow(); }));
        if (overView) {
            EXPECT_TRUE(kstest::ProcessEventsUntil(
                [&] { return view->IsInputActive() && QWidget::keyboardGrabber() == view; }));
            EXPECT_FALSE(AnotherClientGetsTheKeyboard());
            ASSERT_EQ(desktop.Run({"xdotool", "key", "x"}), 0);
            EXPECT_TRUE(kstest::ProcessEventsUntil([&] { return keys.presses > before; }));
        } else {
            // Whatever the activation started on the event loop has run.
            bool ran = false;
            QTimer::singleShot(0, [&] { ran = true; });
            ASSERT_TRUE(kstest::ProcessEventsUntil([&] { return ran; }));
            EXPECT_FALSE(view->IsInputActive());
            EXPECT_EQ(QWidget::keyboardGrabber(), nullptr);
            EXPECT_TRUE(AnotherClientGetsTheKeyboard());
        }
        EXPECT_EQ(other.text(), "abc");
    }
    view->removeEventFilter(&keys);
}

}  // namespace

namespace {

using corvane::rdc::protocol::SessionConfigMessage;

std::vector<uint8_t> Bytes(const corvane::rdc::protocol::BufferPtr& message) {
    return std::vector<uint8_t>(message->begin(), message->end());
}

// A real viewing session of a scripted sharer behind the channel group the window is told of:
// the window's viewer options arrive as session-options messages.
TEST_F(ViewsDesktopTest, ViewerOptionsReachTheSharerOfANewGroup) {
    rdctest::ScriptedSharer sharer{"sharer"};
    auto session = std::make_shared<RDCClientBackend>();
    session->Launch(
        corvane::rdc::protocol::EncodingType::JPEG, 70, false, 10,
        [](const TQ::Screen_Capture::Monitor&, void*, unsigned) {}, [] {});
    session->AddTransport(sharer.MakeTransport(), 10);
    WindowCalls c = recorder.Calls();
    c.set_options = [session](const std::string& gid, uint32_t fps, uint32_t encoding, uint32_t quality,
                              uint32_t effects, uint32_t resolution, const std::set<uint32_t>* monitors) {
        return gid == "g1" && session->SetOptions(fps, encoding, quality, effects, resolution, monitors) ? 1
                                                                                                         : 0;
    };
    c.node_info = [this](const std::string& nid, std::string& user, std::string& name, std::string& sys) {
        return nodes.GetNodeInfo(nid, user, name, sys);
    };
    window.reset(new MainWindow(c, nullptr));
    probe.reset(new MainWindowProbe(window.get()));
    probe->setClient("501");

    // Chosen before the session: fast connection, visual effects off.
    window->SetFrameRateMode(0);
    window->SetDisableUIEffects(true);
    window->OnRemoteView("501", "21", 7, 0, 800, 600, "", std::make_shared<kstest::FakeView>(), 0);
    EXPECT_TRUE(sharer.Quiet(100));

    window->OnConnectResult("ok", "g1", "501", "21");
    const int same = SessionConfigMessage::kUnchanged;
    std::vector<uint8_t> expected;
    for (const auto& message : {
             SessionConfigMessage::Build(10, 5, same, same, same, same),
             SessionConfigMessage::Build(10, same, same, same, 1, same),
             SessionConfigMessage::Build(10, same, same, same, same, 0),
             SessionConfigMessage::Build(10, same, same, same, same, same, std::set<uint32_t>{7}),
         }) {
        const auto bytes = Bytes(message);
        expected.insert(expected.end(), bytes.begin(), bytes.end());
    }
    EXPECT_EQ(sharer.Receive(expected.size()), expected);
    session->Terminate();
}

}  // namespace
