#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "desktop/Input.h"
#include "desktop/RemoteDesktopPortal.h"
#include "desktop/ScreenCapture.h"
#include "desktop/ScreenCaptureManager.h"
#include "tests/desktop/PortalHarness.h"
#include "tests/desktop/Servers.h"
#include "tests/support/LogCapture.h"
#include "tests/support/Setting.h"

using portaltest::Case;
using portaltest::Child;
using portaltest::Count;
using portaltest::InChild;
using portaltest::Methods;
using portaltest::RunScenario;
namespace sc = TQ::Screen_Capture;

namespace {

constexpr unsigned kAll = RemoteDesktopPortal::kScreenCast | RemoteDesktopPortal::kClipboard;
const char* const kOneStream = R"({"streams": [[44, 0, 0, 1440, 600]]})";

RemoteDesktopPortal& Portal() {
    return RemoteDesktopPortal::Instance();
}

// An X server of the child's own, named by DISPLAY for as long as it lives.
struct ChildDisplay {
    desktoptest::XServer x;
    desktoptest::ScopedEnv env;
    ChildDisplay() {
        if (x.ok())
            env.Set("DISPLAY", x.name());
    }
};

// A capture of every monitor of the child's display, counting its failures.
std::shared_ptr<sc::IScreenCaptureManager> CountingCapture(std::atomic<int>& failures) {
    auto config = sc::CreateScreenCaptureConfiguration([] { return sc::GetMonitors(true); }, nullptr);
    config = config->onNewFrame([](const sc::Image&, const sc::Monitor&, bool) {});
    config = config->onCaptureFail([&failures](const sc::Monitor&, long) { ++failures; });
    return config->startCapturing();
}

std::string SenderForm(const std::string& unique) {
    std::string s = unique.substr(1);
    std::replace(s.begin(), s.end(), '.', '_');
    return s;
}

// The portal's own (shared) connection's unique name.
std::string OwnUniqueName() {
    GDBusConnection* shared = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    std::string name = shared ? g_dbus_connection_get_unique_name(shared) : "";
    if (shared)
        g_object_unref(shared);
    return name;
}

std::string Take(char* s) {
    std::string r = s ? s : "(null)";
    g_free(s);
    return r;
}

const Json::Value* Last(const Json::Value& calls, const std::string& method) {
    const Json::Value* found = nullptr;
    for (const Json::Value& c : calls)
        if (c["method"].asString() == method)
            found = &c;
    return found;
}

TEST(PortalSession, TokensAndPathsComeFromSeparateCounters) {
    if (InChild()) {
        GDBusConnection* c = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        ASSERT_NE(c, nullptr);
        const std::string unique = g_dbus_connection_get_unique_name(c);
        ASSERT_EQ(unique.compare(0, 3, ":1."), 0) << unique;
        const std::string sender = SenderForm(unique);
        EXPECT_EQ(Take(PortalSenderName(c)), sender);

        char *path = nullptr, *token = nullptr;
        PortalRequestPath(c, &path, &token);
        EXPECT_EQ(Take(path), "/org/freedesktop/portal/desktop/request/" + sender + "/ks1");
        EXPECT_EQ(Take(token), "ks1");
        PortalRequestPath(c, nullptr, &token);  // the number is taken without a path
        EXPECT_EQ(Take(token), "ks2");
        PortalSessionPath(c, &path, &token);
        EXPECT_EQ(Take(path), "/org/freedesktop/portal/desktop/session/" + sender + "/ks1");
        EXPECT_EQ(Take(token), "ks1");
        PortalRequestPath(c, &path, nullptr);
        EXPECT_EQ(Take(path), "/org/freedesktop/portal/desktop/request/" + sender + "/ks3");
        g_object_unref(c);

        Portal().Init(RemoteDesktopPortal::kClipboard);
        Child::Settle();
        return;
    }
    const portaltest::Outcome o = RunScenario("{}");
    ASSERT_EQ(o.status, 0) << o.output;
    const Json::Value* create = Last(o.calls, "CreateSession");
    ASSERT_NE(create, nullptr);
    EXPECT_EQ((*create)["args"][0]["handle_token"].asString(), "ks4");
    EXPECT_EQ((*create)["args"][0]["session_handle_token"].asString(), "ks2");
    // Later steps use the handle the portal returned.
    const Json::Value* clipboard = Last(o.calls, "RequestClipboard");
    ASSERT_NE(clipboard, nullptr);
    EXPECT_EQ((*clipboard)["args"][0].asString(), "/org/freedesktop/portal/desktop/session/" +
                                                      SenderForm((*create)["sender"].asString()) + "/ks2");
}

struct ChainCase {
    unsigned mask;
    int version;
    std::vector<std::string> methods;
    bool notifies;
};

const ChainCase kChains[] = {
    {RemoteDesktopPortal::kClipboard, 1, {"CreateSession", "Session.Close"}, false},
    {RemoteDesktopPortal::kClipboard,
     2,
     {"CreateSession", "RequestClipboard", "Start", "Session.Close"},
     false},
    {kAll,
     2,
     {"CreateSession", "SelectDevices", "SelectSources", "RequestClipboard", "Start", "OpenPipeWireRemote",
      "NotifyKeyboardKeycode", "Session.Close"},
     true},
    {kAll,
     1,
     {"CreateSession", "SelectDevices", "SelectSources", "Start", "OpenPipeWireRemote",
      "NotifyKeyboardKeycode", "Session.Close"},
     true},
    {RemoteDesktopPortal::kScreenCast,
     2,
     {"CreateSession", "SelectDevices", "SelectSources", "Start", "OpenPipeWireRemote",
      "NotifyKeyboardKeycode", "Session.Close"},
     true},
};

TEST(PortalSession, ChainFollowsMaskAndVersion) {
    if (InChild()) {
        Child child;
        const ChainCase& c = kChains[Case()];
        Portal().Init(c.mask);
        Child::Settle();
        EXPECT_EQ(Portal().NotifyKeyboardKeycode(30, 1), c.notifies);
        if (c.notifies) {
            EXPECT_TRUE(child.WaitForCalls("Notify", 1));
        }
        Child::Settle();
        // A second Init, with any mask, changes nothing.
        const size_t before = child.Calls().size();
        Portal().Init(kAll);
        Child::Settle();
        EXPECT_EQ(child.Calls().size(), before);
        return;
    }
    for (size_t i = 0; i < sizeof(kChains) / sizeof(kChains[0]); ++i) {
        const ChainCase& c = kChains[i];
        SCOPED_TRACE("mask " + std::to_string(c.mask) + " version " + std::to_string(c.version));
        const portaltest::Outcome o = RunScenario(
            R"({"streams": [[44, 0, 0, 1440, 600]], "rd_version": )" + std::to_string(c.version) + "}",
            static_cast<int>(i));
        ASSERT_EQ(o.status, 0) << o.output;
        EXPECT_EQ(Methods(o.calls), c.methods) << o.output;
        EXPECT_EQ(Count(o.output, "Clipboard integration is not supported\n"),
                  (c.mask & RemoteDesktopPortal::kScreenCast) && c.version == 1 ? 1 : 0);
        const Json::Value* create = Last(o.calls, "CreateSession");
        ASSERT_NE(create, nullptr);
        const std::string session =
            "/org/freedesktop/portal/desktop/session/" + SenderForm((*create)["sender"].asString()) + "/ks1";
        EXPECT_EQ(Count(o.output, "Close session " + session + "\n"), 1) << o.output;
        if (const Json::Value* start = Last(o.calls, "Start")) {
            EXPECT_EQ((*start)["args"][0].asString(), session);
            EXPECT_EQ((*start)["args"][1].asString(), "");
            EXPECT_EQ(Count(o.output, "RemoteDesktop interface version " + std::to_string(c.version) + "\n"),
                      1);
        }
        if (const Json::Value* devices = Last(o.calls, "SelectDevices")) {
            EXPECT_EQ((*devices)["args"][0].asString(), session);
            EXPECT_EQ((*devices)["args"][1]["types"].asUInt(), 7u);
            EXPECT_TRUE((*devices)["args"][1]["handle_token"].isString());
        }
        if (const Json::Value* sources = Last(o.calls, "SelectSources")) {
            const Json::Value& options = (*sources)["args"][1];
            EXPECT_EQ(options["types"].asUInt(), 1u);
            EXPECT_EQ(options["multiple"].asBool(), true);
            EXPECT_EQ(options["cursor_mode"].asUInt(), 1u);
            EXPECT_EQ(Count(o.output, "Screencast interface version 4\n"), 1);
        }
        // The restore token is kept to itself.
        EXPECT_EQ(o.output.find("standin-restore-token"), std::string::npos);
    }
}

struct StopCase {
    const char* step;
    std::string script;
    std::string text;  // printed once
    std::string last;  // the last step the portal asked for
    bool notifies;
};

std::vector<StopCase> StopCases() {
    struct Step {
        const char* name;
        const char* denial;
        const char* failure;
    } steps[] = {
        {"CreateSession", "Remote desktop session denied or cancelled\n",
         "Failed to create remote desktop session: "},
        {"SelectDevices", "Select devices denied or cancelled by user\n",
         "Failed to select remote desktop devices: "},
        {"SelectSources", "Select sources denied or cancelled by user\n", "Failed to select sources: "},
        {"Start", "Start remote desktop session denied or cancelled by user\n",
         "Failed to start remote desktop session: "},
    };
    std::vector<StopCase> cases;
    for (const Step& s : steps) {
        for (int code : {1, 2})
            cases.push_back(
                {s.name,
                 std::string(R"({"steps": {")") + s.name + R"(": {"code": )" + std::to_string(code) + "}}}",
                 s.denial, s.name, false});
        cases.push_back({s.name,
                         std::string(R"({"steps": {")") + s.name + R"(": {"error": "refused here"}}})",
                         s.failure, s.name, false});
    }
    // A refused clipboard does not stop the session.
    cases.push_back({"RequestClipboard", R"({"steps": {"RequestClipboard": {"error": "refused here"}}})",
                     "Failed to request clipboard: ", "OpenPipeWireRemote", true});
    return cases;
}

TEST(PortalSession, DenialsAndErrorsStopTheChain) {
    const std::vector<StopCase> cases = StopCases();
    if (InChild()) {
        Portal().Init(kAll);
        Child::Settle();
        EXPECT_EQ(Portal().NotifyKeyboardKeycode(30, 1), cases[Case()].notifies);
        EXPECT_EQ(Portal().NotifyPointerButton(272, 1), cases[Case()].notifies);
        return;
    }
    for (size_t i = 0; i < cases.size(); ++i) {
        const StopCase& c = cases[i];
        SCOPED_TRACE(c.script);
        const portaltest::Outcome o = RunScenario(c.script, static_cast<int>(i));
        ASSERT_EQ(o.status, 0) << o.output;
        EXPECT_EQ(Count(o.output, c.text), 1) << o.output;
        if (c.text.back() == ' ') {  // a call's failure names the portal's message
            EXPECT_EQ(
                Count(o.output, c.text + "GDBus.Error:org.freedesktop.DBus.Error.Failed: refused here\n"), 1);
        }
        std::vector<std::string> methods = Methods(o.calls);
        methods.erase(std::remove_if(methods.begin(), methods.end(),
                                     [](const std::string& m) {
                                         return m == "Session.Close" || m.compare(0, 6, "Notify") == 0;
                                     }),
                      methods.end());
        ASSERT_FALSE(methods.empty());
        EXPECT_EQ(methods.back(), c.last);
        // Only a session the portal created is closed at exit.
        const bool created = !(std::string(c.step) == "CreateSession");
        EXPECT_EQ(Count(o.output, "Close session "), created ? 1 : 0) << o.output;
    }
}

// Pipes open in this process.
std::set<std::string> OpenPipes() {
    std::set<std::string> pipes;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (dirent* e = readdir(d)) {
            char target[256] = {};
            const std::string link = std::string("/proc/self/fd/") + e->d_name;
            if (readlink(link.c_str(), target, sizeof(target) - 1) > 0 &&
                std::string(target).rfind("pipe:", 0) == 0)
                pipes.insert(std::string(e->d_name) + " " + target);
        }
        closedir(d);
    }
    return pipes;
}

TEST(PortalSession, CloseSessionEndsItAtThePortal) {
    if (InChild()) {
        Child child;
        const std::set<std::string> before = OpenPipes();
        Portal().Init(kAll);
        Child::Settle();
        ASSERT_EQ(child.CallsOf("OpenPipeWireRemote").size(), 1u);
        EXPECT_EQ(OpenPipes().size(), before.size() + 1);  // the PipeWire descriptor is kept
        // Events still on their way when the session closes never reach the portal after its
        // Close: the first is in flight, the rest queued.
        for (int x = 10; x < 110; ++x)
            EXPECT_TRUE(Portal().NotifyPointerMotionAbsolute(x, 10));

        Portal().CloseSession();
        Child::Settle();
        EXPECT_EQ(OpenPipes(), before);
        EXPECT_EQ(child.CallsOf("Close").size(), 1u);
        for (bool sent : {Portal().NotifyKeyboardKeycode(30, 1), Portal().NotifyPointerButton(272, 1),
                          Portal().NotifyPointerAxis(0, 1), Portal().NotifyPointerMotionAbsolute(10, 10)})
            EXPECT_FALSE(sent);
        EXPECT_FALSE(Portal().SetSelection("UTF8_STRING", {'a'}));
        return;
    }
    const portaltest::Outcome o = RunScenario(kOneStream);
    ASSERT_EQ(o.status, 0) << o.output;
    EXPECT_EQ(Count(o.output, "Close session "), 1) << o.output;  // not again at exit
    EXPECT_EQ(Methods(o.calls).back(), "Session.Close");
}

TEST(PortalSession, RequestPendingAtExitIsClosed) {
    if (InChild()) {
        Child child;
        Portal().Init(kAll);
        ASSERT_TRUE(Child::Pump([&] { return child.CallsOf("Start").size() == 1; }));
        Child::Settle();
        EXPECT_FALSE(Portal().NotifyKeyboardKeycode(30, 1));
        return;  // the process ends with the Start request still open
    }
    const portaltest::Outcome o = RunScenario(R"({"steps": {"Start": {"hold": true}}})");
    ASSERT_EQ(o.status, 0) << o.output;
    EXPECT_EQ(Count(o.output, "[portals] Request cancelled\n"), 1) << o.output;
    const Json::Value* start = Last(o.calls, "Start");
    ASSERT_NE(start, nullptr);
    const std::string request = "/org/freedesktop/portal/desktop/request/" +
                                SenderForm((*start)["sender"].asString()) + "/" +
                                (*start)["args"][2]["handle_token"].asString();
    std::vector<std::string> closed;
    for (const Json::Value& c : o.calls)
        if (c["method"].asString() == "Close")
            closed.push_back(c["iface"].asString() + " " + c["path"].asString());
    EXPECT_EQ(closed,
              (std::vector<std::string>{"Session " + (*start)["args"][0].asString(), "Request " + request}));
}

TEST(PortalSession, ForgedResponsesAreIgnored) {
    if (InChild()) {
        Child child;
        Portal().Init(kAll);
        ASSERT_TRUE(Child::Pump([&] { return child.CallsOf("CreateSession").size() == 1; }));
        const std::string token = child.CallsOf("CreateSession")[0]["args"][0]["handle_token"].asString();
        const std::string own = OwnUniqueName();
        const std::string request =
            "/org/freedesktop/portal/desktop/request/" + SenderForm(own) + "/" + token;

        // Another peer answers the request in the portal's place: success with its own session,
        // then a denial.
        GDBusConnection* forger = portaltest::PrivateConnection();
        ASSERT_NE(forger, nullptr);
        GVariantBuilder results;
        g_variant_builder_init(&results, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&results, "{sv}", "session_handle",
                              g_variant_new_string("/org/freedesktop/portal/desktop/session/forged/ks1"));
        EXPECT_TRUE(g_dbus_connection_emit_signal(forger, own.c_str(), request.c_str(),
                                                  "org.freedesktop.portal.Request", "Response",
                                                  g_variant_new("(ua{sv})", 0u, &results), nullptr));
        EXPECT_TRUE(g_dbus_connection_emit_signal(
            forger, own.c_str(), request.c_str(), "org.freedesktop.portal.Request", "Response",
            g_variant_new("(u@a{sv})", 2u, g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
            nullptr));
        // The bus passes the forger's signals on before it passes on its next call.
        GVariant* ping = portaltest::Control(forger, "Ping");
        if (ping)
            g_variant_unref(ping);
        g_object_unref(forger);
        Child::Settle();
        EXPECT_TRUE(child.CallsOf("SelectDevices").empty());

        child.Send("Release", g_variant_new("(s)", "CreateSession"));
        Child::Settle();
        const std::vector<Json::Value> devices = child.CallsOf("SelectDevices");
        ASSERT_EQ(devices.size(), 1u);
        EXPECT_EQ(devices[0]["args"][0].asString(),
                  "/org/freedesktop/portal/desktop/session/" + SenderForm(own) + "/ks1");
        EXPECT_TRUE(Portal().NotifyKeyboardKeycode(30, 1));
        return;
    }
    const portaltest::Outcome o = RunScenario(R"({"steps": {"CreateSession": {"hold": true}}})");
    ASSERT_EQ(o.status, 0) << o.output;
    EXPECT_EQ(Count(o.output, "denied"), 0) << o.output;
}

// Records the portal cannot find a node for.
struct NoFrames : RemoteDesktopPortal::ScreenCastDelegate {
    void OnFrame(const unsigned char*, uint32_t, int32_t, int32_t, int32_t, uint32_t) override {}
};

TEST(PortalSession, NotificationsCarryTheirArguments) {
    if (InChild()) {
        NoFrames delegate;
        // Known to the capture only: its node id never arrives.
        Portal().AddScreenCastDelegate(2240, 0, 640, 480, &delegate);
        EXPECT_FALSE(Portal().NotifyKeyboardKeycode(30, 1));  // no session yet
        EXPECT_FALSE(Portal().NotifyPointerButton(272, 1));
        EXPECT_FALSE(Portal().NotifyPointerAxis(0, 1));
        EXPECT_FALSE(Portal().NotifyPointerMotionAbsolute(10, 10));
        Portal().Init(kAll);
        Child::Settle();

        EXPECT_TRUE(Portal().NotifyKeyboardKeycode(30, 0x101));
        EXPECT_TRUE(Portal().NotifyPointerButton(273, 0));
        EXPECT_TRUE(Portal().NotifyPointerAxis(3, -2));
        const struct {
            int x, y;
            bool sent;
        } points[] = {
            {10, 20, true},    {1439, 599, true}, {1440, 10, true},  // the second stream's left edge
            {2239, 599, true}, {2240, 10, false},                    // a stream without node id
            {10, 600, false},  {3000, 10, false}, {-1, 0, false},
        };
        for (const auto& p : points)
            EXPECT_EQ(Portal().NotifyPointerMotionAbsolute(p.x, p.y), p.sent) << p.x << "," << p.y;
        Child child;
        EXPECT_TRUE(child.WaitForCalls("Notify", 8));
        Child::Settle();
        Portal().RemoveScreenCastDelegate(&delegate);
        return;
    }
    const portaltest::Outcome o =
        RunScenario(R"({"streams": [[44, 0, 0, 1440, 600], [45, 1440, 0, 800, 600]]})");
    ASSERT_EQ(o.status, 0) << o.output;
    const Json::Value* start = Last(o.calls, "Start");
    ASSERT_NE(start, nullptr);
    const std::string session = (*start)["args"][0].asString();
    Json::StreamWriterBuilder compact;
    compact["indentation"] = "";
    std::vector<std::string> sent;
    for (const Json::Value& c : o.calls)
        if (c["method"].asString().compare(0, 6, "Notify") == 0) {
            EXPECT_EQ(c["args"][0].asString(), session);
            EXPECT_EQ(c["args"][1], Json::Value(Json::objectValue));
            Json::Value rest(Json::arrayValue);
            for (Json::ArrayIndex i = 2; i < c["args"].size(); ++i)
                rest.append(c["args"][i]);
            sent.push_back(c["method"].asString() + Json::writeString(compact, rest));
        }
    EXPECT_EQ(sent, (std::vector<std::string>{
                        "NotifyKeyboardKeycode[30,1]",
                        "NotifyPointerButton[273,0]",
                        "NotifyPointerAxisDiscrete[0,-2]",  // wheel steps: vertical, then horizontal
                        "NotifyPointerAxisDiscrete[1,3]",
                        "NotifyPointerMotionAbsolute[44,10.0,20.0]",
                        "NotifyPointerMotionAbsolute[44,1439.0,599.0]",
                        "NotifyPointerMotionAbsolute[45,0.0,10.0]",
                        "NotifyPointerMotionAbsolute[45,799.0,599.0]",
                    }));
}

TEST(PortalSession, NotificationsFromFourThreadsDuringReload) {
    if (InChild()) {
        Child child;
        Portal().Init(kAll);
        Child::Settle();
        ASSERT_TRUE(Portal().NotifyKeyboardKeycode(30, 1));
        std::atomic<bool> stop{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&stop, t] {
                while (!stop) {
                    switch (t) {
                        case 0:
                            Portal().NotifyKeyboardKeycode(30, 1);
                            break;
                        case 1:
                            Portal().NotifyPointerButton(272, 0);
                            break;
                        case 2:
                            Portal().NotifyPointerAxis(0, 1);
                            break;
                        default:
                            Portal().NotifyPointerMotionAbsolute(5, 5);
                            break;
                    }
                    std::this_thread::yield();
                }
            });
        Portal().ReloadSession();
        const bool restarted = Child::Pump([&] { return child.CallsOf("Start").size() == 2; });
        Child::Settle();
        stop = true;
        for (std::thread& t : threads)
            t.join();
        ASSERT_TRUE(restarted);
        EXPECT_TRUE(Portal().NotifyKeyboardKeycode(30, 0));
        return;
    }
    const portaltest::Outcome o = RunScenario(kOneStream);
    ASSERT_EQ(o.status, 0) << o.output;
    std::vector<std::string> sessions, closed;
    for (const Json::Value& c : o.calls) {
        if (c["method"].asString() == "CreateSession")
            sessions.push_back(c["args"][0]["session_handle_token"].asString());
        if (c["iface"].asString() == "Session")
            closed.push_back(c["path"].asString());
    }
    EXPECT_EQ(sessions, (std::vector<std::string>{"ks1", "ks2"}));
    ASSERT_EQ(closed.size(), 2u);  // the reload's, then the one at exit
    EXPECT_EQ(closed[0].substr(closed[0].rfind('/')), "/ks1");
    EXPECT_EQ(closed[1].substr(closed[1].rfind('/')), "/ks2");
}

TEST(PortalSession, OnlyAWaylandSessionWithPipeWireIsOne) {
    const struct {
        const char* type;
        const char* display;
        bool portal;
    } cases[] = {
        {"x11", "wayland-0", false},    {"wayland", nullptr, false},       {nullptr, "wayland-0", false},
        {"wayland", "wayland-0", true}, {"wayland-ks", "wayland-0", true},
    };
    if (InChild()) {
        Child child;
        const auto& c = cases[Case()];
        desktoptest::ScopedEnv env;
        for (const auto& [name, value] :
             {std::pair{"XDG_SESSION_TYPE", c.type}, std::pair{"WAYLAND_DISPLAY", c.display}})
            value ? env.Set(name, value) : env.Unset(name);
        EXPECT_EQ(IsPortalSession(), c.portal);
        // Decided once for the process.
        env.Set("XDG_SESSION_TYPE", c.portal ? "x11" : "wayland");
        env.Set("WAYLAND_DISPLAY", "wayland-0");
        EXPECT_EQ(IsPortalSession(), c.portal);
        Portal().Init(RemoteDesktopPortal::kClipboard);
        Child::Settle();
        EXPECT_EQ(child.CallsOf("CreateSession").size(), c.portal ? 1u : 0u);
        return;
    }
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
        const portaltest::Outcome o = RunScenario("{}", static_cast<int>(i));
        EXPECT_EQ(o.status, 0) << o.output;
    }
}

TEST(PortalSession, WithoutASessionBusNothingIsSent) {
    if (InChild()) {
        desktoptest::ScopedEnv env;
        env.Set("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/ks-portal-bus");
        Portal().Init(kAll);
        EXPECT_FALSE(Portal().NotifyKeyboardKeycode(30, 1));
        EXPECT_FALSE(Portal().SetSelection("UTF8_STRING", {'a'}));
        return;
    }
    const portaltest::Outcome o = RunScenario("{}");
    ASSERT_EQ(o.status, 0) << o.output;
    EXPECT_EQ(Count(o.output, "Failed to retrieve D-Bus connection: "), 1) << o.output;
    EXPECT_TRUE(o.calls.empty());
}

// Injection of the sharing side through a started session.
TEST(PortalInjection, EventsGoToTheStartedSession) {
    if (InChild()) {
        desktoptest::ScopedEnv env;
        env.Unset("DISPLAY");  // nothing else could take the events
        Portal().Init(kAll);
        Child::Settle();
        InjectKeyEvent({1, 0x04});
        InjectKeyEvent({0, 0x04});
        InjectButtonEvent({1, 0});
        InjectScrollEvent({2, 3});
        InjectAbsoluteMotion({10, 20});
        Child child;
        EXPECT_TRUE(child.WaitForCalls("Notify", 6));
        Child::Settle();
        return;
    }
    const portaltest::Outcome o = RunScenario(kOneStream);
    ASSERT_EQ(o.status, 0) << o.output;
    Json::StreamWriterBuilder compact;
    compact["indentation"] = "";
    std::vector<std::string> sent;
    for (const Json::Value& c : o.calls)
        if (c["method"].asString().compare(0, 6, "Notify") == 0) {
            Json::Value rest(Json::arrayValue);
            for (Json::ArrayIndex i = 2; i < c["args"].size(); ++i)
                rest.append(c["args"][i]);
            sent.push_back(c["method"].asString() + Json::writeString(compact, rest));
        }
    EXPECT_EQ(sent, (std::vector<std::string>{
                        "NotifyKeyboardKeycode[30,1]",
                        "NotifyKeyboardKeycode[30,0]",
                        "NotifyPointerButton[272,1]",
                        "NotifyPointerAxisDiscrete[0,-3]",
                        "NotifyPointerAxisDiscrete[1,2]",
                        "NotifyPointerMotionAbsolute[44,10.0,20.0]",
                    }));
}

TEST(PortalInjection, RefusedEventsGoToXTest) {
    if (InChild()) {
        Child child;
        ChildDisplay display;
        ASSERT_TRUE(display.x.ok());
        ASSERT_NE(display.x.FocusedWindow(KeyPressMask | KeyReleaseMask), 0ul);
        XEvent e;

        // A session for the clipboard only: the portal would drop input, so the event goes to X.
        Portal().Init(RemoteDesktopPortal::kClipboard);
        Child::Settle();
        ASSERT_EQ(child.CallsOf("Start").size(), 1u);
        InjectKeyEvent({1, 0x04});
        ASSERT_TRUE(display.x.NextEvent(e));
        EXPECT_EQ(e.type, KeyPress);
        EXPECT_EQ(e.xkey.keycode, 38u);
        InjectKeyEvent({0, 0x04});
        Child::Settle();
        EXPECT_TRUE(child.CallsOf("NotifyKeyboardKeycode").empty());
        return;
    }
    const portaltest::Outcome o = RunScenario("{}");
    EXPECT_EQ(o.status, 0) << o.output;
}

// The delays logged before each new try, in order.
std::vector<int> RetryDelaysMs(const std::string& output) {
    std::vector<int> delays;
    const std::regex line(R"(Asking the portal again for a session in (\d+) ms)");
    for (std::sregex_iterator it(output.begin(), output.end(), line), end; it != end; ++it)
        delays.push_back(std::stoi((*it)[1]));
    return delays;
}

}  // namespace

