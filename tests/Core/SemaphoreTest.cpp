/*
 * Checks a counting semaphore: posts raise the count, waits lower it, and at zero a wait blocks
 * until a post comes or, for TimedWait, its milliseconds run out. Single-threaded cases pin the
 * exact count, and the others hand posts from one thread to another.
 */
#include "common/Core/Semaphore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using orvandel::Core::Semaphore;

TEST(Semaphore, CountsPostsAndBlocksWhenEmpty) {
    Semaphore s;
    for (int i = 0; i < 3; ++i)
        s.Post();
    for (int i = 0; i < 3; ++i)
        s.Wait();
    EXPECT_EQ(s.Value(), 0u);

    std::atomic<bool> passed{false};
    std::thread waiter([&] {
        s.Wait();
        passed = true;
    });
    // This wait competes with the waiter for the same count. It must take nothing when it times
    // out, or the single post below would not be enough to let the waiter go and the join would
    // hang.
    EXPECT_FALSE(s.TimedWait(20));  // nobody posted: the fourth wait must still be blocked
    EXPECT_FALSE(passed.load());
    s.Post();
    waiter.join();
    EXPECT_TRUE(passed.load());
}

TEST(Semaphore, ValueAfterTwoPostsAndOneWait) {
    Semaphore s;
    s.Post();
    s.Post();
    s.Wait();
    EXPECT_EQ(s.Value(), 1u);
}

TEST(Semaphore, TimedWaitWithZeroOrNegativeOnlyTries) {
    // INT64_MIN has no positive counterpart in 64 bits, so negating it would overflow.
    for (int64_t ms : {int64_t(0), int64_t(-5), INT64_MIN}) {
        Semaphore s;
        auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(s.TimedWait(ms)) << ms;
        s.Post();
        EXPECT_TRUE(s.TimedWait(ms)) << ms;
        EXPECT_EQ(s.Value(), 0u);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    }
}

TEST(Semaphore, TimedWaitTimesOutAfterRoughlyItsDuration) {
    Semaphore s;
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(s.TimedWait(50));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
}

TEST(Semaphore, TimedWaitTakesAPostFromAnotherThread) {
    Semaphore s;
    std::thread poster([&] { s.Post(); });
    EXPECT_TRUE(s.TimedWait(60000));
    poster.join();
}

TEST(Semaphore, NoPostIsLostUnderContention) {
    Semaphore s;
    constexpr int kThreads = 4, kEach = 5000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kEach; ++i)
                s.Post();
        });
    // Takes 4 * 5000 = 20000 posts while the posters still run. A lost post would show as a hang
    // here, an extra one as a nonzero value below.
    for (int i = 0; i < kThreads * kEach; ++i)
        s.Wait();
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(s.Value(), 0u);
}
