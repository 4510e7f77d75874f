#include "rdc/SerialQueue.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/Slowdown.h"

using corvane::rdc::SerialQueue;

namespace {

// An operation of one queue drains a second queue, whose operation flushes the first: that
// Flush is called from inside one of the first queue's operations and returns at once; what
// the outer operation posted meanwhile runs after it, on the same drain. Ends the process with
// 0 when all of it ran in that order, 1 when not, or 2 when it is still stuck after a bound.
void FlushThroughAnotherQueue() {
    std::mutex lock;
    std::condition_variable done;
    bool finished = false;
    std::vector<std::string> order;
    std::thread run([&] {
        SerialQueue first, second;
        first.Post([&] {
            order.push_back("outer starts");
            first.Post([&] { order.push_back("posted while draining"); });
            second.Post([&] {
                first.Flush();
                order.push_back("flush returned");
            });
            second.Drain();
            order.push_back("outer ends");
        });
        first.Flush();
        std::lock_guard<std::mutex> guard(lock);
        finished = true;
        done.notify_all();
    });
    {
        std::unique_lock<std::mutex> guard(lock);
        if (!done.wait_for(guard, std::chrono::milliseconds(kstest::Scaled(10000)), [&] { return finished; }))
            _exit(2);  // deadlocked: the stuck thread ends with the process
    }
    run.join();
    const std::vector<std::string> expected{"outer starts", "flush returned", "outer ends",
                                            "posted while draining"};
    std::exit(order == expected ? 0 : 1);
}

}  // namespace

TEST(SerialQueueDeathTest, FlushFromAnOperationNestedInTheQueuesOwnReturnsAtOnce) {
    const std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(FlushThroughAnotherQueue(), testing::ExitedWithCode(0), "");
    GTEST_FLAG_SET(death_test_style, style);
}
