/*
 * Builds the desktop in a fixed order and gives tests a way to drive and watch it. GnomeStack sets
 * the environment first, then starts one process after another, waiting for a socket or a bus name
 * wherever a later step depends on it. MutterDesk borrows the stack's bus connection, so it must
 * be created after the stack has started and destroyed before it. It opens one FrameGrabber for
 * each monitor; frames arrive on PipeWire's loop thread and are passed to the test under a mutex.
 * Failed setup is reported to gtest and leaves started() or ready() false, which a test has to
 * check before going on.
 */
#pragma once

// A headless GNOME desktop for the portal tests, all of it from the distribution: a private
// session bus without activation, PipeWire and WirePlumber, mutter with virtual monitors, the
// permission store, the GNOME portal back end and xdg-desktop-portal, and an animated Wayland
// client (mutter sends screen-cast frames only when the screen changes). Everything runs with
// runtime, home and configuration folders inside one temporary folder and is stopped by process
// id when the object goes away; the folder goes too, unless the test has failed.
//
// MutterDesk is the tests' own hand on that desktop, through mutter's remote-desktop and
// screen-cast interfaces: it moves the pointer, clicks, types and reads the screen (a screen-cast
// stream of each monitor kept open, cursor hidden), as a person in front of it would.

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "desktop/PipeWire.h"
#include "desktop/PipeWireStream.h"
#include "tests/desktop/Servers.h"
#include "tests/support/Eventually.h"
#include "tests/support/Process.h"

namespace gnometest {

using Clock = std::chrono::steady_clock;

// Until pred holds; false after timeoutMs.
template <class Pred>
bool WaitFor(Pred pred, int timeoutMs) {
    return kstest::Eventually(pred, timeoutMs);
}

// The bus's socket file is made before dbus-daemon listens on it: connects again until the
// daemon answers, for at most timeoutMs.
inline GDBusConnection* Connect(const std::string& address, int timeoutMs = 60000) {
    // Each failed attempt replaces the stored message, so the failure report shows the last
    // reason. The connection returned belongs to the caller, who releases it with g_object_unref.
    GDBusConnection* c = nullptr;
    std::string refused;
    const bool connected = WaitFor(
        [&] {
            GError* error = nullptr;
            // The message bus flag makes GDBus say Hello to the daemon and receive a unique name,
            // which a bus requires before it accepts other calls.
            c = g_dbus_connection_new_for_address_sync(
                address.c_str(),
                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, &error);
            if (error) {
                refused = error->message;
                g_error_free(error);
            }
            return c != nullptr;
        },
        timeoutMs);
    if (!connected)
        ADD_FAILURE() << "bus " << address << ": " << refused;
    return c;
}

// A method call with a reply; null (and the error in *message) on failure.
inline GVariant* Call(GDBusConnection* c, const char* dest, const char* path, const char* iface,
                      const char* method, GVariant* args, std::string* message = nullptr,
                      int timeoutMs = 20000) {
    // A floating args value is consumed by the call, whether it succeeds or fails, so callers pass
    // g_variant_new results directly and never release them. The reply belongs to the caller. Its
    // type is not checked here, since the expected type is null, so the format string used to
    // unpack it must match the method.
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(c, dest, path, iface, method, args, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, timeoutMs, nullptr, &error);
    if (!reply) {
        if (message)
            *message = error->message;
        g_error_free(error);
    }
    return reply;
}

// A failed call counts as no owner, which lets the startup waits simply ask again.
inline bool HasOwner(GDBusConnection* c, const char* name) {
    GVariant* r = Call(c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                       "NameHasOwner", g_variant_new("(s)", name));
    gboolean has = FALSE;
    if (r) {
        g_variant_get(r, "(b)", &has);
        g_variant_unref(r);
    }
    return has;
}

// One picture of a monitor: B, G, R, x bytes, rows width*4 apart.
struct Picture {
    int width = 0, height = 0;
    std::vector<unsigned char> bgrx;
    // The first frame gets 1, so 0 marks a picture that holds no frame, and asking for a frame
    // after 0 accepts any.
    uint64_t serial = 0;  // counts the frames of its stream

