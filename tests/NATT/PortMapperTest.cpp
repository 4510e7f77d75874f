// The port mapper with scripted gateway engines, a test clock and a wait the test releases;
// and once end to end: the monitor's snapshot of the namespace, fed to the mapper, maps the
// port on miniupnpd.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "common/Core/Semaphore.h"
#include "common/Net/GatewayEngine.h"
#include "common/Net/PortMapper.h"
#include "common/Settings/Settings.h"
#include "tests/NATT/NetLab.h"
#include "tests/support/Eventually.h"
#include "tests/support/LogCapture.h"

namespace {

using namespace orvandel::Net;
using NATT::MappedEndpoint;

// inet_addr yields network byte order, so the addresses compared in these tests, and the keys of
// the script map, are in that order.
uint32_t Ip(const char* text) {
    return inet_addr(text);
}

// What a scripted gateway does; shared by every engine made for it.
struct Script {
    // Guards the fields below: engines use them from the mapper's worker while the test body reads
    // or changes them.
    std::mutex lock;
    bool answers = true;  // found by a search and answering CheckStatus
    bool maps = true;     // UpdateMapping succeeds
    uint32_t ext_ip = Ip("203.0.113.5");
    std::vector<uint16_t> asked;  // external port on entry of each UpdateMapping
    std::vector<std::string> descriptions;
    std::vector<int> leases;
    int searches = 0;
    int resets = 0;
};

// Engine whose answers come from a Script. It shares ownership of the script, so what it recorded
// can still be examined after the mapper has dropped the engine.
class ScriptedEngine : public NATT::GatewayEngine {
public:
    ScriptedEngine(std::shared_ptr<Script> script, std::function<time_t()> clock)
        : script_(std::move(script)), clock_(std::move(clock)) {
        // The factory already holds the script's lock while it constructs the engine. Taking that
        // lock here as well would deadlock, as std::mutex is not recursive.
        valid = true;
        ext_ip = script_->ext_ip;
    }
    std::string GetName() override { return "scripted"; }
    void Reset() override {
        std::lock_guard<std::mutex> l(script_->lock);
        // Only the step from valid to invalid counts, so repeated calls on one engine add one to
        // resets.
        if (valid)
            ++script_->resets;
        valid = false;
    }
    // Turns false for good after Reset, or for as long as the test has switched answers off.
    bool CheckStatus() override {
        std::lock_guard<std::mutex> l(script_->lock);
        return valid && script_->answers;
    }
    bool UpdateMapping(const std::string& description, uint16_t internal_port, uint16_t& external_port,
                       int lease, time_t& expire_at) override {
        std::lock_guard<std::mutex> l(script_->lock);
        // The request is recorded before it can be refused, so failed attempts count too, and
        // before external_port is overwritten below.
        script_->asked.push_back(external_port);
        script_->descriptions.push_back(description);
        script_->leases.push_back(lease);
        if (!script_->maps || !script_->answers)
            return false;
        // Zero leaves the choice to the gateway, which then grants the internal port: 0 for port
        // 5000 becomes 5000. A wished port such as 6001 is granted unchanged.
        if (external_port == 0)
            external_port = internal_port;
        // The expiry follows the test clock, not real time, which lets a test compare it exactly.
        expire_at = clock_() + lease;
        return true;
    }
    void ListMappings() override {}

private:
    std::shared_ptr<Script> script_;
    std::function<time_t()> clock_;
};

// A fixed start makes expected expiry times plain sums, for example 1700000000 + 3600 = 1700003600
// for a first lease.
const time_t kStart = 1700000000;

// Brings the mapper back to rest: no clients, no gateways, no worker. A worker that went to
// sleep without work ends at its next wake-up, which a passing registration gives it.
void Quiesce(std::vector<int>& clients) {
    // Clients and gateways go first, because either could keep the worker busy and the waits below
    // would then run out. A failed ASSERT here returns from this function only, not from the
    // calling test.
    for (int id : clients)
        NATT::RemovePortMapperClient(id);
    clients.clear();
    NATT::OnNetworkInterfacesUpdated({});
    ASSERT_TRUE(kstest::Eventually([] { return !NATT::HasWork(); }, 20000));
    if (NATT::Testing::IsWorkerRunning()) {
        const int id =
            NATT::AddPortMapperClient(1, "", [](const std::set<MappedEndpoint>&, const std::string&) {});
        NATT::RemovePortMapperClient(id);
    }
    // Callers rely on the thread being gone: afterwards they replace hooks that the worker calls,
    // or let go of objects that callbacks refer to.
    ASSERT_TRUE(kstest::Eventually([] { return !NATT::Testing::IsWorkerRunning(); }));
}

// Fixture that replaces the mapper's gateway search, clock and sleep. A test announces gateways,
// reads how long the worker wants to sleep with WaitRequest, then moves time on with Advance, so
// hours of lease time pass without real waiting.
class PortMapper : public testing::Test {
protected:
    void SetUp() override {
        now_ = kStart;
        // The worker reads the clock without taking lock_, which is why now_ is atomic.
        auto clock = [this] { return now_.load(); };
        auto factory = [this, clock](
                           const boost::asio::ip::address_v4& gateway,
                           const boost::asio::ip::address_v4&) -> std::shared_ptr<NATT::GatewayEngine> {
            std::shared_ptr<Script> script = ScriptFor(htonl(gateway.to_uint()));
            std::lock_guard<std::mutex> l(script->lock);
            // Counted before the answer is decided, so searches that find nothing are included.
            // The recheck test depends on that.
            ++script->searches;
            if (!script->answers)
                return nullptr;
            return std::make_shared<ScriptedEngine>(script, clock);
        };
        NATT::Testing::SetEngineFactories(factory, nullptr);
        NATT::Testing::SetClock(clock);
        // Stands in for the worker's sleep. It notes the requested length, then polls in short
        // steps until either the semaphore is posted or Advance has set released_. The requested
        // time itself never passes.
        NATT::Testing::SetWait([this](orvandel::Core::Semaphore& wake, int64_t ms) {
            {
                // A wake-up by a post pending from earlier asks again for the same sleep at the
                // same time: it is not a new request.
                std::lock_guard<std::mutex> l(lock_);
                const std::pair<time_t, int64_t> request(now_.load(), ms);
                // Only the latest entry is compared, and the clock is part of it. Two sleeps of
                // 60000 ms at kStart and at kStart + 60 are therefore two entries, while a repeat
                // at an unchanged clock adds none and leaves the indexes of WaitRequest intact.
                if (waits_.empty() || waits_.back() != request)
                    waits_.push_back(request);
            }
            while (!wake.TimedWait(10)) {
                std::lock_guard<std::mutex> l(lock_);
                if (released_) {
                    // Consumed here, so one Advance ends one sleep and the next sleep blocks
                    // again.
                    released_ = false;
                    return;
                }
            }
        });
        // NAT-PMP is switched off: the scripted UPnP factory is the only one.
        orvandel::Settings::Global::SetInt("upnp_flags", 1, false);
    }
    // The worker must have ended before the hooks are taken away, since they capture this fixture
    // and would otherwise be called on a destroyed object.
    void TearDown() override {
        Quiesce(clients_);
        NATT::Testing::SetEngineFactories(nullptr, nullptr);
        NATT::Testing::SetClock(nullptr);
        NATT::Testing::SetWait(nullptr);
        for (const char* key : {"upnp_flags", "upnp_rechecks", "upnp_lease_time"})
            orvandel::Settings::Global::Set(key, "", false);
    }