// However many tries a portal that keeps failing takes, the delay before the next one doubles
// from the first and stays at the cap.
TEST(PortalSession, RetryDelaysDoubleUpToTheCap) {
    using std::chrono::milliseconds;
    static const struct {
        unsigned retry;
        milliseconds delay;
    } kDelays[] = {
        {0, milliseconds(1000)},   {1, milliseconds(2000)},   {2, milliseconds(4000)},
        {3, milliseconds(8000)},   {4, milliseconds(16000)},  {5, milliseconds(30000)},
        {6, milliseconds(30000)},  {40, milliseconds(30000)}, {UINT_MAX, milliseconds(30000)},
    };
    EXPECT_EQ(RemoteDesktopPortal::kFirstRetryDelay, std::chrono::seconds(1));
    EXPECT_EQ(RemoteDesktopPortal::kRetryDelayCap, std::chrono::seconds(30));
    for (const auto& d : kDelays)
        EXPECT_EQ(RemoteDesktopPortal::RetryDelay(d.retry).count(), d.delay.count()) << "retry " << d.retry;
}

// A screen cast that a capture wants is asked for again for as long as the portal fails it,
// past the few quick tries of old, the delay doubling each time; between the tries it is on its
// way, not failed. A capture that registers only after the first chain failed has it asked
// again too. A session that started sets the delays back: a failure after it is asked again
// after the first delay, once what is left of the failed session has been closed.
TEST(PortalSession, FailingScreenCastIsAskedAgainWithDoublingDelaysUntilItStarts) {
    if (InChild()) {
        Child child;
        NoFrames capture;
        Portal().Init(RemoteDesktopPortal::kScreenCast);
        // No capture wants it yet: the failure stands.
        ASSERT_TRUE(Child::Pump([&] { return Portal().ScreenCastFailed(); }, 20000));
        Portal().AddScreenCastDelegate(0, 0, 1440, 600, &capture);
        EXPECT_FALSE(Portal().ScreenCastFailed());
        bool failedMeanwhile = false;
        EXPECT_TRUE(Child::Pump(
            [&] {
                failedMeanwhile = failedMeanwhile || Portal().ScreenCastFailed();
                return child.CallsOf("OpenPipeWireRemote").size() == 2;
            },
            120000));
        EXPECT_FALSE(failedMeanwhile);
        Child::Settle();
        EXPECT_FALSE(Portal().ScreenCastFailed());
        Portal().RemoveScreenCastDelegate(&capture);
        return;
    }
    const portaltest::Outcome o = RunScenario(
        R"({"streams": [[44, 0, 0, 1440, 600]], "steps": {"CreateSession": {"error": "not yet", "error_times": 4},)"
        R"( "OpenPipeWireRemote": {"error": "lost", "error_times": 1}}})");
    ASSERT_EQ(o.status, 0) << o.output;
    EXPECT_EQ(RetryDelaysMs(o.output), (std::vector<int>{1000, 2000, 4000, 8000, 1000})) << o.output;
    EXPECT_EQ(Count(o.output, "Asking the portal again for a session, try "), 5) << o.output;
    EXPECT_EQ(Count(o.output, "Failed to create remote desktop session: "), 4);
    // The started session whose PipeWire remote failed is closed before the next is asked for.
    std::vector<std::string> methods = Methods(o.calls);
    const auto firstRemote = std::find(methods.begin(), methods.end(), "OpenPipeWireRemote");
    ASSERT_NE(firstRemote, methods.end());
    EXPECT_EQ(std::vector<std::string>(firstRemote, methods.end()),
              (std::vector<std::string>{"OpenPipeWireRemote", "Session.Close", "CreateSession", "SelectDevices",
                                        "SelectSources", "Start", "OpenPipeWireRemote", "Session.Close"}));
    EXPECT_EQ(std::count(methods.begin(), methods.end(), "CreateSession"), 6);
}

