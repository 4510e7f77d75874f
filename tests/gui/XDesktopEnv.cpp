#include "tests/gui/XDesktopEnv.h"

#include <cstdlib>
#include <memory>

namespace kstest {
namespace {

// Runs during static initialisation, before the application object: the program's own desktop,
// and Qt's X11 platform on it.
struct Desktop {
    Desktop() : session(new XSession) {
        if (!session->ok())
            return;
        session->Export();
        setenv("QT_QPA_PLATFORM", "xcb", 1);
    }
    std::unique_ptr<XSession> session;
};

Desktop desktop;

}  // namespace

XSession& TheDesktop() {
    return *desktop.session;
}

}  // namespace kstest
