#include "common/Core/OwnedThreads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "common/Core/Semaphore.h"
#include "tests/support/Eventually.h"
#include "tests/support/Threads.h"

using orvandel::Core::OwnedThreads;
using orvandel::Core::Semaphore;

// An owner's end and another caller join the set at once (a destructor and a Terminate, say):
// neither returns while the thread still runs, whichever of them took it to join.
TEST(OwnedThreads, JoinFromTwoThreadsReturnsOnlyOnceTheThreadHasEnded) {
    OwnedThreads threads;
    Semaphore release;
    std::atomic<bool> bodyEnded{false};
    threads.Start([&] {
        release.Wait();
        bodyEnded = true;
    });
    std::atomic<long> firstId{0};
    std::thread first([&] {
        firstId = kstest::ThreadId();
        threads.Join();
    });
    // The first caller has taken the thread and waits for it.
    ASSERT_TRUE(kstest::Eventually([&] {
        return firstId && kstest::ThreadWaitsIn(firstId, kstest::LockWaits()) && threads.Count() == 0;
    }));
    std::atomic<long> secondId{0};
    std::atomic<bool> secondReturned{false};
    std::atomic<bool> endedWhenSecondReturned{false};
    std::thread second([&] {
        secondId = kstest::ThreadId();
        threads.Join();
        endedWhenSecondReturned = bodyEnded.load();
        secondReturned = true;
    });
    EXPECT_TRUE(kstest::Eventually([&] {
        return secondReturned || (secondId && kstest::ThreadWaitsIn(secondId, kstest::LockWaits()));
    }));
    release.Post();
    first.join();
    second.join();
    EXPECT_TRUE(endedWhenSecondReturned.load());
}

namespace {

std::atomic<bool> g_exiting{false};

// Ends an owner on its own thread while the process ends: the list of threads whose owner
// ended on them is being joined then, and gets one more.
void EndAnOwnerOnItsThreadWhileTheProcessEnds(long mainThread) {
    ASSERT_TRUE(kstest::Eventually([&] {
        return g_exiting.load() && kstest::ThreadWaitsIn(mainThread, kstest::LockWaits());
    }));
    auto* inner = new OwnedThreads;
    Semaphore started;
    std::atomic<bool> ended{false};
    inner->Start([inner, &started, &ended] {
        started.Wait();
        delete inner;  // on its own thread: handed over to be joined once it has ended
        ended = true;
    });
    started.Post();
    ASSERT_TRUE(kstest::Eventually([&] { return ended.load(); }));
}

void ExitWhileAnOrphanAddsAnother() {
    const long mainThread = kstest::ThreadId();
    auto* outer = new OwnedThreads;
    outer->Start([mainThread] { EndAnOwnerOnItsThreadWhileTheProcessEnds(mainThread); });
    outer->Release();  // joined at the process's end at the latest
    delete outer;
    std::atexit([] { g_exiting = true; });
    std::exit(0);
}

}  // namespace

// Threads whose owner ended on them are joined when the process ends, also one added while
// that happens; none is left running (or left to end the process with std::terminate).
TEST(OwnedThreadsDeathTest, ThreadHandedOverWhileTheProcessEndsIsJoinedToo) {
    const std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(ExitWhileAnOrphanAddsAnother(), testing::ExitedWithCode(0), "");
    GTEST_FLAG_SET(death_test_style, style);
}

// The end of main joins the threads whose owner ended on them: it returns only once such a
// thread, handed over and still running, has ended.
TEST(OwnedThreads, JoinHandedOverWaitsForAThreadStillRunningAfterItsOwnerEnded) {
    auto* owner = new OwnedThreads;
    Semaphore started, handedOver, finish;
    std::atomic<bool> ended{false};
    owner->Start([owner, &started, &handedOver, &finish, &ended] {
        started.Wait();
        delete owner;  // on its own thread: handed over to be joined once it has ended
        handedOver.Post();
        finish.Wait();
        ended = true;
    });
    started.Post();
    handedOver.Wait();
    const long mainThread = kstest::ThreadId();
    std::thread releaser([&] {
        ASSERT_TRUE(kstest::Eventually([&] { return kstest::ThreadWaitsIn(mainThread, kstest::LockWaits()); }));
        finish.Post();
    });
    OwnedThreads::JoinHandedOver();
    EXPECT_TRUE(ended.load());
    releaser.join();
}

namespace {

// Ends an owner on its own thread from a static's destructor, after the process's exit joined
// the threads handed over (the static was made before that list), and waits until that thread
// has ended.
struct LateOwnerEnd {
    // Never destroyed: the thread that waits on it is left to the exit, and nothing orders its
    // last touch of the semaphore before this object's end.
    Semaphore* const go = new Semaphore;
    size_t threadsBefore = 0;
    ~LateOwnerEnd() {
        go->Post();
        kstest::Eventually([&] { return kstest::ThreadCount() <= threadsBefore; }, 60000);
    }
};

void EndAnOwnerOnItsThreadAfterTheExitJoin() {
    static LateOwnerEnd late;
    late.threadsBefore = kstest::ThreadCount();
    auto* owner = new OwnedThreads;  // the first set of the process makes the list
    owner->Start([owner, go = late.go] {
        go->Wait();
        delete owner;
    });
    std::exit(0);
}

}  // namespace

// An owner whose last reference goes on its own thread as late as the statics' destruction
// still finds the list of such threads, and its thread is left to the exit rather than to a
// destroyed list: ThreadSanitizer reports nothing (a thread that ended neither joined nor
// detached is a leak to it).
TEST(OwnedThreadsDeathTest, OwnerEndingOnItsThreadAfterTheExitsJoinFindsTheListStill) {
    const std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(EndAnOwnerOnItsThreadAfterTheExitJoin(), testing::ExitedWithCode(0), "");
    GTEST_FLAG_SET(death_test_style, style);
}
