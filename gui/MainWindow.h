#pragma once

#include <QMainWindow>
#include <QPointer>

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "chat/QuickBackend.h"
#include "gui/Handover.h"
#include "gui/QuickSessionWidget.h"
#include "gui/RemoteView.h"
#include "gui/WindowCalls.h"

class QLabel;
class QPushButton;
class QSettings;
class QShortcut;
class QStackedWidget;
class QTimer;
class QDemoLabel;
class CRemoteDesktopWidget;
class Ui_MainWindow;

namespace orvandel {
namespace gui {
namespace chat {
class CStatePage;
class CReadyPage;
class CPermissionsWidget;
}  // namespace chat
}  // namespace gui
}  // namespace orvandel

// Where a quick-connect session stands; chooses the quick-connect page and the state pages.
enum class QuickSessionState {
    None = 0,              // no quick-connect session
    WaitingForClient = 1,  // a one-time link is being obtained or shown; no client yet
    BackendError = 2,      // the quick-connect backend reported an error
    ClientConnected = 3,   // the client is in the chat
    Ended = 4,             // the operator ended the session, or the client left
    EndedByClient = 5,     // the client left after denying remote access
};

// The console's one window: the chat pane beside the remote views, the state pages and the
// quick-connect page. Other subsystems reach it through instance() on the GUI thread. The
// session facts it answers live in orvandel::gui::chat::SessionFlags, which the chat model reads
// without the window.
class MainWindow : public QMainWindow, private CQuickSessionWidget::Host {
    Q_OBJECT

public:
    using CStatePage = orvandel::gui::chat::CStatePage;

    // Arrangements of the remote views.
    static constexpr int kSingleView = 0;
    static constexpr int kSplitVert = 2;  // stacked top to bottom
    static constexpr int kSplitHorz = 3;  // side by side
    // A monitor value that asks for every monitor of a node.
    static constexpr uint32_t kAllMonitors = 0xFFFFFFFFu;
    // Failure value of a view whose connection was shut down.
    static constexpr uint32_t kShutDown = 107;

    // The one window, made on the first call (by main, once the application object exists), with
    // the process-wide services.
    static MainWindow* instance();
    // The window that instance() makes takes the process's session URL (main, first).
    static void EnableUrlIntake();
    // Deletes the one window (main, after the event loop, before the application object); from
    // then on instance() is null.
    static void DestroyInstance();
    // Closes the one window in order without asking the operator (a terminating signal).
    static void CloseWithoutAsking();

    explicit MainWindow(QWidget* parent = nullptr);
    // A window that calls out through calls.
    MainWindow(WindowCalls calls, QWidget* parent);
    ~MainWindow() override;

    // Always true: this console is the operator's side.
    bool IsOperator() const;
    // A quick-connect session runs.
    bool IsQuick() const;
    // The session is a demonstration.
    bool IsDemo() const;
    // Opens the operator's account page of the product's web site in the desktop's browser.
    void OpenAccountPage();
    void OpenAccount();
    // The operator console has no page of program downloads: opens nothing, returns false.
    bool OpenBuildsPage();
    // The node that the remote-view pages have selected; empty when none.
    std::string SelectedNodeId() const { return selected_nid_; }

    // Session URL intake.
    void ProcessUrl(const std::string& url);
    // Resets a session started from an earlier URL and processes url a second later; a URL
    // processed meanwhile cancels it. An empty url (a Retry) stands for the newest URL handed
    // over, also one that still waits for a reset; when that is the link of a quick-connect
    // session that has ended, a Retry asks for a fresh link instead, as Continue does, and in a
    // quick-connect session whose backend gave up connecting it starts the backend again.
    void ReprocessUrl(const std::string& url) override;
    // Ends the chat session and the hub link before a new login. The ending runs on a thread of
    // the window's own: it waits for the session's threads, which may be waiting for the GUI
    // thread. A URL processed meanwhile runs once it is over.
    void ResetSession();

    // Quick-connect: back to waiting for a client, with a fresh link.
    void NewQuickLink() override;
    // Asks the backend for a fresh link once the chat server has confirmed the end of the
    // session before it: the end names only the client, whom every link shares, so that one
    // still on its way would end the next link's session, and the next link's session drops it.
    // While the end waits for a chat connection, the link waits with it; an end on the
    // connection up now is waited for kEndConfirmationMs at most. Once the chat connection is
    // closed with nothing to open it again, the link is asked for at once: its login opens the
    // chat anew, and its request drops the end. A backend that gave up is started again for it.
    void RefreshLink() override;
    static constexpr int kEndConfirmationMs = 60000;
    // The backend's report, on the GUI thread. A link that comes unasked (the backend asks for
    // one each time it connects again) while a fresh link waits for an end is not taken: the
    // link is asked for again once the end has been told. While a session URL handed over runs,
    // the backend's reports change nothing: its link would end that session.
    void OnBackendStatus(corvane::ks2::chat::Backend::Status status, const std::string& text);
    // Asks before leaving a quick-connect session with a connected client; true to go on.
    bool ConfirmDisconnect();

