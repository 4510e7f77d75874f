// The window's quick-connect session against the test backend (the python-socketio server
// playing the quick-connect backend): links are asked for and shown as the operator ends
// sessions and continues with new links. The chat session is stood in for by the real chat
// model, changed as the chat server changes it; in QuickClientTest it is the real one, with the
// same server as its chat server.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "chat/ChatInfo.h"
#include "chat/ChatSession.h"
#include "chat/QuickBackend.h"
#include "common/Settings/Settings.h"
#include "gui/GuiThread.h"
#include "gui/Handover.h"
#include "gui/QuickSessionWidget.h"
#include "gui/chat/ElidedLabel.h"
#include "tests/gui/ChatSessionReset.h"
#include "tests/gui/GuiTestEnv.h"
#include "tests/gui/ResetGate.h"
#include "tests/gui/WindowFixture.h"
#include "tests/support/HubLinkStop.h"
#include "tests/support/LogCapture.h"
#include "tests/support/Setting.h"
#include "tests/support/SharedTrust.h"
#include "tests/support/SioServer.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestCA.h"
#include "tests/support/TestHub.h"

namespace {

using corvane::ks2::chat::Backend;
using kstest::Setting;

// The quick-connect client of the test server's scenario.
constexpr char kQuickClient[] = "1309";

class QuickEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        ca_->Trust(dir_ / "ca.pem");
        const std::string cert = dir_ / "backend.crt", key = dir_ / "backend.key";
        ca_->Issue("localhost").Save(cert, key);
        server_.reset(new kstest::SioServer(
            dir_, {cert,
                   key,
                   25,
                   20,
                   {"--scenario", std::string(KS_TEST_SUPPORT_DIR) + "/demo_scenario.json", "--join-after",
                    "0", "--chatter", "0"}}));
        server_->Start();
        Setting("qc_backend_host", "https://localhost:" + std::to_string(server_->Port()));
        Setting("qc_operator_token", "");
        Setting("qc_client_id", "");
        Setting("server_host", "");
        // The per-user list, whoever runs the tests.
        orvandel::Settings::Global::Set("server_host_allow", "localhost", false);
        Setting("login_error", "");
    }

    void TearDown() override {
        window_.reset();
        // The backend lives as long as the process: its later reports go nowhere.
        std::lock_guard<std::mutex> lock(relay_->mutex);
        relay_->target = nullptr;
        relay_->ended = true;
        relay_->early.clear();
    }

    // The window's outside calls: the chat model and the hub are recorded, the backend is the
    // process's own, talking to the test server.
    WindowCalls Calls() {
        WindowCalls c = rec_.Calls();
        std::shared_ptr<Relay> relay = relay_;
        c.backend_start = [relay](const WindowCalls::BackendCallback& callback) {
            {
                std::lock_guard<std::mutex> lock(relay->mutex);
                relay->callback = callback;
            }
            // Reports reach the window on the GUI thread, and none once the test has ended.
            Backend::Instance().Start([relay](Backend::Status status, const std::string& text) {
                std::lock_guard<std::mutex> lock(relay->mutex);
                ++relay->reports[status == Backend::Status::Ready ? 1 : 0];
                if (!relay->target) {
                    if (!relay->ended)
                        relay->early.emplace_back(status, text);
                    return;
                }
                relay->Forward(relay->target, status, text);
            });
        };
        c.refresh_token = [this] {
            ++link_asks_;
            Backend::Instance().RefreshToken();
        };
        c.link = [] { return Backend::Instance().GetLink(); };
        c.token = [] { return Backend::Instance().GetToken(); };
        c.client_id = [] { return Backend::Instance().GetClientId(); };
        c.startup = [this](const std::string&, const std::string& request, const std::string& client,
                           const std::string&, bool quick) {
            if (quick && client == kQuickClient)
                requests_.push_back(request);
            return true;
        };
        // The chat server answers the end of a session with the client's status "away".
        c.end_session = [this] {
            ++rec_.ends;
            rec_.info.SetStatus(kQuickClient, "away");
            return true;
        };
        c.hub_close = [this] { ++hub_closes_; };
        c.startup_url = [] { return std::string(); };
        c.handover_path = [] { return std::string(); };
        return c;
    }

    size_t Refreshes() {
        size_t n = 0;
        for (const auto& e : server_->Events())
            n += e["path"] == kstest::kBackendPath && e["kind"] == "event" && e["event"] == "refresh_token";
        return n;
    }
    std::vector<std::string> Links() {
        std::vector<std::string> out;
        Json::Value state(Json::objectValue);
        state["cmd"] = "state";
        const Json::Value answer = server_->Command(state);
        for (const auto& link : answer["links"])
            out.push_back(link.asString());
        return out;
    }
    std::string ShownLink() {
        for (QLabel* label : window_->findChildren<QLabel*>())
            if (auto* elided = dynamic_cast<orvandel::gui::chat::CElidedLabel*>(label))
                if (elided->property("client-link").isValid())
                    return elided->property("client-link").toString().toStdString();
        return std::string();
    }
    // The chat session waits for the client of the latest link.
    bool WaitingWithLatestLink() {
        const std::vector<std::string> links = Links();
        if (links.empty() || ShownLink() != links.back() || requests_.empty())
            return false;
        // The request id ends with the link's last ten characters.
        const std::string& link = links.back();
        const std::string& request = requests_.back();
        return link.size() >= 10 && request.size() >= 10 &&
               request.compare(request.size() - 10, 10, link, link.size() - 10, 10) == 0;
    }
    // After a link came, for a while, no further link is asked for.
    void ExpectNoMoreRefreshesThan(size_t n) {
        QElapsedTimer clock;
        clock.start();
        kstest::ProcessEventsUntil([&] { return Refreshes() > n || clock.elapsed() > 3000; }, 10000);
        EXPECT_EQ(Refreshes(), n);
    }

    struct Relay {
        std::mutex mutex;
        QObject* target = nullptr;
        WindowCalls::BackendCallback callback;
        // Reports that came before the window had been made (its constructor starts the
        // backend, which may answer first on a slow build), handed over with the target.
        std::vector<std::pair<Backend::Status, std::string>> early;
        bool ended = false;
        int reports[2] = {0, 0};  // errors and links the backend reported

        int Reports(Backend::Status status) {
            std::lock_guard<std::mutex> lock(mutex);
            return reports[status == Backend::Status::Ready ? 1 : 0];
        }

        void Forward(QObject* to, Backend::Status status, const std::string& text) {
            WindowCalls::BackendCallback forward = callback;
            QMetaObject::invokeMethod(
                to, [forward, status, text] { forward(status, text); }, Qt::QueuedConnection);
        }
    };
    // The backend's connection drops and comes back, as after a network blip or a restart of
    // the backend: it reports the drop, greets the backend again and brings a new link unasked.
    // Returns once the window has handled both reports; with back false, once it has handled
    // the drop, the connection staying cut.
    void BackendBlip(bool back = true) {
        const int errors = relay_->Reports(Backend::Status::Error);
        const int links = relay_->Reports(Backend::Status::Ready);
        server_->Cut(kstest::kBackendPath, true);
        ASSERT_TRUE(kstest::ProcessEventsUntil([&] { return relay_->Reports(Backend::Status::Error) > errors; },
                                               30000));
        if (back) {
            server_->Cut(kstest::kBackendPath, false);
            ASSERT_TRUE(kstest::ProcessEventsUntil(
                [&] { return relay_->Reports(Backend::Status::Ready) > links; }, 60000));
        }
        // Queued behind the reports that the relay forwarded.
        bool handled = false;
        QMetaObject::invokeMethod(
            window_.get(), [&handled] { handled = true; }, Qt::QueuedConnection);
        ASSERT_TRUE(kstest::ProcessEventsUntil([&] { return handled; }));
    }

    // Reports go to the window from now on, those that came before it first.
    void AimRelayAt(QObject* window) {
        std::lock_guard<std::mutex> lock(relay_->mutex);
        relay_->target = window;
        for (const auto& report : relay_->early)
            relay_->Forward(window, report.first, report.second);
        relay_->early.clear();
    }

    // The logins the window makes ("request quick=N") and the requests it asks on a login up; a
    // login stays up until a reset ends it. Held by the window's calls too, which outlive a
    // test's body until TearDown.
    struct Logins {
        std::mutex mutex;
        std::vector<std::string> made, asked;
        bool up = false;

        std::vector<std::string> Made() {
            std::lock_guard<std::mutex> lock(mutex);
            return made;
        }
        std::vector<std::string> Asked() {
            std::lock_guard<std::mutex> lock(mutex);
            return asked;
        }
    };
    // c with its logins, resets and requests on a login up written down in logins.
    static WindowCalls Recorded(WindowCalls c, const std::shared_ptr<Logins>& logins) {
        c.startup = [logins, startup = c.startup](const std::string& token, const std::string& request,
                                                  const std::string& client, const std::string& nid, bool quick) {
            {
                std::lock_guard<std::mutex> lock(logins->mutex);
                logins->made.push_back(request + " quick=" + std::to_string(quick));
                logins->up = true;
            }
            return startup(token, request, client, nid, quick);
        };
        c.disconnect = [logins] {
            std::lock_guard<std::mutex> lock(logins->mutex);
            logins->up = false;
        };
        c.is_connected = [logins] {
            std::lock_guard<std::mutex> lock(logins->mutex);
            return logins->up;
        };
        c.connect = [logins](const std::string& request, const std::string&, const std::string&) {
            std::lock_guard<std::mutex> lock(logins->mutex);
            logins->asked.push_back(request);
            return true;
        };
        return c;
    }
    // The window with calls c, the close of the hub link of its resets held at gate; returns once
    // the first link is shown and the chat waits for its client.
    void StartAtTheGate(const WindowCalls& c, const std::shared_ptr<kstest::ResetGate>& gate) {
        MainWindow::OpenSettings()->setValue("FirstRun", false);
        window_.reset(new MainWindow(kstest::ResetGate::Hold(gate, c), nullptr));
        AimRelayAt(window_.get());
        ASSERT_TRUE(kstest::ProcessEventsUntil([&] { return WaitingWithLatestLink(); }, 30000))
            << "links " << Links().size() << ", sessions " << requests_.size();
    }

    kstest::TempDir dir_;
    kstest::TestCA* const ca_ = &kstest::TestCA::Shared();
    std::unique_ptr<kstest::SioServer> server_;
    kstest::WindowSettingsReset reset_;
    kstest::QuietChat chat_;
    kstest::CallRecorder rec_;
    std::shared_ptr<Relay> relay_ = std::make_shared<Relay>();
    std::vector<std::string> requests_;
    int link_asks_ = 0;  // fresh links the window asked the backend for
    int hub_closes_ = 0;
    std::unique_ptr<MainWindow> window_;
};