// A reload that the portal answers with errors is asked again for as long as a capture wants
// the screen cast, past the three quick tries of old, and the screen cast is not failed
// meanwhile. Once no capture wants it, the retry that was waiting asks nothing and the screen
// cast fails; a capture that registers again schedules the next try.
TEST(PortalSession, ReloadAnsweredWithErrorsIsAskedAgainWhileACaptureWantsIt) {
    if (InChild()) {
        Child child;
        kstest::LogCapture log;
        NoFrames capture;
        Portal().AddScreenCastDelegate(0, 0, 1440, 600, &capture);
        Portal().Init(RemoteDesktopPortal::kScreenCast);
        ASSERT_TRUE(Child::Pump([&] { return child.CallsOf("OpenPipeWireRemote").size() == 1; }, 20000));
        Portal().ReloadSession();
        bool failedMeanwhile = false;
        ASSERT_TRUE(Child::Pump(
            [&] {
                failedMeanwhile = failedMeanwhile || Portal().ScreenCastFailed();
                return log.Contains("Asking the portal again for a session in 8000 ms");
            },
            60000));
        EXPECT_FALSE(failedMeanwhile);
        EXPECT_EQ(child.CallsOf("CreateSession").size(), 5u);  // the first, the reload, three more

        Portal().RemoveScreenCastDelegate(&capture);
        EXPECT_FALSE(Portal().ScreenCastFailed());  // until the retry is due
        EXPECT_TRUE(Child::Pump([&] { return Portal().ScreenCastFailed(); }, 60000));
        Child::Settle();
        EXPECT_EQ(child.CallsOf("CreateSession").size(), 5u);

        Portal().AddScreenCastDelegate(0, 0, 1440, 600, &capture);
        EXPECT_FALSE(Portal().ScreenCastFailed());
        EXPECT_TRUE(log.Contains("Asking the portal again for a session in 16000 ms"));
        Portal().RemoveScreenCastDelegate(&capture);
        return;  // the process ends with that retry waiting: it goes with the session
    }
    const portaltest::Outcome o = RunScenario(
        R"({"streams": [[44, 0, 0, 1440, 600]], "steps": {"CreateSession": {"error": "gone", "error_after": 1}}})");
    EXPECT_EQ(o.status, 0) << o.output;
    EXPECT_EQ(RetryDelaysMs(o.output), (std::vector<int>{1000, 2000, 4000, 8000, 16000})) << o.output;
    EXPECT_EQ(Count(o.output, "No capture wants the screen cast"), 1) << o.output;
    EXPECT_EQ(Count(o.output, "Failed to create remote desktop session: "), 4) << o.output;
}

