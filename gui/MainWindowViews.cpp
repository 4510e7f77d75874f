// Remote views and connection results: the window's two service listeners and what their
// reports change on screen.

#include <QPointer>

#include "chat/ChatInfo.h"
#include "common/Core/Logging.h"
#include "gui/MainWindow.h"
#include "gui/RdcRemoteView.h"
#include "gui/RemoteDesktopWidget.h"
#include "gui/RemoteViewEvents.h"
#include "gui/chat/StatePage.h"
#include "hubmodule/Protocol.h"

using orvandel::gui::chat::CStatePage;

// Registers for view reports and connection results, each only if the service offers it, and keeps
// the ids for UnsubscribeListeners. The callbacks hold a weak pointer, so a report that arrives
// after the window has gone is dropped.
void MainWindow::SubscribeListeners() {
    QPointer<MainWindow> self(this);
    if (calls_.subscribe_views) {
        // The session is asked for the node's owner on the reporting thread; the fallback to
        // the window's client id is decided on the GUI thread.
        auto ownerOf = [nodeInfo = calls_.node_info](const std::string& nid, std::string& owner) {
            // Required outputs of the lookup that are not used here. The lookup function was
            // copied into the lambda, so the reporting thread does not reach into the window.
            std::string name, system;
            return nodeInfo && nodeInfo(nid, owner, name, system);
        };
        monitor_listener_ =
            calls_.subscribe_views(MakeMonitorListener(ownerOf, [self](const RemoteViewReport& r) {
                if (!self)
                    return;
                self->OnRemoteView(r.owner.empty() ? self->client_id_ : r.owner, r.nid, r.id, r.index,
                                   r.width, r.height, r.name, RdcRemoteView::FromReport(r.view), r.code);
            }));
    }
    if (calls_.subscribe_results) {
        result_listener_ = calls_.subscribe_results(
            MakeConnectResultListener([self](const std::string& code, const std::string& gid,
                                             const std::string& uid, const std::string& nid) {
                if (self)
                    self->OnConnectResult(code, gid, uid, nid);
            }));
    }
}

// Both closeEvent and the destructor call this; resetting each id to kNoListener makes the second
// call do nothing.
void MainWindow::UnsubscribeListeners() {
    if (monitor_listener_ != WindowCalls::kNoListener && calls_.unsubscribe_views)
        calls_.unsubscribe_views(monitor_listener_);
    monitor_listener_ = WindowCalls::kNoListener;
    if (result_listener_ != WindowCalls::kNoListener && calls_.unsubscribe)
        calls_.unsubscribe(result_listener_);
    result_listener_ = WindowCalls::kNoListener;
}

// Makes the remote-content widget the view's parent, directly or through a container. It runs
// again with each report of a live view, hence the unique connection: without it, one deletion
// would call the slot once per report.
void MainWindow::AdoptView(QWidget* view) {
    QWidget* parent = view->parentWidget();
    // A view that a container of the remote-content widget holds is adopted already.
    if (parent != rc_widget_ && !(parent && parent->parentWidget() == rc_widget_))
        view->setParent(rc_widget_);
    // Once the engine deletes the view, its records go (after the deletion, when the weak
    // references have let go of it).
    connect(view, &QObject::destroyed, this, &MainWindow::DropDeletedViews,
            Qt::ConnectionType(Qt::QueuedConnection | Qt::UniqueConnection));
}

void MainWindow::DropDeletedViews() {
    bool dropped = false;
    for (auto& node : views_) {
        for (auto it = node.second.begin(); it != node.second.end();) {
            // Only a record whose view object has lost its widget goes. The node's entry stays
            // even when it becomes empty, so a node found in views_ does not necessarily have
            // views.
            if (it->second.View && !it->second.View->Widget()) {
                // The selection holds bare monitor ids, so the id is removed only for the selected
                // node; another node may have a monitor with the same id.
                if (node.first == selected_nid_)
                    selected_monitors_.erase(it->first);
                it = node.second.erase(it);
                dropped = true;
            } else {
                ++it;
            }
        }
    }
    if (dropped)
        UpdatePages();
}