TEST_F(QuickEndTest, EachEndAsksForOneLinkAndContinuingShowsIt) {
    MainWindow::OpenSettings()->setValue("FirstRun", false);
    window_.reset(new MainWindow(Calls(), nullptr));
    AimRelayAt(window_.get());
    MainWindowProbe p(window_.get());

    // The first link is made with a new client, shown, and the chat waits for its client.
    ASSERT_TRUE(kstest::ProcessEventsUntil([&] { return WaitingWithLatestLink(); }, 30000))
        << "links " << Links().size() << ", shown " << ShownLink() << ", sessions " << requests_.size()
        << ", state " << static_cast<int>(window_->GetQuickState()) << ", error " << Setting("login_error");
    EXPECT_EQ(window_->GetQuickState(), QuickSessionState::WaitingForClient);
    EXPECT_EQ(Refreshes(), 0u);

    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // The client opens the link and comes into the chat.
        rec_.info.SetStatus(kQuickClient, "ready");
        ASSERT_TRUE(kstest::ProcessEventsUntil(
            [&] { return window_->GetQuickState() == QuickSessionState::ClientConnected; }));

        // The operator ends the session and confirms: one new link, and the end page stays.
        const size_t before = Refreshes();
        const int closes = hub_closes_;
        QWidget* parent = nullptr;
        kstest::AnswerBox(QMessageBox::Yes, &parent);
        p.endSessionButton()->click();
        EXPECT_EQ(rec_.ends, round);
        ASSERT_TRUE(kstest::ProcessEventsUntil(
            [&] { return Refreshes() > before && WaitingWithLatestLink(); }, 20000))
            << Refreshes() - before << " new links asked for";
        ExpectNoMoreRefreshesThan(before + 1);
        EXPECT_EQ(window_->GetQuickState(), QuickSessionState::Ended);
        EXPECT_EQ(p.quickPage()->currentIndex(), CQuickSessionWidget::EndedPage);
        EXPECT_LE(hub_closes_, closes + 1);  // the hub link is renewed once for the new link

        // "Continue with new one-time link": one more link, shown on the share page.
        p.quickPage()
            ->widget(CQuickSessionWidget::EndedPage)
            ->findChild<QPushButton*>("ContinueButton")
            ->click();
        EXPECT_EQ(window_->GetQuickState(), QuickSessionState::WaitingForClient);
        ASSERT_TRUE(kstest::ProcessEventsUntil(
            [&] { return Refreshes() > before + 1 && WaitingWithLatestLink(); }, 20000))
            << Refreshes() - before << " new links asked for";
        ExpectNoMoreRefreshesThan(before + 2);
        EXPECT_EQ(window_->GetQuickState(), QuickSessionState::WaitingForClient);
        EXPECT_EQ(p.root()->currentWidget(), p.quickPage());
        EXPECT_EQ(p.quickPage()->currentIndex(), CQuickSessionWidget::SharePage);
    }
}

