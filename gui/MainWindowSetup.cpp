/*
 * Builds the operator window, keeps its saved preferences and fits its toolbar to the width at
 * hand. Construction first tries to pass the session URL to a running console; only when that
 * fails are the widgets built, the hub started, the listeners subscribed and the URL processed, in
 * that order, because each later step can report into what the earlier ones made. The chat pane
 * reaches the window through one process-wide set of hooks, which Build fills and the destructor
 * clears. Preferences are read from QSettings in Build, while the chat pane's visibility is
 * written back at each switch.
 */
#include <QApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QShortcut>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "common/Core/Logging.h"
#include "gui/AboutDialog.h"
#include "gui/DemoLabel.h"
#include "gui/MainWindow.h"
#include "gui/MainWindowUi.h"
#include "gui/RemoteDesktopWidget.h"
#include "gui/chat/PermissionsWidget.h"
#include "gui/chat/Pictures.h"
#include "gui/chat/ReadyPage.h"
#include "gui/chat/StatePage.h"
#include "gui/chat/WindowHooks.h"

using orvandel::gui::chat::CPermissionsWidget;
using orvandel::gui::chat::CReadyPage;
using orvandel::gui::chat::LogicalPixmap;
using orvandel::gui::chat::LogicalSize;

namespace {

const char kChatUnchecked[] = ":res/rc/btn_chat_unchecked_1_100pct.png";
const char kChatChecked[] = ":res/rc/btn_chat_checked_1_100pct.png";
const char kPlainButtonStyle[] = "QPushButton{border: none; margin: 0px; padding: 0px;}";

// The window whose hooks the chat pane calls; the last one built.
MainWindow* hooked = nullptr;

// A flat button showing the picture at path, sized to it.
QPushButton* ImageButton(const QString& path, QWidget* parent) {
    auto* button = new QPushButton(parent);
    button->setStyleSheet(kPlainButtonStyle);
    // Loaded here only to measure the picture; the icon loads the path itself. Icon and button get
    // the same size, so no empty border is left around the picture.
    const QPixmap pixmap = LogicalPixmap(path);
    button->setIcon(QIcon(path));
    button->setIconSize(LogicalSize(pixmap));
    button->setFixedSize(LogicalSize(pixmap));
    return button;
}

// Text for the log line of SetQuickState. The switch has no default, so a compiler can warn about
// an enumerator that is added but not handled; a value outside the enumeration falls through to
// "?".
const char* StateName(QuickSessionState state) {
    switch (state) {
        case QuickSessionState::None:
            return "none";
        case QuickSessionState::WaitingForClient:
            return "waiting for client";
        case QuickSessionState::BackendError:
            return "backend error";
        case QuickSessionState::ClientConnected:
            return "client connected";
        case QuickSessionState::Ended:
            return "ended";
        case QuickSessionState::EndedByClient:
            return "ended by client";
    }
    return "?";
}

}  // namespace

// Delegates with the real service calls; the other constructor takes any table of calls, and
// several of its entries may be left empty.
MainWindow::MainWindow(QWidget* parent) : MainWindow(WindowCalls::Real(), parent) {}

MainWindow::MainWindow(WindowCalls calls, QWidget* parent)
    : QMainWindow(parent), calls_(std::move(calls)), ui_(new Ui_MainWindow) {
    // Also stores the startup URL and the hand-over object that StartUrlIntake uses later, so it
    // has to run first. When it returns true no page exists, and the window only waits for its
    // queued close.
    if (HandOverUrl())
        return;
    Build();
    calls_.hub_start();
    SubscribeListeners();
    // Comes last because it processes the startup URL at once, which can start a login and touch
    // the pages and listeners set up above.
    StartUrlIntake();
}

MainWindow::~MainWindow() {
    // The reset thread uses this object and its calls, so it is joined before anything else goes.
    // After a normal close there is nothing to join and the listener ids are already cleared, so
    // these steps do nothing twice.
    JoinReset();
    StopUrlIntake();
    UnsubscribeListeners();
    // The hooks capture this window. They are cleared only if they are still its own: a window
    // built later has replaced them and must keep them.
    if (hooked == this) {
        hooked = nullptr;
        orvandel::gui::chat::WindowHooks::Instance() = orvandel::gui::chat::WindowHooks();
    }
    // The containers give their views back before the remote-content widget goes.
    for (const auto& container : containers_)
        delete container.data();
}

