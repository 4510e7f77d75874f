#pragma once

// The test hub with the hub's part of a two-node remote-control set-up: a console's node and a
// client's sharing node log in; the console's connect request is acknowledged with a group id;
// Join then announces one channel to both nodes (direct TLS to the sharer's listener, or through
// a relay) and hands it to the group for remote control.
//
//   kstest::ScriptedHub hub(options, {"101", "202", "sharer"});
//   hub.AnnounceSharer(sharerPort);
//   hub.Join(1, "501", sharerPort, &why);   // after the console asked to connect

#include <json/value.h>

#include <initializer_list>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/Eventually.h"
#include "tests/support/TestHub.h"

namespace kstest {

class ScriptedHub {
public:
    static constexpr int kWaitMs = 60000;  // far above what a busy machine stalls the nodes for

    // Who logs in as what: the login key sharerToken is the sharing node, any other the console.
    struct Nodes {
        std::string console = "101";
        std::string sharer = "202";
        std::string sharerToken = "sharer";
    };

    static Json::Value Object(std::initializer_list<std::pair<const char*, Json::Value>> members) {
        Json::Value v(Json::objectValue);
        for (const auto& m : members)
            v[m.first] = m.second;
        return v;
    }

    ScriptedHub(TestHub::Options options, Nodes nodes) : nodes_(std::move(nodes)) {
        hub_.reset(new TestHub(std::move(options)));
        hub_->On("login", [this](const Json::Value& req) {
            const std::string nid =
                req["key"].asString() == nodes_.sharerToken ? nodes_.sharer : nodes_.console;
            return TestHub::Replies{TestHub::ReplyTo(req, Object({{"_e", "ok"}, {"nid", nid}}))};
        });
        hub_->On("uchannel_open", [this](const Json::Value& req) {
            return TestHub::Replies{TestHub::ReplyTo(req, Object({{"_e", "ack"}, {"gid", NextGid()}}))};
        });
        hub_->On("uchannel_gend", [](const Json::Value& req) {
            return TestHub::Replies{TestHub::ReplyTo(req, Object({{"_e", "ok"}}))};
        });
    }

    TestHub& hub() { return *hub_; }
    uint16_t Port() const { return hub_->Port(); }
    const Nodes& nodes() const { return nodes_; }

    // Whether a login as nid succeeded, within timeoutMs.
    bool WaitLogin(const std::string& nid, int timeoutMs) const {
        return hub_->WaitFor(
            [&nid](const TestHub::State& s) {
                for (const TestHub::Connection& c : s.connections)
                    if (c.nid == nid && c.open && !c.ended)
                        return true;
                return false;
            },
            timeoutMs);
    }

    // How many times the node has logged in so far.
    size_t Logins(const std::string& nid) const {
        size_t n = 0;
        for (const TestHub::Connection& c : hub_->Snapshot().connections)
            n += c.nid == nid;
        return n;
    }

    // Whether the n-th connect request (counted from 1) came within timeoutMs.
    bool WaitRequest(size_t n, int timeoutMs) const {
        return hub_->WaitFor([n](const TestHub::State& s) { return s.FramesOf("uchannel_open") >= n; },
                             timeoutMs);
    }

    // The console learns that the sharer is online and reachable directly at its listener.
    void AnnounceSharer(int sharerPort) {
        Json::Value record = Object({{"st", "onl"}});
        record["direct"][nodes_.console] = true;
        record["addr"]["127.0.0.1:" + std::to_string(sharerPort)] = Json::Value(Json::objectValue);
        Json::Value msg = Object({{"_", "hs_info"}});
        msg["info"]["nodes"][nodes_.sharer] = record;
        hub_->SendTo(nodes_.console, msg);
    }

