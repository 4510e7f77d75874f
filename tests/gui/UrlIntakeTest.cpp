// What the window does with a session URL, and how it closes, watched through a table of
// outside calls that records every call in order.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QSettings>
#include <QTimer>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "chat/ChatInfo.h"
#include "chat/SessionFlags.h"
#include "common/Settings/Settings.h"
#include "desktop/ScreenCapture.h"
#include "gui/GuiThread.h"
#include "gui/Handover.h"
#include "gui/MainWindow.h"
#include "gui/chat/ElidedLabel.h"
#include "gui/chat/StatePage.h"
#include "tests/gui/GuiTestEnv.h"
#include "tests/gui/ResetGate.h"
#include "tests/gui/WindowFixture.h"
#include "tests/support/Eventually.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"

namespace {

using Settings = orvandel::Settings::Global;
using corvane::ks2::chat::Backend;

// Settings calls of the window pass IsRoot(); the tests run as whoever runs them.
bool Root() {
    return geteuid() == 0;
}

std::string LoginError() {
    return Settings::GetString("login_error", "", Root());
}

// The outside calls of one window, each written down as one line ("startup T R 5 9 quick=0").
struct Recorder {
    // Written by the window's closing thread as well; read directly only once it has ended.
    std::vector<std::string> calls;
    mutable std::mutex mutex;
    bool connected = false;
    bool switch_ok = true;
    std::string startup_url;
    std::string handover_path;
    Backend::Callback backend;
    orvandel::gui::chat::Info info;

    void Add(const std::string& call) {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(call);
    }
    size_t Count(const std::string& call) const {
        std::lock_guard<std::mutex> lock(mutex);
        return std::count(calls.begin(), calls.end(), call);
    }
    // The recorded calls that are one of names, in order.
    std::vector<std::string> Only(const std::vector<std::string>& names) const {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::string> out;
        for (const auto& c : calls)
            for (const auto& n : names)
                if (c == n || c.rfind(n + " ", 0) == 0)
                    out.push_back(c);
        return out;
    }

    WindowCalls Table() {
        WindowCalls t;
        t.hub_start = [this] { Add("hub_start"); };
        t.hub_close = [this] { Add("hub_close"); };
        t.hub_join = [this] { Add("hub_join"); };
        t.stop_connections = [this] { Add("stop_connections"); };
        t.stop = [this] { Add("stop"); };
        t.end_channels = [this] { Add("end_channels"); };
        t.subscribe_views = [](WindowCalls::MonitorListener) { return WindowCalls::kNoListener; };
        t.unsubscribe_views = [this](uint64_t id) { Add("unsubscribe_views " + std::to_string(id)); };
        t.set_options = [](const std::string&, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                           const std::set<uint32_t>*) { return 0; };
        t.has_connection = [](const std::string&, std::set<std::string>*, std::set<std::string>*) {
            return false;
        };
        t.subscribe_results = [](WindowCalls::ResultListener) { return WindowCalls::kNoListener; };
        t.unsubscribe = [this](uint64_t id) { Add("unsubscribe " + std::to_string(id)); };
        t.has_func = [](const std::string&, const std::string&) { return false; };
        t.info = [this] { return &info; };
        t.startup = [this](const std::string& token, const std::string& request, const std::string& client,
                           const std::string& node, bool quick) {
            Add("startup " + token + " " + request + " " + client + " " + node +
                " quick=" + std::to_string(quick));
            return true;
        };
        t.is_connected = [this] { return connected; };
        t.connect = [this](const std::string& request, const std::string& client, const std::string& node) {
            Add("connect " + request + " " + client + " " + node);
            return true;
        };
        t.switch_client = [this](const std::string& request, const std::string& client,
                                 const std::string& node, bool quick) {
            Add("switch_client " + request + " " + client + " " + node + " quick=" + std::to_string(quick));
            return switch_ok;
        };
        t.disconnect = [this] { Add("disconnect"); };
        t.client_nodes = [](const std::string&) { return std::set<std::string>(); };
        t.node_info = [](const std::string&, std::string&, std::string&, std::string&) { return false; };
        t.node_display = [](const std::string&, int&, std::string&, int&, int&) { return false; };
        t.node_permissions = [](const std::string&, bool&, bool&) { return false; };
        t.end_session = [this] {
            Add("end_session");
            return true;
        };
        t.backend_start = [this](const Backend::Callback& callback) {
            Add("backend_start");
            backend = callback;
        };
        t.refresh_token = [this] { Add("refresh_token"); };
        t.link = [] { return std::string(); };
        t.token = [] { return std::string(); };
        t.client_id = [] { return int64_t(0); };
        t.startup_url = [this] { return startup_url; };
        t.handover_path = [this] { return handover_path; };
        return t;
    }
};

const char kUrl5[] = "kestrune://?token=T&request_id=R1&client_id=5&client_nid=9";

class UrlIntakeTest : public testing::Test {
protected:
    void SetUp() override {
        MainWindow::OpenSettings()->clear();
        Settings::Set("server_host", "", Root());
        Settings::Set("login_error", "", Root());
    }
    void TearDown() override {
        window.reset();
        MainWindow::OpenSettings()->clear();
        LeaveGuiShutdown();
        flags.SetQuick(false);
        flags.SetDemo(false);
    }
    MainWindow& Build(const std::string& url) {
        rec.startup_url = url;
        window.reset(new MainWindow(rec.Table(), nullptr));
        return *window;
    }

