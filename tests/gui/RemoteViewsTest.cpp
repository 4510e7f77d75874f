// Remote views in the main window: monitor reports and connect results, the toolbar's menus and
// viewer settings, and the node selector. Plain widgets stand in for the engine's views, except
// where a real viewer window is handed over by a listener call.
#include <gtest/gtest.h>

#include <json/json.h>

#include <QAction>
#include <QLabel>
#include <QLayout>
#include <QMenu>
#include <QPushButton>
#include <QStackedWidget>
#include <QWidgetAction>

#include <atomic>
#include <memory>
#include <thread>

#include "desktop/ScreenCapture.h"
#include "gui/NodeSelector.h"
#include "hubmodule/Nodes.h"
#include "rdc/RDCWindow.h"
#include "tests/gui/GuiTestEnv.h"
#include "tests/gui/NodeTable.h"
#include "tests/gui/WindowFixture.h"
#include "tests/support/Eventually.h"
#include "tests/support/LogCapture.h"
#include "tests/support/Threads.h"

namespace {

using kstest::FakeView;
using orvandel::gui::chat::CStatePage;

const uint32_t kUnchanged = WindowCalls::kUnchanged;

// The texts a state page shows, in the order of its labels.
QStringList PageTexts(QWidget* page) {
    QStringList texts;
    for (QLabel* label : page->findChildren<QLabel*>())
        if (!label->text().isEmpty())
            texts << label->text();
    return texts;
}

QStringList StateTexts(int state) {
    CStatePage page;
    page.SetState(state);
    return PageTexts(&page);
}

QStringList ErrorTexts(const std::string& code) {
    CStatePage page;
    page.SetError(code);
    return PageTexts(&page);
}

// One set_options call, every value as given.
struct OptionsCall {
    std::string gid;
    uint32_t fps, encoding, quality, effects, resolution;
    bool hasMonitors;
    std::set<uint32_t> monitors;
};

class RemoteViewsTest : public ::testing::Test {
protected:
    void SetUp() override {
        nodes.nodes["21"] = {"501", "Front desk", "Windows 11"};
        nodes.nodes["22"] = {"501", "Lab", "Ubuntu 24.04"};
        nodes.nodes["23"] = {"502", "Other client's", "macOS"};
    }
    void TearDown() override {
        window.reset();
        Nodes::instance().clear();
    }

    WindowCalls Calls() {
        WindowCalls c = recorder.Calls();
        c.set_options = [this](const std::string& gid, uint32_t fps, uint32_t encoding, uint32_t quality,
                               uint32_t effects, uint32_t resolution, const std::set<uint32_t>* monitors) {
            options.push_back({gid, fps, encoding, quality, effects, resolution, monitors != nullptr,
                               monitors ? *monitors : std::set<uint32_t>{}});
            return 1;
        };
        c.node_info = [this](const std::string& nid, std::string& user, std::string& name, std::string& sys) {
            return nodes.GetNodeInfo(nid, user, name, sys);
        };
        c.node_display = [this](const std::string& nid, int& index, std::string& name, int& w, int& h) {
            return nodes.GetNodeDisplay(nid, index, name, w, h);
        };
        c.has_connection = [this](const std::string& nid, std::set<std::string>*,
                                  std::set<std::string>* kinds) {
            auto it = channels.find(nid);
            if (it == channels.end())
                return false;
            if (kinds)
                *kinds = it->second;
            return true;
        };
        c.has_func = [](const std::string& nid, const std::string& name) {
            return Nodes::instance().has_func(nid, name);
        };
        c.subscribe_views = [this](WindowCalls::MonitorListener listener) {
            monitorListener = std::move(listener);
            return uint64_t(5);
        };
        c.unsubscribe_views = [this](uint64_t id) { unsubscribed.push_back(id); };
        c.subscribe_results = [this](WindowCalls::ResultListener listener) {
            resultListener = std::move(listener);
            return uint64_t(6);
        };
        c.unsubscribe = [this](uint64_t id) { unsubscribed.push_back(id); };
        return c;
    }

    MainWindow* Make(const std::string& client = "501") {
        window.reset(new MainWindow(Calls(), nullptr));
        probe.reset(new MainWindowProbe(window.get()));
        probe->setClient(client);
        recorder.info.SetStatus(client, "ready");
        return window.get();
    }

    std::shared_ptr<FakeView> View(bool frame = true) {
        auto view = std::make_shared<FakeView>();
        view->frame = frame;
        return view;
    }

    // A monitor report with a view (code 0 unless given).
    void Report(const std::string& node, uint32_t monitor, int32_t index, std::shared_ptr<RemoteView> view,
                unsigned code = 0, const std::string& client = "501") {
        window->OnRemoteView(client, node, monitor, index, 1920, 1080, "Monitor " + std::to_string(monitor),
                             std::move(view), code);
    }
    void Gone(const std::string& node, uint32_t monitor, const std::string& client = "501") {
        window->OnRemoteView(client, node, monitor, 0, 0, 0, "", nullptr, 0);
    }

    const ViewRecord* Record(const std::string& node, uint32_t monitor) {
        auto n = probe->views().find(node);
        if (n == probe->views().end())
            return nullptr;
        auto m = n->second.find(monitor);
        return m == n->second.end() ? nullptr : &m->second;
    }
    // The views laid out in the remote-content widget, in order.
    std::vector<QWidget*> ShownViews() {
        std::vector<QWidget*> out;
        for (CRemoteDesktopWidget* container : probe->containers())
            out.push_back(container->View());
        return out;
    }