// The user's refusal stands while the capture goes on wanting the screen cast: the capture fails
// and restarts again and again, registering its delegate each time, and the portal is not asked
// again until a new start of the capture.
TEST(PortalSession, RefusalIsNotAskedAgainWhileTheCaptureRestarts) {
    if (InChild()) {
        Child child;
        ChildDisplay display;
        ASSERT_TRUE(display.x.ok());
        kstest::LogCapture log;
        std::atomic<int> failures{0};
        auto start = [&failures] { return CountingCapture(failures); };
        {
            auto refused = start();
            ASSERT_TRUE(Child::Pump([&] { return Portal().ScreenCastFailed(); }, 60000));
            const size_t restarts = log.Count("ends on an expected error");
            ASSERT_TRUE(Child::Pump([&] { return log.Count("ends on an expected error") >= restarts + 4; }, 120000));
            Child::Settle();
            EXPECT_EQ(child.CallsOf("CreateSession").size(), 1u);
            EXPECT_FALSE(log.Contains("Asking the portal again for a session"));
            EXPECT_TRUE(Portal().ScreenCastFailed());
            EXPECT_GT(failures, 0);
        }
        auto capture = start();
        EXPECT_TRUE(Child::Pump([&] { return child.CallsOf("OpenPipeWireRemote").size() == 1; }, 60000));
        EXPECT_FALSE(Portal().ScreenCastFailed());
        EXPECT_EQ(child.CallsOf("CreateSession").size(), 2u);
        return;
    }
    const portaltest::Outcome o =
        RunScenario(R"({"streams": [[44, 0, 0, 1440, 600]], "steps": {"Start": {"code": 1, "code_times": 1}}})");
    EXPECT_EQ(o.status, 0) << o.output.substr(0, 20000);
}