    Recorder rec;
    std::unique_ptr<MainWindow> window;
    orvandel::gui::chat::SessionFlags& flags = orvandel::gui::chat::SessionFlags::Instance();
};

TEST_F(UrlIntakeTest, SameLoginAsksAgainOtherClientSwitchesFailedSwitchLogsInAnew) {
    MainWindow& w = Build(kUrl5);
    EXPECT_EQ(rec.Only({"startup"}), std::vector<std::string>{"startup T R1 5 9 quick=0"});
    EXPECT_EQ(w.SelectedNodeId(), "9");  // the node named is shown

    rec.connected = true;
    rec.calls.clear();
    w.ProcessUrl("kestrune://?token=T&request_id=R2&client_id=5&client_nid=9");
    EXPECT_EQ(rec.Only({"startup", "connect", "switch_client"}), std::vector<std::string>{"connect R2 5 9"});

    rec.calls.clear();
    w.ProcessUrl("kestrune://?token=T&request_id=R3&client_id=6&client_nid=4");
    EXPECT_EQ(rec.Only({"startup", "connect", "switch_client"}),
              std::vector<std::string>{"switch_client R3 6 4 quick=0"});
    EXPECT_EQ(w.SelectedNodeId(), "4");

    rec.calls.clear();
    rec.switch_ok = false;
    w.ProcessUrl("kestrune://?token=T&request_id=R4&client_id=7&client_nid=3");
    EXPECT_EQ(rec.Only({"startup", "connect", "switch_client"}),
              (std::vector<std::string>{"switch_client R4 7 3 quick=0", "startup T R4 7 3 quick=0"}));

    // Another token is another login, even while connected.
    rec.calls.clear();
    w.ProcessUrl("kestrune://?token=U&request_id=R5&client_id=7");
    EXPECT_EQ(rec.Only({"startup", "connect", "switch_client"}),
              std::vector<std::string>{"startup U R5 7  quick=0"});
    EXPECT_EQ(LoginError(), "");
}

TEST_F(UrlIntakeTest, ServerOfTheServiceIsStoredNewOneEndsTheOldSessionUnknownOneIsRejected) {
    MainWindow& w = Build("kestrune://?token=T&request_id=R&client_id=5&server=hub.kestrune.com");
    EXPECT_EQ(Settings::GetString("server_host", "", Root()), "hub.kestrune.com");
    EXPECT_EQ(rec.Count("disconnect"), 0u);  // nothing to end yet
    EXPECT_EQ(LoginError(), "");

    rec.calls.clear();
    w.ProcessUrl("kestrune://?token=T&request_id=R&client_id=5&server=hub.kestrune.com");
    EXPECT_EQ(rec.Count("disconnect"), 0u);  // the same server changes nothing

    rec.calls.clear();
    w.ProcessUrl("kestrune://?token=T&request_id=R2&client_id=5&server=eu.hub.kestrune.com");
    EXPECT_EQ(Settings::GetString("server_host", "", Root()), "eu.hub.kestrune.com");
    // The old session ends off the GUI thread; the login follows it.
    ASSERT_TRUE(kstest::ProcessEventsUntil([&] { return rec.Count("startup T R2 5  quick=0") == 1; }));
    EXPECT_EQ(rec.Only({"disconnect", "hub_close", "startup"}),
              (std::vector<std::string>{"disconnect", "hub_close", "startup T R2 5  quick=0"}));
    EXPECT_EQ(LoginError(), "forced_logout");

    // A host outside the service: nothing stored, nothing started.
    for (const char* server : {"evil.example", "127.0.0.1", "hub.kestrune.com.evil.example"}) {
        rec.calls.clear();
        Settings::Set("login_error", "", Root());
        w.ProcessUrl(std::string("kestrune://?token=T&request_id=R3&client_id=5&server=") + server);
        EXPECT_EQ(LoginError(), "invalid_param") << server;
        EXPECT_EQ(Settings::GetString("server_host", "", Root()), "eu.hub.kestrune.com") << server;
        EXPECT_TRUE(rec.Only({"disconnect", "hub_close", "startup", "connect", "switch_client"}).empty())
            << server;
    }

    // Unless the local user listed it.
    Settings::Set("server_host_allow", "127.0.0.1", false);
    rec.calls.clear();
    w.ProcessUrl("kestrune://?token=T&request_id=R4&client_id=5&server=127.0.0.1");
    EXPECT_EQ(Settings::GetString("server_host", "", Root()), "127.0.0.1");
    EXPECT_TRUE(kstest::ProcessEventsUntil([&] { return rec.Count("startup T R4 5  quick=0") == 1; }));
}

TEST_F(UrlIntakeTest, RejectedUrlTouchesNothingButIsRetriedAsItStands) {
    MainWindow& w = Build("kestrune://?token=T&request_id=R&client_id=5abc&demo=1");
    EXPECT_EQ(LoginError(), "invalid_param");
    EXPECT_TRUE(w.IsDemo());  // the flags come from the rejected URL
    EXPECT_TRUE(rec.Only({"startup", "backend_start", "disconnect"}).empty());

    Settings::Set("login_error", "", Root());
    w.ReprocessUrl("");  // Retry: the same URL again, after the reset
    EXPECT_TRUE(kstest::ProcessEventsUntil([&] { return LoginError() == "invalid_param"; }));
    EXPECT_TRUE(rec.Only({"startup", "backend_start"}).empty());
}

// A link with a 26,000-character token, handed to a console that runs a session: the URL is
// refused as any invalid one and the session goes on untouched.
TEST_F(UrlIntakeTest, UrlWithAHugeValueIsRejectedAndTheRunningSessionStays) {
    MainWindow& w = Build("kestrune://?token=T&request_id=R&client_id=5");
    ASSERT_EQ(rec.Count("startup T R 5  quick=0"), 1u);
    rec.calls.clear();
    w.ProcessUrl("kestrune://?token=" + std::string(26000, 'A') + "&request_id=R2&client_id=5");
    EXPECT_EQ(LoginError(), "invalid_param");
    EXPECT_TRUE(rec.Only({"startup", "connect", "switch_client", "disconnect"}).empty());
}

TEST_F(UrlIntakeTest, NoUrlStartsAQuickSessionWhoseBackendReportsReachTheGuiThread) {
    MainWindow& w = Build("");
    EXPECT_TRUE(w.IsQuick());
    EXPECT_EQ(w.GetQuickState(), QuickSessionState::WaitingForClient);
    ASSERT_EQ(rec.Count("backend_start"), 1u);
    EXPECT_TRUE(rec.Only({"startup"}).empty());

    // The backend reports on its own network thread.
    std::thread network([&] { rec.backend(Backend::Status::Error, "qc/failed"); });
    EXPECT_TRUE(
        kstest::ProcessEventsUntil([&] { return w.GetQuickState() == QuickSessionState::BackendError; }));
    network.join();
}

TEST_F(UrlIntakeTest, QuickValueThatIsNoNumberCountsAsZero) {
    MainWindow& w = Build("kestrune://?token=T&request_id=R&client_id=5&quick=yes&demo=2x");
    EXPECT_FALSE(w.IsQuick());
    EXPECT_TRUE(w.IsDemo());
    EXPECT_EQ(rec.Only({"startup"}), std::vector<std::string>{"startup T R 5  quick=0"});
    EXPECT_EQ(rec.Count("backend_start"), 0u);
}

// Delivers the GUI thread's posted events (calls from other threads, the end of a reset) until
// pred holds, and no timer: a wait of the window's own cannot run out meanwhile.
bool PostedEventsUntil(const std::function<bool()>& pred, int timeoutMs = 30000) {
    return kstest::Eventually(
        [&] {
            QCoreApplication::sendPostedEvents();
            return pred();
        },
        timeoutMs);
}

TEST_F(UrlIntakeTest, RetryWaitsWithoutBlockingAndAHandedOverUrlReplacesIt) {
    kstest::TempDir dir;
    rec.handover_path = dir / ".ks-op.sock";
    rec.startup_url = kUrl5;
    auto gate = std::make_shared<kstest::ResetGate>();
    kstest::GateOpener opener{gate};
    window.reset(new MainWindow(kstest::ResetGate::Hold(gate, rec.Table()), nullptr));
    MainWindow& w = *window;
    ASSERT_EQ(rec.Count("startup T R1 5 9 quick=0"), 1u);

    // Retry alone: the reset at once, off the GUI thread, which it leaves free: the Retry
    // returns while the reset's close is held.
    rec.calls.clear();
    gate->Set(false);
    const auto start = std::chrono::steady_clock::now();
    w.ReprocessUrl("");
    EXPECT_EQ(gate->Passed(), 0);
    ASSERT_TRUE(kstest::Eventually([&] { return rec.Count("hub_close") == 1; }));
    gate->Set(true);
    // The reset ends; the URL waits for its second.
    ASSERT_TRUE(PostedEventsUntil([&] { return LoginError() == "forced_logout"; }));
    EXPECT_EQ(rec.Only({"disconnect", "hub_close", "startup"}),
              (std::vector<std::string>{"disconnect", "hub_close"}));
    ASSERT_TRUE(kstest::ProcessEventsUntil([&] { return rec.Count("startup T R1 5 9 quick=0") == 1; }));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));

    // Retry, then a console hands over a newer URL within that second: only the newer one.
    rec.calls.clear();
    Settings::Set("login_error", "", Root());
    w.ReprocessUrl("");
    ASSERT_TRUE(PostedEventsUntil([&] { return LoginError() == "forced_logout"; }));
    Handover second(rec.handover_path);
    ASSERT_TRUE(second.Offer("kestrune://?token=T2&request_id=R9&client_id=8"));
    ASSERT_TRUE(PostedEventsUntil([&] { return rec.Count("startup T2 R9 8  quick=0") == 1; }));
    // Started after the Retry's wait, and longer: once it has run out, so has the Retry's.
    bool over = false;
    QTimer::singleShot(1500, &w, [&over] { over = true; });
    ASSERT_TRUE(kstest::ProcessEventsUntil([&] { return over; }, 30000));
    EXPECT_EQ(rec.Only({"startup"}), std::vector<std::string>{"startup T2 R9 8  quick=0"});
}