// Takes one report about one monitor. Without a widget it removes the record and, if nothing is
// left selected, looks for something else to show; otherwise it creates or updates the record and
// decides whether the view is shown or hidden.
void MainWindow::OnRemoteView(const std::string& client, const std::string& node, uint32_t monitor,
                              int32_t index, int32_t width, int32_t height, const std::string& name,
                              std::shared_ptr<RemoteView> view, unsigned code) {
    const bool selected = client == selected_uid_ && node == selected_nid_;
    std::map<uint32_t, ViewRecord>& monitors = views_[node];
    QWidget* widget = view ? view->Widget() : nullptr;

    if (!widget) {
        // The monitor's view is gone.
        auto it = monitors.find(monitor);
        if (selected) {
            selected_monitors_.erase(monitor);
            if (it != monitors.end()) {
                if (QWidget* old = it->second.ViewWidget()) {
                    // A container would give the view back to the remote-content widget.
                    for (auto& container : containers_)
                        if (container && container->View() == old)
                            delete container.data();
                    old->hide();
                    // Without a parent the widget is no longer deleted along with the
                    // remote-content widget; the engine that made it remains its owner.
                    old->setParent(nullptr);
                }
            }
        }
        if (it != monitors.end())
            monitors.erase(it);
        // This node's remaining monitors come first, then the first other node that has views and
        // a known owner. With monitors 1 and 2 and only 1 selected, the end of 1 leaves the
        // selection empty, and the node is selected again with all its monitors, now just 2. If
        // nothing is found, the selected node stays as it is.
        if (selected_monitors_.empty()) {
            std::string showClient, showNode;
            if (!monitors.empty()) {
                showClient = client;
                showNode = node;
            } else {
                for (const auto& entry : views_) {
                    std::string user, nodeName, system;
                    if (!entry.second.empty() && calls_.node_info &&
                        calls_.node_info(entry.first, user, nodeName, system) && !user.empty()) {
                        showClient = user;
                        showNode = entry.first;
                        break;
                    }
                }
            }
            if (!showNode.empty())
                SelectMonitor(showClient, showNode, kAllMonitors);
        }
        UpdatePages();
        return;
    }

    auto it = monitors.find(monitor);
    if (it == monitors.end() && code != 0)
        return;  // a failure of a monitor that was never shown
    // Has to be settled before the next line, which inserts the record.
    const bool isNew = it == monitors.end();
    ViewRecord& record = monitors[monitor];
    // Read before the record is overwritten below. A different widget counts as having had no
    // picture, so its first one is logged again.
    const bool hadFrame = !isNew && record.ViewWidget() == widget && record.FrameSeen;
    const std::string oldError = isNew ? std::string() : record.Error;
    if (isNew)
        record.Index = index;
    record.Id = monitor;
    // A report may leave out size or name: after 1920x1080, one with 0x0 and an empty name keeps
    // the earlier values.
    if (width > 0)
        record.Width = width;
    if (height > 0)
        record.Height = height;
    if (!name.empty())
        record.Name = name;
    // Judged by the old record, so it must come before the assignments below. It is true while the
    // view was not yet properly on screen: new, without a picture, or failed.
    const bool place = !record.ViewWidget() || !record.FrameSeen || !record.Error.empty() || isNew;
    record.View = view;
    record.FrameSeen = view->HasFrame();
    record.Error = ViewErrorFromCode(code);
    view->SetScaleMode(scaling_mode_);
    {
        ORV_LOGGER(log);
        if (isNew)
            log.Info("Remote view of node %s, monitor %u (%dx%d) started", node.c_str(), monitor,
                     record.Width, record.Height);
        if (record.Error.empty() && record.FrameSeen && !hadFrame)
            log.Info("Remote view of node %s, monitor %u shows its first picture", node.c_str(), monitor);
        if (!record.Error.empty() && record.Error != oldError)
            log.Info("Remote view of node %s, monitor %u gets no picture (%s, code %u)", node.c_str(),
                     monitor, record.Error.c_str(), code);
    }

    // Shown means shown in the remote-content widget, whichever page is in front.
    if (!place && !widget->isVisibleTo(rc_widget_)) {
        // The view had been placed and is now hidden, so the report does not bring it back; the
        // selection is brought in line instead.
        if (selected)
            selected_monitors_.erase(monitor);
    } else if (!selected_uid_.empty() && !selected_nid_.empty()) {
        // An empty selection on the selected node takes the reporting monitor. Otherwise a monitor
        // outside the selection is hidden but stays recorded: with {1} selected, a first report
        // for monitor 2 hides 2.
        if (selected && selected_monitors_.empty())
            SelectMonitor(client, node, monitor);
        else if (!(selected && selected_monitors_.count(monitor)))
            widget->hide();
    } else {
        // Nothing is selected yet, so the first view to arrive is shown.
        SelectMonitor(client, node, monitor);
    }
    AdoptView(widget);
    UpdatePages();
}

