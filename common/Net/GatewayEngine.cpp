/*
 * Asks the local router to forward TCP ports to this machine, over UPnP or NAT-PMP. Create probes
 * the gateway and returns an engine only once it has learned an external address, otherwise null.
 * While valid is true the engine holds library state, the UPnP URLs or the NAT-PMP socket, which
 * Reset releases; checking and mapping are refused without it. UpdateMapping requests a mapping
 * and reports the external port and expiry time obtained. The calls block their thread while they
 * wait for the gateway, and no lock is taken here.
 */
#include "common/Net/GatewayEngine.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/time.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#define ENABLE_STRNATPMPERR
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>
#include <natpmp.h>

#include "common/Core/Logging.h"
#include "common/Core/Utils.h"

namespace orvandel {
namespace Net {
namespace NATT {

// Holds the library's state for one gateway, including its UDP socket, which is closed by Reset or
// at the end of a failed probe.
struct GatewayEngine_natpmp::Handle {
    natpmp_t handle;
};

namespace {

// Shared by all kinds of retry in UpdateMapping: a new port and a dropped lease each use up one of
// the four.
const int kUpnpAttempts = 4;

// Parses a dotted IPv4 text into a network-order value.
bool ParseIPv4(const char* text, uint32_t& out) {
    in_addr a;
    // inet_pton returns 1 only for a complete dotted address; on other text out keeps its old
    // value.
    if (inet_pton(AF_INET, text, &a) != 1)
        return false;
    out = a.s_addr;
    return true;
}

// Waits for the answer to the pending request until the library's retry time (250 ms after
// the request); false when none came. A reply from another address or an error reply is an
// answer too, its result negative.
bool GetNATPMPResponse(natpmp_t* handle, natpmpresp_t* response, int& result) {
    if (!handle || !response)
        return false;
    for (;;) {
        // Asked again on each round, so a round that ends in NATPMP_TRYAGAIN waits only for the
        // time that remains.
        timeval timeout;
        if (getnatpmprequesttimeout(handle, &timeout) != 0)
            return false;
        long long ms = static_cast<long long>(timeout.tv_sec) * 1000 + timeout.tv_usec / 1000;
        // The retry time may already have passed: -1 s and 900000 us give -1000 + 900 = -100 ms.
        // poll takes a negative timeout as waiting forever, so it becomes 0, which only looks for
        // an answer that has already arrived.
        if (ms < 0)
            ms = 0;
        pollfd p = {handle->s, POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(ms));
        // A timeout and a failed poll both count as no answer, and result is then left as it was.
        if (ready <= 0)
            return false;
        result = readnatpmpresponseorretry(handle, response);
        if (result != NATPMP_TRYAGAIN)
            return true;
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// UPnP

GatewayEngine_upnp::GatewayEngine_upnp() : urls(new UPNPUrls), data(new IGDdatas) {
    // Zeroed so that FreeUPNPUrls finds null pointers when no gateway was ever adopted.
    memset(urls.get(), 0, sizeof(UPNPUrls));
    memset(data.get(), 0, sizeof(IGDdatas));
}

GatewayEngine_upnp::~GatewayEngine_upnp() {
    // valid is set only after a gateway was adopted, and Reset clears it, so the URLs are not
    // released a second time here.
    if (valid)
        Reset();
}

// Returns null when no usable gateway was found. The local address chooses the interface to search
// on and later becomes the target of the mappings.
std::shared_ptr<GatewayEngine> GatewayEngine_upnp::Create(const boost::asio::ip::address_v4& gateway,
                                                          const boost::asio::ip::address_v4& local) {
    auto engine = std::make_shared<GatewayEngine_upnp>();
    if (!DiscoverDevicesViaMiniupnpc(*engine, local))
        return nullptr;
    engine->valid = true;
    engine->local_ip = local.to_string();
    engine->gateway_ip = gateway.to_string();
    return engine;
}

// Searches the network for UPnP devices and lets AdoptUpnpDevices pick a gateway among them. The
// device list belongs to this function and is freed whether or not one was adopted.
bool DiscoverDevicesViaMiniupnpc(GatewayEngine_upnp& engine, const boost::asio::ip::address_v4& local) {
    ORV_LOGGER(log);
    const std::string multicastif = local.to_string();
    log.Debug("#upnp discover device using upnp library itself");
    log.Debug("#upnp multicastif = %s", multicastif.c_str());
    int error = 0;
    // Waits 2000 ms for answers on the given interface, over IPv4 and with a multicast TTL of 2.
    UPNPDev* devices = upnpDiscover(2000, multicastif.c_str(), nullptr, 0, 0, 2, &error);
    if (!devices) {
        log.Debug("#upnp No IGD UPnP Device found on the network (error=%d)", error);
        return false;
    }
    log.Debug("#upnp List of UPNP devices found on the network:");
    for (const UPNPDev* d = devices; d; d = d->pNext)
        log.Debug("#upnp device:\n\t desc: %s\n\t st: %s", d->descURL, d->st);
    const bool ok = AdoptUpnpDevices(engine, devices);
    log.Debug("#upnp free devlist");
    // Can be freed now because the engine's URLs are the library's own copies and do not point
    // into the list.
    freeUPNPDevlist(devices);
    return ok;
}

// Fills the engine's urls and data from the device list and succeeds only if the chosen device
// also reports an external address that parses. On failure it releases the URLs itself, since
// valid stays false and the destructor will not call Reset.
bool AdoptUpnpDevices(GatewayEngine_upnp& engine, UPNPDev* devices) {
    ORV_LOGGER(log);
    int error = 0;
    bool ok = false;
    char lanaddr[64] = "unset";
    const int igd = UPNP_GetValidIGD(devices, engine.urls.get(), engine.data.get(), lanaddr, sizeof(lanaddr));
    switch (igd) {
        case -1:
            log.Debug("#upnp UPNP lib internal error (%d)", error);
            break;
        case 0:
            log.Debug("#upnp No valid UPNP Internet Gateway Device found.");
            break;
        case 1:
            log.Debug("#upnp Found valid IGD : %s", engine.urls->controlURL);
            break;
        case 2:
            log.Debug("#upnp Found a (not connected?) IGD : %s", engine.urls->controlURL);
            break;
        case 3:
            log.Debug("#upnp UPnP device found. Is it an IGD ? : %s", engine.urls->controlURL);
            break;
        default:
            log.Debug("#upnp Found device (igd ?) : %s", engine.urls->controlURL);
            break;
    }
    // Any device found is tried, even one reported as not connected or perhaps not a gateway; the
    // external address request below decides whether it is usable.
    if (igd != -1 && igd != 0) {
        log.Debug("#upnp Local LAN ip address : %s", lanaddr);
        char external[40] = {0};
        const int rc =
            UPNP_GetExternalIPAddress(engine.urls->controlURL, engine.data->first.servicetype, external);
        if (rc != 0) {
            log.Debug("#upnp GetExternalIPAddress failed. (errorcode=%d)", rc);
        } else {
            log.Debug("#upnp External IP Address = `%s`", external);
            if (ParseIPv4(external, engine.ext_ip)) {
                engine.valid = true;
                ok = true;
            } else {
                log.Warning("#upnp invalid external IP address = `%s`", external);
            }
        }
    }
    if (!ok) {
        log.Debug("#upnp free urls struct");
        FreeUPNPUrls(engine.urls.get());
        // Leaves the struct as the constructor made it, so no pointer to freed text remains.
        memset(engine.urls.get(), 0, sizeof(UPNPUrls));
    }
    return ok;
}

void GatewayEngine_upnp::Reset() {
    if (!valid)
        return;
    FreeUPNPUrls(urls.get());
    memset(urls.get(), 0, sizeof(UPNPUrls));
    valid = false;
}

// Asks the gateway for its external address again. True only if it equals the one found at
// discovery, so a changed public address also gives false.
bool GatewayEngine_upnp::CheckStatus() {
    ORV_LOGGER(log);
    if (!valid)
        return false;
    char external[40] = {0};
    const int rc = UPNP_GetExternalIPAddress(urls->controlURL, data->first.servicetype, external);
    if (rc != 0) {
        log.Debug("#upnp GetExternalIPAddress failed. (errorcode=%d)", rc);
        return false;
    }
    log.Debug("#upnp External IP Address = `%s`", external);
    uint32_t address = 0;
    return ParseIPv4(external, address) && address == ext_ip;
}

// Requests the mapping up to kUpnpAttempts times, adapting the request to the error code.
// external_port and expire_at are results too: the caller must read back the port, which may
// differ from the one it passed.
bool GatewayEngine_upnp::UpdateMapping(const std::string& description, uint16_t internal_port,
                                       uint16_t& external_port, int lease, time_t& expire_at) {
    ORV_LOGGER(log);
    if (!valid)
        return false;
    // Only a negative lease is replaced by an hour; 0 is passed on and stands for a mapping that
    // does not expire.
    if (lease < 0)
        lease = 3600;
    if (external_port == 0)
        external_port = internal_port;
    // The sizes fit the longest values: 65535 takes 6 bytes with its terminator, and the largest
    // int takes 11.
    char externalText[8], internalText[8], leaseText[16];
    snprintf(externalText, sizeof(externalText), "%hu", external_port);
    snprintf(internalText, sizeof(internalText), "%hu", internal_port);
    snprintf(leaseText, sizeof(leaseText), "%d", lease);
    bool sendLease = true;
    int rc = 0;
    for (int attempt = 0; attempt < kUpnpAttempts; ++attempt) {
        // Taken before the request, so the computed expiry is not later than the gateway's own,
        // however long the answer takes.
        const time_t start = time(nullptr);
        rc = UPNP_AddPortMapping(urls->controlURL, data->first.servicetype, externalText, internalText,
                                 local_ip.c_str(), description.c_str(), "TCP", nullptr,
                                 sendLease ? leaseText : nullptr);
        if (rc == 0) {
            log.Debug("#upnp addr: %s, port: %s->%s:%s, lease: %s: successfully mapped", local_ip.c_str(),
                      externalText, internalText, "TCP", leaseText);
            // A start of 1000 with a lease of 3600 gives 4600; 0 tells the caller that there is no
            // expiry.
            expire_at = lease == 0 ? 0 : start + lease;
            return true;
        }
        log.Error("#upnp addr: %s, port: %s->%s:%s, lease: %s: failed %d: %s", local_ip.c_str(), externalText,
                  internalText, "TCP", leaseText, rc, strupnperror(rc));
        // 718: another client holds the port; 729: the gateway itself uses it (its own web
        // port, say); 501: some gateways' answer to either. Another port may still be free.
        if (rc == 718 || rc == 729 || rc == 501) {
            // A random value of 123456 gives 123456 % 40000 + 10000 = 13456. The internal port
            // stays the same, so the local listener is not affected.
            external_port = static_cast<uint16_t>(Core::Random() % 40000 + 10000);
            snprintf(externalText, sizeof(externalText), "%hu", external_port);
            log.Error("#upnp we've got [probably mapping] error (%s). next random port: %s", strupnperror(rc),
                      externalText);
        } else if (rc == 725 && sendLease) {
            log.Error("#upnp try to resend request without lease time");
            // 725 means that the gateway supports only permanent leases. With lease set to 0 as
            // well, a later success reports an expiry of 0.
            sendLease = false;
            lease = 0;
            snprintf(leaseText, sizeof(leaseText), "%d", lease);
        }
    }
    log.Error("#upnp failed with code %d (%s) after %d retries", rc, strupnperror(rc), kUpnpAttempts);
    return false;
}

// Writes the gateway's mapping table to the debug log. The protocol gives no count, so entries are
// requested by index from 0 until the gateway returns an error, which is the normal end of the
// list.
void GatewayEngine_upnp::ListMappings() {
    ORV_LOGGER(log);
    if (!valid)
        return;
    log.Debug("#upnp Gateway '%s' list of mappings:", gateway_ip.c_str());
    log.Debug("#upnp i protocol exPort->inAddr:inPort description remoteHost leaseTime");
    for (int index = 0; index <= 65535; ++index) {
        char indexText[8];
        snprintf(indexText, sizeof(indexText), "%d", index);
        // The library writes into these arrays without being told their sizes, so they must not be
        // made smaller.
        char extPort[6] = {0}, intClient[16] = {0}, intPort[6] = {0}, protocol[4] = {0}, desc[80] = {0},
             enabled[4] = {0}, remoteHost[64] = {0}, duration[16] = {0};
        const int rc = UPNP_GetGenericPortMappingEntry(urls->controlURL, data->first.servicetype, indexText,
                                                       extPort, intClient, intPort, protocol, desc, enabled,
                                                       remoteHost, duration);
        if (rc != 0) {
            log.Debug("#upnp GetGenericPortMappingEntry() returned %d (%s)", rc, strupnperror(rc));
            return;
        }
        log.Debug("#upnp %2d %s %5s->%s:%-5s '%s' '%s' %s", index, protocol, extPort, intClient, intPort,
                  desc, remoteHost, duration);
    }
}

// ---------------------------------------------------------------------------------------------
// NAT-PMP

GatewayEngine_natpmp::GatewayEngine_natpmp() : natpmp(new Handle) {
    memset(&natpmp->handle, 0, sizeof(natpmp->handle));
}

GatewayEngine_natpmp::~GatewayEngine_natpmp() {
    if (valid)
        Reset();
}

// Returns null unless the gateway answered a public address request. A failed probe has closed the
// socket itself and leaves valid false, so destroying the engine does not close it again.
std::shared_ptr<GatewayEngine> GatewayEngine_natpmp::Create(const boost::asio::ip::address_v4& gateway,
                                                            const boost::asio::ip::address_v4& local) {
    auto engine = std::make_shared<GatewayEngine_natpmp>();
    if (!ProbeNatPmp(*engine, gateway))
        return nullptr;
    engine->valid = true;
    engine->local_ip = local.to_string();
    engine->gateway_ip = gateway.to_string();
    return engine;
}

bool ProbeNatPmp(GatewayEngine_natpmp& engine, const boost::asio::ip::address_v4& gateway) {
    ORV_LOGGER(log);
    const std::string text = gateway.to_string();
    log.Debug("#upnp Probing NAT-PMP of '%s'...", text.c_str());
    natpmp_t* handle = &engine.natpmp->handle;
    // The 1 makes the library use the given gateway instead of looking up the default route. It
    // expects network byte order, while to_uint returns host order, hence htonl.
    int rc = initnatpmp(handle, 1, htonl(gateway.to_uint()));
    if (rc != 0) {
        log.Error("#upnp initnatpmp() failed: %d", rc);
        return false;
    }
    rc = sendpublicaddressrequest(handle);
    // The library returns the number of bytes sent, and a public address request is 2 bytes long.
    if (rc != 2) {
        log.Error("#upnp sendpublicaddressrequest() failed: %d", rc);
    } else {
        natpmpresp_t response;
        memset(&response, 0, sizeof(response));
        int result = 0;
        if (!GetNATPMPResponse(handle, &response, result)) {
            log.Warning("#upnp Gateway '%s' is not responding to NAT-PMP requests", text.c_str());
        } else if (result == 0) {
            // Already in network order, the same form that ParseIPv4 gives the UPnP engine.
            engine.ext_ip = response.pnu.publicaddress.addr.s_addr;
            engine.valid = true;
            return true;
        } else {
            log.Warning("#upnp Gateway '%s' failed on NAT-PMP public address request with: %d (%s)",
                        text.c_str(), result, strnatpmperr(result));
        }
    }
    closenatpmp(handle);
    return false;
}

void GatewayEngine_natpmp::Reset() {
    if (!valid)
        return;
    // The handle has no socket after this; clearing valid keeps the other methods from using it.
    closenatpmp(&natpmp->handle);
    valid = false;
}

// Sends a new public address request on the open handle and is true when the gateway answers it
// without an error.
bool GatewayEngine_natpmp::CheckStatus() {
    ORV_LOGGER(log);
    if (!valid)
        return false;
    natpmp_t* handle = &natpmp->handle;
    const int rc = sendpublicaddressrequest(handle);
    if (rc != 2) {
        log.Error("#upnp sendpublicaddressrequest() failed: %d", rc);
        return false;
    }
    natpmpresp_t response;
    memset(&response, 0, sizeof(response));
    int result = 0;
    if (!GetNATPMPResponse(handle, &response, result)) {
        log.Warning("#upnp Gateway '%s' is not responding to NAT-PMP requests", gateway_ip.c_str());
        return false;
    }
    if (result != 0) {
        log.Warning("#upnp Gateway '%s' failed on NAT-PMP public address request with: %d (%s)",
                    gateway_ip.c_str(), result, strnatpmperr(result));
        return false;
    }
    return true;
}

// Makes one request and waits for its answer. The description is ignored, as NAT-PMP has no field
// for it. external_port and expire_at are written from the answer only on success.
bool GatewayEngine_natpmp::UpdateMapping(const std::string&, uint16_t internal_port, uint16_t& external_port,
                                         int lease, time_t& expire_at) {
    ORV_LOGGER(log);
    if (!valid)
        return false;
    // In NAT-PMP a lifetime of 0 asks the gateway to delete the mapping, so an hour is requested
    // instead.
    if (lease == 0)
        lease = 3600;
    const time_t now = time(nullptr);
    if (external_port == 0)
        external_port = internal_port;
    natpmp_t* handle = &natpmp->handle;
    int rc = sendnewportmappingrequest(handle, NATPMP_PROTOCOL_TCP, internal_port, external_port,
                                       static_cast<uint32_t>(lease));
    // A mapping request is 12 bytes long, and the library returns the number of bytes sent.
    if (rc != 12) {
        log.Error("#upnp sendnewportmappingrequest() failed: %d: %s", rc, strnatpmperr(rc));
        return false;
    }
    natpmpresp_t response;
    memset(&response, 0, sizeof(response));
    // rc now carries the gateway's result, so both a missing answer and an error reply end here.
    if (!GetNATPMPResponse(handle, &response, rc) || rc != 0) {
        log.Error("#upnp GetNATPMPResponse() failed: %d: %s", rc, strnatpmperr(rc));
        return false;
    }
    const uint16_t privatePort = response.pnu.newportmapping.privateport;
    // The reply names the internal port it is for; one for a different port says nothing about
    // this request.
    if (privatePort != internal_port) {
        log.Error("#upnp router added mapping to port we were not asking for: %hu (asked %hu)", privatePort,
                  internal_port);
        return false;
    }
    // The mapping lasts what the gateway granted, which may be less than what was asked.
    const uint32_t granted = response.pnu.newportmapping.lifetime;
    if (granted == 0) {
        log.Error("#upnp router granted no lifetime for port %hu", internal_port);
        return false;
    }
    // The requested port is only a suggestion in NAT-PMP, so the caller must use the one the
    // gateway assigned.
    external_port = response.pnu.newportmapping.mappedpublicport;
    // Asking for 3600 and being granted 1800 gives now + 1800. The comparison uses int64_t because
    // lease is signed and granted is an unsigned 32-bit value.
    expire_at = now + std::min<int64_t>(lease, granted);
    return true;
}

}  // namespace NATT
}  // namespace Net
}  // namespace orvandel
