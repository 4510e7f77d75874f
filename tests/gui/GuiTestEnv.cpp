/*
 * Prepares the process for GUI tests in two stages, and compares pictures and records opened
 * addresses for them. A static object first sets the environment variables, because Qt reads the
 * platform and scale when the application object is made. A global GoogleTest environment,
 * registered during static initialisation too, then makes that object before the first test and
 * adds the resources and texts, which must be registered before the translator can load from them.
 */
#include "tests/gui/GuiTestEnv.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDesktopServices>
#include <QTranslator>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "locale/Locale.h"
#include "res/Resources.h"
#include "tests/support/TempDir.h"

void PrintTo(const QImage& image, std::ostream* os) {
    if (image.isNull()) {
        *os << "null picture";
        return;
    }
    *os << image.width() << "x" << image.height() << " picture, format " << image.format() << ", ratio "
        << image.devicePixelRatio();
}

namespace kstest {

testing::AssertionResult SamePicture(const QImage& a, const QImage& b, int tolerance) {
    if (a.size() != b.size())
        return testing::AssertionFailure()
               << "sizes " << a.width() << "x" << a.height() << " and " << b.width() << "x" << b.height();
    // The sizes are equal from here on, so one row and column index serves both pictures. Their
    // device pixel ratios are not compared.
    const QImage x = a.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    const QImage y = b.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    for (int row = 0; row < x.height(); ++row) {
        const QRgb* p = reinterpret_cast<const QRgb*>(x.constScanLine(row));
        const QRgb* q = reinterpret_cast<const QRgb*>(y.constScanLine(row));
        for (int col = 0; col < x.width(); ++col) {
            const int d = std::max(
                {std::abs(qAlpha(p[col]) - qAlpha(q[col])), std::abs(qRed(p[col]) - qRed(q[col])),
                 std::abs(qGreen(p[col]) - qGreen(q[col])), std::abs(qBlue(p[col]) - qBlue(q[col]))});
            // d is the largest of the four channel differences: #ff102030 against #ff132030 gives
            // 3, which passes with tolerance 3 and fails with 2.
            if (d > tolerance)
                return testing::AssertionFailure() << "at " << col << "," << row << " premultiplied #"
                                                   << QString::number(p[col], 16).toStdString() << " and #"
                                                   << QString::number(q[col], 16).toStdString();
        }
    }
    return testing::AssertionSuccess();
}

int ScaleFactor() {
    const QByteArray value = qgetenv("QT_SCALE_FACTOR");
    // The variable must hold a whole number: toInt gives 0 for text such as 1.5.
    return value.isEmpty() ? 1 : value.toInt();
}

BrowserStandIn::BrowserStandIn(std::initializer_list<const char*> schemes) {
    for (const char* scheme : schemes) {
        schemes_.append(scheme);
        // Qt calls the handler by this name, so open must remain a slot that takes a QUrl.
        QDesktopServices::setUrlHandler(scheme, this, "open");
    }
}

BrowserStandIn::~BrowserStandIn() {
    for (const QString& scheme : schemes_)
        QDesktopServices::unsetUrlHandler(scheme);
}

void BrowserStandIn::open(const QUrl& url) {
    opened.append(url);
}

namespace {

// Runs during static initialisation, before main and before any Qt object.
struct EarlyEnvironment {
    EarlyEnvironment() {
        if (!std::getenv("QT_QPA_PLATFORM"))
            setenv("QT_QPA_PLATFORM", "offscreen", 1);
        setenv("LC_ALL", "C", 1);
        setenv("TZ", "UTC", 1);
        tzset();
        home.reset(new TempDir);
        const std::filesystem::path root = home->path();
        const std::filesystem::path runtime = root / "runtime";
        for (const auto& dir : {root / ".config", root / ".local/share", runtime})
            std::filesystem::create_directories(dir);
        // The XDG runtime folder must be open to its owner alone.
        std::filesystem::permissions(runtime, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::replace);
        setenv("HOME", root.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (root / ".config").c_str(), 1);
        setenv("XDG_DATA_HOME", (root / ".local/share").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    }
    std::unique_ptr<TempDir> home;
};

EarlyEnvironment early;

class GuiEnvironment : public testing::Environment {
public:
    void SetUp() override {
        // SetUp can run again, as with --gtest_repeat; the application of the first round is then
        // kept.
        if (QCoreApplication::instance())
            return;
        QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
        QCoreApplication::setAttribute(Qt::AA_UseHighDpiPixmaps);
        // QApplication keeps referring to argc and argv, so both must live as long as it does.
        static int argc = 1;
        static char name[] = "gui_tests";
        static char* argv[] = {name, nullptr};
        // Kept to the end of the process: widgets of static lifetime outlive the tests.
        new QApplication(argc, argv);
        ks::InitImageResources();
        ks::InitLocaleResources();
        auto* texts = new QTranslator(QCoreApplication::instance());
        // Without the texts, lookups by id would return the bare ids and comparisons with English
        // would fail one by one, so the program stops here.
        if (!texts->load("ks2-native_en", ":/locale"))
            std::abort();
        QCoreApplication::installTranslator(texts);
    }
};

testing::Environment* const registered = testing::AddGlobalTestEnvironment(new GuiEnvironment);

}  // namespace
}  // namespace kstest
