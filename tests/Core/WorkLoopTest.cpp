#include "common/Core/WorkLoop.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/Core/Logging.h"
#include "common/Core/Semaphore.h"
#include "common/Core/Utils.h"
#include "tests/support/LogCapture.h"
#include "tests/support/Eventually.h"
#include "tests/support/TempDir.h"
#include "tests/support/Threads.h"

using orvandel::Core::Semaphore;
using orvandel::Core::WorkLoop;

namespace {

// Holds the loop's only worker until released, so a test can queue operations behind it.
struct Gate {
    Semaphore entered, release;
    void Block(WorkLoop& loop) {
        loop.Post([this] {
            entered.Post();
            release.Wait();
        });
        entered.Wait();
    }
};

struct Recorder {
    std::mutex m;
    std::vector<int> order;
    void Add(int v) {
        std::lock_guard<std::mutex> l(m);
        order.push_back(v);
    }
    std::vector<int> Get() {
        std::lock_guard<std::mutex> l(m);
        return order;
    }
};

}  // namespace

TEST(WorkLoop, ImmediateInOrderThenDueDelayedByTimeThenId) {
    auto loop = WorkLoop::Create("order");
    loop->Launch(1);
    Gate gate;
    gate.Block(*loop);
    Recorder rec;
    // Delayed operations queued first, with equal and different due times.
    loop->PostDelayed(30, [&] { rec.Add(102); });
    loop->PostDelayed(30, [&] { rec.Add(103); });
    loop->PostDelayed(10, [&] { rec.Add(101); });
    loop->PostDelayed(0, [&] { rec.Add(100); });
    for (int i = 0; i < 10; ++i)
        loop->Post([&, i] { rec.Add(i); });
    Semaphore done;
    loop->PostDelayed(40, [&] { done.Post(); });
    // Let every delayed operation fall due while the worker is held.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    gate.release.Post();
    done.Wait();
    EXPECT_EQ(rec.Get(), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 100, 101, 102, 103}));
    loop->Terminate(false);
}

TEST(WorkLoop, ShorterDelayPostedLaterRunsFirst) {
    auto loop = WorkLoop::Create("delay");
    loop->Launch(1);
    Recorder rec;
    Semaphore done;
    loop->PostDelayed(1000, [&] {
        rec.Add(2);
        done.Post();
    });
    loop->PostDelayed(10, [&] { rec.Add(1); });
    done.Wait();
    EXPECT_EQ(rec.Get(), (std::vector<int>{1, 2}));
    loop->Terminate(false);
}

TEST(WorkLoop, PostsFailWhenNotLaunched) {
    auto loop = WorkLoop::Create("idle");
    bool ran = false;
    EXPECT_FALSE(loop->Post([&] { ran = true; }));
    EXPECT_EQ(loop->PostDelayed(1, [&] { ran = true; }), 0u);
    EXPECT_FALSE(loop->PostAndWait([&] { ran = true; }));
    loop->Launch(1);
    loop->Terminate(false);
    EXPECT_FALSE(loop->Post([&] { ran = true; }));
    EXPECT_FALSE(ran);
}

TEST(WorkLoop, LaunchWithNoThreadsDoesNotHang) {
    for (int n : {0, -1}) {
        auto loop = WorkLoop::Create("none");
        loop->Launch(n);
        EXPECT_TRUE(loop->IsLaunched());
        EXPECT_TRUE(loop->PostAndWait([] {}));
        loop->Terminate(false);
    }
}

TEST(WorkLoop, CancelReturnsThePendingOperation) {
    auto loop = WorkLoop::Create("cancel");
    loop->Launch(1);
    uint64_t zero = 0;
    EXPECT_FALSE(static_cast<bool>(loop->Cancel(zero)));

    std::atomic<int> runs{0};
    uint64_t id = loop->PostDelayed(60 * 60 * 1000, [&] { ++runs; });
    ASSERT_NE(id, 0u);
    auto op = loop->Cancel(id);
    EXPECT_EQ(id, 0u);
    ASSERT_TRUE(static_cast<bool>(op));
    op();
    EXPECT_EQ(runs.load(), 1);
    EXPECT_EQ(loop->PendingCount(), 0u);

    uint64_t unknown = 123456789;
    EXPECT_FALSE(static_cast<bool>(loop->Cancel(unknown)));
    EXPECT_EQ(unknown, 0u);
    loop->Terminate(false);
    EXPECT_EQ(runs.load(), 1);
}

