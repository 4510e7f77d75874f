#pragma once

// Display servers for the desktop tests: an Xvfb per fixture, weston (headless or nested) in a
// private runtime folder, and a stand-in compositor for outputs that weston cannot produce.
// Environment variables a test changes are put back by ScopedEnv.

#include <X11/Xlib.h>
#include <poll.h>
#include <sys/stat.h>
#include <wayland-server.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/Process.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"
#include "tests/support/XServer.h"

namespace desktoptest {

using kstest::ScopedEnv;

// A private runtime folder (mode 0700), as a Wayland compositor wants it.
class RuntimeDir {
public:
    RuntimeDir() { chmod(dir_.str().c_str(), 0700); }
    std::string str() const { return dir_.str(); }
    std::string operator/(const std::string& name) const { return dir_ / name; }

private:
    kstest::TempDir dir_;
};

// Runs a program to its end; its exit status (-1 when it did not end within timeoutMs), its
// output in *output when given.
inline int Run(const std::vector<std::string>& argv, std::string* output = nullptr, int timeoutMs = 20000) {
    kstest::Process p(argv);
    const int status = p.Wait(timeoutMs);
    if (output)
        *output = p.Output();
    return status;
}

using XServer = kstest::XServer;

// weston in the given runtime folder, listening on socket; with parentSocket it runs nested
// in that compositor. Ready once its shell is being launched: its outputs exist then.
class Weston {
public:
    Weston(const RuntimeDir& runtime, const std::string& socket, const std::vector<std::string>& args,
           const std::string& parentSocket = std::string()) {
        // env takes its options before the assignments.
        std::vector<std::string> argv = {"env",
                                         "-u",
                                         "DISPLAY",
                                         "-u",
                                         "WAYLAND_DISPLAY",
                                         "-u",
                                         "WAYLAND_SOCKET",
                                         "XDG_RUNTIME_DIR=" + runtime.str()};
        if (!parentSocket.empty())
            argv.push_back("WAYLAND_DISPLAY=" + parentSocket);
        argv.insert(argv.end(), {"weston", "--socket=" + socket, "--idle-time=0", "--no-config"});
        argv.insert(argv.end(), args.begin(), args.end());
        process_.reset(new kstest::Process(argv));
        ready_ = process_->WaitForOutput("weston-desktop-shell'", 30000);
    }
    bool ready() const { return ready_; }
    std::string log() const { return process_->Output(); }

private:
    std::unique_ptr<kstest::Process> process_;
    bool ready_ = false;
};

// A stand-in compositor that announces wl_output globals and, to every client that binds one,
// sends exactly the events given. Listens on socket in $XDG_RUNTIME_DIR and runs its own thread.
class FakeCompositor {
public:
    struct Output {
        bool geometry = true;
        int32_t x = 0, y = 0;
        std::string make, model;
        int32_t transform = WL_OUTPUT_TRANSFORM_NORMAL;
        std::vector<std::pair<int32_t, int32_t>> modes;  // width, height, sent in order
        int32_t scale = 0;                               // 0: no scale event
    };

    FakeCompositor(const std::string& socket, std::vector<Output> outputs) : outputs_(std::move(outputs)) {
        display_ = wl_display_create();
        if (!display_ || wl_display_add_socket(display_, socket.c_str()) != 0)
            return;
        for (Output& o : outputs_)
            wl_global_create(display_, &wl_output_interface, 3, &o, Bind);
        thread_ = std::thread([this] { wl_display_run(display_); });
        ok_ = true;
    }
    ~FakeCompositor() {
        if (thread_.joinable()) {
            wl_display_terminate(display_);
            thread_.join();
        }
        if (display_)
            wl_display_destroy(display_);
    }
    FakeCompositor(const FakeCompositor&) = delete;
    FakeCompositor& operator=(const FakeCompositor&) = delete;

    bool ok() const { return ok_; }

private:
    static void Release(wl_client*, wl_resource* resource) { wl_resource_destroy(resource); }

    static void Bind(wl_client* client, void* data, uint32_t version, uint32_t id) {
        static const struct wl_output_interface implementation = {Release};
        const Output& o = *static_cast<const Output*>(data);
        wl_resource* resource =
            wl_resource_create(client, &wl_output_interface, static_cast<int>(version), id);
        if (!resource) {
            wl_client_post_no_memory(client);
            return;
        }
        wl_resource_set_implementation(resource, &implementation, nullptr, nullptr);
        if (o.geometry)
            wl_output_send_geometry(resource, o.x, o.y, 300, 200, WL_OUTPUT_SUBPIXEL_UNKNOWN, o.make.c_str(),
                                    o.model.c_str(), o.transform);
        for (const auto& mode : o.modes)
            wl_output_send_mode(resource, 0, mode.first, mode.second, 60000);
        if (version >= 2) {
            if (o.scale)
                wl_output_send_scale(resource, o.scale);
            wl_output_send_done(resource);
        }
    }

    std::vector<Output> outputs_;
    wl_display* display_ = nullptr;
    std::thread thread_;
    bool ok_ = false;
};

// Makes x the display of this process (no Wayland; runtime folder given) and splits its
// 1440x600 screen into monitors A (800x600 at 0,0) and B (640x480 at 800,0); false when xrandr
// failed.
inline bool UseTwoMonitors(const XServer& x, ScopedEnv& env, const RuntimeDir& runtime) {
    env.Unset("WAYLAND_DISPLAY");
    env.Unset("WAYLAND_SOCKET");
    env.Unset("XDG_SESSION_TYPE");
    env.Set("XDG_RUNTIME_DIR", runtime.str());
    env.Set("DISPLAY", x.name());
    return x.Run({"xrandr", "--setmonitor", "A", "800/200x600/150+0+0", "screen"}) == 0 &&
           x.Run({"xrandr", "--setmonitor", "B", "640/160x480/120+800+0", "none"}) == 0;
}

}  // namespace desktoptest
