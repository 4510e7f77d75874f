/*
 * Lists the desktop's monitors, asking the Wayland compositor first and the X server's Xinerama
 * extension only when that yields none. On the Wayland side each announced output gets a heap
 * record, whose address its listener callbacks receive and fill while the round trips run; records
 * that have a size are then copied out. Both ways build their entries with CreateMonitor and open
 * a connection just for the one call, so nothing is kept between calls.
 */
#include <X11/Xlib.h>
#include <X11/extensions/Xinerama.h>
#include <wayland-client.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "desktop/FrameProcessor.h"
#include "desktop/ScreenCapture.h"

namespace TQ {
namespace Screen_Capture {

namespace {

// Newest wl_output version whose events are handled here.
constexpr uint32_t kOutputVersion = 3;

// The listener keeps the raw address of this record, so it lives behind a unique_ptr: the vector
// may grow and move its pointers while the record itself stays put.
struct Output {
    uint32_t name;
    Monitor monitor;
    wl_output* output;
};

void OnGeometry(void* data, wl_output*, int32_t x, int32_t y, int32_t, int32_t, int32_t, const char* make,
                const char* model, int32_t transform) {
    Monitor& m = static_cast<Output*>(data)->monitor;
    m.OffsetX = m.OriginalOffsetX = x;
    m.OffsetY = m.OriginalOffsetY = y;
    // A null make or model counts as empty text; snprintf cuts a name too long for the field and
    // still terminates it.
    std::snprintf(m.Name, sizeof(m.Name), "%s %s", make ? make : "", model ? model : "");
    std::memcpy(m.FriendlyName, m.Name, sizeof(m.Name));
    switch (transform) {
        case WL_OUTPUT_TRANSFORM_NORMAL:
            m.Rotation = 0;
            break;
        case WL_OUTPUT_TRANSFORM_90:
            m.Rotation = 90;
            break;
        case WL_OUTPUT_TRANSFORM_180:
            m.Rotation = 180;
            break;
        case WL_OUTPUT_TRANSFORM_270:
            m.Rotation = 270;
            break;
        default:  // flipped: the rotation stays
            break;
    }
}

// Every mode, whatever its flags: the last one wins.
void OnMode(void* data, wl_output*, uint32_t, int32_t width, int32_t height, int32_t) {
    Monitor& m = static_cast<Output*>(data)->monitor;
    // The size is kept as sent, untouched by the transform: a 1920x1080 mode on an output turned
    // by 90 degrees still gives Width 1920.
    m.Width = m.OriginalWidth = width;
    m.Height = m.OriginalHeight = height;
}

// The end of an event group needs no action, because the records are read only after both round
// trips.
void OnDone(void*, wl_output*) {}

// Sent from wl_output version 2 on; with an older compositor Scaling stays at the 1.0 given in
// OnGlobal.
void OnScale(void* data, wl_output*, int32_t factor) {
    static_cast<Output*>(data)->monitor.Scaling = static_cast<float>(factor);
}

// Name and description events exist from version 4 on, above the highest version bound here, so
// these two only fill their listener slots.
void OnName(void*, wl_output*, const char*) {}
void OnDescription(void*, wl_output*, const char*) {}

const wl_output_listener kOutputListener = {OnGeometry, OnMode, OnDone, OnScale, OnName, OnDescription};

void OnGlobal(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t version) {
    if (std::strcmp(interface, wl_output_interface.name) != 0)
        return;
    auto* outputs = static_cast<std::vector<std::unique_ptr<Output>>*>(data);
    auto record = std::make_unique<Output>();
    record->name = name;
    // The size starts at 0 and stays so until a mode event arrives; WaylandMonitors uses that to
    // leave out outputs without a mode.
    record->monitor = CreateMonitor(static_cast<int>(outputs->size()), static_cast<int>(name), 0, 0, 0, 0, 0,
                                    "", "", 0, 1.0f);
    // Binding above the announced version is a protocol error, so the lower of the two is taken:
    // announced 4 binds 3, announced 2 binds 2.
    record->output = static_cast<wl_output*>(wl_registry_bind(
        registry, name, &wl_output_interface, version < kOutputVersion ? version : kOutputVersion));
    if (record->output)
        wl_output_add_listener(record->output, &kOutputListener, record.get());
    outputs->push_back(std::move(record));
}

void OnGlobalRemove(void*, wl_registry*, uint32_t) {}

const wl_registry_listener kRegistryListener = {OnGlobal, OnGlobalRemove};

// Whether the environment names a Wayland display at all; without one, libwayland writes an
// error line to standard error on every attempt (an X11 session without XDG_RUNTIME_DIR).
bool WaylandNamed() {
    const char* socket = std::getenv("WAYLAND_SOCKET");
    const char* name = std::getenv("WAYLAND_DISPLAY");
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // A display name that is not an absolute path is looked up in the runtime directory, and a
    // default name is used when none is set. So the directory alone is enough, while
    // WAYLAND_DISPLAY=wayland-1 with neither directory nor socket gives false.
    return (socket && *socket) || (name && name[0] == '/') || (runtime && *runtime);
}

std::vector<Monitor> WaylandMonitors() {
    std::vector<Monitor> result;
    if (!WaylandNamed())
        return result;
    wl_display* display = wl_display_connect(nullptr);
    if (!display)
        return result;
    std::vector<std::unique_ptr<Output>> outputs;
    wl_registry* registry = wl_display_get_registry(display);
    if (registry) {
        wl_registry_add_listener(registry, &kRegistryListener, &outputs);
        // The first round trip brings the globals (and binds the outputs), the second their
        // events.
        wl_display_roundtrip(display);
        wl_display_roundtrip(display);
    }
    for (const auto& record : outputs) {
        if (record->monitor.Width != 0 && record->monitor.Height != 0)
            result.push_back(record->monitor);
        // The proxies must go before the disconnect, which frees the display they belong to. The
        // result holds copies of the monitors and does not depend on the records.
        if (record->output)
            wl_output_destroy(record->output);
    }
    if (registry)
        wl_registry_destroy(registry);
    wl_display_disconnect(display);
    return result;
}

std::vector<Monitor> XineramaMonitors() {
    std::vector<Monitor> result;
    // Whoever asks (the hub link's device report too) opens and closes its connection while the
    // capture threads may open and close theirs.
    std::lock_guard<std::recursive_mutex> lock(XlibConnectionMutex());
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return result;
    int count = 0;
    // Null when Xinerama is not active, which leaves the result empty.
    XineramaScreenInfo* screens = XineramaQueryScreens(display, &count);
    if (screens) {
        for (int i = 0; i < count; ++i) {
            const std::string name = "Display " + std::to_string(i);
            // CreateMonitor takes height before width. Xinerama reports neither rotation nor
            // scale, hence the fixed 0 and 1.0.
            result.push_back(CreateMonitor(i, screens[i].screen_number, screens[i].height, screens[i].width,
                                           screens[i].x_org, screens[i].y_org, name, name, 0, 1.0f));
        }
        XFree(screens);
    }
    XCloseDisplay(display);
    return result;
}

}  // namespace

std::vector<Monitor> GetMonitors(bool) {
    std::vector<Monitor> monitors = WaylandMonitors();
    if (monitors.empty())
        monitors = XineramaMonitors();
    return monitors;
}

}  // namespace Screen_Capture
}  // namespace TQ
