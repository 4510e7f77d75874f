#pragma once

#include <QDialog>

// The Help menu's About box: the program's icon, name and version, the copyright line and OK.
// Fixed at 400 by 100, without minimise and maximise buttons.
class CAboutDialog : public QDialog {
    Q_OBJECT

public:
    explicit CAboutDialog(QWidget* parent = nullptr);
    ~CAboutDialog() override;
};
