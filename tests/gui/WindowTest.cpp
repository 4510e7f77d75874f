// The main window with recorded outside calls and a real chat model: construction and window
// settings, chat-model updates and quick-connect states, remote-view pages and arrangement.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QBoxLayout>
#include <QClipboard>
#include <QMessageBox>
#include <QShortcut>
#include <QTimer>
#include <QUrl>

#include <memory>
#include <string>
#include <vector>

#include "common/Platform/Platform.h"
#include "common/Settings/Settings.h"
#include "gui/chat/ElidedLabel.h"
#include "gui/chat/WindowHooks.h"
#include "tests/gui/GuiTestEnv.h"
#include "tests/gui/WindowFixture.h"

namespace {

using kstest::FakeView;
using orvandel::gui::chat::CElidedLabel;
using orvandel::gui::chat::CStatePage;

constexpr char kClient[] = "C1";

QImage IconImage(const QIcon& icon) {
    return icon.pixmap(QSize(32, 32)).toImage();
}

bool IconIs(QPushButton* button, const char* path) {
    return IconImage(button->icon()) == IconImage(QIcon(path));
}

// The first elided label under widget (the class has no meta-object of its own).
CElidedLabel* FindElided(QWidget* widget) {
    for (QLabel* label : widget->findChildren<QLabel*>())
        if (auto* elided = dynamic_cast<CElidedLabel*>(label))
            return elided;
    return nullptr;
}

QString Title(QWidget* page) {
    auto* label = FindElided(page);
    return label ? label->text() : QString();
}

QString StateTitle(int state) {
    static const char* const titles[] = {
        "IDS_CHAT_TITLE_CONNECTING",     "IDS_STATUS_TITLE_CONNECTING",     "IDS_STATUS_TITLE_PENDING",
        "IDS_STATUS_TITLE_DISCONNECTED", "IDS_STATUS_TITLE_OFFLINE",        "IDS_STATUS_TITLE_IDLE",
        "IDS_STATUS_TITLE_AWAY",         "IDS_STATUS_TITLE_QC_WAIT_CLIENT", "IDS_STATUS_TITLE_ERROR"};
    return qtTrId(titles[state - 1]);
}

// The title that the error page of code shows, taken from a page of its own.
QString ErrorTitle(const std::string& code) {
    CStatePage page;
    page.SetError(code);
    return Title(&page);
}

void Deliver() {
    QCoreApplication::sendPostedEvents();
}

class WindowTest : public ::testing::Test {
protected:
    // A window built on the current settings, not shown unless it is the first start.
    std::unique_ptr<MainWindow> Make(bool firstRun = false) {
        if (!firstRun)
            MainWindow::OpenSettings()->setValue("FirstRun", false);
        std::unique_ptr<MainWindow> w(new MainWindow(calls.Calls(), nullptr));
        MainWindowProbe(w.get()).setClient(kClient);
        MainWindow* raw = w.get();
        calls.info.SetClientCallback(kClient, [raw](int flags) { emit raw->modelUpdate(flags); });
        return w;
    }

    // The operator ends a quick session with a client (Yes to the question), then continues with
    // a new link while the chat is offline.
    void EndWithAClientAndContinue(MainWindowProbe& p) {
        p.setQuickState(QuickSessionState::ClientConnected);
        QWidget* parent = nullptr;
        kstest::AnswerBox(QMessageBox::Yes, &parent);
        p.endSessionButton()->click();
        p.quickPage()->widget(CQuickSessionWidget::EndedPage)->findChild<QPushButton*>("ContinueButton")->click();
        calls.info.SetStatus(kClient, "offline");
        Deliver();
    }

