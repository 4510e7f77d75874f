// The hub link against a TLS WebSocket test hub on loopback.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "tests/hubmodule/HubFixture.h"

using namespace kstest;
using Clock = std::chrono::steady_clock;

namespace {

// What a busy machine may add to a timer of the link and the work around it, in seconds:
// intervals are checked exactly from below and with this much room above.
const double kSlack = 5.0;

// Returns fractional seconds from the steady clock, so bounds such as 2.5 compare exactly and a
// change of the wall clock can't disturb them.
double SecondsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// The reconnect tests pass n = 2 after the first connection has gone, so the count has to include
// connections that opened and have ended since.
bool HasOpenConnections(const TestHub::State& s, size_t n) {
    return s.OpenCount() >= n;
}

}  // namespace

TEST_F(HubLinkTest, UpgradesWithServerNameAndBareRequestThenSendsHelloFirst) {
    // A stale error is planted before the login, so the empty value read at the end shows that
    // opening the link cleared it.
    Setting("login_error", "hub/offline");
    LoginAndWaitOpen();

    TestHub::Connection c = hub_->Snapshot().connections.at(0);
    EXPECT_EQ(c.serverName, "localhost");
    EXPECT_EQ(c.target, "/internal/hub/");
    EXPECT_EQ(c.hostHeader, "localhost");
    EXPECT_EQ(c.request.find("User-Agent"), std::string::npos) << c.request;
    EXPECT_EQ(c.request.find("Sec-WebSocket-Extensions"), std::string::npos) << c.request;
    // Frame 0 is the first one the hub received on this connection, so nothing, not even a login,
    // may precede the hello.
    Json::Value hello = ParseJson(c.frames.at(0));
    EXPECT_EQ(hello["_"].asString(), "hello");
    EXPECT_EQ(Setting("login_error"), "");
}

TEST_F(HubLinkTest, HubUrlSettingIsTheUpgradeTarget) {
    // Written before the login, because the target is needed for the upgrade request of the very
    // first attempt.
    Setting("hub_url", "/other/hub/");
    LoginAndWaitOpen();
    EXPECT_EQ(hub_->Snapshot().connections.at(0).target, "/other/hub/");
}

// Ways to lose or miss the link: the hub cuts the connection, closes it with code 1000, or isn't
// listening at all when the link connects.
enum class Failure { Drop, CloseFrame, Refused };

class HubReconnectTest : public HubLinkTest, public ::testing::WithParamInterface<Failure> {};

// Each kind of failure must lead to one wait of about 3 s and then a fresh connection. The start
// time is taken just before the failure is caused, so the measured gap can't come out shorter than
// the real wait.
TEST_P(HubReconnectTest, NewAttemptAboutThreeSecondsAfterFailure) {
    Clock::time_point failedAt;
    if (GetParam() == Failure::Refused) {
        hub_->StopListening();
        failedAt = Clock::now();
        ASSERT_TRUE(Hub::instance().login("token-1", false));
        // The failed attempt has to be in the log before the hub listens again; otherwise the
        // first attempt could still succeed and no retry would be measured.
        ASSERT_TRUE(log_.WaitFor("connect failed", 5000));
        hub_->Listen();
    } else {
        LoginAndWaitOpen();
        failedAt = Clock::now();
        if (GetParam() == Failure::Drop)
            hub_->Drop();
        else
            hub_->Close(1000);
    }
    // A refused attempt never reaches the hub, so the retry is its first connection. In the other
    // cases the lost connection counts too, which makes the new one the second.
    size_t expected = GetParam() == Failure::Refused ? 1 : 2;
    ASSERT_TRUE(
        hub_->WaitFor([&](const TestHub::State& s) { return HasOpenConnections(s, expected); }, 15000));
    double gap = SecondsBetween(failedAt, hub_->Snapshot().connections.back().acceptedAt);
    // Half a second of tolerance below the 3 s wait; the upper bound works out at 3 + 5 = 8 s.
    EXPECT_GT(gap, 2.5);
    EXPECT_LT(gap, 3.0 + kSlack);
    // The new link introduces itself again.
    EXPECT_TRUE(
        hub_->WaitFor([&](const TestHub::State& s) { return s.FramesOf("hello") >= expected; }, 5000));
}

