// The node table from hs_info records, with the probes and the reporter replaced so that each
// verdict is the test's and every report is recorded.
#include <gtest/gtest.h>

#include <mutex>
#include <tuple>
#include <vector>

#include "hubmodule/NodesImpl.h"
#include "tests/hubmodule/HubFixture.h"

namespace {

using kstest::ParseJson;

// One call of the table's report hook, kept so that a whole sequence of calls compares in a single
// EXPECT_EQ. In the mask, 1 stands for TCP and 2 for QUIC, so 3 means both.
struct Report {
    std::string nid;
    int mask;
    bool reachable;
    bool operator==(const Report& o) const {
        return std::tie(nid, mask, reachable) == std::tie(o.nid, o.mask, o.reachable);
    }
};

// gtest finds this overload by argument-dependent lookup, so a failed comparison prints the fields
// instead of raw bytes.
void PrintTo(const Report& r, std::ostream* os) {
    *os << "{" << r.nid << ", " << r.mask << ", " << r.reachable << "}";
}

class NodesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The table is a process-wide singleton, so what an earlier test left in it has to go
        // first.
        table_.clear();
        table_.set_local_nid("1");
        // Saved before the hooks are replaced. TearDown puts them back, because the lambdas below
        // refer to this fixture and must not outlive it.
        saved_ = {table_.probe_tcp, table_.probe_quic, table_.report};
        table_.probe_tcp = [this](const std::string& host, const std::string& port, const std::string&) {
            std::unique_lock<std::mutex> l(lock_);
            // The wait gives lock_ up while it sleeps, so a test can take the lock to change
            // held_. The predicate is checked first, so a probe that is not held passes straight
            // on.
            released_.wait(l, [this] { return !held_; });
            tcp_probes_.push_back(host + ":" + port);
            return reachable_tcp_.count(host + ":" + port) != 0;
        };
        table_.probe_quic = [this](const std::string& host, const std::string& port, const std::string&) {
            std::lock_guard<std::mutex> l(lock_);
            quic_probes_.push_back(host + ":" + port);
            // QUIC succeeds for any address, so a test steers the QUIC bit with the record's
            // "quic" capability alone.
            return true;
        };
        table_.report = [this](const std::string& nid, int mask, bool reachable) {
            std::lock_guard<std::mutex> l(lock_);
            reports_.push_back({nid, mask, reachable});
        };
    }
    void TearDown() override {
        // Running probes reach this fixture through the hooks, so they have to end before the
        // hooks are put back and the members destroyed.
        ASSERT_TRUE(table_.wait_idle(10000));
        table_.probe_tcp = std::get<0>(saved_);
        table_.probe_quic = std::get<1>(saved_);
        table_.report = std::get<2>(saved_);
        table_.clear();
    }

    // Applies a record and waits for the probes it started, so the caller sees a settled table.
    // ASSERT_TRUE leaves this helper only; the calling test goes on after a failure.
    void Update(const std::string& nid, const std::string& record) {
        table_.update(nid, ParseJson(record));
        ASSERT_TRUE(table_.wait_idle(10000));
    }
    // Moving out of the vector leaves it empty, so taking the reports also starts a new list for
    // the next step.
    std::vector<Report> TakeReports() {
        std::lock_guard<std::mutex> l(lock_);
        return std::move(reports_);
    }

    Nodes::Impl& table_ = Nodes::instance().impl();
    // In the order TCP probe, QUIC probe, report. The first two have the same type, so swapping
    // them would still compile.
    std::tuple<Nodes::Impl::Probe, Nodes::Impl::Probe, Nodes::Impl::Report> saved_;
    // Guards held_, the probe lists and reports_, which the hooks share with the test. The tests
    // read the probe lists without it, but only after wait_idle.
    std::mutex lock_;
    std::condition_variable released_;
    bool held_ = false;  // TCP probes wait while set
    std::set<std::string> reachable_tcp_;
    std::vector<std::string> tcp_probes_, quic_probes_;
    std::vector<Report> reports_;
};