    // Writes a PNG through ImageMagick (for a person looking at what a test saw).
    bool SavePng(const std::string& path) const {
        const std::string raw = path + ".bgra";
        {
            // The inner block closes the file, and so flushes it, before convert reads it.
            std::ofstream out(raw, std::ios::binary);
            out.write(reinterpret_cast<const char*>(bgrx.data()), static_cast<std::streamsize>(bgrx.size()));
        }
        std::vector<unsigned char> copy;
        // The bgro format tells ImageMagick to treat the fourth byte as opaque. The grabber sets
        // that byte to 0, which would make the picture fully transparent if it were read as alpha.
        kstest::Process convert({"convert", "-size", std::to_string(width) + "x" + std::to_string(height),
                                 "-depth", "8", "bgro:" + raw, path});
        const int status = convert.Wait(60000);
        std::filesystem::remove(raw);
        return status == 0;
    }
};

// A PipeWire stream of ours on the server named by the environment, keeping its newest frame.
class FrameGrabber {
public:
    // The thread loop runs before the stream exists, so everything from connecting onwards is done
    // under the loop lock; without it, callbacks could run on a half-built object. When the
    // connection fails, stream_ stays null and no frame ever arrives: Next then waits out its time
    // and returns an empty picture.
    explicit FrameGrabber(uint32_t node) {
        const PipeWireFunctions& pw = PipeWire();
        loop_ = pw.thread_loop_new("ks-test-grabber", nullptr);
        context_ = pw.context_new(pw.thread_loop_get_loop(loop_), nullptr, 0);
        pw.thread_loop_start(loop_);
        pw.thread_loop_lock(loop_);
        core_ = pw.context_connect(context_, nullptr, 0);
        if (core_) {
            // PipeWire keeps a pointer to this table rather than a copy, so it has to outlive the
            // stream. Being static, it is shared by all grabbers; the object itself travels as the
            // listener's data.
            static const pw_stream_events events = [] {
                pw_stream_events e = {};
                e.version = PW_VERSION_STREAM_EVENTS;
                e.param_changed = OnParam;
                e.process = OnProcess;
                return e;
            }();
            stream_ = pw.stream_new(core_, "ks-test-grabber", pw.properties_new_string("media.type=Video"));
            pw.stream_add_listener(stream_, &listener_, &events, this);
            // The built parameters point into this buffer, so it must stay in scope until
            // stream_connect returns.
            uint8_t buffer[4096];
            spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
            std::vector<const spa_pod*> params = BuildVideoFormatParams(&builder, 60);
            // AUTOCONNECT asks the session manager to link the stream to the node. MAP_BUFFERS has
            // PipeWire map the memory, so that OnProcess can read the pixels through a plain
            // pointer.
            pw.stream_connect(stream_, PW_DIRECTION_INPUT, node,
                              static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS),
                              params.data(), static_cast<uint32_t>(params.size()));
        }
        pw.thread_loop_unlock(loop_);
    }
    ~FrameGrabber() {
        const PipeWireFunctions& pw = PipeWire();
        // Stopping the loop joins its thread, so no callback can touch the object from here on and
        // the rest needs no lock. The stop itself must be called without the loop lock, or the
        // join could wait forever. Then each object goes before the one it was made from: stream,
        // core, context, loop.
        pw.thread_loop_stop(loop_);
        if (stream_)
            pw.stream_destroy(stream_);
        if (core_)
            pw.core_disconnect(core_);
        pw.context_destroy(context_);
        pw.thread_loop_destroy(loop_);
    }
    FrameGrabber(const FrameGrabber&) = delete;
    FrameGrabber& operator=(const FrameGrabber&) = delete;

