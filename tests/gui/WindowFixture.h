#pragma once

// Main windows for tests: the outside calls go to recorders, the chat model is a real one fed
// through the calls the chat session makes, and views are stand-in widgets with the flags that
// the engine's views carry.
#include <json/json.h>

#include <QApplication>
#include <QLabel>
#include <QLayout>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSettings>
#include <QStackedWidget>
#include <QTimer>

#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "chat/ChatInfo.h"
#include "chat/SessionFlags.h"
#include "gui/DemoLabel.h"
#include "gui/MainWindow.h"
#include "gui/MainWindowUi.h"
#include "gui/RemoteDesktopWidget.h"
#include "gui/chat/ChatAccess.h"
#include "gui/chat/PermissionsWidget.h"
#include "gui/chat/ReadyPage.h"
#include "gui/chat/StatePage.h"

// Reads and sets what the window keeps to itself.
class MainWindowProbe {
public:
    explicit MainWindowProbe(MainWindow* w) : w(w) {}
    MainWindow* w;

    QStackedWidget* root() const { return w->ui_->rootWidget; }
    Ui_MainWindow& ui() const { return *w->ui_; }
    QWidget* mainPage() const { return w->main_page_; }
    QWidget* toolbar() const { return w->toolbar_; }
    QWidget* nodeSelector() const { return w->node_selector_; }
    QStackedWidget* monitorArea() const { return w->monitor_area_; }
    QPushButton* chatButton() const { return w->chat_button_; }
    QPushButton* endSessionButton() const { return w->end_session_button_; }
    QWidget* rcWidget() const { return w->rc_widget_; }
    orvandel::gui::chat::CStatePage* statePage() const { return w->state_page_; }
    orvandel::gui::chat::CReadyPage* chatPane() const { return w->chat_pane_; }
    orvandel::gui::chat::CPermissionsWidget* permissions() const { return w->permissions_; }
    CQuickSessionWidget* quickPage() const { return w->quick_page_; }
    QWidget* demoLabel() const { return w->demo_label_; }
    const std::vector<QShortcut*>& shortcuts() const { return w->shortcuts_; }

    int arrangeMode() const { return w->arrange_mode_; }
    int scalingMode() const { return w->scaling_mode_; }
    int frameRateMode() const { return w->frame_rate_mode_; }
    bool disableEffects() const { return w->disable_ui_effects_; }
    bool adjustResolution() const { return w->adjust_resolution_; }

    void setClient(const std::string& id) { w->client_id_ = id; }
    void setArrangeMode(int mode) { w->arrange_mode_ = mode; }
    void setQuickState(QuickSessionState state) { w->quick_state_ = state; }
    void setEndConfirmationMs(int ms) { w->end_wait_ms_ = ms; }
    // A URL waits for the session reset under way to end.
    bool urlWaitsForReset() const { return w->url_after_reset_; }
    // The session is being reset for a URL.
    bool resetting() const { return w->resetting_; }
    std::string lastUrl() const { return w->last_url_; }
    std::string selectedClient() const { return w->selected_uid_; }
    std::set<uint32_t>& selectedMonitors() const { return w->selected_monitors_; }
    std::map<std::string, std::map<uint32_t, ViewRecord>>& views() const { return w->views_; }
    std::map<std::string, std::string>& groups() const { return w->groups_; }
    std::map<std::string, QPointer<orvandel::gui::chat::CStatePage>>& nodePages() const {
        return w->node_pages_;
    }
    std::vector<CRemoteDesktopWidget*> containers() const {
        std::vector<CRemoteDesktopWidget*> out;
        for (const auto& c : w->containers_)
            if (c)
                out.push_back(c);
        return out;
    }

    // The widgets laid out in the remote-content widget, in order.
    std::vector<QWidget*> laidOut() const {
        std::vector<QWidget*> out;
        QLayout* layout = w->rc_widget_->layout();
        if (!layout)
            return out;
        for (int i = 0; i < layout->count(); ++i)
            if (QWidget* child = layout->itemAt(i)->widget())
                out.push_back(child);
        return out;
    }
};

namespace kstest {

// A stand-in for a remote monitor's view window.
class FakeView : public RemoteView {
public:
    explicit FakeView(QWidget* parent = nullptr) : widget_(new QWidget(parent)) {}
    ~FakeView() override { delete widget_.data(); }

    QWidget* Widget() const override { return widget_; }
    bool HasFrame() const override { return frame; }
    uint32_t Failure() const override { return failure; }
    void SetScaleMode(int mode) override { scale = mode; }

    bool frame = true;
    uint32_t failure = 0;
    int scale = 3;

private:
    QPointer<QWidget> widget_;
};

// The window's outside calls, recorded; the chat model is real.
struct CallRecorder {
    struct Options {
        std::string gid;
        std::set<uint32_t> monitors;
        bool operator==(const Options& o) const { return gid == o.gid && monitors == o.monitors; }
    };