TEST(WorkLoop, CancelAllDropsImmediateAndDelayed) {
    auto loop = WorkLoop::Create("cancelall");
    loop->Launch(1);
    Gate gate;
    gate.Block(*loop);
    std::atomic<int> runs{0};
    for (int i = 0; i < 3; ++i)
        loop->Post([&] { ++runs; });
    for (int i = 0; i < 2; ++i)
        loop->PostDelayed(60 * 60 * 1000, [&] { ++runs; });
    EXPECT_EQ(loop->PendingCount(), 5u);
    EXPECT_EQ(loop->CancelAll(), 5u);
    EXPECT_EQ(loop->PendingCount(), 0u);
    gate.release.Post();
    loop->Terminate(false);
    EXPECT_EQ(runs.load(), 0);
}

TEST(WorkLoop, TerminateRunsDueWorkAndDropsDelayed) {
    kstest::TempDir dir;
    std::unique_ptr<orvandel::Core::Logging::FileWriter> w(
        orvandel::Core::Logging::CreateFileWriter(dir / "log"));
    orvandel::Core::Logging::SetLevel(4, 0);
    orvandel::Core::Logging::AddWriter(w.get(), 0);

    auto loop = WorkLoop::Create("term");
    loop->Launch(2);
    Gate gate;
    gate.Block(*loop);
    std::atomic<int> runs{0};
    // With two workers the second may take these at once; what matters is that they all run.
    for (int i = 0; i < 3; ++i)
        loop->Post([&] { ++runs; });
    for (int i = 0; i < 2; ++i)
        loop->PostDelayed(60 * 60 * 1000, [&] { runs += 100; });
    std::thread terminator([&] { loop->Terminate(false); });
    // Terminate must wait for the held worker.
    gate.release.Post();
    terminator.join();
    orvandel::Core::Logging::RemoveWriter(w.get(), 0);
    EXPECT_EQ(runs.load(), 3);
    EXPECT_EQ(loop->PendingCount(), 0u);
    EXPECT_NE(kstest::ReadFile(dir / "log").find("There are 2 delayed operations were canceled."),
              std::string::npos);
}

TEST(WorkLoop, TerminateWithCancelRunsNothingAndLogsTheCount) {
    kstest::TempDir dir;
    std::unique_ptr<orvandel::Core::Logging::FileWriter> w(
        orvandel::Core::Logging::CreateFileWriter(dir / "log"));
    orvandel::Core::Logging::SetLevel(4, 0);
    orvandel::Core::Logging::AddWriter(w.get(), 0);

    auto loop = WorkLoop::Create("termcancel");
    loop->Launch(1);
    Gate gate;
    gate.Block(*loop);
    std::atomic<int> runs{0};
    for (int i = 0; i < 5; ++i)
        loop->Post([&] { ++runs; });
    std::thread terminator([&] { loop->Terminate(true); });
    while (loop->IsLaunched())
        std::this_thread::yield();
    gate.release.Post();
    terminator.join();
    orvandel::Core::Logging::RemoveWriter(w.get(), 0);
    EXPECT_EQ(runs.load(), 0);
    EXPECT_NE(kstest::ReadFile(dir / "log").find("There are 5 operations were canceled just before terminating."),
              std::string::npos);
}

// Two owners end the loop at once while its worker is busy (a session's owner and the end of
// the link that feeds it): both return once the worker has ended, and it is joined once.
TEST(WorkLoop, TerminateFromTwoThreadsAtOnceJoinsTheWorkerOnce) {
    auto loop = WorkLoop::Create("twoends");
    loop->Launch(1);
    Gate gate;
    gate.Block(*loop);
    std::atomic<long> first{0}, second{0};
    std::thread a([&] {
        first = kstest::ThreadId();
        loop->Terminate(false);
    });
    std::thread b([&] {
        second = kstest::ThreadId();
        loop->Terminate(false);
    });
    // Both wait (for the worker, or for the other's join) before the worker goes on.
    EXPECT_TRUE(kstest::Eventually([&] {
        return first && second && kstest::ThreadWaitsIn(first, kstest::LockWaits()) &&
               kstest::ThreadWaitsIn(second, kstest::LockWaits());
    }));
    gate.release.Post();
    a.join();
    b.join();
    EXPECT_FALSE(loop->IsLaunched());
}

namespace {

// The futex a thread of this process waits on (0 when it waits on none).
long FutexOf(long tid) {
    long number = -1, first = 0;
    return kstest::SystemCallOf(std::to_string(tid), &number, &first) && number == SYS_futex ? first : 0;
}

}  // namespace

