// The session URL: its intake, the hand-over to a running instance and the window's close.

#include <QApplication>
#include <QCloseEvent>
#include <QSettings>
#include <QTimer>

#include "chat/ChatInfo.h"
#include "chat/SessionFlags.h"
#include "common/Core/Logging.h"
#include "common/Platform/Platform.h"
#include "common/Settings/Settings.h"
#include "gui/GuiThread.h"
#include "gui/MainWindow.h"
#include "gui/RemoteDesktopWidget.h"
#include "gui/SessionUrl.h"
#include "gui/chat/PermissionsWidget.h"
#include "gui/chat/ReadyPage.h"
#include "gui/chat/StatePage.h"

namespace {

using orvandel::gui::chat::SessionFlags;

void SetLoginError(const char* code) {
    orvandel::Settings::Global::Set("login_error", code, orvandel::Platform::IsRoot());
}

// How long a reprocessed URL waits after the reset, so that the old session has let go.
constexpr int kReprocessDelayMs = 1000;

// Why a session URL is refused: empty when it is taken. A URL that is not one, or whose server
// is outside the service and the user's own list (which would receive every later login).
const char* RefusalOf(const std::string& url, const SessionUrl& s) {
    if (!url.empty() && !s.Valid())
        return "invalid_param";
    if (!s.server.empty() && !IsServerAllowed(s.server))
        return "server not allowed";
    return "";
}

}  // namespace

bool MainWindow::HandOverUrl() {
    if (!calls_.startup_url)
        return false;
    startup_url_ = calls_.startup_url();
    const std::string path = calls_.handover_path ? calls_.handover_path() : std::string();
    if (path.empty())
        return false;
    handover_.reset(new Handover(path));
    if (!handover_->Offer(startup_url_))
        return false;
    // The running console has the URL; this one closes without being built.
    ORV_LOGGER(log);
    log.Info("Another console runs: the session URL is handed over to it and this one ends");
    handing_over_ = true;
    QTimer::singleShot(0, this, [this] { close(); });
    return true;
}

void MainWindow::StartUrlIntake() {
    if (!calls_.startup_url)
        return;
    if (handover_) {
        // Each URL runs on the GUI thread, one after another; none once the window is closing.
        // A refused URL from another console leaves this console's session and state as they are.
        handover_->Listen([this](const std::string& url) {
            RunOnGuiThread([this, url] {
                ORV_LOGGER(log);
                const char* refusal = RefusalOf(url, SessionUrl::Parse(url));
                if (*refusal) {
                    log.Info("Refused a session URL handed over by another console (%s)", refusal);
                    return;
                }
                log.Info("Session URL handed over by another console");
                ProcessUrl(url);
            });
        });
    }
    ProcessUrl(startup_url_);
}

void MainWindow::StopUrlIntake() {
    // A listener waiting for the GUI thread is let go before it is joined.
    if (handover_ && handover_->Listening())
        EnterGuiShutdown();
    handover_.reset();
}

void MainWindow::RejectUrl() {
    SetLoginError("invalid_param");
    emit modelUpdate(1);
}

void MainWindow::ProcessUrl(const std::string& url) {
    if (closed_)
        return;               // the session and the hub link have ended with the window
    ++reprocess_generation_;  // a newer URL: a pending reprocess is void
    if (resetting_) {
        // The old session is still ending; the newest URL runs once it has.
        pending_url_ = url;
        url_after_reset_ = true;
        return;
    }
    const SessionUrl s = SessionUrl::Parse(url);
    last_url_ = url;
    SessionFlags& flags = SessionFlags::Instance();
    flags.SetDemo(s.IsDemo());
    flags.SetQuick(s.IsQuick());

    if (*RefusalOf(url, s)) {
        RejectUrl();
        return;
    }

    if (url.empty()) {
        SetQuickState(QuickSessionState::WaitingForClient);
        flags.SetQuick(true);
        StartBackend();
    }

    if (!s.server.empty()) {
        const bool root = orvandel::Platform::IsRoot();
        const std::string old = orvandel::Settings::Global::GetString("server_host", "", root);
        if (old != s.server) {
            orvandel::Settings::Global::Set("server_host", s.server, root);
            if (!old.empty()) {
                // The login on the new server waits until the old session has ended.
                ResetSession();
                pending_url_ = url;
                url_after_reset_ = true;
                return;
            }
        }
    }

    if (orvandel::gui::chat::Info* info = calls_.info ? calls_.info() : nullptr) {
        if (IsQuick())
            info->Reset();
        info->SetOnChanged([] {});
        // Runs on the chat session's and the picture downloads' threads: only the queued signal.
        info->SetClientCallback(s.client_id, [this](int changes) { emit modelUpdate(changes); });
    }

    if (!s.token.empty()) {
        bool started = false;
        if (calls_.is_connected() && s.token == token_) {
            if (s.client_id == client_id_) {
                // A new remote-access request on the same login.
                if (calls_.connect(s.request_id, s.client_id, s.client_nid) && !s.client_nid.empty())
                    ShowNode(s.client_id, s.client_nid);
                started = true;
            } else {
                client_id_ = s.client_id;
                if (calls_.switch_client(s.request_id, s.client_id, s.client_nid, IsQuick())) {
                    if (!s.client_nid.empty())
                        ShowNode(s.client_id, s.client_nid);
                    started = true;
                }
            }
        }
        if (!started) {
            token_ = s.token;
            client_id_ = s.client_id;
            if (calls_.startup(s.token, s.request_id, s.client_id, s.client_nid, IsQuick()) &&
                !s.client_id.empty() && !s.client_nid.empty())
                ShowNode(s.client_id, s.client_nid);
        }
    }
    emit modelUpdate(1);
}

