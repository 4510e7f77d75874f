/*
 * Shows a waiting or error state as a title, a text and sometimes a button. SetState picks the
 * fixed texts and resets the button and both indicators; SetError builds on it, then replaces the
 * texts and may attach one action to the button. The order in SetError matters, because SetState
 * hides the button that SetError shows again. Button actions go out through WindowHooks or to the
 * clipboard. The background comes from the stylesheet, while the frame line is painted by hand
 * over it.
 */
#include "gui/chat/StatePage.h"

#include <QApplication>
#include <QClipboard>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <map>

#include "chat/ChatHelpers.h"
#include "chat/SessionFlags.h"
#include "gui/chat/ChatAccess.h"
#include "gui/chat/ElidedLabel.h"
#include "gui/chat/Pictures.h"
#include "gui/chat/WindowHooks.h"

namespace orvandel {
namespace gui {
namespace chat {

namespace {

// Translation ids, not display text; they are looked up each time a state is set.
struct StateTexts {
    const char* title;
    const char* text;
};

// States 1 to 9.
const StateTexts kStates[9] = {
    {"IDS_CHAT_TITLE_CONNECTING", "IDS_CHAT_TEXT_CONNECTING"},
    {"IDS_STATUS_TITLE_CONNECTING", "IDS_STATUS_TEXT_CONNECTING"},
    {"IDS_STATUS_TITLE_PENDING", "IDS_STATUS_TEXT_PENDING"},
    {"IDS_STATUS_TITLE_DISCONNECTED", "IDS_STATUS_TEXT_DISCONNECTED"},
    {"IDS_STATUS_TITLE_OFFLINE", "IDS_STATUS_TEXT_OFFLINE"},
    {"IDS_STATUS_TITLE_IDLE", "IDS_STATUS_TEXT_IDLE"},
    {"IDS_STATUS_TITLE_AWAY", "IDS_STATUS_TEXT_AWAY"},
    {"IDS_STATUS_TITLE_QC_WAIT_CLIENT", "IDS_STATUS_TEXT_QC_WAIT_CLIENT"},
    {"IDS_STATUS_TITLE_ERROR", "IDS_STATUS_TEXT_ERROR"},
};

// Error codes that show a text without a button.
const std::map<std::string, const char*>& ErrorTable() {
    // Built on the first call and shared afterwards. Two of its codes, "capture_failed" and
    // "hub/node_offline", also have special cases in SetError that are tested before this table.
    static const std::map<std::string, const char*> table = {
        {"hub/node_offline", "IDS_ERROR_OP_CLIENT_OFFLINE"},
        {"hub/connect_error", "IDS_ERROR_OP_CLIENT_CONNECT"},
        {"hub/permission_denied", "IDS_ERROR_OP_PERM_DENIED"},
        {"hub/user_inactive", "IDS_ERROR_CLIENT_USER_INACTIVE"},
        {"hub/key_inactive", "IDS_ERROR_CLIENT_USER_INACTIVE"},
        {"backend/reconnect", "IDS_ERROR_OP_OFFLINE"},
        {"capture_failed", "IDS_ERROR_OP_CAPTURE_FAILED"},
        {"capture_timeout", "IDS_ERROR_OP_CAPTURE_TIMEOUT"},
        // A remote view whose connection ended while the console asks for the node again.
        {"reconnecting", "IDS_ERROR_OP_CAPTURE_TIMEOUT"},
        {"forced_logout", "IDS_ERROR_CLIENT_FORCED_LOGOUT"},
    };
    return table;
}

// The selected node is known to the chat session and has not granted the view permission.
bool SelectedNodeLacksView() {
    bool view = false, ctrl = false;
    // For an unknown node nothing can be said about its permissions, so the caller falls back to
    // the ordinary capture text.
    if (!ChatAccess::Get().GetNodePermissions(WindowHooks::Instance().SelectedNodeId(), view, ctrl))
        return false;
    return !view;
}

QString Argb(const QColor& colour) {
    // Keeps the alpha channel, which the default name format would drop: white with alpha 0
    // becomes "#00ffffff", a form stylesheets accept.
    return colour.name(QColor::HexArgb);
}

}  // namespace

CStatePage::CStatePage(QWidget* parent) : QWidget(parent) {
    setObjectName("StatePage");
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(20, 8, 20, 20);
    layout_->setSpacing(0);

    throbber_ = new CThrobber;
    icon_ = new QLabel;
    const QPixmap error = LogicalPixmap(":/res/chat/error_icon.png");
    icon_->setPixmap(error);
    icon_->setFixedSize(LogicalSize(error));
    title_ = new CElidedLabel;
    text_ = new QLabel;
    text_->setWordWrap(true);
    text_->setAlignment(Qt::AlignCenter);
    text_->setTextFormat(Qt::PlainText);
    button_ = new QPushButton;
    button_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);

