// The window's service listeners called from worker threads, as the channel manager and the hub
// protocol call them, while the GUI thread is busy.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "desktop/ScreenCapture.h"
#include "gui/RemoteViewEvents.h"
#include "tests/gui/GuiTestEnv.h"
#include "tests/support/Eventually.h"
#include "tests/support/Threads.h"

namespace {

// Calls the listeners built by MakeMonitorListener and MakeConnectResultListener from a
// std::thread, and checks which thread their handlers run on and that they finish before the
// listener returns. The test body is itself the GUI thread, so a handler can run only while the
// body processes events. Each test therefore pumps events until the call is through and only then
// joins; joining first would leave both threads waiting for each other. The last test needs no
// threads and checks the tables behind ViewErrorFromCode and FrameRateOfMode.
bool OnGuiThread() {
    return QThread::currentThread() == QCoreApplication::instance()->thread();
}

TEST(RemoteViewListeners, MonitorReportIsCopiedAndHandledOnTheGuiThreadBeforeTheCallReturns) {
    // Starts as true so that the later EXPECT_FALSE passes only if the owner callback really ran,
    // and ran off the GUI thread.
    std::atomic<bool> ownerAskedOnGui{true};
    std::atomic<bool> delivered{false};
    std::atomic<bool> deliveredOnGui{false};
    // Needs no lock: the handler fills it on the GUI thread, which is also the thread that reads
    // it below.
    RemoteViewReport got;
    int dummyView = 0;

    MonitorCallback listener = MakeMonitorListener(
        [&](const std::string& nid, std::string& owner) {
            ownerAskedOnGui = OnGuiThread();
            if (nid != "21")
                return false;
            owner = "501";
            return true;
        },
        [&](const RemoteViewReport& report) {
            got = report;
            deliveredOnGui = OnGuiThread();
            delivered = true;
        });

    std::atomic<bool> returned{false};
    std::atomic<bool> deliveredBeforeReturn{false};
    std::atomic<long> workerId{0};
    std::thread worker([&] {
        workerId = kstest::ThreadId();
        TQ::Screen_Capture::Monitor monitor;
        monitor.Id = 7;
        monitor.Index = 2;
        monitor.Width = 1920;
        monitor.Height = 1080;
        // A name that fills the field without its terminating zero.
        std::memset(monitor.FriendlyName, 'n', sizeof(monitor.FriendlyName));
        listener("21", "g1", monitor, &dummyView, 110);
        monitor = TQ::Screen_Capture::Monitor();  // the caller's record is gone after the call
        // Sampled on the worker right after the call; the GUI thread, looking later, could not
        // tell whether delivery came before or after the return.
        deliveredBeforeReturn = delivered.load();
        returned = true;
    });

    // The GUI thread is busy: the worker waits meanwhile.
    EXPECT_TRUE(kstest::Eventually([&] { return returned || kstest::ThreadWaitsIn(workerId, kstest::LockWaits()); }));
    // The wait above also ends when the call has returned, so this check is what shows that the
    // worker was still held.
    EXPECT_FALSE(returned.load());
    EXPECT_FALSE(delivered.load());
    EXPECT_TRUE(kstest::ProcessEventsUntil([&] { return returned.load(); }));
    worker.join();

    EXPECT_TRUE(deliveredBeforeReturn.load());
    EXPECT_TRUE(deliveredOnGui.load());
    EXPECT_FALSE(ownerAskedOnGui.load());  // the session is asked on the reporting thread
    EXPECT_EQ(got.owner, "501");
    EXPECT_EQ(got.nid, "21");
    EXPECT_EQ(got.id, 7u);
    EXPECT_EQ(got.index, 2);
    EXPECT_EQ(got.width, 1920);
    EXPECT_EQ(got.height, 1080);
    // Exactly 128 characters: the copy must stop at the end of the field, since no zero ends the
    // name.
    EXPECT_EQ(got.name, std::string(128, 'n'));
    EXPECT_EQ(got.view, &dummyView);
    EXPECT_EQ(got.code, 110u);

    // An unknown node leaves the owner empty: the window decides the fallback.
    std::thread other([&] { listener("22", "g1", TQ::Screen_Capture::Monitor(), nullptr, 0); });
    EXPECT_TRUE(kstest::ProcessEventsUntil([&] { return got.nid == "22"; }));
    other.join();
    EXPECT_EQ(got.owner, "");
    EXPECT_EQ(got.view, nullptr);
}

TEST(RemoteViewListeners, ConnectResultRunsOnTheGuiThreadBeforeTheCallReturns) {
    std::string code, gid, uid, nid;
    bool onGui = false;
    ConnectResultCallback listener = MakeConnectResultListener(
        [&](const std::string& c, const std::string& g, const std::string& u, const std::string& n) {
            code = c;
            gid = g;
            uid = u;
            nid = n;
            onGui = OnGuiThread();
        });
    std::atomic<bool> returned{false};
    std::atomic<bool> ranBeforeReturn{false};
    std::thread worker([&] {
        std::string c = "ok", g = "g7", u = "501", n = "21";
        listener(c, g, u, n);
        // Becomes true only if the handler has already run and did so on the GUI thread, so one
        // flag covers both conditions.
        ranBeforeReturn = onGui;
        returned = true;
    });
    EXPECT_TRUE(kstest::ProcessEventsUntil([&] { return returned.load(); }));
    worker.join();
    EXPECT_TRUE(ranBeforeReturn.load());
    EXPECT_EQ(code, "ok");
    EXPECT_EQ(gid, "g7");
    EXPECT_EQ(uid, "501");
    EXPECT_EQ(nid, "21");
}

TEST(RemoteViewRules, ViewErrorsAndFrameRates) {
    // The codes do not form ranges: 1 and 22 give capture_failed, while 2, between them, gives
    // hub/connect_error.
    const std::pair<unsigned, std::string> errors[] = {
        {0, ""},
        {1, "capture_failed"},
        {22, "capture_failed"},
        {110, "capture_timeout"},
        {95, "hub/connect_error"},
        {107, "hub/connect_error"},
        {2, "hub/connect_error"},
    };
    for (const auto& e : errors)
        EXPECT_EQ(ViewErrorFromCode(e.first), e.second) << e.first;

    const std::pair<int, uint32_t> rates[] = {{0, 5}, {1, 10}, {2, 30}};
    for (const auto& r : rates) {
        uint32_t fps = 0;
        EXPECT_TRUE(FrameRateOfMode(r.first, fps));
        EXPECT_EQ(fps, r.second);
    }
    for (int mode : {-1, 3, 5}) {
        // 99 is a rate that no mode yields, so finding it afterwards proves that a refused mode
        // leaves the output untouched.
        uint32_t fps = 99;
        EXPECT_FALSE(FrameRateOfMode(mode, fps)) << mode;
        EXPECT_EQ(fps, 99u);
    }
}

}  // namespace
