#pragma once

// The GUI test programs' environment, set up before main and before the application object:
// Qt's offscreen platform unless a platform is chosen, LC_ALL=C, TZ=UTC, and HOME and the XDG
// folders in a temporary folder, so QSettings never writes to the real home. The application
// object (with high-density scaling and pixmaps) is made once, before the first test; the
// embedded pictures and texts are registered and the English texts installed.
#include <QEventLoop>
#include <QImage>
#include <QList>
#include <QObject>
#include <QStringList>
#include <QTimer>
#include <QUrl>

#include <QString>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <initializer_list>
#include <ostream>
#include <utility>

#include "tests/support/Slowdown.h"

// Readable QString values in test failures.
inline void PrintTo(const QString& text, std::ostream* os) {
    *os << '"' << text.toStdString() << '"';
}

// Pictures in test failures: their size, format and pixel ratio rather than the object's bytes.
void PrintTo(const QImage& image, std::ostream* os);

namespace kstest {

// Whether two pictures have one size and every pixel of one lies within tolerance of the
// other's in each channel, both taken as premultiplied ARGB (the form a pixmap keeps pixels
// in, so a picture that went through a pixmap compares with its source); on failure, the
// first pixel that differs.
testing::AssertionResult SamePicture(const QImage& a, const QImage& b, int tolerance = 0);

// Runs the GUI thread's event loop until pred holds or timeoutMs (a plain build's bound, grown
// by the build's slowdown) has passed; returns pred().
inline bool ProcessEventsUntil(const std::function<bool()>& pred, int timeoutMs = 10000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(Scaled(timeoutMs));
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        QEventLoop loop;
        QTimer::singleShot(5, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

// For a test that nothing piles up: runs round(0) .. round(period - 1) (what is made once is
// made then), takes count(), runs four periods more and takes count() again; both counts.
inline std::pair<int, int> CountsAfterOneAndFivePeriods(int period, const std::function<void(int)>& round,
                                                        const std::function<int()>& count) {
    int i = 0;
    for (; i < period; ++i)
        round(i);
    const int settled = count();
    for (; i < 5 * period; ++i)
        round(i);
    return {settled, count()};
}

// The scale factor the program runs with (QT_SCALE_FACTOR, 1 when unset).
int ScaleFactor();

// Stands in for the desktop's browser: while it lives, the addresses of its schemes that the
// program asks the desktop to open are recorded here instead.
class BrowserStandIn : public QObject {
    Q_OBJECT

public:
    explicit BrowserStandIn(std::initializer_list<const char*> schemes = {"http", "https"});
    ~BrowserStandIn() override;

    QList<QUrl> opened;

public slots:
    void open(const QUrl& url);

private:
    QStringList schemes_;
};

}  // namespace kstest