    kstest::WindowSettingsReset reset_;
    kstest::QuietChat chat_;
    kstest::CallRecorder calls;
    kstest::BrowserStandIn browser_;
    orvandel::gui::chat::SessionFlags& flags = orvandel::gui::chat::SessionFlags::Instance();
};

// ---- construction and window settings ----

TEST_F(WindowTest, FirstStartOpensMaximisedWithDefaultsAndPages) {
    auto w = Make(true);
    MainWindowProbe p(w.get());
    EXPECT_TRUE(w->windowState() & Qt::WindowMaximized);
    EXPECT_EQ(w->normalGeometry().size(), QSize(1260, 775));
    EXPECT_EQ(w->minimumSize(), QSize(648, 540));
    EXPECT_EQ(w->windowTitle(), "Kestrune");
    EXPECT_TRUE(p.chatPane()->isHidden());
    EXPECT_EQ(p.chatPane()->width(), 368);
    EXPECT_EQ(p.arrangeMode(), 0);
    EXPECT_EQ(p.scalingMode(), 3);
    EXPECT_EQ(p.frameRateMode(), 2);
    EXPECT_FALSE(p.disableEffects());
    EXPECT_FALSE(p.adjustResolution());
    EXPECT_FALSE(MainWindow::OpenSettings()->value("FirstRun", true).toBool());
    EXPECT_EQ(calls.hub_starts, 1);

    ASSERT_EQ(p.root()->count(), 3);
    EXPECT_EQ(p.root()->widget(0), p.mainPage());
    EXPECT_EQ(p.root()->widget(1), p.statePage());
    EXPECT_EQ(p.root()->widget(2), p.quickPage());
    EXPECT_EQ(p.root()->currentWidget(), p.mainPage());
    EXPECT_EQ(p.toolbar()->layout()->count(), 15);
    EXPECT_EQ(p.rcWidget()->objectName(), "RcWidget");
    EXPECT_EQ(p.chatPane()->objectName(), "ChatWidget");
    EXPECT_TRUE(IconIs(p.chatButton(), ":res/rc/btn_chat_unchecked_1_100pct.png"));
    ASSERT_EQ(p.shortcuts().size(), 1u);
    EXPECT_EQ(p.shortcuts()[0]->key(), QKeySequence("Ctrl+Q"));
    EXPECT_EQ(p.ui().menuFile->actions().value(0), p.ui().actionFileExit);
    EXPECT_EQ(p.ui().menuHelp->actions().value(0), p.ui().actionHelpAbout);

    // Only the first start opens maximised.
    auto second = Make(true);
    EXPECT_FALSE(second->windowState() & Qt::WindowMaximized);
    EXPECT_FALSE(second->isVisible());
}

TEST_F(WindowTest, StoredChatPaneOpensAndTheChatButtonClosesIt) {
    MainWindow::OpenSettings()->setValue("ChatEnabled", true);
    auto w = Make();
    MainWindowProbe p(w.get());
    EXPECT_FALSE(p.chatPane()->isHidden());
    EXPECT_TRUE(IconIs(p.chatButton(), ":res/rc/btn_chat_checked_1_100pct.png"));

    p.chatButton()->click();
    EXPECT_TRUE(p.chatPane()->isHidden());
    EXPECT_TRUE(IconIs(p.chatButton(), ":res/rc/btn_chat_unchecked_1_100pct.png"));
    EXPECT_FALSE(MainWindow::OpenSettings()->value("ChatEnabled").toBool());

    p.chatButton()->click();
    EXPECT_FALSE(p.chatPane()->isHidden());
    EXPECT_TRUE(MainWindow::OpenSettings()->value("ChatEnabled").toBool());
}

TEST_F(WindowTest, RestoresStoredGeometryAndViewerSettings) {
    QByteArray geometry;
    {
        auto first = Make();
        first->setGeometry(60, 50, 900, 700);
        geometry = first->saveGeometry();
    }
    auto settings = MainWindow::OpenSettings();
    settings->setValue("windowGeometry", geometry);
    settings->setValue("DisplayArrangeMode", 2);
    settings->setValue("DisplayScalingMode", 1);
    settings->setValue("FrameRateMode", 0);
    settings->setValue("DisableUIEffects", true);
    settings->setValue("AdjustResolution", true);
    settings.reset();

    auto w = Make();
    MainWindowProbe p(w.get());
    EXPECT_EQ(w->geometry().size(), QSize(900, 700));
    EXPECT_EQ(p.arrangeMode(), 2);
    EXPECT_EQ(p.scalingMode(), 1);
    EXPECT_EQ(p.frameRateMode(), 0);
    EXPECT_TRUE(p.disableEffects());
    EXPECT_TRUE(p.adjustResolution());
}

TEST_F(WindowTest, NarrowToolbarShowsTheDropDownAndWideShowsTheButtons) {
    auto w = Make();
    MainWindowProbe p(w.get());
    w->resize(700, 600);
    w->show();
    QWidget* buttons = p.monitorArea()->widget(1);
    buttons->setMinimumWidth(600);
    buttons->resize(600, 20);
    ASSERT_TRUE(kstest::ProcessEventsUntil([&] { return p.root()->width() > 0; }));

    w->FitToolbar();
    EXPECT_EQ(p.monitorArea()->currentIndex(), 0);
    EXPECT_EQ(p.monitorArea()->widget(0)->sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
    EXPECT_EQ(buttons->sizePolicy().horizontalPolicy(), QSizePolicy::Ignored);

    // Widening the window schedules the check again.
    w->resize(1600, 600);
    ASSERT_TRUE(kstest::ProcessEventsUntil([&] { return p.monitorArea()->currentIndex() == 1; }));
    EXPECT_EQ(buttons->sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
    w->resize(700, 600);
    ASSERT_TRUE(kstest::ProcessEventsUntil([&] { return p.monitorArea()->currentIndex() == 0; }));
}

TEST_F(WindowTest, FillsTheChatPaneHooksAndDropsThemWithTheWindow) {
    auto& hooks = orvandel::gui::chat::WindowHooks::Instance();
    {
        auto w = Make();
        w->SelectMonitor(kClient, "N7", MainWindow::kAllMonitors);
        EXPECT_EQ(hooks.SelectedNodeId(), "N7");
        EXPECT_FALSE(hooks.OpenBuildsPage());
        hooks.OpenAccountPage();
        ASSERT_EQ(browser_.opened.size(), 1);
        EXPECT_EQ(browser_.opened[0].path(), "/account");
    }
    EXPECT_EQ(hooks.SelectedNodeId(), "");
    hooks.OpenAccountPage();
    EXPECT_EQ(browser_.opened.size(), 1);
}

// ---- chat-model updates and quick-connect states ----

enum class Shown { Main, State, Share, Ended, EndedByClient };

Shown Current(MainWindowProbe& p) {
    if (p.root()->currentWidget() == p.mainPage())
        return Shown::Main;
    if (p.root()->currentWidget() == p.statePage())
        return Shown::State;
    switch (p.quickPage()->currentIndex()) {
        case CQuickSessionWidget::SharePage:
            return Shown::Share;
        case CQuickSessionWidget::EndedPage:
            return Shown::Ended;
        default:
            return Shown::EndedByClient;
    }
}

struct StatusCase {
    const char* what;
    bool quick;
    QuickSessionState from;
    bool denied;  // the client refused remote access earlier in the session
    const char* status;
    std::set<std::string> nodes;  // the client's online nodes
    QuickSessionState to;
    Shown shown;
    int refreshes;
    std::string selected;
};

TEST_F(WindowTest, StatusChangesMoveTheQuickSessionAndChooseThePage) {
    using S = QuickSessionState;
    const StatusCase cases[] = {
        {"quick client ready, one node",
         true,
         S::WaitingForClient,
         false,
         "ready",
         {"N1"},
         S::ClientConnected,
         Shown::Main,
         0,
         "N1"},
        {"quick client ready, two nodes",
         true,
         S::WaitingForClient,
         false,
         "ready",
         {"N1", "N2"},
         S::ClientConnected,
         Shown::Main,
         0,
         ""},
        {"quick client under remote control",
         true,
         S::BackendError,
         false,
         "rc",
         {},
         S::ClientConnected,
         Shown::Main,
         0,
         ""},
        {"ready after the end stays ended",
         true,
         S::Ended,
         false,
         "ready",
         {"N1"},
         S::Ended,
         Shown::Ended,
         0,
         ""},
        {"rc after the client's end stays",
         true,
         S::EndedByClient,
         false,
         "rc",
         {},
         S::EndedByClient,
         Shown::EndedByClient,
         0,
         ""},
        {"quick client away", true, S::ClientConnected, false, "away", {}, S::Ended, Shown::Ended, 1, ""},
        {"quick client away after a denial",
         true,
         S::ClientConnected,
         true,
         "away",
         {},
         S::EndedByClient,
         Shown::EndedByClient,
         1,
         ""},
        {"away after the operator's end asks for no second link",
         true,
         S::Ended,
         false,
         "away",
         {},
         S::Ended,
         Shown::Ended,
         0,
         ""},
        {"away while waiting for a client who never came",
         true,
         S::WaitingForClient,
         false,
         "away",
         {},
         S::WaitingForClient,
         Shown::Share,
         0,
         ""},
        {"full session ready",
         false,
         S::WaitingForClient,
         false,
         "ready",
         {"N1"},
         S::None,
         Shown::Main,
         0,
         ""},
        {"full session away", false, S::ClientConnected, false, "away", {}, S::None, Shown::State, 0, ""},
        {"quick connecting keeps the state",
         true,
         S::ClientConnected,
         false,
         "connecting",
         {},
         S::ClientConnected,
         Shown::State,
         0,
         ""},
        {"quick offline keeps the state",
         true,
         S::WaitingForClient,
         false,
         "offline",
         {},
         S::WaitingForClient,
         Shown::Share,
         0,
         ""},
    };
    for (const StatusCase& c : cases) {
        SCOPED_TRACE(c.what);
        flags.SetQuick(c.quick);
        calls.refreshes = 0;
        calls.client_nodes = c.nodes;
        auto w = Make();
        MainWindowProbe p(w.get());
        calls.info.Reset();
        Deliver();
        if (c.denied) {
            calls.info.AddMessage(
                kClient, kstest::ChatJson("ra_denied", "1", kClient, kClient, R"({"req":"r1","nid":"N1"})"));
            Deliver();
            ASSERT_TRUE(calls.info.IsAccessDenied());
        }
        p.setQuickState(c.from);
        calls.info.SetStatus(kClient, c.status);
        Deliver();
        EXPECT_EQ(w->GetQuickState(), c.to);
        EXPECT_EQ(Current(p), c.shown);
        EXPECT_EQ(calls.refreshes, c.refreshes);
        EXPECT_EQ(w->SelectedNodeId(), c.selected);
        EXPECT_EQ(calls.ends, 0);
    }
}

TEST_F(WindowTest, StatePageShowsChatStatesAndTheStoredLoginError) {
    const bool root = orvandel::Platform::IsRoot();
    auto w = Make();
    MainWindowProbe p(w.get());

    // Connecting is shown as such; the stored error is not read.
    orvandel::Settings::Global::Set("login_error", "forced_logout", root);
    calls.info.SetStatus(kClient, "connecting");
    Deliver();
    EXPECT_EQ(Title(p.statePage()), StateTitle(1));
    EXPECT_EQ(Current(p), Shown::State);

    // Offline shows state 5, replaced by the error page when an error is stored.
    orvandel::Settings::Global::Set("login_error", "", root);
    calls.info.SetStatus(kClient, "offline");
    Deliver();
    EXPECT_EQ(Title(p.statePage()), StateTitle(5));
    orvandel::Settings::Global::Set("login_error", "forced_logout", root);
    calls.info.SetStatus(kClient, "offline");
    Deliver();
    EXPECT_EQ(Title(p.statePage()), ErrorTitle("forced_logout"));
    ASSERT_NE(ErrorTitle("forced_logout"), StateTitle(5));

    // A rejected session URL leaves the client idle with "invalid_param".
    orvandel::Settings::Global::Set("login_error", "invalid_param", root);
    calls.info.SetStatus(kClient, "idle");
    Deliver();
    EXPECT_EQ(Title(p.statePage()), ErrorTitle("invalid_param"));

    calls.info.SetStatus(kClient, "cant_chat");
    Deliver();
    EXPECT_EQ(Title(p.statePage()), ErrorTitle("invalid_param"));
    orvandel::Settings::Global::Set("login_error", "", root);
    calls.info.SetStatus(kClient, "cant_chat");
    Deliver();
    EXPECT_EQ(Title(p.statePage()), StateTitle(9));
}

TEST_F(WindowTest, NewMessagesWhileTheChatIsHiddenShowTheUnreadIcon) {
    auto w = Make();
    MainWindowProbe p(w.get());
    calls.info.AddMessage(kClient, kstest::ChatJson("msg", "1", kClient, kClient, "hello"));
    Deliver();
    EXPECT_TRUE(IconIs(p.chatButton(), ":res/rc/btn_chat_unchecked_2_100pct.png"));

    w->switchChatClicked();
    EXPECT_TRUE(IconIs(p.chatButton(), ":res/rc/btn_chat_checked_1_100pct.png"));
    // With the pane open a new message leaves the icon.
    calls.info.AddMessage(kClient, kstest::ChatJson("msg", "2", kClient, kClient, "again"));
    Deliver();
    EXPECT_TRUE(IconIs(p.chatButton(), ":res/rc/btn_chat_checked_1_100pct.png"));
}

TEST_F(WindowTest, PerNodePagesTurnAwayWhenTheClientLeaves) {
    auto w = Make();
    MainWindowProbe p(w.get());
    auto* page = new CStatePage(p.rcWidget());
    page->SetState(3);
    p.nodePages()["N1"] = page;
    calls.info.SetStatus(kClient, "away");
    Deliver();
    EXPECT_EQ(Title(page), StateTitle(7));
}

using kstest::AnswerBox;

TEST_F(WindowTest, EndingAQuickSessionAsksFirst) {
    flags.SetQuick(true);
    auto w = Make();
    MainWindowProbe p(w.get());
    p.setQuickState(QuickSessionState::ClientConnected);

    QWidget* parent = nullptr;
    AnswerBox(QMessageBox::No, &parent);
    p.endSessionButton()->click();
    EXPECT_EQ(parent, w.get());
    EXPECT_EQ(w->GetQuickState(), QuickSessionState::ClientConnected);
    EXPECT_EQ(calls.ends, 0);
    EXPECT_EQ(calls.refreshes, 0);

    AnswerBox(QMessageBox::Yes, &parent);
    p.endSessionButton()->click();
    EXPECT_EQ(w->GetQuickState(), QuickSessionState::Ended);
    EXPECT_EQ(Current(p), Shown::Ended);
    EXPECT_EQ(calls.ends, 1);
    EXPECT_EQ(calls.refreshes, 1);

    // Without a connected client nothing is asked.
    p.setQuickState(QuickSessionState::WaitingForClient);
    EXPECT_TRUE(w->ConfirmDisconnect());
    p.endSessionButton()->click();
    EXPECT_EQ(calls.ends, 2);
    EXPECT_EQ(w->GetQuickState(), QuickSessionState::Ended);
}

// An end the chat server cannot be told of yet holds the next link until it has been told; a
// session that takes over meanwhile (a session URL) drops the wait, so that no link arrives to
// hand the console back to quick connect.
TEST_F(WindowTest, AHeldEndHoldsTheNextLinkOnlyWhileTheSessionIsQuick) {
    for (const bool stillQuick : {true, false}) {
        SCOPED_TRACE(stillQuick ? "still quick" : "a URL session took over");
        flags.SetQuick(true);
        calls.refreshes = 0;
        calls.end_held = calls.end_unconfirmed = true;
        auto w = Make();
        MainWindowProbe p(w.get());
        EndWithAClientAndContinue(p);
        EXPECT_EQ(calls.ends, 1);
        EXPECT_EQ(calls.refreshes, 0);

        if (!stillQuick)
            flags.SetQuick(false);
        // Told and confirmed.
        calls.end_held = calls.end_unconfirmed = false;
        calls.info.SetStatus(kClient, "away");
        Deliver();
        EXPECT_EQ(calls.refreshes, stillQuick ? 1 : 0);
        calls.info.SetStatus(kClient, "ready");
        Deliver();
        EXPECT_EQ(calls.refreshes, stillQuick ? 1 : 0);
        calls.ends = 0;
    }
    calls.end_held = calls.end_unconfirmed = false;
}

// An end waits for the chat server only while the chat connection can still carry it: once it
// is closed with nothing to open it again (the server closed it in order), the next link is
// asked for at once, whether the chat closed before the end or while the link waited for it; its
// login opens the chat again. An end held through an outage the chat recovers from still waits.
TEST_F(WindowTest, AnEndIsWaitedForOnlyWhileTheChatCanStillCarryIt) {
    const struct {
        const char* name;
        bool held;              // the end has not left on the connection up now
        bool closedBeforeTheEnd;
        bool closesLater;       // the chat closes for good while the link waits
        int refreshesAtTheEnd;  // links asked for by the end and Continue
        int refreshesLater;
    } cases[] = {
        {"closed, then the end", true, true, false, 2, 0},
        {"held, then closed", true, false, true, 0, 1},
        {"sent, then closed unconfirmed", false, false, true, 0, 1},
        {"held through an outage the chat recovers from", true, false, false, 0, 0},
        {"sent, unconfirmed on a live connection", false, false, false, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        flags.SetQuick(true);
        calls.refreshes = 0;
        calls.ends = 0;
        calls.end_held = c.held;
        calls.end_unconfirmed = true;
        calls.chat_closed = c.closedBeforeTheEnd;
        auto w = Make();
        MainWindowProbe p(w.get());
        EndWithAClientAndContinue(p);
        ASSERT_EQ(calls.ends, 1);
        EXPECT_EQ(calls.refreshes, c.refreshesAtTheEnd);

        // The chat session tells the window when the connection has closed for good.
        calls.chat_closed = calls.chat_closed || c.closesLater;
        calls.info.NotifyClient(kClient);
        Deliver();
        EXPECT_EQ(calls.refreshes, c.refreshesAtTheEnd + c.refreshesLater);
        // Reload while the link waits asks again only once nothing is waited for.
        p.quickPage()->Reload();
        const bool waits = c.refreshesAtTheEnd + c.refreshesLater == 0;
        EXPECT_EQ(calls.refreshes, c.refreshesAtTheEnd + c.refreshesLater + (waits ? 0 : 1));
    }
    calls.end_held = calls.end_unconfirmed = calls.chat_closed = false;
}

// A link that the backend brings unasked (it asks for one each time it connects again) while the
// next link waits for an end is not taken: the login of its session would drop the end. Once the
// end has been told, can no longer be (the chat closed for good) or has waited long enough for
// the server, one fresh link is asked for, and it is taken. Without an end to wait for, or with
// the chat closed, the backend's link is taken at once.
TEST_F(WindowTest, ALinkTheBackendBringsWhileAnEndWaitsIsNotTaken) {
    using Status = corvane::ks2::chat::Backend::Status;
    enum Then { confirmed, confirmedUnheard, closes, neverConfirmed };
    const struct {
        const char* name;
        bool held;         // the end has not left on the connection up now
        bool unconfirmed;  // the server has not confirmed the end
        bool closed;       // the chat connection is closed for good
        Then then;         // what becomes of the end once the backend's link has come
    } cases[] = {
        {"held through an outage, then told and confirmed", true, true, false, confirmed},
        {"sent on the connection up, then confirmed", false, true, false, confirmed},
        {"held, the link comes once confirmed but before the window heard", true, true, false, confirmedUnheard},
        {"held, then the chat closes for good", true, true, false, closes},
        {"sent, never confirmed", false, true, false, neverConfirmed},
        {"held with the chat closed for good", true, true, true, confirmed},
        {"no end to wait for", false, false, false, confirmed},
    };
    const std::string unasked = "https://go.example.test/j?c=UNASKEDLINK01";
    const std::string fresh = "https://go.example.test/j?c=FRESHLINK0002";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        flags.SetQuick(true);
        calls.refreshes = 0;
        calls.ends = 0;
        calls.end_held = c.held;
        calls.end_unconfirmed = c.unconfirmed;
        calls.chat_closed = c.closed;
        auto w = Make();
        MainWindowProbe p(w.get());
        p.setEndConfirmationMs(c.then == neverConfirmed ? 300 : 60000);
        EndWithAClientAndContinue(p);
        const bool waits = c.unconfirmed && !c.closed;
        const int asked = calls.refreshes;  // by the end and Continue
        ASSERT_EQ(asked, waits ? 0 : 2);
        CElidedLabel* label = FindElided(p.quickPage());
        ASSERT_NE(label, nullptr);
        const auto shown = [&] { return label->property("client-link").toString().toStdString(); };

        if (c.then == confirmedUnheard)
            calls.end_held = calls.end_unconfirmed = false;
        calls.link = unasked;
        w->OnBackendStatus(Status::Ready, "");
        EXPECT_EQ(w->GetQuickState(), QuickSessionState::WaitingForClient);
        if (!waits) {
            EXPECT_EQ(shown(), unasked);
            EXPECT_EQ(calls.refreshes, asked);
            continue;
        }
        EXPECT_EQ(shown(), "") << "taken while the end waits";
        // A link asked for after the end that the window has not heard of yet: at once.
        EXPECT_EQ(calls.refreshes, c.then == confirmedUnheard ? 1 : 0);
        calls.info.NotifyClient(kClient);
        Deliver();
        EXPECT_EQ(calls.refreshes, c.then == confirmedUnheard ? 1 : 0);

        switch (c.then) {
            case confirmed:
                calls.end_held = calls.end_unconfirmed = false;
                calls.info.NotifyClient(kClient);
                Deliver();
                break;
            case closes:
                calls.chat_closed = true;
                calls.info.NotifyClient(kClient);
                Deliver();
                break;
            case neverConfirmed:
                EXPECT_TRUE(kstest::ProcessEventsUntil([&] { return calls.refreshes > 0; }, 30000));
                break;
            case confirmedUnheard:
                break;
        }
        EXPECT_EQ(calls.refreshes, 1);
        EXPECT_EQ(shown(), "") << "the unasked link taken after all";

        // The fresh link is taken, and nothing more is asked for.
        calls.end_held = calls.end_unconfirmed = calls.chat_closed = false;
        calls.link = fresh;
        w->OnBackendStatus(Status::Ready, "");
        EXPECT_EQ(shown(), fresh);
        calls.info.NotifyClient(kClient);
        Deliver();
        EXPECT_EQ(calls.refreshes, 1);
    }
    calls.end_held = calls.end_unconfirmed = calls.chat_closed = false;
    calls.link.clear();
}

// The chat server ends the chat connection in order (as when it restarts) while the share page
// of a quick-connect session waits for a client: nobody would ask for the client who opens the
// link shown, so the page offers it no more and asks for one fresh link, whose login opens the
// chat again; each such end asks once, however many updates follow and whether or not the
// backend answers. A chat that failed for good (the server unreachable, a refused login) asks
// for nothing, nor does a session with its client, nor a session URL's console, which stays down.
TEST_F(WindowTest, AQuickPageWhoseChatTheServerEndedAsksForAFreshLink) {
    using Status = corvane::ks2::chat::Backend::Status;
    const struct {
        const char* name;
        bool quick;
        QuickSessionState state;
        bool endedByServer;  // else failed for good
        int asks;
    } cases[] = {
        {"waiting for a client, ended by the server", true, QuickSessionState::WaitingForClient, true, 1},
        {"waiting for a client, failed for good", true, QuickSessionState::WaitingForClient, false, 0},
        {"with the client, ended by the server", true, QuickSessionState::ClientConnected, true, 0},
        {"a session URL's console, ended by the server", false, QuickSessionState::None, true, 0},
    };
    const std::string first = "https://go.example.test/j?c=FIRSTLINK0001";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        flags.SetQuick(true);
        calls.refreshes = 0;
        calls.link = first;
        auto w = Make();
        MainWindowProbe p(w.get());
        w->OnBackendStatus(Status::Ready, "");
        flags.SetQuick(c.quick);
        p.setQuickState(c.state);
        CElidedLabel* label = FindElided(p.quickPage());
        ASSERT_NE(label, nullptr);
        QPushButton* copy =
            p.quickPage()->widget(CQuickSessionWidget::SharePage)->findChild<QPushButton*>("CopyButton");
        ASSERT_NE(copy, nullptr);

        calls.chat_closed = true;
        calls.chat_ended_by_server = c.endedByServer;
        for (int update = 0; update < 3; ++update) {
            calls.info.NotifyClient(kClient);
            Deliver();
        }
        EXPECT_EQ(calls.refreshes, c.asks);
        QApplication::clipboard()->setText("before");
        copy->click();
        EXPECT_EQ(QApplication::clipboard()->text().toStdString(), c.asks ? "before" : first);
        if (!c.asks)
            continue;

        // The fresh link comes, and its login opens the chat; the server ends that chat too.
        const std::string fresh = "https://go.example.test/j?c=FRESHLINK0002";
        calls.link = fresh;
        w->OnBackendStatus(Status::Ready, "");
        EXPECT_EQ(label->property("client-link").toString().toStdString(), fresh);
        // Its URL is processed once the session of the first link has been reset.
        ASSERT_TRUE(kstest::ProcessEventsUntil(
            [&] { return p.lastUrl().find("LINK0002") != std::string::npos; }, 30000));
        EXPECT_FALSE(calls.chat_ended_by_server);
        calls.chat_closed = false;
        calls.info.NotifyClient(kClient);
        Deliver();
        EXPECT_EQ(calls.refreshes, 1);
        calls.chat_closed = calls.chat_ended_by_server = true;
        calls.info.NotifyClient(kClient);
        Deliver();
        EXPECT_EQ(calls.refreshes, 2);
        // The backend never answers: the page stays without a link, and asks no more.
        for (int update = 0; update < 3; ++update) {
            calls.info.NotifyClient(kClient);
            Deliver();
        }
        EXPECT_EQ(calls.refreshes, 2);
        EXPECT_EQ(label->property("client-link").toString(), QString());
    }
    calls.chat_closed = calls.chat_ended_by_server = false;
    calls.link.clear();
}

// Copy gives the link of a session that has ended to nobody: after an end it copies nothing
// until the fresh link is shown, also while that link never comes; the fresh link is copied
// once shown, and a reload of a live link keeps that link to copy.
TEST_F(WindowTest, CopyGivesNoLinkOfAnEndedSession) {
    using Status = corvane::ks2::chat::Backend::Status;
    for (const bool byClient : {false, true}) {
        SCOPED_TRACE(byClient ? "the client left" : "the operator ended");
        flags.SetQuick(true);
        calls.link = "https://go.example.test/j?c=LIVELINK0001";
        auto w = Make();
        MainWindowProbe p(w.get());
        w->OnBackendStatus(Status::Ready, "");
        QPushButton* copy =
            p.quickPage()->widget(CQuickSessionWidget::SharePage)->findChild<QPushButton*>("CopyButton");
        ASSERT_NE(copy, nullptr);
        p.quickPage()->Reload();
        QApplication::clipboard()->setText("before");
        copy->click();
        EXPECT_EQ(QApplication::clipboard()->text().toStdString(), calls.link) << "a reload of a live link";

        p.setQuickState(QuickSessionState::ClientConnected);
        if (byClient) {
            calls.info.SetStatus(kClient, "away");
            Deliver();
        } else {
            QWidget* parent = nullptr;
            AnswerBox(QMessageBox::Yes, &parent);
            p.endSessionButton()->click();
        }
        ASSERT_EQ(w->GetQuickState(), QuickSessionState::Ended);
        p.quickPage()->widget(CQuickSessionWidget::EndedPage)->findChild<QPushButton*>("ContinueButton")->click();
        ASSERT_EQ(Current(p), Shown::Share);
        QApplication::clipboard()->setText("before");
        copy->click();
        EXPECT_EQ(QApplication::clipboard()->text(), "before");

        calls.link = "https://go.example.test/j?c=FRESHLINK002";
        w->OnBackendStatus(Status::Ready, "");
        copy->click();
        EXPECT_EQ(QApplication::clipboard()->text().toStdString(), calls.link);
        calls.info.SetStatus(kClient, "ready");
        Deliver();
    }
}

// The state page's Retry (shown for "hub/offline" and "backend/offline") after a quick-connect
// session ended, before its fresh link has come (the backend reconnecting, or given up): the
// newest URL is still the ended link's, whose login would ask the ended session's client again.
// The Retry asks for a fresh link instead, from the backend as Continue does, or by starting
// again a backend that gave up; nothing is reset or logged in until that link comes, and then
// only with it. A Retry once the fresh link has come, or in a session that has not ended, logs
// in with the newest link, as before, unless the backend gave up: then it is started again, and
// its link is taken as any link it brings.
TEST_F(WindowTest, RetryAfterAQuickEndAsksForAFreshLinkInsteadOfLoggingInWithTheEndedOne) {
    using Status = corvane::ks2::chat::Backend::Status;
    enum class End { none, byOperator, clientLeft };
    const struct {
        const char* name;
        End end;
        bool freshCame;       // the fresh link came after the end
        const char* backend;  // the backend's report before the Retry
        bool asksFresh;       // the Retry asks for a fresh link (or starts the backend for
                              // one); else it logs in with the newest link
    } cases[] = {
        {"the operator ended, the backend reconnecting, the hub offline", End::byOperator, false,
         "backend/reconnect", true},
        {"the client left, the backend reconnecting, the hub offline", End::clientLeft, false, "backend/reconnect",
         true},
        {"the operator ended, the backend gave up", End::byOperator, false, "backend/offline", true},
        {"the operator ended, the fresh link came, the hub offline", End::byOperator, true, "backend/reconnect",
         false},
        {"no end, the hub offline", End::none, false, "backend/reconnect", false},
        {"no end, the backend gave up", End::none, false, "backend/offline", true},
    };
    const char kQuickClient[] = "7";
    const bool root = orvandel::Platform::IsRoot();
    // The links' server, which their session URLs name; the settings as they were after.
    struct Restore {
        kstest::CallRecorder& calls;
        bool root;
        ~Restore() {
            calls.link.clear();
            calls.token.clear();
            calls.client_id = 0;
            orvandel::Settings::Global::Set("server_host_allow", "", false);
            orvandel::Settings::Global::Set("server_host", "", root);
            orvandel::Settings::Global::Set("login_error", "", root);
        }
    } restore{calls, root};
    orvandel::Settings::Global::Set("server_host_allow", "go.example.test", false);
    auto link = [](int n) { return "https://go.example.test/j?c=QUICKLINK00" + std::to_string(n); };
    // The request of a link's session: the token's start and the link's last ten characters.
    auto request = [](int n) { return "tok-ICKLINK00" + std::to_string(n); };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        flags.SetQuick(true);
        calls.refreshes = calls.backend_starts = 0;
        calls.startups.clear();
        calls.token = "tok";
        calls.client_id = 7;
        calls.link = link(1);
        orvandel::Settings::Global::Set("login_error", "", root);
        // The links' URLs hook the window to the model for their client; unhooked once it is gone.
        struct Unhook {
            orvandel::gui::chat::Info& info;
            const char* client;
            ~Unhook() { info.SetClientCallback(client, nullptr); }
        } unhook{calls.info, kQuickClient};
        auto w = Make();
        MainWindowProbe p(w.get());
        w->OnBackendStatus(Status::Ready, "");
        ASSERT_EQ(calls.startups, std::vector<std::string>{request(1)});
        calls.info.SetStatus(kQuickClient, "ready");
        Deliver();
        ASSERT_EQ(w->GetQuickState(), QuickSessionState::ClientConnected);
        if (c.end == End::byOperator) {
            QWidget* parent = nullptr;
            AnswerBox(QMessageBox::Yes, &parent);
            p.endSessionButton()->click();
        } else if (c.end == End::clientLeft) {
            calls.info.SetStatus(kQuickClient, "away");
            Deliver();
        }
        ASSERT_EQ(w->GetQuickState(), c.end == End::none ? QuickSessionState::ClientConnected : QuickSessionState::Ended);
        if (c.freshCame) {
            calls.link = link(2);
            w->OnBackendStatus(Status::Ready, "");
            ASSERT_TRUE(kstest::ProcessEventsUntil([&] { return calls.startups.size() == 2; }, 30000));
        }
        const std::string newest = c.freshCame ? request(2) : request(1);

        // The chat and the hub are lost, then the backend's connection.
        orvandel::Settings::Global::Set("login_error", "hub/offline", root);
        calls.info.SetStatus(kQuickClient, "offline");
        Deliver();
        w->OnBackendStatus(Status::Error, c.backend);
        const bool gaveUp = c.backend == std::string("backend/offline");
        if (!gaveUp) {
            // The chat's next update shows the hub's error over the backend's.
            calls.info.NotifyClient(kQuickClient);
            Deliver();
        }
        ASSERT_EQ(Current(p), Shown::State);
        QPushButton* retry = p.statePage()->findChild<QPushButton*>();
        ASSERT_NE(retry, nullptr);
        ASSERT_FALSE(retry->isHidden());

        const size_t logins = calls.startups.size();
        const int asked = calls.refreshes;
        retry->click();
        ASSERT_TRUE(kstest::ProcessEventsUntil(
            [&] { return calls.refreshes > asked || calls.backend_starts > 0 || calls.startups.size() > logins; },
            30000));
        if (!c.asksFresh) {
            EXPECT_EQ(calls.startups.back(), newest);
            EXPECT_EQ(calls.startups.size(), logins + 1);
            EXPECT_EQ(calls.refreshes, asked);
            continue;
        }
        ASSERT_EQ(calls.startups.size(), logins) << "logged in with " << calls.startups.back();
        EXPECT_FALSE(p.resetting());
        EXPECT_EQ(calls.backend_starts, gaveUp ? 1 : 0);
        EXPECT_EQ(calls.refreshes, gaveUp ? asked : asked + 1);
        // After an end, back to waiting for the next client; without one, the error stays
        // until the backend brings its link.
        EXPECT_EQ(w->GetQuickState(),
                  c.end == End::none ? QuickSessionState::BackendError : QuickSessionState::WaitingForClient);
        EXPECT_EQ(Current(p), c.end == End::none ? Shown::State : Shown::Share);

        // The fresh link comes: logged in with it alone.
        calls.link = link(3);
        w->OnBackendStatus(Status::Ready, "");
        ASSERT_TRUE(kstest::ProcessEventsUntil([&] { return calls.startups.size() > logins; }, 30000));
        EXPECT_EQ(std::vector<std::string>(calls.startups.begin() + logins, calls.startups.end()),
                  std::vector<std::string>{request(3)});
        EXPECT_EQ(w->GetQuickState(), QuickSessionState::WaitingForClient);
    }
}

// A backend that gave up connecting (or whose connection the backend ended) hears no ask for a
// link: the next link the window asks for (at the operator's end, or Continue) starts it again,
// and the link it then brings is taken; once it runs again, links are asked of it as before.
TEST_F(WindowTest, ALinkAskedOfABackendThatGaveUpStartsItAgain) {
    using Status = corvane::ks2::chat::Backend::Status;
    flags.SetQuick(true);
    calls.refreshes = calls.backend_starts = 0;
    calls.link = "https://go.example.test/j?c=FIRSTLINK001";
    auto w = Make();
    MainWindowProbe p(w.get());
    w->OnBackendStatus(Status::Ready, "");
    w->OnBackendStatus(Status::Error, "backend/offline");
    p.setQuickState(QuickSessionState::ClientConnected);

    QWidget* parent = nullptr;
    AnswerBox(QMessageBox::Yes, &parent);
    p.endSessionButton()->click();
    EXPECT_EQ(w->GetQuickState(), QuickSessionState::Ended);
    EXPECT_EQ(calls.ends, 1);
    EXPECT_EQ(calls.backend_starts, 1);
    EXPECT_EQ(calls.refreshes, 0);

    calls.link = "https://go.example.test/j?c=FRESHLINK002";
    w->OnBackendStatus(Status::Ready, "");
    CElidedLabel* label = FindElided(p.quickPage());
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->property("client-link").toString().toStdString(), calls.link);
    p.quickPage()->widget(CQuickSessionWidget::EndedPage)->findChild<QPushButton*>("ContinueButton")->click();
    EXPECT_EQ(calls.backend_starts, 1);
    EXPECT_EQ(calls.refreshes, 1);
    calls.link.clear();
}