    // Chooses the central page and rebuilds the remote-content widget.
    void UpdatePages();
    // Changes the selection; monitor kAllMonitors means the whole node. Does not redraw.
    void SelectMonitor(const std::string& client, const std::string& node, uint32_t monitor);
    void SetArrangeMode(int mode);
    // Selects the node with all its monitors and brings the window to the front.
    void ShowNode(const std::string& client, const std::string& node);
    // Shows or hides the permission strip for the selected node.
    void UpdatePermissions();
    // Empties a widget's layout and deletes the layout; null or no layout: nothing.
    static void ClearLayout(QWidget* widget, bool deleteWidgets);

    // Toolbar menus and selectors.
    void BuildSettingsMenu();
    void UpdateArrangement(bool rebuild);
    void UpdateNodeSelector();

    // Viewer settings: each stores, saves and applies one setting, then rebuilds the settings
    // menu.
    void SetScalingMode(int mode);
    void SetFrameRateMode(int mode);
    void SetDisableUIEffects(bool on);
    // Send one viewer setting to the viewing session of a channel group.
    void SendFrameRate(const std::string& group);
    void SendDisableUIEffects(const std::string& group);
    void SendAdjustResolution(const std::string& group);
    // Shows the monitor buttons when the toolbar fits, else the monitors drop-down button.
    void FitToolbar();

    // Remote views and connection results, on the GUI thread.
    void OnRemoteView(const std::string& client, const std::string& node, uint32_t monitor, int32_t index,
                      int32_t width, int32_t height, const std::string& name,
                      std::shared_ptr<RemoteView> view, unsigned code);
    void OnConnectResult(const std::string& code, const std::string& gid, const std::string& uid,
                         const std::string& nid);

    QuickSessionState GetQuickState() const { return quick_state_; }
    // The window's settings scope.
    static std::unique_ptr<QSettings> OpenSettings();

signals:
    void modelUpdate(int flags);

public slots:
    void endSessionClicked();
    void switchChatClicked();
    void actionSwitchMonitorTriggered();
    void actionSetArrangeSingleViewTriggered();
    void actionSetArrangeSplitHorzTriggered();
    void actionSetArrangeSplitVertTriggered();
    void actionSetScalingOriginalSizeTriggered();
    void actionSetScalingFitWidthTriggered();
    void actionSetScalingFitHeightTriggered();
    void actionSetScalingScaledSizeTriggered();
    void actionSetFrameRateLowTriggered();
    void actionSetFrameRateMediumTriggered();
    void actionSetFrameRateHighTriggered();
    void actionDisableUIEffectsTriggered();
    void actionSendCtrlAltDelTriggered();
    void actionFileExitTriggered();
    void actionHelpAboutTriggered();
    void modelUpdateTriggered(int bitflags);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    friend class MainWindowProbe;  // tests look at the pages and records

    const WindowCalls& Calls() const override { return calls_; }
    void Build();
    void SetQuickState(QuickSessionState state);

    // Takes the session URL and offers it to a running instance; true when it was handed over.
    // It then schedules the window's closing itself; the constructor builds nothing.
    bool HandOverUrl();
    // Starts the hand-over listener and processes the session URL.
    void StartUrlIntake();
    // Stops the hand-over (listener or client connection) and unhooks the chat model.
    void StopUrlIntake();
    // (Re)starts the quick-connect backend session, whose reports reach OnBackendStatus.
    void StartBackend();
    // Quick-connect: back to waiting for a client; the per-node pages of the last one go.
    void WaitForNextClient();
    // Rejects a session URL: login_error "invalid_param".
    void RejectUrl();
    // Where an end of this console's stands for the next link: none unconfirmed; closed with
    // the chat connection; held (not on the connection up now); unconfirmed on the connection up
    // now; or unconfirmed for longer than a link waits.
    enum class EndForLink { none, chat_closed, held, unconfirmed, waited_enough };
    EndForLink EndBeforeLink();
    // A fresh link must wait for an end of the session before it.
    bool LinkWaitsForEnd();
    // Asks for a fresh link once the chat server has ended the chat while the page waits for a
    // client: the client who opens the link shown would never be asked for.
    void AskLinkIfChatEnded();
    // The newest URL handed over: the one waiting for the reset under way or for the delay
    // after it, else the last one processed.
    std::string NewestUrl() const;
    // The newest URL is a session URL of the operator's (not a quick-connect link's): the
    // quick-connect backend has no say over the session any more.
    bool UrlSessionRuns() const;
    // The reset's thread has ended the old session (GUI thread): forced_logout, then the URL
    // that waited for it.
    void OnSessionReset();
    // Waits for a reset in progress (the window closes); threads waiting for the GUI thread are
    // let go first.
    void JoinReset();
    // Registers the window's listeners with the channel manager and the hub protocol.
    void SubscribeListeners();
    // Removes them again; a call in progress no longer reaches the window.
    void UnsubscribeListeners();
    // Makes the remote-content widget the view's parent (unless a container of it holds the
    // view) and forgets the view's records once the engine deletes it.
    void AdoptView(QWidget* view);
    void DropDeletedViews();
    // When sender is a node entry of the node selector: selects that node with all its monitors
    // and returns true; false for any other sender.
    bool SwitchToSelectorItem(QObject* sender);

