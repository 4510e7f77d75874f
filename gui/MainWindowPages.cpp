// The central page, the remote views of the selected node and their arrangement.

#include <QAction>
#include <QBoxLayout>
#include <QSettings>
#include <QStackedWidget>
#include <QTimer>

#include "chat/ChatInfo.h"
#include "chat/ChatRecords.h"
#include "gui/DemoLabel.h"
#include "gui/MainWindow.h"
#include "gui/MainWindowUi.h"
#include "gui/RemoteDesktopWidget.h"
#include "gui/chat/StatePage.h"

namespace chatmodel = orvandel::gui::chat;

// Shows the page that fits the session and, unless a quick-connect page is up, builds the toolbar
// menus and the remote views again from the selection. Callers change the selection or the state
// first and call this last.
void MainWindow::UpdatePages() {
    if (!ui_->rootWidget || !main_page_)
        return;
    if (IsQuick() && quick_page_) {
        // -1 stands for no quick-connect page: in the other states, such as ClientConnected, the
        // code goes on to the views. A page found here ends the update early and leaves the
        // toolbar and rc_widget_ as they were.
        int page = -1;
        switch (quick_state_) {
            case QuickSessionState::WaitingForClient:
                page = CQuickSessionWidget::SharePage;
                break;
            case QuickSessionState::Ended:
                page = CQuickSessionWidget::EndedPage;
                break;
            case QuickSessionState::EndedByClient:
                page = CQuickSessionWidget::EndedByClientPage;
                break;
            default:
                break;
        }
        if (page >= 0) {
            quick_page_->setCurrentIndex(page);
            ui_->rootWidget->setCurrentWidget(quick_page_);
            return;
        }
    }

    chatmodel::Info* info = calls_.info ? calls_.info() : nullptr;
    const int status = info ? info->GetStatus(client_id_) : chatmodel::idle;
    if (status == chatmodel::ready || status == chatmodel::rc)
        ui_->rootWidget->setCurrentWidget(main_page_);
    else
        ui_->rootWidget->setCurrentWidget(state_page_);

    BuildSettingsMenu();
    UpdateNodeSelector();
    UpdateArrangement(true);

    // The remote-content widget is built anew from the selection.
    ClearLayout(rc_widget_, false);
    // The layout went first without its widgets, since demo_label_ and the pages in node_pages_
    // are used again; what a rebuild makes for itself is deleted here and below.
    for (const auto& container : containers_)
        delete container.data();
    containers_.clear();
    // Pages of the previous rebuild are never shown again.
    for (const auto& page : placeholders_)
        delete page.data();
    placeholders_.clear();

    auto newPage = [this] {
        auto* page = new CStatePage(rc_widget_);
        placeholders_.emplace_back(page);
        return page;
    };

    QBoxLayout* layout = nullptr;
    if (arrange_mode_ == kSplitVert)
        layout = new QVBoxLayout(rc_widget_);
    else if (arrange_mode_ == kSingleView || arrange_mode_ == kSplitHorz)
        layout = new QHBoxLayout(rc_widget_);
    if (layout) {
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(0);
        if (IsDemo()) {
            layout->addWidget(demo_label_);
            demo_label_->show();
        } else {
            demo_label_->hide();
            int laid_out = 0;
            auto node = views_.find(selected_nid_);
            if (node != views_.end()) {
                for (const auto& entry : node->second) {
                    const ViewRecord& record = entry.second;
                    // Single view takes just the first selected monitor, a split takes each one:
                    // with monitors 0 and 1 selected, a split lays out both, while single view
                    // skips 1 because laid_out is already 1.
                    if (!selected_monitors_.count(record.Id) ||
                        !(laid_out == 0 || arrange_mode_ == kSplitVert || arrange_mode_ == kSplitHorz))
                        continue;
                    QWidget* view = record.ViewWidget();
                    // A view with neither a frame nor a failure gets a placeholder page. One that
                    // has failed goes into a container even without a frame, so that its error can
                    // be shown there.
                    if (!view || (!record.View->HasFrame() && record.View->Failure() == 0)) {
                        CStatePage* page = newPage();
                        if (!view || record.Error.empty())
                            page->SetState(3);
                        else
                            page->SetError(record.Error);
                        layout->addWidget(page);
                        page->show();
                    } else {
                        auto* container = new CRemoteDesktopWidget(view, rc_widget_);
                        containers_.emplace_back(container);
                        // A view whose connection ended while the node is asked for again is
                        // waiting to reconnect rather than failed.
                        const bool reconnecting =
                            record.View->Failure() == kShutDown && reconnecting_.count(selected_nid_);
                        if (reconnecting)
                            container->SetError("reconnecting");
                        else if (!record.Error.empty())
                            container->SetError(record.Error);
                        // Several views of a node can be shut down together; the message then
                        // shows on the first one laid out and not on the others. Other failures
                        // show on each view.
                        container->SetErrorVisible(record.View->Failure() != kShutDown || laid_out == 0);
                        layout->addWidget(container);
                        container->show();
                        view->show();
                    }
                    ++laid_out;
                }
            }
            if (laid_out == 0) {
                auto known = node_pages_.find(selected_nid_);
                if (known != node_pages_.end()) {
                    if (known->second) {
                        layout->addWidget(known->second);
                        known->second->show();
                    }
                } else {
                    CStatePage* page = newPage();
                    if (IsQuick())
                        page->SetState(8);
                    layout->addWidget(page);
                    page->show();
                }
            }
        }
    }
    UpdatePermissions();
}

