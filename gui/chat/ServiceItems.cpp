/*
 * Shows service messages as one line of text and time in a pill. The base class does the shared
 * work: its SetMessage stores the data through CChatItem and then asks the virtual GetText for the
 * wording, so a derived item mostly just chooses a text. GetText therefore depends on the stored
 * message and yields an empty string without one. Texts that name a client or a node pass through
 * FillPlaceholders.
 */
#include "gui/chat/ServiceItems.h"

#include <QHBoxLayout>
#include <QTimer>

#include "chat/ChatHelpers.h"
#include "chat/SessionFlags.h"
#include "gui/chat/ChatAccess.h"
#include "gui/chat/ElidedLabel.h"

namespace orvandel {
namespace gui {
namespace chat {

namespace {

QString PillStyle(const char* background) {
    return QString(
               "QLabel{background: %1; color: #606367; border-radius: 10px; font: normal; font-size: 13px;}")
        .arg(QLatin1String(background));
}

}  // namespace

CInfoItem::CInfoItem(QWidget* parent) : CChatItem(parent) {
    setObjectName("InfoItem");
    setStyleSheet(TransparentItemStyle(objectName()));

    pill_ = new CElidedLabel(this);
    // Keeps message text that contains tags from being read as markup.
    pill_->setTextFormat(Qt::PlainText);
    pill_->setStyleSheet(PillStyle("#F1F3F4"));
    pill_->setContentsMargins(8, 8, 8, 8);
    pill_->setWordWrap(true);
    pill_->setAlignment(Qt::AlignCenter);
    pill_->setTextInteractionFlags(Qt::NoTextInteraction);

    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 8, 0, 8);
    layout->setSpacing(0);
    layout->addSpacing(20);
    layout->addWidget(pill_, 0, Qt::AlignTop);
    layout->addSpacing(20);
}

CInfoItem::~CInfoItem() = default;

QString CInfoItem::GetAuthor() {
    return "INFO";
}

QString CInfoItem::GetText() {
    return message_ ? ToQString(message_->text) : QString();
}

void CInfoItem::SetMessage(std::shared_ptr<Message> message, std::shared_ptr<UserInfo> user) {
    // Noted before the moves below, which leave both pointers empty. A user alone also rebuilds
    // the line, since the wording may contain the user's name.
    const bool given = message || user;
    CChatItem::SetMessage(std::move(message), std::move(user));
    if (given)
        pill_->setText(GetText() + QString::fromUtf8(" \u2022 ") + GetTime());
}

void CInfoItem::resizeEvent(QResizeEvent* event) {
    CChatItem::resizeEvent(event);
    // Wrapped text needs a height that depends on the pill's final width, so the measuring waits
    // until the event loop runs again after the resize. With this as context, the call is dropped
    // if the item is destroyed first.
    QTimer::singleShot(0, this, [this] { pill_->setMinimumHeight(pill_->heightForWidth(pill_->width())); });
}

// With client "Guest" and node "PC-7", "{client} allowed {node}" becomes "Guest allowed PC-7"; if
// the node lookup fails, it becomes "Guest allowed {node}".
QString CInfoItem::FillPlaceholders(QString text, const std::string& nid) const {
    std::string owner, name, sys;
    QString node;
    if (ChatAccess::Get().GetNodeInfo(nid, owner, name, sys))
        node = ToQString(name);
    const QString client = UserName();
    if (!client.isEmpty())
        text.replace("{client}", client);
    if (!node.isEmpty())
        text.replace("{node}", node);
    return text;
}

// ---- CPermitItem ----

CPermitItem::CPermitItem(QWidget* parent) : CInfoItem(parent) {}

CPermitItem::~CPermitItem() = default;

QString CPermitItem::GetText() {
    if (!message_)
        return QString();
    // Any text other than "view" counts as control permission.
    const char* id = message_->text == "view" ? "IDS_PERMISSION_GRANTED_OPERATOR_VIEW"
                                              : "IDS_PERMISSION_GRANTED_OPERATOR_CTRL";
    return FillPlaceholders(qtTrId(id), message_->nid);
}

// ---- CRequestItem ----

CRequestItem::CRequestItem(QWidget* parent) : CInfoItem(parent) {}

CRequestItem::~CRequestItem() = default;

QString CRequestItem::GetText() {
    if (!message_)
        return QString();
    // The demo wording has no placeholders to fill and covers only states 0 and 1; state 2 gives
    // an empty text here.
    if (SessionFlags::Instance().IsDemo()) {
        switch (message_->sub_state) {
            case 0:
                return qtTrId("IDS_CHAT_RCRQ_DEMO");
            case 1:
                return qtTrId("IDS_CHAT_RCRQ_DEMO_ALLOWED");
            default:
                return QString();
        }
    }
    const char* id = nullptr;
    switch (message_->sub_state) {
        case 0:
            id = "IDS_CHAT_RCRQ_OP";
            break;
        case 1:
            id = "IDS_CHAT_RCRQ_OP_ALLOWED";
            break;
        case 2:
            id = "IDS_CHAT_RCRQ_OP_DENIED";
            break;
        default:
            return QString();
    }
    // A request carries the node id in its payload, unlike a permission, which uses nid.
    return FillPlaceholders(qtTrId(id), message_->payload);
}

// ---- CConnectionItem ----

CConnectionItem::CConnectionItem(QWidget* parent) : CInfoItem(parent) {
    // Replaces the whole stylesheet the base constructor set, so PillStyle has to repeat the text
    // colour, radius and font.
    pill_->setStyleSheet(PillStyle("#E3F7F6"));
}

CConnectionItem::~CConnectionItem() = default;

QString CConnectionItem::GetText() {
    if (!message_)
        return QString();
    // Uses states 3 and 4, apart from the 0 to 2 of a request.
    switch (message_->sub_state) {
        case 3:
            return qtTrId("IDS_CHAT_RC_CONNECTED");
        case 4:
            return qtTrId("IDS_CHAT_RC_DISCONNECTED");
        default:
            return QString();
    }
}

}  // namespace chat
}  // namespace gui
}  // namespace orvandel