    QPushButton* Dropdown() { return qobject_cast<QPushButton*>(probe->monitorArea()->widget(0)); }
    QWidget* ButtonRow() { return probe->monitorArea()->widget(1); }
    // The toolbar button whose menu is the settings menu.
    QPushButton* SettingsButton() {
        for (QPushButton* button : probe->toolbar()->findChildren<QPushButton*>())
            if (button->menu() && !button->menu()->actions().isEmpty() &&
                button->menu()->actions().first()->text() == "Original Size")
                return button;
        return nullptr;
    }
    QPushButton* LayoutButton() {
        for (QPushButton* button : probe->toolbar()->findChildren<QPushButton*>())
            if (button->styleSheet().contains("_dropdown_") && button != Dropdown())
                return button;
        return nullptr;
    }
    // Texts and check marks of a monitor or arrangement menu.
    static std::vector<std::pair<QString, bool>> Entries(QMenu* menu) {
        std::vector<std::pair<QString, bool>> out;
        for (QAction* action : menu->actions()) {
            auto* entry = qobject_cast<QWidgetAction*>(action);
            QWidget* row = entry ? entry->defaultWidget() : nullptr;
            if (!row)
                continue;
            out.emplace_back(row->findChild<QLabel*>("Picture")->text(),
                             !row->findChild<QLabel*>("CheckMark")->isHidden());
        }
        return out;
    }
    CSelectorMenuButton* Selector() {
        QLayout* layout = probe->nodeSelector()->layout();
        return layout && layout->count() ? qobject_cast<CSelectorMenuButton*>(layout->itemAt(0)->widget())
                                         : nullptr;
    }

    kstest::WindowSettingsReset reset;
    kstest::NodeTable nodes;
    kstest::CallRecorder recorder;
    std::vector<OptionsCall> options;
    std::map<std::string, std::set<std::string>> channels;
    WindowCalls::MonitorListener monitorListener;
    WindowCalls::ResultListener resultListener;
    std::vector<uint64_t> unsubscribed;
    std::unique_ptr<MainWindow> window;
    std::unique_ptr<MainWindowProbe> probe;
};

TEST_F(RemoteViewsTest, FirstViewSelectsItsNodeAndShowsIt) {
    Make();
    window->SetScalingMode(1);
    auto view = View();
    Report("21", 7, 0, view);

    EXPECT_EQ(probe->selectedClient(), "501");
    EXPECT_EQ(window->SelectedNodeId(), "21");
    EXPECT_EQ(probe->selectedMonitors(), std::set<uint32_t>{7});
    EXPECT_EQ(ShownViews(), std::vector<QWidget*>{view->Widget()});
    EXPECT_FALSE(view->Widget()->isHidden());
    EXPECT_EQ(view->scale, 1);  // the window's scaling mode reaches a new view

    const ViewRecord* record = Record("21", 7);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->Id, 7u);
    EXPECT_EQ(record->Width, 1920);
    EXPECT_EQ(record->Height, 1080);
    EXPECT_EQ(record->Name, "Monitor 7");
    EXPECT_TRUE(record->FrameSeen);
    EXPECT_EQ(record->Error, "");

    // A later report without size or name keeps what is known.
    window->OnRemoteView("501", "21", 7, 5, 0, -1, "", view, 0);
    EXPECT_EQ(Record("21", 7)->Width, 1920);
    EXPECT_EQ(Record("21", 7)->Height, 1080);
    EXPECT_EQ(Record("21", 7)->Name, "Monitor 7");
    EXPECT_EQ(Record("21", 7)->Index, 0);  // taken when the record was made
    // The window is not on the screen and the state page is in front: the view stays chosen.
    recorder.info.SetStatus("501", "away");
    window->UpdatePages();
    Report("21", 7, 0, view);
    EXPECT_EQ(probe->selectedMonitors(), std::set<uint32_t>{7});
    EXPECT_EQ(ShownViews(), std::vector<QWidget*>{view->Widget()});
}

TEST_F(RemoteViewsTest, SecondMonitorInSingleViewIsAdoptedHiddenAndShownWhenChosen) {
    Make();
    auto first = View(), second = View();
    Report("21", 7, 0, first);
    Report("21", 8, 1, second);

    EXPECT_EQ(probe->selectedMonitors(), std::set<uint32_t>{7});
    EXPECT_EQ(ShownViews(), std::vector<QWidget*>{first->Widget()});
    EXPECT_TRUE(second->Widget()->isHidden());
    EXPECT_EQ(second->Widget()->parentWidget(), probe->rcWidget());

    // Chosen in the toolbar's monitor menu: shown instead of the first.
    const auto entries = Entries(Dropdown()->menu());
    ASSERT_EQ(entries.size(), 2u);
    Dropdown()->menu()->actions().at(1)->trigger();
    ASSERT_TRUE(
        kstest::ProcessEventsUntil([&] { return ShownViews() == std::vector<QWidget*>{second->Widget()}; }));
    EXPECT_EQ(probe->selectedMonitors(), std::set<uint32_t>{8});
    EXPECT_TRUE(first->Widget()->isHidden());
}

