// The About box, the demo label and the translator loading.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QLocale>
#include <QPainter>
#include <QPushButton>
#include <QTranslator>

#include "gui/AboutDialog.h"
#include "gui/DemoLabel.h"
#include "gui/Translators.h"
#include "tests/gui/GuiTestEnv.h"

namespace {

TEST(AboutDialog, FixedSizeWithoutMinimiseOrMaximiseAndClosesWithOk) {
    // Set before the dialog is made, since a label with a picture is expected in it. The icon
    // belongs to the whole application, so it is emptied again at the end for later tests.
    QApplication::setWindowIcon(QIcon(":/res/ks-operator.png"));
    CAboutDialog dialog;
    EXPECT_EQ(dialog.objectName(), "CAboutDialog");
    EXPECT_EQ(dialog.windowTitle(), "About Kestrune Operator");
    EXPECT_EQ(dialog.size(), QSize(400, 100));
    EXPECT_EQ(dialog.minimumSize(), QSize(400, 100));
    EXPECT_EQ(dialog.maximumSize(), QSize(400, 100));
    const Qt::WindowFlags flags = dialog.windowFlags();
    EXPECT_FALSE(flags & Qt::WindowMinimizeButtonHint);
    EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);
    EXPECT_TRUE(flags & Qt::CustomizeWindowHint);

    QStringList texts;
    QLabel* icon = nullptr;
    for (QLabel* label : dialog.findChildren<QLabel*>()) {
        if (!label->pixmap(Qt::ReturnByValue).isNull())
            icon = label;
        else
            texts << label->text();
    }
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(icon->size(), QSize(32, 32));
    ASSERT_EQ(texts.size(), 2);
    EXPECT_TRUE(texts.contains("Kestrune Operator " + QString(KS_VERSION)));

    dialog.show();
    // Showing activates the layout, which could resize the dialog, so the size is checked again.
    EXPECT_EQ(dialog.size(), QSize(400, 100));
    auto* ok = dialog.findChild<QPushButton*>();
    ASSERT_NE(ok, nullptr);
    EXPECT_EQ(ok->text(), "OK");
    ok->click();
    EXPECT_FALSE(dialog.isVisible());
    QApplication::setWindowIcon(QIcon());
}

// A 1600 by 900 picture in three bands: red above row 100, green to row 800, blue below.
QPixmap Bands() {
    // A QImage made this way starts uninitialised; the three fills cover it fully because 100 +
    // 700 + 100 rows make 900.
    QImage image(1600, 900, QImage::Format_ARGB32);
    QPainter p(&image);
    p.fillRect(0, 0, 1600, 100, Qt::red);
    p.fillRect(0, 100, 1600, 700, Qt::green);
    p.fillRect(0, 800, 1600, 100, Qt::blue);
    return QPixmap::fromImage(image);
}

// The colour a widget paints at x, y in logical pixels. The grabbed image is in device pixels, so
// at a ratio of 2 the point 400,70 is read at 800,140.
QColor At(QWidget& w, int x, int y) {
    const QImage image = w.grab().toImage();
    return QColor(image.pixel(QPoint(x, y) * image.devicePixelRatio()));
}

TEST(DemoLabel, FillsTheWidthKeepsTheAspectAndCentres) {
    const QColor background("#817D81");
    QDemoLabel label;
    label.setStyleSheet("background-color: #817D81");
    label.setPixmap(Bands());
    label.resize(800, 300);
    label.show();
    // Drawn 800 by 450 at y -75: rows 0 to 299 show the picture's rows 150 to 749.
    for (int y : {1, 150, 298}) {
        // At half scale, widget row y shows picture row 2 * (y + 75): rows 1, 150 and 298 show
        // 152, 450 and 746, all green. Columns 0 and 799 check that no margin is left at the
        // sides.
        for (int x : {0, 400, 799})
            EXPECT_EQ(At(label, x, y), QColor(Qt::green)) << x << "," << y;
    }

    // A taller label shows the whole picture between bands of background.
    label.resize(800, 600);
    // The picture is 450 rows high and starts at (600 - 450) / 2 = 75, so it ends at row 524. Its
    // outer bands shrink to 50 rows: red is 75 to 124, blue 475 to 524. The samples keep a few
    // rows away from the edges, where scaling may blend colours.
    EXPECT_EQ(At(label, 400, 70), background);
    EXPECT_EQ(At(label, 400, 80), QColor(Qt::red));
    EXPECT_EQ(At(label, 400, 300), QColor(Qt::green));
    EXPECT_EQ(At(label, 400, 520), QColor(Qt::blue));
    EXPECT_EQ(At(label, 400, 530), background);
}

