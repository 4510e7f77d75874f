// The hub link's one state, the independence of its connection attempts, and its survival of
// a handler that throws.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "tests/hubmodule/HubFixture.h"

using namespace kstest;
using Clock = std::chrono::steady_clock;

namespace {

double SecondsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

using Transition = std::pair<std::string, std::string>;

// The state changes the link logged, in order.
std::vector<Transition> Transitions(const LogCapture& log) {
    static const std::string kMark = "hub link: ";
    static const std::string kArrow = " -> ";
    std::vector<Transition> out;
    std::istringstream lines(log.All());
    std::string line;
    while (std::getline(lines, line)) {
        size_t mark = line.find(kMark);
        if (mark == std::string::npos)
            continue;
        std::string change = line.substr(mark + kMark.size());
        size_t arrow = change.find(kArrow);
        if (arrow != std::string::npos)
            out.emplace_back(change.substr(0, arrow), change.substr(arrow + kArrow.size()));
    }
    return out;
}

size_t CountTo(const LogCapture& log, const std::string& state) {
    size_t n = 0;
    for (const Transition& t : Transitions(log))
        n += t.second == state;
    return n;
}

// A log writer that throws on the first traffic lines of received text.
class FailingTrafficWriter : public orvandel::Core::Logging::Writer {
public:
    explicit FailingTrafficWriter(int failures) : failures_(failures) {
        orvandel::Core::Logging::AddWriter(this, 7);
    }
    ~FailingTrafficWriter() override { orvandel::Core::Logging::RemoveWriter(this, 7); }
    void VLog(int, const char*, const char* format, va_list) override {
        if (std::strncmp(format, "recv:", 5) == 0 && failures_.exchange(0) > 0)
            throw std::runtime_error("log writer failed");
    }

private:
    std::atomic<int> failures_;
};

}  // namespace

TEST_F(HubLinkTest, StatesOfALoginADropAndACloseAreLoggedInOrder) {
    LoginAndWaitOpen();
    hub_->Drop();
    ASSERT_TRUE(hub_->WaitFor([](const TestHub::State& s) { return s.FramesOf("hello") >= 2; }, 8000));
    ASSERT_TRUE(Eventually([this] { return CountTo(log_, "open") >= 2; }, 5000));
    Hub::instance().close();

    const std::vector<Transition> handshake = {
        {"idle", "resolving"},           {"resolving", "connecting"},
        {"connecting", "TLS handshake"}, {"TLS handshake", "WebSocket handshake"},
        {"WebSocket handshake", "open"},
    };
    std::vector<Transition> expected = handshake;
    expected.push_back({"open", "waiting to reconnect"});
    expected.push_back({"waiting to reconnect", "resolving"});
    expected.insert(expected.end(), handshake.begin() + 1, handshake.end());
    expected.push_back({"open", "closing"});
    expected.push_back({"closing", "idle"});
    // In a program whose earlier test joined the link, start() first brings it back to idle.
    std::vector<Transition> seen = Transitions(log_);
    if (!seen.empty() && seen.front() == Transition{"stopped", "idle"})
        seen.erase(seen.begin());
    EXPECT_EQ(seen, expected) << log_.All();
}

// A failed hello makes the link close itself on the work loop "hub"; the hub answers neither
// that close nor anything else on the old connection, so the close could wait up to its limit.
// A login meanwhile neither waits for it nor has its own traffic held up behind it.
TEST_F(HubLinkTest, LoginWhileAFailedHelloStillClosesIsServedAtOnce) {
    // Shared with the hub's thread, which may still run a script after the test body.
    struct Seen {
        std::mutex mutex;
        int hellos = 0;
        Clock::time_point helloAnswered, loginReceived;
    };
    auto seen = std::make_shared<Seen>();
    TestHub* hub = hub_.get();
    hub_->On("hello", [seen, hub](const Json::Value& req) {
        std::lock_guard<std::mutex> l(seen->mutex);
        if (seen->hellos++ == 0) {
            hub->StopReading();
            return TestHub::Replies{TestHub::ReplyTo(req, Members({{"_e", "hub/version"}}))};
        }
        seen->helloAnswered = Clock::now();
        return TestHub::Replies{TestHub::ReplyTo(req, Members({{"_e", "ok"}, {"ping", 0}}))};
    });
    hub_->On("login", [seen](const Json::Value& req) {
        std::lock_guard<std::mutex> l(seen->mutex);
        seen->loginReceived = Clock::now();
        return TestHub::Replies{TestHub::ReplyTo(req, Members({{"_e", "ok"}, {"nid", "42"}}))};
    });
    // As a session starts: no loss of an earlier link is reported.
    Hub::instance().close();
    Protocol::instance().subscribe_login(logins_.Listener());

    ASSERT_TRUE(Hub::instance().login("token-1", false));
    ASSERT_TRUE(logins_.WaitCount(1, 5000));
    EXPECT_EQ(logins_.Calls().at(0).first, "hub/version");
    // The link's own close has begun.
    const Transition closing{"open", "closing"};
    ASSERT_TRUE(Eventually(
        [&] {
            std::vector<Transition> t = Transitions(log_);
            return std::find(t.begin(), t.end(), closing) != t.end();
        },
        5000));

    auto started = Clock::now();
    ASSERT_TRUE(Hub::instance().login("token-2", false));
    EXPECT_LT(SecondsBetween(started, Clock::now()), 0.5);

    ASSERT_TRUE(hub_->WaitFor([](const TestHub::State& s) { return s.FramesOf("login") >= 1; }, 5000));
    std::lock_guard<std::mutex> l(seen->mutex);
    EXPECT_LT(SecondsBetween(seen->helloAnswered, seen->loginReceived), 1.0);
    EXPECT_EQ(hub_->Snapshot().MessagesOf("login").at(0)["key"].asString(), "token-2");
}