    // The newest frame after serial `after`, waiting up to timeoutMs; empty picture when none.
    Picture Next(uint64_t after, int timeoutMs) {
        // The predicate is checked before waiting, so a frame that has already arrived is returned
        // at once. Pass the serial of the last picture to get a newer one: after 7, the next
        // result may be 8 or, if frames came in between, 12.
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return latest_.serial > after; });
        return latest_.serial > after ? latest_ : Picture();
    }
    Picture Latest() {
        std::lock_guard<std::mutex> lock(mutex_);
        return latest_;
    }

private:
    static void OnParam(void* data, uint32_t id, const spa_pod* param) {
        // A null format parameter means that the format was cleared; the last known one is kept
        // then.
        if (id != SPA_PARAM_Format || !param)
            return;
        auto* self = static_cast<FrameGrabber*>(data);
        spa_format_video_raw_parse(param, &self->info_);
        uint8_t buffer[1024];
        spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
        // Answers the agreed format with the kind of buffer wanted. The data type is a bit mask,
        // hence the shift: the type's number selects a bit.
        const spa_pod* p = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_dataType,
            SPA_POD_Int(1 << SPA_DATA_MemPtr)));
        PipeWire().stream_update_params(self->stream_, &p, 1);
    }
    static void OnProcess(void* data) {
        auto* self = static_cast<FrameGrabber*>(data);
        const PipeWireFunctions& pw = PipeWire();
        pw_buffer* newest = nullptr;
        // Takes every waiting buffer and gives the older ones back at once, so only the newest is
        // copied. With three waiting, the first two are returned unread. A buffer that is never
        // queued again is lost to the stream, which would run dry after a few frames.
        while (pw_buffer* next = pw.stream_dequeue_buffer(self->stream_)) {
            if (newest)
                pw.stream_queue_buffer(self->stream_, newest);
            newest = next;
        }
        if (!newest)
            return;
        const spa_data& d = newest->buffer->datas[0];
        const int w = static_cast<int>(self->info_.size.width), h = static_cast<int>(self->info_.size.height);
        // A frame is used only if it has pixels, a known size and rows that fit into the mapped
        // memory. At 1280x720 with a stride of 5120, offset + 3686400 must not exceed maxsize. The
        // sum is made in 64 bits because a product of two ints could overflow. A frame that fails
        // the check is dropped without a new serial.
        if (d.data && d.chunk && d.chunk->size > 0 && w > 0 && h > 0 && d.chunk->stride >= w * 4 &&
            static_cast<int64_t>(d.chunk->offset) + static_cast<int64_t>(d.chunk->stride) * h <= d.maxsize) {
            Picture p;
            p.width = w;
            p.height = h;
            p.bgrx.resize(static_cast<size_t>(w) * h * 4);
            // The two RGB layouts have red and blue swapped into B, G, R order; every other format
            // is copied as it comes.
            const bool rgb = self->info_.format == SPA_VIDEO_FORMAT_RGBA || self->info_.format == SPA_VIDEO_FORMAT_RGBx;
            for (int y = 0; y < h; ++y) {
                const unsigned char* in = static_cast<const unsigned char*>(d.data) + d.chunk->offset +
                                          static_cast<size_t>(y) * d.chunk->stride;
                unsigned char* out = p.bgrx.data() + static_cast<size_t>(y) * w * 4;
                for (int x = 0; x < w * 4; x += 4) {
                    out[x] = rgb ? in[x + 2] : in[x];
                    out[x + 1] = in[x + 1];
                    out[x + 2] = rgb ? in[x] : in[x + 2];
                    // A constant fourth byte keeps alpha or padding from making two equal pictures
                    // differ.
                    out[x + 3] = 0;
                }
            }
            // Locked only now that the pixels are copied, so a test asking for a picture does not
            // wait for the conversion. The serial is taken from the previous picture under the
            // same lock.
            std::lock_guard<std::mutex> lock(self->mutex_);
            p.serial = self->latest_.serial + 1;
            self->latest_ = std::move(p);
            self->cv_.notify_all();
        }
        // Reached for dropped frames too, so that their buffers also go back.
        pw.stream_queue_buffer(self->stream_, newest);
    }

    pw_thread_loop* loop_ = nullptr;
    pw_context* context_ = nullptr;
    pw_core* core_ = nullptr;
    pw_stream* stream_ = nullptr;
    spa_hook listener_ = {};
    spa_video_info_raw info_ = {};
    std::mutex mutex_;
    std::condition_variable cv_;
    Picture latest_;
};

