#pragma once

#include "gui/chat/TextItems.h"

namespace orvandel {
namespace gui {
namespace chat {

// A walkthrough card for a system permission that the client's user must grant on a node:
// caption, permission, the instruction text for the node's system generation and a picture of
// the entry to switch on. Starts collapsed; its button expands and collapses it, and every
// change of height is reported with itemChanged.
class CInstructionItem : public CTextMessageItem {
    Q_OBJECT

public:
    explicit CInstructionItem(QWidget* parent = nullptr);
    ~CInstructionItem() override;

    void SetMessage(std::shared_ptr<Message> message, std::shared_ptr<UserInfo> user) override;
    QString GetText() override;

    // -1 until the card is set up, 1 collapsed, 0 expanded.
    int collapsed() const { return collapsed_; }

    // True when the node runs the older system generation (the one with "System Preferences"):
    // its version number text reads as 1 to 12.
    static bool IsOldSystem(const std::string& nid);

protected slots:
    void buttonCollapseClicked();

private:
    int collapsed_ = -1;
    QWidget* card_ = nullptr;
    CElidedLabel* steps_ = nullptr;
    QWidget* example_ = nullptr;
};

}  // namespace chat
}  // namespace gui
}  // namespace orvandel
