#include <QApplication>
#include <QDesktopServices>
#include <QUrl>

#include "chat/SessionFlags.h"
#include "gui/MainWindow.h"
#include "gui/chat/WebPages.h"

namespace {
MainWindow* the_window = nullptr;
bool window_destroyed = false;
bool url_intake = false;
}  // namespace

void MainWindow::EnableUrlIntake() {
    url_intake = true;
}

MainWindow* MainWindow::instance() {
    if (!the_window && !window_destroyed)
        the_window = new MainWindow(url_intake ? WindowCalls::Program() : WindowCalls::Real(), nullptr);
    return the_window;
}

void MainWindow::DestroyInstance() {
    window_destroyed = true;
    delete the_window;
    the_window = nullptr;
}

void MainWindow::CloseWithoutAsking() {
    if (the_window)
        the_window->close_without_asking_ = true;
    QApplication::closeAllWindows();
}

bool MainWindow::IsOperator() const {
    return orvandel::gui::chat::SessionFlags::Instance().IsOperator();
}

bool MainWindow::IsQuick() const {
    return orvandel::gui::chat::SessionFlags::Instance().IsQuick();
}

bool MainWindow::IsDemo() const {
    return orvandel::gui::chat::SessionFlags::Instance().IsDemo();
}

void MainWindow::OpenAccountPage() {
    QDesktopServices::openUrl(QUrl(QString::fromLatin1(orvandel::gui::chat::kAccountPage)));
}

void MainWindow::OpenAccount() {
    OpenAccountPage();
}

bool MainWindow::OpenBuildsPage() {
    return false;
}
