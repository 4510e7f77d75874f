// The toolbar's menus and selectors and the viewer settings.

#include <QAction>
#include <QHBoxLayout>
#include <QMenu>
#include <QPushButton>
#include <QResizeEvent>
#include <QSettings>
#include <QStackedWidget>
#include <QTimer>
#include <QWidgetAction>

#include <algorithm>
#include <vector>

#include "gui/MainWindow.h"
#include "gui/NodeSelector.h"
#include "gui/RemoteViewEvents.h"
#include "gui/ToolbarMenus.h"
#include "gui/chat/Pictures.h"

namespace {

// Each set names its pictures in the order unchecked, highlight, checked. This one serves while
// fewer than two monitors are selected, so also for none.
const ButtonImages kOneMonitorImages = {":/res/rc/btn_monitor_dropdown_unchecked_100pct.png",
                                        ":/res/rc/btn_monitor_dropdown_highlight_100pct.png",
                                        ":/res/rc/btn_monitor_dropdown_checked_100pct.png"};
const ButtonImages kMonitorsImages = {":/res/rc/btn_monitors_dropdown_unchecked_100pct.png",
                                      ":/res/rc/btn_monitors_dropdown_highlight_100pct.png",
                                      ":/res/rc/btn_monitors_dropdown_checked_100pct.png"};
const ButtonImages kSingleViewImages = {":/res/rc/btn_single_view_dropdown_unchecked_100pct.png",
                                        ":/res/rc/btn_single_view_dropdown_highlight_100pct.png",
                                        ":/res/rc/btn_single_view_dropdown_checked_100pct.png"};
const ButtonImages kSplitVertImages = {":/res/rc/btn_split_vert_dropdown_unchecked_100pct.png",
                                       ":/res/rc/btn_split_vert_dropdown_highlight_100pct.png",
                                       ":/res/rc/btn_split_vert_dropdown_checked_100pct.png"};
const ButtonImages kSplitHorzImages = {":/res/rc/btn_split_horz_dropdown_unchecked_100pct.png",
                                       ":/res/rc/btn_split_horz_dropdown_highlight_100pct.png",
                                       ":/res/rc/btn_split_horz_dropdown_checked_100pct.png"};

// Gives the button its new menu; the one it replaces goes (once closed, when it is open now).
void ReplaceMenu(QPushButton* button, QMenu* menu) {
    // QPushButton::setMenu takes no ownership, so the old menu has to be dropped by hand. It is
    // read before setMenu overwrites it, and a menu set a second time is kept, as dropping it
    // would leave the button with a dead one.
    QMenu* old = button->menu();
    button->setMenu(menu);
    DropMenu(old == menu ? nullptr : old);
}

}  // namespace