// Something throws while a received frame is handled. In the read handler (a log writer of
// the traffic) the attempt fails and the next one logs in; a failing login listener on the work
// loop "hub" is logged and the others, the link's own among them, still hear the outcome. The
// link never goes deaf.
struct ThrowCase {
    const char* name;
    bool inTrafficLog;
    const char* logged;    // the line that reports the exception
    size_t connections;    // connections once the link has logged in
    size_t loginFrames;    // login frames by then
    size_t reconnects;     // "waiting to reconnect" transitions by then
};

void PrintTo(const ThrowCase& c, std::ostream* os) {
    *os << c.name;
}

class HubHandlerThrowTest : public HubLinkTest, public ::testing::WithParamInterface<ThrowCase> {};

TEST_P(HubHandlerThrowTest, TheAttemptFailsAndTheNextOneLogsIn) {
    const ThrowCase& c = GetParam();
    AcceptLogins();
    // As a session starts: no loss of an earlier link reaches the listener.
    Hub::instance().close();
    FailingTrafficWriter writer(c.inTrafficLog ? 1 : 0);
    auto listenerThrows = std::make_shared<std::atomic<int>>(c.inTrafficLog ? 0 : 1);
    Protocol::instance().subscribe_login([listenerThrows](const std::string&, const std::string&) {
        if (listenerThrows->exchange(0) > 0)
            throw std::runtime_error("login listener failed");
    });

    LoginAndWaitOpen();
    ASSERT_TRUE(hub_->WaitFor(
        [&](const TestHub::State& s) {
            return s.connections.size() >= c.connections && s.FramesOf("login") >= c.loginFrames;
        },
        8000));
    ASSERT_TRUE(Eventually([&] { return log_.Contains(c.logged); }, 5000)) << log_.All();
    TestHub::State s = hub_->Snapshot();
    EXPECT_EQ(s.connections.size(), c.connections);
    EXPECT_EQ(s.connections[0].ended, c.connections > 1);
    EXPECT_EQ(CountTo(log_, "waiting to reconnect"), c.reconnects);
}

INSTANTIATE_TEST_SUITE_P(
    Throwers, HubHandlerThrowTest,
    ::testing::Values(ThrowCase{"TrafficLog", true, "recv exception: log writer failed", 2, 1, 1},
                      ThrowCase{"LoginListener", false, "login listener failed: login listener failed", 1, 1, 0}),
    [](const ::testing::TestParamInfo<ThrowCase>& info) { return info.param.name; });

// Also the workload of the thread-sanitizer build: every path of an attempt's end, many times.
TEST_F(HubLinkTest, FiftyLoginDropReconnectCloseCyclesLeaveNoThreadBehind) {
    int before = 0;
    // A link started again after an earlier test's join() has gone back to idle once already.
    const size_t idleAtStart = CountTo(log_, "idle");
    for (size_t i = 0; i < 50; ++i) {
        const size_t hellos = 2 * i;
        ASSERT_TRUE(Hub::instance().login("token-1", false));
        ASSERT_TRUE(
            hub_->WaitFor([&](const TestHub::State& s) { return s.FramesOf("hello") > hellos; }, 5000));
        hub_->Drop();
        ASSERT_TRUE(Eventually([&] { return CountTo(log_, "waiting to reconnect") > i; }, 5000)) << i;
        // Reconnects at once instead of after the 3 s wait.
        ASSERT_TRUE(Hub::instance().login("token-1", false));
        ASSERT_TRUE(
            hub_->WaitFor([&](const TestHub::State& s) { return s.FramesOf("hello") > hellos + 1; }, 5000));
        Hub::instance().close();
        ASSERT_EQ(CountTo(log_, "idle") - idleAtStart, i + 1);
        // Counted once the services that a login starts on first use run.
        if (i == 0)
            before = ThreadCount();
    }
    EXPECT_EQ(hub_->Snapshot().connections.size(), 100u);
    IoContextSingleton::stop();
    Hub::instance().join();
    // The two I/O threads, the work loop "hub" and the device notifications' loop are gone, and
    // nothing else of the link.
    EXPECT_TRUE(ThreadCountBecomes(before - 4)) << ThreadCount() << " threads, " << before << " before";
}