TEST_F(NodesTest, NewOnlineNodeIsProbedOnceAndReportedWhenVerified) {
    reachable_tcp_ = {"10.0.0.5:5000"};
    Update("7", R"({"st":"onl","addr":{"10.0.0.5:5000":{}},"func":["linux"]})");
    EXPECT_EQ(tcp_probes_, std::vector<std::string>{"10.0.0.5:5000"});
    EXPECT_TRUE(quic_probes_.empty());  // no "quic" capability
    EXPECT_EQ(TakeReports(), (std::vector<Report>{{"7", 1, true}}));
    EXPECT_TRUE(table_.is_online("7"));
    EXPECT_TRUE(table_.is_direct("7", 1));
    EXPECT_FALSE(table_.is_direct("7", 2));
    std::set<std::string> addrs;
    EXPECT_TRUE(table_.get_addrs("7", 1, addrs));
    EXPECT_EQ(addrs, std::set<std::string>{"10.0.0.5:5000"});
    EXPECT_TRUE(table_.has_func("7", "linux"));
    EXPECT_FALSE(table_.has_func("7", "win"));
}

// Each row: records sent in order for node 7 (the first verified over TCP and QUIC where it
// is reachable), then the reports of the last record.
TEST_F(NodesTest, ReportsOfLaterRecords) {
    struct Case {
        const char* name;
        std::vector<const char*> records;
        std::vector<Report> last;
        bool direct_tcp;  // is_direct(7, 1) afterwards
    };
    // Reachable over TCP and capable of QUIC, so this record leaves the node verified with mask 1
    // | 2 = 3.
    const char* verified = R"({"st":"onl","addr":{"10.0.0.5:5000":{}},"func":["quic"]})";
    // Withdrawing an address reports the ways it was verified: 1 for TCP alone, 3 for both. "off"
    // reports 3 even when no address was ever verified. A "direct" entry counts only under the
    // local id "1" and brings no report.
    const std::vector<Case> cases = {
        {"withdrawing the only verified address",
         {R"({"st":"onl","addr":{"10.0.0.5:5000":{}}})", R"({"addr":{"10.0.0.5:5000":null}})"},
         {{"7", 1, false}},
         false},
        {"withdrawing it over TCP and QUIC",
         {verified, R"({"addr":{"10.0.0.5:5000":null}})"},
         {{"7", 3, false}},
         false},
        {"off", {verified, R"({"st":"off"})"}, {{"7", 3, false}}, false},
        {"off without verified addresses", {R"({"st":"onl"})", R"({"st":"off"})"}, {{"7", 3, false}}, false},
        {"announced again: verified before, no new report", {verified, verified}, {}, true},
        {"direct by the local id", {R"({"st":"onl","direct":{"1":true}})"}, {}, true},
        {"direct by another id", {R"({"st":"onl","direct":{"2":true}})"}, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        table_.clear();
        // clear() drops the local id too; without it the "direct" rows would have nothing to
        // match.
        table_.set_local_nid("1");
        reachable_tcp_ = {"10.0.0.5:5000"};
        for (const char* r : c.records) {
            // Emptied before each record, so that after the loop only the reports of the last one
            // are left.
            TakeReports();
            Update("7", r);
        }
        EXPECT_EQ(TakeReports(), c.last);
        EXPECT_EQ(table_.is_direct("7", 1), c.direct_tcp);
    }
}

TEST_F(NodesTest, OffEmptiesAddressesAndCapabilitiesButKeepsTheNode) {
    reachable_tcp_ = {"10.0.0.5:5000"};
    Update("7", R"({"st":"onl","addr":{"10.0.0.5:5000":{}},"func":["quic","win"],"direct":{"1":true}})");
    EXPECT_EQ(TakeReports(), (std::vector<Report>{{"7", 3, true}}));
    Update("7", R"({"st":"off"})");
    std::set<std::string> addrs;
    // True says that the node is known; that it has no addresses left shows in the empty set.
    EXPECT_TRUE(table_.get_addrs("7", 3, addrs));
    EXPECT_TRUE(addrs.empty());
    EXPECT_FALSE(table_.is_direct("7", 3));
    EXPECT_FALSE(table_.has_func("7", "win"));
    EXPECT_FALSE(table_.is_online("7"));
}

TEST_F(NodesTest, TwoAddressesOfOneRecordEachReport) {
    reachable_tcp_ = {"10.0.0.5:5000", "fd00::5:5000"};  // as the probe sees host and port
    Update("7", R"({"st":"onl","addr":{"10.0.0.5:5000":{},"[fd00::5]:5000":{}}})");
    // Both reports are equal, so it does not matter which probe ends first. The probed addresses
    // are compared as a set for the same reason.
    EXPECT_EQ(TakeReports(), (std::vector<Report>{{"7", 1, true}, {"7", 1, true}}));
    std::set<std::string> addrs;
    table_.get_addrs("7", 1, addrs);
    // The table keeps the record's spelling with brackets, while the probe gets the bare host.
    EXPECT_EQ(addrs, (std::set<std::string>{"10.0.0.5:5000", "[fd00::5]:5000"}));
    EXPECT_EQ(std::set<std::string>(tcp_probes_.begin(), tcp_probes_.end()),
              (std::set<std::string>{"10.0.0.5:5000", "fd00::5:5000"}));
}

TEST_F(NodesTest, FailedProbeRemovesTheAddressWithoutReport) {
    reachable_tcp_ = {"10.0.0.5:5000"};
    Update("7", R"({"st":"onl","addr":{"10.0.0.5:5000":{}}})");
    TakeReports();
    reachable_tcp_.clear();
    // The probe ends after the update: the update itself sees the address still verified.
    {
        std::lock_guard<std::mutex> l(lock_);
        held_ = true;
    }
    // Called directly, since Update would wait for the very probe that is being held.
    table_.update("7", ParseJson(R"({"addr":{"10.0.0.5:5000":{}}})"));
    {
        std::lock_guard<std::mutex> l(lock_);
        held_ = false;
    }
    released_.notify_all();
    ASSERT_TRUE(table_.wait_idle(10000));
    EXPECT_TRUE(TakeReports().empty());
    EXPECT_FALSE(table_.is_direct("7", 1));
}

TEST_F(NodesTest, UnknownNodesAndMalformedRecords) {
    // Starts with an entry to show that a lookup of an unknown node leaves the caller's set as it
    // was.
    std::set<std::string> addrs{"kept"};
    EXPECT_FALSE(table_.is_online("9"));
    EXPECT_FALSE(table_.is_direct("9", 3));
    EXPECT_FALSE(table_.get_addrs("9", 3, addrs));
    EXPECT_EQ(addrs, std::set<std::string>{"kept"});
    EXPECT_FALSE(table_.has_func("9", "quic"));
    // Each record has a member of a wrong type and is refused whole: a valid "st":"onl" beside the
    // bad member neither brings the node online nor starts a TCP probe.
    for (const char* record : {R"({"st":5})", R"({"st":"onl","func":"quic"})", R"({"st":"onl","func":[1]})",
                               R"({"st":"onl","direct":[true]})", R"({"st":"onl","quic":{"1":"yes"}})",
                               R"({"st":"onl","addr":["10.0.0.5:5000"]})"}) {
        SCOPED_TRACE(record);
        Update("9", record);
        EXPECT_FALSE(table_.is_online("9"));
        EXPECT_TRUE(tcp_probes_.empty());
    }
}

TEST_F(NodesTest, ClearForgetsEverything) {
    reachable_tcp_ = {"10.0.0.5:5000"};
    Update("7", R"({"st":"onl","addr":{"10.0.0.5:5000":{}}})");
    // Any value but 0 would do, as 0 is what clear() has to leave.
    table_.set_udp(0x0100000a);
    table_.clear();
    EXPECT_EQ(table_.get_local_nid(), "");
    EXPECT_FALSE(table_.is_online("7"));
    EXPECT_FALSE(table_.is_direct("7", 3));
    EXPECT_EQ(table_.get_udp(), 0u);
}

}  // namespace
