/*
 * Provides a label that can be squeezed below its text's width and an animated busy picture. The
 * label shortens its text lazily: painting calls UpdateElidedText, which does nothing while the
 * text equals the one handled last, and a resize clears that memory to force a new cut. The
 * throbber loads its pictures once and steps through them with a timer that runs between its show
 * and hide events.
 */
#include "gui/chat/ElidedLabel.h"

#include "gui/chat/Pictures.h"

#include <QFontMetrics>
#include <QPainter>
#include <QStyle>
#include <QStyleOption>
#include <QTimer>

namespace orvandel {
namespace gui {
namespace chat {

CElidedLabel::CElidedLabel(QWidget* parent) : QLabel(parent) {}

CElidedLabel::~CElidedLabel() = default;

void CElidedLabel::UpdateElidedText() {
    const QString current = text();
    if (current == last_text_)
        return;
    last_text_ = current;
    const QFontMetrics metrics(font());
    elided_text_ = metrics.elidedText(current, Qt::ElideRight, width(), Qt::TextShowMnemonic);
    // For "Kitchen" the minimum becomes the width of "K..." plus one pixel. An empty text leaves
    // the earlier minimum in place.
    if (!current.isEmpty())
        setMinimumWidth(metrics.horizontalAdvance(current.left(1) + "...") + 1);
}

// The text is measured with breaks allowed inside words, as paintEvent draws it, so a long word
// without spaces gets the lines it needs. With w = 200 and side margins of 10 each, it is wrapped
// at 180, and the top and bottom margins are added to the resulting height.
int CElidedLabel::heightForWidth(int w) const {
    if (!wordWrap() || openExternalLinks() || textInteractionFlags() != Qt::NoTextInteraction)
        return QLabel::heightForWidth(w);
    const QMargins margins = contentsMargins();
    const QRect bounds(0, 0, w - margins.left() - margins.right(), QWIDGETSIZE_MAX);
    const QRect needed =
        QFontMetrics(font()).boundingRect(bounds, Qt::TextWordWrap | Qt::TextWrapAnywhere, text());
    return needed.height() + margins.top() + margins.bottom();
}

void CElidedLabel::paintEvent(QPaintEvent* event) {
    // A label that shows links paints as rich text, like a QLabel.
    if (openExternalLinks() ||
        (textFormat() == Qt::RichText && (textInteractionFlags() & Qt::LinksAccessibleByMouse))) {
        QLabel::paintEvent(event);
        return;
    }
    UpdateElidedText();
    QPainter painter(this);
    QStyleOption option;
    option.initFrom(this);
    style()->drawPrimitive(QStyle::PE_Widget, &option, &painter, this);
    // last_text_ is the full text here, because UpdateElidedText has just run.
    style()->drawItemText(&painter, contentsRect(), static_cast<int>(alignment()) | Qt::TextWrapAnywhere,
                          palette(), true, wordWrap() ? last_text_ : elided_text_);
}

void CElidedLabel::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // The cut depends on the width, so a remembered text would keep the old cut after a resize.
    last_text_.clear();
}

namespace {

const char* const kThrobberFrames[8] = {
    ":/res/chat/throbber/loading1.png", ":/res/chat/throbber/loading2.png",
    ":/res/chat/throbber/loading3.png", ":/res/chat/throbber/loading4.png",
    ":/res/chat/throbber/loading5.png", ":/res/chat/throbber/loading6.png",
    ":/res/chat/throbber/loading7.png", ":/res/chat/throbber/loading8.png",
};

}  // namespace

CThrobber::CThrobber(QWidget* parent) : QLabel(parent) {
    for (int i = 0; i < 8; ++i)
        frames_[i] = LogicalPixmap(QString::fromLatin1(kThrobberFrames[i]));
    // Showing the first picture now gives the label its size before the timer has ever run.
    ShowFrame();
    timer_ = new QTimer(this);
    connect(timer_, &QTimer::timeout, this, &CThrobber::timerTick);
}

CThrobber::~CThrobber() = default;

void CThrobber::ShowFrame() {
    const QPixmap& picture = frames_[frame_];
    setPixmap(picture);
    setFixedSize(LogicalSize(picture));
}

void CThrobber::timerTick() {
    // After frame 7 comes (7 + 1) % 8 = 0, which keeps the index inside frames_.
    frame_ = (frame_ + 1) % 8;
    ShowFrame();
}

void CThrobber::showEvent(QShowEvent* event) {
    QLabel::showEvent(event);
    timer_->start(200);
}

void CThrobber::hideEvent(QHideEvent* event) {
    QLabel::hideEvent(event);
    // frame_ is left alone, so the animation resumes at the same picture when shown again.
    timer_->stop();
}

}  // namespace chat
}  // namespace gui
}  // namespace orvandel