// Without a capture that wants the screen cast, a session denied by the user, refused by the
// back end or answered with an error fails the screen cast at once and is not asked again.
TEST(PortalSession, RefusedSessionFailsTheScreenCast) {
    static const char* const kScripts[] = {
        R"({"steps": {"Start": {"code": 1}}})",
        R"({"steps": {"SelectSources": {"code": 2}}})",
        R"({"steps": {"CreateSession": {"error": "no"}}})",
    };
    if (InChild()) {
        Child child;
        Portal().Init(RemoteDesktopPortal::kScreenCast);
        EXPECT_TRUE(Child::Pump([&] { return Portal().ScreenCastFailed(); }, 20000));
        Child::Settle();
        EXPECT_EQ(child.CallsOf("CreateSession").size(), 1u);
        return;
    }
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(kScripts[i]);
        const portaltest::Outcome o = RunScenario(kScripts[i], i);
        EXPECT_EQ(o.status, 0) << o.output;
    }
}

// Granted only a keyboard (or nothing), the pointer injectors refuse, and the other way round.
TEST(PortalInjection, OnlyTheGrantedDevicesTakeEvents) {
    static const struct {
        const char* script;
        bool keyboard, pointer;
    } kCases[] = {
        {R"({"streams": [[44, 0, 0, 1440, 600]], "devices": 1})", true, false},
        {R"({"streams": [[44, 0, 0, 1440, 600]], "devices": 2})", false, true},
        {R"({"streams": [[44, 0, 0, 1440, 600]], "devices": 0})", false, false},
    };
    if (InChild()) {
        Child child;
        Portal().Init(kAll);
        ASSERT_TRUE(Child::Pump([&] { return child.CallsOf("OpenPipeWireRemote").size() == 1; }, 20000));
        const auto& c = kCases[Case()];
        EXPECT_EQ(Portal().NotifyKeyboardKeycode(30, 1), c.keyboard);
        EXPECT_EQ(Portal().NotifyPointerButton(272, 1), c.pointer);
        EXPECT_EQ(Portal().NotifyPointerAxis(0, 1), c.pointer);
        EXPECT_EQ(Portal().NotifyPointerMotionAbsolute(10, 10), c.pointer);
        const size_t expected = (c.keyboard ? 1u : 0u) + (c.pointer ? 3u : 0u);
        EXPECT_TRUE(child.WaitForCalls("Notify", expected));
        Child::Settle();
        return;
    }
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(kCases[i].script);
        const portaltest::Outcome o = RunScenario(kCases[i].script, i);
        EXPECT_EQ(o.status, 0) << o.output;
        size_t notified = 0;
        for (const Json::Value& c : o.calls)
            notified += c["method"].asString().compare(0, 6, "Notify") == 0 ? 1 : 0;
        EXPECT_EQ(notified, (kCases[i].keyboard ? 1u : 0u) + (kCases[i].pointer ? 3u : 0u));
    }
}

// A capture that starts after the user refused the screen cast, or after the session was closed,
// asks the portal again; a start that does not want the screen cast leaves it as it is.
TEST(PortalSession, NewScreenCastStartAfterARefusalOrACloseAsksAgain) {
    static const char* const kScripts[] = {
        R"({"streams": [[44, 0, 0, 1440, 600]], "steps": {"Start": {"code": 1, "code_times": 1}}})",
        R"({"streams": [[44, 0, 0, 1440, 600]], "steps": {"SelectSources": {"code": 1, "code_times": 1}}})",
        R"({"streams": [[44, 0, 0, 1440, 600]]})",
    };
    if (InChild()) {
        Child child;
        Portal().Init(RemoteDesktopPortal::kScreenCast);
        if (Case() == 2) {
            ASSERT_TRUE(Child::Pump([&] { return child.CallsOf("OpenPipeWireRemote").size() == 1; }, 20000));
            Portal().CloseSession();
        } else {
            ASSERT_TRUE(Child::Pump([&] { return Portal().ScreenCastFailed(); }, 20000));
        }
        Child::Settle();
        // Neither the clipboard's start nor a second one while the first is on its way asks twice.
        Portal().Init(RemoteDesktopPortal::kClipboard);
        Child::Settle();
        EXPECT_EQ(child.CallsOf("CreateSession").size(), 1u);
        Portal().Init(RemoteDesktopPortal::kScreenCast);
        Portal().Init(RemoteDesktopPortal::kScreenCast);
        EXPECT_FALSE(Portal().ScreenCastFailed());
        EXPECT_TRUE(Child::Pump([&] { return child.CallsOf("OpenPipeWireRemote").size() == (Case() == 2 ? 2u : 1u); },
                                20000));
        Child::Settle();
        EXPECT_FALSE(Portal().ScreenCastFailed());
        EXPECT_EQ(child.CallsOf("CreateSession").size(), 2u);
        EXPECT_TRUE(Portal().NotifyKeyboardKeycode(30, 1));
        EXPECT_TRUE(child.WaitForCalls("NotifyKeyboardKeycode", 1));
        return;
    }
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(kScripts[i]);
        const portaltest::Outcome o = RunScenario(kScripts[i], i);
        EXPECT_EQ(o.status, 0) << o.output;
    }
}