TEST_F(WindowTest, EndSessionOutsideAQuickSessionClosesTheWindow) {
    auto w = Make();
    MainWindowProbe p(w.get());
    w->show();
    ASSERT_TRUE(w->isVisible());
    p.endSessionButton()->click();
    EXPECT_FALSE(w->isVisible());
    EXPECT_EQ(calls.ends, 0);
}

TEST_F(WindowTest, BackendReportsAndNewLinks) {
    flags.SetQuick(true);
    calls.link = "https://go.example.test/j?c=ABCDEFGHIJKLMN";
    calls.token = "tok";
    calls.client_id = 42;
    auto w = Make();
    MainWindowProbe p(w.get());
    using Status = corvane::ks2::chat::Backend::Status;

    w->OnBackendStatus(Status::Error, "backend/reconnect");
    EXPECT_EQ(w->GetQuickState(), QuickSessionState::BackendError);
    EXPECT_EQ(Title(p.statePage()), ErrorTitle("backend/reconnect"));
    EXPECT_EQ(Current(p), Shown::State);

    w->OnBackendStatus(Status::Ready, "");
    EXPECT_EQ(w->GetQuickState(), QuickSessionState::WaitingForClient);
    EXPECT_EQ(Current(p), Shown::Share);
    auto* label = FindElided(p.quickPage());
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->text(), "go.example.test/ABCDEFGHIJKLMN");

    // A link arriving while a client is connected changes no state.
    p.setQuickState(QuickSessionState::ClientConnected);
    calls.link = "https://go.example.test/j?c=OTHER12345678";
    w->OnBackendStatus(Status::Ready, "");
    EXPECT_EQ(w->GetQuickState(), QuickSessionState::ClientConnected);
    EXPECT_EQ(label->property("client-link").toString().toStdString(), calls.link);

    // A new link forgets the per-node pages.
    QPointer<CStatePage> page = new CStatePage(p.rcWidget());
    p.nodePages()["N1"] = page.data();
    p.setQuickState(QuickSessionState::Ended);
    const int before = calls.refreshes;
    w->NewQuickLink();
    EXPECT_TRUE(p.nodePages().empty());
    EXPECT_TRUE(page.isNull());
    EXPECT_EQ(w->GetQuickState(), QuickSessionState::WaitingForClient);
    EXPECT_EQ(Current(p), Shown::Share);
    EXPECT_EQ(calls.refreshes, before + 1);
}

