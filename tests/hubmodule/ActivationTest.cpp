// The hub link's activation against the test hub, with the interface monitor, the port mapper,
// the external-address probe and the monitor list replaced so that each test hands in reports.
// The link runs for the whole program and is closed after each test.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <vector>

#include "hubmodule/ConnectionsImpl.h"
#include "hubmodule/Nodes.h"
#include "hubmodule/NodesImpl.h"
#include "hubmodule/hub/HubImpl.h"
#include "tests/hubmodule/HubFixture.h"
#include "tests/support/Loopback.h"
#include "tests/support/NetNamespace.h"

namespace {

using kstest::Members;
using kstest::Setting;
using kstest::TestHub;
using orvandel::Net::Info::Interface;
using orvandel::Net::Info::Interfaces;
using orvandel::Net::NATT::MappedEndpoint;
using orvandel::Net::NATT::MappedEndpoints;
namespace ip = boost::asio::ip;

// Runs the real hub link against a TestHub and checks when a login activates it, which node
// messages follow and what closing undoes. The link registers its callbacks in FakeServices, and
// the tests fire them through Report and Map. Results are read back from the hub's snapshot, the
// settings and the node table. The link is started once and shared by the tests, so SetUp resets
// the services and settings and TearDown closes the link. Reports are handled on a work loop, so a
// test calls Drain before it judges their effect.
struct FakeServices : HubServices {
    // The prepared answer for one local address: `traversal` is what the probe returns and
    // `external` the address it hands out.
    struct Probe {
        bool traversal;
        std::string external;  // "" for none
    };

    void StartInterfaces() override {}
    void StopInterfaces() override {}
    // Both kinds of client draw their ids from the one counter `last`. An id is therefore unique
    // across the two maps, and `removed` can list both kinds without confusion.
    int AddInterfaceClient(orvandel::Net::Info::ClientCallback callback) override {
        std::lock_guard<std::mutex> l(lock);
        info[++last] = std::move(callback);
        return last;
    }
    void RemoveInterfaceClient(int id) override {
        std::lock_guard<std::mutex> l(lock);
        info.erase(id);
        removed.push_back(id);
    }
    // Also keeps the port and the saved text that the link passed in, for the tests to compare.
    int AddPortMapperClient(uint16_t port, const std::string& saved,
                            orvandel::Net::NATT::ClientCallback callback) override {
        std::lock_guard<std::mutex> l(lock);
        mappers[++last] = std::move(callback);
        mapped_port = port;
        saved_json = saved;
        return last;
    }
    void RemovePortMapperClient(int id) override {
        std::lock_guard<std::mutex> l(lock);
        mappers.erase(id);
        removed.push_back(id);
    }
    void InterfacesUpdated(const Interfaces&) override {}
    // An address without a prepared answer gives false and leaves `external` untouched. One with
    // an empty `external` gives 0.0.0.0. The two results are independent: a false return can still
    // come with an external address.
    bool Traversal(const ip::address_v4& local, ip::address_v4& external) override {
        std::lock_guard<std::mutex> l(lock);
        auto it = probes.find(local.to_string());
        if (it == probes.end())
            return false;
        external = it->second.external.empty() ? ip::address_v4() : ip::make_address_v4(it->second.external);
        return it->second.traversal;
    }
    std::vector<TQ::Screen_Capture::Monitor> Monitors() override { return {}; }

    // Leaves `last` alone, so ids go on rising from test to test and a stale id cannot match a new
    // registration.
    void Reset() {
        std::lock_guard<std::mutex> l(lock);
        info.clear();
        mappers.clear();
        removed.clear();
        probes.clear();
        mapped_port = 0;
        saved_json.clear();
    }
    // The interface report as the monitor's thread would hand it over.
    void Report(const Interfaces& interfaces) {
        orvandel::Net::Info::ClientCallback callback;
        {
            std::lock_guard<std::mutex> l(lock);
            // Exactly one client is expected, so a report before activation or after closing fails
            // here.
            ASSERT_EQ(info.size(), 1u);
            // Copied under the lock and called after its release: handling a report can lead back
            // into Traversal, which takes the same non-recursive mutex.
            callback = info.begin()->second;
        }
        callback(interfaces);  // as the monitor's thread would
    }
    // Works like Report, for the port mapper: `endpoints` are the mappings now in force and `json`
    // is the text the link is to save.
    void Map(const MappedEndpoints& endpoints, const std::string& json) {
        orvandel::Net::NATT::ClientCallback callback;
        {
            std::lock_guard<std::mutex> l(lock);
            ASSERT_EQ(mappers.size(), 1u);
            callback = mappers.begin()->second;
        }
        callback(endpoints, json);
    }