// When the portal's back end went away, a reload is refused by the portal itself (code 2, not
// the user's 1): that refusal is asked again with the back-off of an error, while the user's own
// refusal of a reload stands although a capture wants the screen cast.
TEST(PortalSession, ReloadRefusedByTheBackEndIsRetried) {
    static const struct {
        const char* script;
        bool recovers;
    } kCases[] = {
        {R"({"streams": [[44, 0, 0, 1440, 600]], "steps": {"CreateSession": {"code": 2, "code_after": 1, "code_times": 2}}})",
         true},
        {R"({"streams": [[44, 0, 0, 1440, 600]], "steps": {"Start": {"code": 2, "code_after": 1, "code_times": 1}}})",
         true},
        // A code the portal does not document is no refusal by the user either.
        {R"({"streams": [[44, 0, 0, 1440, 600]], "steps": {"Start": {"code": 3, "code_after": 1, "code_times": 1}}})",
         true},
        {R"({"streams": [[44, 0, 0, 1440, 600]], "steps": {"Start": {"code": 1, "code_after": 1, "code_times": 1}}})",
         false},
    };
    if (InChild()) {
        Child child;
        kstest::LogCapture log;
        NoFrames capture;
        Portal().AddScreenCastDelegate(0, 0, 1440, 600, &capture);
        const auto& c = kCases[Case()];
        Portal().Init(RemoteDesktopPortal::kScreenCast);
        ASSERT_TRUE(Child::Pump([&] { return child.CallsOf("OpenPipeWireRemote").size() == 1; }, 20000));
        Portal().ReloadSession();
        if (c.recovers) {
            EXPECT_TRUE(Child::Pump([&] { return child.CallsOf("OpenPipeWireRemote").size() == 2; }, 60000));
            EXPECT_FALSE(Portal().ScreenCastFailed());
        } else {
            EXPECT_TRUE(Child::Pump([&] { return Portal().ScreenCastFailed(); }, 20000));
            Child::Settle();
            EXPECT_EQ(child.CallsOf("CreateSession").size(), 2u);
            // A retry is scheduled (and logged) where the chain fails, or never.
            EXPECT_FALSE(log.Contains("Asking the portal again for a session"));
        }
        Portal().RemoveScreenCastDelegate(&capture);
        return;
    }
    for (int i = 0; i < static_cast<int>(sizeof(kCases) / sizeof(kCases[0])); ++i) {
        SCOPED_TRACE(kCases[i].script);
        const portaltest::Outcome o = RunScenario(kCases[i].script, i);
        EXPECT_EQ(o.status, 0) << o.output;
    }
}

// 2,500 letters typed at once outrun the portal's answers: each key is still taken, and the
// portal receives every press and release in order.
TEST(PortalInjection, KeyBurstArrivesWholeInOrder) {
    constexpr int kLetters = 2500;
    const int codes[] = {30, 48, 46, 32, 18, 33, 34, 35, 23, 36, 37, 38, 50};
    auto code = [&](int i) { return codes[i % (sizeof(codes) / sizeof(codes[0]))]; };
    if (InChild()) {
        Child child;
        kstest::LogCapture log;
        Portal().Init(kAll);
        ASSERT_TRUE(Child::Pump([&] { return child.CallsOf("OpenPipeWireRemote").size() == 1; }, 20000));
        int refused = 0;
        for (int i = 0; i < kLetters; ++i) {
            refused += Portal().NotifyKeyboardKeycode(code(i), 1) ? 0 : 1;
            refused += Portal().NotifyKeyboardKeycode(code(i), 0) ? 0 : 1;
        }
        EXPECT_EQ(refused, 0);
        EXPECT_TRUE(child.WaitForCalls("NotifyKeyboardKeycode", 2 * kLetters - refused, 240000));
        EXPECT_FALSE(log.Contains("input events dropped"));
        return;
    }
    const portaltest::Outcome o = RunScenario(kOneStream);
    ASSERT_EQ(o.status, 0) << o.output.substr(0, 20000);
    std::vector<std::pair<int, int>> seen, expected;
    for (const Json::Value& c : o.calls)
        if (c["method"].asString() == "NotifyKeyboardKeycode")
            seen.push_back({c["args"][2].asInt(), c["args"][3].asInt()});
    for (int i = 0; i < kLetters; ++i) {
        expected.push_back({code(i), 1});
        expected.push_back({code(i), 0});
    }
    EXPECT_TRUE(seen == expected) << seen.size() << " key events of " << expected.size();
}

// Keys accepted for a session that ends before they were sent (closed, reloaded, or the process
// ending) are never sent, neither to it nor to the session after it; how many went unsent is
// logged once, as a Warning with the number.
TEST(PortalInjection, KeysQueuedWhenTheSessionEndsAreCountedAndNeverSent) {
    constexpr int kKeys = 1500;  // 3,000 events: within the queue, far more than the portal answers at once
    enum { kClosed, kReloaded, kProcessEnds };
    if (InChild()) {
        Child child;
        Portal().Init(kAll);
        ASSERT_TRUE(Child::Pump([&] { return child.CallsOf("OpenPipeWireRemote").size() == 1; }, 20000));
        int accepted = 0;
        for (int i = 0; i < kKeys; ++i) {
            accepted += Portal().NotifyKeyboardKeycode(30, 1) ? 1 : 0;
            accepted += Portal().NotifyKeyboardKeycode(30, 0) ? 1 : 0;
        }
        std::printf("accepted %d\n", accepted);
        std::fflush(stdout);
        if (Case() == kClosed) {
            Portal().CloseSession();
        } else if (Case() == kReloaded) {
            Portal().ReloadSession();
            EXPECT_TRUE(Child::Pump([&] { return child.CallsOf("Start").size() == 2; }));
            Child::Settle();
        }
        return;  // kProcessEnds: the session ends with the process
    }
    const char* const ways[] = {"closed", "reloaded", "process ends"};
    for (int way : {kClosed, kReloaded, kProcessEnds}) {
        SCOPED_TRACE(ways[way]);
        const portaltest::Outcome o = RunScenario(kOneStream, way);
        ASSERT_EQ(o.status, 0) << o.output.substr(0, 20000);
        std::smatch m;
        ASSERT_TRUE(std::regex_search(o.output, m, std::regex(R"(accepted (\d+))"))) << o.output.substr(0, 20000);
        const int accepted = std::stoi(m[1]);
        EXPECT_EQ(accepted, 2 * kKeys);
        const std::regex line(R"( WAR [^\n]*Portal session ended: (\d+) queued input events dropped)");
        int reports = 0, dropped = 0;
        for (std::sregex_iterator it(o.output.begin(), o.output.end(), line), end; it != end; ++it) {
            ++reports;
            dropped += std::stoi((*it)[1]);
        }
        EXPECT_EQ(reports, 1) << o.output.substr(0, 20000);
        EXPECT_GT(dropped, 0);
        // Every key the portal received went to the first session, before its Close.
        int sent = 0;
        bool closed = false;
        for (const Json::Value& c : o.calls) {
            if (c["iface"].asString() == "Session")
                closed = true;
            if (c["method"].asString() != "NotifyKeyboardKeycode")
                continue;
            ++sent;
            EXPECT_FALSE(closed) << "a key after the session's Close";
            const std::string handle = c["args"][0].asString();
            EXPECT_EQ(handle.substr(handle.rfind('/')), "/ks1");
        }
        // The event on its way when the process ends is cancelled, sent or not: that one is in
        // neither count.
        EXPECT_LE(sent + dropped, accepted);
        EXPECT_GE(sent + dropped, way == kProcessEnds ? accepted - 1 : accepted);
    }
}