    // Created on first request by whichever side asks first. A test can thus set up a gateway's
    // behaviour before announcing it, and the factory then gets the same object.
    std::shared_ptr<Script> ScriptFor(uint32_t gateway) {
        std::lock_guard<std::mutex> l(lock_);
        auto& s = scripts_[gateway];
        if (!s)
            s = std::make_shared<Script>();
        return s;
    }
    // The time the worker asked to sleep next, after `after` earlier requests; -1 on time-out.
    int64_t WaitRequest(size_t index) {
        // The result of Eventually is not checked: on a time-out ms stays -1 and the caller's
        // comparison fails. The index counts from the start of the test, as waits_ is not cleared
        // in between.
        int64_t ms = -1;
        kstest::Eventually([&] {
            std::lock_guard<std::mutex> l(lock_);
            if (waits_.size() <= index)
                return false;
            ms = waits_[index].second;
            return true;
        });
        return ms;
    }
    // Moves the clock on and ends the worker's present sleep.
    void Advance(time_t seconds) {
        // Clock and release change under the lock that the wait hook takes to test released_, so
        // the worker cannot wake with the old time. The flag is no counter: two calls during one
        // sleep would end only that sleep, so tests call WaitRequest in between.
        std::lock_guard<std::mutex> l(lock_);
        now_ += seconds;
        released_ = true;
    }

