// The main window and the quick-connect page under a real X server and window manager: window
// state, keys and clicks as the desktop delivers them, the X clipboard.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QUrl>
#include <QGuiApplication>
#include <QScreen>
#include <QWindow>

#include <cstdlib>
#include <memory>
#include <string>

#include "gui/QuickSessionWidget.h"
#include "gui/chat/WebPages.h"
#include "tests/gui/GuiTestEnv.h"
#include "tests/gui/WindowFixture.h"
#include "tests/gui/XDesktopEnv.h"

namespace {

constexpr char kClient[] = "C1";

class DesktopWindowTest : public ::testing::Test {
protected:
    // A failed assertion here skips the test body but not TearDown, which is why TearDown asks
    // desktop.ok() again.
    void SetUp() override { ASSERT_TRUE(desktop.ok()) << "Xvfb, openbox or dbus-daemon did not start"; }

    void TearDown() override {
        // A picture of the screen as the test left it, beside the program's other files.
        const char* dir = std::getenv("KS_TEST_TMP");
        const auto* info = testing::UnitTest::GetInstance()->current_test_info();
        // Taken while the window still exists; widgets local to a test body are already gone by
        // then. The name joins suite and test, as in DesktopWindowTest.CtrlQClosesTheWindow.png.
        if (dir && desktop.ok())
            desktop.Screenshot(std::string(dir) + "/" + info->test_suite_name() + "." + info->name() +
                               ".png");
        window.reset();
    }

    // Leaves the new window in the member window. With firstRun true the FirstRun setting is not
    // written, so the window meets its default; otherwise false is stored before the constructor
    // runs.
    std::unique_ptr<MainWindow> Make(bool firstRun) {
        if (!firstRun)
            MainWindow::OpenSettings()->setValue("FirstRun", false);
        // The new window is constructed before reset deletes an old one, so a test that makes two
        // in turn empties the member first.
        window.reset(new MainWindow(calls.Calls(), nullptr));
        MainWindowProbe(window.get()).setClient(kClient);
        MainWindow* raw = window.get();
        // Passes the client's change flags on as the window's own signal. The callback keeps a
        // bare pointer, so it may fire only while this window lives.
        calls.info.SetClientCallback(kClient, [raw](int flags) { emit raw->modelUpdate(flags); });
        return nullptr;
    }

    // Shows w and waits until the window manager has mapped and placed it.
    static bool ShowAndWait(QWidget* w) {
        w->show();
        // Being exposed is not enough: keys sent with desktop.Key name no window, so the window
        // must be active to receive them. windowHandle() is null until the native window exists.
        return kstest::ProcessEventsUntil(
            [w] { return w->windowHandle() && w->windowHandle()->isExposed() && w->isActiveWindow(); },
            20000);
    }

    // The window's _NET_WM_STATE holds every atom in atoms (the events keep being processed).
    bool WaitForState(QWidget* w, std::initializer_list<const char*> atoms) {
        return kstest::ProcessEventsUntil(
            [&] {
                // Asked for anew in each round. The atoms may come in any order and beside others,
                // since each is searched for in the whole text.
                const std::string state = desktop.WindowState(w->winId());
                for (const char* atom : atoms)
                    if (state.find(atom) == std::string::npos)
                        return false;
                return true;
            },
            20000);
    }

    void Click(QWidget* target) {
        // The click needs screen coordinates. They are in Qt's logical pixels, which match the X
        // server's at scale factor 1.
        const QPoint centre = target->mapToGlobal(target->rect().center());
        ASSERT_EQ(desktop.Click(centre.x(), centre.y()), 0);
    }