// A session URL handed over to a console that waits in quick connect (a click on a session link)
// takes the console over. Then the backend's connection drops and comes back, as after a network
// blip or a restart of the backend, and the backend brings a link unasked: the URL's session
// stays (no reset, no login, the page as it was), also after a second blip and while the backend
// stays unreachable, and a URL handed over after each asks on that same login. Before that, a
// quick-connect session with no URL handed over takes the backend's new link after a blip, and a
// URL handed over while that link's reset is under way takes over from it.
TEST_F(QuickEndTest, ASessionUrlHandedOverStaysThroughTheBackendsReconnections) {
    auto gate = std::make_shared<kstest::ResetGate>();
    kstest::GateOpener opener{gate};
    kstest::TempDir sockets;
    const std::string path = sockets / ".ks-op.sock";

    auto logins = std::make_shared<Logins>();
    WindowCalls c = Recorded(Calls(), logins);
    c.handover_path = [path] { return path; };
    ASSERT_NO_FATAL_FAILURE(StartAtTheGate(c, gate));
    MainWindowProbe p(window_.get());
    kstest::LogCapture log;
    auto handOver = [&](const std::string& request) {
        const size_t before = log.Count("Session URL handed over by another console");
        Handover second(path);
        ASSERT_TRUE(second.Offer("kestrune://?token=T&request_id=" + request + "&client_id=5"));
        ASSERT_TRUE(kstest::ProcessEventsUntil(
            [&] { return log.Count("Session URL handed over by another console") > before; }, 30000));
    };

    // Quick connect alone: the blip's link is taken.
    ASSERT_NO_FATAL_FAILURE(BackendBlip());
    ASSERT_TRUE(kstest::ProcessEventsUntil([&] { return requests_.size() == 2 && WaitingWithLatestLink(); }, 30000))
        << "sessions " << requests_.size();
    EXPECT_EQ(gate->Closes(), 1);

    // The next blip's link is being reset for when the session URL comes: the URL takes over.
    gate->Set(false);
    ASSERT_NO_FATAL_FAILURE(BackendBlip());
    ASSERT_TRUE(kstest::ProcessEventsUntil([&] { return gate->Closes() == 2; }, 30000));
    ASSERT_NO_FATAL_FAILURE(handOver("R1"));
    gate->Set(true);
    ASSERT_TRUE(kstest::ProcessEventsUntil([&] { return logins->Made().back() == "R1 quick=0"; }, 30000))
        << ::testing::PrintToString(logins->Made());
    EXPECT_FALSE(window_->IsQuick());
    EXPECT_EQ(requests_.size(), 2u) << "a login with the link of the reset";
    rec_.info.SetStatus("5", "ready");
    ASSERT_TRUE(kstest::ProcessEventsUntil([&] { return p.root()->currentWidget() == p.mainPage(); }));

    for (int blip = 1; blip <= 3; ++blip) {
        const bool back = blip < 3;
        SCOPED_TRACE("blip " + std::to_string(blip) + " in the URL's session" +
                     (back ? "" : ", the backend not back"));
        const std::vector<std::string> before = logins->Made();
        const int closes = gate->Closes();
        ASSERT_NO_FATAL_FAILURE(BackendBlip(back));
        EXPECT_FALSE(p.resetting());
        EXPECT_FALSE(window_->IsQuick());
        EXPECT_EQ(p.root()->currentWidget(), p.mainPage());
        // A URL handed over now asks for its request on the URL's login, which is still up.
        const std::string request = "R" + std::to_string(blip + 1);
        ASSERT_NO_FATAL_FAILURE(handOver(request));
        EXPECT_EQ(logins->Asked().empty() ? "" : logins->Asked().back(), request);
        EXPECT_EQ(logins->Made(), before);
        EXPECT_EQ(gate->Closes(), closes);
        EXPECT_EQ(p.root()->currentWidget(), p.mainPage());
        EXPECT_EQ(requests_.size(), 2u);
    }
}

// A link that comes while the session of the link before it is still being reset (the hub
// link's close can take a while): once the reset has ended, the window logs in with the newest
// link's request, and never with the link it replaced, whether or not that link's URL already
// waited for the reset. While the reset does not end, no session starts; a link after it has
// ended resets again.
struct LinkDuringReset {
    const char* name;
    bool earlierWaits;  // the replaced link's URL waits for the reset before the next link comes
};

void PrintTo(const LinkDuringReset& c, std::ostream* out) {
    *out << c.name;
}

class QuickLinkDuringResetTest : public QuickEndTest, public ::testing::WithParamInterface<LinkDuringReset> {};