TEST_F(RemoteViewsTest, ViewCodesSetAndClearTheMonitorsError) {
    Make();
    auto view = View();
    // A failure of a monitor that was never shown is dropped.
    Report("21", 7, 0, view, 110);
    EXPECT_EQ(Record("21", 7), nullptr);
    EXPECT_EQ(window->SelectedNodeId(), "");

    Report("21", 7, 0, view);
    const std::pair<unsigned, std::string> cases[] = {
        {110, "capture_timeout"},
        {0, ""},
        {1, "capture_failed"},
        {22, "capture_failed"},
        {95, "hub/connect_error"},
        {107, "hub/connect_error"},
        {0, ""},
    };
    for (const auto& c : cases) {
        Report("21", 7, 0, view, c.first);
        ASSERT_NE(Record("21", 7), nullptr);
        EXPECT_EQ(Record("21", 7)->Error, c.second) << c.first;
    }

    // A failed view with frames carries the error over the picture; one without frames gets the
    // error page in its place.
    view->failure = 110;
    Report("21", 7, 0, view, 110);
    ASSERT_EQ(probe->containers().size(), 1u);
    ASSERT_NE(probe->containers()[0]->Overlay(), nullptr);
    EXPECT_EQ(PageTexts(probe->containers()[0]->Overlay()), ErrorTexts("capture_timeout"));
    view->frame = false;
    view->failure = 0;
    Report("21", 7, 0, view, 110);
    EXPECT_TRUE(probe->containers().empty());
    ASSERT_EQ(probe->laidOut().size(), 1u);
    EXPECT_EQ(PageTexts(probe->laidOut()[0]), ErrorTexts("capture_timeout"));
}

// The connection of a shown view ends and the console asks for the node again: the view says
// that it waits to reconnect rather than that the connection failed, until the node's result.
TEST_F(RemoteViewsTest, ViewWhoseConnectionEndedSaysItWaitsToReconnectWhileTheNodeIsAskedAgain) {
    Make();
    auto view = View();
    Report("21", 7, 0, view);
    view->failure = 107;
    Report("21", 7, 0, view, 107);
    const auto overlay = [&] {
        return probe->containers().size() == 1 && probe->containers()[0]->Overlay()
                   ? PageTexts(probe->containers()[0]->Overlay())
                   : QStringList();
    };
    EXPECT_EQ(overlay(), ErrorTexts("hub/connect_error"));
    const QStringList waiting = ErrorTexts("capture_timeout");
    ASSERT_FALSE(waiting.isEmpty());
    EXPECT_TRUE(waiting[0].startsWith("Waiting to reconnect"));
    const std::pair<const char*, bool> results[] = {
        {"disconnected", false},      {"pending", true}, {"ack", true}, {"pending", true},
        {"hub/connect_error", false},
    };
    for (const auto& r : results) {
        SCOPED_TRACE(r.first);
        window->OnConnectResult(r.first, r.first == std::string("ack") ? "g2" : "", "501", "21");
        EXPECT_EQ(overlay(), r.second ? waiting : ErrorTexts("hub/connect_error"));
    }
}

TEST_F(RemoteViewsTest, ViewerStartFirstPictureAndMissingPictureAreLogged) {
    Make();
    kstest::LogCapture log;
    auto view = View(false);
    Report("21", 7, 0, view);
    EXPECT_EQ(log.Count("Remote view of node 21, monitor 7 (1920x1080) started"), 1u) << log.All();
    EXPECT_EQ(log.Count("first picture"), 0u);

    // The engine reports the view again once it paints: the first picture, once.
    view->frame = true;
    Report("21", 7, 0, view);
    Report("21", 7, 0, view);
    EXPECT_EQ(log.Count("Remote view of node 21, monitor 7 shows its first picture"), 1u) << log.All();

    // No picture for a while, said once; pictures again, and the next stop said again.
    Report("21", 7, 0, view, 110);
    Report("21", 7, 0, view, 110);
    EXPECT_EQ(log.Count("Remote view of node 21, monitor 7 gets no picture (capture_timeout, code 110)"), 1u)
        << log.All();
    Report("21", 7, 0, view);
    Report("21", 7, 0, view, 110);
    EXPECT_EQ(log.Count("gets no picture"), 2u) << log.All();
    EXPECT_EQ(log.Count(") started"), 1u) << log.All();
    // These are what a session does, not errors.
    EXPECT_FALSE(log.Contains("Remote view", 1));
    EXPECT_FALSE(log.Contains("Remote view", 2));
}

TEST_F(RemoteViewsTest, LastViewOfTheSelectedNodeGoingAwaySelectsAnotherNode) {
    Make();
    probe->setArrangeMode(MainWindow::kSplitHorz);
    auto a = View(), b = View(), c = View(), other = View();
    Report("21", 7, 0, a);
    Report("22", 3, 0, b);
    Report("22", 4, 1, c);
    Report("23", 1, 0, other, 0, "502");  // a node of another client, whose owner the session knows
    ASSERT_EQ(window->SelectedNodeId(), "21");
    EXPECT_TRUE(b->Widget()->isHidden());

    QWidget* gone = a->Widget();
    Gone("21", 7);
    EXPECT_EQ(Record("21", 7), nullptr);
    EXPECT_EQ(gone->parentWidget(), nullptr);  // detached from the window
    EXPECT_TRUE(gone->isHidden());
    EXPECT_EQ(window->SelectedNodeId(), "22");
    EXPECT_EQ(probe->selectedClient(), "501");
    EXPECT_EQ(probe->selectedMonitors(), (std::set<uint32_t>{3, 4}));
    EXPECT_EQ(ShownViews(), (std::vector<QWidget*>{b->Widget(), c->Widget()}));

    // While other monitors of the node stay selected, only the pages change.
    Gone("22", 3);
    EXPECT_EQ(window->SelectedNodeId(), "22");
    EXPECT_EQ(probe->selectedMonitors(), std::set<uint32_t>{4});
    EXPECT_EQ(ShownViews(), std::vector<QWidget*>{c->Widget()});
}

