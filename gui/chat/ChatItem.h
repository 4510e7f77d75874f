#pragma once

#include <QPixmap>
#include <QSize>
#include <QString>
#include <QWidget>

#include <memory>

#include "chat/ChatRecords.h"

namespace orvandel {
namespace gui {
namespace chat {

// The base of every timeline row: the message that the row shows and its author as the list
// knows them. GUI thread only.
class CChatItem : public QWidget {
    Q_OBJECT

public:
    explicit CChatItem(QWidget* parent = nullptr);
    ~CChatItem() override;

    // Stores the message and the user, each only when given (non-empty); overrides call this
    // first and then refresh what depends on what they were given.
    virtual void SetMessage(std::shared_ptr<Message> message, std::shared_ptr<UserInfo> user) = 0;
    // The row size for the item's current width.
    virtual QSize GetSize();
    virtual QPixmap GetAvatar();
    virtual QString GetAuthor();
    virtual QString GetTime();
    // The body; what "Copy Text" copies.
    virtual QString GetText();
    // The whole row as "<author> time: text"; what "Copy" copies.
    virtual QString GetPlainText();

    const std::shared_ptr<Message>& message() const { return message_; }
    const std::shared_ptr<UserInfo>& user() const { return user_; }

signals:
    // The item's height may have changed on its own.
    void itemChanged();

protected:
    // The stored user's name; empty without a user.
    QString UserName() const;

    std::shared_ptr<Message> message_;
    std::shared_ptr<UserInfo> user_;
};

// The item that shows a message, filled with message and user; null for a kind without a row.
CChatItem* CreateChatItem(std::shared_ptr<Message> message, std::shared_ptr<UserInfo> user, QWidget* parent);

// The style sheet that leaves only the item's own background transparent.
QString TransparentItemStyle(const QString& name);

}  // namespace chat
}  // namespace gui
}  // namespace orvandel
