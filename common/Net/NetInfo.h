#pragma once

// The network interface monitor: a snapshot of the machine's interfaces (addresses, IPv4
// default gateway and its hardware address) kept on the work loop "net:info" and handed to
// registered clients after every change. Made on first use and kept until process exit.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include <boost/asio/ip/address.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/lock_guard.hpp>
#include <boost/thread/mutex.hpp>

#include "common/Core/OwnedThreads.h"
#include "common/Core/WorkLoop.h"

namespace orvandel {
namespace Net {
namespace Info {

// One network interface. Records order and compare by mac text, then by address set; the
// other fields take no part.
struct Interface {
    int index = 0;                                  // if_nametoindex of the name
    std::string name;                               // interface name
    std::string mac;                                // hardware address, Tools::FormatMAC text
    std::set<boost::asio::ip::address> addresses;   // usable IPv4 and IPv6 addresses (scope id 0)
    uint32_t ipv4 = 0;                              // first IPv4 address, network order; 0 = none
    uint32_t gateway = 0;                           // IPv4 default gateway, network order; 0 = none
    std::string gateway_mac = "00-00-00-00-00-00";  // "" when the lookup failed

    bool operator<(const Interface& other) const;
    bool operator==(const Interface& other) const;
};

using Interfaces = std::set<Interface>;
using ClientCallback = boost::function<void(const std::set<Interface>&)>;

struct Client {
    ClientCallback callback;
    int64_t update_time = 0;  // number of the snapshot last handed over; 0 = none yet
};

// The portable part: loop, snapshot, clients and schedule.
class Common {
public:
    Common();
    virtual ~Common();
    Common(const Common&) = delete;
    Common& operator=(const Common&) = delete;

    // The process-wide monitor, made and started on the first call (thread-safe).
    static boost::shared_ptr<Common> Instance();

    // Reads the interfaces into out; false when they cannot be read.
    virtual bool GetInterfaces(Interfaces& out) = 0;
    virtual void Stop() = 0;

    // Launches the loop and schedules the first updates.
    virtual void Startup();
    // Drops what is queued and stops the loop.
    virtual void Shutdown();

    // Cancels pending updates and queues three: after seconds, seconds + 5 and seconds + 15.
    void ScheduleUpdate(time_t seconds);
    int AddClient(ClientCallback callback);
    void RemoveClient(int id);
    bool HasClient(int id);
    void NotifyClients();

protected:
    void Update();

    boost::shared_ptr<Core::WorkLoop> loop_;
    Interfaces interfaces_;
    // Updates are numbered (monotonic, from 1) rather than stamped with the wall clock, so
    // that a clock step or two updates within one second never keep a snapshot from clients.
    int64_t update_time_ = 0;
    std::map<int, std::shared_ptr<Client>> clients_;
    boost::mutex clients_lock_;
    std::atomic<int> last_id_{0};
};

// The Linux part: getifaddrs, the routing table and the kernel's routing messages.
class Linux : public Common, public boost::enable_shared_from_this<Linux> {
public:
    Linux();
    ~Linux() override;

    static boost::shared_ptr<Common> Create();

    bool GetInterfaces(Interfaces& out) override;
    void Stop() override;
    void Startup() override;
    void Shutdown() override;

    // Sets the record's gateway (and, while unknown, its mac) from the main routing table.
    static void FindDefaultGateway(Interface& record);
    // Hardware address of the IPv4 neighbour through the interface; "" when unknown.
    static std::string ArpLookup(const std::string& ifname, const std::string& ip);

private:
    void Watcher();
    // Waits up to ms or until the watcher is told to stop; true when it must stop.
    bool WaitStop(int ms);

    std::atomic<int> netlink_{-1};
    int open_error_ = 0;  // errno of the failed socket call
    Core::OwnedThreads watcher_;  // the thread reading the kernel's routing messages
    std::mutex stop_lock_;
    std::condition_variable_any stop_cv_;
    bool stopping_ = false;
};

int Initialize();
int AddClient(ClientCallback callback);
void RemoveClient(int id);
void Uninitialize();

namespace Testing {
// Length of one "second" of the update schedule in milliseconds (1000 outside tests).
void SetScheduleUnitMs(int ms);
}  // namespace Testing

}  // namespace Info
}  // namespace Net
}  // namespace orvandel
