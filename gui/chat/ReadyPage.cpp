/*
 * Builds the chat page and hands each update on to its children, which do the showing. Status goes
 * to all three parts, while messages and users go to the header and the timeline but not to the
 * input. The header is reached through its abstract base, so a different header needs a change
 * only where the page creates it.
 */
#include "gui/chat/ReadyPage.h"

#include <QLabel>
#include <QVBoxLayout>

#include "gui/chat/MessagesWidget.h"
#include "gui/chat/SendWidget.h"

namespace orvandel {
namespace gui {
namespace chat {

COperatorHeaderWidget::COperatorHeaderWidget(QWidget* parent) : CHeaderWidget(parent) {
    setObjectName("OperatorHeaderWidget");
    setStyleSheet(
        "QWidget{background-color: #FFFFFF} QWidget#OperatorHeaderWidget{border-bottom: 1px solid #DDDFE0}");
    // A QWidget subclass paints a stylesheet background only with this attribute; without it the
    // white fill and the bottom line would be missing.
    setAttribute(Qt::WA_StyledBackground);

    auto* title = new QLabel;
    title->setStyleSheet("color: #000000; font-weight: 600; font-size: 17px;");
    title->setText(qtTrId("IDS_CHAT_TITLE"));

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 15, 16, 15);
    layout->setSpacing(0);
    layout->addWidget(title);
    adjustSize();
}

COperatorHeaderWidget::~COperatorHeaderWidget() = default;

// The title is fixed, so this and the next two setters do nothing; they exist because the base
// declares them pure virtual.
void COperatorHeaderWidget::SetStatus(int) {}

void COperatorHeaderWidget::SetMessages(const std::list<std::shared_ptr<Message>>&) {}

void COperatorHeaderWidget::SetUser(std::shared_ptr<UserInfo>) {}

CReadyPage::CReadyPage(QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    header_ = new COperatorHeaderWidget(this);
    messages_ = new CMessagesWidget(this);
    send_ = new CSendWidget(this);
    layout->addWidget(header_);
    layout->addWidget(messages_);
    layout->addWidget(send_);
}

CReadyPage::~CReadyPage() = default;

void CReadyPage::SetStatus(int status) {
    header_->SetStatus(status);
    messages_->SetStatus(status);
    send_->SetStatus(status);
}

void CReadyPage::SetMessages(const std::list<std::shared_ptr<Message>>& messages) {
    header_->SetMessages(messages);
    messages_->SetMessages(messages);
}

void CReadyPage::SetUser(std::shared_ptr<UserInfo> user) {
    header_->SetUser(user);
    messages_->SetUser(user);
}

}  // namespace chat
}  // namespace gui
}  // namespace orvandel
