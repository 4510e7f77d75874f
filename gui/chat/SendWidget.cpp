/*
 * Takes what the operator types and hands it to the chat session. The text field turns a plain
 * Enter into a signal, and the send widget joins that signal and the button's click in one slot,
 * which sends the text and clears the field. Clearing changes the text, so the same handler that
 * follows typing also puts the frame and the button back to their empty look. The field sets its
 * own height from its line count, and the layouts around it follow.
 */
#include "gui/chat/SendWidget.h"

#include <QAbstractTextDocumentLayout>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPixmap>
#include <QPushButton>
#include <QStyle>
#include <QTextCursor>
#include <QTextDocument>

#include "chat/ChatHelpers.h"
#include "gui/chat/ChatAccess.h"
#include "gui/chat/Pictures.h"

namespace orvandel {
namespace gui {
namespace chat {

namespace {

// Selectors on a dynamic property, such as [inactive=true], are matched when a widget is polished,
// so a changed property shows only after this round.
void Restyle(QWidget* widget) {
    widget->style()->unpolish(widget);
    widget->style()->polish(widget);
}

}  // namespace

// ---- CCustomTextEdit ----

CCustomTextEdit::CCustomTextEdit(int maxLines, int maxChars, QWidget* parent)
    : QPlainTextEdit(parent), max_lines_(maxLines), max_chars_(maxChars) {
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setFrameStyle(0);
    connect(document()->documentLayout(), &QAbstractTextDocumentLayout::documentSizeChanged, this,
            &CCustomTextEdit::documentSizeChanged);
    // Gives the empty field its first height before any signal arrives; the size passed is
    // ignored, so any value would do.
    documentSizeChanged(QSizeF(-1, -1));
}

CCustomTextEdit::~CCustomTextEdit() = default;

void CCustomTextEdit::documentSizeChanged(const QSizeF&) {
    int lines = document()->lineCount();
    if (max_lines_ >= 1 && lines > max_lines_)
        lines = max_lines_;
    const QMargins margins = contentsMargins();
    // With a line spacing of 16, no contents margins or frame and a document margin of 4, three
    // lines give 3 * 16 + 2 * 4 = 56 pixels. With a limit of 5, seven lines are as high as five.
    const double height = lines * QFontMetrics(document()->defaultFont()).lineSpacing() + margins.top() +
                          margins.bottom() + 2 * document()->documentMargin() + 2 * frameWidth();
    setFixedHeight(static_cast<int>(height));
}

void CCustomTextEdit::keyPressEvent(QKeyEvent* event) {
    const int position = textCursor().position();
    const QString old_text = toPlainText();

    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        // Keypad Enter carries a modifier that is not tested here, so it finishes the edit like
        // the main key.
        if (!(event->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier))) {
            emit editingFinished();
            return;
        }
        // The base handler is skipped for line breaks, so the limit has to be checked here as
        // well.
        if (max_chars_ != 0 && old_text.size() >= max_chars_)
            return;
        // Qt's cursor turns the pair into one paragraph break, so the text grows by a single
        // character.
        textCursor().insertText("\r\n");
        return;
    }

    QPlainTextEdit::keyPressEvent(event);
    if (max_chars_ >= 1) {
        const QString new_text = toPlainText();
        // Only growth beyond the limit is undone: at 20480 of 20480 characters one more key gives
        // 20481 and is taken back, while deleting still works when the text is already too long. A
        // paste by keyboard that does not fit is refused whole.
        if (new_text.size() > old_text.size() && new_text.size() > max_chars_) {
            setPlainText(old_text);
            // setPlainText moves the cursor to the start, so it is put back where it stood before
            // the key.
            QTextCursor cursor = textCursor();
            cursor.setPosition(position);
            setTextCursor(cursor);
        }
    }
}

// ---- CSendWidget ----

CSendWidget::CSendWidget(QWidget* parent) : QWidget(parent) {
    setObjectName("SendWidget");
    setStyleSheet("QWidget#SendWidget{background-color: #FFFFFF;}");
    setAttribute(Qt::WA_StyledBackground);

    frame_ = new QWidget(this);
    frame_->setObjectName("ContentSendWidget");
    frame_->setStyleSheet(
        "QWidget#ContentSendWidget{background-color: #FFFFFF; border: 1px solid #606367; border-radius: "
        "6px;}QWidget#ContentSendWidget[inactive=true]{background-color: #FFFFFF; border: 1px solid #DADCDF; "
        "border-radius: 6px;}");
    frame_->setProperty("inactive", true);
    Restyle(frame_);

    edit_ = new CCustomTextEdit(5, 20480, frame_);
    edit_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    edit_->setPlaceholderText(qtTrId("IDS_MSG_PLACEHOLDER"));

    send_ = new QPushButton(frame_);
    send_->setStyleSheet(
        "QPushButton{border: none; margin: 0px; padding: 0px; background-image: "
        "url(:res/chat/btn_chat_send_normal.png);}QPushButton:disabled{background-image: "
        "url(:res/chat/btn_chat_send_disabled.png);}");
    send_->setFixedSize(LogicalSize(LogicalPixmap(":/res/chat/btn_chat_send_normal.png")));
    send_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    send_->setEnabled(false);

    auto* frame_layout = new QHBoxLayout(frame_);
    frame_layout->setContentsMargins(6, 6, 6, 6);
    frame_layout->setSpacing(0);
    frame_layout->addWidget(edit_);
    frame_layout->addWidget(send_);

    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(20, 12, 20, 20);
    layout->setSpacing(0);
    layout->addWidget(frame_);

    connect(edit_, &QPlainTextEdit::textChanged, this, &CSendWidget::messageTextChanged);
    connect(edit_, &CCustomTextEdit::editingFinished, this, &CSendWidget::messageEditFinished);
    // Shares the slot with Enter, so both ways of sending behave alike.
    connect(send_, &QPushButton::clicked, this, &CSendWidget::messageEditFinished);
}

CSendWidget::~CSendWidget() = default;

void CSendWidget::SetStatus(int) {
    if (edit_->isVisible())
        edit_->setFocus(Qt::OtherFocusReason);
}

void CSendWidget::messageTextChanged() {
    const bool empty = edit_->document()->isEmpty();
    frame_->setProperty("inactive", empty);
    Restyle(frame_);
    send_->setEnabled(!empty);
}

void CSendWidget::messageEditFinished() {
    const std::string text = ToStdString(edit_->toPlainText());
    // Enter reaches this slot even while the button is disabled, so the empty case is tested here
    // too.
    if (text.empty())
        return;
    ChatAccess::Get().SendMessage(text);
    edit_->clear();
}

}  // namespace chat
}  // namespace gui
}  // namespace orvandel