// The desktop itself.
class GnomeStack {
public:
    // Starts everything with `monitors` virtual monitors of 1280x720 side by side; started() tells
    // whether it came up (the failure is reported to the test).
    // Without gnomeBackend, xdg-desktop-portal runs without the GNOME back end (and so without
    // remote desktop and screen cast).
    explicit GnomeStack(int monitors = 1, bool gnomeBackend = true) : monitors_(monitors) {
        // mkdtemp replaces the X's in place, so dir_ holds the real name afterwards. Any failure
        // from here on returns instead of throwing: the object then counts as constructed, and its
        // destructor still stops whatever was started.
        dir_ = "/tmp/ksgnome-XXXXXX";
        if (!mkdtemp(dir_.data())) {
            ADD_FAILURE() << "mkdtemp";
            return;
        }
        const auto begin = Clock::now();
        for (const char* sub : {"/run", "/home", "/home/.config", "/home/.cache", "/home/.local/share"})
            std::filesystem::create_directories(dir_ + sub);
        // The XDG base directory rules demand that the runtime folder be accessible to its owner
        // alone.
        std::filesystem::permissions(dir_ + "/run", std::filesystem::perms::owner_all);
        {
            // The block closes the file before dbus-daemon reads it. No service folder is
            // configured, so the bus starts nothing on request and each service needed has to be
            // started below.
            std::ofstream conf(dir_ + "/bus.conf");
            conf << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                    "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                    "<busconfig><type>session</type><listen>unix:path="
                 << dir_
                 << "/bus</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                    "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                    "<allow own=\"*\"/></policy></busconfig>\n";
        }
        address_ = "unix:path=" + dir_ + "/bus";
        // Set before the first Start, so that the programs find these folders and this bus instead
        // of the ones of the person running the tests. The test process shares the settings, which
        // is how a FrameGrabber reaches this PipeWire server.
        env_.Set("XDG_RUNTIME_DIR", dir_ + "/run");
        env_.Set("HOME", dir_ + "/home");
        env_.Set("XDG_CONFIG_HOME", dir_ + "/home/.config");
        env_.Set("XDG_CACHE_HOME", dir_ + "/home/.cache");
        env_.Set("XDG_DATA_HOME", dir_ + "/home/.local/share");
        env_.Set("XDG_STATE_HOME", dir_ + "/home/.local/state");
        env_.Set("DBUS_SESSION_BUS_ADDRESS", address_);
        env_.Set("XDG_CURRENT_DESKTOP", "GNOME");
        env_.Set("XDG_SESSION_TYPE", "wayland");
        env_.Set("GSETTINGS_BACKEND", "memory");
        env_.Set("NO_AT_BRIDGE", "1");
        env_.Set("GTK_A11Y", "none");
        // Removed so that no program connects to a display outside this desktop. WAYLAND_DISPLAY
        // is set again once mutter's own socket exists.
        env_.Unset("DISPLAY");
        env_.Unset("WAYLAND_DISPLAY");

        Start("dbus", {"dbus-daemon", "--config-file=" + dir_ + "/bus.conf", "--nofork"});
        if (!WaitFor([&] { return std::filesystem::exists(dir_ + "/bus"); }, 120000)) {
            Fail("the session bus");
            return;
        }
        bus_ = Connect(address_);
        if (!bus_)
            return;
        Start("pipewire", {"pipewire"});
        // The session manager gives up at once when PipeWire does not answer yet.
        if (!WaitFor([&] { return std::filesystem::exists(dir_ + "/run/pipewire-0"); }, 120000)) {
            Fail("PipeWire's socket");
            return;
        }
        Start("wireplumber", {"wireplumber"});
        std::vector<std::string> mutter = {"mutter", "--headless", "--wayland", "--no-x11",
                                           "--wayland-display=wayland-ks"};
        // MutterDesk relies on this width of 1280 to work out the left edge of each monitor, so
        // change both together.
        for (int i = 0; i < monitors; ++i) {
            mutter.push_back("--virtual-monitor");
            mutter.push_back("1280x720");
        }
        Start("mutter", mutter);
        if (!WaitFor([&] { return std::filesystem::exists(dir_ + "/run/wayland-ks"); }, 120000)) {
            Fail("mutter's Wayland socket");
            return;
        }
        env_.Set("WAYLAND_DISPLAY", "wayland-ks");
        Start("permission-store", {"/usr/libexec/xdg-permission-store"});
        if (gnomeBackend) {
            Start("portal-gnome", {"/usr/libexec/xdg-desktop-portal-gnome"});
            // The back end must own its name before the portal itself starts below, as the bus
            // would not start it on demand.
            if (!WaitFor([&] { return HasOwner(bus_, "org.freedesktop.impl.portal.desktop.gnome"); }, 120000)) {
                Fail("the GNOME portal back end");
                return;
            }
        }
        Start("portal", {"/usr/libexec/xdg-desktop-portal"});
        Start("animation", {"weston-simple-shm"});
        // Each name has its own limit of two minutes. Only when all four are owned does the stack
        // count as started.
        for (const char* name : {"org.freedesktop.portal.Desktop", "org.gnome.Mutter.RemoteDesktop",
                                 "org.gnome.Mutter.ScreenCast", "org.freedesktop.impl.portal.PermissionStore"})
            if (!WaitFor([&] { return HasOwner(bus_, name); }, 120000)) {
            Fail(name);
            return;
        }
        startup_ = std::chrono::duration<double>(Clock::now() - begin).count();
        started_ = true;
    }
    ~GnomeStack() {
        if (bus_)
            g_object_unref(bus_);
        // The reverse order of starting: clients before their servers.
        while (!processes_.empty())
            processes_.pop_back();
        // The template name still being there means that mkdtemp made no folder, so there is
        // nothing to remove.
        if (dir_.empty() || dir_ == "/tmp/ksgnome-XXXXXX")
            return;
        // A failed test's desktop folder stays, with its logs and pictures, for a look.
        if (testing::Test::HasFailure())
            printf("the desktop's folder is kept: %s\n", dir_.c_str());
        else
            std::filesystem::remove_all(dir_);
    }
    GnomeStack(const GnomeStack&) = delete;
    GnomeStack& operator=(const GnomeStack&) = delete;

