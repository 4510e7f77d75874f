#pragma once

#include <QListWidget>

#include <list>
#include <map>
#include <memory>
#include <string>

#include "chat/ChatRecords.h"

class QTimer;

namespace orvandel {
namespace gui {
namespace chat {

// The chat timeline: one row per message (built by CreateChatItem) and a date row wherever the
// local date changes, kept at the bottom of the view by a spacer row above them. Follows new
// messages while the operator is at the bottom; a context menu copies, selects and deletes.
// GUI thread only.
class CMessagesWidget : public QListWidget {
    Q_OBJECT

public:
    explicit CMessagesWidget(QWidget* parent = nullptr);
    ~CMessagesWidget() override;

    // Rebuilds the rows from the client's message list, reusing the widget of every message
    // that is still the same.
    void SetMessages(const std::list<std::shared_ptr<Message>>& messages);
    // Stores the user and refreshes the rows of that author.
    void SetUser(std::shared_ptr<UserInfo> user);
    void SetStatus(int status);

protected slots:
    void contextMenuRequested(const QPoint& p);
    void actionCopyMessageTriggered();
    void actionCopyMessageBodyTriggered();
    void actionSelectMessageTriggered();
    void actionSelectAllMessagesTriggered();
    void actionDeleteMessageTriggered();
    void updateTimerFired();
    void itemWasPressed(QListWidgetItem* item);
    void itemWasChanged();

protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    // Sizes every row to the list's width and gives the spacer the height the rows leave free.
    void UpdateLayout();
    void RestartTimer();
    void SetSpacerHeight(int total);
    // The texts of the selected rows, each followed by "\r\n".
    QString SelectedTexts(bool plain);

    std::map<std::string, std::shared_ptr<UserInfo>> users_;
    QTimer* timer_ = nullptr;
    QListWidgetItem* spacer_ = nullptr;
    // Whether the view follows the newest message: the operator's choice, read from the scroll
    // bar while the list is shown and kept while it is hidden (a hidden list's bar is not laid
    // out, and reads as top while it is shown again).
    bool follow_ = true;
    bool tracking_ = false;  // shown and laid out: the bar tells the operator's choice
};

}  // namespace chat
}  // namespace gui
}  // namespace orvandel
