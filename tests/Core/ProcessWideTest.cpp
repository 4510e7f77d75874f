#include "common/Core/ProcessWide.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "common/Core/Semaphore.h"
#include "tests/support/Eventually.h"
#include "tests/support/Threads.h"

using orvandel::Core::ProcessWide;
using orvandel::Core::Semaphore;

namespace {

struct Service {
    static std::atomic<int> made;
    static std::atomic<int> alive;
    Service() {
        ++made;
        ++alive;
    }
    ~Service() { --alive; }
};
std::atomic<int> Service::made{0};
std::atomic<int> Service::alive{0};

std::shared_ptr<Service> MakeService() {
    return std::make_shared<Service>();
}

}  // namespace

// Two ends at once (the console's close and a signal's, say) while other threads still ask for
// the object: it is made once, Get gives null from the first end on, and the second EndWith
// returns only once the first has ended and destroyed the object, so that what the caller
// ends next really comes after it.
TEST(ProcessWide, EndWithRacingGetAndAnotherEndWith) {
    Service::made = 0;
    Service::alive = 0;
    ProcessWide<Service> holder(&MakeService);
    ASSERT_TRUE(holder.Get());

    std::atomic<bool> stop{false};
    std::atomic<int> seenAfterTake{0};
    std::atomic<bool> taken{false};
    std::vector<std::thread> askers;
    for (int i = 0; i < 3; ++i)
        askers.emplace_back([&] {
            while (!stop) {
                const bool before = taken.load();
                if (holder.Get() && before)
                    ++seenAfterTake;
            }
        });

    Semaphore inEnd, release;
    std::atomic<bool> firstResult{false};
    std::thread first([&] {
        firstResult = holder.EndWith(
            [&](Service&) {
                taken = true;
                inEnd.Post();
                release.Wait();
            },
            "service");
    });
    inEnd.Wait();
    std::atomic<long> secondId{0};
    std::atomic<bool> secondReturned{false};
    std::atomic<int> aliveWhenSecondReturned{-1};
    std::thread second([&] {
        secondId = kstest::ThreadId();
        const bool result = holder.EndWith([](Service&) { ADD_FAILURE() << "ended twice"; }, "service");
        aliveWhenSecondReturned = Service::alive.load();
        EXPECT_TRUE(result);
        secondReturned = true;
    });
    EXPECT_TRUE(kstest::Eventually([&] {
        return secondReturned || (secondId && kstest::ThreadWaitsIn(secondId, kstest::LockWaits()));
    }));
    stop = true;
    for (auto& asker : askers)
        asker.join();
    release.Post();
    first.join();
    second.join();

    EXPECT_TRUE(firstResult.load());
    EXPECT_EQ(aliveWhenSecondReturned.load(), 0);
    EXPECT_EQ(Service::made.load(), 1);
    EXPECT_EQ(seenAfterTake.load(), 0);
    EXPECT_FALSE(holder.Get());
}
