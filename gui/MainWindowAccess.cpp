/*
 * Gives the program its one main window, answers what kind of session runs from the shared
 * SessionFlags, and opens the account page through the desktop's URL handler.
 */
#include <QDesktopServices>
#include <QUrl>

#include "chat/SessionFlags.h"
#include "gui/MainWindow.h"
#include "gui/chat/WebPages.h"

MainWindow* MainWindow::instance() {
    // Built on the first call, which must therefore come after the QApplication exists.
    static MainWindow window;
    return &window;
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