    bool started() const { return started_; }
    double startupSeconds() const { return startup_; }
    const std::string& address() const { return address_; }
    const std::string& dir() const { return dir_; }
    GDBusConnection* bus() const { return bus_; }
    int monitors() const { return monitors_; }

    // A process of the desktop by its short name (see the constructor), or null.
    kstest::Process* process(const std::string& name) {
        for (auto& p : processes_)
            if (p.first == name)
                return p.second.get();
        return nullptr;
    }
    // Starts the session manager again when it has ended (without it no stream is linked).
    void ReviveSessionManager() {
        // Wait(0) only asks, without waiting, whether the process has ended; one that still runs
        // is left alone.
        for (auto& p : processes_)
            if (p.first == "wireplumber" && p.second->Wait(0) >= 0) {
                p.second = std::make_unique<kstest::Process>(std::vector<std::string>{"wireplumber"},
                                                             std::string(), dir_ + "/wireplumber.log");
            }
    }
    // Stops the animated client and starts it again.
    void RestartAnimation() {
        for (auto& p : processes_)
            if (p.first == "animation") {
                // The new client is created before the assignment destroys the old one, so both
                // exist for a moment.
                p.second = std::make_unique<kstest::Process>(std::vector<std::string>{"weston-simple-shm"},
                                                             std::string(), dir_ + "/animation.log");
            }
    }
    // Starts another program in the desktop's environment; it is stopped with the desktop.
    kstest::Process& Start(const std::string& name, const std::vector<std::string>& argv) {
        // The name also names the log file, which Log and Fail read back. The reference returned
        // stays valid when the list grows, because the list holds pointers and the processes
        // themselves do not move.
        processes_.emplace_back(name, std::make_unique<kstest::Process>(argv, std::string(), dir_ + "/" + name + ".log"));
        return *processes_.back().second;
    }
    std::string Log(const std::string& name) const {
        std::ifstream in(dir_ + "/" + name + ".log");
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

private:
    void Fail(const std::string& what) {
        std::string logs;
        // Adds the log of every process started so far, since the cause often lies in an earlier
        // one than the one waited for.
        for (auto& p : processes_)
            logs += "--- " + p.first + ":\n" + Log(p.first);
        ADD_FAILURE() << "the GNOME desktop did not come up: no " << what << "\n" << logs;
    }

    int monitors_;
    std::string dir_;
    std::string address_;
    desktoptest::ScopedEnv env_;
    GDBusConnection* bus_ = nullptr;
    // In starting order, which the destructor depends on to stop them backwards.
    std::vector<std::pair<std::string, std::unique_ptr<kstest::Process>>> processes_;
    bool started_ = false;
    double startup_ = 0;
};

// The tests' own remote-desktop session with mutter, with a screen-cast stream of each monitor.
class MutterDesk {
public:
    static constexpr const char* kRemoteDesktop = "org.gnome.Mutter.RemoteDesktop";
    static constexpr const char* kScreenCast = "org.gnome.Mutter.ScreenCast";