    WindowCalls calls_;

    // Interface objects; Qt children of the window.
    std::unique_ptr<Ui_MainWindow> ui_;
    QWidget* main_page_ = nullptr;
    QWidget* toolbar_ = nullptr;
    QWidget* node_selector_ = nullptr;
    QStackedWidget* monitor_area_ = nullptr;
    QPushButton* layout_button_ = nullptr;
    QPushButton* settings_button_ = nullptr;
    QPushButton* chat_button_ = nullptr;
    QPushButton* end_session_button_ = nullptr;
    QWidget* rc_widget_ = nullptr;
    CStatePage* state_page_ = nullptr;
    orvandel::gui::chat::CReadyPage* chat_pane_ = nullptr;
    orvandel::gui::chat::CPermissionsWidget* permissions_ = nullptr;
    CQuickSessionWidget* quick_page_ = nullptr;
    QDemoLabel* demo_label_ = nullptr;
    std::vector<QShortcut*> shortcuts_;

    // Session URL.
    std::string last_url_;
    // The URL of the last quick-connect session that ended (the operator's end, or its client
    // left); a Retry never logs in with it again.
    std::string ended_url_;
    std::string token_;
    std::string client_id_;

    // Listener registrations.
    uint64_t monitor_listener_ = WindowCalls::kNoListener;
    uint64_t result_listener_ = WindowCalls::kNoListener;

    // Hand-over.
    std::string startup_url_;
    std::unique_ptr<Handover> handover_;
    bool handing_over_ = false;  // the URL went to a running console; the window closes unbuilt
    bool close_without_asking_ = false;
    bool closed_ = false;
    uint64_t reprocess_generation_ = 0;  // a pending reprocess runs only while this is unchanged
    // The ending of the old session (ResetSession), and the URL that waits for it.
    std::thread reset_thread_;
    bool resetting_ = false;  // from ResetSession until OnSessionReset
    bool url_after_reset_ = false;
    std::string pending_url_;
    // The URL of the reprocess that waits out the delay after a reset, while delayed_generation_
    // is the current generation (0: none yet).
    std::string delayed_url_;
    uint64_t delayed_generation_ = 0;

    // Remote views.
    std::map<std::string, std::string> groups_;  // group id -> node id
    std::string selected_uid_;
    std::string selected_nid_;
    std::set<uint32_t> selected_monitors_;
    std::map<std::string, QPointer<CStatePage>> node_pages_;
    std::map<std::string, std::map<uint32_t, ViewRecord>> views_;
    // Nodes whose views lost their connection while the console asks for the node again.
    std::set<std::string> reconnecting_;
    std::vector<QPointer<CRemoteDesktopWidget>> containers_;
    // Pages made by the last rebuild of the remote-content widget; deleted by the next.
    std::vector<QPointer<CStatePage>> placeholders_;

    QuickSessionState quick_state_ = QuickSessionState::None;
    bool link_after_end_ = false;  // a fresh link waits for the chat server to confirm an end
    QTimer* end_wait_ = nullptr;   // how long a link waits for the confirmation of a sent end
    int end_wait_ms_ = kEndConfirmationMs;
    bool end_wait_over_ = false;
    // A fresh link was asked for with no end to wait for, and the backend has not brought one.
    bool link_asked_ = false;
    // The backend's last report was that it gave up connecting ("backend/offline").
    bool backend_closed_ = false;

    // Window settings.
    int arrange_mode_ = 0;
    int scaling_mode_ = 3;
    int frame_rate_mode_ = 2;
    bool disable_ui_effects_ = false;
    bool adjust_resolution_ = false;
};