TEST_P(QuickLinkDuringResetTest, TheNewestLinksRequestIsLoggedInWith) {
    // The reset's close of the hub link waits at a gate that the test opens.
    auto gate = std::make_shared<kstest::ResetGate>();
    kstest::GateOpener opener{gate};

    auto logins = std::make_shared<Logins>();
    ASSERT_NO_FATAL_FAILURE(StartAtTheGate(Recorded(Calls(), logins), gate));
    MainWindowProbe p(window_.get());
    ASSERT_EQ(requests_.size(), 1u);
    QPushButton* reload = p.quickPage()->findChild<QPushButton*>("ReloadButton");
    ASSERT_NE(reload, nullptr);

    gate->Set(false);
    reload->click();
    ASSERT_TRUE(kstest::ProcessEventsUntil([&] { return Links().size() == 2 && gate->Closes() == 1; }, 30000))
        << "links " << Links().size() << ", hub closes " << gate->Closes();
    if (GetParam().earlierWaits) {
        // Past the window's own wait after a reset, the link's URL waits for the reset to end.
        ASSERT_TRUE(kstest::ProcessEventsUntil([&] { return p.urlWaitsForReset(); }, 30000));
        EXPECT_EQ(requests_.size(), 1u);
    }
    reload->click();
    ASSERT_TRUE(kstest::ProcessEventsUntil([&] { return Links().size() == 3 && ShownLink() == Links().back(); },
                                           30000))
        << "links " << Links().size();
    EXPECT_EQ(requests_.size(), 1u) << "a session started while the reset went on";

    // The reset ends before the window's own wait for the newest link is over.
    gate->Set(true);
    ASSERT_TRUE(kstest::ProcessEventsUntil([&] { return requests_.size() >= 2 && WaitingWithLatestLink(); }, 30000))
        << "sessions " << requests_.size() << ", requests asked on a login up " << logins->Asked().size();
    ExpectNoMoreRefreshesThan(2);
    EXPECT_EQ(requests_.size(), 2u) << "a session for the replaced link";
    EXPECT_TRUE(logins->Asked().empty());
    EXPECT_EQ(gate->Closes(), 1);

    // A link after the reset has ended resets once more and logs in with its own request.
    reload->click();
    ASSERT_TRUE(kstest::ProcessEventsUntil(
        [&] { return Links().size() == 4 && requests_.size() == 3 && WaitingWithLatestLink(); }, 30000))
        << "links " << Links().size() << ", sessions " << requests_.size();
    EXPECT_EQ(gate->Closes(), 2);
    EXPECT_TRUE(logins->Asked().empty());
}

const LinkDuringReset kLinksDuringReset[] = {
    {"BeforeTheReplacedLinkWaits", false},
    {"WhileTheReplacedLinkWaits", true},
};