TEST_F(WindowTest, PermissionStripFollowsTheSelectedNode) {
    calls.permissions["N1"] = {false, true};
    calls.permissions["N2"] = {true, true};
    auto w = Make();
    MainWindowProbe p(w.get());
    w->SelectMonitor(kClient, "N1", MainWindow::kAllMonitors);
    EXPECT_FALSE(p.permissions()->isHidden());
    w->SelectMonitor(kClient, "N2", MainWindow::kAllMonitors);
    EXPECT_TRUE(p.permissions()->isHidden());
    w->SelectMonitor(kClient, "N3", MainWindow::kAllMonitors);
    EXPECT_TRUE(p.permissions()->isHidden());
}

// ---- remote-view pages and arrangement ----

class PagesTest : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        window = Make();
        probe.reset(new MainWindowProbe(window.get()));
        calls.info.SetStatus(kClient, "ready");
        Deliver();
    }
    void TearDown() override {
        window.reset();
        views.clear();
        WindowTest::TearDown();
    }

    // Monitors 1, 2 and 3 of node N1, each with a view.
    void AddViews(const std::string& node = "N1") {
        for (uint32_t id : {1u, 2u, 3u}) {
            auto view = std::make_shared<FakeView>(probe->rcWidget());
            views[node + std::to_string(id)] = view;
            ViewRecord& record = probe->views()[node][id];
            record.Id = id;
            record.Index = static_cast<int32_t>(3 - id);
            record.View = view;
            record.FrameSeen = true;
        }
    }
    FakeView& View(uint32_t id, const std::string& node = "N1") { return *views[node + std::to_string(id)]; }

    std::unique_ptr<MainWindow> window;
    std::unique_ptr<MainWindowProbe> probe;
    std::map<std::string, std::shared_ptr<FakeView>> views;
};

