/*
 * Keeps a snapshot of the machine's network interfaces and hands it to registered clients after
 * each refresh. A watcher thread reads netlink change messages and schedules updates on a work
 * loop; there Update builds a new set through GetInterfaces, swaps it in and runs the callbacks.
 * The snapshot and its counter are used here without a lock, so tasks touching them belong on that
 * loop, one at a time; the client map has its own mutex. The first call of Instance starts both
 * loop and watcher. Stopping must end the watcher before its netlink socket is closed.
 */
#include "common/Net/NetInfo.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <tuple>

#include <boost/make_shared.hpp>

#include "common/Core/Logging.h"
#include "common/Net/Tools.h"

namespace orvandel {
namespace Net {
namespace Info {

namespace {

// Length of one ScheduleUpdate "second" in milliseconds; tests shorten it to avoid real waits.
// Atomic because it may be set while the watcher is scheduling.
std::atomic<int> g_scheduleUnitMs{1000};

// A gateway_mac equal to this text means that no lookup was made yet, see FindDefaultGateway.
const char* const kNoMac = "00-00-00-00-00-00";

}  // namespace

namespace Testing {
// Zero or a negative value restores the normal 1000 ms.
void SetScheduleUnitMs(int ms) {
    g_scheduleUnitMs = ms > 0 ? ms : 1000;
}
}  // namespace Testing

// MAC first, then the addresses. Name, index and gateway take no part, so two interfaces with the
// same MAC and the same addresses are equivalent in a container ordered by this.
bool Interface::operator<(const Interface& other) const {
    return std::tie(mac, addresses) < std::tie(other.mac, other.addresses);
}

// Compares the same two fields as operator<, which keeps both in agreement; a change of gateway
// alone leaves two records equal.
bool Interface::operator==(const Interface& other) const {
    return mac == other.mac && addresses == other.addresses;
}

// ---------------------------------------------------------------------------------------------
// Common

Common::Common() : loop_(Core::WorkLoop::Create("net:info")) {}

Common::~Common() {
    // Updates run on the loop with this object's members: no worker may outlive them.
    if (loop_->IsLaunched()) {
        loop_->CancelAll();
        loop_->Terminate(true);
    }
}

// The static local is built once even when several threads call first, and Create returns it
// already started.
boost::shared_ptr<Common> Common::Instance() {
    static const boost::shared_ptr<Common> instance = Linux::Create();
    return instance;
}

void Common::Startup() {
    ORV_LOGGER(log);
    if (loop_->IsLaunched()) {
        log.Warning("WorkLoop is already working");
        return;
    }
    loop_->Launch(1);
    ScheduleUpdate(3);
}

void Common::Shutdown() {
    ORV_LOGGER(log);
    if (!loop_->IsLaunched()) {
        log.Warning("WorkLoop was terminated");
        return;
    }
    loop_->CancelAll();
    loop_->Terminate(false);
}

// Replaces whatever is pending with three updates, at the given delay and 5 and 15 units later:
// ScheduleUpdate(2) with the normal unit runs at 2000, 7000 and 17000 ms. The later ones pick up
// addresses, routes or ARP entries that were not there yet at the first. Since each call starts
// the wait anew, a steady stream of changes keeps pushing the updates back.
void Common::ScheduleUpdate(time_t seconds) {
    ORV_LOGGER(log);
    log.Debug("Scheduling Interfaces update");
    loop_->CancelAll();
    const uint64_t unit = static_cast<uint64_t>(g_scheduleUnitMs.load());
    const uint64_t first = static_cast<uint64_t>(seconds) * unit;
    for (uint64_t delay : {first, first + 5 * unit, first + 15 * unit})
        loop_->PostDelayed(delay, [this] { Update(); });
}

void Common::Update() {
    ORV_LOGGER(log);
    log.Debug("Started updating Interfaces");
    Interfaces fresh;
    if (!GetInterfaces(fresh)) {
        // An empty set would make every client drop its gateways and mappings.
        log.Warning("Failed to read Interfaces; the previous ones are kept");
        return;
    }
    interfaces_.swap(fresh);
    // A count of successful updates, not a clock. It grows even when the new set equals the old
    // one, so clients are called after every successful update and must compare for themselves if
    // they care.
    ++update_time_;
    log.Debug("Completed updating Interfaces");
    NotifyClients();
}

int Common::AddClient(ClientCallback callback) {
    ORV_LOGGER(log);
    const int id = ++last_id_;
    {
        boost::lock_guard<boost::mutex> lock(clients_lock_);
        auto client = std::make_shared<Client>();
        client->callback = std::move(callback);
        clients_[id] = client;
    }
    log.Debug("Add NetInfo client #%d", id);
    // Posted instead of called, so the callback runs on the loop and not inside the caller's
    // AddClient. If no update has succeeded yet, nothing is sent now and the first successful one
    // reaches the client.
    loop_->Post([this] { NotifyClients(); });
    return id;
}

// Does not wait for a callback in progress; the copy held by NotifyClients keeps the Client object
// alive until that round ends.
void Common::RemoveClient(int id) {
    ORV_LOGGER(log);
    boost::lock_guard<boost::mutex> lock(clients_lock_);
    log.Debug("Remove NetInfo client #%d", id);
    clients_.erase(id);
}

bool Common::HasClient(int id) {
    boost::lock_guard<boost::mutex> lock(clients_lock_);
    return clients_.count(id) != 0;
}

// Calls each client that has not seen the current snapshot. The callbacks run on a copy of the map
// with clients_lock_ released, so a client may add or remove clients from inside its callback;
// with the lock held, that would deadlock.
void Common::NotifyClients() {
    ORV_LOGGER(log);
    std::map<int, std::shared_ptr<Client>> copy;
    {
        boost::lock_guard<boost::mutex> lock(clients_lock_);
        if (clients_.empty()) {
            log.Warning("No clients to notified");
            return;
        }
        if (update_time_ == 0) {
            log.Warning("No Interfaces info yet");
            return;
        }
        copy = clients_;
    }
    for (const auto& entry : copy) {
        // Skips clients already served for this count, for instance when the round was only posted
        // for a newly added one.
        if (entry.second->update_time >= update_time_)
            continue;
        log.Debug("Notifying Client #%d", entry.first);
        // An earlier callback of this round may have removed this client, which the copy does not
        // show.
        if (!HasClient(entry.first))
            continue;
        // Marked before the call, so a client that throws is not called again for the same
        // snapshot, only after the next update.
        entry.second->update_time = update_time_;
        try {
            entry.second->callback(interfaces_);
        } catch (const std::exception& e) {
            log.Error("Client #%d failed: %s", entry.first, e.what());
        } catch (...) {
            log.Error("Client #%d failed", entry.first);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Linux

Linux::Linux() = default;

Linux::~Linux() {
    // First the loop: an update running now would call GetInterfaces of a half-destroyed object.
    if (loop_->IsLaunched()) {
        loop_->CancelAll();
        loop_->Terminate(true);
    }
    {
        std::lock_guard<std::mutex> lock(stop_lock_);
        stopping_ = true;
    }
    stop_cv_.notify_all();
    watcher_.Join();
    // exchange leaves -1 behind, so the descriptor is closed once even if Shutdown already ran.
    const int fd = netlink_.exchange(-1);
    if (fd >= 0)
        close(fd);
}

// Starts the monitor only after construction is complete, because the loop and the watcher use the
// whole object from their own threads.
boost::shared_ptr<Common> Linux::Create() {
    boost::shared_ptr<Linux> monitor = boost::make_shared<Linux>();
    monitor->Startup();
    return monitor;
}

void Linux::Startup() {
    Common::Startup();
    if (watcher_.Count() > 0)
        return;  // already running
    const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    // errno belongs to the calling thread, so it is saved here for the watcher thread, which does
    // the logging.
    open_error_ = fd < 0 ? errno : 0;
    netlink_ = fd;
    watcher_.Start([this] { Watcher(); });
}

// The order matters: flag and wake-up first, then the join, then the socket, and the loop last,
// because until it is joined the watcher may still schedule updates on that loop.
void Linux::Shutdown() {
    {
        // Set under the lock, so a watcher between testing the flag and falling asleep cannot miss
        // the notification.
        std::lock_guard<std::mutex> lock(stop_lock_);
        stopping_ = true;
    }
    stop_cv_.notify_all();
    // The socket is closed only once the watcher no longer reads it.
    watcher_.Join();
    const int fd = netlink_.exchange(-1);
    if (fd >= 0)
        close(fd);
    Common::Shutdown();
}

void Linux::Stop() {
    Shutdown();
}

// A pause that a stop cuts short: true when stopping, false when ms have passed. The predicate
// also covers a stop set before the wait began and spurious wake-ups.
bool Linux::WaitStop(int ms) {
    std::unique_lock<std::mutex> lock(stop_lock_);
    return stop_cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_; });
}

// Turns kernel change messages into update requests. It alternates between draining the socket
// without blocking and pausing 250 ms, and checks the stop flag in both phases. The content of the
// messages is not used; the update reads the whole state again.
void Linux::Watcher() {
    const int fd = netlink_.load();
    if (fd < 0) {
        ORV_LOGGER(log);
        log.Error("create netlink socket error: %s", strerror(open_error_));
        return;
    }
    sockaddr_nl local;
    memset(&local, 0, sizeof(local));
    local.nl_family = AF_NETLINK;
    local.nl_pid = static_cast<uint32_t>(getpid());
    // Subscribes to changes of links, IPv4 addresses and IPv4 routes.
    local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE;
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
        Shutdown();
        return;
    }
    char buffer[8192];
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(stop_lock_);
            if (stopping_)
                return;
        }
        // Everything queued is read before the next pause, so a burst of messages collapses
        // into one schedule.
        for (;;) {
            sockaddr_nl sender;
            socklen_t length = sizeof(sender);
            const ssize_t n = recvfrom(fd, buffer, sizeof(buffer), MSG_DONTWAIT,
                                       reinterpret_cast<sockaddr*>(&sender), &length);
            if (n < 0) {
                // EAGAIN means that the queue is empty and leads to the pause; EINTR only repeats
                // the read.
                if (errno == EINTR || errno == EAGAIN) {
                    if (errno == EINTR)
                        continue;
                    break;
                }
                Shutdown();
                return;
            }
            if (length != sizeof(sockaddr_nl))
                continue;
            size_t left = static_cast<size_t>(n);
            const char* p = buffer;
            while (left >= sizeof(nlmsghdr)) {
                const nlmsghdr* header = reinterpret_cast<const nlmsghdr*>(p);
                // A length below the header size or beyond the received bytes gives no way to find
                // the next message, so the rest of the datagram is dropped.
                if (header->nlmsg_len < sizeof(nlmsghdr) || header->nlmsg_len > left)
                    break;
                ScheduleUpdate(2);
                // Messages start at multiples of 4 bytes: one of 45 bytes is followed by the next
                // at offset 48.
                const size_t step = NLMSG_ALIGN(header->nlmsg_len);
                if (step >= left)
                    break;
                p += step;
                left -= step;
            }
        }
        if (WaitStop(250))
            return;
    }
}

// getifaddrs lists one entry per address, so entries are merged by interface name: one IPv4 and
// one IPv6 address on the same interface make one record. An interface with neither kind of entry
// does not appear. False only when the list itself cannot be read, which makes Update keep the old
// snapshot.
bool Linux::GetInterfaces(Interfaces& out) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return false;
    std::map<std::string, std::shared_ptr<Interface>> records;
    for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr || !entry->ifa_name)
            continue;
        const int family = entry->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6)
            continue;
        ifreq request;
        memset(&request, 0, sizeof(request));
        strncpy(request.ifr_name, entry->ifa_name, IFNAMSIZ - 1);
        const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int rc = s < 0 ? -1 : ioctl(s, SIOCGIFHWADDR, &request);
        // Saved before close(), which may overwrite errno.
        const int error = errno;
        if (s >= 0)
            close(s);
        if (rc != 0) {
            ORV_LOGGER(log);
            log.Error("ioctl(SIOCGIFHWADDR) failed: %s", strerror(error));
            continue;
        }
        std::shared_ptr<Interface>& record = records[entry->ifa_name];
        if (!record)
            record = std::make_shared<Interface>();
        record->index = static_cast<int>(if_nametoindex(entry->ifa_name));
        record->name = entry->ifa_name;
        record->mac = Tools::FormatMAC(reinterpret_cast<const uint8_t*>(request.ifr_hwaddr.sa_data), 6);
        if (family == AF_INET6) {
            const auto* a6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
            boost::asio::ip::address_v6::bytes_type bytes;
            memcpy(bytes.data(), &a6->sin6_addr, bytes.size());
            // Scope 0 is stored for link-local addresses too; the interface is known from the
            // record itself.
            const boost::asio::ip::address_v6 address(bytes, 0);
            if (address.is_unspecified() || address.is_loopback())
                continue;
            record->addresses.insert(address);
        } else {
            const uint32_t raw = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr;
            const boost::asio::ip::address_v4 address(ntohl(raw));
            if (raw == 0 || (ntohl(raw) >> 24) == 127)
                continue;
            record->addresses.insert(address);
            // The first usable address stays the interface's ipv4, in network order; further ones
            // are only added to addresses.
            if (record->ipv4 == 0)
                record->ipv4 = raw;
        }
        FindDefaultGateway(*record);
    }
    freeifaddrs(list);
    // Copied out only now, because the MAC and addresses that decide the order must be final
    // before insertion.
    for (const auto& entry : records)
        out.insert(*entry.second);
    return true;
}

