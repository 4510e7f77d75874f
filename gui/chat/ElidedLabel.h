#pragma once

#include <QLabel>
#include <QString>

namespace orvandel {
namespace gui {
namespace chat {

// A label that paints its text cut off with "..." at the right when it does not fit, and whose
// minimum width is that of the first character and the dots, so layouts may squeeze it.
// A word-wrapping label paints the whole text; one that shows links (rich text that opens them
// itself or reports them with linkActivated) paints like a QLabel.
class CElidedLabel : public QLabel {
public:
    explicit CElidedLabel(QWidget* parent = nullptr);
    ~CElidedLabel() override;

    // Elides the label's text again when it changed since the last paint.
    void UpdateElidedText();

    int heightForWidth(int w) const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QString elided_text_;
    QString last_text_;
};

// The busy indicator: cycles through eight pictures every 200 ms while it is shown.
class CThrobber : public QLabel {
    Q_OBJECT

public:
    explicit CThrobber(QWidget* parent = nullptr);
    ~CThrobber() override;

protected slots:
    void timerTick();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void ShowFrame();

    int frame_ = 0;
    class QTimer* timer_ = nullptr;
    QPixmap frames_[8];
};

}  // namespace chat
}  // namespace gui
}  // namespace orvandel