// A caller that asks whether it is a worker, or ends the loop too, while another caller joins
// the workers reads no thread object that the join is freeing (a data race that
// ThreadSanitizer reports, and a use after free when the timing is unlucky). With two workers
// held, the first Terminate joins the worker started first once it is let go, and then waits
// for the other one; only then does the second caller come.
TEST(WorkLoop, SecondCallerWhileTerminateJoinsTouchesNoThreadObject) {
    enum class Second { AsksIsWorkerThread, Terminates };
    for (Second second : {Second::AsksIsWorkerThread, Second::Terminates}) {
        SCOPED_TRACE(second == Second::Terminates ? "Terminate" : "IsWorkerThread");
        auto loop = WorkLoop::Create("joinrace");
        loop->Launch(2);
        struct Held {
            Semaphore entered, release;
            std::atomic<long> tid{0};
        } held[2];
        for (Held& h : held) {
            loop->Post([&h] {
                h.tid = kstest::ThreadId();
                h.entered.Post();
                h.release.Wait();
            });
        }
        for (Held& h : held)
            h.entered.Wait();
        // Thread ids rise in the order the threads were made: the lower one is the first worker.
        Held& firstWorker = held[0].tid < held[1].tid ? held[0] : held[1];
        Held& secondWorker = held[0].tid < held[1].tid ? held[1] : held[0];

        std::atomic<long> joiner{0};
        std::thread first([&] {
            joiner = kstest::ThreadId();
            loop->Terminate(false);
        });
        long waitedOn = 0;
        ASSERT_TRUE(kstest::Eventually([&] {
            waitedOn = joiner ? FutexOf(joiner) : 0;
            return !loop->IsLaunched() && waitedOn != 0;
        }));
        firstWorker.release.Post();
        // The first worker is gone, and the joiner waits on something else (the second worker)
        // at two looks in a row: it has finished with the first.
        const std::string firstTask = "/proc/self/task/" + std::to_string(firstWorker.tid.load());
        long seen = 0;
        ASSERT_TRUE(kstest::Eventually([&] {
            const long now = FutexOf(joiner);
            const bool settled = now != 0 && now == seen;
            seen = now;
            return access(firstTask.c_str(), F_OK) != 0 && settled && now != waitedOn;
        }));

        std::atomic<long> other{0};
        std::atomic<bool> asked{false};
        std::thread later([&] {
            other = kstest::ThreadId();
            if (second == Second::Terminates) {
                loop->Terminate(false);
            } else {
                EXPECT_FALSE(loop->IsWorkerThread());
                asked = true;
            }
        });
        // The second Terminate waits for the first one's join; the question returns at once.
        EXPECT_TRUE(kstest::Eventually([&] {
            return asked || (other && kstest::ThreadWaitsIn(other, kstest::LockWaits()));
        }));
        secondWorker.release.Post();
        first.join();
        later.join();
        EXPECT_FALSE(loop->IsWorkerThread());
        EXPECT_FALSE(loop->IsLaunched());
    }
}

TEST(WorkLoop, TerminateFromInsideAnOperationReturns) {
    auto loop = WorkLoop::Create("self");
    loop->Launch(1);
    Semaphore go, returned;
    std::atomic<bool> after{false};
    loop->Post([&] {
        go.Wait();
        loop->Terminate(false);
        returned.Post();
    });
    loop->Post([&] { after = true; });  // already queued: still runs while draining
    go.Post();
    returned.Wait();
    loop->Terminate(false);  // joins from outside
    EXPECT_FALSE(loop->IsLaunched());
    EXPECT_TRUE(after.load());
}

TEST(WorkLoop, PostAndWaitDroppedByCancelAllReturnsFalse) {
    auto loop = WorkLoop::Create("wait");
    loop->Launch(1);
    Gate gate;
    gate.Block(*loop);
    std::atomic<bool> ran{false};
    std::atomic<bool> result{true};
    std::thread waiter([&] { result = loop->PostAndWait([&] { ran = true; }); });
    while (loop->PendingCount() == 0)
        std::this_thread::yield();
    EXPECT_EQ(loop->CancelAll(), 1u);
    waiter.join();
    EXPECT_FALSE(result.load());
    gate.release.Post();
    loop->Terminate(false);
    EXPECT_FALSE(ran.load());
}

TEST(WorkLoop, PostAndWaitThatReturnsFalseNeverRunsLater) {
    // The waiter's operation touches its stack: it must not run after PostAndWait has returned.
    for (int round = 0; round < 50; ++round) {
        auto loop = WorkLoop::Create("stack");
        loop->Launch(1);
        Gate gate;
        gate.Block(*loop);
        std::atomic<int> lateRuns{0};
        std::atomic<bool> returned{false};
        std::thread waiter([&] {
            int onStack = 0;
            const bool ok = loop->PostAndWait([&] {
                if (returned.load())
                    ++lateRuns;
                onStack = 1;
            });
            EXPECT_EQ(ok, onStack == 1);
            returned = true;
        });
        while (loop->PendingCount() == 0)
            std::this_thread::yield();
        std::thread terminator([&] { loop->Terminate(false); });
        gate.release.Post();
        terminator.join();
        waiter.join();
        EXPECT_EQ(lateRuns.load(), 0);
    }
}