    // Waits for the n-th connect request (counted from 1) and joins the nodes for it: the channel
    // chid over direct TLS to the sharer's listener (or, with a relay address, through that
    // relay), the request's final answer, and chan_use "rc" with nid_to the sharer to both nodes
    // (their answers: Used). The group id, or "" (with the reason in *why) when a step did not
    // come about.
    std::string Join(size_t n, const std::string& chid, int sharerPort, std::string* why,
                     const std::string& relay = std::string()) {
        if (!WaitRequest(n, kWaitMs))
            return Fail(why, "no connect request");
        const Json::Value request = hub_->Snapshot().MessagesOf("uchannel_open")[n - 1];
        const std::string gid = GidOf(n);
        const std::string command = relay.empty() ? "chan_tcp" : "chan_tunnel";
        const std::string& console = nodes_.console;
        const std::string& sharer = nodes_.sharer;
        if (relay.empty()) {
            hub_->SendTo(
                sharer,
                Object({{"_", "chan_accept"}, {"_t", "s-" + chid}, {"chid", chid}, {"peer_nid", console}}));
            if (!WaitFinals("chan_accept", chid, 1))
                return Fail(why, "the sharer did not take the channel");
            Json::Value addr(Json::arrayValue);
            addr.append("127.0.0.1:" + std::to_string(sharerPort));
            hub_->SendTo(console, Object({{"_", "chan_tcp"},
                                          {"_t", "c-" + chid},
                                          {"chid", chid},
                                          {"peer_nid", sharer},
                                          {"addr", addr}}));
        } else {
            for (const std::string& nid : {console, sharer})
                hub_->SendTo(nid, Object({{"_", "chan_tunnel"},
                                          {"_t", "t-" + nid},
                                          {"chid", chid},
                                          {"peer_nid", nid == console ? sharer : console},
                                          {"tid", "9"},
                                          {"addr", relay}}));
        }
        if (!WaitFinals(command, chid, 2))
            return Fail(why, "no channel set-up outcome from both ends");
        for (const Json::Value& m : Finals(command, chid))
            if (m["_e"] != "ok")
                return Fail(why, "channel set-up failed: " + TestHub::Write(m));
        hub_->SendTo(console, TestHub::ReplyTo(request, Object({{"_e", "ok"}, {"gid", gid}})));
        Json::Value params(Json::objectValue);
        params["nid_to"] = sharer;
        for (const std::string& nid : {console, sharer})
            hub_->SendTo(nid, Object({{"_", "chan_use"},
                                      {"_t", "u-" + nid},
                                      {"gid", gid},
                                      {"chid", chid},
                                      {"use", "rc"},
                                      {"params", params}}));
        return gid;
    }
    // The answers of both nodes to chan_use for chid, "code/tag" sorted; fewer when they did not
    // come within kWaitMs.
    std::multiset<std::string> Used(const std::string& chid) {
        WaitFinals("chan_use", chid, 2);
        std::multiset<std::string> out;
        for (const Json::Value& m : Finals("chan_use", chid))
            out.insert(m["_e"].asString() + "/" + m["_t"].asString());
        return out;
    }

    // Final replies (not "ack") of command whose key is value.
    std::vector<Json::Value> Finals(const std::string& command, const std::string& value,
                                    const std::string& key = "chid") {
        std::vector<Json::Value> out;
        for (const Json::Value& m : hub_->Snapshot().MessagesOf(command))
            if (m[key].asString() == value && m["_e"] != "ack" && m.isMember("_e"))
                out.push_back(m);
        return out;
    }
    bool WaitFinals(const std::string& command, const std::string& value, size_t n,
                    const std::string& key = "chid") {
        return Eventually([&] { return Finals(command, value, key).size() >= n; }, kWaitMs);
    }

    static std::string GidOf(size_t n) { return "g" + std::to_string(n); }

private:
    std::string NextGid() { return GidOf(++requests_); }
    static std::string Fail(std::string* why, const std::string& text) {
        if (why)
            *why = text;
        return std::string();
    }

    Nodes nodes_;
    std::unique_ptr<TestHub> hub_;
    size_t requests_ = 0;  // on the hub's thread
};

}  // namespace kstest
