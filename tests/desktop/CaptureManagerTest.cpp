/*
 * Checks the screen capture manager, its threads, its timer and its configuration with a fake
 * frame processor, so that pauses, errors and teardown show up as plain counts. The fixture gives
 * the manager a Thread_Data with 10 ms timers and a monitors callback; for each monitor the
 * callback returns, a capture thread calls the runner, which creates a FakeProcessor. That
 * processor answers from a script kept in statics, and a nonzero answer ends the capture and makes
 * the manager start again. Scripts and callbacks are set before the start, and the tests then poll
 * the counters, because the work happens on other threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

#include "desktop/FrameProcessor.h"
#include "desktop/ScreenCaptureManager.h"
#include "tests/desktop/Servers.h"
#include "tests/support/Eventually.h"
#include "tests/support/Threads.h"

namespace sc = TQ::Screen_Capture;
using desktoptest::RuntimeDir;
using desktoptest::ScopedEnv;
using desktoptest::XServer;
using kstest::Eventually;

namespace {

// Takes width before height, while CreateMonitor is given the height first; the swap is made here
// so that the tables can be read as width x height at x, y.
sc::Monitor M(int index, int id, int width, int height, int x, int y) {
    return sc::CreateMonitor(index, id, height, width, x, y, "m", "m", 0, 1.0f);
}

// The current desktop is 800x600 at 0,0 with 640x480 to its right, 1440 wide in total. A monitor
// stays valid when its index, id and offset match and it is no larger than the current one, so the
// 400 wide half passes and the 900 wide one fails. The last row would end at 1000 + 640 = 1640,
// beyond 1440.
TEST(MonitorStillValid, Table) {
    const std::vector<sc::Monitor> current = {M(0, 0, 800, 600, 0, 0), M(1, 1, 640, 480, 800, 0)};
    struct Case {
        const char* name;
        sc::Monitor monitor;
        bool valid;
    };
    const Case cases[] = {
        {"unchanged", M(1, 1, 640, 480, 800, 0), true},
        {"moved", M(1, 1, 640, 480, 700, 0), false},
        {"moved down", M(0, 0, 800, 600, 0, 10), false},
        {"left half of a larger one", M(0, 0, 400, 600, 0, 0), true},
        {"id gone", M(0, 7, 800, 600, 0, 0), false},
        {"index out of range", M(2, 1, 640, 480, 800, 0), false},
        {"negative index", M(-1, 1, 640, 480, 800, 0), false},
        {"taller than the current one", M(1, 1, 640, 500, 800, 0), false},
        {"wider than the current one", M(0, 0, 900, 600, 0, 0), false},
        {"past the width of the desktop", M(1, 1, 640, 480, 1000, 0), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(sc::MonitorStillValid(current, c.monitor), c.valid) << c.name;
    // With no current monitors even index 0 is out of range.
    EXPECT_FALSE(sc::MonitorStillValid({}, M(0, 0, 800, 600, 0, 0)));
}

// A processor whose results follow a script shared by all its instances.
struct FakeProcessor : sc::BaseFrameProcessor {
    // Static because the capture code creates the processors itself, a new one at each start of a
    // monitor's capture, and the tests have no instance to ask. Atomic because several capture
    // threads count at once.
    static std::atomic<int> inits, frames, alive;
    static std::mutex scriptMutex;
    static std::vector<int> script;  // results of the first frames, then 0

    FakeProcessor() { ++alive; }
    ~FakeProcessor() override { --alive; }
    // Init succeeds each time, so a failure in these tests can come only from the script in
    // ProcessFrame.
    int Init(const std::shared_ptr<sc::Thread_Data>& data, const sc::Monitor&) {
        Data = data;
        ++inits;
        return 0;
    }
    int ProcessFrame(const sc::Monitor&) {
        // The increment gives each call its own number, also with two threads, so each script
        // entry is handed out once. With script {1} call 0 returns 1 and calls 1, 2 and so on
        // return 0; which monitor makes call 0 is not fixed.
        const int n = frames++;
        std::lock_guard<std::mutex> lock(scriptMutex);
        return n < static_cast<int>(script.size()) ? script[n] : 0;
    }
};
std::atomic<int> FakeProcessor::inits{0}, FakeProcessor::frames{0}, FakeProcessor::alive{0};
std::mutex FakeProcessor::scriptMutex;
std::vector<int> FakeProcessor::script;

void RunFake(const std::shared_ptr<sc::Thread_Data>& data, sc::Monitor& monitor) {
    sc::TryCaptureMonitor<FakeProcessor>(data, monitor);
}

// An Xvfb split into two monitors, the manager's data with short intervals and a monitors
// callback that counts its calls.
class CaptureManager : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(x.ok());
        ASSERT_TRUE(desktoptest::UseTwoMonitors(x, env, runtime));
        Fresh({});
    }
    // New manager data with short intervals, and a processor that starts counting afresh and
    // follows script.
    void Fresh(const std::vector<int>& script) {
        // The script is replaced without scriptMutex, so no capture thread may be running here: a
        // test that calls this again must reset the manager first. monitorCalls is not set back.
        FakeProcessor::inits = 0;
        FakeProcessor::frames = 0;
        FakeProcessor::script = script;
        data = std::make_shared<sc::Thread_Data>();
        data->FrameTimer = std::make_shared<sc::Timer>(std::chrono::milliseconds(10));
        data->MouseTimer = std::make_shared<sc::Timer>(std::chrono::milliseconds(10));
        // Looks up monitors at each call, so a test can replace that function after SetUp, as long
        // as it does so before the start.
        data->monitorsCallback = [this] {
            ++monitorCalls;
            return monitors();
        };
    }
    void TearDown() override {
        // The manager has to go first: its end stops the capture threads, and the processors die
        // with them. A test that has reset it already loses nothing here.
        manager.reset();
        EXPECT_EQ(FakeProcessor::alive, 0);
    }
    // For tests that run from the first frame; those that pause beforehand build the manager
    // themselves.
    void Start() {
        manager = std::make_shared<sc::ScreenCaptureManager>(data, RunFake);
        manager->start();
    }

    XServer x;
    RuntimeDir runtime;
    ScopedEnv env;
    std::shared_ptr<sc::Thread_Data> data;
    std::function<std::vector<sc::Monitor>()> monitors = [] { return sc::GetMonitors(true); };
    std::atomic<int> monitorCalls{0};
    // Declared last and so destroyed first, ahead of the data, the function and the counter that
    // its threads use.
    std::shared_ptr<sc::ScreenCaptureManager> manager;
};

TEST_F(CaptureManager, EmptyListAsksAboutOnceASecondAndStartsNothing) {
    monitors = [] { return std::vector<sc::Monitor>(); };
    const auto started = std::chrono::steady_clock::now();
    Start();
    ASSERT_TRUE(Eventually([&] { return monitorCalls >= 3; }, 20000));
    const auto elapsed = std::chrono::steady_clock::now() - started;
    // Three calls have two waits of about a second between them, hence at least 2000 ms.
    EXPECT_GE(elapsed, std::chrono::milliseconds(2000));
    EXPECT_EQ(FakeProcessor::inits, 0);
}

TEST_F(CaptureManager, PausedBeforeStartCapturesOncePerThreadUntilResumed) {
    manager = std::make_shared<sc::ScreenCaptureManager>(data, RunFake);
    manager->pause();
    manager->start();
    // Two monitors with one frame each make two frames. The sleep after this spans about thirty 10
    // ms intervals, so a thread that ignored the pause would raise the count.
    ASSERT_TRUE(Eventually([&] { return FakeProcessor::frames >= 2; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // nothing more may come
    EXPECT_EQ(FakeProcessor::frames, 2);
    EXPECT_TRUE(manager->isPaused());
    manager->resume();
    EXPECT_TRUE(Eventually([&] { return FakeProcessor::frames >= 10; }));
}

TEST_F(CaptureManager, ExpectedErrorWhilePausedRestartsUnpaused) {
    // One of the two monitors gets the error on its first frame, and the restart covers both: 2 +
    // 2 = 4 inits and two calls of the monitors callback. A manager still paused would give one
    // frame per thread and not reach ten.
    FakeProcessor::script = {1};
    manager = std::make_shared<sc::ScreenCaptureManager>(data, RunFake);
    manager->pause();
    manager->start();
    // Both monitors' threads start again; one of them alone may capture the ten frames.
    ASSERT_TRUE(Eventually([&] { return FakeProcessor::frames >= 10 && FakeProcessor::inits >= 4; }));
    EXPECT_FALSE(manager->isPaused());
    EXPECT_EQ(monitorCalls, 2);
    EXPECT_EQ(FakeProcessor::inits, 4);
}

TEST_F(CaptureManager, DestroyedWhilePausedEndsEveryThreadAndProcessor) {
    // Set before the start, so that a cursor thread runs beside the two capture threads and has to
    // end as well.
    data->onMouseChanged = [](const sc::Image*, const sc::MousePoint&) {};
    Start();
    ASSERT_TRUE(Eventually([&] { return FakeProcessor::frames >= 4; }));
    manager->pause();
    const auto before = std::chrono::steady_clock::now();
    manager.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
    EXPECT_EQ(FakeProcessor::alive, 0);
}

// The owner's last reference may go on one of the manager's own threads: a capture thread (a
// frame or failure callback) or the manager thread (the monitors callback). The manager ends there
// without waiting for itself, and every thread it started ends.
TEST_F(CaptureManager, DestroyedOnItsOwnThreadLeavesNoThreadBehind) {
    for (bool onCaptureThread : {true, false}) {
        SCOPED_TRACE(onCaptureThread ? "on a capture thread" : "on the manager thread");
        FakeProcessor::inits = 0;
        // Taken before this round's manager exists; the count must come back to this number.
        const size_t before = kstest::ThreadCount();
        std::mutex heldMutex;
        std::shared_ptr<sc::ScreenCaptureManager> held;
        std::atomic<bool> destroyed{false};
        // Both capture threads may come here, and the swap lets just one of them take the
        // reference. It is released outside the lock, so that the other thread does not hang on
        // heldMutex while the manager is ending.
        auto dropLast = [&] {
            std::shared_ptr<sc::ScreenCaptureManager> last;
            {
                std::lock_guard<std::mutex> lock(heldMutex);
                last.swap(held);
            }
            if (!last)
                return;
            last.reset();
            destroyed = true;
        };
        data = std::make_shared<sc::Thread_Data>();
        data->FrameTimer = std::make_shared<sc::Timer>(std::chrono::milliseconds(10));
        data->MouseTimer = std::make_shared<sc::Timer>(std::chrono::milliseconds(10));
        data->monitorsCallback = [&] {
            if (!onCaptureThread)
                dropLast();
            return sc::GetMonitors(true);
        };
        // Expires when the last thread has let go of the data, which shows the end of its use
        // without keeping it alive.
        const std::weak_ptr<sc::Thread_Data> weakData = data;
        // The manager is gone before the capture begins, so the capture goes on with the data that
        // the thread itself holds.
        sc::CaptureRunner runner = [&](const std::shared_ptr<sc::Thread_Data>& d, sc::Monitor& m) {
            if (onCaptureThread)
                dropLast();
            sc::TryCaptureMonitor<FakeProcessor>(d, m);
        };
        {
            // A new thread can reach dropLast at once. Holding the lock until start() has returned
            // makes it wait, so the manager is not destroyed in the middle of its own start.
            std::lock_guard<std::mutex> lock(heldMutex);
            held = std::make_shared<sc::ScreenCaptureManager>(data, runner);
            held->start();
        }
        // The fixture's own reference would keep weakData from expiring.
        data.reset();
        ASSERT_TRUE(Eventually([&] { return destroyed.load(); }, 20000));
        EXPECT_TRUE(Eventually([&] { return weakData.expired(); }, 20000));
        // The callbacks refer to locals of this round, so the threads must be gone before the
        // round ends.
        EXPECT_TRUE(Eventually([&] { return kstest::ThreadCount() == before; }, 20000))
            << kstest::ThreadCount() << " threads, " << before << " before";
        EXPECT_TRUE(Eventually([&] { return FakeProcessor::alive == 0; }, 20000));
    }
}

TEST_F(CaptureManager, TwoFailuresInARowReportOnce) {
    monitors = [] {
        auto all = sc::GetMonitors(true);
        // One monitor only, because script results go out in the order of the calls: with two,
        // both failures could fall into the same start, or a good frame could come between them.
        all.resize(1);
        return all;
    };
    // The first start fails, the second fails too and is reported, and the third gets frames.
    FakeProcessor::script = {1, 1};
    std::mutex mutex;
    std::vector<std::pair<sc::Monitor, long>> failures;
    data->onCaptureFail = [&](const sc::Monitor& m, long value) {
        std::lock_guard<std::mutex> lock(mutex);
        failures.emplace_back(m, value);
    };
    Start();
    ASSERT_TRUE(Eventually([&] { return FakeProcessor::frames >= 10; }));
    manager.reset();
    // Read without the mutex, as the manager and its threads have ended.
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_TRUE(failures[0].first == sc::GetMonitors(true)[0]);
    EXPECT_EQ(failures[0].second, 22);
    EXPECT_FALSE(data->CaptureFailedBefore);
}

// An unexpected error ends the monitor's capture like an expected one: the capture starts again
// a second later, and only a restart that fails as well (no frame of any monitor in between) is
// reported.
TEST_F(CaptureManager, UnexpectedErrorRestartsAndAFailedRestartIsReported) {
    monitors = [] {
        auto all = sc::GetMonitors(true);
        all.resize(1);
        return all;
    };
    struct Case {
        const char* name;
        std::vector<int> script;
        size_t reports;
    };
    // Failures are counted in a row whatever their kind: {2} recovers at the first restart and
    // reports nothing, while {2, 2}, {2, 1} and {1, 2} fail at the restart and report once.
    const Case cases[] = {
        {"unexpected, then frames", {2}, 0},
        {"unexpected, then the restart fails unexpectedly", {2, 2}, 1},
        {"unexpected, then the restart fails on an expected error", {2, 1}, 1},
        {"expected, then the restart fails unexpectedly", {1, 2}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // New data for each case, so no failure state carries over from the one before.
        Fresh(c.script);
        std::mutex mutex;
        std::vector<long> failures;
        data->onCaptureFail = [&](const sc::Monitor&, long value) {
            std::lock_guard<std::mutex> lock(mutex);
            failures.push_back(value);
        };
        Start();
        // One start per failure of the script, and frames after the last.
        const int starts = static_cast<int>(c.script.size()) + 1;
        // For {2, 2} that means 3 starts and at least 2 + 5 = 7 frames. The exact number of starts
        // is checked after the manager has ended, when no further one can come.
        ASSERT_TRUE(Eventually([&] {
            return FakeProcessor::inits >= starts && FakeProcessor::frames >= static_cast<int>(c.script.size()) + 5;
        }, 20000)) << FakeProcessor::inits << " starts, " << FakeProcessor::frames << " frames";
        EXPECT_EQ(data->State(), sc::CaptureState::kCapturing);
        manager.reset();
        EXPECT_EQ(FakeProcessor::inits, starts);
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(failures, std::vector<long>(c.reports, 22));
        EXPECT_FALSE(data->UnexpectedErrorEvent);
    }
}

TEST_F(CaptureManager, CursorThreadOnlyWithMouseCallback) {
    for (bool mouse : {false, true}) {
        SCOPED_TRACE(mouse);
        data->onMouseChanged = nullptr;
        if (mouse)
            data->onMouseChanged = [](const sc::Image*, const sc::MousePoint&) {};
        // Uses the thread manager directly, without the manager's restart loop, to count what Init
        // starts: two capture threads, and a third for the cursor if there is a mouse callback.
        sc::ThreadManager threads(RunFake);
        threads.Init(data);
        EXPECT_EQ(threads.ThreadCount(), mouse ? 3u : 2u);
        // Must be raised before Join, or the loops would run on and Join would not return. It is
        // lowered again below because both rounds share the data.
        data->TerminateThreadsEvent = true;
        threads.Join();
        data->WaitForDisposals();
        data->TerminateThreadsEvent = false;
    }
}

// Loops keep working while the frame timer is swapped under them.
TEST_F(CaptureManager, FrameTimerSwappedWhileLoopsWait) {
    data->FrameTimer = std::make_shared<sc::Timer>(std::chrono::milliseconds(200));
    Start();
    ASSERT_TRUE(Eventually([&] { return FakeProcessor::frames >= 2; }));
    // The intervals go 1, 2, 3, 1 and so on; the last, i = 49, gives 1 + 49 % 3 = 2 ms, the value
    // expected at the end.
    for (int i = 0; i < 50; ++i)
        manager->setFrameInterval(std::make_shared<sc::Timer>(std::chrono::milliseconds(1 + i % 3)));
    const int before = FakeProcessor::frames;
    EXPECT_TRUE(Eventually([&] { return FakeProcessor::frames >= before + 20; }));
    // The loops are still running and share this pointer, hence the atomic load.
    EXPECT_EQ(std::atomic_load(&data->FrameTimer)->interval(), std::chrono::milliseconds(2));
}

TEST(Timer, WaitsUntilTheDeadlineOnly) {
    sc::Timer timer(std::chrono::milliseconds(100));
    EXPECT_EQ(timer.interval(), std::chrono::microseconds(100000));
    auto before = std::chrono::steady_clock::now();
    // start() sets the deadline and wait() does not move it, so the second wait below returns at
    // once.
    timer.start();
    timer.wait();
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(100));
    before = std::chrono::steady_clock::now();
    timer.wait();  // the deadline has passed
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(50));
}

TEST(CaptureConfiguration, SettersShareOneManagerAndNothingStartsBeforeCapturing) {
    std::atomic<int> calls{0};
    auto config = sc::CreateScreenCaptureConfiguration(
        [&] {
            ++calls;
            return std::vector<sc::Monitor>();
        },
        nullptr);
    auto next = config->onNewFrame([](const sc::Image&, const sc::Monitor&, bool) {});
    // Each setter returns a new object, yet the callbacks given so far must reach the manager that
    // the last one starts.
    EXPECT_NE(next, config);
    next = next->onCaptureFail([](const sc::Monitor&, long) {});
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // nothing may run yet
    EXPECT_EQ(calls, 0);
    RuntimeDir runtime;
    ScopedEnv env;
    // Without the session variables the result does not depend on the desktop of the machine that
    // runs the test.
    env.Unset("XDG_SESSION_TYPE");
    env.Unset("WAYLAND_DISPLAY");
    env.Unset("DISPLAY");
    env.Set("XDG_RUNTIME_DIR", runtime.str());
    auto manager = next->startCapturing();
    EXPECT_TRUE(Eventually([&] { return calls >= 1; }));
    EXPECT_FALSE(manager->isPaused());
    manager->pause();
    EXPECT_TRUE(manager->isPaused());
}

}  // namespace
