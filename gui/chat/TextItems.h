#pragma once

#include "gui/chat/ChatItem.h"

class QLabel;
class QVBoxLayout;

namespace orvandel {
namespace gui {
namespace chat {

class CElidedLabel;

// A conversation row: avatar, author and time, and the body below them. Shows the client's and
// the operator's own messages.
class CTextMessageItem : public CChatItem {
public:
    explicit CTextMessageItem(QWidget* parent = nullptr);
    ~CTextMessageItem() override;

    void SetMessage(std::shared_ptr<Message> message, std::shared_ptr<UserInfo> user) override;

    // A text shown as a link: one word with a full stop in it, or one beginning with "http://",
    // "https://" or "mailto:" (in any case).
    static bool IsLink(const QString& text);
    // Opens an activated link in the desktop's browser: only http, https and mailto addresses,
    // and a text without a scheme as an http address; anything else is ignored.
    static void OpenLink(const QString& link);

protected:
    void resizeEvent(QResizeEvent* event) override;

    QLabel* avatar_ = nullptr;
    QWidget* column_ = nullptr;
    QVBoxLayout* column_layout_ = nullptr;
    QLabel* author_ = nullptr;
    QLabel* time_ = nullptr;
    CElidedLabel* body_ = nullptr;
};

// A hint of the demonstration bot, in a bubble.
class CBotMessageItem : public CTextMessageItem {
public:
    explicit CBotMessageItem(QWidget* parent = nullptr);
    ~CBotMessageItem() override;

    QString GetText() override;
};

// A canned message of the demonstration client.
class CDemoClientMessageItem : public CTextMessageItem {
public:
    explicit CDemoClientMessageItem(QWidget* parent = nullptr);
    ~CDemoClientMessageItem() override;

    QString GetText() override;
};

// The greeting card at the top of a conversation: picture, company, name and time.
class CGreetingItem : public CChatItem {
public:
    explicit CGreetingItem(QWidget* parent = nullptr);
    ~CGreetingItem() override;

    void SetMessage(std::shared_ptr<Message> message, std::shared_ptr<UserInfo> user) override;
    QPixmap GetAvatar() override;
    QString GetAuthor() override;
    QString GetText() override;

private:
    QLabel* picture_ = nullptr;
    QLabel* company_ = nullptr;
    QLabel* name_ = nullptr;
    QLabel* time_ = nullptr;
};

// The date separator that the message list puts where the local date changes.
class CDateItem : public CChatItem {
    Q_OBJECT

public:
    explicit CDateItem(QWidget* parent = nullptr);
    ~CDateItem() override;

    void SetMessage(std::shared_ptr<Message> message, std::shared_ptr<UserInfo> user) override;
    QString GetAuthor() override;
    QString GetText() override;
    QString GetPlainText() override;

private:
    QLabel* date_ = nullptr;
};

}  // namespace chat
}  // namespace gui
}  // namespace orvandel