    std::mutex lock;
    int last = 0;
    std::map<int, orvandel::Net::Info::ClientCallback> info;
    std::map<int, orvandel::Net::NATT::ClientCallback> mappers;
    std::vector<int> removed;
    std::map<std::string, Probe> probes;  // by local address
    uint16_t mapped_port = 0;
    std::string saved_json;
};

// The name is built from `mac`, so reports with the same `mac` describe one interface whose
// addresses change. IPv4 and IPv6 texts are both accepted, and a malformed one throws.
Interface MakeInterface(const std::string& mac, const std::vector<std::string>& addresses) {
    Interface i;
    i.name = "eth-" + mac;
    i.mac = mac;
    for (const std::string& a : addresses)
        i.addresses.insert(ip::make_address(a));
    return i;
}

MappedEndpoint Endpoint(const std::string& address, uint16_t port) {
    MappedEndpoint e;
    e.ext_ip = htonl(ip::make_address_v4(address).to_uint());
    e.ext_port = port;
    return e;
}

class ActivationTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The static initialiser runs once per process, so the link is not started again if the
        // suite is set up a second time.
        static bool started = [] {
            // The link reads the trusted authorities when it is made.
            static kstest::TempDir dir;
            ca_.Trust(dir / "trusted-ca.pem");
            // The services go in before the start, so the link does not begin with the real ones.
            Hub::instance().impl().set_services(services_);
            Hub::instance().start();
            return true;
        }();
        (void)started;
    }

    void SetUp() override {
        // The tests use fixed ports and create interfaces, which must not touch the machine's own
        // network.
        ASSERT_TRUE(kstest::PrivateNetwork());
        services_->Reset();
        TestHub::Options options;
        // The hub uses the same authority that the link was told to trust, otherwise the TLS
        // connection would be refused.
        options.ca = &ca_;
        hub_.reset(new TestHub(options));
        Setting("server_host", "localhost");
        Setting("hub_port", std::to_string(hub_->Port()));
        Setting("p2p_port", std::to_string(kstest::FreeTcpPort()));
        Setting("allow_external_mappings", "0");
        // The text saved earlier, which activation must pass on to the port mapper.
        Setting("mappings", "saved-json");
        Reply("ok", "42");
    }
    void TearDown() override {
        // The link is closed while its hub still exists, so it does not see the server vanish
        // under it.
        Hub::instance().close();
        hub_.reset();
    }

    // Sets the answer to later logins on the current hub. The lambda holds copies of both strings
    // because it outlives this call. A new TestHub needs its own Reply.
    void Reply(const std::string& code, const std::string& nid) {
        hub_->On("login", [code, nid](const Json::Value& req) {
            return TestHub::Replies{TestHub::ReplyTo(req, Members({{"_e", code}, {"nid", nid}}))};
        });
    }
    // Logs in and waits for the full node information.
    void Activate() {
        auto full = [](const TestHub::State& s) {
            size_t n = 0;
            for (const Json::Value& m : s.MessagesOf("node_info"))
                n += !m["info"]["diff"].asBool();
            return n;
        };
        // Counting from here lets a test activate twice on one hub: the second call waits for a
        // second full message and is not satisfied by the first.
        const size_t before = full(hub_->Snapshot());
        ASSERT_TRUE(Hub::instance().login("token", false));
        ASSERT_TRUE(hub_->WaitFor([&](const TestHub::State& s) { return full(s) > before; }, 10000))
            << Frames();
    }
    // Everything handed to the work loop "hub" before has been handled: a mapping report with
    // the endpoints stored so far saves its text and sends nothing.
    void Drain(const MappedEndpoints& stored = {}) {
        // The number makes each marker differ from those before it in the test. Since the marker
        // replaces the "mappings" setting, a check on that setting has to come before Drain.
        // `stored` must match the endpoints the link holds, or the call itself counts as a change
        // and sends a message.
        const std::string marker = "drain-" + std::to_string(++drains_);
        Hub::instance().impl().on_mappings(stored, marker);
        ASSERT_TRUE(kstest::Eventually([&] { return Setting("mappings") == marker; }, 10000));
    }
    // The node objects of the difference messages received so far.
    std::vector<Json::Value> Diffs() {
        std::vector<Json::Value> out;
        for (const Json::Value& m : hub_->Snapshot().MessagesOf("node_info"))
            if (m["info"]["diff"].asBool())
                out.push_back(m["info"]["node"]);
        // Copies in the order of arrival, so back() is the newest.
        return out;
    }
    size_t DiffsWith(const std::function<bool(const Json::Value& node)>& pred) {
        size_t n = 0;
        for (const Json::Value& d : Diffs())
            n += pred(d);
        return n;
    }
    // The same count once the hub has read at least `expected` of them (it reads the link's
    // messages on its own time), or after a bound far above a loaded machine's stall. A count
    // that must not grow is checked again by each later step, whose totals include it.
    size_t DiffsWith(const std::function<bool(const Json::Value& node)>& pred, size_t expected) {
        // The outcome of the wait is ignored on purpose: the count returned next shows both a
        // shortfall and a surplus. With `expected` 0 the condition holds at once.
        kstest::Eventually([&] { return DiffsWith(pred) >= expected; }, 60000);
        return DiffsWith(pred);
    }
    // Lists the frames of each connection as text, for the messages of failed waits.
    std::string Frames() {
        std::string all;
        for (const auto& c : hub_->Snapshot().connections) {
            all += "connection" + std::string(c.tlsFailed ? " (TLS failed)" : "") + ":\n";
            for (const std::string& f : c.frames)
                all += "  " + f + "\n";
        }
        return all;
    }
    // The port the link really uses, which can differ from the setting it was given.
    std::string Port() { return Connections::table()->get_p2p_port(); }

    // Static and shared with the link, which lives on between tests and keeps using this object.
    static std::shared_ptr<FakeServices> services_;
    static kstest::TestCA ca_;
    std::unique_ptr<TestHub> hub_;
    int drains_ = 0;
};

