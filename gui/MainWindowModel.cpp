// Chat-model updates, the quick-connect session's states and the permission strip.

#include <QApplication>
#include <QIcon>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include "chat/ChatInfo.h"
#include "chat/ChatRecords.h"
#include "common/Core/Logging.h"
#include "common/Platform/Platform.h"
#include "common/Settings/Settings.h"
#include "gui/MainWindow.h"
#include "gui/chat/PermissionsWidget.h"
#include "gui/chat/ReadyPage.h"
#include "gui/chat/StatePage.h"

namespace chatmodel = orvandel::gui::chat;

void MainWindow::modelUpdateTriggered(int bitflags) {
    // The chat server may have confirmed the end that a fresh link waits for.
    if (link_after_end_)
        RefreshLink();
    AskLinkIfChatEnded();
    chatmodel::Info* info = calls_.info ? calls_.info() : nullptr;
    if (!info || !chat_pane_)
        return;
    std::list<std::shared_ptr<chatmodel::Message>> messages;
    const int status = info->GetMessages(client_id_, messages);

    if (bitflags & chatmodel::Status)
        chat_pane_->SetStatus(status);
    if (bitflags &
        (chatmodel::Status | chatmodel::History | chatmodel::MessageAdded | chatmodel::MessagesDeleted))
        chat_pane_->SetMessages(messages);
    if (bitflags & chatmodel::User) {
        for (const auto& user : info->GetUsers())
            chat_pane_->SetUser(user.second);
        if (IsDemo() && !selected_uid_.empty() && !selected_nid_.empty()) {
            int index = -1;
            std::string name;
            int width = 0, height = 0;
            if (calls_.node_display(selected_nid_, index, name, width, height)) {
                ViewRecord& record = views_[selected_nid_][static_cast<uint32_t>(index)];
                record.Id = static_cast<uint32_t>(index);
                record.Index = 0;
                record.Name = name;
                record.Width = width;
                record.Height = height;
                if (selected_monitors_.empty()) {
                    SelectMonitor(selected_uid_, selected_nid_, static_cast<uint32_t>(index));
                    UpdatePages();
                }
            }
        }
    }

    bool handled = true;
    switch (status) {
        case chatmodel::connecting:
            state_page_->SetState(1);
            break;
        case chatmodel::ready:
        case chatmodel::rc:
            if (!IsQuick()) {
                SetQuickState(QuickSessionState::None);
            } else if (quick_state_ != QuickSessionState::Ended &&
                       quick_state_ != QuickSessionState::EndedByClient) {
                SetQuickState(QuickSessionState::ClientConnected);
                const std::set<std::string> nodes = calls_.client_nodes(client_id_);
                if (nodes.size() == 1 && !(selected_uid_ == client_id_ && selected_nid_ == *nodes.begin())) {
                    SelectMonitor(client_id_, *nodes.begin(), kAllMonitors);
                    UpdatePages();
                }
            }
            break;
        case chatmodel::away:
            for (const auto& page : node_pages_)
                if (page.second)
                    page.second->SetState(7);
            if (!IsQuick()) {
                SetQuickState(QuickSessionState::None);
            } else if (quick_state_ == QuickSessionState::ClientConnected) {
                // The client who was there has left: one new link. A session the operator
                // ended has asked for its link already, and a client who never came has not
                // left; the model stays "away" through every later update until the next
                // session starts.
                SetQuickState(info->IsAccessDenied() ? QuickSessionState::EndedByClient
                                                     : QuickSessionState::Ended);
                RefreshLink();
            }
            break;
        case chatmodel::offline:
            state_page_->SetState(5);
            handled = false;
            break;
        case chatmodel::cant_chat:
            state_page_->SetState(9);
            handled = false;
            break;
        default:
            handled = false;
            break;
    }

    if ((bitflags & chatmodel::MessageAdded) && chat_pane_->isHidden())
        chat_button_->setIcon(QIcon(":res/rc/btn_chat_unchecked_2_100pct.png"));
    if (bitflags & chatmodel::Alert)
        QApplication::alert(this, 3000);
    if (bitflags & chatmodel::Status) {
        if (!handled) {
            const std::string error =
                orvandel::Settings::Global::GetString("login_error", "", orvandel::Platform::IsRoot());
            if (!error.empty())
                state_page_->SetError(error);
        }
        UpdatePages();
    }
    if (bitflags & chatmodel::User)
        UpdateNodeSelector();
}

bool MainWindow::ConfirmDisconnect() {
    if (!IsQuick() || quick_state_ != QuickSessionState::ClientConnected)
        return true;
    // Over the window, so that it stays in front of it.
    QMessageBox box(QMessageBox::Warning, qtTrId("IDS_DISCONNECT_TITLE"), qtTrId("IDS_DISCONNECT_TEXT"),
                    QMessageBox::Yes | QMessageBox::No, this);
    box.setDefaultButton(QMessageBox::No);
    return box.exec() == QMessageBox::Yes;
}

void MainWindow::endSessionClicked() {
    if (!IsQuick()) {
        QApplication::closeAllWindows();
        return;
    }
    if (!ConfirmDisconnect())
        return;
    SetQuickState(QuickSessionState::Ended);
    UpdatePages();
    calls_.end_session();
    RefreshLink();
}

void MainWindow::NewQuickLink() {
    WaitForNextClient();
    RefreshLink();
}

void MainWindow::WaitForNextClient() {
    for (auto& page : node_pages_)
        delete page.second.data();
    node_pages_.clear();
    SetQuickState(QuickSessionState::WaitingForClient);
    UpdatePages();
}

