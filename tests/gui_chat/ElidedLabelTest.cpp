// The elided label and the busy indicator, painted by Qt's offscreen platform.
#include <gtest/gtest.h>

#include <QFontMetrics>
#include <QImage>
#include <QLabel>
#include <QTimer>

#include "gui/chat/ElidedLabel.h"
#include "gui/chat/Pictures.h"
#include "tests/gui/GuiTestEnv.h"

namespace {

using orvandel::gui::chat::CElidedLabel;
using orvandel::gui::chat::CThrobber;
using orvandel::gui::chat::LogicalPixmap;

// Wider than the fixed widths the eliding tests use, and free of ampersands, so the mnemonic flag
// passed to elidedText takes nothing out and the elided text stays a true prefix.
const QString kLong = "The quick brown fox jumps over the lazy dog while the operator waits for the client";

// grab() renders the widget even if it was never shown. Converting to one format lets two pictures
// be compared by their pixels alone.
QImage Painted(QWidget& w) {
    return w.grab().toImage().convertToFormat(QImage::Format_ARGB32);
}

// A plain label with the same looks, showing text.
void LikeIt(QLabel& plain, const QLabel& model, const QString& text) {
    // Font, alignment and size all come from the model, so a pixel difference can only come from
    // how the text is painted.
    plain.setFont(model.font());
    plain.setAlignment(model.alignment());
    plain.setText(text);
    plain.setFixedSize(model.size());
}

// Rows of the picture that hold any dark pixel, in logical pixels.
int InkRows(const QImage& image) {
    int rows = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            // Faint antialiased edges and transparent pixels don't count as ink. The break makes a
            // row count once, however many dark pixels it holds.
            if (qGray(image.pixel(x, y)) < 128 && qAlpha(image.pixel(x, y)) > 128) {
                ++rows;
                break;
            }
        }
    }
    // The image is in device pixels: 30 inked rows at a ratio of 2 are 15 logical ones, comparable
    // with font metrics.
    return qRound(rows / image.devicePixelRatio());
}

TEST(ElidedLabel, PaintsThePrefixAndDotsAndShowsMoreWhenWidened) {
    CElidedLabel label;
    label.setText(kLong);
    label.setFixedSize(160, 24);
    const QFontMetrics metrics(label.font());
    const QString narrow = metrics.elidedText(kLong, Qt::ElideRight, 160, Qt::TextShowMnemonic);
    ASSERT_TRUE(narrow.endsWith(QChar(0x2026)));
    // The dots are the single character U+2026, so dropping one character leaves the bare prefix.
    ASSERT_TRUE(kLong.startsWith(narrow.left(narrow.size() - 1)));

    QLabel plain;
    LikeIt(plain, label, narrow);
    EXPECT_EQ(Painted(label), Painted(plain));

    // The same label is widened without setting its text again, so it must elide from the full
    // text and not from what it last painted.
    label.setFixedSize(320, 24);
    const QString wide = metrics.elidedText(kLong, Qt::ElideRight, 320, Qt::TextShowMnemonic);
    ASSERT_GT(wide.size(), narrow.size());
    LikeIt(plain, label, wide);
    EXPECT_EQ(Painted(label), Painted(plain));

    // A text that fits is painted whole.
    label.setText("Short");
    LikeIt(plain, label, "Short");
    EXPECT_EQ(Painted(label), Painted(plain));
}

TEST(ElidedLabel, MinimumWidthIsTheFirstLetterAndDots) {
    CElidedLabel label;
    label.resize(200, 24);
    const QFontMetrics metrics(label.font());
    label.setText("Workstation");
    Painted(label);
    // Three full stops are measured here, not the ellipsis character, plus one pixel.
    const int minimum = metrics.horizontalAdvance("W...") + 1;
    EXPECT_EQ(label.minimumWidth(), minimum);
    EXPECT_LT(minimum, metrics.horizontalAdvance("Workstation"));

    // An empty text keeps what the last text set.
    label.setText("");
    Painted(label);
    EXPECT_EQ(label.minimumWidth(), minimum);

    label.setText("iiii");
    Painted(label);
    EXPECT_EQ(label.minimumWidth(), metrics.horizontalAdvance("i...") + 1);
}