std::shared_ptr<FakeServices> ActivationTest::services_ = std::make_shared<FakeServices>();
kstest::TestCA ActivationTest::ca_;

TEST_F(ActivationTest, SuccessfulLoginActivates) {
    ASSERT_NO_FATAL_FAILURE(Activate());
    Json::Value full = hub_->Snapshot().MessagesOf("node_info").at(0);
    EXPECT_FALSE(full["info"]["diff"].asBool());
    // The node id from the login reply is kept in the settings; closing the link empties it again.
    EXPECT_EQ(Setting("node_id"), "42");
    std::lock_guard<std::mutex> l(services_->lock);
    EXPECT_EQ(services_->info.size(), 1u);
    EXPECT_EQ(services_->mappers.size(), 1u);
    EXPECT_EQ(std::to_string(services_->mapped_port), Port());
    // The text from SetUp reached the port mapper unchanged.
    EXPECT_EQ(services_->saved_json, "saved-json");
}

// Results that do not activate: an empty node id closes the link, a duplicate session keeps
// the WebSocket open and inactive.
TEST_F(ActivationTest, LoginResultsThatDoNotActivate) {
    struct Case {
        std::string code, nid;
        bool stays_open;
    };
    for (const Case& c :
         std::vector<Case>{{"ok", "", false}, {"hub/dup", "42", true}, {"hub/dejavu", "42", true}}) {
        SCOPED_TRACE(c.code + " \"" + c.nid + "\"");
        // A new hub for each case, so that its counts of connections and frames start at zero.
        hub_.reset(new TestHub([&] {
            TestHub::Options o;
            o.ca = &ca_;
            return o;
        }()));
        Setting("hub_port", std::to_string(hub_->Port()));
        Reply(c.code, c.nid);
        // login returns true in these cases too, so its result does not tell whether the link
        // became active.
        ASSERT_TRUE(Hub::instance().login("token", false));
        ASSERT_TRUE(hub_->WaitFor([](const TestHub::State& s) { return s.FramesOf("login") >= 1; }, 10000));
        if (c.stays_open) {
            ASSERT_NO_FATAL_FAILURE(Drain());
            EXPECT_EQ(hub_->Snapshot().OpenCount(), 1u);
        } else {
            EXPECT_TRUE(hub_->WaitFor(
                [](const TestHub::State& s) { return s.connections.size() == 1 && s.connections[0].ended; },
                10000));
        }
        EXPECT_EQ(hub_->Snapshot().FramesOf("node_info"), 0u);
        std::lock_guard<std::mutex> l(services_->lock);
        EXPECT_TRUE(services_->info.empty());
        EXPECT_TRUE(services_->mappers.empty());
    }
}

