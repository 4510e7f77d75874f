// The session URL: its intake, the hand-over to a running instance and the window's close.

#include <QCloseEvent>

#include "gui/MainWindow.h"

bool MainWindow::HandOverUrl() {
    return false;
}

void MainWindow::StartUrlIntake() {}

void MainWindow::ProcessUrl(const std::string& url) {
    last_url_ = url;
}

void MainWindow::ReprocessUrl(const std::string& url) {
    ProcessUrl(url.empty() ? last_url_ : url);
}

void MainWindow::closeEvent(QCloseEvent* event) {
    if (!ConfirmDisconnect()) {
        event->ignore();
        return;
    }
    UnsubscribeListeners();
    QMainWindow::closeEvent(event);
}
