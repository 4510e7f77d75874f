#pragma once

// The desktop portal keeps process-wide state (its one session, the request counters, the cached
// portal-session answer), so every portal scenario runs in a process of its own: the test starts
// a private session bus and the portal stand-in (tests/support/portal_standin.py), runs itself
// again in a child process with only this test selected, and checks what the child printed and
// what the stand-in recorded. In the child the same test body runs the scenario.

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/Core/Logging.h"
#include "tests/desktop/Servers.h"
#include "tests/support/Process.h"

namespace portaltest {

constexpr const char* kScenarioEnv = "KS_PORTAL_SCENARIO";
constexpr const char* kStandinName = "org.freedesktop.portal.Desktop";
constexpr const char* kControlPath = "/ks/standin";
constexpr const char* kControlInterface = "ks.PortalStandin";

inline bool InChild() {
    return std::getenv(kScenarioEnv) != nullptr;
}

// In a child the log goes to standard error, which the parent reads with the output.
inline const bool kChildLogsToOutput = [] {
    if (InChild()) {
        orvandel::Core::Logging::SetLevel(orvandel::Core::Logging::kVerbose, 0);
        orvandel::Core::Logging::AddWriter(orvandel::Core::Logging::GetStderrWriter(), 0);
    }
    return true;
}();

// The case the parent asked this child to run.
inline int Case() {
    const char* c = std::getenv(kScenarioEnv);
    return c ? std::atoi(c) : 0;
}

// What a scenario left behind.
struct Outcome {
    int status = -1;
    std::string output;  // the child's standard output and error
    Json::Value calls;   // the stand-in's record
};

// Calls a method of the stand-in's control interface over connection; null on failure.
inline GVariant* Control(GDBusConnection* connection, const char* method, GVariant* args = nullptr) {
    GError* error = nullptr;
    GVariant* reply =
        g_dbus_connection_call_sync(connection, kStandinName, kControlPath, kControlInterface, method, args,
                                    nullptr, G_DBUS_CALL_FLAGS_NONE, 60000, nullptr, &error);
    if (!reply) {
        ADD_FAILURE() << method << ": " << error->message;
        g_error_free(error);
    }
    return reply;
}

inline Json::Value ReadCalls(GDBusConnection* connection) {
    Json::Value calls(Json::arrayValue);
    GVariant* reply = Control(connection, "Calls");
    if (!reply)
        return calls;
    const char* text = nullptr;
    g_variant_get(reply, "(&s)", &text);
    Json::CharReaderBuilder builder;
    std::string errors;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    const std::string s = text;
    reader->parse(s.data(), s.data() + s.size(), &calls, &errors);
    g_variant_unref(reply);
    return calls;
}

// A private connection to the bus named by the environment.
inline GDBusConnection* PrivateConnection() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    GError* error = nullptr;
    GDBusConnection* c = g_dbus_connection_new_for_address_sync(
        address ? address : "",
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!c) {
        ADD_FAILURE() << "bus: " << error->message;
        g_error_free(error);
    }
    return c;
}