void MainWindow::SelectMonitor(const std::string& client, const std::string& node, uint32_t monitor) {
    const std::set<uint32_t> none;
    // The kept node pages belong to one client, so another client starts without them.
    if (client != selected_uid_) {
        for (auto& page : node_pages_)
            delete page.second.data();
        node_pages_.clear();
    }
    if (client != selected_uid_ || node != selected_nid_) {
        selected_monitors_.clear();
        // selected_nid_ still names the node being left, so this must run before it is
        // overwritten. Its groups get an empty set, which is not the same as the null pointer that
        // the other option calls pass.
        for (const auto& group : groups_)
            if (group.second == selected_nid_)
                calls_.set_options(group.first, WindowCalls::kUnchanged, WindowCalls::kUnchanged,
                                   WindowCalls::kUnchanged, WindowCalls::kUnchanged, WindowCalls::kUnchanged,
                                   &none);
        selected_uid_ = client;
        selected_nid_ = node;
    }
    if (monitor == kAllMonitors) {
        selected_monitors_.clear();
        if (!client.empty() && !node.empty()) {
            for (const auto& entry : views_[node]) {
                selected_monitors_.insert(entry.first);
                if (arrange_mode_ == kSingleView)
                    break;
            }
        }
    } else if (arrange_mode_ == kSingleView) {
        selected_monitors_ = {monitor};
    } else if (selected_monitors_.count(monitor)) {
        // In a split a click toggles a monitor, but the last one stays: from {0, 1} a click on 1
        // leaves {0}, and a click on 0 then changes nothing.
        if (selected_monitors_.size() > 1)
            selected_monitors_.erase(monitor);
    } else {
        selected_monitors_.insert(monitor);
    }
    for (const auto& group : groups_)
        if (group.second == node)
            calls_.set_options(group.first, WindowCalls::kUnchanged, WindowCalls::kUnchanged,
                               WindowCalls::kUnchanged, WindowCalls::kUnchanged, WindowCalls::kUnchanged,
                               &selected_monitors_);
    UpdatePermissions();
}

void MainWindow::actionSwitchMonitorTriggered() {
    // Qt knows the sender only while the slot runs from a signal, so it is read here and not in
    // the delayed UpdatePages.
    QObject* origin = sender();
    if (!SwitchToSelectorItem(origin)) {
        auto* action = qobject_cast<QAction*>(origin);
        if (!action || action->data().isNull())
            return;
        SelectMonitor(selected_uid_, selected_nid_, static_cast<uint32_t>(action->data().toInt()));
    }
    // After the menu that sent this has closed.
    QTimer::singleShot(0, this, &MainWindow::UpdatePages);
}

void MainWindow::SetArrangeMode(int mode) {
    const int old = arrange_mode_;
    arrange_mode_ = mode;
    OpenSettings()->setValue("DisplayArrangeMode", mode);
    // arrange_mode_ is already the new mode, which SelectMonitor goes by: entering single view
    // keeps the node's first monitor, leaving it selects them all. A change between the two splits
    // keeps the selection.
    if (mode == kSingleView || old == kSingleView)
        SelectMonitor(selected_uid_, selected_nid_, kAllMonitors);
    // Needed on its own because UpdatePages returns before the toolbar while a quick-connect page
    // is shown.
    UpdateArrangement(true);
    UpdatePages();
}

void MainWindow::actionSetArrangeSingleViewTriggered() {
    SetArrangeMode(kSingleView);
}

void MainWindow::actionSetArrangeSplitHorzTriggered() {
    SetArrangeMode(kSplitHorz);
}

void MainWindow::actionSetArrangeSplitVertTriggered() {
    SetArrangeMode(kSplitVert);
}

void MainWindow::ShowNode(const std::string& client, const std::string& node) {
    SelectMonitor(client, node, kAllMonitors);
    UpdatePages();
    // Clears just the minimized flag, so a maximized window comes back maximized.
    setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    show();
    raise();
    activateWindow();
}

// Removes the layout so that a new one can be installed. Deleting a layout or its items leaves the
// widgets alive as children, so they are hidden, and deleted only on request; a caller that passes
// false must keep track of them.
void MainWindow::ClearLayout(QWidget* widget, bool deleteWidgets) {
    if (!widget || !widget->layout())
        return;
    QLayout* layout = widget->layout();
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* child = item->widget()) {
            child->hide();
            if (deleteWidgets)
                delete child;
        }
        delete item;
    }
    delete layout;
}