// With rebuild false, as on a resize, the controls stay as they are and only the toolbar's fit is
// worked out again. With rebuild true the monitor dropdown, the row of monitor buttons and the
// layout menu are made anew from views_, selected_monitors_ and arrange_mode_, so those must be up
// to date first.
void MainWindow::UpdateArrangement(bool rebuild) {
    if (!toolbar_)
        return;
    if (rebuild) {
        // The selected node's monitors in the order of their position on the node.
        std::vector<const ViewRecord*> monitors;
        // The lookup adds an empty entry for a node that has none, and the loops below then make
        // an empty menu and row. The pointers hold because nothing here changes views_ afterwards.
        for (const auto& entry : views_[selected_nid_])
            monitors.push_back(&entry.second);
        std::stable_sort(monitors.begin(), monitors.end(),
                         [](const ViewRecord* a, const ViewRecord* b) { return a->Index < b->Index; });

        auto* dropdown = qobject_cast<QPushButton*>(monitor_area_->widget(0));
        if (dropdown) {
            StyleDropdownButton(dropdown,
                                selected_monitors_.size() >= 2 ? kMonitorsImages : kOneMonitorImages);
            dropdown->setText(QString());
            // Index counts from 0 and the labels from 1: a lone selected monitor with Index 1
            // shows "2". With none or several selected the text stays blank.
            if (selected_monitors_.size() == 1) {
                for (const ViewRecord* record : monitors)
                    if (record->Id == *selected_monitors_.begin())
                        dropdown->setText(QString::number(record->Index + 1));
            }
            auto* menu = new QMenu(dropdown);
            for (const ViewRecord* record : monitors) {
                QWidgetAction* entry = CreateMenuItem(":/res/rc/menu_monitor_normal_100pct.png",
                                                      QString::number(record->Index + 1),
                                                      selected_monitors_.count(record->Id) > 0, menu);
                entry->setData(static_cast<int>(record->Id));
                connect(entry, &QAction::triggered, this, &MainWindow::actionSwitchMonitorTriggered);
                menu->addAction(entry);
            }
            ReplaceMenu(dropdown, menu);
        }

        QWidget* row = monitor_area_->widget(1);
        if (row) {
            // A widget can hold only one layout, so the old one must go before the new
            // QHBoxLayout; the old buttons are deleted with it. That is why a click on one of them
            // reaches UpdatePages through a zero timer and not during its own signal.
            ClearLayout(row, true);
            auto* layout = new QHBoxLayout(row);
            layout->setContentsMargins(0, 0, 0, 0);
            layout->setSpacing(0);
            for (const ViewRecord* record : monitors) {
                const bool chosen = selected_monitors_.count(record->Id) > 0;
                const char* image = chosen ? ":/res/rc/btn_monitor_checked_100pct.png"
                                           : ":/res/rc/btn_monitor_unchecked_100pct.png";
                auto* button = new QPushButton(row);
                button->setStyleSheet(QString("QWidget{border: none; margin: 0px; padding: 0px;}"
                                              "QPushButton{background-image: url(\"%1\");}")
                                          .arg(image));
                const QSize size =
                    orvandel::gui::chat::LogicalSize(orvandel::gui::chat::LogicalPixmap(image));
                button->setIconSize(size);
                button->setFixedSize(size);
                button->setText(QString::number(record->Index + 1));
                // The slot reads the monitor's id from the QAction that sent the signal and casts
                // it back to uint32_t. Adding an action to a button does not make a click trigger
                // it, hence the connection from clicked to trigger.
                auto* action = new QAction(button);
                action->setData(static_cast<int>(record->Id));
                connect(action, &QAction::triggered, this, &MainWindow::actionSwitchMonitorTriggered);
                button->addAction(action);
                connect(button, &QPushButton::clicked, action, &QAction::trigger);
                layout->addWidget(button);
            }
        }

        if (layout_button_) {
            auto* menu = new QMenu(layout_button_);
            QWidgetAction* single = CreateMenuItem(":/res/rc/menu_single_view_normal_100pct.png", QString(),
                                                   arrange_mode_ == kSingleView, menu);
            connect(single, &QAction::triggered, this, &MainWindow::actionSetArrangeSingleViewTriggered);
            QWidgetAction* vert = CreateMenuItem(":/res/rc/menu_split_vert_normal_100pct.png", QString(),
                                                 arrange_mode_ == kSplitVert, menu);
            connect(vert, &QAction::triggered, this, &MainWindow::actionSetArrangeSplitVertTriggered);
            QWidgetAction* horz = CreateMenuItem(":/res/rc/menu_split_horz_normal_100pct.png", QString(),
                                                 arrange_mode_ == kSplitHorz, menu);
            connect(horz, &QAction::triggered, this, &MainWindow::actionSetArrangeSplitHorzTriggered);
            menu->addAction(single);
            menu->addAction(horz);
            menu->addAction(vert);
            StyleDropdownButton(layout_button_, arrange_mode_ == kSplitVert   ? kSplitVertImages
                                                : arrange_mode_ == kSplitHorz ? kSplitHorzImages
                                                                              : kSingleViewImages);
            ReplaceMenu(layout_button_, menu);
        }
    }
    // Runs from the event loop once the current resize or rebuild has returned. The window is the
    // timer's context, so the call is dropped if the window goes first.
    QTimer::singleShot(0, this, &MainWindow::FitToolbar);
}