// Parent side: a private bus in a short folder (socket paths are limited), the stand-in on it,
// and the child scenario run against them.
inline Outcome RunScenario(const std::string& script, int caseIndex = 0) {
    Outcome outcome;
    std::string dir = "/tmp/ksportal-XXXXXX";
    if (!mkdtemp(dir.data())) {
        ADD_FAILURE() << "mkdtemp";
        return outcome;
    }
    {
        desktoptest::ScopedEnv env;
        kstest::Process bus({"dbus-daemon", "--session", "--nofork", "--address=unix:path=" + dir + "/bus",
                             "--print-address=1"});
        std::string address;
        if (!bus.ReadLine(address) || address.empty()) {
            ADD_FAILURE() << "dbus-daemon did not start: " << bus.Output();
            std::filesystem::remove_all(dir);
            return outcome;
        }
        env.Set("DBUS_SESSION_BUS_ADDRESS", address);
        kstest::Process standin(
            {"/usr/bin/python3", KS_SOURCE_DIR "/tests/support/portal_standin.py", script});
        if (!standin.WaitForOutput("ready\n")) {
            ADD_FAILURE() << "stand-in did not start: " << standin.Output();
        } else {
            env.Set(kScenarioEnv, std::to_string(caseIndex));
            env.Set("XDG_SESSION_TYPE", "wayland");
            env.Set("WAYLAND_DISPLAY", "wayland-ks-portal-test");
            env.Unset("GTEST_OUTPUT");
            const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
            kstest::Process child({"/proc/self/exe", std::string("--gtest_filter=") +
                                                         test->test_suite_name() + "." + test->name()});
            outcome.status = child.Wait(240000);
            outcome.output = child.Output();
            GDBusConnection* control = PrivateConnection();
            if (control) {
                outcome.calls = ReadCalls(control);
                g_object_unref(control);
            }
        }
    }
    std::filesystem::remove_all(dir);
    return outcome;
}

// Child side: the connection the stand-in is controlled over, and waits that let the default
// main context dispatch the portal's replies.
class Child {
public:
    Child() : control_(PrivateConnection()) {}
    ~Child() {
        if (control_)
            g_object_unref(control_);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    GDBusConnection* control() const { return control_; }

    Json::Value Calls() { return ReadCalls(control_); }

    // Methods the stand-in saw with that name, in order.
    std::vector<Json::Value> CallsOf(const std::string& method) {
        std::vector<Json::Value> found;
        for (const Json::Value& c : Calls())
            if (c["method"].asString() == method)
                found.push_back(c);
        return found;
    }

    // Waits until the stand-in recorded at least n calls whose method begins with prefix (input
    // events leave on the portal's sender thread, after the call that queued them returned).
    bool WaitForCalls(const std::string& prefix, size_t n, int timeoutMs = 60000) {
        return Pump(
            [&] {
                size_t count = 0;
                for (const Json::Value& c : Calls())
                    count += c["method"].asString().compare(0, prefix.size(), prefix) == 0 ? 1 : 0;
                return count >= n;
            },
            timeoutMs);
    }

    void Send(const char* method, GVariant* args = nullptr) {
        GVariant* reply = Control(control_, method, args);
        if (reply)
            g_variant_unref(reply);
    }

    // Dispatches what the default main context has; true when anything was dispatched.
    static bool Drain() {
        bool any = false;
        while (g_main_context_iteration(nullptr, FALSE))
            any = true;
        return any;
    }

    // Iterates the default main context until pred holds; false after timeoutMs.
    template <class Pred>
    static bool Pump(Pred pred, int timeoutMs = 60000) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            Drain();
            if (pred())
                return true;
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    // Waits until the portal's conversation with the stand-in has come to rest: a round trip
    // over the portal's own connection delivers every answer to what it sent before, and when
    // dispatching those sends nothing new, nothing more is coming.
    static void Settle() {
        GDBusConnection* shared = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        ASSERT_NE(shared, nullptr);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            GVariant* reply = Control(shared, "Ping");
            if (reply)
                g_variant_unref(reply);
            if (!Drain() || std::chrono::steady_clock::now() > deadline)
                break;
        }
        g_object_unref(shared);
    }

private:
    GDBusConnection* control_;
};

// The names of the recorded calls, in order.
inline std::vector<std::string> Methods(const Json::Value& calls) {
    std::vector<std::string> names;
    for (const Json::Value& c : calls)
        if (c.isMember("iface"))
            names.push_back(c["iface"].asString() == "Session" || c["iface"].asString() == "Request"
                                ? c["iface"].asString() + "." + c["method"].asString()
                                : c["method"].asString());
    return names;
}

// How often text occurs in output.
inline int Count(const std::string& output, const std::string& text) {
    int n = 0;
    for (size_t at = output.find(text); at != std::string::npos; at = output.find(text, at + 1))
        ++n;
    return n;
}

}  // namespace portaltest