TEST(ElidedLabel, WordWrapPaintsTheWholeTextAndReportsItsHeight) {
    const QString text = kLong + " " + kLong;
    CElidedLabel label;
    label.setText(text);
    const QFontMetrics metrics(label.font());
    // Rounded down to a lower bound: a text 1000 pixels wide gives 6, though wrapping at words may
    // need more lines. The height set below leaves room for three extra.
    const int lines = metrics.horizontalAdvance(text) / 150;
    ASSERT_GE(lines, 3);

    // Without word wrap one line is painted.
    label.setFixedSize(150, metrics.height() * (lines + 3));
    const int single = InkRows(Painted(label));
    EXPECT_LE(single, metrics.height());

    label.setWordWrap(true);
    EXPECT_GE(InkRows(Painted(label)), single * lines);
    // Its own measure is used when the text takes no interaction.
    label.setTextInteractionFlags(Qt::NoTextInteraction);
    EXPECT_GE(label.heightForWidth(150), metrics.height() * lines);
    // With the whole text's width to spare it fits on one line, so the height is exactly one line;
    // the margins then add 5 + 7 = 12.
    EXPECT_EQ(label.heightForWidth(150 + metrics.horizontalAdvance(text)), metrics.height());
    label.setContentsMargins(0, 5, 0, 7);
    EXPECT_EQ(label.heightForWidth(150 + metrics.horizontalAdvance(text)), metrics.height() + 12);
    EXPECT_GT(label.heightForWidth(100), label.heightForWidth(150));
}

TEST(ElidedLabel, ExternalLinksPaintLikeAQLabel) {
    const QString link = "<a href=\"https://help.example/\">" + kLong + "</a>";
    // Links opened by the label itself, or only reported to the owner with linkActivated.
    for (bool opens : {true, false}) {
        CElidedLabel label;
        QLabel plain;
        // One loop sets up both labels in the same order, leaving the class as their only
        // difference.
        for (QLabel* l : {static_cast<QLabel*>(&label), &plain}) {
            l->setTextFormat(Qt::RichText);
            l->setOpenExternalLinks(opens);
            l->setTextInteractionFlags(Qt::LinksAccessibleByMouse);
            l->setText(link);
            l->setFixedSize(160, 24);
        }
        EXPECT_EQ(Painted(label), Painted(plain)) << opens;
    }
}

TEST(Throbber, TicksOnlyWhileShownAndWrapsAfterEight) {
    QWidget window;
    auto* throbber = new CThrobber(&window);
    auto* timer = throbber->findChild<QTimer*>();
    ASSERT_NE(timer, nullptr);
    const QImage first = LogicalPixmap(":/res/chat/throbber/loading1.png").toImage();
    const QImage second = LogicalPixmap(":/res/chat/throbber/loading2.png").toImage();
    EXPECT_EQ(throbber->pixmap(Qt::ReturnByValue).toImage(), first);
    EXPECT_EQ(throbber->size(), QSize(24, 24));
    EXPECT_FALSE(timer->isActive());

    window.show();
    EXPECT_TRUE(timer->isActive());
    EXPECT_EQ(timer->interval(), 200);
    throbber->hide();
    EXPECT_FALSE(timer->isActive());

    // Shown again it goes on where it stopped.
    throbber->show();
    // The timer has to run through the event loop here; the picture after the first proves that
    // hiding did not reset the sequence.
    ASSERT_TRUE(
        kstest::ProcessEventsUntil([&] { return throbber->pixmap(Qt::ReturnByValue).toImage() == second; }));
    throbber->hide();
    const QImage stopped = throbber->pixmap(Qt::ReturnByValue).toImage();
    // The timer is stopped, so only these direct calls advance the picture. From the second of
    // eight, eight ticks pass the last, wrap to the first and end on the second again.
    for (int i = 0; i < 8; ++i)
        QMetaObject::invokeMethod(throbber, "timerTick");
    EXPECT_EQ(throbber->pixmap(Qt::ReturnByValue).toImage(), stopped);
    // A ninth tick must change the picture; otherwise the check above would also pass if ticks did
    // nothing while hidden.
    QMetaObject::invokeMethod(throbber, "timerTick");
    EXPECT_NE(throbber->pixmap(Qt::ReturnByValue).toImage(), stopped);
}

}  // namespace