TEST(DemoLabel, WithoutAPicturePaintsOnlyItsBackground) {
    QDemoLabel label;
    label.setStyleSheet("background-color: #817D81");
    label.setPixmap(QPixmap(":/res/demo.png"));
    label.setText("not drawn");
    label.resize(200, 100);
    label.show();
    const QImage image = label.grab().toImage();
    // Walks device pixels, so no ratio is applied. ASSERT stops at the first wrong pixel instead
    // of reporting up to 20000 of them at ratio 1.
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x)
            ASSERT_EQ(QColor(image.pixel(x, y)), QColor("#817D81")) << x << "," << y;
    }
}

// Loads the translators for a locale, collecting the debug lines; removes what it installed.
class TranslatorsTest : public ::testing::Test {
protected:
    // Static, as is lines, because Qt takes a plain function as its message handler.
    static void Collect(QtMsgType, const QMessageLogContext&, const QString& text) { lines << text; }

    QString Load(const QLocale& locale) {
        lines.clear();
        // The test environment's English translator is already a child of the application; this
        // list keeps it from being counted and deleted below.
        const auto before = QCoreApplication::instance()->findChildren<QTranslator*>();
        QLocale::setDefault(locale);
        const QtMessageHandler previous = qInstallMessageHandler(&Collect);
        const QString loaded = LoadTranslators();
        qInstallMessageHandler(previous);
        QLocale::setDefault(QLocale::system());
        for (QTranslator* t : QCoreApplication::instance()->findChildren<QTranslator*>()) {
            if (!before.contains(t)) {
                // Adds up over several Load calls, so a test that loads more than once sets
                // installed back to 0 each time.
                ++installed;
                QCoreApplication::removeTranslator(t);
                delete t;
            }
        }
        return loaded;
    }

    static QStringList lines;
    int installed = 0;
};

QStringList TranslatorsTest::lines;

TEST_F(TranslatorsTest, GermanTriesItsOwnNameThenEnglish) {
    EXPECT_EQ(Load(QLocale("de_DE")), "en");
    EXPECT_TRUE(lines.contains("appTranslator.load(ks2-native_de_de, :/locale) failed"))
        << lines.join("\n").toStdString();
    EXPECT_FALSE(lines.filter("ks2-native_en").size());
    // Qt's own German texts load only where they are installed; English ones are built in and
    // never looked for.
    EXPECT_EQ(lines.filter("qtTranslator.load(qt_de_de, ").size() + installed, 2);
    EXPECT_FALSE(lines.filter("qt_en").size()) << lines.join("\n").toStdString();
    // Load has already removed its own translators, so this text comes from the one the
    // environment installed.
    EXPECT_EQ(qtTrId("IDS_BUTTON_RETRY"), "Retry");
}

// A start in English, or in a locale that names no language, finds everything it looks for
// and says nothing.
TEST_F(TranslatorsTest, EnglishAndTheCLocaleLoadQuietly) {
    const struct {
        QLocale locale;
        const char* loaded;
    } cases[] = {{QLocale::c(), "en"}, {QLocale("en_US"), "en_us"}, {QLocale("en_GB"), "en_gb"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.locale.name().toStdString());
        installed = 0;
        EXPECT_EQ(Load(c.locale), c.loaded);
        EXPECT_TRUE(lines.isEmpty()) << lines.join("\n").toStdString();
        EXPECT_EQ(installed, 1);
    }
}

}  // namespace
