// The message input: keys, limits, height, the send button and the frame's look.
#include <gtest/gtest.h>

#include <QFontMetrics>
#include <QImage>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTextDocument>

#include "gui/chat/SendWidget.h"
#include "tests/gui/GuiTestEnv.h"
#include "tests/gui_chat/Recorders.h"

namespace {

using orvandel::gui::chat::CCustomTextEdit;
using orvandel::gui::chat::CSendWidget;

// Drives a real CSendWidget with simulated keys and clicks, then checks the recorded messages, the
// field and the frame. SetUp shows the widget and looks up its parts, so a test body starts with a
// visible, empty field. Data goes from the key to the field, from there to the send logic, and
// ends in `chat.sent`. The recorder is declared before the widget, so it exists before the widget
// is built and outlives it.
class SendWidgetTest : public ::testing::Test {
protected:
    void SetUp() override {
        send.resize(400, 120);
        send.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&send));
        edit = send.findChild<CCustomTextEdit*>();
        button = send.findChild<QPushButton*>();
        frame = send.findChild<QWidget*>("ContentSendWidget");
        ASSERT_TRUE(edit && button && frame);
    }

    // Takes the leftmost pixel at half height, away from the corners. The row comes from the
    // grabbed image's own height, because the image may have more pixels than the widget has
    // logical units.
    QColor FrameEdge() const {
        const QImage image = frame->grab().toImage();
        return QColor(image.pixel(0, image.height() / 2));
    }

    kstest::ChatRecorder chat;
    CSendWidget send;
    // These three point to children owned by `send` and must not be deleted here.
    CCustomTextEdit* edit = nullptr;
    QPushButton* button = nullptr;
    QWidget* frame = nullptr;
};

TEST_F(SendWidgetTest, EnterSendsTheTextUnchangedAndNothingWhenEmpty) {
    EXPECT_EQ(send.objectName(), "SendWidget");
    EXPECT_EQ(edit->placeholderText(), "Write a message ...");
    QSignalSpy finished(edit, &CCustomTextEdit::editingFinished);

    // Return in an empty field still emits editingFinished once, so the signal alone does not mean
    // that a message was sent.
    QTest::keyClick(edit, Qt::Key_Return);
    EXPECT_EQ(finished.count(), 1);
    EXPECT_TRUE(chat.sent.empty());

    // Two spaces count as a message and the blanks around "hi there" survive: the text is neither
    // trimmed nor judged by its visible characters. Key_Return is the main key, Key_Enter the one
    // on the keypad.
    struct {
        const char* typed;
        Qt::Key key;
    } cases[] = {{"  ", Qt::Key_Return}, {" hi there ", Qt::Key_Enter}};
    for (const auto& c : cases) {
        QTest::keyClicks(edit, c.typed);
        QTest::keyClick(edit, c.key);
        ASSERT_FALSE(chat.sent.empty());
        EXPECT_EQ(chat.sent.back(), c.typed);
        EXPECT_EQ(edit->toPlainText(), "");
    }
    // Two messages in all: neither key sent twice.
    EXPECT_EQ(chat.sent.size(), 2u);

    // The button sends the same way.
    QTest::keyClicks(edit, "by button");
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(chat.sent.back(), "by button");
    EXPECT_EQ(edit->toPlainText(), "");
}

TEST_F(SendWidgetTest, ShiftOrCtrlEnterBreaksTheLineAndNeverSends) {
    QSignalSpy finished(edit, &CCustomTextEdit::editingFinished);
    for (Qt::KeyboardModifier modifier : {Qt::ShiftModifier, Qt::ControlModifier}) {
        edit->clear();
        QTest::keyClicks(edit, "a");
        QTest::keyClick(edit, Qt::Key_Return, modifier);
        QTest::keyClick(edit, Qt::Key_Enter, modifier);
        QTest::keyClicks(edit, "b");
        // Both keys add one break, so "a", two breaks and "b" give three lines with an empty one
        // in the middle.
        EXPECT_EQ(edit->toPlainText(), "a\n\nb");
        EXPECT_EQ(edit->document()->lineCount(), 3);
    }
    EXPECT_EQ(finished.count(), 0);
    EXPECT_TRUE(chat.sent.empty());
}