// What the remote-content widget shows, one word per laid-out widget: "view<id>" (with "+" when
// its overlay shows), "pending", "error:<code>", "waiting", "blank", "node" or "demo".
std::vector<std::string> PagesTest_Shown(MainWindowProbe& p,
                                         std::map<std::string, std::shared_ptr<FakeView>>& views,
                                         CStatePage* nodePage) {
    std::vector<std::string> out;
    for (QWidget* widget : p.laidOut()) {
        if (auto* container = dynamic_cast<CRemoteDesktopWidget*>(widget)) {
            std::string word = "view?";
            for (const auto& v : views)
                if (v.second->Widget() == container->View())
                    word = "view" + v.first.substr(2);
            if (container->Overlay() && !container->Overlay()->isHidden())
                word += "+";
            out.push_back(word);
        } else if (widget == p.demoLabel()) {
            out.push_back("demo");
        } else if (widget == nodePage) {
            out.push_back("node");
        } else if (auto* page = dynamic_cast<CStatePage*>(widget)) {
            const QString title = Title(page);
            if (title.isEmpty())
                out.push_back("blank");
            else if (title == StateTitle(3))
                out.push_back("pending");
            else if (title == StateTitle(8))
                out.push_back("waiting");
            else
                out.push_back("error:" + title.toStdString());
        } else {
            out.push_back("?");
        }
    }
    return out;
}

