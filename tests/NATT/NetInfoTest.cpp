// The interface monitor against the kernel of the test's own network namespace, and its
// schedule and clients with a scripted interface source.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "common/Net/NetInfo.h"
#include "tests/NATT/NetLab.h"
#include "tests/support/Eventually.h"
#include "tests/support/LogCapture.h"

namespace {

using boost::asio::ip::make_address;
using orvandel::Net::Info::Interface;
using orvandel::Net::Info::Interfaces;

// Gives the address in network byte order, the form in which Interface keeps ipv4 and gateway.
uint32_t Ip(const char* text) {
    return inet_addr(text);
}

// The result points into the set, so it is good until the set is cleared or destroyed; nullptr
// means no interface has that name.
const Interface* Find(const Interfaces& set, const std::string& name) {
    for (const auto& i : set)
        if (i.name == name)
            return &i;
    return nullptr;
}

// Two veth pairs: ksa0/ksa1 and ksb0/ksb1, removed at the end.
class KernelInterfaces : public testing::Test {
protected:
    void SetUp() override {
        if (!kstest::PrivateNetwork())
            GTEST_SKIP() << "no private network namespace";
    }
    void TearDown() override {
        // Deleting one end of a veth pair removes the other, so ksa1 and ksb1 go too. A link left
        // behind would break the loopback test, which expects a single record.
        for (const char* link : {"ksa0", "ksb0"})
            kstest::Run({"ip", "link", "del", link});
    }
    // Keeps the kernel from giving the link an IPv6 link-local address when it comes up, so its
    // address set holds just what the test adds.
    static void Disable6(const char* link) {
        std::ofstream("/proc/sys/net/ipv6/conf/" + std::string(link) + "/disable_ipv6") << "1";
    }
};

TEST_F(KernelInterfaces, LoopbackAloneIsOneRecord) {
    Interfaces set;
    ASSERT_TRUE(orvandel::Net::Info::Linux().GetInterfaces(set));
    ASSERT_EQ(set.size(), 1u);
    const Interface& lo = *set.begin();
    EXPECT_EQ(lo.name, "lo");
    EXPECT_EQ(lo.mac, "00-00-00-00-00-00");
    EXPECT_TRUE(lo.addresses.empty());
    EXPECT_EQ(lo.ipv4, 0u);
    EXPECT_EQ(lo.gateway, 0u);
    // No gateway reads as an all-zero mac, while a known gateway with an unresolved mac reads as
    // an empty string, as the next test shows.
    EXPECT_EQ(lo.gateway_mac, "00-00-00-00-00-00");
}

TEST_F(KernelInterfaces, EachDefaultRouteGivesItsInterfaceGatewayAndMac) {
    // The pairs are made in a step of their own because the /proc entry that Disable6 writes
    // appears with the link, and it has to be written before the link comes up.
    ASSERT_EQ(kstest::RunAll({
                  {"ip", "link", "add", "ksa0", "type", "veth", "peer", "name", "ksa1"},
                  {"ip", "link", "add", "ksb0", "type", "veth", "peer", "name", "ksb1"},
              }),
              "");
    // The far ends: the same hardware address and the same single address, no IPv6.
    for (const char* link : {"ksa1", "ksb1"})
        Disable6(link);
    // The order matters: a default route needs its link up and an address that reaches the
    // gateway. The second route has metric 10 so that it can stand beside the first. Nobody
    // answers ARP for these gateways, so their hardware addresses are entered as permanent
    // neighbours.
    ASSERT_EQ(kstest::RunAll({
                  {"ip", "addr", "add", "192.0.2.10/24", "dev", "ksa0"},
                  {"ip", "addr", "add", "192.0.2.11/24", "dev", "ksa0"},
                  {"ip", "addr", "add", "198.51.100.2/24", "dev", "ksb0"},
                  {"ip", "link", "set", "ksa1", "address", "02:00:00:00:00:99"},
                  {"ip", "link", "set", "ksb1", "address", "02:00:00:00:00:99"},
                  {"ip", "addr", "add", "10.9.9.9/32", "dev", "ksa1"},
                  {"ip", "addr", "add", "10.9.9.9/32", "dev", "ksb1"},
                  {"ip", "link", "set", "ksa0", "up"},
                  {"ip", "link", "set", "ksa1", "up"},
                  {"ip", "link", "set", "ksb0", "up"},
                  {"ip", "link", "set", "ksb1", "up"},
                  {"ip", "route", "add", "default", "via", "192.0.2.1", "dev", "ksa0"},
                  {"ip", "route", "add", "default", "via", "198.51.100.1", "dev", "ksb0", "metric", "10"},
                  {"ip", "neigh", "add", "192.0.2.1", "lladdr", "02:00:00:00:0a:01", "dev", "ksa0", "nud",
                   "permanent"},
                  {"ip", "neigh", "add", "198.51.100.1", "lladdr", "02:00:00:00:0b:01", "dev", "ksb0", "nud",
                   "permanent"},
              }),
              "");

    Interfaces set;
    ASSERT_TRUE(orvandel::Net::Info::Linux().GetInterfaces(set));

    const Interface* a = Find(set, "ksa0");
    ASSERT_NE(a, nullptr);
    // Of the two addresses on ksa0, the one added first is its ipv4; both are in addresses.
    EXPECT_EQ(a->ipv4, Ip("192.0.2.10"));
    EXPECT_EQ(a->addresses.count(make_address("192.0.2.10")), 1u);
    EXPECT_EQ(a->addresses.count(make_address("192.0.2.11")), 1u);
    EXPECT_EQ(a->gateway, Ip("192.0.2.1"));
    EXPECT_EQ(a->gateway_mac, "02-00-00-00-0a-01");
    EXPECT_EQ(a->index, static_cast<int>(if_nametoindex("ksa0")));

    const Interface* b = Find(set, "ksb0");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->ipv4, Ip("198.51.100.2"));
    // The less preferred default route still counts for its own interface.
    EXPECT_EQ(b->gateway, Ip("198.51.100.1"));
    EXPECT_EQ(b->gateway_mac, "02-00-00-00-0b-01");

