// The GUI-thread bridge with real threads and the application's own event loop.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>

#include <atomic>
#include <chrono>
#include <thread>

#include "gui/GuiThread.h"
#include "tests/gui/GuiTestEnv.h"
#include "tests/support/Eventually.h"

namespace {

// One worker calling RunOnGuiThread; records what the worker saw when the call returned.
struct Caller {
    std::atomic<bool> calling{false};
    std::atomic<bool> returned{false};
    std::atomic<bool> result{false};
    std::atomic<bool> ran{false};
    std::atomic<bool> ran_on_gui{false};
    std::atomic<bool> ran_before_return{false};
    std::thread thread;

    void Start() {
        thread = std::thread([this] {
            calling = true;
            result = RunOnGuiThread([this] {
                ran = true;
                ran_on_gui = QThread::currentThread() == QCoreApplication::instance()->thread();
            });
            ran_before_return = ran.load();
            returned = true;
        });
    }
    ~Caller() {
        if (thread.joinable())
            thread.join();
    }
};

// Keeps the GUI thread busy (no events processed) for a while.
void BusyFor(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

class GuiThreadTest : public ::testing::Test {
protected:
    void TearDown() override { LeaveGuiShutdown(); }
};

TEST_F(GuiThreadTest, OnTheGuiThreadRunsAtOnce) {
    bool ran = false;
    EXPECT_TRUE(RunOnGuiThread([&] { ran = true; }));
    EXPECT_TRUE(ran);
    EXPECT_THROW(RunOnGuiThread(std::function<void()>()), std::bad_function_call);
}

TEST_F(GuiThreadTest, AWorkerReturnsOnlyAfterTheGuiThreadRanIt) {
    Caller caller;
    caller.Start();
    ASSERT_TRUE(kstest::Eventually([&] { return caller.calling.load(); }));
    BusyFor(150);
    EXPECT_FALSE(caller.returned);
    EXPECT_FALSE(caller.ran);

    ASSERT_TRUE(kstest::ProcessEventsUntil([&] { return caller.returned.load(); }));
    EXPECT_TRUE(caller.result);
    EXPECT_TRUE(caller.ran_on_gui);
    EXPECT_TRUE(caller.ran_before_return);
}

TEST_F(GuiThreadTest, TwoWorkersEachReturnAfterTheirOwnFunction) {
    Caller first, second;
    first.Start();
    second.Start();
    ASSERT_TRUE(kstest::Eventually([&] { return first.calling && second.calling; }));
    BusyFor(100);
    EXPECT_FALSE(first.returned || second.returned);
    ASSERT_TRUE(kstest::ProcessEventsUntil([&] { return first.returned && second.returned; }));
    for (const Caller* c : {&first, &second}) {
        EXPECT_TRUE(c->result);
        EXPECT_TRUE(c->ran_on_gui);
        EXPECT_TRUE(c->ran_before_return);
    }
}

TEST_F(GuiThreadTest, ShutdownFreesACallerWhileTheGuiThreadJoinsIt) {
    Caller caller;
    caller.Start();
    ASSERT_TRUE(kstest::Eventually([&] { return caller.calling.load(); }));
    BusyFor(100);
    ASSERT_FALSE(caller.returned);

    // As the closing window does: shutdown mode, then a blocking join of the calling thread.
    EnterGuiShutdown();
    caller.thread.join();
    EXPECT_TRUE(caller.returned);
    EXPECT_FALSE(caller.result);
    EXPECT_FALSE(caller.ran_before_return);
    // The released function never runs, even once the event loop turns again.
    kstest::ProcessEventsUntil([] { return false; }, 100);
    EXPECT_FALSE(caller.ran);

    // Later calls from other threads return at once; on the GUI thread they still run.
    Caller late;
    late.Start();
    late.thread.join();
    EXPECT_FALSE(late.result);
    EXPECT_FALSE(late.ran);
    bool ran = false;
    EXPECT_TRUE(RunOnGuiThread([&] { ran = true; }));
    EXPECT_TRUE(ran);

    LeaveGuiShutdown();
    Caller after;
    after.Start();
    ASSERT_TRUE(kstest::ProcessEventsUntil([&] { return after.returned.load(); }));
    EXPECT_TRUE(after.result);
    EXPECT_TRUE(after.ran_on_gui);
}

}  // namespace