// Pointer events past a full queue are dropped at once; the loss is logged once, with the number
// lost, when the sender has caught up. A key that went down still comes up.
TEST(PortalInjection, OverflowIsLoggedOnceWithTheCount) {
    constexpr int kClicks = 6000;
    if (InChild()) {
        Child child;
        kstest::LogCapture log;
        Portal().Init(kAll);
        ASSERT_TRUE(Child::Pump([&] { return child.CallsOf("OpenPipeWireRemote").size() == 1; }, 20000));
        ASSERT_TRUE(Portal().NotifyKeyboardKeycode(42, 1));
        int refused = 0;
        for (int i = 0; i < kClicks; ++i)
            refused += Portal().NotifyPointerButton(272, i % 2 == 0 ? 1 : 0) ? 0 : 1;
        EXPECT_TRUE(Portal().NotifyKeyboardKeycode(42, 0));
        ASSERT_GT(refused, 0) << "the queue never filled";
        const std::string line = "Input queue to the portal was full: " + std::to_string(refused) +
                                 " input events dropped";
        EXPECT_TRUE(log.WaitFor(line, 240000)) << refused << " refused";
        EXPECT_TRUE(child.WaitForCalls("NotifyKeyboardKeycode", 2, 240000));
        Child::Settle();
        EXPECT_EQ(log.Count("input events dropped"), 1u);
        return;
    }
    const portaltest::Outcome o = RunScenario(kOneStream);
    EXPECT_EQ(o.status, 0) << o.output.substr(0, 20000);
}

// A portal whose back end is away long enough for the answer deadline to pass fails the capture:
// it restarts about once a second, its delegate registered only for a moment each time. The
// retries still reach the portal, and once the back end answers again the session starts.
TEST(PortalSession, RetriesReachThePortalWhileTheFailedCaptureRestarts) {
    if (InChild()) {
        Child child;
        ChildDisplay display;
        ASSERT_TRUE(display.x.ok());
        kstest::LogCapture log;
        std::atomic<int> failures{0};
        auto capture = CountingCapture(failures);
        // Past the deadline, with the retry after 4 s waiting: the capture fails and restarts.
        ASSERT_TRUE(Child::Pump([&] { return failures > 0; }, 60000)) << log.All();
        EXPECT_TRUE(Child::Pump([&] { return child.CallsOf("OpenPipeWireRemote").size() == 1; }, 100000))
            << child.CallsOf("CreateSession").size() << " CreateSession calls, "
            << log.Count("No capture wants the screen cast") << " retries that asked nothing, "
            << log.Count("ends on an expected error") << " restarts";
        EXPECT_TRUE(Child::Pump([&] { return !Portal().ScreenCastFailed(); }, 30000));
        return;
    }
    kstest::Setting(RemoteDesktopPortal::kAnswerDeadlineSetting, "3");
    const portaltest::Outcome o = RunScenario(
        R"({"streams": [[44, 0, 0, 1440, 600]], "steps": {"CreateSession": {"error": "no back end", "error_times": 3}}})");
    EXPECT_EQ(o.status, 0) << Count(o.calls.toStyledString(), "\"CreateSession\"") << " CreateSession calls, "
                           << Count(o.output, "No capture wants the screen cast")
                           << " retries that asked nothing, " << Count(o.output, "ends on an expected error")
                           << " capture restarts\n"
                           << o.output.substr(o.output.size() > 20000 ? o.output.size() - 20000 : 0);
}

// The back end is away past the answer deadline: the capture fails and restarts about once a
// second, registering again each time, while the retry after 16 s waits. Then the capture stops
// for good (the operator left), and the back end is back. The retry that comes due asks
// nothing, and nothing reaches the portal long after it: the user is shown no dialog for a
// session that would stream to nobody. A capture that goes on restarting has that same retry
// ask, and its session starts and connects its streams.
TEST(PortalSession, RetryDueAfterTheRestartingCaptureStoppedAsksNothing) {
    enum { kStops, kGoesOn };
    if (InChild()) {
        Child child;
        ChildDisplay display;
        ASSERT_TRUE(display.x.ok());
        kstest::LogCapture log;
        std::atomic<int> failures{0};
        auto capture = CountingCapture(failures);
        const auto tries = [&] { return log.Count("Asking the portal again for a session, try "); };
        const auto notAsked = [&] {
            return log.Count("the portal is asked again when one registers") +
                   log.Count("the portal is not asked again");
        };
        ASSERT_TRUE(Child::Pump(
            [&] { return log.Contains("Asking the portal again for a session in 16000 ms"); }, 120000))
            << log.All();
        const size_t triesBefore = tries();
        const size_t notAskedBefore = notAsked();
        // Restarts that registered the capture again since the retry was scheduled.
        const size_t restarts = log.Count("ends on an expected error");
        ASSERT_TRUE(Child::Pump([&] { return log.Count("ends on an expected error") >= restarts + 2; }, 60000));
        if (Case() == kStops)
            capture.reset();  // returns once every capture thread has ended
        Child::Settle();
        const size_t callsBefore = child.Calls().size();
        const size_t createsBefore = child.CallsOf("CreateSession").size();
        // The retry still waits.
        ASSERT_EQ(tries(), triesBefore) << log.All();
        ASSERT_EQ(notAsked(), notAskedBefore) << log.All();
        ASSERT_TRUE(Child::Pump([&] { return tries() > triesBefore || notAsked() > notAskedBefore; }, 60000))
            << log.All();
        if (Case() == kStops) {
            Child::Settle();
            EXPECT_EQ(tries(), triesBefore) << log.All();
            // Past the delay the next retry would have had: still nothing.
            Child::Pump([] { return false; }, 20000);
            EXPECT_EQ(child.Calls().size(), callsBefore) << child.Calls().toStyledString();
            EXPECT_EQ(child.CallsOf("CreateSession").size(), createsBefore);
            EXPECT_FALSE(log.Contains("Failed to connect PipeWire context")) << log.All();
        } else {
            // Asked now, or at the capture's next registration; the back end may fail that try
            // once more (the capture can have been away at an earlier retry too).
            EXPECT_TRUE(Child::Pump([&] { return tries() > triesBefore; }, 30000)) << log.All();
            EXPECT_TRUE(Child::Pump([&] { return child.CallsOf("OpenPipeWireRemote").size() == 1; }, 90000))
                << log.All();
            EXPECT_TRUE(Child::Pump([&] { return !Portal().ScreenCastFailed(); }, 30000));
            // The stand-in's remote is a pipe: connecting to it is tried, and given up.
            EXPECT_TRUE(Child::Pump([&] { return log.Contains("Failed to connect PipeWire context"); }, 30000))
                << log.All();
        }
        return;
    }
    kstest::Setting(RemoteDesktopPortal::kAnswerDeadlineSetting, "3");
    const char* const ways[] = {"stops", "goes on"};
    for (int way : {kStops, kGoesOn}) {
        SCOPED_TRACE(ways[way]);
        const portaltest::Outcome o = RunScenario(
            R"({"streams": [[44, 0, 0, 1440, 600]], "steps": {"CreateSession": {"error": "no back end", "error_times": 5}}})",
            way);
        EXPECT_EQ(o.status, 0) << o.output.substr(o.output.size() > 20000 ? o.output.size() - 20000 : 0);
    }
}

// The capture stops for good while the user is asked (the Start's answer held back): the
// session that then starts connects no PipeWire stream, nothing streams to nobody. A capture
// that registers later, as one between two restarts does, has the session's streams connected.
TEST(PortalSession, SessionStartedWithoutACaptureConnectsNoStreamUntilOneRegisters) {
    if (InChild()) {
        Child child;
        kstest::LogCapture log;
        NoFrames capture;
        Portal().AddScreenCastDelegate(0, 0, 1440, 600, &capture);
        Portal().Init(RemoteDesktopPortal::kScreenCast);
        ASSERT_TRUE(Child::Pump([&] { return child.CallsOf("Start").size() == 1; }, 60000));
        Child::Settle();
        Portal().RemoveScreenCastDelegate(&capture);
        child.Send("Release", g_variant_new("(s)", "Start"));
        ASSERT_TRUE(Child::Pump([&] { return child.CallsOf("OpenPipeWireRemote").size() == 1; }, 60000));
        Child::Settle();
        EXPECT_FALSE(Portal().ScreenCastFailed());
        EXPECT_FALSE(log.Contains("Failed to connect PipeWire context")) << log.All();

        // The stand-in's remote is a pipe: connecting to it is tried, and given up.
        Portal().AddScreenCastDelegate(0, 0, 1440, 600, &capture);
        EXPECT_EQ(log.Count("Failed to connect PipeWire context"), 1u) << log.All();
        Child::Settle();
        EXPECT_EQ(child.CallsOf("CreateSession").size(), 1u);
        Portal().RemoveScreenCastDelegate(&capture);
        return;
    }
    const portaltest::Outcome o = RunScenario(
        R"({"streams": [[44, 0, 0, 1440, 600]], "steps": {"Start": {"hold": true, "hold_times": 1}}})");
    EXPECT_EQ(o.status, 0) << o.output.substr(0, 20000);
}