    kstest::XSession& desktop = kstest::TheDesktop();
    kstest::WindowSettingsReset reset_;
    kstest::QuietChat chat_;
    kstest::CallRecorder calls;
    std::unique_ptr<MainWindow> window;
};

TEST_F(DesktopWindowTest, FirstStartIsMaximisedByTheWindowManager) {
    Make(true);
    // Nothing here calls show(), so the state must come from what the window does by itself on a
    // first start.
    EXPECT_TRUE(WaitForState(window.get(), {"_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ"}))
        << desktop.WindowState(window->winId());
    EXPECT_EQ(window->normalGeometry().size(), QSize(1260, 775));
    EXPECT_TRUE(MainWindowProbe(window.get()).chatPane()->isHidden());
}

TEST_F(DesktopWindowTest, ChatButtonClickHidesThePaneAndStoresIt) {
    MainWindow::OpenSettings()->setValue("ChatEnabled", true);
    Make(false);
    MainWindowProbe p(window.get());
    window->resize(1000, 700);
    ASSERT_TRUE(ShowAndWait(window.get()));
    ASSERT_TRUE(p.chatPane()->isVisible());
    Click(p.chatButton());
    EXPECT_TRUE(kstest::ProcessEventsUntil([&] { return p.chatPane()->isHidden(); }));
    EXPECT_FALSE(MainWindow::OpenSettings()->value("ChatEnabled").toBool());
}

TEST_F(DesktopWindowTest, CtrlQClosesTheWindow) {
    Make(false);
    ASSERT_TRUE(ShowAndWait(window.get()));
    ASSERT_EQ(desktop.Key("ctrl+q"), 0);
    EXPECT_TRUE(kstest::ProcessEventsUntil([&] { return !window->isVisible(); }));
}

TEST_F(DesktopWindowTest, AlertAsksForAttentionWhileAnotherWindowIsActive) {
    Make(false);
    window->resize(800, 600);
    ASSERT_TRUE(ShowAndWait(window.get()));
    QWidget other;
    other.resize(300, 200);
    ASSERT_TRUE(ShowAndWait(&other));
    // Checked before the message is added, so the state awaited below cannot be an older one.
    EXPECT_EQ(desktop.WindowState(window->winId()).find("DEMANDS_ATTENTION"), std::string::npos);

    // The client's own text raises Alert with MessageAdded.
    calls.info.AddMessage(kClient, kstest::ChatJson("msg", "1", kClient, kClient, "hello?"));
    EXPECT_TRUE(WaitForState(window.get(), {"_NET_WM_STATE_DEMANDS_ATTENTION"}))
        << desktop.WindowState(window->winId());
}

TEST_F(DesktopWindowTest, StoredGeometryOffTheScreenIsBroughtBack) {
    QByteArray geometry;
    {
        // Stored on a larger desktop, far right and low.
        Make(false);
        const QRect screen = QGuiApplication::primaryScreen()->geometry();
        // Past the right and bottom edges whatever the screen size: on a 1280 by 800 screen the
        // corner lies at 2180,1300.
        window->setGeometry(screen.width() + 900, screen.height() + 500, 900, 600);
        geometry = window->saveGeometry();
        window.reset();
    }
    // Written after the first window is destroyed, so nothing that window might store on its way
    // out can replace it.
    MainWindow::OpenSettings()->setValue("windowGeometry", geometry);
    Make(false);
    ASSERT_TRUE(ShowAndWait(window.get()));
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    EXPECT_TRUE(available.intersects(window->frameGeometry()));
    // Intersecting would already hold for a sliver at the edge; the centre must be on the screen
    // too.
    EXPECT_TRUE(available.contains(window->geometry().center()))
        << window->geometry().x() << "," << window->geometry().y() << " on " << available.width() << "x"
        << available.height();
}

// Gives the page a fixed link, token and client id and ignores its requests. Calls() returns a
// reference into the host, so a test declares the host before the page and it outlives the page.
class LinkHost : public CQuickSessionWidget::Host {
public:
    LinkHost() {
        calls_.link = [] { return std::string("https://join.example.test/c?code=XCLIP12345"); };
        calls_.token = [] { return std::string("token"); };
        calls_.client_id = [] { return int64_t(5); };
    }
    void NewQuickLink() override {}
    void RefreshLink() override {}
    void ReprocessUrl(const std::string&) override {}
    const WindowCalls& Calls() const override { return calls_; }

private:
    WindowCalls calls_;
};

TEST_F(DesktopWindowTest, CopyLinkPutsTheLinkOnTheXClipboard) {
    LinkHost host;
    CQuickSessionWidget page(&host);
    page.resize(500, 700);
    page.SetLink();
    ASSERT_TRUE(ShowAndWait(&page));
    QPushButton* copy = page.findChild<QPushButton*>("CopyButton");
    ASSERT_NE(copy, nullptr);
    Click(copy);
    // The changed caption shows that the click was handled before xclip is started.
    ASSERT_TRUE(kstest::ProcessEventsUntil([&] { return copy->text() == qtTrId("IDS_QCW_COPIED"); }));

    // xclip asks this process for the selection: keep serving events while it reads.
    auto xclip = desktop.Start({"xclip", "-o", "-selection", "clipboard"});
    int status = -1;
    // Wait(0) only polls: -1 means xclip still runs, and any other value is kept in status for the
    // check below.
    ASSERT_TRUE(kstest::ProcessEventsUntil([&] { return (status = xclip->Wait(0)) != -1; }, 20000));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(xclip->Output(), "https://join.example.test/c?code=XCLIP12345");
}

TEST_F(DesktopWindowTest, ClickedPageLinksReachTheBrowser) {
    kstest::BrowserStandIn browser({"https"});
    LinkHost host;
    CQuickSessionWidget page(&host);
    page.resize(500, 700);
    ASSERT_TRUE(ShowAndWait(&page));
    for (const char* name : {"RegisterLink", "HelpLink"}) {
        auto* label = page.findChild<QLabel*>(name);
        ASSERT_NE(label, nullptr) << name;
        // Counting from before the click ties each wait to its own link; the exact total after the
        // loop catches a link opened twice.
        const int before = browser.opened.size();
        // The click lands on the middle of the label, so the link text must cover that point.
        Click(label);
        EXPECT_TRUE(kstest::ProcessEventsUntil([&] { return browser.opened.size() > before; })) << name;
    }
    ASSERT_EQ(browser.opened.size(), 2);
    EXPECT_EQ(browser.opened[0].toString().toStdString(), orvandel::gui::chat::kSignUpQuickStart);
    EXPECT_EQ(browser.opened[1].toString().toStdString(), orvandel::gui::chat::kGettingStartedPage);
}

}  // namespace