// A Retry (the state page's, with no URL) while the session is being reset, its close of the hub
// link held at a gate: the login after the reset is with the newest URL handed over, whether
// that URL still waits out the delay after the reset or already waits for the reset itself, and
// with the last URL when only a Retry waits. Nothing logs in while the reset does not end; once
// all is over, the next Retry is with that same URL.
TEST_F(UrlIntakeTest, RetryDuringAResetKeepsTheNewestUrl) {
    const struct {
        const char* name;
        bool newer;           // a newer URL waits (as a quick-connect link's does), else a Retry
        bool waitsForReset;   // the Retry comes once that URL waits for the reset itself
    } cases[] = {
        {"a newer URL in the delay after the reset", true, false},
        {"a newer URL waiting for the reset", true, true},
        {"a Retry in the delay after the reset", false, false},
        {"a Retry waiting for the reset", false, true},
    };
    const char kNewer[] = "kestrune://?token=T&request_id=R2&client_id=5&client_nid=9";

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto gate = std::make_shared<kstest::ResetGate>();
        kstest::GateOpener opener{gate};
        rec.startup_url = kUrl5;
        window.reset(new MainWindow(kstest::ResetGate::Hold(gate, rec.Table()), nullptr));
        MainWindowProbe p(window.get());
        ASSERT_EQ(rec.Only({"startup"}), std::vector<std::string>{"startup T R1 5 9 quick=0"});
        const std::string expected =
            c.newer ? "startup T R2 5 9 quick=0" : "startup T R1 5 9 quick=0";

        rec.calls.clear();
        gate->Set(false);
        window->ReprocessUrl(c.newer ? kNewer : "");
        if (c.waitsForReset) {
            ASSERT_TRUE(kstest::ProcessEventsUntil([&] { return p.urlWaitsForReset(); }, 30000));
        }
        window->ReprocessUrl("");
        // The reset does not end: past the delay, nothing logs in.
        kstest::ProcessEventsUntil([] { return false; }, 1500);
        EXPECT_TRUE(rec.Only({"startup", "connect", "switch_client"}).empty());

        gate->Set(true);
        ASSERT_TRUE(kstest::ProcessEventsUntil([&] { return !rec.Only({"startup"}).empty(); }, 30000));
        kstest::ProcessEventsUntil([] { return false; }, 1500);
        EXPECT_EQ(rec.Only({"startup", "connect", "switch_client"}), std::vector<std::string>{expected});

        // The next Retry, with nothing waiting.
        rec.calls.clear();
        window->ReprocessUrl("");
        ASSERT_TRUE(kstest::ProcessEventsUntil([&] { return !rec.Only({"startup"}).empty(); }, 30000));
        EXPECT_EQ(rec.Only({"startup", "connect", "switch_client"}), std::vector<std::string>{expected});
        window.reset();
        rec.calls.clear();
    }
}