void MainWindow::BuildSettingsMenu() {
    if (!settings_button_)
        return;
    // The entry needs a selected monitor and a node that reports both "win" and "root". The tests
    // stop at the first failure, so a has_func that is not set is not called.
    const bool offerCtrlAltDel = !selected_monitors_.empty() && calls_.has_func &&
                                 calls_.has_func(selected_nid_, "win") &&
                                 calls_.has_func(selected_nid_, "root");
    auto* menu = new QMenu(this);
    // The check marks come from the fields, not from the click: the setters for scaling, frame
    // rate and UI effects store their value and then build this menu again, which keeps one entry
    // per group checked without a QActionGroup.
    const auto add = [&](const char* text, bool checked, void (MainWindow::*slot)()) {
        QAction* action = menu->addAction(qtTrId(text));
        action->setCheckable(true);
        action->setChecked(checked);
        connect(action, &QAction::triggered, this, slot);
    };
    add("IDS_MENU_ORIGINAL_SIZE", scaling_mode_ == 0, &MainWindow::actionSetScalingOriginalSizeTriggered);
    add("IDS_MENU_FIT_WIDTH", scaling_mode_ == 1, &MainWindow::actionSetScalingFitWidthTriggered);
    add("IDS_MENU_FIT_HEIGHT", scaling_mode_ == 2, &MainWindow::actionSetScalingFitHeightTriggered);
    add("IDS_MENU_SCALED_SIZE", scaling_mode_ == 3, &MainWindow::actionSetScalingScaledSizeTriggered);
    menu->addSeparator();
    add("IDS_MENU_FRAME_RATE_HI", frame_rate_mode_ == 2, &MainWindow::actionSetFrameRateHighTriggered);
    add("IDS_MENU_FRAME_RATE_MED", frame_rate_mode_ == 1, &MainWindow::actionSetFrameRateMediumTriggered);
    add("IDS_MENU_FRAME_RATE_LO", frame_rate_mode_ == 0, &MainWindow::actionSetFrameRateLowTriggered);
    menu->addSeparator();
    add("IDS_MENU_DISABLE_UI_EFFECTS", disable_ui_effects_, &MainWindow::actionDisableUIEffectsTriggered);
    if (offerCtrlAltDel) {
        menu->addSeparator();
        QAction* action = menu->addAction(qtTrId("IDS_MENU_SEND_CTRL_ALT_DEL"));
        connect(action, &QAction::triggered, this, &MainWindow::actionSendCtrlAltDelTriggered);
    }
    ReplaceMenu(settings_button_, menu);
}

// Applies to the views of every node, so one that is not selected now has the right mode when it
// is shown later. Records without a View are passed over.
void MainWindow::SetScalingMode(int mode) {
    scaling_mode_ = mode;
    OpenSettings()->setValue("DisplayScalingMode", mode);
    for (auto& node : views_)
        for (auto& entry : node.second)
            if (entry.second.View)
                entry.second.View->SetScaleMode(mode);
    BuildSettingsMenu();
}

// The field is set before the loop because SendFrameRate reads the mode from it, not from an
// argument. Each group gets the new rate, whatever node it belongs to.
void MainWindow::SetFrameRateMode(int mode) {
    frame_rate_mode_ = mode;
    OpenSettings()->setValue("FrameRateMode", mode);
    for (const auto& group : groups_)
        SendFrameRate(group.first);
    BuildSettingsMenu();
}

void MainWindow::SetDisableUIEffects(bool on) {
    disable_ui_effects_ = on;
    OpenSettings()->setValue("DisableUIEffects", on);
    for (const auto& group : groups_)
        SendDisableUIEffects(group.first);
    BuildSettingsMenu();
}

void MainWindow::SendFrameRate(const std::string& group) {
    uint32_t fps = 0;
    if (!calls_.set_options || !FrameRateOfMode(frame_rate_mode_, fps))
        return;
    const uint32_t u = WindowCalls::kUnchanged;
    // The options go by position: after the group the frame rate comes first, the UI effects
    // fourth, the resolution fifth and the monitor set last. kUnchanged fills the numeric ones
    // this call is not about.
    calls_.set_options(group, fps, u, u, u, u, nullptr);
}