INSTANTIATE_TEST_SUITE_P(Failures, HubReconnectTest,
                         ::testing::Values(Failure::Drop, Failure::CloseFrame, Failure::Refused),
                         [](const ::testing::TestParamInfo<Failure>& info) {
                             // The returned text becomes part of the test's name, so it has to be
                             // unique for each value and free of spaces and punctuation.
                             switch (info.param) {
                                 case Failure::Drop:
                                     return "Drop";
                                 case Failure::CloseFrame:
                                     return "CloseFrame";
                                 default:
                                     return "Refused";
                             }
                         });

TEST_F(HubLinkTest, CloseSendsCode1000AndNothingReconnects) {
    AcceptLogins();
    LoginAndWaitOpen();
    auto started = Clock::now();
    Hub::instance().close();
    // Well within the 5 s limit of the close handshake.
    EXPECT_LT(SecondsBetween(started, Clock::now()), 4.5);
    // The hub may notice the end slightly after close() returns, so the close code is read only
    // once the connection is marked as ended.
    ASSERT_TRUE(hub_->WaitFor([](const TestHub::State& s) { return s.connections.at(0).ended; }, 3000));
    EXPECT_EQ(hub_->Snapshot().connections.at(0).closeCode, 1000);

    EXPECT_FALSE(Hub::instance().send("{\"_\":\"late\"}"));
    // This wait is meant to time out. Its 4 s outlast the 3 s reconnect wait, so a retry still
    // pending after the close would show up here.
    EXPECT_FALSE(hub_->WaitFor([](const TestHub::State& s) { return s.connections.size() > 1; }, 4000));
}

// The hub stops reading as soon as it gets the hello, so it never sees the close frame and never
// answers it. close() then has to give up by itself after its 5 s limit.
TEST_F(HubLinkTest, CloseAgainstHubThatNeverAnswersReturnsWithinItsLimit) {
    hub_->On("hello", [this](const Json::Value& req) {
        hub_->StopReading();
        return TestHub::Replies{TestHub::ReplyTo(req, Members({{"_e", "ok"}}))};
    });
    LoginAndWaitOpen();
    auto started = Clock::now();
    Hub::instance().close();
    double took = SecondsBetween(started, Clock::now());
    // The lower bound shows that close() really waited for the answer; the upper one, 5 + 5 = 10
    // s, that it doesn't hang.
    EXPECT_GT(took, 4.0);
    EXPECT_LT(took, 5.0 + kSlack);
}

TEST_F(HubLinkTest, SendWithoutAnOpenLinkIsReportedAsNotSent) {
    EXPECT_FALSE(Hub::instance().send("{\"_\":\"early\"}"));
    // Refused while the attempt connects, too.
    hub_->StopListening();
    ASSERT_TRUE(Hub::instance().login("token-1", false));
    // From here the link is between two attempts, so the next send finds a login under way but no
    // open connection.
    ASSERT_TRUE(log_.WaitFor("connect failed", 5000));
    EXPECT_FALSE(Hub::instance().send("{\"_\":\"early\"}"));
    hub_->Listen();
    ASSERT_TRUE(hub_->WaitFor([](const TestHub::State& s) { return s.FramesOf("hello") >= 1; }, 15000));
    // By now a connection is open and its hello has arrived. A count of zero shows that refused
    // texts aren't kept and delivered later.
    EXPECT_EQ(hub_->Snapshot().FramesOf("early"), 0u);
}