// The title of a state page.
QString PageTitle(QWidget* page) {
    for (QLabel* label : page->findChildren<QLabel*>())
        if (auto* elided = dynamic_cast<orvandel::gui::chat::CElidedLabel*>(label))
            return elided->text();
    return QString();
}

TEST_F(UrlIntakeTest, RefusedHandOverLeavesTheRunningSessionAsItWas) {
    kstest::TempDir dir;
    rec.handover_path = dir / ".ks-op.sock";
    MainWindow& w = Build(kUrl5);
    ASSERT_EQ(rec.Count("startup T R1 5 9 quick=0"), 1u);
    rec.info.SetStatus("5", "ready");
    QCoreApplication::sendPostedEvents();

    kstest::LogCapture log;
    const char* const refused[] = {
        "kestrune://?token=zzz&client_id=abc",
        "kestrune://?token=T2&request_id=R2&client_id=6&demo=1&quick=1&server=evil.example",
    };
    size_t n = 0;
    for (const char* url : refused) {
        SCOPED_TRACE(url);
        rec.calls.clear();
        Handover second(rec.handover_path);
        ASSERT_TRUE(second.Offer(url));
        ++n;
        // Served: refused (and said so), or taken in.
        EXPECT_TRUE(kstest::ProcessEventsUntil([&] {
            return log.Count("Refused a session URL handed over by another console") == n ||
                   !LoginError().empty();
        }));
        EXPECT_TRUE(rec.calls.empty()) << rec.calls.front();
        EXPECT_EQ(LoginError(), "");
        EXPECT_FALSE(w.IsDemo());
        EXPECT_FALSE(w.IsQuick());
        EXPECT_EQ(w.SelectedNodeId(), "9");
    }
    EXPECT_FALSE(log.Contains("handed over", 1));

    // The chat server drops: the connection-failed page, and Retry logs in to the running session.
    rec.info.SetStatus("5", "offline");
    QCoreApplication::sendPostedEvents();
    orvandel::gui::chat::CStatePage offline;
    offline.SetState(5);
    EXPECT_EQ(PageTitle(MainWindowProbe(&w).statePage()), PageTitle(&offline));
    rec.calls.clear();
    w.ReprocessUrl("");
    ASSERT_TRUE(kstest::ProcessEventsUntil([&] { return !rec.Only({"startup"}).empty(); }));
    EXPECT_EQ(rec.Only({"startup"}), std::vector<std::string>{"startup T R1 5 9 quick=0"});

    // A URL that is taken is said to be handed over.
    Handover third(rec.handover_path);
    ASSERT_TRUE(third.Offer("kestrune://?token=T&request_id=R3&client_id=5&client_nid=9"));
    ASSERT_TRUE(kstest::ProcessEventsUntil([&] { return rec.Count("startup T R3 5 9 quick=0") == 1; }));
    EXPECT_TRUE(log.Contains("Session URL handed over by another console", 3));
}