TEST_F(ActivationTest, UdpAddressRule) {
    // The first two addresses are capable of UDP traversal and the third is not.
    services_->probes = {{"10.1.0.2", {true, ""}}, {"10.1.0.3", {true, ""}}, {"10.1.0.4", {false, ""}}};
    ASSERT_NO_FATAL_FAILURE(Activate());
    auto udp_diffs = [&](size_t expected) {
        return DiffsWith([](const Json::Value& n) { return n.isMember("udp"); }, expected);
    };
    struct Step {
        const char* name;
        std::vector<std::string> addresses;
        size_t udp_diffs;    // in all, after the step
        const char* stored;  // the node table's UDP address afterwards
    };
    const std::vector<Step> steps = {
        {"0 to an address", {"10.1.0.2"}, 1, "10.1.0.2"},
        {"one address to another", {"10.1.0.3"}, 1, "10.1.0.3"},
        {"no capable address", {"10.1.0.4", "fd00::4"}, 1, "10.1.0.3"},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        services_->Report({MakeInterface("02-00-00-00-00-01", s.addresses)});
        ASSERT_NO_FATAL_FAILURE(Drain());
        EXPECT_EQ(udp_diffs(s.udp_diffs), s.udp_diffs);
        // The table holds the address in network byte order, while address_v4 expects host order.
        EXPECT_EQ(ip::address_v4(ntohl(Nodes::instance().impl().get_udp())).to_string(), s.stored);
    }
    // The single message carries the plain value true and not the address itself.
    EXPECT_EQ(DiffsWith([](const Json::Value& n) { return n["udp"] == Json::Value(true); }, 1), 1u);
}

TEST_F(ActivationTest, ExternalAddressesOnlyWhenAllowed) {
    // Both addresses have an external one, but just the first allows traversal. Both external
    // addresses are expected below, so the traversal result does not decide this.
    services_->probes = {{"10.1.0.2", {true, "198.51.100.7"}}, {"10.1.0.5", {false, "198.51.100.8"}}};
    for (const char* allow : {"0", "1"}) {
        SCOPED_TRACE(std::string("allow_external_mappings ") + allow);
        // Set before the login, so that the activation and the reports after it run under this
        // value.
        Setting("allow_external_mappings", allow);
        ASSERT_NO_FATAL_FAILURE(Activate());
        const Interfaces report = {MakeInterface("02-00-00-00-00-01", {"10.1.0.2", "10.1.0.5"})};
        // Sent for every report, also when the record is known already.
        for (int round = 1; round <= 2; ++round) {
            services_->Report(report);
            ASSERT_NO_FATAL_FAILURE(Drain());
            for (const char* external : {"198.51.100.7", "198.51.100.8"}) {
                const std::string key = std::string(external) + ":" + Port();
                // With "1" the total follows the round, 1 and then 2. With "0" it stays 0. The hub
                // is the same for both settings, so messages from the first pass would also show
                // in the second.
                const size_t expected = allow[0] == '1' ? size_t(round) : 0u;
                EXPECT_EQ(DiffsWith(
                              [&](const Json::Value& n) {
                                  // An entry with null stands for a removed address, so its
                                  // presence alone would not be enough.
                                  return n["addr"].isMember(key) && n["addr"][key].isObject();
                              },
                              expected),
                          expected)
                    << key;
            }
        }
        Hub::instance().close();
    }
}

TEST_F(ActivationTest, MappingReports) {
    ASSERT_NO_FATAL_FAILURE(Activate());
    const MappedEndpoints one = {Endpoint("203.0.113.9", 40001)};
    services_->Map(one, "json-1");
    // The mapped endpoint has to be named here. An empty list would be taken as its removal and
    // would send a message of its own.
    ASSERT_NO_FATAL_FAILURE(Drain(one));
    const std::string key = "203.0.113.9:40001";
    auto mapped = [&](size_t expected) {
        return DiffsWith([&](const Json::Value& n) { return n["addr"].isMember(key); }, expected);
    };
    EXPECT_EQ(mapped(1), 1u);
    // The same endpoints again: the text is saved anew and nothing is sent.
    services_->Map(one, "json-2");
    // Checked before the next Drain, which overwrites the setting with its marker.
    ASSERT_TRUE(kstest::Eventually([] { return Setting("mappings") == "json-2"; }, 10000));
    ASSERT_NO_FATAL_FAILURE(Drain(one));
    EXPECT_EQ(mapped(1), 1u);
    services_->Map({}, "json-3");
    ASSERT_NO_FATAL_FAILURE(Drain());
    // The count includes messages that carry the key with null, so the removal raises it from 1 to
    // 2.
    EXPECT_EQ(mapped(2), 2u);
    // The newest message withdraws the address by sending its key with null.
    EXPECT_TRUE(Diffs().back()["addr"][key].isNull());
}

