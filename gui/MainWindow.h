#pragma once

#include <QMainWindow>

#include <string>

// The console's one window. Other subsystems reach it through instance() on the GUI thread.
// The session facts it answers live in orvandel::gui::chat::SessionFlags, which the chat model reads without
// the window.
class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    // The one window, made on the first call (by main, once the application object exists).
    static MainWindow* instance();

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

private:
    MainWindow();

    std::string selected_nid_;
};
