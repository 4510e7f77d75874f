#pragma once

// The GUI test programs' environment, set up before main and before the application object:
// Qt's offscreen platform unless a platform is chosen, LC_ALL=C, TZ=UTC, and HOME and the XDG
// folders in a temporary folder, so QSettings never writes to the real home. The application
// object (with high-density scaling and pixmaps) is made once, before the first test; the
// embedded pictures and texts are registered and the English texts installed.
#include <QEventLoop>
#include <QTimer>

#include <QString>

#include <chrono>
#include <functional>
#include <ostream>

// Readable QString values in test failures.
inline void PrintTo(const QString& text, std::ostream* os) {
    *os << '"' << text.toStdString() << '"';
}

namespace kstest {

// Runs the GUI thread's event loop until pred holds or timeoutMs has passed; returns pred().
inline bool ProcessEventsUntil(const std::function<bool()>& pred, int timeoutMs = 10000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        QEventLoop loop;
        QTimer::singleShot(5, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

// The scale factor the program runs with (QT_SCALE_FACTOR, 1 when unset).
int ScaleFactor();

}  // namespace kstest
