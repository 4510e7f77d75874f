#pragma once

#include <QPlainTextEdit>
#include <QWidget>

class QPushButton;

namespace orvandel {
namespace gui {
namespace chat {

// A text field that grows with its text up to a number of lines, refuses typed text beyond a
// number of characters, and reports Enter (without Shift or Ctrl) as editingFinished instead of
// starting a new line.
class CCustomTextEdit : public QPlainTextEdit {
    Q_OBJECT

public:
    // maxLines 0 or less: no line limit; maxChars 0: no character limit.
    CCustomTextEdit(int maxLines, int maxChars, QWidget* parent = nullptr);
    ~CCustomTextEdit() override;

signals:
    void editingFinished();

public slots:
    // Fits the height to the document's lines (up to the limit); the size is not used.
    void documentSizeChanged(const QSizeF& size);

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    const int max_lines_;
    const int max_chars_;
};

// The message input at the bottom of the chat page: a rounded frame around the text field and
// the send button. Enter or the button sends the text to the chat session.
class CSendWidget : public QWidget {
    Q_OBJECT

public:
    explicit CSendWidget(QWidget* parent = nullptr);
    ~CSendWidget() override;

    // Moves the keyboard focus into the field while it is visible.
    void SetStatus(int status);

protected slots:
    void messageTextChanged();
    void messageEditFinished();

private:
    QWidget* frame_ = nullptr;
    CCustomTextEdit* edit_ = nullptr;
    QPushButton* send_ = nullptr;
};

}  // namespace chat
}  // namespace gui
}  // namespace orvandel
