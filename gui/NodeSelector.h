#pragma once

#include <QString>
#include <QWidget>
#include <QWidgetAction>

#include <cstdint>
#include <set>
#include <string>

class QHBoxLayout;
class QLabel;
class QMenu;

namespace orvandel {
namespace gui {
namespace chat {
class CElidedLabel;
}  // namespace chat
}  // namespace gui
}  // namespace orvandel

// The marker of the fastest kind of channel that connects the console to a node, for the
// selector's tool tip: "[DQ] ", "[DT] ", "[NQ] " or "[T] "; empty without a channel.
QString ChannelMarker(const std::set<std::string>& kinds);

// The selector's second line: the node's system string, then " • " and the monitor text when
// there is one. The monitor text is "Screen N/A" without monitors, the size of the one monitor
// ("%dx%d", nothing when its size is unknown) or "Multiple screens".
QString SelectorSubtitle(const std::string& system, const std::set<uint32_t>& monitors, bool sizeKnown,
                         int width, int height);

// The toolbar's node selector: the shown node's icon, name and second line (system and shown
// monitors), with a drop-down arrow and a menu of nodes when there is more than one to choose.
// The property "popup" is true while the menu is open. GUI thread only.
class CSelectorMenuButton : public QWidget {
    Q_OBJECT

public:
    // The selector for node and the set of its shown monitor ids (null: none). kinds are the
    // kinds of the channels that connect the console to the node; they give the marker at the
    // head of the tool tip.
    CSelectorMenuButton(const std::string& node, const std::set<uint32_t>* monitors, QWidget* parent,
                        const std::set<std::string>& kinds = {});
    ~CSelectorMenuButton() override;

    // Attaches the node menu (or none); the arrow shows while a menu is attached.
    void SetMenu(QMenu* menu);
    QMenu* Menu() const { return menu_; }

    QString Title() const;
    QString Subtitle() const;
    bool ArrowShown() const;

public slots:
    void menuAboutToShow();
    void menuAboutToHide();

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void SetPopup(bool popup);

    QHBoxLayout* layout_ = nullptr;
    QLabel* icon_ = nullptr;
    orvandel::gui::chat::CElidedLabel* title_ = nullptr;
    orvandel::gui::chat::CElidedLabel* subtitle_ = nullptr;
    QLabel* arrow_ = nullptr;
    QMenu* menu_ = nullptr;
};

// One node of the selector's menu: check mark, the node's small icon, its name and system.
// Choosing it selects the whole node (monitor 0xFFFFFFFF) for its client.
class CSelectorMenuItem : public QWidgetAction {
    Q_OBJECT

public:
    CSelectorMenuItem(const std::string& client, const std::string& node, uint32_t monitor, QWidget* parent);
    ~CSelectorMenuItem() override;

    const std::string& ClientId() const { return client_; }
    const std::string& NodeId() const { return node_; }
    uint32_t MonitorId() const { return monitor_; }

    QString Title() const;
    QString Subtitle() const;
    bool CheckShown() const;

public slots:
    // Shows or hides the check mark and sets the action's checked state.
    void setChecked(bool checked);

private:
    QHBoxLayout* layout_ = nullptr;
    QLabel* check_ = nullptr;
    QLabel* icon_ = nullptr;
    orvandel::gui::chat::CElidedLabel* title_ = nullptr;
    orvandel::gui::chat::CElidedLabel* subtitle_ = nullptr;
    QLabel* expand_ = nullptr;
    std::string client_;
    std::string node_;
    uint32_t monitor_;
};