// Each call gives the caller a new object to own; what was set through it is written out at the
// latest when it is destroyed. The organization name comes from the application, so it must be set
// before the first call.
std::unique_ptr<QSettings> MainWindow::OpenSettings() {
    return std::unique_ptr<QSettings>(
        new QSettings(QCoreApplication::organizationName(), "kestrune-operator"));
}

void MainWindow::Build() {
    ui_->setupUi(this);
    // The form asks for 520x640, so this minimum widens the window to 648x640 until a saved
    // geometry is restored.
    setMinimumSize(648, 540);
    setWindowTitle("Kestrune");
    setWindowIcon(QIcon(":res/ks-operator.png"));
    QApplication::setWindowIcon(QIcon(":res/ks-operator.png"));

    main_page_ = new QWidget(ui_->rootWidget);
    auto* main_layout = new QVBoxLayout(main_page_);
    main_layout->setContentsMargins(0, 0, 0, 0);
    main_layout->setSpacing(0);

    chat_pane_ = new CReadyPage(main_page_);
    chat_pane_->setObjectName("ChatWidget");
    // The selector names the object, so the background stays off the child widgets; the toolbar
    // and the remote-content widget do the same.
    chat_pane_->setStyleSheet("QWidget#ChatWidget{background-color: #FFFFFF;}");

    toolbar_ = new QWidget(main_page_);
    toolbar_->setObjectName("ToolbarWidget");
    toolbar_->setStyleSheet("QWidget#ToolbarWidget{background-color: #F1F3F4;}");
    auto* bar = new QHBoxLayout(toolbar_);
    bar->setContentsMargins(0, 0, 0, 0);
    bar->setSpacing(0);
    bar->addSpacing(16);
    end_session_button_ = ImageButton(":res/rc/btn_end_session_100pct.png", toolbar_);
    connect(end_session_button_, &QPushButton::clicked, this, &MainWindow::endSessionClicked);
    bar->addWidget(end_session_button_);
    bar->addSpacing(10);
    node_selector_ = new QWidget(toolbar_);
    // FitToolbar counts this widget by its maximum width, so 0 also means that no room is reckoned
    // for it.
    node_selector_->setMaximumWidth(0);  // widened to its selector once there is one
    bar->addWidget(node_selector_);
    bar->addStretch();
    monitor_area_ = new QStackedWidget(toolbar_);
    monitor_area_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    {
        // Page 0 is the narrow form, a single dropdown button, and page 1 the wide one, still
        // empty here. FitToolbar relies on this order.
        const QString dropdown = ":res/rc/btn_monitors_dropdown_unchecked_100pct.png";
        auto* button = new QPushButton(monitor_area_);
        const QSize size = LogicalSize(LogicalPixmap(dropdown));
        button->setIconSize(size);
        button->setFixedSize(size);
        monitor_area_->addWidget(button);
        monitor_area_->addWidget(new QWidget(monitor_area_));
    }
    bar->addWidget(monitor_area_);
    bar->addSpacing(8);
    layout_button_ = new QPushButton(toolbar_);
    layout_button_->setStyleSheet(
        "QPushButton{border: none; margin: 0px; padding: 0px;} QPushButton::menu-indicator{image: none;}");
    bar->addWidget(layout_button_);
    bar->addSpacing(12);
    {
        auto* splitter = new QLabel(toolbar_);
        const QPixmap pixmap = LogicalPixmap(":res/rc/button_splitter_100pct.png");
        splitter->setPixmap(pixmap);
        splitter->setFixedSize(LogicalSize(pixmap));
        bar->addWidget(splitter);
    }
    bar->addSpacing(12);
    settings_button_ = new QPushButton(toolbar_);
    settings_button_->setStyleSheet(
        "QPushButton{border: none; margin: 0px; padding: 0px;"
        " background-image: url(:res/rc/btn_settings_unchecked_100pct.png);}"
        "QPushButton:pressed{background-image: url(:res/rc/btn_settings_checked_100pct.png);}"
        "QPushButton::menu-indicator{image: none;}");
    // A background image gives a button no size of its own, so the size is taken from the picture.
    settings_button_->setFixedSize(LogicalSize(LogicalPixmap(":res/rc/btn_settings_unchecked_100pct.png")));
    bar->addWidget(settings_button_);
    bar->addSpacing(8);
    chat_button_ = ImageButton(kChatUnchecked, toolbar_);
    connect(chat_button_, &QPushButton::clicked, this, &MainWindow::switchChatClicked);
    bar->addWidget(chat_button_);
    bar->addSpacing(16);

    permissions_ = new CPermissionsWidget(main_page_);

    rc_widget_ = new QWidget(main_page_);
    rc_widget_->setObjectName("RcWidget");
    rc_widget_->setStyleSheet("QWidget#RcWidget{background-color: #F1F3F4;}");
    rc_widget_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);

    demo_label_ = new QDemoLabel(main_page_);
    demo_label_->setStyleSheet("background-color: #817D81");
    demo_label_->setPixmap(QPixmap(":/res/demo.png"));
    demo_label_->hide();

    // With the pane's width fixed, the expanding remote-content widget takes the rest of the row.
    // The pane must start hidden, since switchChatClicked toggles from the state it finds.
    chat_pane_->setFixedWidth(368);
    chat_pane_->hide();

    auto* row = new QWidget(main_page_);
    auto* row_layout = new QHBoxLayout(row);
    row_layout->setContentsMargins(0, 0, 0, 0);
    row_layout->setSpacing(0);
    row_layout->addWidget(rc_widget_);
    row_layout->addWidget(chat_pane_);
    main_layout->addWidget(toolbar_);
    main_layout->addWidget(row);
    main_layout->addWidget(permissions_);

    ui_->rootWidget->addWidget(main_page_);
    ui_->rootWidget->setCurrentWidget(main_page_);
    state_page_ = new CStatePage(ui_->rootWidget);
    ui_->rootWidget->addWidget(state_page_);
    quick_page_ = new CQuickSessionWidget(this, ui_->rootWidget);
    ui_->rootWidget->addWidget(quick_page_);

    // Closing the windows, rather than quitting outright, goes through closeEvent, which may ask
    // first and which saves the geometry.
    connect(ui_->actionFileExit, &QAction::triggered, this, [] { QApplication::closeAllWindows(); });
    connect(ui_->actionHelpAbout, &QAction::triggered, this, &MainWindow::actionHelpAboutTriggered);
    // Queued because the signal is also emitted from the chat session's and download threads; the
    // slot then runs from the GUI thread's event loop, after the emitter has gone on.
    connect(this, &MainWindow::modelUpdate, this, &MainWindow::modelUpdateTriggered, Qt::QueuedConnection);

    auto* quit = new QShortcut(QKeySequence(Qt::CTRL + Qt::Key_Q), this);
    quit->setContext(Qt::WindowShortcut);
    shortcuts_.push_back(quit);
    connect(quit, &QShortcut::activated, this, [] { QApplication::closeAllWindows(); });

    auto settings = OpenSettings();
    restoreGeometry(settings->value("windowGeometry").toByteArray());
    // The version 0 must match the one closeEvent passes to saveState, or the state is not
    // restored. With nothing saved, both restore calls get an empty array and change nothing.
    restoreState(settings->value("windowState").toByteArray(), 0);
    arrange_mode_ = settings->value("DisplayArrangeMode", 0).toInt();
    scaling_mode_ = settings->value("DisplayScalingMode", 3).toInt();
    frame_rate_mode_ = settings->value("FrameRateMode", 2).toInt();
    disable_ui_effects_ = settings->value("DisableUIEffects", false).toBool();
    adjust_resolution_ = settings->value("AdjustResolution", false).toBool();
    // The flag is cleared at once, not at close, so a run that ends abruptly still counts as the
    // first. The size is set before maximizing to give the window something to return to.
    if (settings->value("FirstRun", true).toBool()) {
        settings->setValue("FirstRun", false);
        resize(1260, 775);
        showMaximized();
    }
    // The pane is hidden at this point, so one toggle shows it, sets the checked picture and
    // stores true again.
    if (settings->value("ChatEnabled", false).toBool())
        switchChatClicked();

    auto& hooks = orvandel::gui::chat::WindowHooks::Instance();
    hooks.reprocess_url = [this](const std::string& url) { ReprocessUrl(url); };
    hooks.open_account_page = [this] { OpenAccountPage(); };
    hooks.open_builds_page = [this] { return OpenBuildsPage(); };
    hooks.selected_node_id = [this] { return SelectedNodeId(); };
    hooked = this;
}

