// The display of the viewer window tests: an Xvfb of its own, started before the application
// object, with the xcb platform and Mesa's software OpenGL (the offscreen platform makes no GL
// context, so the render widget would never paint).
#include <gtest/gtest.h>

#include <QApplication>
#include <QPointer>
#include <QWidget>

#include <cstdlib>
#include <memory>

#include "tests/desktop/Servers.h"
#include "tests/rdc_gui/GuiSupport.h"

namespace rdcgui {
namespace {

std::unique_ptr<desktoptest::XServer> server;

class DisplayEnvironment : public testing::Environment {
public:
    void SetUp() override {
        server.reset(new desktoptest::XServer("1920x1080x24"));
        if (!server->ok()) {
            fprintf(stderr, "Xvfb did not start\n");
            std::abort();
        }
        env_.Set("DISPLAY", server->name());
        env_.Set("QT_QPA_PLATFORM", "xcb");
        env_.Set("LIBGL_ALWAYS_SOFTWARE", "1");
        env_.Set("QT_XCB_GL_INTEGRATION", "xcb_glx");
        env_.Set("DBUS_SESSION_BUS_ADDRESS", "disabled:");  // no desktop services behind the display
        static int argc = 1;
        static char name[] = "rdc_gui_tests";
        static char* argv[] = {name, nullptr};
        app_.reset(new QApplication(argc, argv));
    }
    void TearDown() override {
        // Windows the tests left behind go before the application, the application before
        // its X server.
        QList<QPointer<QWidget>> windows;
        for (QWidget* widget : QApplication::topLevelWidgets())
            windows.append(widget);
        for (const auto& window : windows)
            delete window.data();
        app_.reset();
        server.reset();
    }

private:
    desktoptest::ScopedEnv env_;
    std::unique_ptr<QApplication> app_;
};

testing::Environment* const registered = testing::AddGlobalTestEnvironment(new DisplayEnvironment);

}  // namespace

int RunOnDisplay(const std::vector<std::string>& argv) {
    return server->Run(argv);
}

}  // namespace rdcgui
