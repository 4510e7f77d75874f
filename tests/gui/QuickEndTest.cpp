// The window's quick-connect session against the test backend (the python-socketio server
// playing the quick-connect backend): links are asked for and shown as the operator ends
// sessions and continues with new links. The chat session is stood in for by the real chat
// model, changed as the chat server changes it.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "chat/QuickBackend.h"
#include "common/Settings/Settings.h"
#include "gui/GuiThread.h"
#include "gui/QuickSessionWidget.h"
#include "gui/chat/ElidedLabel.h"
#include "tests/gui/GuiTestEnv.h"
#include "tests/gui/WindowFixture.h"
#include "tests/support/Setting.h"
#include "tests/support/SharedTrust.h"
#include "tests/support/SioServer.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestCA.h"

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
                if (!relay->target)
                    return;
                WindowCalls::BackendCallback forward = relay->callback;
                QMetaObject::invokeMethod(
                    relay->target, [forward, status, text] { forward(status, text); }, Qt::QueuedConnection);
            });
        };
        c.refresh_token = [] { Backend::Instance().RefreshToken(); };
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
    };

    kstest::TempDir dir_;
    kstest::TestCA* const ca_ = &kstest::TestCA::Shared();
    std::unique_ptr<kstest::SioServer> server_;
    kstest::WindowSettingsReset reset_;
    kstest::QuietChat chat_;
    kstest::CallRecorder rec_;
    std::shared_ptr<Relay> relay_ = std::make_shared<Relay>();
    std::vector<std::string> requests_;
    int hub_closes_ = 0;
    std::unique_ptr<MainWindow> window_;
};

TEST_F(QuickEndTest, EachEndAsksForOneLinkAndContinuingShowsIt) {
    MainWindow::OpenSettings()->setValue("FirstRun", false);
    window_.reset(new MainWindow(Calls(), nullptr));
    {
        std::lock_guard<std::mutex> lock(relay_->mutex);
        relay_->target = window_.get();
    }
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

}  // namespace