    // Equal mac and addresses: one record, the one whose name sorts first.
    EXPECT_NE(Find(set, "ksa1"), nullptr);
    EXPECT_EQ(Find(set, "ksb1"), nullptr);
    EXPECT_EQ(Find(set, "ksa1")->gateway, 0u);
    EXPECT_EQ(Find(set, "ksa1")->mac, "02-00-00-00-00-99");

    // A gateway whose address nobody resolved has an empty mac.
    ASSERT_EQ(kstest::RunAll({{"ip", "neigh", "del", "198.51.100.1", "dev", "ksb0"}}), "");
    set.clear();
    ASSERT_TRUE(orvandel::Net::Info::Linux().GetInterfaces(set));
    ASSERT_NE(Find(set, "ksb0"), nullptr);
    // The gateway is known from the route, which is still there; the deleted neighbour entry costs
    // just the mac.
    EXPECT_EQ(Find(set, "ksb0")->gateway, Ip("198.51.100.1"));
    EXPECT_EQ(Find(set, "ksb0")->gateway_mac, "");
}

// Collects the snapshots handed to one client.
struct Seen {
    std::mutex lock;
    std::vector<Interfaces> sets;
    // The callback keeps a pointer to this object, so a Seen has to outlive the monitor it is
    // registered with.
    orvandel::Net::Info::ClientCallback Callback() {
        return [this](const Interfaces& set) {
            std::lock_guard<std::mutex> l(lock);
            sets.push_back(set);
        };
    }
    size_t Count() {
        std::lock_guard<std::mutex> l(lock);
        return sets.size();
    }
    Interfaces Last() {
        std::lock_guard<std::mutex> l(lock);
        return sets.empty() ? Interfaces() : sets.back();
    }
};

bool HasAddress(const Interfaces& set, const char* address) {
    for (const auto& i : set)
        if (i.addresses.count(make_address(address)))
            return true;
    return false;
}