void MainWindow::SetQuickState(QuickSessionState state) {
    if (state == quick_state_)
        return;
    ORV_LOGGER(log);
    log.Info("Quick session: %s -> %s", StateName(quick_state_), StateName(state));
    quick_state_ = state;
    // The link shown belongs to the session that has ended: neither Copy nor a Retry takes it.
    if (state == QuickSessionState::Ended || state == QuickSessionState::EndedByClient) {
        // ReprocessUrl compares this with the newest URL: when they match, a Retry asks for a
        // fresh link instead of logging in with the ended one.
        ended_url_ = last_url_;
        if (quick_page_)
            quick_page_->ForgetLink();
    }
}

void MainWindow::switchChatClicked() {
    // isHidden tells whether the pane itself was hidden. isVisible would be false for as long as
    // the window is not shown, as during Build, and the toggle would go wrong.
    const bool was_visible = !chat_pane_->isHidden();
    chat_pane_->setVisible(!was_visible);
    chat_button_->setIcon(QIcon(was_visible ? kChatUnchecked : kChatChecked));
    OpenSettings()->setValue("ChatEnabled", !was_visible);
}

// Adds up the width the toolbar needs with the wide monitor page and shows that page if it fits,
// otherwise the dropdown.
void MainWindow::FitToolbar() {
    // There is no toolbar in a window that handed its URL over, nor after closeEvent has deleted
    // it.
    if (!toolbar_)
        return;
    QLayout* bar = toolbar_->layout();
    int width = 0;
    for (int i = 0; i < bar->count(); ++i) {
        QLayoutItem* item = bar->itemAt(i);
        QWidget* widget = item->widget();
        // Items without a widget are the spacings and the stretch; the stretch counts 0 and the
        // fixed spacings come to 16+10+8+12+12+8+16 = 82. The monitor area is counted by its wide
        // page even while the dropdown shows, so the outcome does not depend on the current page.
        if (!widget)
            width += item->minimumSize().width();
        else if (widget == node_selector_)
            width += widget->maximumWidth();
        else if (widget == monitor_area_)
            width += monitor_area_->widget(1)->width();
        else
            width += widget->width();
    }
    // An exact fit keeps the wide page: in a root widget 648 wide, a need of 648 gives page 1 and
    // 649 gives page 0.
    monitor_area_->setCurrentIndex(width > ui_->rootWidget->width() ? 0 : 1);
    for (int i = 0; i < monitor_area_->count(); ++i) {
        const bool current = i == monitor_area_->currentIndex();
        // A stacked widget's size hint covers its pages except those with an Ignored policy, so
        // this lets the area shrink to the current page. updateGeometry then makes the toolbar's
        // layout ask for the hint again.
        monitor_area_->widget(i)->setSizePolicy(current ? QSizePolicy::Expanding : QSizePolicy::Ignored,
                                                current ? QSizePolicy::Expanding : QSizePolicy::Ignored);
    }
    monitor_area_->updateGeometry();
}

void MainWindow::keyPressEvent(QKeyEvent* event) {
    QMainWindow::keyPressEvent(event);
}

void MainWindow::actionSendCtrlAltDelTriggered() {}

void MainWindow::actionFileExitTriggered() {
    QApplication::closeAllWindows();
}

void MainWindow::actionHelpAboutTriggered() {
    // exec runs its own event loop, so queued reports and URLs are still handled while the dialog
    // is open.
    CAboutDialog about(this);
    about.exec();
}
