#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace orvandel {

// An attached device as the device registry knows it. This program defines no device class of
// its own; the registry only needs the two texts and the optional handler.
class BaseDevice {
public:
    // Something that looks after a device beyond the registry.
    class Handler {
    public:
        virtual ~Handler() = default;
        // The device turned up again while still registered; set handled when dealt with, so
        // the registry keeps the stored device and schedules nothing.
        virtual void Reappeared(bool& handled) = 0;
        // The device went away; call forget once the registry may drop it.
        virtual void Release(const std::function<void()>& forget) = 0;
    };

    explicit BaseDevice(std::string identifier) : identifier_(std::move(identifier)) {}
    virtual ~BaseDevice() = default;

    // The registry key.
    virtual std::string Identifier() const { return identifier_; }
    // The key of the map handed to the subscriber; the identifier unless a device says else.
    virtual std::string Key() const { return Identifier(); }

    Handler* GetHandler() const { return handler_.get(); }
    void SetHandler(std::shared_ptr<Handler> handler) { handler_ = std::move(handler); }

private:
    std::string identifier_;
    std::shared_ptr<Handler> handler_;
};

namespace USB {

// The process-wide registry of attached devices and its one subscriber. Changes are collected
// and reported together after a quiet period, on the single thread of the work loop
// "usb:notes", which is made at static initialisation and launched by Start.
class Notifications {
public:
    using DeviceMap = std::map<std::string, std::shared_ptr<BaseDevice>>;
    using Callback = std::function<void(const DeviceMap&)>;

    // Launches the work loop (once), keeps a copy of callback and, unless it is empty,
    // schedules a delivery in 500 ms.
    static void Start(const Callback& callback);
    // Forgets the callback and any pending delivery and ends the work loop's thread (waiting for
    // a delivery that runs); Start launches it again.
    static void Stop();
    // Replaces any pending delivery with one in ms milliseconds. Does nothing before Start.
    static void Schedule(uint64_t ms);
    // Hands the subscriber the devices keyed by their Key(); runs on the work loop.
    static void Deliver();

    // Registers device (unless its handler deals with a re-appearance, in which case device is
    // pointed at the one already registered) and schedules a delivery in 1500 ms.
    static void DeviceAppeared(std::shared_ptr<BaseDevice>& device);
    // Removes the device registered under identifier, directly or once its handler releases it.
    static void DeviceDisappeared(const std::string& identifier);
    // Makes the registry hold exactly the devices of current (keyed by identifier).
    static void Sync(const DeviceMap& current);

    // The waits before a delivery: after Start (500 ms) and after a change (1500 ms). Tests
    // lengthen them to keep their own pauses far apart from them; 0 puts back the default.
    static void SetDelays(uint64_t startMs, uint64_t quietMs);
};

}  // namespace USB
}  // namespace orvandel
