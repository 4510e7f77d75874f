#pragma once

#include <QColor>
#include <QString>
#include <QWidget>

#include <string>

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace orvandel {
namespace gui {
namespace chat {

class CElidedLabel;
class CThrobber;

// The panel that tells the operator what the console waits for or what went wrong: an error
// icon or a busy indicator beside a title, a word-wrapped text and at most one action button.
// Object name "StatePage". GUI thread only.
class CStatePage : public QWidget {
public:
    explicit CStatePage(QWidget* parent = nullptr);
    ~CStatePage() override;

    // 0 keeps the texts; 1 to 9 show a fixed state (1, 2, 3 and 8 busy, 9 error).
    void SetState(int state);
    // The error page for an error code; an unknown code shows the generic text with the code.
    void SetError(const std::string& code);
    void SetColors(const QColor& background, const QColor& frame, int radius);
    void SetTextColors(const QColor& title, const QColor& text);
    void SetTexts(const QString& title, const QString& text);

    // Takes the first line of text as the title and leaves the trimmed rest in text; without a
    // line break the title is empty and text stays as it is.
    static QString SplitTitle(QString& text);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void retryClicked();
    void openAccountClicked();
    void downloadClicked();
    void copyClicked();

    QVBoxLayout* layout_ = nullptr;
    CThrobber* throbber_ = nullptr;
    QLabel* icon_ = nullptr;
    CElidedLabel* title_ = nullptr;
    QLabel* text_ = nullptr;
    QPushButton* button_ = nullptr;
    QColor frame_;
};

}  // namespace chat
}  // namespace gui
}  // namespace orvandel