TEST_F(UrlIntakeTest, ConsoleThatHandsItsUrlOverClosesUnbuiltAndLeavesTheSettings) {
    kstest::TempDir dir;
    rec.handover_path = dir / ".ks-op.sock";
    std::vector<std::string> received;
    Handover running(rec.handover_path);
    ASSERT_TRUE(running.Listen(
        [&](const std::string& url) { RunOnGuiThread([&received, url] { received.push_back(url); }); }));
    Settings::Set("login_error", "hub/offline", Root());

    kstest::LogCapture log;
    MainWindow& w = Build(kUrl5);
    w.show();
    EXPECT_TRUE(kstest::ProcessEventsUntil([&] { return !w.isVisible() && received.size() == 1; }));
    EXPECT_TRUE(log.Contains("the session URL is handed over to it", 3)) << log.All();
    EXPECT_EQ(received, std::vector<std::string>{kUrl5});
    EXPECT_TRUE(rec.calls.empty()) << rec.calls.front();  // no hub link, no session, nothing closed
    EXPECT_EQ(LoginError(), "hub/offline");
    EXPECT_FALSE(MainWindow::OpenSettings()->contains("windowGeometry"));
    window.reset();
    // Its connection is closed; the running console's file stays.
    EXPECT_TRUE(std::filesystem::exists(rec.handover_path));
}