    orvandel::gui::chat::Info info;
    int hub_starts = 0;
    int backend_starts = 0;
    int refreshes = 0;
    std::vector<std::string> startups;  // the request id of each login
    int ends = 0;
    std::vector<Options> options;
    std::set<std::string> client_nodes;
    std::map<std::string, std::pair<bool, bool>> permissions;  // node -> view, control
    std::string link, token;
    int64_t client_id = 0;
    bool end_held = false;         // an end not yet on the chat connection up now
    bool end_unconfirmed = false;  // an end the chat server has not confirmed
    bool chat_closed = false;      // the chat connection closed with nothing to open it again
    // Closed so by the chat server, in order; the window's own close of the chat (disconnect,
    // on the window's reset thread) is no such end.
    std::atomic<bool> chat_ended_by_server{false};

    WindowCalls Calls() {
        WindowCalls c;
        c.hub_start = [this] { ++hub_starts; };
        c.hub_close = [] {};
        c.hub_join = [] {};
        c.stop_connections = [] {};
        c.stop = [] {};
        c.end_channels = [] {};
        c.subscribe_views = [](WindowCalls::MonitorListener) { return WindowCalls::kNoListener; };
        c.unsubscribe_views = [](uint64_t) {};
        c.set_options = [this](const std::string& gid, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                               const std::set<uint32_t>* monitors) {
            options.push_back({gid, monitors ? *monitors : std::set<uint32_t>{}});
            return 1;
        };
        c.has_connection = [](const std::string&, std::set<std::string>*, std::set<std::string>*) {
            return false;
        };
        c.subscribe_results = [](WindowCalls::ResultListener) { return WindowCalls::kNoListener; };
        c.unsubscribe = [](uint64_t) {};
        c.has_func = [](const std::string&, const std::string&) { return false; };
        c.info = [this] { return &info; };
        c.startup = [this](const std::string&, const std::string& request, const std::string&, const std::string&,
                           bool) {
            startups.push_back(request);
            return true;
        };
        c.is_connected = [] { return false; };
        c.connect = [](const std::string&, const std::string&, const std::string&) { return true; };
        c.switch_client = [](const std::string&, const std::string&, const std::string&, bool) {
            return true;
        };
        c.disconnect = [this] { chat_ended_by_server = false; };
        c.client_nodes = [this](const std::string&) { return client_nodes; };
        c.node_info = [](const std::string&, std::string&, std::string&, std::string&) { return false; };
        c.node_display = [](const std::string&, int&, std::string&, int&, int&) { return false; };
        c.node_permissions = [this](const std::string& nid, bool& view, bool& ctrl) {
            auto it = permissions.find(nid);
            if (it == permissions.end())
                return false;
            view = it->second.first;
            ctrl = it->second.second;
            return true;
        };
        c.end_session = [this] {
            ++ends;
            return true;
        };
        c.backend_start = [this](const WindowCalls::BackendCallback&) { ++backend_starts; };
        c.end_held = [this] { return end_held; };
        c.end_unconfirmed = [this] { return end_unconfirmed; };
        c.chat_closed = [this] { return chat_closed; };
        c.chat_ended_by_server = [this] { return chat_ended_by_server.load(); };
        c.refresh_token = [this] { ++refreshes; };
        c.link = [this] { return link; };
        c.token = [this] { return token; };
        c.client_id = [this] { return client_id; };
        return c;
    }
};

// Answers the chat pane's node questions with nothing.
class QuietChat : public orvandel::gui::chat::ChatAccess {
public:
    QuietChat() { Install(this); }
    ~QuietChat() override { Install(nullptr); }
    bool GetNodeInfo(const std::string&, std::string&, std::string&, std::string&) override { return false; }
    bool GetNodeSystem(const std::string&, std::string&, std::string&, std::string&) override {
        return false;
    }
    bool GetNodeDisplay(const std::string&, int&, std::string&, int&, int&) override { return false; }
    bool GetNodePermissions(const std::string&, bool&, bool&) override { return false; }
    uint64_t GetNodeCount(const std::string&) override { return 0; }
    void SendMessage(const std::string&) override {}
    void DeleteMessages(const std::vector<std::string>&) override {}
};

// Clears the window settings (a fresh start) and the session flags; puts the flags back after.
class WindowSettingsReset {
public:
    WindowSettingsReset() { Clear(); }
    ~WindowSettingsReset() { Clear(); }
    static void Clear() {
        MainWindow::OpenSettings()->clear();
        orvandel::gui::chat::SessionFlags::Instance().SetQuick(false);
        orvandel::gui::chat::SessionFlags::Instance().SetDemo(false);
    }
};

// One chat message of the model's JSON kind; the client's own text raises Alert.
inline Json::Value ChatJson(const std::string& kind, const std::string& id, const std::string& author,
                            const std::string& client, const std::string& msg) {
    Json::Value json(Json::objectValue);
    json["msg_id"] = id;
    json["author"] = author;
    json["client"] = client;
    json["kind"] = kind;
    json["msg"] = msg;
    json["ts"] = 1773482700;
    return json;
}

// Answers the next message box with button, and records the box's parent.
inline void AnswerBox(QMessageBox::StandardButton button, QWidget** parent) {
    QTimer::singleShot(0, [button, parent] {
        for (QWidget* top : QApplication::topLevelWidgets()) {
            if (auto* box = qobject_cast<QMessageBox*>(top)) {
                if (box->isVisible()) {
                    *parent = box->parentWidget();
                    box->button(button)->click();
                    return;
                }
            }
        }
        AnswerBox(button, parent);
    });
}

}  // namespace kstest