// A text for a login goes out only on the connection that the hub logged in: none while its
// answer is due or when the hub refuses it, none on the next connection once that one is
// lost, none after a close. The connection's own hello and login go out all the same.
TEST_F(HubLinkTest, TextForALoginGoesOnlyOnTheConnectionThatTheHubLoggedIn) {
    // The handler holds its own reference, so the value lives as long as the handler does. It is
    // atomic because the test changes it while the hub may be answering.
    auto answer = std::make_shared<std::atomic<int>>(0);  // 0: none, 1: success, 2: "hub/dup"
    hub_->On("login", [answer](const Json::Value& req) {
        // An empty reply list leaves the login pending, which is the state the first round needs.
        if (*answer == 0)
            return TestHub::Replies{};
        return TestHub::Replies{TestHub::ReplyTo(
            req, *answer == 1 ? Members({{"_e", "ok"}, {"nid", "42"}}) : Members({{"_e", "hub/dup"}, {"nid", ""}}))};
    });
    const auto sent = [this](const std::string& mark) {
        return hub_->Snapshot().FramesOf(mark);
    };
    const auto text = [](const std::string& mark) { return "{\"_\":\"" + mark + "\"}"; };

    // The login is not answered, then refused as a duplicate: no connection is logged in.
    for (int refused : {0, 2}) {
        *answer = refused;
        // The count from before this round's login; waiting for more than that keeps the login
        // frame of the earlier round from satisfying the wait.
        const size_t logins = hub_->Snapshot().FramesOf("login");
        ASSERT_TRUE(Hub::instance().login("token-1", false));
        ASSERT_TRUE(
            hub_->WaitFor([logins](const TestHub::State& s) { return s.FramesOf("login") > logins; }, 15000));
        // Only the refusal leaves a log line to wait for; the unanswered login has no outcome.
        if (refused) {
            ASSERT_TRUE(log_.WaitFor("hub/dup", 5000));
        }
        EXPECT_EQ(Hub::instance().logged_in(), 0u);
        // A non-zero id is used, so the refusal isn't merely that of the value 0, which stands for
        // no logged-in connection.
        EXPECT_FALSE(Hub::instance().send_logged_in(1, text("unanswered")));
    }

    *answer = 1;
    ASSERT_TRUE(Hub::instance().login("token-1", false));
    ASSERT_TRUE(Eventually([] { return Hub::instance().logged_in() != 0; }, 15000));
    const uint64_t first = Hub::instance().logged_in();
    EXPECT_TRUE(Hub::instance().send_logged_in(first, text("first")));
    ASSERT_TRUE(hub_->WaitFor([](const TestHub::State& s) { return s.FramesOf("first") == 1; }, 5000));
    // Id 0 is refused even while a connection is logged in, so a caller that read logged_in() too
    // early can't send by accident.
    EXPECT_FALSE(Hub::instance().send_logged_in(0, text("none")));

    // Lost: the next connection is logged in under another id; the first one's texts go nowhere.
    const size_t connections = hub_->Snapshot().connections.size();
    hub_->Drop();
    // The loss is noticed asynchronously; only when the id is back at 0 does the next check test
    // the state without a login.
    ASSERT_TRUE(Eventually([] { return Hub::instance().logged_in() == 0; }, 5000));
    EXPECT_FALSE(Hub::instance().send_logged_in(first, text("lost")));
    // No login() call is made here: the link reconnects and logs in again by itself.
    ASSERT_TRUE(Eventually([] { return Hub::instance().logged_in() != 0; }, 15000));
    const uint64_t second = Hub::instance().logged_in();
    EXPECT_NE(second, first);
    // A logged-in connection exists at this point, so the refusal can only come from comparing the
    // ids.
    EXPECT_FALSE(Hub::instance().send_logged_in(first, text("lost")));
    EXPECT_TRUE(Hub::instance().send_logged_in(second, text("second")));
    ASSERT_TRUE(hub_->WaitFor([](const TestHub::State& s) { return s.FramesOf("second") == 1; }, 5000));
    const TestHub::State s = hub_->Snapshot();
    ASSERT_GT(s.connections.size(), connections);
    // Refers into the local snapshot, which must stay alive while the frames are examined.
    const std::vector<std::string>& frames = s.connections.back().frames;
    EXPECT_EQ(std::count(frames.begin(), frames.end(), text("second")), 1);

    Hub::instance().close();
    EXPECT_EQ(Hub::instance().logged_in(), 0u);
    EXPECT_FALSE(Hub::instance().send_logged_in(second, text("closed")));
    // The counts are unsigned, so a sum of 0 means that each of the four refused texts stayed away
    // from the hub.
    EXPECT_EQ(sent("unanswered") + sent("none") + sent("lost") + sent("closed"), 0u);
}