INSTANTIATE_TEST_SUITE_P(Resets, QuickLinkDuringResetTest, ::testing::ValuesIn(kLinksDuringReset),
                         [](const ::testing::TestParamInfo<LinkDuringReset>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace

namespace {

using corvane::ks2::chat::Session;

// How the chat server ends the console's chat connection in order, as when it shuts down or
// restarts.
enum class ChatEnd { namespace_disconnect, close_packet, disconnect_message };

// The same window with the process's real chat session, logged in through the test hub and
// talking to the test server as its chat server too: the quick-connect client is the server's,
// who opens a link when told to and allows the remote access the console asks for.
class QuickClientTest : public QuickEndTest {
protected:
    void SetUp() override {
        QuickEndTest::SetUp();
        kstest::TestHub::Options options;
        options.ca = ca_;
        hub_.reset(new kstest::TestHub(options));
        hub_->On("login", [](const Json::Value& req) {
            Json::Value members;
            members["_e"] = "ok";
            members["nid"] = "77";
            return kstest::TestHub::Replies{kstest::TestHub::ReplyTo(req, members)};
        });
        Setting("hub_port", std::to_string(hub_->Port()));
        Setting("chat_port", std::to_string(server_->Port()));
        Hub::instance().start();
    }

    void TearDown() override {
        // Closed first: the close takes the window's callbacks off the process's chat model.
        if (window_) {
            // Without a connected client the close asks nothing.
            MainWindowProbe(window_.get()).setQuickState(QuickSessionState::WaitingForClient);
            window_->close();
        }
        // The window's first, empty URL left one for no client, which its close does not take.
        Session::Instance().GetInfo()->SetClientCallback("", nullptr);
        QuickEndTest::TearDown();
        Session::Instance().Disconnect();
        kstest::StopHubLink();
        kstest::ForgetChatSession();
        hub_.reset();
        for (const char* key : {"hub_port", "chat_port", "server_host"})
            Setting(key, "");
    }

    WindowCalls RealChatCalls() {
        WindowCalls c = Calls();
        const WindowCalls real = WindowCalls::Real();
        c.info = real.info;
        c.startup = [this, startup = real.startup](const std::string& token, const std::string& request,
                                                   const std::string& client, const std::string& nid,
                                                   bool quick) {
            if (quick && client == kQuickClient)
                requests_.push_back(request);
            return startup(token, request, client, nid, quick);
        };
        // A session that ends closes the hub link too, so that no login of it is still under way.
        c.hub_close = real.hub_close;
        c.is_connected = real.is_connected;
        c.connect = real.connect;
        c.switch_client = real.switch_client;
        c.disconnect = real.disconnect;
        c.client_nodes = real.client_nodes;
        c.node_info = real.node_info;
        c.node_display = real.node_display;
        c.node_permissions = real.node_permissions;
        c.end_session = real.end_session;
        c.end_held = real.end_held;
        c.end_unconfirmed = real.end_unconfirmed;
        c.chat_closed = real.chat_closed;
        c.chat_ended_by_server = real.chat_ended_by_server;
        return c;
    }

    size_t ChatEvents(const std::string& name) {
        size_t n = 0;
        for (const auto& e : server_->Events())
            n += e["path"] == kstest::kChatPath && e["kind"] == "event" && e["event"] == name;
        return n;
    }
    Json::Value LastChatEvent(const std::string& name) {
        Json::Value last;
        for (const auto& e : server_->Events())
            if (e["path"] == kstest::kChatPath && e["kind"] == "event" && e["event"] == name)
                last = e["args"][0];
        return last;
    }
    void Join() {
        Json::Value join(Json::objectValue);
        join["cmd"] = "join";
        server_->Command(join);
    }
    // Once everything the chat server sent so far has reached the window: the client writes, and
    // the window has handled every update that came before that message.
    void Settle(const std::string& text) {
        Json::Value says(Json::objectValue);
        says["cmd"] = "client_says";
        says["text"] = text;
        says["quick"] = true;
        server_->Command(says);
        ASSERT_TRUE(kstest::ProcessEventsUntil([&] {
            std::list<std::shared_ptr<orvandel::gui::chat::Message>> messages;
            Session::Instance().GetInfo()->GetMessages(kQuickClient, messages);
            for (const auto& m : messages)
                if (m->text == text)
                    return true;
            return false;
        })) << Received();
        QCoreApplication::processEvents();
    }

    // The window with the real chat session, and the first link's client in it.
    MainWindow* StartWithAClient() {
        MainWindow::OpenSettings()->setValue("FirstRun", false);
        window_.reset(new MainWindow(RealChatCalls(), nullptr));
        AimRelayAt(window_.get());
        EXPECT_TRUE(kstest::ProcessEventsUntil(
            [&] { return WaitingWithLatestLink() && ChatEvents("get_client_info") >= 1; }, 30000))
            << Received();
        Join();
        EXPECT_TRUE(kstest::ProcessEventsUntil(
            [&] { return window_->GetQuickState() == QuickSessionState::ClientConnected; }, 30000));
        return window_.get();
    }

    // The client of the newest link joins: the window shows them, the console asks them for
    // remote access with that link's request (the asked-th request of the test, the second by
    // default), and nothing ends their session.
    void NextClientIsServed(MainWindowProbe& p, size_t asked = 2) {
        Join();
        ASSERT_TRUE(kstest::ProcessEventsUntil(
            [&] {
                return window_->GetQuickState() == QuickSessionState::ClientConnected &&
                       p.root()->currentWidget() != p.quickPage();
            },
            30000))
            << Received();
        ASSERT_EQ(ChatEvents("remote_request"), asked);
        EXPECT_EQ(LastChatEvent("remote_request")["req_id"].asString(), requests_.back());
        Settle("Still here");
        EXPECT_EQ(window_->GetQuickState(), QuickSessionState::ClientConnected);
    }

    void EndChatInOrder(ChatEnd how) {
        switch (how) {
            case ChatEnd::namespace_disconnect:
                server_->Disconnect(kstest::kChatPath);
                break;
            case ChatEnd::close_packet:
                server_->CloseSession(kstest::kChatPath);
                break;
            case ChatEnd::disconnect_message: {
                Json::Value args(Json::arrayValue);
                args.append(Json::Value(Json::objectValue));
                server_->Emit(kstest::kChatPath, "disconnect", args);
                break;
            }
        }
    }

    // What the server received, for a failure's message.
    std::string Received() {
        std::string out;
        for (const auto& e : server_->Events())
            if (e["kind"] == "event")
                out += e["path"].asString() + " " + e["event"].asString() + "\n";
        return out;
    }

    std::unique_ptr<kstest::TestHub> hub_;
};

// "Continue with new one-time link" after the operator ended a session with a client: the share
// page shows the new link, and nothing says remote access was asked for until a client opens
// that link and the console asks them.
TEST_F(QuickClientTest, ContinuingShowsTheNewLinkUntilItsClientComes) {
    MainWindow::OpenSettings()->setValue("FirstRun", false);
    window_.reset(new MainWindow(RealChatCalls(), nullptr));
    AimRelayAt(window_.get());
    MainWindowProbe p(window_.get());
    ASSERT_TRUE(kstest::ProcessEventsUntil(
        [&] { return WaitingWithLatestLink() && ChatEvents("get_client_info") >= 1; }, 30000))
        << Links().size() << " links, shown \"" << ShownLink() << "\", " << requests_.size()
        << " requests, state " << static_cast<int>(window_->GetQuickState()) << "; the server received:\n"
        << Received();

    // The first client opens the link and is asked for remote access.
    Join();
    ASSERT_TRUE(kstest::ProcessEventsUntil(
        [&] { return window_->GetQuickState() == QuickSessionState::ClientConnected; }, 30000));
    ASSERT_EQ(ChatEvents("remote_request"), 1u);

    // The operator ends the session, then continues with a new link.
    QWidget* parent = nullptr;
    kstest::AnswerBox(QMessageBox::Yes, &parent);
    p.endSessionButton()->click();
    ASSERT_TRUE(kstest::ProcessEventsUntil(
        [&] { return Links().size() == 2 && WaitingWithLatestLink() && ChatEvents("get_client_info") >= 2; },
        30000));
    p.quickPage()->widget(CQuickSessionWidget::EndedPage)->findChild<QPushButton*>("ContinueButton")->click();
    ASSERT_TRUE(kstest::ProcessEventsUntil(
        [&] { return Links().size() == 3 && WaitingWithLatestLink() && ChatEvents("get_client_info") >= 3; },
        30000))
        << "links " << Links().size() << ", sessions " << requests_.size() << ", client infos asked "
        << ChatEvents("get_client_info") << ", state " << static_cast<int>(window_->GetQuickState());
    Settle("Is anyone there?");

    // What the chat server told the new session: no client yet, no request.
    EXPECT_EQ(window_->GetQuickState(), QuickSessionState::WaitingForClient);
    EXPECT_EQ(p.root()->currentWidget(), p.quickPage());
    EXPECT_EQ(p.quickPage()->currentIndex(), CQuickSessionWidget::SharePage);
    EXPECT_EQ(ShownLink(), Links().back());
    EXPECT_EQ(ChatEvents("remote_request"), 1u);

    // A client opens the new link: the console asks them, for the new link's request.
    Join();
    // The page follows the state once the window has rebuilt its pages.
    ASSERT_TRUE(kstest::ProcessEventsUntil(
        [&] {
            return window_->GetQuickState() == QuickSessionState::ClientConnected &&
                   p.root()->currentWidget() != p.quickPage();
        },
        30000));
    ASSERT_EQ(ChatEvents("remote_request"), 2u);
    EXPECT_EQ(LastChatEvent("remote_request")["req_id"].asString(), requests_.back());
}


// Where the chat server's events and the backend's stand in what the server received.
size_t FirstIndexOf(const std::vector<Json::Value>& events, const char* path, const char* name) {
    for (size_t i = 0; i < events.size(); ++i)
        if (events[i]["path"] == path && events[i]["kind"] == "event" && events[i]["event"] == name)
            return i;
    return events.size();
}

// The operator ends the session while only the chat is cut (the backend stays reachable) and
// continues: no link is asked for while the chat server cannot hear of the end, since the end
// names only the client, whom every link shares, and would end the next link's session. Once
// the chat is back the end goes and is confirmed, then one new link; its client is viewed and
// nothing ends their session.
TEST_F(QuickClientTest, AnEndWhileTheChatIsCutIsToldBeforeTheNextLink) {
    MainWindowProbe p(StartWithAClient());
    if (HasFailure())
        return;

    server_->Cut(kstest::kChatPath, true);
    ASSERT_TRUE(kstest::ProcessEventsUntil(
        [&] { return Session::Instance().GetInfo()->GetStatus(kQuickClient) == orvandel::gui::chat::offline; },
        30000));
    QWidget* parent = nullptr;
    kstest::AnswerBox(QMessageBox::Yes, &parent);
    p.endSessionButton()->click();
    EXPECT_EQ(window_->GetQuickState(), QuickSessionState::Ended);
    EXPECT_TRUE(Session::Instance().EndHeld());
    p.quickPage()->widget(CQuickSessionWidget::EndedPage)->findChild<QPushButton*>("ContinueButton")->click();
    EXPECT_EQ(window_->GetQuickState(), QuickSessionState::WaitingForClient);
    ExpectNoMoreRefreshesThan(0);
    EXPECT_EQ(Links().size(), 1u);

    server_->Cut(kstest::kChatPath, false);
    ASSERT_TRUE(kstest::ProcessEventsUntil(
        [&] { return Links().size() == 2 && WaitingWithLatestLink() && ChatEvents("get_client_info") >= 3; },
        60000))
        << "links " << Links().size() << "; the server received:\n" << Received();
    ExpectNoMoreRefreshesThan(1);
    const std::vector<Json::Value> events = server_->Events();
    EXPECT_LT(FirstIndexOf(events, kstest::kChatPath, "end_session"),
              FirstIndexOf(events, kstest::kBackendPath, "refresh_token"))
        << Received();

    NextClientIsServed(p);
    if (HasFatalFailure())
        return;
    EXPECT_EQ(ChatEvents("end_session"), 1u) << Received();
}

// An end written on a chat connection that then went silent is never confirmed: the next link
// waits for the confirmation a bounded time, then comes all the same, and its session does not
// send the earlier end.
TEST_F(QuickClientTest, AnUnconfirmedEndHoldsTheNextLinkABoundedTime) {
    MainWindowProbe p(StartWithAClient());
    if (HasFailure())
        return;
    p.setEndConfirmationMs(4000);

    server_->Deafen(kstest::kChatPath, true);
    QWidget* parent = nullptr;
    kstest::AnswerBox(QMessageBox::Yes, &parent);
    p.endSessionButton()->click();
    EXPECT_FALSE(Session::Instance().EndHeld()) << "written on the connection up now";
    EXPECT_TRUE(Session::Instance().EndUnconfirmed());
    QElapsedTimer clock;
    clock.start();
    ASSERT_TRUE(kstest::ProcessEventsUntil([&] { return Refreshes() > 0; }, 60000));
    EXPECT_GE(clock.elapsed(), 3000) << "the link did not wait for the confirmation";
    server_->Deafen(kstest::kChatPath, false);
    ASSERT_TRUE(kstest::ProcessEventsUntil(
        [&] { return Links().size() == 2 && WaitingWithLatestLink() && ChatEvents("get_client_info") >= 2; },
        60000))
        << Received();
    Settle("Anyone?");
    EXPECT_EQ(ChatEvents("end_session"), 0u) << Received();
    EXPECT_FALSE(Session::Instance().EndUnconfirmed());
}

size_t LastIndexOf(const std::vector<Json::Value>& events, const char* path, const char* name) {
    for (size_t i = events.size(); i-- > 0;)
        if (events[i]["path"] == path && events[i]["kind"] == "event" && events[i]["event"] == name)
            return i;
    return events.size();
}

// The operator ends the session while only the chat is cut, and the backend's connection is
// reset meanwhile: back first, the backend brings a fresh link unasked (it asks for one each time
// it connects again). That link is not taken while the chat server cannot hear of the end: the
// login of its session would drop the end, which names only the client, whom every link shares.
// Once the chat is back the end goes first, then one fresh link is asked for, and its client is
// served. A chat server that takes the end and never confirms it holds the link a bounded time.
struct BackendFirst {
    const char* name;
    bool confirms;  // the chat server confirms the end
};

void PrintTo(const BackendFirst& c, std::ostream* out) {
    *out << c.name;
}

class QuickBackendFirstTest : public QuickClientTest, public ::testing::WithParamInterface<BackendFirst> {};

TEST_P(QuickBackendFirstTest, TheEndGoesBeforeTheNextLink) {
    MainWindowProbe p(StartWithAClient());
    if (HasFailure())
        return;
    if (!GetParam().confirms) {
        p.setEndConfirmationMs(4000);
        server_->Reply(kstest::kChatPath, "end_session", "end_session_unanswered", Json::Value(Json::arrayValue));
    }

    server_->Cut(kstest::kChatPath, true);
    ASSERT_TRUE(kstest::ProcessEventsUntil(
        [&] { return Session::Instance().GetInfo()->GetStatus(kQuickClient) == orvandel::gui::chat::offline; },
        30000));
    QWidget* parent = nullptr;
    kstest::AnswerBox(QMessageBox::Yes, &parent);
    p.endSessionButton()->click();
    EXPECT_TRUE(Session::Instance().EndHeld());
    p.quickPage()->widget(CQuickSessionWidget::EndedPage)->findChild<QPushButton*>("ContinueButton")->click();

    // The backend's connection drops and comes back while the chat is still cut.
    server_->Cut(kstest::kBackendPath, true);
    ASSERT_TRUE(kstest::ProcessEventsUntil(
        [&] { return window_->GetQuickState() == QuickSessionState::BackendError; }, 30000));
    server_->Cut(kstest::kBackendPath, false);
    ASSERT_TRUE(kstest::ProcessEventsUntil(
        [&] { return Links().size() >= 2 && window_->GetQuickState() == QuickSessionState::WaitingForClient; },
        60000))
        << "links " << Links().size() << ", state " << static_cast<int>(window_->GetQuickState());
    ExpectNoMoreRefreshesThan(1);
    EXPECT_EQ(Links().size(), 2u);
    EXPECT_EQ(link_asks_, 0);
    EXPECT_EQ(requests_.size(), 1u) << "a session began with the backend's link while the end waited";
    EXPECT_EQ(ShownLink(), "");
    EXPECT_TRUE(Session::Instance().EndHeld());

    server_->Cut(kstest::kChatPath, false);
    ASSERT_TRUE(kstest::ProcessEventsUntil(
        [&] { return Links().size() >= 3 && WaitingWithLatestLink() && ChatEvents("get_client_info") >= 3; },
        60000))
        << "links " << Links().size() << ", sessions " << requests_.size() << "; the server received:\n"
        << Received();
    ExpectNoMoreRefreshesThan(2);
    EXPECT_EQ(Links().size(), 3u);
    EXPECT_EQ(link_asks_, 1);
    EXPECT_EQ(requests_.size(), 2u);
    const std::vector<Json::Value> events = server_->Events();
    EXPECT_EQ(ChatEvents("end_session"), 1u) << Received();
    EXPECT_LT(FirstIndexOf(events, kstest::kChatPath, "end_session"),
              LastIndexOf(events, kstest::kBackendPath, "refresh_token"))
        << Received();

    NextClientIsServed(p);
    if (HasFatalFailure())
        return;
    EXPECT_EQ(ChatEvents("end_session"), 1u) << Received();
}

// The operator ends a quick-connect session with the chat up (the end told and confirmed) while
// the backend does not answer; its connection then drops and the backend refuses it when it
// comes back, so that the backend gives up and the state page offers Retry for
// "backend/offline" before any fresh link has come. The Retry does not log in with the ended
// link, which would ask its client for remote access again: it starts the backend again, whose
// greeting brings a fresh link; that link's login opens the chat, and only its client is asked
// for remote access.
TEST_F(QuickClientTest, RetryAfterAnEndAsksForAFreshLinkAndOnlyItsClientIsAsked) {
    MainWindowProbe p(StartWithAClient());
    if (HasFailure())
        return;
    ASSERT_EQ(requests_.size(), 1u);
    const std::string ended = requests_.back();
    server_->Deafen(kstest::kBackendPath, true);
    QWidget* parent = nullptr;
    kstest::AnswerBox(QMessageBox::Yes, &parent);
    p.endSessionButton()->click();
    ASSERT_EQ(window_->GetQuickState(), QuickSessionState::Ended);
    ASSERT_TRUE(kstest::ProcessEventsUntil(
        [&] { return ChatEvents("end_session") == 1 && !Session::Instance().EndUnconfirmed() && link_asks_ == 1; },
        30000))
        << Received();

    auto refuse = [this](bool on) {
        Json::Value command(Json::objectValue);
        command["cmd"] = "refuse";
        command["path"] = kstest::kBackendPath;
        command["on"] = on;
        server_->Command(command);
    };
    refuse(true);
    server_->Cut(kstest::kBackendPath, true);
    ASSERT_TRUE(kstest::ProcessEventsUntil(
        [&] { return window_->GetQuickState() == QuickSessionState::BackendError; }, 30000));
    server_->Cut(kstest::kBackendPath, false);
    QPushButton* retry = nullptr;
    ASSERT_TRUE(kstest::ProcessEventsUntil(
        [&] {
            retry = p.statePage()->findChild<QPushButton*>();
            return p.root()->currentWidget() == p.statePage() && retry && !retry->isHidden();
        },
        60000))
        << "the backend did not give up; the server received:\n"
        << Received();
    refuse(false);
    const size_t remoteRequests = ChatEvents("remote_request");
    const int links = relay_->Reports(Backend::Status::Ready);
    retry->click();
    ASSERT_TRUE(kstest::ProcessEventsUntil(
        [&] { return relay_->Reports(Backend::Status::Ready) > links || requests_.size() > 1; }, 30000));
    EXPECT_EQ(requests_, std::vector<std::string>{ended}) << "logged in with the ended link";

    ASSERT_TRUE(kstest::ProcessEventsUntil(
        [&] { return requests_.size() >= 2 && WaitingWithLatestLink() && ChatEvents("get_client_info") >= 2; },
        60000))
        << "links " << Links().size() << ", sessions " << requests_.size() << "; the server received:\n"
        << Received();
    EXPECT_EQ(requests_.size(), 2u);
    EXPECT_EQ(window_->GetQuickState(), QuickSessionState::WaitingForClient);
    EXPECT_EQ(ChatEvents("remote_request"), remoteRequests) << Received();
    NextClientIsServed(p);
    if (HasFatalFailure())
        return;
    EXPECT_NE(requests_.back(), ended);
    EXPECT_EQ(ChatEvents("end_session"), 1u) << Received();
}

const BackendFirst kBackendFirst[] = {
    {"TheChatServerConfirmsTheEnd", true},
    {"TheChatServerNeverConfirmsTheEnd", false},
};

INSTANTIATE_TEST_SUITE_P(Outages, QuickBackendFirstTest, ::testing::ValuesIn(kBackendFirst),
                         [](const ::testing::TestParamInfo<BackendFirst>& info) {
                             return std::string(info.param.name);
                         });

// The chat server closes the console's chat connection in order (as when it shuts down or
// restarts), before the operator's end or after the end left and before the server confirmed
// it. Nothing reconnects, so nothing can carry the end any more: the next link is not held for
// it. A fresh link comes, its login opens the chat again, and its client joins and is asked for
// remote access; nothing ends their session.
struct QuickClose {
    const char* name;
    ChatEnd how;
    bool afterTheEnd;
};

void PrintTo(const QuickClose& close, std::ostream* out) {
    *out << close.name;
}

class QuickClosedInOrderTest : public QuickClientTest, public ::testing::WithParamInterface<QuickClose> {
protected:
    void CloseInOrder() { EndChatInOrder(GetParam().how); }
};

TEST_P(QuickClosedInOrderTest, TheNextLinkComesAndItsClientIsServed) {
    MainWindowProbe p(StartWithAClient());
    if (HasFailure())
        return;
    const size_t infos = ChatEvents("get_client_info");
    QWidget* parent = nullptr;
    kstest::AnswerBox(QMessageBox::Yes, &parent);
    if (GetParam().afterTheEnd) {
        // The end leaves on a connection that the server then closes before it answers.
        server_->Deafen(kstest::kChatPath, true);
        p.endSessionButton()->click();
        EXPECT_TRUE(Session::Instance().EndUnconfirmed());
        EXPECT_FALSE(Session::Instance().EndHeld()) << "written on the connection up now";
        CloseInOrder();
    } else {
        CloseInOrder();
        ASSERT_TRUE(kstest::ProcessEventsUntil(
            [] { return Session::Instance().GetInfo()->GetStatus(kQuickClient) == orvandel::gui::chat::offline; },
            30000));
        p.endSessionButton()->click();
        EXPECT_TRUE(Session::Instance().EndHeld());
    }
    EXPECT_EQ(window_->GetQuickState(), QuickSessionState::Ended);
    ASSERT_TRUE(kstest::ProcessEventsUntil([&] { return Refreshes() >= 1; }, 30000))
        << "no link asked for after the end; the server received:\n" << Received();
    p.quickPage()->widget(CQuickSessionWidget::EndedPage)->findChild<QPushButton*>("ContinueButton")->click();
    ASSERT_TRUE(kstest::ProcessEventsUntil(
        [&] { return Links().size() == 3 && WaitingWithLatestLink() && ChatEvents("get_client_info") > infos; },
        30000))
        << "links " << Links().size() << "; the server received:\n" << Received();
    ExpectNoMoreRefreshesThan(2);
    EXPECT_FALSE(Session::Instance().EndUnconfirmed());

    NextClientIsServed(p);
    if (HasFatalFailure())
        return;
    // A deafened connection recorded nothing; no other connection heard an end.
    EXPECT_EQ(ChatEvents("end_session"), 0u) << Received();
}

const QuickClose kQuickCloses[] = {
    {"NamespaceDisconnectBeforeTheEnd", ChatEnd::namespace_disconnect, false},
    {"ClosePacketBeforeTheEnd", ChatEnd::close_packet, false},
    {"DisconnectMessageBeforeTheEnd", ChatEnd::disconnect_message, false},
    {"NamespaceDisconnectAfterTheEnd", ChatEnd::namespace_disconnect, true},
    {"ClosePacketAfterTheEnd", ChatEnd::close_packet, true},
    {"DisconnectMessageAfterTheEnd", ChatEnd::disconnect_message, true},
};

INSTANTIATE_TEST_SUITE_P(Closes, QuickClosedInOrderTest, ::testing::ValuesIn(kQuickCloses),
                         [](const ::testing::TestParamInfo<QuickClose>& info) {
                             return std::string(info.param.name);
                         });

// The chat server ends the console's chat connection in order (as when it restarts) while the
// share page waits for the client of its link, no end pending: nothing would ask for that
// client, so one fresh link is asked for at once, and its login opens the chat again. The server
// ending that chat too asks once more; the newest link is copied, and its client is served.
class QuickChatEndedWhileWaitingTest : public QuickClientTest, public ::testing::WithParamInterface<ChatEnd> {};

TEST_P(QuickChatEndedWhileWaitingTest, AFreshLinkComesAndItsClientIsServed) {
    MainWindow::OpenSettings()->setValue("FirstRun", false);
    window_.reset(new MainWindow(RealChatCalls(), nullptr));
    AimRelayAt(window_.get());
    MainWindowProbe p(window_.get());
    ASSERT_TRUE(kstest::ProcessEventsUntil(
        [&] { return WaitingWithLatestLink() && ChatEvents("get_client_info") >= 1; }, 30000))
        << Received();

    for (size_t round = 1; round <= 2; ++round) {
        SCOPED_TRACE("end " + std::to_string(round));
        EndChatInOrder(GetParam());
        ASSERT_TRUE(kstest::ProcessEventsUntil(
            [&] {
                return Links().size() == round + 1 && WaitingWithLatestLink() &&
                       ChatEvents("get_client_info") >= round + 1;
            },
            30000))
            << "links " << Links().size() << ", shown \"" << ShownLink() << "\", sessions " << requests_.size()
            << "; the server received:\n"
            << Received();
        ExpectNoMoreRefreshesThan(round);
        EXPECT_EQ(window_->GetQuickState(), QuickSessionState::WaitingForClient);
    }

    QPushButton* copy =
        p.quickPage()->widget(CQuickSessionWidget::SharePage)->findChild<QPushButton*>("CopyButton");
    ASSERT_NE(copy, nullptr);
    QApplication::clipboard()->setText("before");
    copy->click();
    EXPECT_EQ(QApplication::clipboard()->text().toStdString(), Links().back());
    NextClientIsServed(p, 1);
}

std::string ChatEndName(const ::testing::TestParamInfo<ChatEnd>& info) {
    static const char* const names[] = {"NamespaceDisconnect", "ClosePacket", "DisconnectMessage"};
    return names[static_cast<int>(info.param)];
}

void PrintTo(ChatEnd how, std::ostream* out) {
    *out << ChatEndName(::testing::TestParamInfo<ChatEnd>(how, 0));
}

INSTANTIATE_TEST_SUITE_P(Ends, QuickChatEndedWhileWaitingTest,
                         ::testing::Values(ChatEnd::namespace_disconnect, ChatEnd::close_packet,
                                           ChatEnd::disconnect_message),
                         ChatEndName);

// The same end of the chat with the backend deaf to the fresh link asked for: the page offers
// the dead link no more and asks nothing further; a Reload, once the backend hears again,
// brings a link whose client is served.
TEST_F(QuickClientTest, AChatEndedWhileWaitingAsksOnceWhenTheBackendNeverAnswers) {
    MainWindow::OpenSettings()->setValue("FirstRun", false);
    window_.reset(new MainWindow(RealChatCalls(), nullptr));
    AimRelayAt(window_.get());
    MainWindowProbe p(window_.get());
    ASSERT_TRUE(kstest::ProcessEventsUntil(
        [&] { return WaitingWithLatestLink() && ChatEvents("get_client_info") >= 1; }, 30000))
        << Received();

    server_->Deafen(kstest::kBackendPath, true);
    EndChatInOrder(ChatEnd::namespace_disconnect);
    ASSERT_TRUE(kstest::ProcessEventsUntil([&] { return link_asks_ >= 1; }, 30000)) << "no fresh link asked for";
    QPushButton* copy =
        p.quickPage()->widget(CQuickSessionWidget::SharePage)->findChild<QPushButton*>("CopyButton");
    ASSERT_NE(copy, nullptr);
    QApplication::clipboard()->setText("before");
    copy->click();
    EXPECT_EQ(QApplication::clipboard()->text(), "before");
    QElapsedTimer clock;
    clock.start();
    kstest::ProcessEventsUntil([&] { return link_asks_ > 1 || clock.elapsed() > 3000; }, 10000);
    EXPECT_EQ(link_asks_, 1);
    EXPECT_EQ(requests_.size(), 1u);
    EXPECT_EQ(window_->GetQuickState(), QuickSessionState::WaitingForClient);

    server_->Deafen(kstest::kBackendPath, false);
    p.quickPage()->findChild<QPushButton*>("ReloadButton")->click();
    ASSERT_TRUE(kstest::ProcessEventsUntil(
        [&] { return Links().size() == 2 && WaitingWithLatestLink() && ChatEvents("get_client_info") >= 2; },
        30000))
        << "links " << Links().size() << "; the server received:\n" << Received();
    Join();
    ASSERT_TRUE(kstest::ProcessEventsUntil(
        [&] { return window_->GetQuickState() == QuickSessionState::ClientConnected; }, 30000))
        << Received();
    ASSERT_EQ(ChatEvents("remote_request"), 1u);
    EXPECT_EQ(LastChatEvent("remote_request")["req_id"].asString(), requests_.back());
}

}  // namespace