    // Creates a remote-desktop session, ties a screen-cast session to it, records each monitor,
    // then starts both and waits for their first frames. Every failure returns early with ready_
    // still false, and the destructor copes with a session that is only partly set up.
    MutterDesk(GnomeStack& stack) : bus_(stack.bus()) {
        std::string error;
        GVariant* r = Call(bus_, kRemoteDesktop, "/org/gnome/Mutter/RemoteDesktop", kRemoteDesktop,
                           "CreateSession", nullptr, &error);
        if (!r) {
            ADD_FAILURE() << "mutter remote desktop: " << error;
            return;
        }
        const char* path;
        // The format &o lends a pointer into the reply, so the path is copied before the reply is
        // released.
        g_variant_get(r, "(&o)", &path);
        rdSession_ = path;
        g_variant_unref(r);
        r = Call(bus_, kRemoteDesktop, rdSession_.c_str(), "org.freedesktop.DBus.Properties", "Get",
                 g_variant_new("(ss)", "org.gnome.Mutter.RemoteDesktop.Session", "SessionId"), &error);
        if (!r) {
            ADD_FAILURE() << "session id: " << error;
            return;
        }
        GVariant* v;
        g_variant_get(r, "(v)", &v);
        const std::string id = g_variant_get_string(v, nullptr);
        g_variant_unref(v);
        g_variant_unref(r);

        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
        // This option joins the two sessions: only the remote-desktop one is started and stopped
        // here, and pointer positions can refer to the recorded streams.
        g_variant_builder_add(&options, "{sv}", "remote-desktop-session-id", g_variant_new_string(id.c_str()));
        r = Call(bus_, kScreenCast, "/org/gnome/Mutter/ScreenCast", kScreenCast, "CreateSession",
                 g_variant_new("(a{sv})", &options), &error);
        if (!r) {
            ADD_FAILURE() << "mutter screen cast: " << error;
            return;
        }
        g_variant_get(r, "(&o)", &path);
        scSession_ = path;
        g_variant_unref(r);

        for (int i = 0; i < stack.monitors(); ++i) {
            GVariantBuilder o;
            g_variant_builder_init(&o, G_VARIANT_TYPE("a{sv}"));
            g_variant_builder_add(&o, "{sv}", "cursor-mode", g_variant_new_uint32(0));  // hidden
            // The connector names count from 0 in the same order as the monitors, so index i fits
            // both the name and the left edge.
            const std::string connector = "Meta-" + std::to_string(i);
            r = Call(bus_, kScreenCast, scSession_.c_str(), "org.gnome.Mutter.ScreenCast.Session", "RecordMonitor",
                     g_variant_new("(sa{sv})", connector.c_str(), &o), &error);
            if (!r) {
                ADD_FAILURE() << "record " << connector << ": " << error;
                return;
            }
            g_variant_get(r, "(&o)", &path);
            Monitor m;
            m.stream = path;
            m.left = 1280 * i;  // mutter places virtual monitors side by side, left to right
            monitors_.push_back(std::move(m));
            g_variant_unref(r);
        }
        // Subscribed before Start, because the signals announcing the nodes follow it and an
        // earlier one would be missed. The list of monitors is complete by now, so the handler
        // finds every stream path in it.
        subscription_ = g_dbus_connection_signal_subscribe(
            bus_, nullptr, "org.gnome.Mutter.ScreenCast.Stream", "PipeWireStreamAdded", nullptr, nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE, OnStreamAdded, this, nullptr);
        context_ = g_main_context_new();
        r = Call(bus_, kRemoteDesktop, rdSession_.c_str(), "org.gnome.Mutter.RemoteDesktop.Session", "Start",
                 nullptr, &error);
        if (!r) {
            ADD_FAILURE() << "start: " << error;
            return;
        }
        g_variant_unref(r);
        // The signals are dispatched by the default main context of this thread.
        const bool named = WaitFor(
            [&] {
                // Runs OnStreamAdded on this thread for each waiting signal. The mutex must not be
                // held yet: the handler takes it too, and locking it twice on one thread would
                // hang.
                while (g_main_context_iteration(nullptr, FALSE)) {
                }
                std::lock_guard<std::mutex> lock(mutex_);
                // Node 0 means not announced yet; the wait ends when every monitor has its number.
                for (const Monitor& m : monitors_)
                    if (m.node == 0)
                        return false;
                return true;
            },
            120000);
        if (!named) {
            ADD_FAILURE() << "mutter named no PipeWire node for its streams";
            return;
        }
        // A stream connected while the session manager is still busy may never be linked: it is
        // made again when no frame comes.
        for (Monitor& m : monitors_) {
            for (int attempt = 0; attempt < 8; ++attempt) {
                // The old stream is destroyed before its successor connects, so there are never
                // two for one monitor. Each of the 8 attempts waits up to 20 seconds for a frame.
                m.grabber.reset();
                m.grabber = std::make_unique<FrameGrabber>(m.node);
                if (m.grabber->Next(0, 20000).width != 0)
                    break;
                stack.ReviveSessionManager();
                stack.RestartAnimation();  // a screen that does not change sends nothing
            }
            if (m.grabber->Latest().width == 0) {
                ADD_FAILURE() << "no frame from mutter's stream of " << m.stream << "\n--- animation:\n"
                              << stack.Log("animation") << "\n--- wireplumber:\n" << stack.Log("wireplumber")
                              << "\n--- mutter:\n" << stack.Log("mutter");
                return;
            }
        }
        ready_ = true;
    }
    ~MutterDesk() {
        // Destroys the grabbers first, so that the streams are closed from this side before the
        // session that feeds them is stopped.
        monitors_.clear();
        if (subscription_)
            g_dbus_connection_signal_unsubscribe(bus_, subscription_);
        // An empty path means that no session was created. A failed Stop is ignored, as the
        // session may already have ended.
        if (!rdSession_.empty()) {
            GVariant* r = Call(bus_, kRemoteDesktop, rdSession_.c_str(), "org.gnome.Mutter.RemoteDesktop.Session",
                               "Stop", nullptr);
            if (r)
                g_variant_unref(r);
        }
        if (context_)
            g_main_context_unref(context_);
    }
    MutterDesk(const MutterDesk&) = delete;
    MutterDesk& operator=(const MutterDesk&) = delete;