TEST(WorkLoop, TagCountsOperationsModulo255SkippingZero) {
    auto loop = WorkLoop::Create("tags");
    loop->Launch(1);
    EXPECT_EQ(WorkLoop::CurrentTag(), 0);
    std::vector<int> tags;
    for (int i = 0; i < 256; ++i)
        loop->PostAndWait([&] { tags.push_back(WorkLoop::CurrentTag()); });
    loop->Terminate(false);
    ASSERT_EQ(tags.size(), 256u);
    EXPECT_EQ(tags[0], 1);
    EXPECT_EQ(tags[254], 255);
    EXPECT_EQ(tags[255], 1);
}

TEST(WorkLoop, SecondLaunchStartsNoThreadAndWorkersAreNamed) {
    auto loop = WorkLoop::Create("named");
    loop->Launch(1);
    loop->Launch(3);
    std::string name;
    loop->PostAndWait([&] {
        name = orvandel::Core::GetThreadName();
        EXPECT_TRUE(loop->IsWorkerThread());
    });
    EXPECT_EQ(name, "named");
    EXPECT_FALSE(loop->IsWorkerThread());
    // With one worker, a blocked operation blocks everything behind it.
    Gate gate;
    gate.Block(*loop);
    std::atomic<bool> ran{false};
    loop->Post([&] { ran = true; });
    EXPECT_FALSE(ran.load());
    gate.release.Post();
    loop->Terminate(false);
    EXPECT_TRUE(ran.load());
}

TEST(WorkLoop, IdsAreNeverZeroAndUnique) {
    auto loop = WorkLoop::Create("ids");
    loop->Launch(1);
    std::set<uint64_t> ids;
    for (int i = 0; i < 100; ++i)
        ids.insert(loop->PostDelayed(60 * 60 * 1000, [] {}));
    EXPECT_EQ(ids.size(), 100u);
    EXPECT_EQ(ids.count(0), 0u);
    loop->Terminate(true);
}

TEST(WorkLoop, ManyWorkersRunEverything) {
    auto loop = WorkLoop::Create("pool");
    loop->Launch(5);
    std::atomic<int> runs{0};
    constexpr int kOps = 20000;
    std::vector<std::thread> posters;
    for (int t = 0; t < 4; ++t)
        posters.emplace_back([&] {
            for (int i = 0; i < kOps / 4; ++i)
                loop->Post([&] { ++runs; });
        });
    for (auto& p : posters)
        p.join();
    loop->Terminate(false);
    EXPECT_EQ(runs.load(), kOps);
}

TEST(WorkLoop, MainLoopRunsOnTheCallingThreadUntilStopped) {
    std::atomic<int> code{-1};
    std::atomic<std::thread::id> ranOn{};
    std::thread runner([&] { code = WorkLoop::RunMain(); });
    // Once the main loop has run and stopped in this process, posts are refused until RunMain
    // has started it again.
    EXPECT_TRUE(kstest::Eventually([&] {
        return WorkLoop::Main()->Post([&] {
            ranOn = std::this_thread::get_id();
            WorkLoop::StopMain(7);
        });
    }));
    const std::thread::id runnerId = runner.get_id();
    runner.join();
    EXPECT_EQ(code.load(), 7);
    EXPECT_EQ(ranOn.load(), runnerId);
}

TEST(WorkLoop, ThrowingOperationIsLoggedAndTheLoopGoesOn) {
    kstest::LogCapture logs;
    auto loop = WorkLoop::Create("throwing");
    loop->Launch(1);
    Recorder rec;
    loop->Post([] { throw std::runtime_error("broken input"); });
    loop->Post([] { throw 42; });
    loop->Post([&] { rec.Add(1); });
    // A waiter of a throwing operation is let go: the operation has run.
    EXPECT_TRUE(loop->PostAndWait([] { throw std::logic_error("awaited"); }));
    EXPECT_TRUE(loop->PostAndWait([&] { rec.Add(2); }));
    loop->Terminate(false);
    EXPECT_EQ(rec.Get(), (std::vector<int>{1, 2}));
    EXPECT_TRUE(logs.Contains("broken input", orvandel::Core::Logging::kError)) << logs.All();
    EXPECT_TRUE(logs.Contains("awaited", orvandel::Core::Logging::kError));
}