struct LayoutCase {
    const char* what;
    int mode;
    std::set<uint32_t> selected;
    // Per monitor 1..3: frame seen, failure value, error code; a monitor in no_view has none.
    std::map<uint32_t, std::tuple<bool, uint32_t, std::string>> states;
    std::set<uint32_t> no_view;
    std::vector<std::string> shown;
    Qt::Orientation orientation;
};

TEST_F(PagesTest, LaysOutTheSelectedMonitorsByArrangement) {
    const std::string timeout = "error:" + ErrorTitle("capture_timeout").toStdString();
    const LayoutCase cases[] = {
        {"single view shows the lowest id", 0, {3, 2}, {}, {}, {"view2"}, Qt::Horizontal},
        {"split side by side", 3, {1, 3}, {}, {}, {"view1", "view3"}, Qt::Horizontal},
        {"split stacked", 2, {1, 2, 3}, {}, {}, {"view1", "view2", "view3"}, Qt::Vertical},
        {"a monitor without a view is pending", 3, {1, 2}, {}, {1}, {"pending", "view2"}, Qt::Horizontal},
        {"no frame and no failure is pending",
         3,
         {1, 2},
         {{1, {false, 0, ""}}},
         {},
         {"pending", "view2"},
         Qt::Horizontal},
        {"no frame with an error shows the error",
         2,
         {1, 2},
         {{2, {false, 0, "capture_timeout"}}},
         {},
         {"view1", timeout},
         Qt::Vertical},
        {"a failing view keeps its overlay",
         3,
         {1, 2},
         {{2, {true, 110, "capture_timeout"}}},
         {},
         {"view1", "view2+"},
         Qt::Horizontal},
        {"shut down: only the first overlay",
         3,
         {1, 2, 3},
         {{1, {false, 107, "hub/connect_error"}},
          {2, {false, 107, "hub/connect_error"}},
          {3, {false, 107, "hub/connect_error"}}},
         {},
         {"view1+", "view2", "view3"},
         Qt::Horizontal},
        {"nothing selected: a blank page", 3, {}, {}, {}, {"blank"}, Qt::Horizontal},
    };
    for (const LayoutCase& c : cases) {
        SCOPED_TRACE(c.what);
        views.clear();
        probe->views().clear();
        AddViews();
        for (const auto& s : c.states) {
            View(s.first).frame = std::get<0>(s.second);
            View(s.first).failure = std::get<1>(s.second);
            probe->views()["N1"][s.first].Error = std::get<2>(s.second);
        }
        for (uint32_t id : c.no_view)
            probe->views()["N1"][id].View.reset();
        probe->setArrangeMode(c.mode);
        window->SelectMonitor(kClient, "N1", MainWindow::kAllMonitors);
        probe->selectedMonitors() = c.selected;
        window->UpdatePages();
        EXPECT_EQ(PagesTest_Shown(*probe, views, nullptr), c.shown);
        auto* box = qobject_cast<QBoxLayout*>(probe->rcWidget()->layout());
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->direction() == QBoxLayout::TopToBottom ? Qt::Vertical : Qt::Horizontal, c.orientation);
        for (CRemoteDesktopWidget* container : probe->containers())
            EXPECT_FALSE(container->View()->isHidden());
    }
}