// A viewing session whose receive thread is handing a monitor report to the GUI thread when a URL
// of another server ends it: ending it waits for that thread, as the viewing session joins its
// receive threads (here with a bound, so that a deadlock fails instead of hanging).
struct HeldReport {
    std::mutex mutex;
    std::condition_variable changed;
    WindowCalls::MonitorListener listener;
    bool delivered = false;
    bool close_timed_out = false;
    std::thread receiver;

    void Hook(WindowCalls& table) {
        table.subscribe_views = [this](WindowCalls::MonitorListener l) {
            listener = l;
            return uint64_t(3);
        };
        table.hub_close = [this, close = table.hub_close] {
            close();
            std::unique_lock<std::mutex> lock(mutex);
            if (!changed.wait_for(lock, std::chrono::seconds(10), [this] { return delivered; }))
                close_timed_out = true;
        };
    }
    bool Delivered() {
        std::lock_guard<std::mutex> lock(mutex);
        return delivered;
    }
    bool TimedOut() {
        std::lock_guard<std::mutex> lock(mutex);
        return close_timed_out;
    }
    // The receive thread reports monitor 1 of node 9, shut down, and waits for the GUI thread.
    void Report() {
        Join();
        {
            std::lock_guard<std::mutex> lock(mutex);
            delivered = false;
        }
        receiver = std::thread([this] {
            TQ::Screen_Capture::Monitor monitor{};
            monitor.Id = 1;
            listener("9", "g1", monitor, nullptr, MainWindow::kShutDown);
            std::lock_guard<std::mutex> lock(mutex);
            delivered = true;
            changed.notify_all();
        });
    }
    // Ends the receive thread; the GUI thread serves it meanwhile, or lets it go in the end.
    void Join() {
        if (!receiver.joinable())
            return;
        if (!kstest::ProcessEventsUntil([this] { return Delivered(); }))
            EnterGuiShutdown();
        receiver.join();
    }
    ~HeldReport() { Join(); }
};

const char kServerUrl[] = "kestrune://?token=T&request_id=R&client_id=5&client_nid=9&server=hub.kestrune.com";
const char kOtherServerUrl[] = "kestrune://?token=T&request_id=R2&client_id=5&server=eu.hub.kestrune.com";

