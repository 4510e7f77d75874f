#pragma once

#include <QWidget>

class QLabel;

namespace orvandel {
namespace gui {
namespace chat {

// One permission row: a coloured edge, an icon, a caption and "Granted" or "Required".
// Kind 1 is remote control; any other kind is screen recording.
class CPermissionWidget : public QWidget {
public:
    CPermissionWidget(int kind, QWidget* parent = nullptr);
    ~CPermissionWidget() override;

    void SetGranted(bool granted);

private:
    QLabel* bar_ = nullptr;
    QWidget* body_ = nullptr;
    QLabel* icon_ = nullptr;
    QLabel* caption_ = nullptr;
    QLabel* state_ = nullptr;
};

// The strip of the client workstation's screen-recording and remote-control permissions with a
// link to the help page on granting them. GUI thread only.
class CPermissionsWidget : public QWidget {
public:
    explicit CPermissionsWidget(QWidget* parent = nullptr);
    ~CPermissionsWidget() override;

    void SetPermissions(bool view, bool ctrl);

private:
    CPermissionWidget* view_ = nullptr;
    CPermissionWidget* ctrl_ = nullptr;
    QLabel* help_ = nullptr;
};

}  // namespace chat
}  // namespace gui
}  // namespace orvandel