void MainWindow::SendDisableUIEffects(const std::string& group) {
    if (!calls_.set_options)
        return;
    const uint32_t u = WindowCalls::kUnchanged;
    calls_.set_options(group, u, u, u, disable_ui_effects_ ? 1 : 0, u, nullptr);
}

void MainWindow::SendAdjustResolution(const std::string& group) {
    if (!calls_.set_options)
        return;
    const uint32_t u = WindowCalls::kUnchanged;
    calls_.set_options(group, u, u, u, u, adjust_resolution_ ? 1 : 0, nullptr);
}

void MainWindow::UpdateNodeSelector() {
    if (!node_selector_)
        return;
    std::set<std::string> kinds;
    if (!selected_nid_.empty() && calls_.has_connection)
        calls_.has_connection(selected_nid_, nullptr, &kinds);
    auto* button = new CSelectorMenuButton(selected_nid_, &selected_monitors_, node_selector_, kinds);
    auto* menu = new QMenu(button);
    for (const auto& entry : views_) {
        const std::string& nid = entry.first;
        std::string user, name, system;
        // Left out are an empty id, which the lookups by selected_nid_ can add to views_, and
        // nodes whose details are not available or that have no name.
        if (nid.empty() || !calls_.node_info || !calls_.node_info(nid, user, name, system) || name.empty())
            continue;
        // kAllMonitors makes a pick here select the whole node; in single view SelectMonitor
        // narrows that to the first monitor.
        auto* item = new CSelectorMenuItem(client_id_, nid, kAllMonitors, button);
        item->setCheckable(true);
        item->setChecked(nid == selected_nid_);
        connect(item, &QAction::triggered, this, &MainWindow::actionSwitchMonitorTriggered);
        menu->addAction(item);
    }
    // A single entry offers no choice: two nodes in views_ of which one has no name leave one
    // action, so the button gets no menu.
    if (menu->actions().size() > 1)
        button->SetMenu(menu);
    else
        delete menu;
    button->adjustSize();

    // The selectors of earlier rebuilds go once this one is in place.
    const auto earlier =
        node_selector_->findChildren<CSelectorMenuButton*>(QString(), Qt::FindDirectChildrenOnly);
    // Only hides the old selector and removes the layout. Its deletion waits for the event loop,
    // so a signal of its own that is still being handled can finish. The search may have found the
    // new button too, hence the check against it.
    ClearLayout(node_selector_, false);
    for (CSelectorMenuButton* old : earlier)
        if (old != button)
            old->deleteLater();
    node_selector_->setMaximumWidth(button->width());
    auto* layout = new QHBoxLayout(node_selector_);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(button);
    button->show();
}

// Returns false for a sender that is no selector item, null included, which tells
// actionSwitchMonitorTriggered to read the monitor id from the action's data instead.
bool MainWindow::SwitchToSelectorItem(QObject* sender) {
    auto* item = qobject_cast<CSelectorMenuItem*>(sender);
    if (!item)
        return false;
    SelectMonitor(item->ClientId(), item->NodeId(), item->MonitorId());
    return true;
}

// No rebuild here: a resize changes neither the monitors nor the selection, so only the fit is
// renewed.
void MainWindow::resizeEvent(QResizeEvent* event) {
    QMainWindow::resizeEvent(event);
    UpdateArrangement(false);
}

void MainWindow::actionSetScalingOriginalSizeTriggered() {
    SetScalingMode(0);
}
void MainWindow::actionSetScalingFitWidthTriggered() {
    SetScalingMode(1);
}
void MainWindow::actionSetScalingFitHeightTriggered() {
    SetScalingMode(2);
}
void MainWindow::actionSetScalingScaledSizeTriggered() {
    SetScalingMode(3);
}
void MainWindow::actionSetFrameRateLowTriggered() {
    SetFrameRateMode(0);
}
void MainWindow::actionSetFrameRateMediumTriggered() {
    SetFrameRateMode(1);
}
void MainWindow::actionSetFrameRateHighTriggered() {
    SetFrameRateMode(2);
}
// Flips the stored value and ignores the action's own check state; the menu built afterwards shows
// the result.
void MainWindow::actionDisableUIEffectsTriggered() {
    SetDisableUIEffects(!disable_ui_effects_);
}