    // Collects what a client's callback receives. The callback may run on the worker thread, hence
    // the lock in each accessor.
    struct Calls {
        std::mutex lock;
        std::vector<std::pair<std::set<MappedEndpoint>, std::string>> calls;
        size_t Count() {
            std::lock_guard<std::mutex> l(lock);
            return calls.size();
        }
        std::pair<std::set<MappedEndpoint>, std::string> Last() {
            std::lock_guard<std::mutex> l(lock);
            // With no call yet this gives an empty pair, because back() on an empty vector is
            // undefined behaviour.
            return calls.empty() ? std::pair<std::set<MappedEndpoint>, std::string>() : calls.back();
        }
    };
    int Add(uint16_t port, const std::string& saved, Calls& calls) {
        const int id = NATT::AddPortMapperClient(
            port, saved, [&calls](const std::set<MappedEndpoint>& e, const std::string& j) {
                std::lock_guard<std::mutex> l(calls.lock);
                calls.calls.emplace_back(e, j);
            });
        // Remembered so that TearDown can unregister the client even when the test stops early at
        // an ASSERT.
        clients_.push_back(id);
        return id;
    }
    // Builds a snapshot from pairs of local address and gateway. The counter gives every interface
    // its own MAC; with one digit appended, the format holds for up to nine pairs.
    static Info::Interfaces Gateways(std::vector<std::pair<const char*, const char*>> pairs) {
        Info::Interfaces set;
        int n = 0;
        for (const auto& p : pairs) {
            Info::Interface i;
            i.mac = "02-00-00-00-00-0" + std::to_string(++n);
            i.ipv4 = Ip(p.first);
            i.gateway = Ip(p.second);
            i.addresses.insert(boost::asio::ip::make_address(p.first));
            set.insert(i);
        }
        return set;
    }