    // This stretch and the one at the end share the spare height, which keeps the block vertically
    // centred.
    layout_->addStretch();
    // The indicators and the title sit in a widget of their own so that they are centred as one
    // group. Icon and throbber are never shown together, and a hidden one takes no room.
    auto* row = new QWidget;
    auto* row_layout = new QHBoxLayout(row);
    row_layout->setContentsMargins(0, 0, 0, 0);
    row_layout->setSpacing(0);
    row_layout->addWidget(icon_);
    row_layout->addWidget(throbber_);
    row_layout->addSpacing(8);
    row_layout->addWidget(title_);
    layout_->addWidget(row, 0, Qt::AlignHCenter);
    layout_->addSpacing(24);
    layout_->addWidget(text_);
    layout_->addSpacing(24);
    layout_->addWidget(button_, 0, Qt::AlignHCenter);
    layout_->addStretch();

    icon_->hide();
    throbber_->hide();
    button_->hide();
    // An invalid frame colour means no frame: paintEvent then draws nothing.
    SetColors(QColor(0xFF, 0xFF, 0xFF, 0), QColor(), 0);
    SetTextColors(QColor("#2E2F30"), QColor("#696B6C"));
}

CStatePage::~CStatePage() = default;

void CStatePage::SetState(int state) {
    // Undoes the disabling in retryClicked, so a later error can offer a working button again.
    button_->setEnabled(true);
    button_->hide();
    icon_->setVisible(state == 9);
    throbber_->setVisible(state == 1 || state == 2 || state == 3 || state == 8);
    // State n is at index n - 1, so state 9 reads kStates[8]. Values outside 1 to 9 leave the
    // texts alone but have already hidden the button and both indicators.
    if (state >= 1 && state <= 9)
        SetTexts(qtTrId(kStates[state - 1].title), qtTrId(kStates[state - 1].text));
}

void CStatePage::SetError(const std::string& code) {
    SetState(9);
    // Drops every earlier click connection. Without this, a second error would add its handler to
    // the first one and a single click would run both.
    QObject::disconnect(button_, &QPushButton::clicked, nullptr, nullptr);

    using Handler = void (CStatePage::*)();
    const char* id = nullptr;
    const char* button = nullptr;
    // Stays null for errors without an action, and then the button remains hidden. A branch that
    // sets a handler must set a button text too.
    Handler handler = nullptr;
    bool generic = false;
    const auto& table = ErrorTable();
    // The chain runs from special to general: the branches with an extra condition must precede
    // the table lookup, or the table's plain text would win for the same code.
    if (code == "hub/offline" || code == "backend/offline") {
        id = "IDS_ERROR_CLIENT_OFFLINE";
        button = "IDS_BUTTON_RETRY";
        handler = &CStatePage::retryClicked;
    } else if (code == "capture_failed" && SelectedNodeLacksView()) {
        id = "IDS_ERROR_OP_CAPTURE_FAILED_ON_MAC";
    } else if (code == "no_token" || code == "invalid_param") {
        id = "IDS_ERROR_OP_INVALID_PARAM";
        button = "IDS_BUTTON_OPEN_ACCOUNT";
        handler = &CStatePage::openAccountClicked;
    } else if (code == "chat/protocol_unknown" || code == "hub/protocol_unknown" ||
               code == "hub/build_outdated") {
        id = "IDS_ERROR_CLIENT_WRONG_PROTO";
        button = "IDS_BUTTON_DOWNLOAD";
        handler = &CStatePage::downloadClicked;
    } else if (code == "hub/node_offline" && SessionFlags::Instance().IsQuick()) {
        id = "IDS_ERROR_OP_CLIENT_OFFLINE_QC";
    } else if (table.count(code)) {
        id = table.at(code);
    } else {
        id = "IDS_ERROR_CLIENT_GENERIC";
        button = "IDS_BUTTON_COPY_TO_CB";
        handler = &CStatePage::copyClicked;
        generic = true;
    }

    QString text = qtTrId(id);
    // The code is filled in only after the split, so it lands in the text and not in the title,
    // and a line break inside it cannot move the split. "Failed\nCode: {error}" with code "x/y"
    // gives the title "Failed" and the text "Code: x/y".
    const QString title = SplitTitle(text);
    if (generic)
        text.replace("{error}", ToQString(code));
    SetTexts(title, text);

    if (handler) {
        // Having the page as context ends the connection when the page is destroyed.
        QObject::connect(button_, &QPushButton::clicked, this, [this, handler] { (this->*handler)(); });
        button_->setText(qtTrId(button));
        button_->show();
    }
}

void CStatePage::SetColors(const QColor& background, const QColor& frame, int radius) {
    // The selector names the object so that the background and radius do not spread to the child
    // widgets.
    setStyleSheet(QString("QWidget#StatePage{background-color: %1; border-radius: %2px;}")
                      .arg(Argb(background))
                      .arg(radius));
    frame_ = frame;
    // The frame is not part of the stylesheet, so a changed colour needs its own repaint request.
    update();
}

void CStatePage::SetTextColors(const QColor& title, const QColor& text) {
    title_->setStyleSheet(QString("QLabel{color: %1; font-size: 22px;}").arg(Argb(title)));
    text_->setStyleSheet(QString("QLabel{color: %1; font-size: 13px;}").arg(Argb(text)));
}

void CStatePage::SetTexts(const QString& title, const QString& text) {
    title_->setText(title);
    text_->setText(text);
}

QString CStatePage::SplitTitle(QString& text) {
    const int brk = text.indexOf('\n');
    if (brk < 0)
        return QString();
    const QString title = text.left(brk);
    // Trimming also removes blank lines between title and text: "A\n\nB" gives "A" and "B".
    text = text.mid(brk + 1).trimmed();
    return title;
}

void CStatePage::paintEvent(QPaintEvent*) {
    if (!frame_.isValid())
        return;
    QPainter painter(this);
    painter.setPen(QPen(QBrush(frame_, Qt::SolidPattern), 2.0, Qt::SolidLine, Qt::FlatCap, Qt::RoundJoin));
    // The rectangle is inset by 8 on each side: a 200 x 100 page gets one of 184 x 84. The pen is
    // 2 wide and centred on it, and the corner radius of 4 does not follow the radius given to
    // SetColors.
    painter.drawRoundedRect(QRectF(8, 8, width() - 16, height() - 16), 4, 4, Qt::AbsoluteSize);
}

void CStatePage::retryClicked() {
    // The button stays off until the next SetState, so repeated clicks cannot queue more calls
    // during the delay.
    button_->setEnabled(false);
    // Holds nothing of the page: it fires even after the page has gone.
    QTimer::singleShot(1000, [] { WindowHooks::Instance().ReprocessUrl(std::string()); });
}

void CStatePage::openAccountClicked() {
    WindowHooks::Instance().OpenAccountPage();
}

void CStatePage::downloadClicked() {
    // The console ends only if the hook reports success; otherwise the page stays as it is.
    if (WindowHooks::Instance().OpenBuildsPage())
        QCoreApplication::quit();
}

void CStatePage::copyClicked() {
    // Copies the text as shown, with the error code already filled in, but without the title.
    QApplication::clipboard()->setText(text_->text());
}

}  // namespace chat
}  // namespace gui
}  // namespace orvandel