    bool ready() const { return ready_; }

    // The newest picture of monitor i newer than `after` (0: any), waiting up to timeoutMs.
    Picture Screen(int i = 0, uint64_t after = 0, int timeoutMs = 30000) {
        return monitors_.at(i).grabber->Next(after, timeoutMs);
    }

    // Desktop coordinates.
    bool MovePointer(int x, int y) {
        // Mutter expects a position relative to a stream, so the monitor's left edge is
        // subtracted: with two monitors, x = 1300 becomes 20 on the second.
        const Monitor& m = x >= 1280 && monitors_.size() > 1 ? monitors_[1] : monitors_[0];
        return Session("NotifyPointerMotionAbsolute",
                       g_variant_new("(sdd)", m.stream.c_str(), static_cast<double>(x - m.left), static_cast<double>(y)));
    }
    bool Button(int evdevButton, bool pressed) {
        return Session("NotifyPointerButton", g_variant_new("(ib)", evdevButton, pressed ? TRUE : FALSE));
    }
    bool Click(int x, int y) {
        // Stops at the first call that fails; Session has already reported it to the test.
        return MovePointer(x, y) && Button(0x110, true) && Button(0x110, false);
    }
    bool Scroll(unsigned axis, int steps) {
        return Session("NotifyPointerAxisDiscrete", g_variant_new("(ui)", axis, steps));
    }
    bool Key(int evdevKey, bool pressed) {
        return Session("NotifyKeyboardKeycode", g_variant_new("(ub)", static_cast<uint32_t>(evdevKey), pressed ? TRUE : FALSE));
    }

private:
    struct Monitor {
        std::string stream;
        int left = 0;
        // Stays 0 until mutter announces the stream's PipeWire node.
        uint32_t node = 0;
        std::unique_ptr<FrameGrabber> grabber;
    };

