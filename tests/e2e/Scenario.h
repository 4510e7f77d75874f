#pragma once

// The end-to-end scenario: a console node views and controls a sharing node of our own. Two
// Xvfb servers (one each: one shared display would share the clipboard), the test hub playing
// the hub's part of a direct-TLS channel set-up, and the two node programs; all inside the
// test program's private network namespace.

#include <json/value.h>
#include <sys/stat.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tests/support/Eventually.h"
#include "tests/support/Loopback.h"
#include "tests/support/NetNamespace.h"
#include "tests/support/Process.h"
#include "tests/support/ScreenPainter.h"
#include "tests/support/ScreenReader.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestCA.h"
#include "tests/support/TestHub.h"
#include "tests/support/XServer.h"

namespace e2e {

using kstest::TestHub;

constexpr int kWaitMs = 20000;
constexpr const char* kConsoleNid = "101";
constexpr const char* kSharerNid = "202";

inline Json::Value Object(std::initializer_list<std::pair<const char*, Json::Value>> members) {
    Json::Value v(Json::objectValue);
    for (const auto& m : members)
        v[m.first] = m.second;
    return v;
}

// The sharer's monitors: A 800x600 at (0, 0) and B 640x480 at (800, 0) of a 1440x600 screen.
inline std::vector<kstest::ScreenRect> SharerMonitors() {
    return {{0, 0, 800, 600}, {800, 0, 640, 480}};
}

// The test hub with the hub's part of the set-up: logins with tokens "console" (node 101) and
// "sharer" (node 202); a connect request is acknowledged with a group id; Join then announces
// one channel to both nodes over direct TLS and hands it to the group for remote control.
class ScriptedHub {
public:
    explicit ScriptedHub(const kstest::TestCA& ca) {
        TestHub::Options options;
        options.ca = &ca;
        hub_.reset(new TestHub(options));
        hub_->On("login", [](const Json::Value& req) {
            const std::string nid = req["key"].asString() == "console" ? kConsoleNid : kSharerNid;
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

    // The console learns that the sharer is online and reachable directly at its listener.
    void AnnounceSharer(int sharerPort) {
        Json::Value record = Object({{"st", "onl"}});
        record["direct"][kConsoleNid] = true;
        record["addr"]["127.0.0.1:" + std::to_string(sharerPort)] = Json::Value(Json::objectValue);
        Json::Value msg = Object({{"_", "hs_info"}});
        msg["info"]["nodes"][kSharerNid] = record;
        hub_->SendTo(kConsoleNid, msg);
    }

    // Waits for the n-th connect request (counted from 1) and joins the nodes for it: the channel
    // chid over direct TLS to the sharer's listener (or, with a relay address, through that
    // relay), the request's final answer, and chan_use "rc" with nid_to 202 to both nodes (their
    // answers: Used). The group id, or "" (with the reason in *why) when a step did not come
    // about.
    std::string Join(size_t n, const std::string& chid, int sharerPort, std::string* why,
                     const std::string& relay = std::string()) {
        if (!hub_->WaitFor([n](const TestHub::State& s) { return s.FramesOf("uchannel_open") >= n; },
                           kWaitMs))
            return Fail(why, "no connect request");
        const Json::Value request = hub_->Snapshot().MessagesOf("uchannel_open")[n - 1];
        const std::string gid = GidOf(n);
        const std::string command = relay.empty() ? "chan_tcp" : "chan_tunnel";
        if (relay.empty()) {
            hub_->SendTo(
                kSharerNid,
                Object(
                    {{"_", "chan_accept"}, {"_t", "s-" + chid}, {"chid", chid}, {"peer_nid", kConsoleNid}}));
            if (!WaitFinals("chan_accept", chid, 1))
                return Fail(why, "the sharer did not take the channel");
            Json::Value addr(Json::arrayValue);
            addr.append("127.0.0.1:" + std::to_string(sharerPort));
            hub_->SendTo(kConsoleNid, Object({{"_", "chan_tcp"},
                                              {"_t", "c-" + chid},
                                              {"chid", chid},
                                              {"peer_nid", kSharerNid},
                                              {"addr", addr}}));
        } else {
            for (const char* nid : {kConsoleNid, kSharerNid})
                hub_->SendTo(nid,
                             Object({{"_", "chan_tunnel"},
                                     {"_t", std::string("t-") + nid},
                                     {"chid", chid},
                                     {"peer_nid", std::string(nid) == kConsoleNid ? kSharerNid : kConsoleNid},
                                     {"tid", "9"},
                                     {"addr", relay}}));
        }
        if (!WaitFinals(command, chid, 2))
            return Fail(why, "no channel set-up outcome from both ends");
        for (const Json::Value& m : Finals(command, chid))
            if (m["_e"] != "ok")
                return Fail(why, "channel set-up failed: " + TestHub::Write(m));
        hub_->SendTo(kConsoleNid, TestHub::ReplyTo(request, Object({{"_e", "ok"}, {"gid", gid}})));
        Json::Value params(Json::objectValue);
        params["nid_to"] = kSharerNid;
        for (const char* nid : {kConsoleNid, kSharerNid})
            hub_->SendTo(nid, Object({{"_", "chan_use"},
                                      {"_t", std::string("u-") + nid},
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
        return kstest::Eventually([&] { return Finals(command, value, key).size() >= n; }, kWaitMs);
    }

    static std::string GidOf(size_t n) { return "g" + std::to_string(n); }

private:
    std::string NextGid() { return GidOf(++requests_); }
    static std::string Fail(std::string* why, const std::string& text) {
        if (why)
            *why = text;
        return std::string();
    }

    std::unique_ptr<TestHub> hub_;
    size_t requests_ = 0;  // on the hub's thread
};

// One node program, on its display, with a data root of its own.
inline std::unique_ptr<kstest::Process> StartNode(const std::string& program, const kstest::XServer& x,
                                                  const std::string& dataRoot, uint16_t hubPort, int p2pPort,
                                                  const std::string& token,
                                                  const std::vector<std::string>& environment = {}) {
    mkdir(dataRoot.c_str(), 0700);
    std::vector<std::string> argv = x.Client(environment);
    argv.insert(argv.end(), {program, dataRoot, std::to_string(hubPort), std::to_string(p2pPort), token});
    return std::unique_ptr<kstest::Process>(new kstest::Process(argv));
}

}  // namespace e2e