TEST_F(RemoteViewsTest, ViewTheEngineDeletesIsDroppedAndNeverTouched) {
    Make();
    probe->setArrangeMode(MainWindow::kSplitHorz);
    auto a = View(), b = View();
    Report("21", 7, 0, a);
    Report("21", 8, 1, b);
    ASSERT_EQ(ShownViews().size(), 1u);
    window->SelectMonitor("501", "21", 8);
    window->UpdatePages();
    ASSERT_EQ(ShownViews().size(), 2u);

    delete b->Widget();  // the engine deletes its window without a report
    ASSERT_TRUE(kstest::ProcessEventsUntil([&] { return Record("21", 8) == nullptr; }));
    EXPECT_EQ(probe->selectedMonitors(), std::set<uint32_t>{7});
    EXPECT_EQ(ShownViews(), std::vector<QWidget*>{a->Widget()});
    // Settings that reach every view and later pages pass the deleted one by.
    window->SetScalingMode(0);
    window->UpdatePages();
    EXPECT_EQ(a->scale, 0);
}

TEST_F(RemoteViewsTest, ListenersRegisteredAtStartAndRemovedByTheClose) {
    Make();
    ASSERT_TRUE(monitorListener);
    ASSERT_TRUE(resultListener);
    window->close();
    EXPECT_EQ(unsubscribed, (std::vector<uint64_t>{5, 6}));
    window.reset();
    EXPECT_EQ(unsubscribed.size(), 2u);  // not twice
}

// The engine's viewer window, handed over by the listener from a worker thread while the GUI
// thread is busy: the call returns once the window has adopted it.
TEST_F(RemoteViewsTest, ListenerCallFromAWorkerReturnsOnlyAfterAdoption) {
    Make();
    ASSERT_TRUE(monitorListener);
    auto* viewer = new RDCWindow(640, 480, nullptr, nullptr);
    viewer->SetReceiving(true);

    std::atomic<bool> returned{false};
    std::atomic<bool> adoptedAtReturn{false};
    std::atomic<long> workerId{0};
    std::thread worker([&] {
        workerId = kstest::ThreadId();
        TQ::Screen_Capture::Monitor monitor;
        monitor.Id = 4;
        monitor.Index = 0;
        monitor.Width = 640;
        monitor.Height = 480;
        monitorListener("21", "g1", monitor, viewer, 0);
        adoptedAtReturn = Record("21", 4) != nullptr;
        returned = true;
    });
    // The GUI thread is busy: the worker waits meanwhile.
    EXPECT_TRUE(
        kstest::Eventually([&] { return returned || kstest::ThreadWaitsIn(workerId, kstest::LockWaits()); }));
    EXPECT_FALSE(returned.load());
    EXPECT_TRUE(kstest::ProcessEventsUntil([&] { return returned.load(); }));
    worker.join();

    EXPECT_TRUE(adoptedAtReturn.load());
    EXPECT_EQ(window->SelectedNodeId(), "21");
    EXPECT_EQ(probe->selectedClient(), "501");  // the node's owner as the session knows it
    ASSERT_EQ(ShownViews(), std::vector<QWidget*>{viewer});
    EXPECT_EQ(viewer->ScaleMode(), 3);

    // Unknown to the session: the window's own client.
    window->SetScalingMode(2);
    auto* unknown = new RDCWindow(640, 480, nullptr, nullptr);
    std::thread again([&] { monitorListener("29", "g2", TQ::Screen_Capture::Monitor(), unknown, 0); });
    EXPECT_TRUE(kstest::ProcessEventsUntil([&] { return probe->views().count("29") > 0; }));
    again.join();
    EXPECT_EQ(viewer->ScaleMode(), 2);
    EXPECT_EQ(unknown->ScaleMode(), 2);
    EXPECT_EQ(unknown->parentWidget(), probe->rcWidget());

    // The engine deletes its windows: the records go.
    delete viewer;
    delete unknown;
    EXPECT_TRUE(kstest::ProcessEventsUntil([&] { return Record("21", 4) == nullptr; }));
}