    // Sends one input call and waits for the reply, so consecutive events reach mutter in the
    // order of the calls.
    bool Session(const char* method, GVariant* args) {
        std::string error;
        GVariant* r = Call(bus_, kRemoteDesktop, rdSession_.c_str(), "org.gnome.Mutter.RemoteDesktop.Session",
                           method, args, &error);
        if (!r) {
            ADD_FAILURE() << method << ": " << error;
            return false;
        }
        g_variant_unref(r);
        return true;
    }

    static void OnStreamAdded(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar*,
                              GVariant* parameters, gpointer data) {
        auto* self = static_cast<MutterDesk*>(data);
        uint32_t node = 0;
        g_variant_get(parameters, "(u)", &node);
        std::lock_guard<std::mutex> lock(self->mutex_);
        // Matched by object path, so the order in which mutter announces the streams does not
        // matter.
        for (Monitor& m : self->monitors_)
            if (m.stream == path)
                m.node = node;
    }

    // Borrowed from the GnomeStack and not released here.
    GDBusConnection* bus_;
    std::string rdSession_, scSession_;
    std::vector<Monitor> monitors_;
    guint subscription_ = 0;
    GMainContext* context_ = nullptr;
    std::mutex mutex_;
    bool ready_ = false;
};

}  // namespace gnometest