namespace {

// The main table's IPv4 default route through the interface; false when there is none.
bool ReadDefaultRoute(int fd, int index, uint32_t& gateway) {
    // One buffer serves the request and then the answers; the alignment lets its start be used as
    // an nlmsghdr.
    alignas(nlmsghdr) char buffer[8192];
    memset(buffer, 0, sizeof(buffer));
    nlmsghdr* request = reinterpret_cast<nlmsghdr*>(buffer);
    request->nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    request->nlmsg_type = RTM_GETROUTE;
    // Asks for a dump of the routes; picking the interface, family and table is left to the search
    // below.
    request->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request->nlmsg_seq = 1;
    request->nlmsg_pid = static_cast<uint32_t>(getpid());
    if (send(fd, request, request->nlmsg_len, 0) != static_cast<ssize_t>(request->nlmsg_len))
        return false;
    memset(buffer, 0, sizeof(buffer));

    // Each read appends after the previous ones; the dump ends with NLMSG_DONE (or with a
    // message that is not part of a multi-part answer).
    size_t total = 0;
    // First pass: collects the datagrams of the dump back to back and looks into each only to find
    // its end. An error message or a malformed first header gives up the whole query.
    for (bool done = false; !done;) {
        const ssize_t n = recv(fd, buffer + total, sizeof(buffer) - total, 0);
        if (n < static_cast<ssize_t>(sizeof(nlmsghdr)))
            return false;
        const nlmsghdr* first = reinterpret_cast<const nlmsghdr*>(buffer + total);
        if (first->nlmsg_len < sizeof(nlmsghdr) || first->nlmsg_len > static_cast<size_t>(n) ||
            first->nlmsg_type == NLMSG_ERROR)
            return false;
        if (first->nlmsg_type == NLMSG_DONE)
            break;
        done = !(first->nlmsg_flags & NLM_F_MULTI);
        size_t left = static_cast<size_t>(n);
        for (const char* p = buffer + total; left >= sizeof(nlmsghdr);) {
            const nlmsghdr* header = reinterpret_cast<const nlmsghdr*>(p);
            if (header->nlmsg_len < sizeof(nlmsghdr) || header->nlmsg_len > left)
                break;
            if (header->nlmsg_type == NLMSG_DONE)
                done = true;
            const size_t step = NLMSG_ALIGN(header->nlmsg_len);
            if (step >= left)
                break;
            p += step;
            left -= step;
        }
        total += static_cast<size_t>(n);
        // Stops when not even another header would fit; the search then covers what was collected.
        if (total + sizeof(nlmsghdr) >= sizeof(buffer))
            break;
    }

    size_t left = total;
    const char* p = buffer;
    while (left >= sizeof(nlmsghdr)) {
        const nlmsghdr* header = reinterpret_cast<const nlmsghdr*>(p);
        if (header->nlmsg_len < sizeof(nlmsghdr) || header->nlmsg_len > left)
            return false;
        // The length test guarantees a complete rtmsg before its fields are read.
        if (header->nlmsg_type == RTM_NEWROUTE && header->nlmsg_len >= NLMSG_LENGTH(sizeof(rtmsg))) {
            const rtmsg* route = static_cast<const rtmsg*>(NLMSG_DATA(header));
            if (route->rtm_family == AF_INET && route->rtm_table == RT_TABLE_MAIN) {
                uint32_t destination = 0, via = 0;
                int oif = -1;
                int length = static_cast<int>(RTM_PAYLOAD(header));
                for (const rtattr* attr = RTM_RTA(route); RTA_OK(attr, length);
                     attr = RTA_NEXT(attr, length)) {
                    // Each memcpy below reads 4 bytes, so shorter attributes are skipped.
                    if (RTA_PAYLOAD(attr) < 4)
                        continue;
                    if (attr->rta_type == RTA_DST)
                        memcpy(&destination, RTA_DATA(attr), 4);
                    else if (attr->rta_type == RTA_OIF)
                        memcpy(&oif, RTA_DATA(attr), 4);
                    else if (attr->rta_type == RTA_GATEWAY)
                        memcpy(&via, RTA_DATA(attr), 4);
                }
                // The first match wins; metrics are not compared. A default route without
                // RTA_GATEWAY also counts and yields gateway 0.
                if (oif == index && destination == 0) {
                    gateway = via;
                    return true;
                }
            }
        }
        const size_t step = NLMSG_ALIGN(header->nlmsg_len);
        if (step >= left)
            break;
        p += step;
        left -= step;
    }
    return false;
}

}  // namespace

