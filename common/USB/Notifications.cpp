#include "common/USB/Notifications.h"

#include <atomic>
#include <mutex>
#include <vector>

#include "common/Core/WorkLoop.h"

namespace orvandel {
namespace USB {

namespace {

constexpr uint64_t kFirstDeliveryMs = 500;
constexpr uint64_t kQuietPeriodMs = 1500;

std::atomic<uint64_t> gFirstDeliveryMs{kFirstDeliveryMs};
std::atomic<uint64_t> gQuietPeriodMs{kQuietPeriodMs};

struct State {
    Core::WorkLoop::Ptr loop = Core::WorkLoop::Create("usb:notes");
    std::mutex lock;                    // guards the three members below
    Notifications::Callback callback;   // the one subscriber
    Notifications::DeviceMap registry;  // by identifier
    uint64_t pending = 0;               // id of the scheduled delivery, 0 when none
};

// Made on first use and never destroyed: the loop's thread may still run at exit.
State& Module() {
    static State* state = new State;
    return *state;
}

// The module exists from static initialisation on, as the work loop must be there (not
// launched) before anything can change the registry.
State& gModule = Module();

}  // namespace

void Notifications::Start(const Callback& callback) {
    State& s = Module();
    s.loop->Launch(1);
    bool schedule;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        s.callback = callback;
        schedule = static_cast<bool>(s.callback);
    }
    if (schedule)
        Schedule(gFirstDeliveryMs.load());
}

void Notifications::Stop() {
    State& s = Module();
    {
        std::lock_guard<std::mutex> guard(s.lock);
        s.callback = nullptr;
        s.pending = 0;
    }
    s.loop->Terminate(true);
}

void Notifications::Schedule(uint64_t ms) {
    State& s = Module();
    std::lock_guard<std::mutex> guard(s.lock);
    if (s.pending != 0)
        s.loop->Cancel(s.pending);
    // 0 before Start: the loop takes nothing until launched, and the first delivery after the
    // start includes whatever changed before.
    s.pending = s.loop->PostDelayed(ms, &Notifications::Deliver);
}

void Notifications::Deliver() {
    State& s = Module();
    DeviceMap devices;
    Callback callback;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        if (!s.callback)
            return;
        for (const auto& entry : s.registry)
            devices[entry.second->Key()] = entry.second;
        callback = s.callback;
    }
    // Without the lock, so that the subscriber may call back into the registry.
    callback(devices);
}

void Notifications::DeviceAppeared(std::shared_ptr<BaseDevice>& device) {
    State& s = Module();
    const std::string identifier = device->Identifier();
    std::shared_ptr<BaseDevice> stored;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        auto it = s.registry.find(identifier);
        if (it != s.registry.end())
            stored = it->second;
    }
    bool handled = false;
    if (stored && stored->GetHandler()) {
        device = stored;
        stored->GetHandler()->Reappeared(handled);
    }
    if (handled)
        return;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        s.registry[identifier] = device;
    }
    Schedule(gQuietPeriodMs.load());
}

void Notifications::DeviceDisappeared(const std::string& identifier) {
    State& s = Module();
    std::shared_ptr<BaseDevice> device;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        auto it = s.registry.find(identifier);
        if (it == s.registry.end() || it->second->Identifier() != identifier)
            return;
        device = it->second;
    }
    BaseDevice::Handler* handler = device->GetHandler();
    if (!handler) {
        {
            std::lock_guard<std::mutex> guard(s.lock);
            s.registry.erase(identifier);
        }
        Schedule(gQuietPeriodMs.load());
        return;
    }
    // The handler decides when the device may be forgotten; the removal then waits for the
    // next scheduled delivery to be reported.
    handler->Release([identifier] {
        State& state = Module();
        std::lock_guard<std::mutex> guard(state.lock);
        state.registry.erase(identifier);
    });
}

void Notifications::Sync(const DeviceMap& current) {
    State& s = Module();
    std::vector<std::string> gone;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        for (const auto& entry : s.registry)
            if (current.find(entry.first) == current.end())
                gone.push_back(entry.first);
    }
    for (const auto& identifier : gone)
        DeviceDisappeared(identifier);
    for (const auto& entry : current) {
        std::shared_ptr<BaseDevice> device = entry.second;
        DeviceAppeared(device);
    }
    Schedule(gQuietPeriodMs.load());
}

void Notifications::SetDelays(uint64_t startMs, uint64_t quietMs) {
    gFirstDeliveryMs = startMs ? startMs : kFirstDeliveryMs;
    gQuietPeriodMs = quietMs ? quietMs : kQuietPeriodMs;
}

}  // namespace USB
}  // namespace orvandel