TEST_F(PagesTest, OtherArrangementsDemoAndNodePages) {
    AddViews();
    window->SelectMonitor(kClient, "N1", MainWindow::kAllMonitors);
    for (int mode : {1, 7, -1}) {
        probe->setArrangeMode(mode);
        window->UpdatePages();
        EXPECT_TRUE(probe->laidOut().empty()) << mode;
        EXPECT_EQ(probe->rcWidget()->layout(), nullptr) << mode;
    }
    probe->setArrangeMode(3);

    flags.SetDemo(true);
    window->UpdatePages();
    EXPECT_EQ(PagesTest_Shown(*probe, views, nullptr), std::vector<std::string>{"demo"});
    EXPECT_FALSE(probe->demoLabel()->isHidden());
    flags.SetDemo(false);

    // A node without monitors shows its own page, or a fresh one.
    window->SelectMonitor(kClient, "N2", MainWindow::kAllMonitors);
    auto* page = new CStatePage(probe->rcWidget());
    probe->nodePages()["N2"] = page;
    window->UpdatePages();
    EXPECT_TRUE(probe->demoLabel()->isHidden());
    EXPECT_EQ(PagesTest_Shown(*probe, views, page), std::vector<std::string>{"node"});
    delete page;  // a page that went shows nothing
    window->UpdatePages();
    EXPECT_TRUE(probe->laidOut().empty());
    probe->nodePages().clear();
    window->UpdatePages();
    EXPECT_EQ(PagesTest_Shown(*probe, views, nullptr), std::vector<std::string>{"blank"});
    flags.SetQuick(true);
    probe->setQuickState(QuickSessionState::ClientConnected);
    window->UpdatePages();
    EXPECT_EQ(PagesTest_Shown(*probe, views, nullptr), std::vector<std::string>{"waiting"});
}

TEST_F(PagesTest, QuickPagesLeaveTheViewsAlone) {
    AddViews();
    probe->setArrangeMode(3);
    window->SelectMonitor(kClient, "N1", MainWindow::kAllMonitors);
    window->UpdatePages();
    const std::vector<QWidget*> before = probe->laidOut();
    QLayout* layout = probe->rcWidget()->layout();
    flags.SetQuick(true);
    const struct {
        QuickSessionState state;
        int page;
    } states[] = {{QuickSessionState::WaitingForClient, CQuickSessionWidget::SharePage},
                  {QuickSessionState::Ended, CQuickSessionWidget::EndedPage},
                  {QuickSessionState::EndedByClient, CQuickSessionWidget::EndedByClientPage}};
    calls.permissions["N1"] = {false, false};
    for (const auto& s : states) {
        probe->setQuickState(s.state);
        window->UpdatePages();
        EXPECT_EQ(probe->root()->currentWidget(), probe->quickPage());
        EXPECT_EQ(probe->quickPage()->currentIndex(), s.page);
        EXPECT_EQ(probe->rcWidget()->layout(), layout);
        EXPECT_EQ(probe->laidOut(), before);
        EXPECT_TRUE(probe->permissions()->isHidden());  // the strip is not updated either
    }
    probe->setQuickState(QuickSessionState::ClientConnected);
    window->UpdatePages();
    EXPECT_EQ(probe->root()->currentWidget(), probe->mainPage());
    EXPECT_FALSE(probe->permissions()->isHidden());
}

TEST_F(PagesTest, SelectionTogglesAndFollowsTheArrangement) {
    AddViews();
    probe->groups()["G1"] = "N1";
    probe->groups()["G2"] = "N2";

    probe->setArrangeMode(3);
    window->SelectMonitor(kClient, "N1", 1);
    EXPECT_EQ(probe->selectedMonitors(), (std::set<uint32_t>{1}));
    window->SelectMonitor(kClient, "N1", 1);  // the only one stays
    EXPECT_EQ(probe->selectedMonitors(), (std::set<uint32_t>{1}));
    window->SelectMonitor(kClient, "N1", 2);
    EXPECT_EQ(probe->selectedMonitors(), (std::set<uint32_t>{1, 2}));
    window->SelectMonitor(kClient, "N1", 1);
    EXPECT_EQ(probe->selectedMonitors(), (std::set<uint32_t>{2}));
    // Every call tells the node's group what to send.
    ASSERT_FALSE(calls.options.empty());
    EXPECT_EQ(calls.options.back().gid, "G1");
    EXPECT_EQ(calls.options.back().monitors, (std::set<uint32_t>{2}));

    window->SetArrangeMode(0);
    EXPECT_EQ(probe->selectedMonitors(), (std::set<uint32_t>{1}));
    EXPECT_EQ(MainWindow::OpenSettings()->value("DisplayArrangeMode").toInt(), 0);
    window->SelectMonitor(kClient, "N1", 3);
    EXPECT_EQ(probe->selectedMonitors(), (std::set<uint32_t>{3}));
    window->SetArrangeMode(2);
    EXPECT_EQ(probe->selectedMonitors(), (std::set<uint32_t>{1, 2, 3}));
    EXPECT_EQ(PagesTest_Shown(*probe, views, nullptr), (std::vector<std::string>{"view1", "view2", "view3"}));
    window->SetArrangeMode(3);  // between split modes the selection stays
    EXPECT_EQ(probe->selectedMonitors(), (std::set<uint32_t>{1, 2, 3}));
    window->SetArrangeMode(0);
    EXPECT_EQ(PagesTest_Shown(*probe, views, nullptr), (std::vector<std::string>{"view1"}));

    // Another node: the old group stops sending, the new one is told.
    calls.options.clear();
    window->SelectMonitor(kClient, "N2", MainWindow::kAllMonitors);
    ASSERT_EQ(calls.options.size(), 2u);
    EXPECT_TRUE((calls.options[0] == kstest::CallRecorder::Options{"G1", {}}));
    EXPECT_TRUE((calls.options[1] == kstest::CallRecorder::Options{"G2", {}}));

    // Another client forgets (and deletes) the per-node pages; the same client keeps them.
    QPointer<CStatePage> page = new CStatePage(probe->rcWidget());
    probe->nodePages()["N2"] = page.data();
    window->SelectMonitor(kClient, "N1", MainWindow::kAllMonitors);
    EXPECT_FALSE(page.isNull());
    window->SelectMonitor("C2", "N1", MainWindow::kAllMonitors);
    EXPECT_TRUE(page.isNull());
    EXPECT_TRUE(probe->nodePages().empty());
    EXPECT_EQ(probe->selectedClient(), "C2");
}