// Fills gateway, in network order, and gateway_mac; without a default route the record stays
// untouched. Each query gets its own socket, so no leftover answer of an earlier dump can be read,
// which matters because sequence numbers are not checked.
void Linux::FindDefaultGateway(Interface& record) {
    const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0)
        return;
    uint32_t gateway = 0;
    const bool found = ReadDefaultRoute(fd, record.index, gateway);
    close(fd);
    if (!found)
        return;
    record.gateway = gateway;
    // GetInterfaces comes here once for each usable address, and this test avoids repeating the
    // ARP lookup after the first.
    if (record.gateway_mac == kNoMac) {
        char text[INET_ADDRSTRLEN] = {0};
        inet_ntop(AF_INET, &gateway, text, sizeof(text));
        record.gateway_mac = ArpLookup(record.name, text);
    }
}

// Reads the kernel's ARP table and sends nothing to the network, so a gateway not resolved yet
// gives an empty string.
std::string Linux::ArpLookup(const std::string& ifname, const std::string& ip) {
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return std::string();
    arpreq request;
    memset(&request, 0, sizeof(request));
    auto* protocol = reinterpret_cast<sockaddr_in*>(&request.arp_pa);
    protocol->sin_family = AF_INET;
    protocol->sin_addr.s_addr = inet_addr(ip.c_str());
    // ARP entries belong to an interface, so its name goes with the address; the zeroed structure
    // keeps the copied name terminated.
    strncpy(request.arp_dev, ifname.c_str(), sizeof(request.arp_dev) - 1);
    const int rc = ioctl(s, SIOCGARP, &request);
    close(s);
    if (rc != 0)
        return std::string();
    return Tools::FormatMAC(reinterpret_cast<const uint8_t*>(request.arp_ha.sa_data), 6);
}

// ---------------------------------------------------------------------------------------------

int Initialize() {
    // Called for its side effect: the first call creates and starts the monitor.
    Common::Instance();
    return 1;
}

int AddClient(ClientCallback callback) {
    return Common::Instance()->AddClient(std::move(callback));
}

void RemoveClient(int id) {
    Common::Instance()->RemoveClient(id);
}

// The monitor is not stopped here; the static pointer in Instance holds it until the process
// exits.
void Uninitialize() {}

}  // namespace Info
}  // namespace Net
}  // namespace orvandel
