#pragma once

#include "gui/chat/ChatItem.h"

namespace orvandel {
namespace gui {
namespace chat {

class CElidedLabel;

// A service row: one short text and the time in a rounded pill across the timeline. Shows
// messages of a kind that the chat model keeps without knowing it.
class CInfoItem : public CChatItem {
public:
    explicit CInfoItem(QWidget* parent = nullptr);
    ~CInfoItem() override;

    void SetMessage(std::shared_ptr<Message> message, std::shared_ptr<UserInfo> user) override;
    QString GetAuthor() override;
    QString GetText() override;

protected:
    void resizeEvent(QResizeEvent* event) override;
    // template with "{client}" and "{node}" filled from the stored user and the node's name;
    // an unknown value leaves its placeholder.
    QString FillPlaceholders(QString text, const std::string& nid) const;

    CElidedLabel* pill_ = nullptr;
};

// A permission that the client's user granted.
class CPermitItem : public CInfoItem {
public:
    explicit CPermitItem(QWidget* parent = nullptr);
    ~CPermitItem() override;

    QString GetText() override;
};

// A remote-access request and its answer.
class CRequestItem : public CInfoItem {
public:
    explicit CRequestItem(QWidget* parent = nullptr);
    ~CRequestItem() override;

    QString GetText() override;
};

// The start and the end of this console's remote connection, in a green pill.
class CConnectionItem : public CInfoItem {
public:
    explicit CConnectionItem(QWidget* parent = nullptr);
    ~CConnectionItem() override;

    QString GetText() override;
};

}  // namespace chat
}  // namespace gui
}  // namespace orvandel
