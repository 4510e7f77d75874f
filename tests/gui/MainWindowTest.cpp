#include <gtest/gtest.h>

#include <QApplication>
#include <QSettings>
#include <QUrl>

#include "chat/SessionFlags.h"
#include "gui/MainWindow.h"
#include "tests/gui/GuiTestEnv.h"

namespace {

class MainWindowTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!QApplication::instance()) {
            qputenv("QT_QPA_PLATFORM", "offscreen");
            static int argc = 1;
            static char name[] = "gui_tests";
            static char* argv[] = {name, nullptr};
            static QApplication app(argc, argv);  // goes at process exit
        }
        // The one window lives to process exit: it must never get a platform window, which
        // could not go after the application's own objects.
        MainWindow::OpenSettings()->setValue("FirstRun", false);
    }
    void TearDown() override {
        flags.SetQuick(false);
        flags.SetDemo(false);
    }

    // The process's one window; made tells whether this call made it. It lives to process exit,
    // through the tests that run after it and through repeats of these, whose sessions report to
    // it as well: a node one of them viewed may be selected in it.
    static MainWindow* Window(bool* made = nullptr) {
        static bool exists = false;
        if (made)
            *made = !exists;
        exists = true;
        return MainWindow::instance();
    }

    kstest::BrowserStandIn browser{"http", "https", "file"};
    orvandel::gui::chat::SessionFlags& flags = orvandel::gui::chat::SessionFlags::Instance();
};

TEST_F(MainWindowTest, AnswersTheSessionFlags) {
    bool made = false;
    MainWindow* window = Window(&made);
    ASSERT_EQ(window, MainWindow::instance());
    EXPECT_TRUE(window->IsOperator());
    EXPECT_FALSE(window->IsQuick());
    EXPECT_FALSE(window->IsDemo());
    if (made) {
        EXPECT_EQ(window->SelectedNodeId(), "");
    }

    flags.SetQuick(true);
    EXPECT_TRUE(window->IsQuick());
    EXPECT_FALSE(window->IsDemo());
    flags.SetDemo(true);
    EXPECT_TRUE(window->IsDemo());
    EXPECT_TRUE(window->IsOperator());
}

TEST_F(MainWindowTest, OpensTheAccountPageAndNoBuildsPage) {
    MainWindow* window = Window();
    EXPECT_FALSE(window->OpenBuildsPage());
    EXPECT_TRUE(browser.opened.isEmpty());

    window->OpenAccountPage();
    window->OpenAccount();
    ASSERT_EQ(browser.opened.size(), 2);
    for (const QUrl& url : browser.opened) {
        EXPECT_EQ(url.scheme(), "https");
        EXPECT_EQ(url.path(), "/account");
        EXPECT_FALSE(url.host().isEmpty());
    }
}

}  // namespace