    std::atomic<time_t> now_{kStart};
    std::mutex lock_;
    std::map<uint32_t, std::shared_ptr<Script>> scripts_;
    std::vector<std::pair<time_t, int64_t>> waits_;  // (clock, milliseconds) of each sleep
    bool released_ = false;
    std::vector<int> clients_;
};

// Follows one mapping through its life: first grant, renewal, loss of the gateway and its return.
TEST_F(PortMapper, NewGatewayIsMappedAndTheClientGetsEndpointsAndText) {
    kstest::LogCapture log;
    Calls calls;
    const int id = Add(5000, "", calls);
    EXPECT_GE(id, 2);
    // Nothing to do before a gateway is known: no thread.
    EXPECT_FALSE(NATT::Testing::IsWorkerRunning());
    EXPECT_EQ(calls.Count(), 0u);

    NATT::OnNetworkInterfacesUpdated(Gateways({{"192.168.1.10", "192.168.1.1"}, {"10.0.0.5", "0.0.0.0"}}));
    ASSERT_TRUE(kstest::Eventually([&] { return calls.Count() == 1; }));
    const auto call = calls.Last();
    EXPECT_EQ(call.first, (std::set<MappedEndpoint>{{Ip("203.0.113.5"), 5000}}));
    // The text is compared character by character, so the order of the members and the absence of
    // blanks are part of the expected result. Its expiry is 1700003600.
    EXPECT_EQ(call.second, "[{\"expire_at\":" + std::to_string(kStart + 3600) +
                               ",\"ext_ip\":\"203.0.113.5\",\"ext_port\":5000,\"gw_ip\":\"192.168.1.1\","
                               "\"local_ip\":\"192.168.1.10\",\"local_port\":5000}]");
    auto script = ScriptFor(Ip("192.168.1.1"));
    {
        std::lock_guard<std::mutex> l(script->lock);
        EXPECT_EQ(script->descriptions, std::vector<std::string>{"ks2-hubmodule at 192.168.1.10:5000"});
        EXPECT_EQ(script->leases, std::vector<int>{3600});
        // With no saved mapping the mapper states no wish, which shows as port 0.
        EXPECT_EQ(script->asked, std::vector<uint16_t>{0});
    }
    // The lease is renewed 30 s before it ends, asking for the same port.
    EXPECT_EQ(WaitRequest(0), 3570 * 1000);
    Advance(3570);
    // The renewal is reported although the endpoints are unchanged. The engine now sets the expiry
    // to kStart + 3570 + 3600.
    ASSERT_TRUE(kstest::Eventually([&] { return calls.Count() == 2; }));
    {
        std::lock_guard<std::mutex> l(script->lock);
        EXPECT_EQ(script->asked, (std::vector<uint16_t>{0, 5000}));
    }
    EXPECT_EQ(calls.Last().first, call.first);

    // The gateway vanishes: its record is invalidated, the engine given up once and the entry
    // erased; the client, left without endpoints, is not called.
    NATT::OnNetworkInterfacesUpdated({});
    ASSERT_TRUE(log.WaitFor("Client #" + std::to_string(id) + " has no mapped external endpoints"));
    ASSERT_TRUE(kstest::Eventually([&] {
        std::lock_guard<std::mutex> l(script->lock);
        return script->resets == 1;
    }));
    EXPECT_EQ(calls.Count(), 2u);
    // Back again, it is searched anew.
    NATT::OnNetworkInterfacesUpdated(Gateways({{"192.168.1.10", "192.168.1.1"}}));
    ASSERT_TRUE(kstest::Eventually([&] { return calls.Count() == 3; }));
    std::lock_guard<std::mutex> l(script->lock);
    // One search at the first announcement and one after the return; the renewal in between used
    // the engine already found.
    EXPECT_EQ(script->searches, 2);
}

// Feeds saved texts to a new client and tells from the port then asked of the gateway whether a
// record was taken over: its external port if so, 0 if not.
TEST_F(PortMapper, SavedMappingsAreRestored) {
    const std::string now = std::to_string(kStart);
    const std::string past = std::to_string(kStart - 10);
    const std::string later = std::to_string(kStart + 1000);
    // The arguments are pasted in as raw JSON, so a caller chooses the type as well as the value:
    // 5000 is a number, "5000" with its quotes a string.
    auto element = [](const std::string& expire, const std::string& port, const std::string& gw,
                      const std::string& extPort) {
        return "{\"expire_at\":" + expire + ",\"ext_ip\":\"203.0.113.5\",\"ext_port\":" + extPort +
               ",\"gw_ip\":" + gw + ",\"local_ip\":\"192.168.1.10\",\"local_port\":" + port + "}";
    };
    const std::string gw = "\"192.168.1.1\"";
    // An expiry of 0 means the record does not expire, so 6001 is asked for again. Of two records
    // for one gateway the first wins, 6005 over 6006. A bad element is skipped without spoiling
    // its neighbours: after the bare 5, port 6010 is still restored. A null warning means that no
    // skip may be logged.
    struct Case {
        const char* name;
        std::string saved;
        uint16_t asked;  // port asked of the gateway when it is found
        const char* warning;
    } cases[] = {
        {"Empty", "", 0, nullptr},
        {"EmptyArray", "[]", 0, nullptr},
        {"Object", "{}", 0, nullptr},
        {"NotJson", "[{", 0, nullptr},
        {"Permanent", "[" + element("0", "5000", gw, "6001") + "]", 6001, nullptr},
        {"NotYetExpired", "[" + element(later, "5000", gw, "6002") + "]", 6002, nullptr},
        {"Expired", "[" + element(past, "5000", gw, "6003") + "]", 0, "Skipped expired port mapping"},
        {"OtherPort", "[" + element("0", "5001", gw, "6004") + "]", 0,
         "Skipped mapping because we're listening on another port 5000"},
        {"DuplicateGatewayKeepsTheFirst",
         "[" + element("0", "5000", gw, "6005") + "," + element("0", "5000", gw, "6006") + "]", 6005,
         "already have mapping on that gateway"},
        {"PortAsText", "[" + element("0", "\"5000\"", gw, "6007") + "]", 0, "Skipped invalid port mapping"},
        {"AddressAsNumber", "[" + element("0", "5000", "7", "6008") + "]", 0, "Skipped invalid port mapping"},
        {"ExpiryBeyond32Bits", "[" + element("1e20", "5000", gw, "6009") + "]", 0,
         "Skipped invalid port mapping"},
        {"ElementNotAnObject", "[5, " + element("0", "5000", gw, "6010") + "]", 6010,
         "Skipped invalid port mapping"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture per case keeps warnings of earlier cases from satisfying the check.
        kstest::LogCapture log;
        Calls calls;
        const int id = Add(5000, c.saved, calls);
        // Checked without waiting and before a gateway is announced: the saved text is examined
        // inside the registration call itself.
        if (c.warning)
            EXPECT_TRUE(log.Contains(c.warning, orvandel::Core::Logging::kWarning)) << log.All();
        else
            EXPECT_EQ(log.Count("#upnp Skipped"), 0u);
        NATT::OnNetworkInterfacesUpdated(Gateways({{"192.168.1.10", "192.168.1.1"}}));
        ASSERT_TRUE(kstest::Eventually([&] { return calls.Count() == 1; }));
        auto script = ScriptFor(Ip("192.168.1.1"));
        {
            std::lock_guard<std::mutex> l(script->lock);
            ASSERT_EQ(script->asked.size(), 1u);
            EXPECT_EQ(script->asked[0], c.asked);
            // The script outlives the case, as the fixture keeps one per gateway. Without
            // clearing, the next case would find two requests instead of one.
            script->asked.clear();
        }
        (void)id;
        // Withdraws the gateway so that the next case triggers a fresh search, and ends the
        // callbacks before calls, which they hold by reference, goes out of scope.
        Quiesce(clients_);
    }
}

TEST_F(PortMapper, RestoredRecordOfAnUnknownGatewayGivesNoEndpoint) {
    kstest::LogCapture log;
    Calls calls;
    Add(5000,
        "[{\"expire_at\":0,\"ext_ip\":\"203.0.113.9\",\"ext_port\":6001,\"gw_ip\":\"10.1.1.1\","
        "\"local_ip\":\"10.1.1.2\",\"local_port\":5000}]",
        calls);
    NATT::OnNetworkInterfacesUpdated(Gateways({{"192.168.1.10", "192.168.1.1"}}));
    ASSERT_TRUE(kstest::Eventually([&] { return calls.Count() == 1; }));
    EXPECT_TRUE(log.Contains("Client has mapping with unknown gateway: '10.1.1.1' via '10.1.1.2'"));
    EXPECT_EQ(calls.Last().first, (std::set<MappedEndpoint>{{Ip("203.0.113.5"), 5000}}));
}

TEST_F(PortMapper, ThreeRefusedMappingsMakeAnAnsweringGatewayDead) {
    kstest::LogCapture log;
    auto script = ScriptFor(Ip("192.168.1.1"));
    // Set without the lock: no gateway has been announced yet, so no engine is reading the script.
    script->maps = false;
    Calls calls;
    Add(5000, "", calls);
    NATT::OnNetworkInterfacesUpdated(Gateways({{"192.168.1.10", "192.168.1.1"}}));
    // Each refusal while the gateway answers retries a minute later.
    EXPECT_EQ(WaitRequest(0), 60000);
    Advance(60);
    EXPECT_EQ(WaitRequest(1), 60000);
    Advance(60);
    ASSERT_TRUE(log.WaitFor("we're unable to map port after 3 attempts. sorry"));
    std::lock_guard<std::mutex> l(script->lock);
    // The attempts fall at 0, 60 and 120 s on the test clock. The client gets no call, since there
    // was never an endpoint to report.
    EXPECT_EQ(script->asked.size(), 3u);
    EXPECT_EQ(calls.Count(), 0u);
}

// The gateway falls silent just before its renewal, which starts a series of searches with growing
// pauses.
TEST_F(PortMapper, LostGatewayIsRecheckedWithBackOffUntilDead) {
    kstest::LogCapture log;
    orvandel::Settings::Global::SetInt("upnp_rechecks", 8, false);
    orvandel::Settings::Global::SetInt("upnp_lease_time", 600, false);
    auto script = ScriptFor(Ip("192.168.1.1"));
    Calls calls;
    Add(5000, "", calls);
    NATT::OnNetworkInterfacesUpdated(Gateways({{"192.168.1.10", "192.168.1.1"}}));
    ASSERT_TRUE(kstest::Eventually([&] { return calls.Count() == 1; }));
    // The shorter lease moves the renewal to 600 - 30 = 570 s.
    EXPECT_EQ(WaitRequest(0), 570 * 1000);
    {
        std::lock_guard<std::mutex> l(script->lock);
        script->answers = false;
    }
    Advance(570);
    // Lost: checked again after 1 s, then 2, 4 ... 32 and 60 s; dead after 8 failed rechecks.
    const std::vector<int64_t> expected = {1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000};
    for (size_t i = 0; i < expected.size(); ++i) {
        // Shifted by one because request 0 was the sleep before the renewal.
        EXPECT_EQ(WaitRequest(i + 1), expected[i]) << i;
        // The last pause is left running, so the check after the loop sees the state before the
        // eighth recheck, when the gateway must not be given up yet.
        if (i + 1 < expected.size())
            Advance(expected[i] / 1000);
    }
    EXPECT_FALSE(log.Contains("was lost forever"));
    Advance(60);
    ASSERT_TRUE(log.WaitFor("#upnp failed after 8 attempts"));
    ASSERT_TRUE(log.WaitFor("was lost forever."));
    std::lock_guard<std::mutex> l(script->lock);
    EXPECT_EQ(script->searches, 9);  // the first search and one per recheck
}

TEST_F(PortMapper, WithRechecksOffALostGatewayIsDeadAtOnce) {
    orvandel::Settings::Global::SetInt("upnp_rechecks", 0, false);
    kstest::LogCapture log;
    auto script = ScriptFor(Ip("192.168.1.1"));
    Calls calls;
    Add(5000, "", calls);
    NATT::OnNetworkInterfacesUpdated(Gateways({{"192.168.1.10", "192.168.1.1"}}));
    ASSERT_TRUE(kstest::Eventually([&] { return calls.Count() == 1; }));
    {
        std::lock_guard<std::mutex> l(script->lock);
        script->answers = false;
    }
    // Makes sure the worker has settled into its lease sleep at the old time before the clock
    // moves.
    EXPECT_EQ(WaitRequest(0), 3570 * 1000);
    Advance(3570);
    // With rechecks switched off a gateway that stops answering is dead at once.
    ASSERT_TRUE(log.WaitFor("#upnp recheck disabled"));
    // The client is still registered here: a dead gateway by itself no longer counts as work.
    ASSERT_TRUE(kstest::Eventually([] { return !NATT::HasWork(); }));
    EXPECT_FALSE(log.Contains("re-check previously found gateway"));
    std::lock_guard<std::mutex> l(script->lock);
    EXPECT_EQ(script->searches, 1);
}

TEST_F(PortMapper, OneWorkerAtATimeAndItEndsWithoutWork) {
    kstest::LogCapture log;
    Calls calls;
    const int first = Add(5000, "", calls);
    const int second = Add(5001, "", calls);
    EXPECT_EQ(second, first + 1);
    // Removing id 0 is silently accepted, unlike the removal of a used-up id further down, which
    // is logged.
    NATT::RemovePortMapperClient(0);
    EXPECT_FALSE(log.Contains("was not registered"));

    // Several callers with work at once start one thread.
    std::vector<std::thread> callers;
    // Threads 1 and 3 announce the same gateway while 0 and 2 ask for the worker directly, so the
    // starts compete. The log must still show one thread, and each client gets one call.
    for (int i = 0; i < 4; ++i)
        callers.emplace_back([i] {
            if (i % 2)
                NATT::OnNetworkInterfacesUpdated(Gateways({{"192.168.1.10", "192.168.1.1"}}));
            else
                NATT::LaunchWorker();
        });
    for (auto& t : callers)
        t.join();
    ASSERT_TRUE(kstest::Eventually([&] { return calls.Count() == 2; }));
    EXPECT_EQ(log.Count("#upnp Thread started"), 1u);

    NATT::RemovePortMapperClient(first);
    NATT::RemovePortMapperClient(first);
    EXPECT_TRUE(log.Contains("#upnp Client #" + std::to_string(first) + " was not registered"));
    NATT::RemovePortMapperClient(second);
    // Both ids are already unregistered, so TearDown must not remove them again.
    clients_.clear();
    // With no client left an Ok gateway is no work: the worker goes down.
    ASSERT_TRUE(log.WaitFor("No more clients and no active tasks left. Going down..."));
    // Waiting for the end of the thread matters: a client added earlier could be served by the old
    // worker, and the count of two starts below would fail.
    ASSERT_TRUE(kstest::Eventually([] { return !NATT::Testing::IsWorkerRunning(); }));
    // A new client with the gateway still known starts exactly one new thread.
    Add(5002, "", calls);
    ASSERT_TRUE(kstest::Eventually([&] { return calls.Count() == 3; }));
    EXPECT_EQ(log.Count("#upnp Thread started"), 2u);
}

TEST_F(PortMapper, SwitchedOffSearchesFindNothing) {
    // The other tests set 1 to have the UPnP search. With 0 neither search runs, so the scripted
    // factory is not even called.
    orvandel::Settings::Global::SetInt("upnp_flags", 0, false);
    kstest::LogCapture log;
    Calls calls;
    Add(5000, "", calls);
    NATT::OnNetworkInterfacesUpdated(Gateways({{"192.168.1.10", "192.168.1.1"}}));
    ASSERT_TRUE(
        log.WaitFor("#upnp gateway 192.168.1.1 (local IP: 192.168.1.10) not found. skip that entry."));
    EXPECT_TRUE(log.Contains("#upnp skip searching for UPnP device"));
    EXPECT_TRUE(log.Contains("#upnp skip searching for NAT-PMP device"));
    // The temporary pointer dies with this statement, but the fixture's map keeps the script, and
    // with it the locked mutex, alive.
    std::lock_guard<std::mutex> l(ScriptFor(Ip("192.168.1.1"))->lock);
    EXPECT_EQ(ScriptFor(Ip("192.168.1.1"))->searches, 0);
}

// Runs without the fixture, so engines, clock and sleeping are the mapper's own and the waits are
// real.
TEST(PortMapperEndToEnd, MonitorSnapshotMapsThePortOnTheRouter) {
    if (!kstest::PrivateNetwork())
        GTEST_SKIP() << "no private network namespace";
    kstest::Router router;
    ASSERT_EQ(router.Error(), "");
    orvandel::Settings::Global::SetInt("upnp_flags", 1, false);
    // Shortens the monitor's time unit from the 1000 ms set again at the end, so that the snapshot
    // arrives soon.
    Info::Testing::SetScheduleUnitMs(20);
    boost::shared_ptr<Info::Common> monitor = Info::Linux::Create();
    monitor->AddClient([](const Info::Interfaces& set) { NATT::OnNetworkInterfacesUpdated(set); });

    std::mutex lock;
    std::set<MappedEndpoint> endpoints;
    std::string json;
    const int id =
        NATT::AddPortMapperClient(5004, "", [&](const std::set<MappedEndpoint>& e, const std::string& j) {
            std::lock_guard<std::mutex> l(lock);
            // Both values are stored under one lock, so the checks below see endpoints and text
            // from the same call.
            endpoints = e;
            json = j;
        });
    ASSERT_TRUE(kstest::Eventually(
        [&] {
            std::lock_guard<std::mutex> l(lock);
            return !endpoints.empty();
        },
        30000));
    {
        std::lock_guard<std::mutex> l(lock);
        EXPECT_EQ(endpoints, (std::set<MappedEndpoint>{{Ip(kstest::Router::kExternal), 5004}}));
        EXPECT_NE(json.find("\"gw_ip\":\"192.168.77.1\",\"local_ip\":\"192.168.77.2\",\"local_port\":5004"),
                  std::string::npos)
            << json;
    }
    // The text above is the mapper's own view; this asks the router whether the mapping really
    // exists there.
    EXPECT_NE(router.List().find("5004->192.168.77.2:5004  'ks2-hubmodule at 192.168.77.2:5004'"),
              std::string::npos);

    // The monitor goes first, since a late snapshot would announce the gateway again while Quiesce
    // waits for rest. Quiesce then removes the client, whose callback refers to locals of this
    // test.
    monitor.reset();
    Info::Testing::SetScheduleUnitMs(1000);
    std::vector<int> clients{id};
    Quiesce(clients);
    orvandel::Settings::Global::Set("upnp_flags", "", false);
}

}  // namespace