// Whether a route netlink socket of this process listens to the link, IPv4 address and IPv4
// route groups: the watcher's, once its thread has bound it.
bool WatcherListens() {
    std::ifstream table("/proc/self/net/netlink");
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        // A line starts with the socket, protocol, port id and group mask. 00000051 is 0x01 for
        // links plus 0x10 for IPv4 addresses plus 0x40 for IPv4 routes. The port id has to be the
        // process id, which leaves out the sockets of other processes in the same namespace.
        std::istringstream fields(line);
        std::string socket, groups;
        int protocol = -1;
        unsigned long port = 0;
        if (fields >> socket >> protocol >> port >> groups && protocol == NETLINK_ROUTE &&
            port == static_cast<unsigned long>(getpid()) && groups == "00000051")
            return true;
    }
    return false;
}

TEST_F(KernelInterfaces, AddressAddedAtRunTimeReachesClientsAndTheWatcherIsJoined) {
    // A unit of 20 ms puts the last update of the schedule, 18 units after start, at 360 ms, so
    // later news has to come from the kernel.
    orvandel::Net::Info::Testing::SetScheduleUnitMs(20);
    Seen seen;
    {
        boost::shared_ptr<orvandel::Net::Info::Common> monitor = orvandel::Net::Info::Linux::Create();
        monitor->AddClient(seen.Callback());
        ASSERT_TRUE(kstest::Eventually([&] { return seen.Count() >= 1; }));
        EXPECT_FALSE(HasAddress(seen.Last(), "203.0.113.7"));
        // The watcher's thread binds its socket: a change made before that is not heard of.
        ASSERT_TRUE(kstest::Eventually(WatcherListens));

        ASSERT_EQ(kstest::RunAll({
                      {"ip", "link", "add", "ksa0", "type", "veth", "peer", "name", "ksa1"},
                      {"ip", "addr", "add", "203.0.113.7/24", "dev", "ksa0"},
                  }),
                  "");
        // The kernel's message, not the schedule after start (its last update is due at 360 ms,
        // long past), brings the new address.
        EXPECT_TRUE(kstest::Eventually([&] { return HasAddress(seen.Last(), "203.0.113.7"); }, 10000));

        const auto before = std::chrono::steady_clock::now();
        // Drops the test's reference to the monitor; the limit shows that ending it does not hang
        // until another kernel message comes.
        monitor.reset();
        EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
    }
    // Gone with its watcher: later kernel messages reach nobody.
    const size_t count = seen.Count();
    ASSERT_EQ(kstest::RunAll({{"ip", "addr", "add", "203.0.113.8/24", "dev", "ksa0"}}), "");
    // Longer than the whole 360 ms schedule, so a surviving timer or watcher would show up in the
    // count.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ(seen.Count(), count);
    // The unit outlives this test, so it is set to 1000 ms for those that follow.
    orvandel::Net::Info::Testing::SetScheduleUnitMs(1000);
}

// A monitor whose interface readings the test scripts.
class ScriptedMonitor : public orvandel::Net::Info::Common {
public:
    // The monitor reads the script while the test may be changing it, hence the lock. A scripted
    // failure returns false and leaves out untouched.
    bool GetInterfaces(Interfaces& out) override {
        std::lock_guard<std::mutex> l(lock);
        if (fail)
            return false;
        out = next;
        return true;
    }
    void Stop() override { Shutdown(); }
    // The loop has to stop here, while this class's GetInterfaces and members still exist; in the
    // base destructor it would be too late. The check covers a monitor whose loop is not running.
    ~ScriptedMonitor() override {
        if (loop_->IsLaunched())
            Shutdown();
    }

    std::mutex lock;
    bool fail = false;
    Interfaces next;
};

Interfaces OneInterface(const char* mac, const char* address) {
    Interface i;
    i.name = "eth0";
    i.mac = mac;
    i.addresses.insert(make_address(address));
    return {i};
}