// The login opens the peer listeners on the port of `p2p_port` and writes the port taken back.
TEST_F(ActivationTest, UnsetPeerPortBecomes5000) {
    Setting("p2p_port", "");
    ASSERT_NO_FATAL_FAILURE(Activate());
    // The port is fixed here; the private network keeps other programs on the machine from
    // occupying it.
    EXPECT_EQ(Port(), "5000");
    EXPECT_EQ(Setting("p2p_port"), "5000");
    std::lock_guard<std::mutex> l(services_->lock);
    EXPECT_EQ(services_->mapped_port, 5000);
}

TEST_F(ActivationTest, NoPeerPortNoPortMapping) {
    // "0" is not the same as an empty setting: it gives no peer port at all, while empty gives
    // 5000. The link still activates, but there is nothing to map.
    Setting("p2p_port", "0");
    ASSERT_NO_FATAL_FAILURE(Activate());
    ASSERT_EQ(Port(), "0");
    std::lock_guard<std::mutex> l(services_->lock);
    EXPECT_TRUE(services_->mappers.empty());
}

TEST_F(ActivationTest, TeardownRemovesBothRegistrations) {
    ASSERT_NO_FATAL_FAILURE(Activate());
    std::vector<int> ids;
    {
        // The ids are read before closing, which erases them. The lock ends with this block
        // because the removals during close() take it too.
        std::lock_guard<std::mutex> l(services_->lock);
        ASSERT_EQ(services_->mappers.size(), 1u);
        ids = {services_->info.begin()->first, services_->mappers.begin()->first};
    }
    Hub::instance().close();
    std::lock_guard<std::mutex> l(services_->lock);
    EXPECT_TRUE(services_->info.empty());
    EXPECT_TRUE(services_->mappers.empty());
    // The order counts as well: the interface client goes first, then the port mapper.
    EXPECT_EQ(services_->removed, ids);
    EXPECT_EQ(Setting("node_id"), "");
}

}  // namespace

namespace {

// The real interface monitor in this program's namespace: an address of a veth pair made here
// reaches the hub as a local address of the node.
TEST_F(ActivationTest, RealInterfaceMonitorReportsVethAddress) {
    const std::string error = kstest::RunAll({
        {"ip", "link", "add", "ks-act0", "type", "veth", "peer", "name", "ks-act1"},
        {"ip", "addr", "add", "10.88.0.1/24", "dev", "ks-act0"},
        {"ip", "link", "set", "ks-act0", "up"},
        {"ip", "link", "set", "ks-act1", "up"},
    });
    // The destructor runs on every way out, including a failed ASSERT, and gives the shared link
    // its fake services back for later tests. Deleting one end of a veth pair also removes the
    // other.
    struct Cleanup {
        ~Cleanup() {
            kstest::Run({"ip", "link", "del", "ks-act0"});
            Hub::instance().impl().set_services(services);
        }
        std::shared_ptr<HubServices> services;
    } cleanup{services_};
    // Checked after the cleanup object exists, so a setup that failed halfway is removed too.
    ASSERT_EQ(error, "");
    // Null makes the link use the real services, and must be set before the login that registers
    // with them.
    Hub::instance().impl().set_services(nullptr);
    ASSERT_NO_FATAL_FAILURE(Activate());
    const std::string key = "10.88.0.1:" + Port();
    EXPECT_TRUE(hub_->WaitFor(
        [&](const TestHub::State& s) {
            // Full and difference messages both count, since the address may be known at
            // activation or be reported later.
            for (const Json::Value& m : s.MessagesOf("node_info"))
                if (m["info"]["node"]["addr"].isMember(key))
                    return true;
            return false;
        },
        20000))
        << Frames();
    // Closed here and not left to TearDown: the cleanup object swaps the services when this body
    // ends, and the link should leave the real ones while they are still set.
    Hub::instance().close();
}

}  // namespace