TEST_F(HubLinkTest, FiftySendsArriveAsFiftyFramesInOrder) {
    LoginAndWaitOpen();
    for (int i = 0; i < 50; ++i)
        ASSERT_TRUE(Hub::instance().send("{\"_\":\"seq\",\"n\":" + std::to_string(i) + "}"));
    ASSERT_TRUE(hub_->WaitFor([](const TestHub::State& s) { return s.FramesOf("seq") >= 50; }, 5000));
    std::vector<Json::Value> seq = hub_->Snapshot().MessagesOf("seq");
    // The wait ends at 50 or more; the exact size then catches a duplicate, and the loop below a
    // swapped pair.
    ASSERT_EQ(seq.size(), 50u);
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(seq[i]["n"].asInt(), i);
}

TEST_F(HubLinkTest, PingsAtTheIntervalOfTheHelloReply) {
    TestHub::Options options;
    options.ping = 1;
    StartHub(options);
    LoginAndWaitOpen();
    // Taken once the link is seen as open, so the first ping may already have gone out. Pings at
    // 0, 1 and 2 s span 2 s, and the lower bound of 1.5 s leaves room for that head start.
    auto open = Clock::now();
    ASSERT_TRUE(hub_->WaitFor([](const TestHub::State& s) { return s.connections.at(0).pings >= 3; }, 10000));
    double took = SecondsBetween(open, Clock::now());
    // Three pings a second apart, the first when the interval is set.
    EXPECT_GT(took, 1.5);
    EXPECT_LT(took, 2.0 + kSlack);
}

TEST_F(HubLinkTest, PingIntervalZeroSendsNoPing) {
    LoginAndWaitOpen();
    // Waiting for this line first makes sure the hello's reply has been handled before the quiet
    // period starts. Intervals are whole seconds, so 1.5 s would be enough to see a ping even at
    // the shortest one.
    ASSERT_TRUE(log_.WaitFor("ping disabled", 3000));
    EXPECT_FALSE(hub_->WaitFor([](const TestHub::State& s) { return s.connections.at(0).pings > 0; }, 1500));
}

TEST_F(HubLinkTest, HubThatAnswersNoPingIsDroppedAfterTheFourthIntervalAndReconnected) {
    TestHub::Options options;
    options.ping = 1;
    StartHub(options);
    // True for the first hello only: that connection goes unread and its pings unanswered, while
    // the next one is served normally and can stay open.
    auto silent = std::make_shared<bool>(true);
    hub_->On("hello", [this, silent](const Json::Value& req) {
        if (*silent)
            hub_->StopReading();
        *silent = false;
        return TestHub::Replies{TestHub::ReplyTo(req, Members({{"_e", "ok"}, {"ping", 1}}))};
    });
    LoginAndWaitOpen();
    ASSERT_TRUE(hub_->WaitFor([](const TestHub::State& s) { return HasOpenConnections(s, 2); }, 20000));
    TestHub::State s = hub_->Snapshot();
    // Dropped at the fourth expiry (about 4 s), then the 3 s reconnect wait.
    double gap = SecondsBetween(s.connections.at(0).acceptedAt, s.connections.at(1).acceptedAt);
    // About 4 s until the drop plus 3 s of waiting gives 7 s. A drop one interval early, at 3 s,
    // would give about 6 s.
    EXPECT_GT(gap, 6.0);
    EXPECT_LT(gap, 7.0 + kSlack);
}

