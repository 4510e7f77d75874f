// The registry is one per process and its work loop, once launched, runs until the process
// ends: every test leaves it with nobody listening, nothing registered and the default waits.
#include "common/USB/Notifications.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/Core/Utils.h"

using orvandel::BaseDevice;
using orvandel::USB::Notifications;
using Clock = std::chrono::steady_clock;

namespace {

std::shared_ptr<BaseDevice> Device(const std::string& id) {
    return std::make_shared<BaseDevice>(id);
}

std::set<std::string> Keys(const Notifications::DeviceMap& map) {
    std::set<std::string> keys;
    for (const auto& entry : map)
        keys.insert(entry.first);
    return keys;
}

// Collects what the subscriber is handed, with when and on which thread.
class Subscriber {
public:
    struct Delivery {
        std::set<std::string> keys;
        Notifications::DeviceMap devices;
        Clock::time_point at;
        std::string thread;
    };

    Notifications::Callback Callback() {
        return [this](const Notifications::DeviceMap& devices) {
            std::lock_guard<std::mutex> guard(lock_);
            deliveries_.push_back({Keys(devices), devices, Clock::now(), orvandel::Core::GetThreadName()});
            changed_.notify_all();
        };
    }

    // Waits (bounded) until there are at least n deliveries; returns them all.
    std::vector<Delivery> WaitFor(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> guard(lock_);
        changed_.wait_for(guard, limit, [&] { return deliveries_.size() >= n; });
        return deliveries_;
    }
    // Waits (bounded) until the latest delivery holds exactly keys; returns them all.
    std::vector<Delivery> WaitForKeys(const std::set<std::string>& keys,
                                      std::chrono::milliseconds limit = std::chrono::seconds(15)) {
        std::unique_lock<std::mutex> guard(lock_);
        changed_.wait_for(guard, limit, [&] { return !deliveries_.empty() && deliveries_.back().keys == keys; });
        return deliveries_;
    }

    size_t Count() {
        std::lock_guard<std::mutex> guard(lock_);
        return deliveries_.size();
    }

    // The registry now, delivered synchronously on the calling thread.
    Notifications::DeviceMap SnapshotMap() {
        Notifications::Deliver();
        std::lock_guard<std::mutex> guard(lock_);
        for (auto it = deliveries_.rbegin(); it != deliveries_.rend(); ++it)
            if (it->thread == orvandel::Core::GetThreadName())
                return it->devices;
        return {};
    }
    std::set<std::string> Snapshot() { return Keys(SnapshotMap()); }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<Delivery> deliveries_;
};

// The registry's work loop counts time in whole milliseconds: a wait may end up to this much
// earlier by this test's clock.
const long kTick = 5;

long Ms(Clock::duration d) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// A device whose handler records what the registry asked of it.
struct Handler : BaseDevice::Handler {
    bool handle = false;
    int reappeared = 0;
    std::function<void()> forget;
    void Reappeared(bool& handled) override {
        ++reappeared;
        handled = handle;
    }
    void Release(const std::function<void()>& f) override { forget = f; }
};

// Identified by one text, reported under another.
class KeyedDevice : public BaseDevice {
public:
    KeyedDevice(std::string id, std::string key) : BaseDevice(std::move(id)), key_(std::move(key)) {}
    std::string Key() const override { return key_; }

private:
    std::string key_;
};

class DeviceRegistry : public ::testing::Test {
protected:
    void TearDown() override {
        Notifications::Start({});
        Notifications::Sync({});
        Notifications::SetDelays(0, 0);
    }
};
using DeviceNotifications = DeviceRegistry;

}  // namespace

// Before the first start nothing can be scheduled; after an earlier test nobody listens. Either
// way the change is in the first delivery to the new subscriber.
TEST_F(DeviceNotifications, ChangeBeforeStartArrivesInTheFirstDeliveryAfter500Ms) {
    auto early = Device("early");
    Notifications::DeviceAppeared(early);  // stored; nothing can be scheduled yet
    Subscriber subscriber;
    const auto start = Clock::now();
    Notifications::Start(subscriber.Callback());
    const auto deliveries = subscriber.WaitFor(1);
    ASSERT_EQ(deliveries.size(), 1u);
    EXPECT_GE(Ms(deliveries[0].at - start), 500 - kTick);
    EXPECT_LT(Ms(deliveries[0].at - start), 5000);
    EXPECT_EQ(deliveries[0].keys, std::set<std::string>{"early"});
    EXPECT_EQ(deliveries[0].thread, "usb:notes");
}