TEST(InterfaceMonitor, EarlyClientsWaitLateOnesAreCalledAtOnceAndAFailedReadKeepsTheSnapshot) {
    // The schedule after start lies beyond the test; the test asks for each update itself.
    orvandel::Net::Info::Testing::SetScheduleUnitMs(600000);
    kstest::LogCapture log;
    auto monitor = boost::make_shared<ScriptedMonitor>();
    monitor->next = OneInterface("02-00-00-00-00-01", "10.0.0.1");
    monitor->Startup();

    Seen early, late, removed;
    const int earlyId = monitor->AddClient(early.Callback());
    // Waiting for the message proves that the client was handled and found no snapshot. Without
    // it, a count of 0 could merely mean that the request was still pending.
    ASSERT_TRUE(log.WaitFor("No Interfaces info yet"));
    EXPECT_EQ(early.Count(), 0u);

    monitor->ScheduleUpdate(0);
    ASSERT_TRUE(kstest::Eventually([&] { return early.Count() == 1; }));
    EXPECT_EQ(early.Last(), OneInterface("02-00-00-00-00-01", "10.0.0.1"));

    const int lateId = monitor->AddClient(late.Callback());
    EXPECT_EQ(lateId, earlyId + 1);
    ASSERT_TRUE(kstest::Eventually([&] { return late.Count() == 1; }));
    EXPECT_EQ(late.Last(), early.Last());

    // A failed reading notifies nobody and keeps the snapshot for later clients.
    {
        std::lock_guard<std::mutex> l(monitor->lock);
        monitor->fail = true;
    }
    monitor->ScheduleUpdate(0);
    // The failed reading has to be over before the third client is added, or the snapshot that
    // client gets would prove nothing.
    ASSERT_TRUE(log.WaitFor("Failed to read Interfaces"));
    const int thirdId = monitor->AddClient(removed.Callback());
    ASSERT_TRUE(kstest::Eventually([&] { return removed.Count() == 1; }));
    EXPECT_EQ(removed.Last(), OneInterface("02-00-00-00-00-01", "10.0.0.1"));
    EXPECT_EQ(early.Count(), 1u);
    EXPECT_EQ(late.Count(), 1u);

    // Two updates right after each other both reach every remaining client.
    monitor->RemoveClient(thirdId);
    // Nobody holds this id; removing it must leave the other clients registered.
    monitor->RemoveClient(4242);
    {
        std::lock_guard<std::mutex> l(monitor->lock);
        monitor->fail = false;
        monitor->next = OneInterface("02-00-00-00-00-01", "10.0.0.2");
    }
    monitor->ScheduleUpdate(0);
    // The first update must have arrived before the next script is set, or both readings could
    // return 10.0.0.3.
    ASSERT_TRUE(kstest::Eventually([&] { return early.Count() == 2 && late.Count() == 2; }));
    {
        std::lock_guard<std::mutex> l(monitor->lock);
        monitor->next = OneInterface("02-00-00-00-00-01", "10.0.0.3");
    }
    monitor->ScheduleUpdate(0);
    ASSERT_TRUE(kstest::Eventually([&] { return early.Count() == 3 && late.Count() == 3; }));
    EXPECT_EQ(late.Last(), OneInterface("02-00-00-00-00-01", "10.0.0.3"));
    EXPECT_EQ(removed.Count(), 1u);
    // Ended before the Seen objects go out of scope, since its callbacks point to them.
    monitor.reset();
    orvandel::Net::Info::Testing::SetScheduleUnitMs(1000);
}

TEST(InterfaceMonitor, RecordsOrderByMacThenAddresses) {
    Interface a, b, c;
    a.mac = "02-00-00-00-00-01";
    a.addresses = {make_address("10.0.0.2")};
    b.mac = "02-00-00-00-00-01";
    b.addresses = {make_address("10.0.0.2"), make_address("::1")};
    c.mac = "02-00-00-00-00-02";
    c.addresses = {make_address("10.0.0.1")};
    // Name, index and gateway take no part in the comparison, so the twin still equals a.
    Interface twin = a;
    twin.name = "other";
    twin.index = 9;
    twin.gateway = 1;
    // The macs are equal and a's addresses are the beginning of b's, so a sorts first. Below, c
    // has the lowest address but the highest mac, and the mac is compared first.
    EXPECT_TRUE(a < b);
    EXPECT_TRUE(b < c);
    EXPECT_TRUE(a == twin);
    // Four records go in and three stay, because twin and a count as one.
    EXPECT_EQ((Interfaces{c, twin, b, a}.size()), 3u);
}

}  // namespace