// A request whose call failed gets no Response: its subscription ends with its chain. A
// Response that comes for it later (here from the portal, at each failed request's path) finds
// nothing waiting for it and leaves the started session alone.
TEST(PortalSession, FailedCallsLeaveNoResponseWaiting) {
    constexpr unsigned kFailed = 3;
    if (InChild()) {
        Child child;
        kstest::LogCapture log;
        NoFrames capture;
        Portal().AddScreenCastDelegate(0, 0, 1440, 600, &capture);
        Portal().Init(RemoteDesktopPortal::kScreenCast);
        ASSERT_TRUE(Child::Pump([&] { return child.CallsOf("OpenPipeWireRemote").size() == 1; }, 60000));
        Child::Settle();
        const std::vector<Json::Value> creates = child.CallsOf("CreateSession");
        ASSERT_EQ(creates.size(), kFailed + 1);
        const std::string own = OwnUniqueName();
        for (unsigned i = 0; i < kFailed; ++i) {
            const std::string path = "/org/freedesktop/portal/desktop/request/" + SenderForm(own) + "/" +
                                     creates[i]["args"][0]["handle_token"].asString();
            child.Send("Respond", g_variant_new("(ssu)", own.c_str(), path.c_str(), 2u));
        }
        Child::Settle();
        EXPECT_EQ(log.Count("Remote desktop session denied or cancelled"), 0u);
        EXPECT_EQ(RetryDelaysMs(log.All()), (std::vector<int>{1000, 2000, 4000}));
        EXPECT_FALSE(Portal().ScreenCastFailed());
        EXPECT_EQ(child.CallsOf("CreateSession").size(), kFailed + 1);
        EXPECT_TRUE(child.CallsOf("Close").empty());  // the started session is still open
        Portal().RemoveScreenCastDelegate(&capture);
        return;
    }
    const portaltest::Outcome o = RunScenario(
        R"({"streams": [[44, 0, 0, 1440, 600]], "steps": {"CreateSession": {"error": "not yet", "error_times": 3}}})");
    EXPECT_EQ(o.status, 0) << o.output.substr(0, 20000);
}

// While a retry waits (past the answer deadline): a new start of the capture asks at once and
// begins a fresh deadline; a reload asks at once too; a close asks nothing. Either way the retry
// that waited never runs.
TEST(PortalSession, StartReloadOrCloseWhileARetryWaits) {
    enum { kStart, kReload, kClose };
    if (InChild()) {
        Child child;
        kstest::LogCapture log;
        NoFrames capture;
        Portal().AddScreenCastDelegate(0, 0, 1440, 600, &capture);
        Portal().Init(RemoteDesktopPortal::kScreenCast);
        ASSERT_TRUE(Child::Pump(
            [&] { return log.Contains("Asking the portal again for a session in 8000 ms"); }, 60000));
        // The first request was more than 1 + 2 + 4 s ago: past the deadline of 5 s.
        EXPECT_TRUE(Portal().ScreenCastFailed());
        ASSERT_EQ(child.CallsOf("CreateSession").size(), 4u);
        if (Case() == kStart)
            Portal().Init(RemoteDesktopPortal::kScreenCast);
        else if (Case() == kReload)
            Portal().ReloadSession();
        else
            Portal().CloseSession();
        EXPECT_FALSE(Portal().ScreenCastFailed());
        if (Case() == kClose) {
            // The retry would have asked after 8 s; nothing may come in a window well past it.
            Child::Pump([] { return false; }, 12000);
            EXPECT_EQ(child.CallsOf("CreateSession").size(), 4u);
        } else {
            EXPECT_TRUE(Child::Pump([&] { return child.CallsOf("OpenPipeWireRemote").size() == 1; }, 60000));
            Child::Settle();
            EXPECT_EQ(child.CallsOf("CreateSession").size(), 5u);
            EXPECT_FALSE(Portal().ScreenCastFailed());
        }
        EXPECT_EQ(log.Count("Asking the portal again for a session, try "), 3u) << log.All();
        EXPECT_EQ(log.Count("Asking the portal again for a screen cast"), Case() == kStart ? 1u : 0u);
        Portal().RemoveScreenCastDelegate(&capture);
        return;
    }
    kstest::Setting(RemoteDesktopPortal::kAnswerDeadlineSetting, "5");
    const char* const ways[] = {"start", "reload", "close"};
    for (int way : {kStart, kReload, kClose}) {
        SCOPED_TRACE(ways[way]);
        const portaltest::Outcome o = RunScenario(
            R"({"streams": [[44, 0, 0, 1440, 600]], "steps": {"CreateSession": {"error": "gone", "error_times": 4}}})",
            way);
        EXPECT_EQ(o.status, 0) << o.output.substr(0, 20000);
    }
}

// An answer of a chain that a new one replaced (here a reload while the first chain waits for
// the portal) is dropped when it comes: a granted session, a call's late error, a refused Start.
// The new chain's session stays started and receives the input.
TEST(PortalSession, AnswersOfAnEndedChainAreDropped) {
    static const struct {
        const char* held;
        const char* script;
    } kCases[] = {
        {"CreateSession",
         R"({"streams": [[44, 0, 0, 1440, 600]], "steps": {"CreateSession": {"hold": true, "hold_times": 1}}})"},
        {"CreateSession",
         R"({"streams": [[44, 0, 0, 1440, 600]], "steps": {"CreateSession": {"hold_call": 1, "error": "late", "error_times": 1}}})"},
        {"Start",
         R"({"streams": [[44, 0, 0, 1440, 600]], "steps": {"Start": {"hold": true, "hold_times": 1, "code": 2, "code_times": 1}}})"},
    };
    if (InChild()) {
        Child child;
        kstest::LogCapture log;
        NoFrames capture;
        Portal().AddScreenCastDelegate(0, 0, 1440, 600, &capture);
        const auto& c = kCases[Case()];
        Portal().Init(RemoteDesktopPortal::kScreenCast);
        ASSERT_TRUE(Child::Pump([&] { return child.CallsOf(c.held).size() == 1; }, 60000));
        Child::Settle();
        Portal().ReloadSession();
        ASSERT_TRUE(Child::Pump([&] { return child.CallsOf("OpenPipeWireRemote").size() == 1; }, 60000));
        Child::Settle();
        const size_t devices = child.CallsOf("SelectDevices").size();
        child.Send("Release", g_variant_new("(s)", c.held));
        Child::Settle();
        EXPECT_EQ(child.CallsOf("SelectDevices").size(), devices);
        EXPECT_EQ(child.CallsOf("CreateSession").size(), 2u);
        EXPECT_EQ(child.CallsOf("OpenPipeWireRemote").size(), 1u);
        EXPECT_FALSE(log.Contains("Asking the portal again for a session in"));
        EXPECT_FALSE(log.Contains("denied"));
        // The first chain's request was closed when the reload replaced it: its Response found
        // nothing waiting. A reply still on its way is dropped where it arrives.
        EXPECT_EQ(log.Count("[portals] Request cancelled"), 1u);
        EXPECT_EQ(log.Count("Dropped a call's failure of an ended portal request chain"),
                  Case() == 1 ? 1u : 0u);
        EXPECT_FALSE(Portal().ScreenCastFailed());
        EXPECT_TRUE(Portal().NotifyKeyboardKeycode(30, 1));
        EXPECT_TRUE(child.WaitForCalls("NotifyKeyboardKeycode", 1));
        Child::Settle();
        Portal().RemoveScreenCastDelegate(&capture);
        return;
    }
    for (int i = 0; i < static_cast<int>(sizeof(kCases) / sizeof(kCases[0])); ++i) {
        SCOPED_TRACE(kCases[i].script);
        const portaltest::Outcome o = RunScenario(kCases[i].script, i);
        EXPECT_EQ(o.status, 0) << o.output.substr(0, 20000);
        // Input went to the new chain's session only.
        for (const Json::Value& c : o.calls)
            if (c["method"].asString() == "NotifyKeyboardKeycode") {
                const std::string handle = c["args"][0].asString();
                EXPECT_EQ(handle.substr(handle.rfind('/')), "/ks2");
            }
    }
}