void MainWindow::ReprocessUrl(const std::string& url) {
    if (closed_)
        return;
    // A Retry takes the newest URL handed over, which may still wait for the reset under way.
    const std::string next = url.empty() ? NewestUrl() : url;
    if (url.empty() && IsQuick() && !ended_url_.empty() && next == ended_url_) {
        // The session of that link has ended, and no fresh link has come yet (the backend
        // offline or slow): a login with it would ask the ended session's client again.
        ORV_LOGGER(log);
        log.Info("Quick connect: Retry after the end of the session asks for a fresh link");
        NewQuickLink();
        return;
    }
    if (url.empty() && IsQuick() && backend_closed_) {
        // The backend gave up connecting: only a new start brings it back, and with it the next
        // link, which replaces the link shown as any link the backend brings does.
        ORV_LOGGER(log);
        log.Info("Quick connect: Retry starts the backend again");
        StartBackend();
        return;
    }
    if (last_url_.empty()) {
        ProcessUrl(next);
        return;
    }
    if (resetting_ && url_after_reset_) {
        // An earlier URL waits for the reset under way: the newest one takes its place. Run
        // after the earlier one, it would find that login up and only ask for its request there,
        // and a quick-connect session would go on waiting with the earlier link's request.
        ++reprocess_generation_;
        pending_url_ = next;
        return;
    }
    ResetSession();
    // Waits without holding up the GUI thread; a URL processed meanwhile makes this one void.
    const uint64_t generation = ++reprocess_generation_;
    delayed_url_ = next;
    delayed_generation_ = generation;
    QTimer::singleShot(kReprocessDelayMs, this, [this, generation, next] {
        if (generation == reprocess_generation_ && !closed_)
            ProcessUrl(next);
    });
}

std::string MainWindow::NewestUrl() const {
    if (resetting_ && url_after_reset_)
        return pending_url_;
    // Any URL processed since, the delayed one included, has changed the generation.
    if (delayed_generation_ != 0 && delayed_generation_ == reprocess_generation_)
        return delayed_url_;
    return last_url_;
}

void MainWindow::StartBackend() {
    backend_closed_ = false;
    calls_.backend_start([this](corvane::ks2::chat::Backend::Status status, const std::string& text) {
        RunOnGuiThread([this, status, text] { OnBackendStatus(status, text); });
    });
}

bool MainWindow::UrlSessionRuns() const {
    const std::string url = NewestUrl();
    return !url.empty() && !SessionUrl::Parse(url).IsQuick();
}

void MainWindow::ResetSession() {
    if (closed_ || resetting_)
        return;
    resetting_ = true;
    reset_thread_ = std::thread([this] {
        calls_.disconnect();
        calls_.hub_close();
        QMetaObject::invokeMethod(
            this, [this] { OnSessionReset(); }, Qt::QueuedConnection);
    });
}

void MainWindow::OnSessionReset() {
    if (!resetting_)
        return;  // joined by the window's close
    reset_thread_.join();  // it has nothing left to do but end
    resetting_ = false;
    SetLoginError("forced_logout");
    emit modelUpdate(1);
    if (url_after_reset_) {
        url_after_reset_ = false;
        ProcessUrl(std::string(std::move(pending_url_)));
    }
}

void MainWindow::JoinReset() {
    if (!reset_thread_.joinable())
        return;
    EnterGuiShutdown();
    reset_thread_.join();
    resetting_ = false;
    url_after_reset_ = false;
}

void MainWindow::closeEvent(QCloseEvent* event) {
    if (closed_ || handing_over_) {
        // A console that handed its URL over has nothing of its own to close, and must not
        // overwrite the running console's settings.
        closed_ = true;
        event->accept();
        return;
    }
    // A terminating signal while the question is open closes all the same.
    if (!close_without_asking_ && !ConfirmDisconnect() && !close_without_asking_) {
        event->ignore();
        return;
    }
    closed_ = true;
    ++reprocess_generation_;
    {
        std::unique_ptr<QSettings> settings = OpenSettings();
        settings->setValue("windowGeometry", saveGeometry());
        settings->setValue("windowState", saveState(0));
    }
    SetLoginError("");
    // Threads waiting for the GUI thread are let go: it is about to wait for the hub's threads.
    EnterGuiShutdown();
    JoinReset();

    UnsubscribeListeners();
    if (orvandel::gui::chat::Info* info = calls_.info ? calls_.info() : nullptr) {
        info->SetOnChanged(nullptr);
        info->SetClientCallback(SessionUrl::Parse(last_url_).client_id, nullptr);
    }
    if (IsQuick())
        calls_.end_session();
    calls_.disconnect();
    calls_.hub_close();
    calls_.stop();
    calls_.hub_join();

    // The views go back to their owners before the remote-content widget is deleted, and
    // before their owners end with the channel manager.
    for (const auto& container : containers_)
        delete container.data();
    containers_.clear();
    calls_.end_channels();
    const auto drop = [](auto*& page) {
        if (!page)
            return;
        ClearLayout(page, false);
        delete page;
        page = nullptr;
    };
    drop(toolbar_);
    drop(chat_pane_);
    drop(rc_widget_);
    drop(permissions_);
    drop(main_page_);
    // Children of the deleted pages: forgotten with them.
    node_selector_ = nullptr;
    monitor_area_ = nullptr;
    layout_button_ = nullptr;
    settings_button_ = nullptr;
    chat_button_ = nullptr;
    end_session_button_ = nullptr;
    demo_label_ = nullptr;
    event->accept();
}