TEST_F(PagesTest, MonitorEntriesSwitchAfterTheMenuClosed) {
    AddViews();
    probe->setArrangeMode(0);
    window->SelectMonitor(kClient, "N1", MainWindow::kAllMonitors);
    window->UpdatePages();
    QAction entry(nullptr);
    entry.setData(3);
    QObject::connect(&entry, &QAction::triggered, window.get(), &MainWindow::actionSwitchMonitorTriggered);
    entry.trigger();
    EXPECT_EQ(probe->selectedMonitors(), (std::set<uint32_t>{3}));
    EXPECT_EQ(PagesTest_Shown(*probe, views, nullptr), std::vector<std::string>{"view1"});  // not yet
    ASSERT_TRUE(kstest::ProcessEventsUntil(
        [&] { return PagesTest_Shown(*probe, views, nullptr) == std::vector<std::string>{"view3"}; }));

    // An entry without data changes nothing.
    QAction empty(nullptr);
    QObject::connect(&empty, &QAction::triggered, window.get(), &MainWindow::actionSwitchMonitorTriggered);
    empty.trigger();
    EXPECT_EQ(probe->selectedMonitors(), (std::set<uint32_t>{3}));
}

TEST_F(PagesTest, ContainersGiveTheirViewsBackAndSurviveDeletedViews) {
    AddViews();
    probe->setArrangeMode(3);
    window->SelectMonitor(kClient, "N1", MainWindow::kAllMonitors);
    window->UpdatePages();
    ASSERT_EQ(probe->containers().size(), 3u);
    CRemoteDesktopWidget* first = probe->containers()[0];
    QWidget* view = first->View();
    EXPECT_EQ(view->parentWidget(), first);
    delete first;
    EXPECT_EQ(view->parentWidget(), probe->rcWidget());
    EXPECT_TRUE(view->isHidden());

    // The engine deletes a shown view: the next rebuild and the window's end do not touch it.
    probe->views()["N1"][2].View.reset();
    views.erase("N12");
    window->UpdatePages();
    EXPECT_EQ(PagesTest_Shown(*probe, views, nullptr),
              (std::vector<std::string>{"view1", "pending", "view3"}));
    View(3).SetScaleMode(0);
    views.erase("N13");  // deleted while laid out
    window->UpdatePages();
    window.reset();
}

TEST_F(PagesTest, ShowNodeSelectsEveryMonitorAndActivates) {
    AddViews("N5");
    probe->setArrangeMode(2);
    window->showMinimized();
    window->ShowNode("C9", "N5");
    EXPECT_EQ(probe->selectedClient(), "C9");
    EXPECT_EQ(window->SelectedNodeId(), "N5");
    EXPECT_EQ(probe->selectedMonitors(), (std::set<uint32_t>{1, 2, 3}));
    EXPECT_FALSE(window->windowState() & Qt::WindowMinimized);
    EXPECT_TRUE(window->isVisible());
}

TEST_F(PagesTest, ManyRebuildsKeepTheObjectCountBounded) {
    AddViews();
    probe->setArrangeMode(3);
    window->SelectMonitor(kClient, "N1", MainWindow::kAllMonitors);
    auto* page = new CStatePage(probe->rcWidget());
    probe->nodePages()["N2"] = page;
    const char* words[] = {"ready", "rc", "connecting", "offline"};
    auto count = [&] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return window->findChildren<QObject*>().size();
    };
    // Every change below comes back after kPeriod rounds: frames, failures and errors by view,
    // the node selected, the client's status. The first period makes what is made once; after
    // it, the window holds as many objects at the end of each period, however many pass.
    constexpr int kPeriod = 60;
    const auto round = [&](int i) {
        View(1 + i % 3).frame = i % 2;
        View(1 + (i + 1) % 3).failure = (i % 5 == 0) ? 107 : 0;
        probe->views()["N1"][1 + i % 3].Error = i % 3 ? "" : "capture_failed";
        if (i % 10 == 0)
            window->SelectMonitor(kClient, i % 20 ? "N1" : "N2", MainWindow::kAllMonitors);
        if (i % 5 == 0) {
            calls.info.SetStatus(kClient, words[(i / 5) % 4]);
            Deliver();
        }
        window->UpdatePages();
    };
    window->UpdatePages();
    const auto counts = kstest::CountsAfterOneAndFivePeriods(kPeriod, round, count);
    EXPECT_EQ(counts.second, counts.first);
}

TEST_F(PagesTest, FailingViewGetsItsOverlay) {
    AddViews();
    probe->setArrangeMode(0);
    View(1).failure = 22;
    probe->views()["N1"][1].Error = "capture_failed";
    window->SelectMonitor(kClient, "N1", MainWindow::kAllMonitors);
    window->UpdatePages();
    ASSERT_EQ(probe->containers().size(), 1u);
    CRemoteDesktopWidget* container = probe->containers()[0];
    ASSERT_NE(container->Overlay(), nullptr);
    EXPECT_EQ(container->Overlay()->parentWidget(), container->View());
    EXPECT_EQ(Title(container->Overlay()), ErrorTitle("capture_failed"));
}

TEST(RemoteDesktopWidget, OverlayIsCentredAndBounded) {
    FakeView view;
    CRemoteDesktopWidget container(view.Widget(), nullptr);
    container.SetErrorVisible(true);  // no overlay yet: nothing happens
    EXPECT_EQ(container.Overlay(), nullptr);
    container.SetError("capture_failed");
    container.show();
    for (QSize size : {QSize(1000, 800), QSize(300, 600), QSize(454, 240), QSize(260, 150)}) {
        container.resize(size);
        ASSERT_TRUE(kstest::ProcessEventsUntil([&] {
            return container.size() == size &&
                   container.Overlay()->width() == std::min(size.width() - 40, 414);
        })) << size.width();
        const QRect r = container.Overlay()->geometry();
        const int w = std::min(size.width() - 40, 414);
        EXPECT_GE(r.height(), 229);
        EXPECT_EQ(r.x(), (size.width() - w) / 2);
        EXPECT_EQ(r.y(), (size.height() - r.height()) / 2);
    }
    container.SetErrorVisible(false);
    EXPECT_TRUE(container.Overlay()->isHidden());
}

}  // namespace
