#pragma once

// The port mapper: asks the internet gateways in front of the node (UPnP IGD or NAT-PMP) to
// forward an external TCP port to a local listening port, for every registered client, and
// calls the clients back with the external endpoints that lead to their port. All gateway
// traffic runs on one worker thread, "natt:mapper", which exists only while there is work.

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/function.hpp>

#include "common/Net/NetInfo.h"

namespace orvandel {
namespace Core {
class Semaphore;
}
namespace Net {
namespace NATT {

class GatewayEngine;

// One external endpoint. Ordered by address (host order), then port.
struct MappedEndpoint {
    uint32_t ext_ip = 0;  // network order
    uint16_t ext_port = 0;

    bool operator<(const MappedEndpoint& other) const;
    bool operator==(const MappedEndpoint& other) const;
};

using MappedEndpoints = std::set<MappedEndpoint>;
using ClientCallback = boost::function<void(const std::set<MappedEndpoint>&, const std::string& json)>;

// Registers local_port with the mappings saved from an earlier run (the JSON text last handed
// to the client, or empty); returns the client id (the first is 2). The callback runs on the
// worker thread and must not be empty.
int AddPortMapperClient(uint16_t local_port, const std::string& saved_json, ClientCallback callback);
// Forgets a client; its mappings run out with their lease. Id 0 does nothing.
void RemovePortMapperClient(int id);
// A full interface snapshot: each interface with an IPv4 address and an IPv4 default gateway
// is one gateway; gateways no longer listed are dropped.
void OnNetworkInterfacesUpdated(const Info::Interfaces& interfaces);

// Internal operations of the worker.
void LaunchWorker();
bool HasWork();
void Worker();
bool MaybeDoWork(time_t& next);
void DoNotifyClients();

namespace Testing {
using EngineFactory = std::function<std::shared_ptr<GatewayEngine>(const boost::asio::ip::address_v4& gateway,
                                                                   const boost::asio::ip::address_v4& local)>;
// Empty functions restore the real ones (engine factories, time(nullptr), a timed wait on the
// semaphore).
void SetEngineFactories(EngineFactory upnp, EngineFactory natpmp);
void SetClock(std::function<time_t()> clock);
void SetWait(std::function<void(Core::Semaphore& wake, int64_t ms)> wait);
bool IsWorkerRunning();
}  // namespace Testing

}  // namespace NATT
}  // namespace Net
}  // namespace orvandel
