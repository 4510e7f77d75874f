/*
 * Holds what the rows of the chat timeline share and picks the row class that suits a message.
 * CreateChatItem builds the item and fills it through the virtual SetMessage; the getters then
 * derive author, time, text and size from the stored records each time they are asked. Either
 * record may still be missing, so the getters check before they read one.
 */
#include "gui/chat/ChatItem.h"

#include <algorithm>

#include "chat/ChatHelpers.h"
#include "gui/chat/InstructionItem.h"
#include "gui/chat/Pictures.h"
#include "gui/chat/ServiceItems.h"
#include "gui/chat/TextItems.h"

namespace orvandel {
namespace gui {
namespace chat {

CChatItem::CChatItem(QWidget* parent) : QWidget(parent) {}

CChatItem::~CChatItem() = default;

// Declared pure, so a subclass has to override it and reach this body with a qualified call.
// Because null keeps the old record, nothing here can clear one.
void CChatItem::SetMessage(std::shared_ptr<Message> message, std::shared_ptr<UserInfo> user) {
    if (message)
        message_ = std::move(message);
    if (user)
        user_ = std::move(user);
}

// At width 300, a heightForWidth of 84 gives 300x84. If it returns -1, with a current height of 30
// and a minimum hint of 52, the result is 300x52.
QSize CChatItem::GetSize() {
    const int w = width();
    const int h = heightForWidth(w);
    if (h > 0)
        return QSize(w, h);
    // Without a word-wrapping text to ask (a body left empty) the item may never have been laid
    // out: its current height is then no measure, and the row would cut its content.
    return QSize(w, std::max(height(), minimumSizeHint().height()));
}

QPixmap CChatItem::GetAvatar() {
    if (message_ && message_->kind == Bot)
        return LogicalPixmap(":/res/chat/avatar_bot_100pct.png");
    return AvatarPixmap(user_, false);
}

QString CChatItem::UserName() const {
    return user_ ? ToQString(user_->name) : QString();
}

// Own and bot messages ignore the stored user. A client message without a name gets a translated
// label, while the remaining kinds return the name even when it is empty.
QString CChatItem::GetAuthor() {
    const QString name = UserName();
    if (message_) {
        switch (message_->kind) {
            case OwnText:
                return qtTrId("IDS_CHAT_AUTHOR_ME");
            case Bot:
                return qtTrId("IDS_CHAT_AUTHOR_BOT");
            case ClientText:
                return name.isEmpty() ? qtTrId("IDS_CHAT_AUTHOR_CLIENT") : name;
            default:
                break;
        }
    }
    return name;
}

QString CChatItem::GetTime() {
    return message_ ? ToQString(FormatLocalTime(static_cast<time_t>(message_->ts))) : QString();
}

QString CChatItem::GetText() {
    return message_ ? ToQString(message_->text) : QString();
}

// Going through the virtual getters lets a subclass that builds its own body, as CInstructionItem
// does, change the copied row by overriding GetText alone.
QString CChatItem::GetPlainText() {
    // All three markers at once: a "%2" in a name or text stays as it is.
    return QString("<%1> %2: %3").arg(GetAuthor(), GetTime(), GetText());
}

// The rule matches by object name, so it has no effect until the widget's objectName is set to the
// same name.
QString TransparentItemStyle(const QString& name) {
    return "QWidget#" + name + "{background-color: #00FFFFFF}";
}

// message must not be null, as its kind is read at once. A kind without a case yields null, so
// callers have to check the result, and a new kind of row needs a case here.
CChatItem* CreateChatItem(std::shared_ptr<Message> message, std::shared_ptr<UserInfo> user, QWidget* parent) {
    CChatItem* item = nullptr;
    switch (message->kind) {
        case Greeting:
            item = new CGreetingItem(parent);
            break;
        case ClientText:
        case OwnText:
            item = new CTextMessageItem(parent);
            break;
        case Bot:
            item = new CBotMessageItem(parent);
            break;
        case DemoMessage:
            item = new CDemoClientMessageItem(parent);
            break;
        case Instruction:
            item = new CInstructionItem(parent);
            break;
        case Permit:
            item = new CPermitItem(parent);
            break;
        case Other:
            item = new CInfoItem(parent);
            break;
        case RemoteAccess:
            item = new CRequestItem(parent);
            break;
        case RemoteControl:
            item = new CConnectionItem(parent);
            break;
        default:
            return nullptr;
    }
    // This runs after construction because a virtual call from the base constructor would not
    // reach the subclass's override.
    item->SetMessage(message, user);
    return item;
}

}  // namespace chat
}  // namespace gui
}  // namespace orvandel