MainWindow::EndForLink MainWindow::EndBeforeLink() {
    if (!calls_.end_unconfirmed || !calls_.end_unconfirmed())
        return EndForLink::none;
    // An end is waited for only while the chat connection can still carry it.
    if (calls_.chat_closed && calls_.chat_closed())
        return EndForLink::chat_closed;
    if (calls_.end_held && calls_.end_held())
        return EndForLink::held;
    return end_wait_over_ ? EndForLink::waited_enough : EndForLink::unconfirmed;
}

bool MainWindow::LinkWaitsForEnd() {
    const EndForLink end = EndBeforeLink();
    return end == EndForLink::held || end == EndForLink::unconfirmed;
}

void MainWindow::AskLinkIfChatEnded() {
    // The chat server ended the chat in order (as when it restarts) while the page waits for a
    // client: nothing would ask for the client who opens the link shown. A fresh link's login
    // opens the chat again. The window's own reset is no such end, and one end asks once.
    if (!IsQuick() || quick_state_ != QuickSessionState::WaitingForClient || link_after_end_ || link_asked_ ||
        resetting_ || !calls_.chat_ended_by_server || !calls_.chat_ended_by_server())
        return;
    ORV_LOGGER(log);
    log.Info("Quick connect: the chat server ended the chat connection while the page waits for a client; a "
             "fresh link is asked for, and its login opens the chat again");
    if (quick_page_)
        quick_page_->ForgetLink();
    RefreshLink();
}

void MainWindow::RefreshLink() {
    ORV_LOGGER(log);
    if (link_after_end_ && !IsQuick()) {
        // Another session took over: the quick-connect session's link is not wanted any more,
        // and its arrival would hand the console back to quick connect.
        log.Info("Quick connect: the fresh link waiting for the end of the session is not asked for");
        link_after_end_ = false;
        end_wait_over_ = false;
        if (end_wait_)
            end_wait_->stop();
        return;
    }
    const EndForLink end = EndBeforeLink();
    const bool held = end == EndForLink::held;
    if (!end_wait_) {
        end_wait_ = new QTimer(this);
        end_wait_->setSingleShot(true);
        end_wait_->setInterval(end_wait_ms_);
        connect(end_wait_, &QTimer::timeout, this, [this] {
            end_wait_over_ = true;
            if (link_after_end_)
                RefreshLink();
        });
    }
    if (held || end == EndForLink::unconfirmed) {
        if (!link_after_end_)
            log.Info("Quick connect: a fresh link is asked for once the chat server has confirmed the end of "
                     "the session");
        link_after_end_ = true;
        // A link asked for before is no longer the one to take.
        link_asked_ = false;
        // Only an end on the connection up now is waited for a bounded time; a held one goes
        // once the chat is back.
        if (held) {
            end_wait_->stop();
            end_wait_over_ = false;
        } else if (!end_wait_->isActive()) {
            end_wait_->start();
        }
        return;
    }
    if (end == EndForLink::chat_closed)
        log.Info("Quick connect: the chat connection is closed before the chat server confirmed the end of the "
                 "session; a fresh link is asked for, and its login opens the chat again");
    else if (end == EndForLink::waited_enough)
        log.Info("Quick connect: the chat server has not confirmed the end of the session in %d s; a fresh "
                 "link is asked for all the same",
                 end_wait_ms_ / 1000);
    link_after_end_ = false;
    end_wait_over_ = false;
    end_wait_->stop();
    link_asked_ = true;
    // A backend that gave up connecting hears no ask: started again, it greets the backend
    // anew and brings a link.
    if (backend_closed_)
        StartBackend();
    else
        calls_.refresh_token();
}

void MainWindow::OnBackendStatus(corvane::ks2::chat::Backend::Status status, const std::string& text) {
    if (!state_page_)
        return;
    // Given up connecting, the backend stays closed until it is started again.
    backend_closed_ = status == corvane::ks2::chat::Backend::Status::Error && text == "backend/offline";
    if (UrlSessionRuns()) {
        // The backend stays connected for nothing now, and after each blip it brings a link
        // unasked: taken, it would reset the operator's session for a quick-connect one.
        ORV_LOGGER(log);
        log.Info("Quick connect: the backend's %s changes nothing; a session URL runs",
                 status == corvane::ks2::chat::Backend::Status::Ready ? "new link" : "error");
        return;
    }
    switch (status) {
        case corvane::ks2::chat::Backend::Status::Error:
            SetQuickState(QuickSessionState::BackendError);
            state_page_->SetError(text);
            break;
        case corvane::ks2::chat::Backend::Status::Ready: {
            const bool asked = link_asked_;
            link_asked_ = false;
            if (quick_state_ == QuickSessionState::None || quick_state_ == QuickSessionState::BackendError)
                SetQuickState(QuickSessionState::WaitingForClient);
            if (!asked && IsQuick() && (link_after_end_ || LinkWaitsForEnd())) {
                // A link the backend brought unasked (it asks for one on every reconnection)
                // while an end waits to reach the chat server: taken now, its login would drop
                // that end. The fresh link is asked for once the end has been told.
                ORV_LOGGER(log);
                log.Info("Quick connect: the backend's new link is not taken before the chat server is told of the "
                         "end of the session");
                RefreshLink();
            } else {
                quick_page_->SetLink();
            }
            break;
        }
    }
    UpdatePages();
}

void MainWindow::UpdatePermissions() {
    if (!permissions_)
        return;
    bool view = false, control = false;
    if (calls_.node_permissions(selected_nid_, view, control) && (!view || !control)) {
        permissions_->show();
        permissions_->SetPermissions(view, control);
    } else {
        permissions_->hide();
    }
}