// One certificate the link must refuse: signed by an authority it doesn't know, or issued for a
// host name other than the one it connects to.
struct CertCase {
    const char* name;
    bool otherAuthority;
    const char* host;
};

class HubCertificateTest : public HubLinkTest, public ::testing::WithParamInterface<CertCase> {};

TEST_P(HubCertificateTest, RefusedAndRetried) {
    TestCA other("Kestrune Other CA");
    TestHub::Options options;
    // Only one property is wrong in each case: the foreign authority signs for the right host,
    // while the fixture's own authority signs for the wrong one.
    options.ca = GetParam().otherAuthority ? &other : ca_;
    options.host = GetParam().host;
    StartHub(options);

    ASSERT_TRUE(Hub::instance().login("token-1", false));
    // Counts accepted connections, not open ones, since a failed TLS handshake never gets as far
    // as the upgrade.
    ASSERT_TRUE(hub_->WaitFor([](const TestHub::State& s) { return s.connections.size() >= 2; }, 15000));
    TestHub::State s = hub_->Snapshot();
    for (const TestHub::Connection& c : s.connections) {
        EXPECT_FALSE(c.open);
        // No frame may arrive, so neither hello nor token is sent to a hub whose certificate was
        // refused.
        EXPECT_TRUE(c.frames.empty());
    }
    double gap = SecondsBetween(s.connections[0].acceptedAt, s.connections[1].acceptedAt);
    EXPECT_GT(gap, 2.5);
    EXPECT_LT(gap, 3.0 + kSlack);
    EXPECT_GE(log_.Count("ssl handshake failed"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Certificates, HubCertificateTest,
                         ::testing::Values(CertCase{"UnknownAuthority", true, "localhost"},
                                           CertCase{"OtherHostName", false, "hub.other.example"}),
                         [](const ::testing::TestParamInfo<CertCase>& info) { return info.param.name; });

TEST_F(HubLinkTest, LoginAfterStopFlagRefusesAndConnectsNothing) {
    IoContextSingleton::stop();
    // The stop flag has to be set before the login; the call then reports false instead of
    // starting an attempt.
    EXPECT_FALSE(Hub::instance().login("token-1", false));
    EXPECT_FALSE(hub_->WaitFor([](const TestHub::State& s) { return !s.connections.empty(); }, 1000));
}

TEST_F(HubLinkTest, LoginOnAnOpenLinkClosesItWith1000AndConnectsAnew) {
    LoginAndWaitOpen();
    ASSERT_TRUE(Hub::instance().login("token-2", false));
    ASSERT_TRUE(hub_->WaitFor([](const TestHub::State& s) { return HasOpenConnections(s, 2); }, 5000));
    ASSERT_TRUE(hub_->WaitFor([](const TestHub::State& s) { return s.connections.at(0).ended; }, 3000));
    EXPECT_EQ(hub_->Snapshot().connections.at(0).closeCode, 1000);
}

TEST_F(HubLinkTest, LostLinkIsReportedOfflineButAClosedOneIsNot) {
    // Subscribed before the first login, so call 0 is its result and the later indexes follow the
    // order of events.
    Protocol::instance().subscribe_login(logins_.Listener());
    AcceptLogins();
    // As a session starts: a login after a close reports no loss of the link before it.
    Hub::instance().close();
    LoginAndWaitOpen();
    ASSERT_TRUE(logins_.WaitCount(1, 5000));
    EXPECT_EQ(logins_.Calls().at(0), std::make_pair(std::string("ok"), std::string("42")));
    // Waits for the frame that follows a successful login before the stored node id is read.
    ASSERT_TRUE(hub_->WaitFor([](const TestHub::State& s) { return s.FramesOf("node_info") >= 1; }, 5000));
    EXPECT_EQ(Setting("node_id"), "42");

    hub_->Drop();
    ASSERT_TRUE(logins_.WaitCount(2, 5000));
    EXPECT_EQ(logins_.Calls().at(1), std::make_pair(std::string("hub/offline"), std::string("")));
    // Polled, because the setting may be cleared slightly after the listener was called.
    EXPECT_TRUE(Eventually([this] { return Setting("node_id").empty(); }, 2000));

    ASSERT_TRUE(hub_->WaitFor([](const TestHub::State& s) { return HasOpenConnections(s, 2); }, 15000));
    ASSERT_TRUE(logins_.WaitCount(3, 5000));
    // Only calls added from here on are checked. The close may report nothing at all, in which
    // case the loop has no work.
    size_t before = logins_.Calls().size();
    Hub::instance().close();
    for (size_t i = before; i < logins_.Calls().size(); ++i)
        EXPECT_NE(logins_.Calls()[i].first, "hub/offline");
}

TEST_F(HubLinkTest, CloseThenJoinLeavesNoThreadOfTheLink) {
    AcceptLogins();
    LoginAndWaitOpen();
    // The login's follow-up work must have begun before the close, or threads it starts could be
    // missing from the count.
    ASSERT_TRUE(hub_->WaitFor([](const TestHub::State& s) { return s.FramesOf("node_info") >= 1; }, 5000));
    // Counted after the close, which also stops the peer listeners of the login.
    Hub::instance().close();
    int before = ThreadCount();
    // The stop comes before the join, which waits for threads that end only once they are told to.
    IoContextSingleton::stop();
    Hub::instance().join();
    // The two I/O threads, the work loop "hub" and the device notifications' loop are gone.
    EXPECT_TRUE(ThreadCountBecomes(before - 4)) << ThreadCount() << " threads, " << before << " before";
}

TEST_F(HubLinkTest, TokenNeverReachesTheLogFile) {
    const std::string token = "tk-SECRET-7f3a9c";
    std::string path = dir_ / "hub.log";
    std::unique_ptr<orvandel::Core::Logging::FileWriter> file(
        orvandel::Core::Logging::CreateFileWriter(path));
    orvandel::Core::Logging::AddWriter(file.get(), 0);
    orvandel::Core::Logging::AddWriter(file.get(), 7);
    // The reply repeats the token, so it passes through the link in both directions and incoming
    // texts are checked for masking as well.
    hub_->On("login", [token](const Json::Value& req) {
        return TestHub::Replies{
            TestHub::ReplyTo(req, Members({{"_e", "ok"}, {"nid", "42"}, {"token", token}}))};
    });
    // Failures up to the removal of the writer are only recorded, not fatal, so the clean-up below
    // is always reached.
    EXPECT_TRUE(Hub::instance().login(token, false));
    EXPECT_TRUE(hub_->WaitFor([](const TestHub::State& s) { return s.FramesOf("node_info") >= 1; }, 5000));
    Hub::instance().close();
    // Removed before the writer goes, also when the login failed.
    orvandel::Core::Logging::RemoveWriter(file.get(), 0);
    orvandel::Core::Logging::RemoveWriter(file.get(), 7);
    file.reset();

    std::string text = ReadFile(path);
    // Without this check the test would also pass if nothing had been logged; the masked key
    // proves that the login line is there.
    EXPECT_NE(text.find("\"key\":\"***\""), std::string::npos) << "the login was not logged";
    EXPECT_EQ(text.find(token), std::string::npos);
    // The hub did get it.
    EXPECT_EQ(hub_->Snapshot().MessagesOf("login").at(0)["key"].asString(), token);
}
