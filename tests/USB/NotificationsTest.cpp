// The registry is one per process. ctest runs every test in a process of its own; run by hand,
// the tests share it, so the test that needs a registry not yet started comes first.
#include "common/USB/Notifications.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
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

}  // namespace

TEST(DeviceNotifications, ChangeBeforeStartArrivesInTheFirstDeliveryAfter500Ms) {
    auto early = Device("early");
    Notifications::DeviceAppeared(early);  // stored; nothing can be scheduled yet
    Subscriber subscriber;
    const auto start = Clock::now();
    Notifications::Start(subscriber.Callback());
    const auto deliveries = subscriber.WaitFor(1);
    ASSERT_EQ(deliveries.size(), 1u);
    EXPECT_GE(Ms(deliveries[0].at - start), 495);
    EXPECT_LT(Ms(deliveries[0].at - start), 2000);
    EXPECT_EQ(deliveries[0].keys, std::set<std::string>{"early"});
    EXPECT_EQ(deliveries[0].thread, "usb:notes");
    Notifications::Sync({});
}

TEST(DeviceNotifications, BurstOfChangesIsDeliveredOnceAfterTheQuietPeriod) {
    Subscriber subscriber;
    Notifications::Start(subscriber.Callback());
    ASSERT_EQ(subscriber.WaitFor(1).size(), 1u);

    // Changes 300 ms apart: each one pushes the delivery back to 1500 ms after it.
    auto a = Device("a"), b = Device("b"), c = Device("c");
    Notifications::DeviceAppeared(a);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Notifications::DeviceAppeared(b);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Notifications::DeviceDisappeared("a");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Notifications::DeviceAppeared(c);
    const auto last = Clock::now();

    const auto deliveries = subscriber.WaitFor(2);
    ASSERT_EQ(deliveries.size(), 2u);
    EXPECT_GE(Ms(deliveries[1].at - last), 1495);
    EXPECT_LT(Ms(deliveries[1].at - last), 3000);
    EXPECT_EQ(deliveries[1].keys, (std::set<std::string>{"b", "c"}));
    EXPECT_EQ(deliveries[1].thread, "usb:notes");
    Notifications::Sync({});
}

TEST(DeviceNotifications, SecondStartReplacesTheCallbackAndRestartsTheWait) {
    Subscriber first, second;
    const auto start = Clock::now();
    Notifications::Start(first.Callback());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Notifications::Start(second.Callback());
    const auto deliveries = second.WaitFor(1);
    ASSERT_EQ(deliveries.size(), 1u);
    EXPECT_GE(Ms(deliveries[0].at - start), 795);
    EXPECT_EQ(first.Count(), 0u);

    // An empty callback: the registry goes on, but nobody hears of it.
    Notifications::Start({});
    auto d = Device("d");
    Notifications::DeviceAppeared(d);
    Notifications::Deliver();
    EXPECT_EQ(second.Count(), 1u);
    Notifications::Sync({});
}

TEST(DeviceRegistry, ChangesAsTheSubscriberSeesThem) {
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

TEST(DeviceRegistry, HandlersDecideAboutReappearanceAndRemoval) {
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
