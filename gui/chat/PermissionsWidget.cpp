/*
 * Builds a strip of two permission rows, screen recording above remote control, with a help link
 * below. The strip passes one flag to each row, and the row turns its flag into colours and a
 * state text. Rows keep no flag of their own, so the labels' style and text are the only record of
 * the last call. Until the first call a row reads as denied but has none of the state colours.
 */
#include "gui/chat/PermissionsWidget.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "gui/chat/Pictures.h"
#include "gui/chat/WebPages.h"

namespace orvandel {
namespace gui {
namespace chat {

CPermissionWidget::CPermissionWidget(int kind, QWidget* parent) : QWidget(parent) {
    bar_ = new QLabel;
    bar_->setFixedWidth(3);

    body_ = new QWidget;
    icon_ = new QLabel;
    const QPixmap picture = LogicalPixmap(kind == 1 ? ":res/chat/accessibility_100pct.png"
                                                    : ":res/chat/screenrecording_100pct.png");
    icon_->setPixmap(picture);
    icon_->setFixedSize(LogicalSize(picture));
    caption_ = new QLabel(qtTrId(kind == 1 ? "IDS_PERMISSION_CTRL" : "IDS_PERMISSION_VIEW"));
    // Takes all the spare width, which pushes the state text to the right edge.
    caption_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    state_ = new QLabel(qtTrId("IDS_PERMISSION_DENIED"));
    auto* body_layout = new QHBoxLayout(body_);
    body_layout->setContentsMargins(6, 3, 6, 3);
    body_layout->setSpacing(6);
    body_layout->addWidget(icon_);
    body_layout->addWidget(caption_);
    body_layout->addWidget(state_);

    // Installing the layouts gives the parentless labels and body their parents, which then delete
    // them.
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 6, 0, 6);
    row->setSpacing(0);
    row->addWidget(bar_);
    row->addSpacing(3);
    row->addWidget(body_);
}

CPermissionWidget::~CPermissionWidget() = default;

void CPermissionWidget::SetGranted(bool granted) {
    bar_->setStyleSheet(QString("background-color: #%1;").arg(granted ? "27C1B6" : "FA5F55"));
    // Without a selector the rule also reaches the labels inside, so icon, caption and state share
    // this tint.
    body_->setStyleSheet(QString("background-color: #%1").arg(granted ? "d2e6e5" : "f8e5e5"));
    const QString text =
        QString("color: #%1; font: normal; font-size: 14px;").arg(granted ? "007B70" : "B4190F");
    caption_->setStyleSheet(text);
    state_->setStyleSheet(text);
    state_->setText(qtTrId(granted ? "IDS_PERMISSION_GRANTED" : "IDS_PERMISSION_DENIED"));
}

CPermissionsWidget::CPermissionsWidget(QWidget* parent) : QWidget(parent) {
    setStyleSheet("background-color: #F1F3F4;");
    view_ = new CPermissionWidget(0);
    // The row's margins take 6 above and 6 below, leaving 32 for the edge and body; the body's own
    // 3 and 3 leave 26 for its labels.
    view_->setFixedHeight(44);
    ctrl_ = new CPermissionWidget(1);
    ctrl_->setFixedHeight(44);

    help_ = new QLabel;
    // Both values go into one arg call, so a percent sign followed by digits in the address is not
    // taken for a place marker.
    help_->setText(QString("<a href=\"%1\" style=\"color:#777777;text-decoration:none;\">%2</a>")
                       .arg(QString::fromLatin1(kPermissionsHelpPage),
                            qtTrId("IDS_PERMISSION_NEED_HELP").toHtmlEscaped()));
    help_->setTextFormat(Qt::RichText);
    help_->setTextInteractionFlags(Qt::TextBrowserInteraction);
    // The label opens the page itself, so no linkActivated handler is needed.
    help_->setOpenExternalLinks(true);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 6, 20, 6);
    column->setSpacing(0);
    column->addWidget(view_);
    column->addSpacing(0);
    column->addWidget(ctrl_);
    column->addSpacing(0);
    column->addWidget(help_);
    column->addSpacing(10);
}

CPermissionsWidget::~CPermissionsWidget() = default;

void CPermissionsWidget::SetPermissions(bool view, bool ctrl) {
    view_->SetGranted(view);
    ctrl_->SetGranted(ctrl);
}

}  // namespace chat
}  // namespace gui
}  // namespace orvandel