TEST_F(RemoteViewsTest, ConnectResults) {
    struct Case {
        const char* name;
        std::string code, gid;
        QuickSessionState quick;
        bool away, denied, knownGroup, failedView;
        QStringList page;  // expected page texts; empty: the page keeps its earlier state (2)
        std::map<std::string, std::string> groups;
        bool optionsSent;
        std::string recordError;
    };
    const auto None = QuickSessionState::None;
    const auto Connected = QuickSessionState::ClientConnected;
    const std::map<std::string, std::string> noGroups, g1{{"g1", "21"}}, empty{{"", "21"}};
    const std::map<std::string, std::string> known{{"g0", "21"}};
    const Case cases[] = {
        {"pending", "pending", "", None, false, false, false, false, StateTexts(2), noGroups, false, ""},
        {"ok", "ok", "g1", None, false, false, false, false, StateTexts(3), g1, true, ""},
        {"zero", "0", "g1", None, false, false, false, false, StateTexts(3), g1, true, ""},
        {"ack", "ack", "g1", None, false, false, false, false, StateTexts(2), g1, false, ""},
        {"disconnected", "disconnected", "", None, false, false, false, false, StateTexts(4), empty, false,
         ""},
        {"disconnected, away", "disconnected", "g1", None, true, false, false, false, {}, g1, false, ""},
        {"exists, known", "hub/already_exists", "g9", None, false, false, true, false, StateTexts(3), known,
         false, ""},
        {"exists, unknown", "hub/already_exists", "g9", None, false, false, false, true,
         ErrorTexts("hub/already_exists"), noGroups, false, "hub/already_exists"},
        {"denied, quick", "hub/permission_denied", "", Connected, false, false, false, false, StateTexts(8),
         noGroups, false, ""},
        {"denied, quick, refused",
         "hub/permission_denied",
         "",
         Connected,
         false,
         true,
         false,
         false,
         {},
         noGroups,
         false,
         ""},
        {"denied", "hub/permission_denied", "", None, false, false, false, true,
         ErrorTexts("hub/permission_denied"), noGroups, false, "hub/permission_denied"},
        {"offline", "hub/node_offline", "", None, false, false, false, true, ErrorTexts("hub/node_offline"),
         noGroups, false, "hub/node_offline"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        orvandel::gui::chat::SessionFlags::Instance().SetQuick(c.denied);
        options.clear();
        Make();
        recorder.info.Reset();
        recorder.info.SetStatus("501", c.away ? "away" : "ready");
        if (c.denied)
            recorder.info.AddMessage(
                "501", kstest::ChatJson("ra_denied", "m1", "501", "501", R"({"req":"r1","nid":"21"})"));
        auto healthy = View(), failed = View();
        failed->failure = c.failedView ? 110 : 0;
        Report("21", 7, 0, healthy);
        Report("21", 8, 1, failed);
        if (c.knownGroup)
            probe->groups()["g0"] = "21";
        window->OnConnectResult("pending", "", "501", "21");  // the page's earlier state
        probe->setQuickState(c.quick);
        options.clear();

        window->OnConnectResult(c.code, c.gid, "501", "21");
        ASSERT_TRUE(probe->nodePages()["21"]);
        EXPECT_EQ(PageTexts(probe->nodePages()["21"]), c.page.isEmpty() ? StateTexts(2) : c.page);
        EXPECT_EQ(probe->groups(), c.groups);
        EXPECT_EQ(Record("21", 7)->Error, "");
        EXPECT_EQ(Record("21", 8)->Error, c.recordError);
        if (c.optionsSent) {
            // Frame rate (mode 2: 30), effects, resolution, then the watched monitors.
            ASSERT_EQ(options.size(), 4u);
            const OptionsCall& fps = options[0];
            EXPECT_EQ(std::make_tuple(fps.gid, fps.fps, fps.encoding, fps.quality, fps.effects,
                                      fps.resolution, fps.hasMonitors),
                      std::make_tuple(std::string("g1"), 30u, kUnchanged, kUnchanged, kUnchanged, kUnchanged,
                                      false));
            EXPECT_EQ(std::make_tuple(options[1].fps, options[1].effects, options[1].resolution,
                                      options[1].hasMonitors),
                      std::make_tuple(kUnchanged, 0u, kUnchanged, false));
            EXPECT_EQ(std::make_tuple(options[2].fps, options[2].effects, options[2].resolution,
                                      options[2].hasMonitors),
                      std::make_tuple(kUnchanged, kUnchanged, 0u, false));
            EXPECT_EQ(std::make_tuple(options[3].gid, options[3].fps, options[3].effects,
                                      options[3].resolution, options[3].hasMonitors, options[3].monitors),
                      std::make_tuple(std::string("g1"), kUnchanged, kUnchanged, kUnchanged, true,
                                      std::set<uint32_t>{7}));
        } else {
            EXPECT_TRUE(options.empty());
        }
    }
    orvandel::gui::chat::SessionFlags::Instance().SetQuick(false);
}

TEST_F(RemoteViewsTest, ConnectResultReselectsForTheSessionsClientOnly) {
    Make("501");
    Report("21", 7, 0, View());
    Report("23", 1, 0, View(), 0, "502");
    Report("24", 2, 0, View(), 0, "503");

    // Another client that is not the session's: the selection stays.
    window->OnConnectResult("ok", "g3", "503", "24");
    EXPECT_EQ(window->SelectedNodeId(), "21");
    // The selected client's other node: the selection stays too.
    window->OnConnectResult("ok", "g2", "501", "22");
    EXPECT_EQ(window->SelectedNodeId(), "21");

    // While another client is shown, a result for the session's client takes the view back.
    window->SelectMonitor("502", "23", MainWindow::kAllMonitors);
    window->OnConnectResult("pending", "", "501", "21");
    EXPECT_EQ(probe->selectedClient(), "501");
    EXPECT_EQ(window->SelectedNodeId(), "21");
    EXPECT_EQ(probe->selectedMonitors(), std::set<uint32_t>{7});

    // Nothing selected: the result selects its node.
    Make("501");
    window->OnConnectResult("pending", "", "502", "23");
    EXPECT_EQ(probe->selectedClient(), "502");
    EXPECT_EQ(window->SelectedNodeId(), "23");
}

TEST_F(RemoteViewsTest, MonitorMenuAndButtonsFollowTheMonitorsPositions) {
    Make();
    probe->setArrangeMode(MainWindow::kSplitHorz);
    // Ids and positions in different orders: listed by position, numbered from 1.
    Report("21", 10, 2, View());
    Report("21", 11, 0, View());
    Report("21", 12, 1, View());

    // One selected monitor: its number on the one-monitor picture.
    EXPECT_EQ(probe->selectedMonitors(), std::set<uint32_t>{10});
    EXPECT_EQ(Dropdown()->text(), "3");
    EXPECT_TRUE(Dropdown()->styleSheet().contains("btn_monitor_dropdown_unchecked"));
    using Entry = std::pair<QString, bool>;
    EXPECT_EQ(Entries(Dropdown()->menu()), (std::vector<Entry>{{"1", false}, {"2", false}, {"3", true}}));
    std::vector<QString> row;
    for (QPushButton* button : ButtonRow()->findChildren<QPushButton*>(QString(), Qt::FindDirectChildrenOnly))
        if (!button->isHidden())
            row.push_back(button->text() + (button->styleSheet().contains("btn_monitor_checked") ? "*" : ""));
    EXPECT_EQ(row, (std::vector<QString>{"1", "2", "3*"}));

    // A button of the row chooses its monitor; two selected: the plural pictures, no number.
    QPushButton* first = nullptr;
    for (QPushButton* button : ButtonRow()->findChildren<QPushButton*>(QString(), Qt::FindDirectChildrenOnly))
        if (!button->isHidden() && button->text() == "1")
            first = button;
    ASSERT_NE(first, nullptr);
    first->click();
    ASSERT_TRUE(kstest::ProcessEventsUntil(
        [&] { return Dropdown()->styleSheet().contains("btn_monitors_dropdown_unchecked"); }));
    EXPECT_EQ(probe->selectedMonitors(), (std::set<uint32_t>{10, 11}));
    EXPECT_EQ(Dropdown()->text(), "");
    EXPECT_TRUE(Dropdown()->styleSheet().contains("btn_monitors_dropdown_unchecked"));
    EXPECT_EQ(Entries(Dropdown()->menu()), (std::vector<Entry>{{"1", true}, {"2", false}, {"3", true}}));

    // The arrangement menu: single, side by side, stacked; the current one checked.
    EXPECT_EQ(Entries(LayoutButton()->menu()), (std::vector<Entry>{{"", false}, {"", true}, {"", false}}));
    EXPECT_TRUE(LayoutButton()->styleSheet().contains("btn_split_horz_dropdown_unchecked"));
    LayoutButton()->menu()->actions().at(2)->trigger();
    EXPECT_EQ(probe->arrangeMode(), MainWindow::kSplitVert);
    EXPECT_EQ(Entries(LayoutButton()->menu()), (std::vector<Entry>{{"", false}, {"", false}, {"", true}}));
    EXPECT_TRUE(LayoutButton()->styleSheet().contains("btn_split_vert_dropdown_unchecked"));
    LayoutButton()->menu()->actions().at(0)->trigger();
    EXPECT_EQ(probe->arrangeMode(), MainWindow::kSingleView);
    EXPECT_TRUE(LayoutButton()->styleSheet().contains("btn_single_view_dropdown_unchecked"));

    // No node selected: empty menu, empty row, no number.
    window->SelectMonitor("", "", MainWindow::kAllMonitors);
    window->UpdatePages();
    EXPECT_TRUE(Dropdown()->menu()->actions().isEmpty());
    EXPECT_EQ(Dropdown()->text(), "");
    EXPECT_TRUE(ButtonRow()->layout()->isEmpty());
}

// The panes a picture draws: the regions of unpainted pixels (by 4-neighbourhood) inside the
// bounding box of its painted ones, ink being pixels whose alpha and brightness differ from the
// box's corner. Each pane as its bounding rectangle; small gaps of anti-aliasing are left out.
std::vector<QRect> Panes(const QImage& picture, const QRect& area) {
    const QImage image = picture.convertToFormat(QImage::Format_ARGB32);
    const QRgb ground = image.pixel(area.topLeft());
    auto ink = [&](int x, int y) {
        const QRgb c = image.pixel(x, y);
        return std::abs(qAlpha(c) - qAlpha(ground)) > 96 || std::abs(qGray(c) - qGray(ground)) > 96;
    };
    QRect box;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            if (ink(x, y))
                box |= QRect(x, y, 1, 1);
    std::vector<QRect> panes;
    std::vector<char> seen(static_cast<size_t>(image.width() * image.height()), 0);
    for (int y = box.top(); y <= box.bottom(); ++y) {
        for (int x = box.left(); x <= box.right(); ++x) {
            if (seen[static_cast<size_t>(y * image.width() + x)] || ink(x, y))
                continue;
            QRect pane;
            bool open = false;  // reaches the box's edge: outside the frame
            std::vector<QPoint> todo{{x, y}};
            seen[static_cast<size_t>(y * image.width() + x)] = 1;
            while (!todo.empty()) {
                const QPoint p = todo.back();
                todo.pop_back();
                pane |= QRect(p, QSize(1, 1));
                for (const QPoint& d : {QPoint(1, 0), QPoint(-1, 0), QPoint(0, 1), QPoint(0, -1)}) {
                    const QPoint n = p + d;
                    if (!box.contains(n)) {
                        open = true;
                        continue;
                    }
                    char& mark = seen[static_cast<size_t>(n.y() * image.width() + n.x())];
                    if (!mark && !ink(n.x(), n.y())) {
                        mark = 1;
                        todo.push_back(n);
                    }
                }
            }
            if (!open && pane.width() * pane.height() >= box.width() * box.height() / 10)
                panes.push_back(pane);
        }
    }
    std::sort(panes.begin(), panes.end(), [](const QRect& a, const QRect& b) {
        return a.top() != b.top() ? a.top() < b.top() : a.left() < b.left();
    });
    return panes;
}

// How rectangles lie to one another: 0 one only, 1 side by side, 2 stacked, -1 neither.
int Arrangement(const std::vector<QRect>& rects) {
    if (rects.size() == 1)
        return 0;
    if (rects.size() != 2)
        return -1;
    const QRect &a = rects[0], &b = rects[1];
    if (a.right() < b.left() && a.top() < b.bottom() && b.top() < a.bottom())
        return 1;
    if (a.bottom() < b.top() && a.left() < b.right() && b.left() < a.right())
        return 2;
    return -1;
}

// The picture behind a style sheet's background-image url.
QImage StyledPicture(const QString& style) {
    const int at = style.indexOf("background-image: url(");
    if (at < 0)
        return QImage();
    const int begin = style.indexOf('(', at) + 1;
    QString path = style.mid(begin, style.indexOf(')', begin) - begin);
    path.remove('"');
    return QImage(path);
}

TEST_F(RemoteViewsTest, ArrangementPicturesShowTheLayoutTheirEntryGives) {
    Make();
    Report("21", 10, 0, View());
    Report("21", 11, 1, View());
    window->resize(1200, 800);
    const int entries = LayoutButton()->menu()->actions().size();
    ASSERT_EQ(entries, 3);
    for (int i = 0; i < entries; ++i) {
        SCOPED_TRACE("entry " + std::to_string(i));
        // The entry's picture, taken before it is chosen.
        QWidget* row = qobject_cast<QWidgetAction*>(LayoutButton()->menu()->actions().at(i))->defaultWidget();
        const QImage picture = StyledPicture(row->findChild<QLabel*>("Picture")->styleSheet());
        ASSERT_FALSE(picture.isNull());
        LayoutButton()->menu()->actions().at(i)->trigger();
        if (probe->selectedMonitors().size() < 2)
            window->SelectMonitor("501", "21", MainWindow::kAllMonitors);
        window->UpdatePages();

        // What the entry gives: the views' places in the remote area.
        std::vector<QRect> views;
        for (QWidget* view : ShownViews()) {
            probe->rcWidget()->layout()->activate();
            views.push_back(QRect(view->mapTo(probe->rcWidget(), QPoint(0, 0)), view->size()));
        }
        const int given = Arrangement(views);
        ASSERT_NE(given, -1) << views.size() << " views";
        EXPECT_EQ(Arrangement(Panes(picture, picture.rect())), given);

        // The view-layout button shows the same picture left of its arrow: the glyph is white
        // on the button's ground, the arrow keeps to the right third.
        const QImage button = StyledPicture(LayoutButton()->styleSheet());
        ASSERT_EQ(button.size(), QSize(52, 32));
        EXPECT_EQ(Arrangement(Panes(button, QRect(6, 4, 29, 24))), given);
    }
}

TEST_F(RemoteViewsTest, CtrlAltDelEntryNeedsAMonitorAndBothCapabilities) {
    struct Case {
        Json::Value funcs;
        bool monitor;
        bool offered;
    };
    Json::Value both(Json::arrayValue), win(Json::arrayValue), root(Json::arrayValue);
    both.append("win");
    both.append("root");
    win.append("win");
    root.append("root");
    const Case cases[] = {{both, true, true}, {both, false, false}, {win, true, false}, {root, true, false}};
    for (const auto& c : cases) {
        Nodes::instance().clear();
        Json::Value record(Json::objectValue);
        record["st"] = "on";
        record["func"] = c.funcs;
        Nodes::instance().update("21", record);  // as the hub reports the node
        Make();
        if (c.monitor)
            Report("21", 7, 0, View());
        else
            window->SelectMonitor("501", "21", MainWindow::kAllMonitors);
        window->UpdatePages();
        QStringList texts;
        for (QAction* action : SettingsButton()->menu()->actions())
            texts << (action->isSeparator() ? "-" : action->text());
        QStringList expected{"Original Size",
                             "Fit Screen Width",
                             "Fit Screen Height",
                             "Optimal Fit",
                             "-",
                             "Prioritize High Quality",
                             "Medium Quality && Connection",
                             "Prioritize Fast Connection",
                             "-",
                             "Disable Visual Effects"};
        if (c.offered)
            expected << "-"
                     << "Send CTRL+ALT+DEL";
        EXPECT_EQ(texts, expected) << c.funcs.toStyledString();
    }
}

TEST_F(RemoteViewsTest, ViewerSettingsAreAppliedSentStoredAndRestored) {
    Make();
    auto a = View(), b = View();
    Report("21", 7, 0, a);
    Report("22", 3, 0, b);
    const auto checked = [&] {
        QStringList out;
        for (QAction* action : SettingsButton()->menu()->actions())
            if (action->isChecked())
                out << action->text();
        return out;
    };
    EXPECT_EQ(checked(), (QStringList{"Optimal Fit", "Prioritize High Quality"}));

    // Scaling reaches every view, also of nodes not shown; choosing it again applies it again.
    SettingsButton()->menu()->actions().at(1)->trigger();
    EXPECT_EQ(a->scale, 1);
    EXPECT_EQ(b->scale, 1);
    a->scale = 9;
    SettingsButton()->menu()->actions().at(1)->trigger();
    EXPECT_EQ(a->scale, 1);

    // A frame rate chosen without a session is only stored; the next session starts with it.
    options.clear();
    SettingsButton()->menu()->actions().at(7)->trigger();  // fast connection
    EXPECT_TRUE(options.empty());
    window->OnConnectResult("ok", "g1", "501", "21");
    ASSERT_FALSE(options.empty());
    EXPECT_EQ(options[0].gid, "g1");
    EXPECT_EQ(options[0].fps, 5u);

    // With a session, changes go to every group at once.
    window->OnConnectResult("ok", "g2", "501", "22");
    options.clear();
    SettingsButton()->menu()->actions().at(6)->trigger();  // medium
    ASSERT_EQ(options.size(), 2u);
    EXPECT_EQ(std::make_pair(options[0].gid, options[0].fps), std::make_pair(std::string("g1"), 10u));
    EXPECT_EQ(std::make_pair(options[1].gid, options[1].fps), std::make_pair(std::string("g2"), 10u));
    options.clear();
    SettingsButton()->menu()->actions().at(9)->trigger();  // effects off
    ASSERT_EQ(options.size(), 2u);
    EXPECT_EQ(options[0].effects, 1u);
    EXPECT_EQ(options[0].fps, kUnchanged);
    EXPECT_FALSE(options[0].hasMonitors);
    EXPECT_EQ(checked(),
              (QStringList{"Fit Screen Width", "Medium Quality && Connection", "Disable Visual Effects"}));

    // A stored frame-rate mode outside 0 to 2 checks nothing and sends nothing.
    window.reset();
    MainWindow::OpenSettings()->setValue("FrameRateMode", 5);
    Make();
    Report("21", 7, 0, View());
    EXPECT_EQ(checked(), (QStringList{"Fit Screen Width", "Disable Visual Effects"}));
    options.clear();
    window->OnConnectResult("ok", "g1", "501", "21");
    for (const auto& call : options)
        EXPECT_EQ(call.fps, kUnchanged);

    // After a restart the menu shows the last choices, and a new session gets them.
    SettingsButton()->menu()->actions().at(3)->trigger();
    SettingsButton()->menu()->actions().at(5)->trigger();
    window.reset();
    Make();
    Report("21", 7, 0, View());
    EXPECT_EQ(probe->scalingMode(), 3);
    EXPECT_EQ(checked(), (QStringList{"Optimal Fit", "Prioritize High Quality", "Disable Visual Effects"}));
}

TEST_F(RemoteViewsTest, NodeSelectorListsNamedNodesAndChecksTheShownOne) {
    Make();
    nodes.nodes["25"] = {"501", "", "Windows 10"};  // no name: not listed
    channels["21"] = {"tunnel", "direct"};
    Report("21", 7, 0, View());
    CSelectorMenuButton* selector = Selector();
    ASSERT_NE(selector, nullptr);
    EXPECT_EQ(selector->Title(), "Front desk");
    EXPECT_EQ(selector->Menu(), nullptr);  // one node: nothing to choose
    EXPECT_FALSE(selector->ArrowShown());
    EXPECT_TRUE(selector->toolTip().contains("[DT] Front desk"));
    EXPECT_EQ(probe->nodeSelector()->maximumWidth(), selector->width());

    Report("25", 1, 0, View());
    Report("22", 3, 0, View());
    selector = Selector();
    ASSERT_NE(selector->Menu(), nullptr);
    EXPECT_TRUE(selector->ArrowShown());
    std::vector<std::pair<std::string, bool>> entries;
    for (QAction* action : selector->Menu()->actions()) {
        auto* item = qobject_cast<CSelectorMenuItem*>(action);
        ASSERT_NE(item, nullptr);
        entries.emplace_back(item->NodeId(), item->CheckShown());
    }
    EXPECT_EQ(entries, (std::vector<std::pair<std::string, bool>>{{"21", true}, {"22", false}}));

    // Choosing the other node shows it, with all its monitors.
    selector->Menu()->actions().at(1)->trigger();
    ASSERT_TRUE(kstest::ProcessEventsUntil([&] { return window->SelectedNodeId() == "22"; }));
    EXPECT_EQ(probe->selectedMonitors(), std::set<uint32_t>{3});
    ASSERT_TRUE(kstest::ProcessEventsUntil([&] { return Selector() && Selector()->Title() == "Lab"; }));
    // Replaced selectors go.
    EXPECT_TRUE(kstest::ProcessEventsUntil(
        [&] { return probe->nodeSelector()->findChildren<CSelectorMenuButton*>().size() == 1; }));
}

TEST_F(RemoteViewsTest, ManyPageUpdatesKeepTheWindowsObjectCountBounded) {
    Make();
    probe->setArrangeMode(MainWindow::kSplitHorz);
    Report("21", 7, 0, View());
    Report("21", 8, 1, View());
    Report("22", 3, 0, View());
    window->OnConnectResult("ok", "g1", "501", "21");
    // The window's objects and every widget of the program (replaced menus leave the window).
    const auto count = [&] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return window->findChildren<QObject*>().size() + QApplication::allWidgets().size();
    };
    // The scaling mode comes back after kPeriod rounds. The first period makes what is made
    // once; after it, the window holds as many objects at the end of each period, however many
    // pass.
    constexpr int kPeriod = 40;
    const auto round = [&](int i) {
        if (i % 10 == 0)
            window->SetScalingMode((i / 10) % 4);
        window->UpdatePages();
        QCoreApplication::processEvents();  // as between two events: the fit check runs
        if (i % 20 == 0)
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    };
    window->UpdatePages();
    const auto counts = kstest::CountsAfterOneAndFivePeriods(kPeriod, round, count);
    EXPECT_EQ(counts.second, counts.first);
}

}  // namespace