// Takes the result of a connection request: records which node the group belongs to, sets the
// state page of that node and refreshes the screen if the node is selected or becomes so.
void MainWindow::OnConnectResult(const std::string& code, const std::string& gid, const std::string& uid,
                                 const std::string& nid) {
    const bool nodeSelected = nid == selected_nid_;
    // Computed before anything changes. The result takes over the screen when nothing is selected,
    // or when it is for the window's current client while another client's node is shown.
    const bool reselect =
        selected_nid_.empty() || selected_uid_.empty() || (uid != selected_uid_ && uid == client_id_);
    const bool success = !is_error(code);

    if (success && !gid.empty()) {
        groups_[gid] = nid;
        // The saved preferences are sent for each group that connects, since they were read at
        // startup, before the group existed.
        SendFrameRate(gid);
        SendDisableUIEffects(gid);
        SendAdjustResolution(gid);
        if (nid == selected_nid_ && calls_.set_options) {
            // Leaves the five numeric options as they are and passes only the set of selected
            // monitors.
            const uint32_t u = WindowCalls::kUnchanged;
            calls_.set_options(gid, u, u, u, u, u, &selected_monitors_);
        }
    } else if (code == "ack" && !gid.empty()) {
        groups_[gid] = nid;
    } else if (code == "disconnected") {
        groups_[gid] = nid;
    }

    // A node that was viewed and is asked for again: its views' page says so.
    if ((code == "pending" || code == "ack") && views_.count(nid) && !views_[nid].empty())
        reconnecting_.insert(nid);
    else
        reconnecting_.erase(nid);

    if (!nid.empty()) {
        // One page per node, made at its first result. The pointer is weak, so a page deleted
        // meanwhile reads as null and is created anew.
        QPointer<CStatePage>& page = node_pages_[nid];
        if (!page)
            page = new CStatePage(rc_widget_);
        orvandel::gui::chat::Info* info = calls_.info ? calls_.info() : nullptr;
        bool error = false;
        if (code == "hub/already_exists") {
            // The result is no error if this window already has the group or any group for the
            // node: with g1 leading to n1, an answer for g2 on n1 still counts as connected.
            bool leads = groups_.count(gid) > 0;
            for (const auto& group : groups_)
                leads = leads || group.second == nid;
            if (leads)
                page->SetState(3);
            else
                error = true;
        } else if (success) {
            page->SetState(3);
        } else if (code == "ack" || code == "pending") {
            page->SetState(2);
        } else if (code == "disconnected") {
            if (!(info && info->GetStatus(client_id_) == 5))
                page->SetState(4);
        } else if (code == "hub/permission_denied" && quick_state_ == QuickSessionState::ClientConnected) {
            // This branch needs a connected quick session; in any other state the same code is
            // shown as an error. If the chat info already reports access denied, the page keeps
            // its state.
            if (!(info && info->IsAccessDenied()))
                page->SetState(8);
        } else {
            error = true;
        }
        if (error) {
            page->SetError(code);
            // find rather than [] so that no empty entry is created for a node without views. Only
            // views that report a failure take the code; those still working keep their own
            // record.
            auto node = views_.find(nid);
            if (node != views_.end())
                for (auto& entry : node->second)
                    if (entry.second.View && entry.second.View->Widget() && entry.second.View->Failure() != 0)
                        entry.second.Error = code;
        }
    }

    // A result for a node that is neither selected nor about to be leaves the pages on screen
    // alone; its state page has been updated for later.
    if (reselect) {
        SelectMonitor(uid, nid, kAllMonitors);
        UpdatePages();
    } else if (nodeSelected) {
        UpdatePages();
    }
}
