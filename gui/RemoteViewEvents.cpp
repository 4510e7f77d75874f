/*
 * Carries reports from service threads to the GUI thread and maps view codes and frame-rate modes
 * to the window's values. Each listener copies its arguments, then blocks until deliver has run,
 * so a GUI thread waiting for that service thread would deadlock.
 */
#include "gui/RemoteViewEvents.h"

#include <cstring>

#include "desktop/ScreenCapture.h"
#include "gui/GuiThread.h"

MonitorCallback MakeMonitorListener(NodeOwnerLookup ownerOf,
                                    std::function<void(const RemoteViewReport&)> deliver) {
    return [ownerOf, deliver](const std::string& nid, const std::string& /*gid*/,
                              const TQ::Screen_Capture::Monitor& monitor, const void* view, unsigned code) {
        RemoteViewReport report;
        std::string owner;
        // If the lookup is empty or returns false, report.owner stays empty, whatever was written
        // to owner.
        if (ownerOf && ownerOf(nid, owner))
            report.owner = owner;
        report.nid = nid;
        report.id = static_cast<uint32_t>(monitor.Id);
        report.index = monitor.Index;
        report.width = monitor.Width;
        report.height = monitor.Height;
        // The length is bounded by the array, so a name that fills it without a NUL is not read
        // past its end.
        report.name.assign(monitor.FriendlyName, strnlen(monitor.FriendlyName, sizeof(monitor.FriendlyName)));
        report.view = view;
        report.code = code;
        // Capturing locals by reference relies on this call returning only after deliver has run;
        // a queued call would need copies.
        RunOnGuiThread([&deliver, &report] { deliver(report); });
    };
}

ConnectResultCallback MakeConnectResultListener(
    std::function<void(const std::string& code, const std::string& gid, const std::string& uid,
                       const std::string& nid)>
        deliver) {
    return [deliver](const std::string& code, const std::string& gid, const std::string& uid,
                     const std::string& nid) {
        const std::string c = code, g = gid, u = uid, n = nid;
        RunOnGuiThread([&] { deliver(c, g, u, n); });
    };
}

std::string ViewErrorFromCode(unsigned code) {
    switch (code) {
        case 0:
            return std::string();
        case 1:
        case 22:
            return "capture_failed";
        case 110:
            return "capture_timeout";
        default:
            return "hub/connect_error";
    }
}

bool FrameRateOfMode(int mode, uint32_t& framesPerSecond) {
    static const uint32_t rates[] = {5, 10, 30};
    // A refused mode leaves framesPerSecond untouched; mode 1 gives 10.
    if (mode < 0 || mode > 2)
        return false;
    framesPerSecond = rates[mode];
    return true;
}
