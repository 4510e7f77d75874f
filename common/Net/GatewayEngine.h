#pragma once

// Gateway engines: UPnP IGD (miniupnpc) and NAT-PMP (libnatpmp) clients that ask an internet
// gateway to forward a TCP port. Used only by the port mapper's worker thread; engines hold no
// lock and are not safe for use from several threads.

#include <netinet/in.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

#include <boost/asio/ip/address_v4.hpp>

struct UPNPUrls;
struct IGDdatas;
struct UPNPDev;

namespace orvandel {
namespace Net {
namespace NATT {

class GatewayEngine {
public:
    GatewayEngine() = default;
    virtual ~GatewayEngine() = default;
    GatewayEngine(const GatewayEngine&) = delete;
    GatewayEngine& operator=(const GatewayEngine&) = delete;

    // "upnp" or "natpmp".
    virtual std::string GetName() = 0;
    // Gives up the device; a reset engine is not used again.
    virtual void Reset() = 0;
    // Whether the device still answers (UPnP: with the same external address).
    virtual bool CheckStatus() = 0;
    // Makes or renews the mapping of TCP internal_port. external_port is the port asked for
    // (0: internal_port) and receives the port granted; expire_at receives the end of the lease
    // in wall-clock seconds, 0 for a permanent mapping.
    virtual bool UpdateMapping(const std::string& description, uint16_t internal_port,
                               uint16_t& external_port, int lease, time_t& expire_at) = 0;
    // Writes the device's mapping table to the log.
    virtual void ListMappings() = 0;

    bool valid = false;
    uint32_t ext_ip = 0;  // external address, network order
    std::string local_ip;
    std::string gateway_ip;
};

class GatewayEngine_upnp : public GatewayEngine {
public:
    GatewayEngine_upnp();
    ~GatewayEngine_upnp() override;

    // An engine when a UPnP device answered through the local address; empty otherwise.
    static std::shared_ptr<GatewayEngine> Create(const boost::asio::ip::address_v4& gateway,
                                                 const boost::asio::ip::address_v4& local);

    std::string GetName() override { return "upnp"; }
    void Reset() override;
    bool CheckStatus() override;
    bool UpdateMapping(const std::string& description, uint16_t internal_port, uint16_t& external_port,
                       int lease, time_t& expire_at) override;
    void ListMappings() override;

    std::unique_ptr<UPNPUrls> urls;
    std::unique_ptr<IGDdatas> data;
};

class GatewayEngine_natpmp : public GatewayEngine {
public:
    GatewayEngine_natpmp();
    ~GatewayEngine_natpmp() override;

    // An engine when the gateway answered a NAT-PMP public address request; empty otherwise.
    static std::shared_ptr<GatewayEngine> Create(const boost::asio::ip::address_v4& gateway,
                                                 const boost::asio::ip::address_v4& local);

    std::string GetName() override { return "natpmp"; }
    void Reset() override;
    bool CheckStatus() override;
    bool UpdateMapping(const std::string& description, uint16_t internal_port, uint16_t& external_port,
                       int lease, time_t& expire_at) override;
    void ListMappings() override {}

    struct Handle;
    std::unique_ptr<Handle> natpmp;
};

bool DiscoverDevicesViaMiniupnpc(GatewayEngine_upnp& engine, const boost::asio::ip::address_v4& local);
// The second half of the discovery: reads the devices' descriptions (miniupnpc's list, which
// stays the caller's) and asks the first gateway among them for its external address; true,
// with the engine valid, when it told one.
bool AdoptUpnpDevices(GatewayEngine_upnp& engine, UPNPDev* devices);
bool ProbeNatPmp(GatewayEngine_natpmp& engine, const boost::asio::ip::address_v4& gateway);

}  // namespace NATT
}  // namespace Net
}  // namespace orvandel