TEST_F(UrlIntakeTest, UrlOfAnotherServerWhileAReportWaitsForTheGuiThreadEndsTheSessionAndLogsIn) {
    HeldReport held;
    rec.startup_url = kServerUrl;
    WindowCalls table = rec.Table();
    held.Hook(table);
    window.reset(new MainWindow(table, nullptr));
    ASSERT_TRUE(held.listener);

    held.Report();
    rec.calls.clear();
    const auto start = std::chrono::steady_clock::now();
    window->ProcessUrl(kOtherServerUrl);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));  // the GUI thread is free
    ASSERT_TRUE(kstest::ProcessEventsUntil([&] { return rec.Count("startup T R2 5  quick=0") == 1; }, 30000));
    EXPECT_FALSE(held.TimedOut());
    EXPECT_TRUE(held.Delivered());
    EXPECT_EQ(rec.Only({"disconnect", "hub_close", "startup"}),
              (std::vector<std::string>{"disconnect", "hub_close", "startup T R2 5  quick=0"}));
    EXPECT_EQ(LoginError(), "forced_logout");

    // URLs that come while the old session ends wait for it; the newest of them runs.
    held.Report();
    rec.calls.clear();
    window->ProcessUrl(kServerUrl);
    window->ProcessUrl("kestrune://?token=T&request_id=R4&client_id=5&server=hub.kestrune.com");
    ASSERT_TRUE(kstest::ProcessEventsUntil([&] { return rec.Count("startup T R4 5  quick=0") == 1; }, 30000));
    EXPECT_FALSE(held.TimedOut());
    EXPECT_EQ(rec.Only({"disconnect", "hub_close", "startup"}),
              (std::vector<std::string>{"disconnect", "hub_close", "startup T R4 5  quick=0"}));
}

TEST_F(UrlIntakeTest, WindowGoneWhileTheOldSessionWaitsForTheGuiThreadLetsItEnd) {
    for (bool closed : {true, false}) {
        HeldReport held;
        rec.startup_url = kServerUrl;
        Settings::Set("server_host", "", Root());
        WindowCalls table = rec.Table();
        held.Hook(table);
        window.reset(new MainWindow(table, nullptr));
        ASSERT_TRUE(held.listener);
        held.Report();
        window->ProcessUrl(kOtherServerUrl);
        if (closed)
            window->close();
        window.reset();  // returns once the old session has ended
        EXPECT_FALSE(held.TimedOut()) << closed;
        held.Join();
        EXPECT_EQ(rec.Count("startup T R2 5  quick=0"), 0u) << closed;
        LeaveGuiShutdown();
        rec.calls.clear();
    }
}

// Answers the next question box with the button.
void AnswerQuestion(QMessageBox::StandardButton button) {
    QTimer::singleShot(0, [button] {
        kstest::ProcessEventsUntil([] { return QApplication::activeModalWidget() != nullptr; });
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()))
            box->button(button)->click();
    });
}

TEST_F(UrlIntakeTest, QuickSessionWithAClientAsksBeforeClosingAndEndsTheChatFirst) {
    MainWindow& w = Build("");
    w.show();
    w.ReprocessUrl("token=QT&request_id=QR&client_id=77&quick=1");  // as the quick-connect page does
    ASSERT_EQ(rec.Count("startup QT QR 77  quick=1"), 1u);
    rec.info.SetStatus("77", "ready");
    ASSERT_TRUE(
        kstest::ProcessEventsUntil([&] { return w.GetQuickState() == QuickSessionState::ClientConnected; }));

    // Declined: the window stays and nothing is stored or stopped.
    Settings::Set("login_error", "hub/offline", Root());
    rec.calls.clear();
    AnswerQuestion(QMessageBox::No);
    EXPECT_FALSE(w.close());
    EXPECT_TRUE(w.isVisible());
    EXPECT_TRUE(rec.calls.empty());
    EXPECT_EQ(LoginError(), "hub/offline");
    EXPECT_FALSE(MainWindow::OpenSettings()->contains("windowGeometry"));

    AnswerQuestion(QMessageBox::Yes);
    EXPECT_TRUE(w.close());
    EXPECT_EQ(rec.calls, (std::vector<std::string>{"end_session", "disconnect", "hub_close", "stop",
                                                   "hub_join", "end_channels"}));
    EXPECT_EQ(LoginError(), "");
    EXPECT_TRUE(MainWindow::OpenSettings()->contains("windowGeometry"));
    EXPECT_TRUE(MainWindow::OpenSettings()->contains("windowState"));

    // A URL that arrives after the close starts nothing.
    rec.calls.clear();
    w.ProcessUrl(kUrl5);
    w.ReprocessUrl("");
    EXPECT_TRUE(rec.calls.empty());

    // The model no longer reaches the closed window, and a late update finds no page.
    rec.info.SetStatus("77", "closed");
    w.modelUpdateTriggered(0xFF);
    w.UpdatePages();
    w.FitToolbar();
    kstest::ProcessEventsUntil([] { return false; }, 100);
}

}  // namespace
