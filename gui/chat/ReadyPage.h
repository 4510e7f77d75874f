#pragma once

#include <QWidget>

#include <list>
#include <memory>

#include "chat/ChatRecords.h"

namespace orvandel {
namespace gui {
namespace chat {

class CMessagesWidget;
class CSendWidget;

// The header above the chat timeline; told the client's status, messages and changed users.
class CHeaderWidget : public QWidget {
    Q_OBJECT

public:
    explicit CHeaderWidget(QWidget* parent = nullptr) : QWidget(parent) {}

    virtual void SetStatus(int status) = 0;
    virtual void SetMessages(const std::list<std::shared_ptr<Message>>& messages) = 0;
    virtual void SetUser(std::shared_ptr<UserInfo> user) = 0;
};

// The operator's header: the fixed title "Timeline" over a thin line.
class COperatorHeaderWidget : public CHeaderWidget {
public:
    explicit COperatorHeaderWidget(QWidget* parent = nullptr);
    ~COperatorHeaderWidget() override;

    void SetStatus(int status) override;
    void SetMessages(const std::list<std::shared_ptr<Message>>& messages) override;
    void SetUser(std::shared_ptr<UserInfo> user) override;
};

// The chat page of the current client: header, timeline and message input, stacked without
// gaps. Passes each call on to its parts. GUI thread only.
class CReadyPage : public QWidget {
public:
    explicit CReadyPage(QWidget* parent = nullptr);
    ~CReadyPage() override;

    void SetStatus(int status);
    void SetMessages(const std::list<std::shared_ptr<Message>>& messages);
    void SetUser(std::shared_ptr<UserInfo> user);

private:
    CHeaderWidget* header_ = nullptr;
    CMessagesWidget* messages_ = nullptr;
    CSendWidget* send_ = nullptr;
};

}  // namespace chat
}  // namespace gui
}  // namespace orvandel