TEST_F(DeviceNotifications, BurstOfChangesIsDeliveredOnceAfterTheQuietPeriod) {
    // A quiet period ten times the pauses between the changes.
    const long kQuietMs = 2000;
    const auto kPause = std::chrono::milliseconds(200);
    Notifications::SetDelays(100, kQuietMs);
    Subscriber subscriber;
    Notifications::Start(subscriber.Callback());
    ASSERT_EQ(subscriber.WaitFor(1).size(), 1u);

    // Each change pushes the delivery back to the quiet period after it.
    auto a = Device("a"), b = Device("b"), c = Device("c");
    const std::vector<std::function<void()>> changes = {
        [&] { Notifications::DeviceAppeared(a); }, [&] { Notifications::DeviceAppeared(b); },
        [&] { Notifications::DeviceDisappeared("a"); }, [&] { Notifications::DeviceAppeared(c); }};
    std::vector<Clock::time_point> changedAt;  // read just before each change
    for (const auto& change : changes) {
        if (!changedAt.empty())
            std::this_thread::sleep_until(changedAt.back() + kPause);
        changedAt.push_back(Clock::now());
        change();
    }

    const auto deliveries = subscriber.WaitForKeys({"b", "c"});
    ASSERT_GE(deliveries.size(), 2u);
    EXPECT_GE(Ms(deliveries.back().at - changedAt.back()), kQuietMs - kTick);
    EXPECT_LT(Ms(deliveries.back().at - changedAt.back()), kQuietMs + 5000);
    EXPECT_EQ(deliveries.back().thread, "usb:notes");
    // Nothing was delivered within the quiet period after a change: with pauses far shorter
    // than it, that is one delivery for the whole burst.
    for (size_t i = 1; i < deliveries.size(); ++i) {
        Clock::time_point latest = Clock::time_point::min();
        for (const auto& at : changedAt)
            if (at <= deliveries[i].at)
                latest = at;
        EXPECT_GE(Ms(deliveries[i].at - latest), kQuietMs - kTick) << "delivery " << i;
    }
    if (changedAt.back() - changedAt.front() < std::chrono::milliseconds(kQuietMs)) {
        EXPECT_EQ(deliveries.size(), 2u);
    }
}

TEST_F(DeviceNotifications, SecondStartReplacesTheCallbackAndRestartsTheWait) {
    // A first wait far longer than the pause between the two starts.
    const long kStartMs = 2000;
    Notifications::SetDelays(kStartMs, 0);
    Subscriber first, second;
    const auto start = Clock::now();
    Notifications::Start(first.Callback());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto again = Clock::now();
    Notifications::Start(second.Callback());
    const auto deliveries = second.WaitFor(1);
    ASSERT_EQ(deliveries.size(), 1u);
    EXPECT_GE(Ms(deliveries[0].at - again), kStartMs - kTick);
    // The first subscriber's wait was not over when it was replaced.
    if (Ms(again - start) < kStartMs) {
        EXPECT_EQ(first.Count(), 0u);
    }

    // An empty callback: the registry goes on, but nobody hears of it.
    Notifications::Start({});
    auto d = Device("d");
    Notifications::DeviceAppeared(d);
    Notifications::Deliver();
    EXPECT_EQ(second.Count(), 1u);
}

TEST_F(DeviceRegistry, ChangesAsTheSubscriberSeesThem) {
    Subscriber subscriber;
    Notifications::Start(subscriber.Callback());
    Notifications::Sync({});
    EXPECT_TRUE(subscriber.Snapshot().empty());

    auto a = Device("a");
    std::shared_ptr<BaseDevice> keyed = std::make_shared<KeyedDevice>("id-k", "key-k");
    Notifications::DeviceAppeared(a);
    Notifications::DeviceAppeared(keyed);
    EXPECT_EQ(subscriber.Snapshot(), (std::set<std::string>{"a", "key-k"}));

    // Unknown identifiers, and the key in place of the identifier, change nothing.
    Notifications::DeviceDisappeared("unknown");
    Notifications::DeviceDisappeared("key-k");
    EXPECT_EQ(subscriber.Snapshot(), (std::set<std::string>{"a", "key-k"}));

    // A re-appearing device without a handler replaces the stored one.
    auto a2 = Device("a");
    Notifications::DeviceAppeared(a2);
    EXPECT_EQ(subscriber.SnapshotMap()["a"], a2);

    // Sync removes what is missing and adds what is new.
    Notifications::Sync({{"id-k", keyed}, {"b", Device("b")}});
    EXPECT_EQ(subscriber.Snapshot(), (std::set<std::string>{"b", "key-k"}));
    Notifications::Sync({});
    EXPECT_TRUE(subscriber.Snapshot().empty());
}

TEST_F(DeviceRegistry, HandlersDecideAboutReappearanceAndRemoval) {
    Subscriber subscriber;
    Notifications::Start(subscriber.Callback());
    Notifications::Sync({});

    auto handler = std::make_shared<Handler>();
    auto stored = Device("h");
    stored->SetHandler(handler);
    Notifications::DeviceAppeared(stored);

    // Re-appearance goes to the handler; either way the caller ends up with the stored device.
    for (bool handle : {true, false}) {
        handler->handle = handle;
        auto again = Device("h");
        Notifications::DeviceAppeared(again);
        EXPECT_EQ(again, stored) << handle;
    }
    EXPECT_EQ(handler->reappeared, 2);
    EXPECT_EQ(subscriber.Snapshot(), std::set<std::string>{"h"});

    // Removal waits for the handler's release.
    Notifications::DeviceDisappeared("h");
    ASSERT_TRUE(handler->forget);
    EXPECT_EQ(subscriber.Snapshot(), std::set<std::string>{"h"});
    handler->forget();
    EXPECT_TRUE(subscriber.Snapshot().empty());
}