TEST_F(SendWidgetTest, TextStopsAtTheCharacterLimitButMayShrink) {
    const QString full(20480, 'x');
    edit->setPlainText(full);
    QTextCursor cursor = edit->textCursor();
    // The cursor stands inside the text, so a refused key that still moved it or replaced a
    // character would show.
    cursor.setPosition(100);
    edit->setTextCursor(cursor);

    struct {
        Qt::Key key;
        Qt::KeyboardModifier modifier;
    } refused[] = {{Qt::Key_A, Qt::NoModifier},
                   {Qt::Key_Return, Qt::ShiftModifier},
                   {Qt::Key_Enter, Qt::ControlModifier},
                   {Qt::Key_Space, Qt::NoModifier}};
    for (const auto& k : refused) {
        QTest::keyClick(edit, k.key, k.modifier);
        EXPECT_EQ(edit->toPlainText(), full) << k.key;
        EXPECT_EQ(edit->textCursor().position(), 100) << k.key;
    }
    // Backspace at position 100 removes the character at index 99. That leaves room for exactly
    // one, and the "b" typed next lands at index 99.
    QTest::keyClick(edit, Qt::Key_Backspace);
    EXPECT_EQ(edit->toPlainText().size(), 20479);
    QTest::keyClick(edit, Qt::Key_B);
    EXPECT_EQ(edit->toPlainText().size(), 20480);
    EXPECT_EQ(edit->toPlainText().mid(99, 1), "b");

    // A text already over the limit (set, not typed) still shrinks.
    edit->setPlainText(QString(20485, 'y'));
    // setPlainText leaves the cursor at the start, where Backspace would have nothing to delete.
    edit->moveCursor(QTextCursor::End);
    QTest::keyClick(edit, Qt::Key_Backspace);
    EXPECT_EQ(edit->toPlainText().size(), 20484);
    // 20484 is still above 20480, so typing stays refused after the text has shrunk by one.
    QTest::keyClick(edit, Qt::Key_Z);
    EXPECT_EQ(edit->toPlainText().size(), 20484);
}

TEST_F(SendWidgetTest, FieldGrowsOneLineAtATimeUpToFive) {
    const int one = edit->height();
    const int spacing = QFontMetrics(edit->document()->defaultFont()).lineSpacing();
    // Margin and frame count twice, for top and bottom. The remaining height is whole text lines.
    const int extra = static_cast<int>(2 * edit->document()->documentMargin()) + 2 * edit->frameWidth();
    EXPECT_EQ(one, spacing + extra);
    for (int lines = 2; lines <= 7; ++lines) {
        QTest::keyClick(edit, Qt::Key_Return, Qt::ShiftModifier);
        // With 6 and 7 lines the expected height stays at 5 * spacing + extra.
        EXPECT_EQ(edit->height(), std::min(lines, 5) * spacing + extra) << lines;
    }
    edit->clear();
    EXPECT_EQ(edit->height(), one);
}

TEST_F(SendWidgetTest, ButtonAndFrameFollowWhetherThereIsText) {
    const QColor active("#606367");
    const QColor inactive("#DADCDF");
    EXPECT_FALSE(button->isEnabled());
    EXPECT_TRUE(frame->property("inactive").toBool());
    EXPECT_EQ(FrameEdge(), inactive);

    // A single space is enough to enable the button, in line with the two-space message being
    // sent.
    QTest::keyClicks(edit, " ");
    EXPECT_TRUE(button->isEnabled());
    EXPECT_FALSE(frame->property("inactive").toBool());
    EXPECT_EQ(FrameEdge(), active);

    QTest::keyClick(edit, Qt::Key_Backspace);
    EXPECT_FALSE(button->isEnabled());
    EXPECT_EQ(FrameEdge(), inactive);

    // Sending empties the field, and that must switch the button and the frame back just as
    // deleting by hand does.
    QTest::keyClicks(edit, "x");
    QTest::keyClick(edit, Qt::Key_Return);
    EXPECT_FALSE(button->isEnabled());
    EXPECT_TRUE(frame->property("inactive").toBool());
}

TEST_F(SendWidgetTest, StatusFocusesTheFieldOnlyWhileVisible) {
    CSendWidget hidden;
    hidden.SetStatus(3);
    // focusWidget() names the child that last asked for focus within this window, so the check
    // does not depend on the window being active.
    EXPECT_EQ(hidden.focusWidget(), nullptr);

    // Focus is dropped first, so the result below comes from SetStatus and not from showing the
    // window.
    edit->clearFocus();
    send.SetStatus(3);
    EXPECT_EQ(send.focusWidget(), edit);
}

}  // namespace
