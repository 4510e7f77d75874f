#pragma once

// The two service listeners of the main window and the pure rules of its remote-view events.
// The listeners run on service threads: they copy what they are given and hand it to the GUI
// thread (RunOnGuiThread), returning only once the GUI thread has run it.

#include <cstdint>
#include <functional>
#include <string>

namespace TQ {
namespace Screen_Capture {
struct Monitor;
}  // namespace Screen_Capture
}  // namespace TQ

// One report of the channel manager about a remote monitor's view, copied off the reporting
// thread. owner is the node's owner as the chat session knew it on that thread (empty when it
// did not); the window falls back to its own client id on the GUI thread.
struct RemoteViewReport {
    std::string owner;
    std::string nid;
    uint32_t id = 0;
    int32_t index = 0;
    int32_t width = 0;
    int32_t height = 0;
    std::string name;
    const void* view = nullptr;
    unsigned code = 0;
};

// The channel manager's listener signature (nid, gid, monitor, view, code).
using MonitorCallback =
    std::function<void(const std::string& nid, const std::string& gid,
                       const TQ::Screen_Capture::Monitor& monitor, const void* view, unsigned code)>;
// The hub protocol's result listener signature (code, gid, uid, nid).
using ConnectResultCallback = std::function<void(const std::string& code, const std::string& gid,
                                                 const std::string& uid, const std::string& nid)>;

// The owner of a node as the chat session reports it; false when the node is unknown.
using NodeOwnerLookup = std::function<bool(const std::string& nid, std::string& owner)>;

// A monitor listener that asks ownerOf on the reporting thread, copies the report and runs
// deliver with it on the GUI thread.
MonitorCallback MakeMonitorListener(NodeOwnerLookup ownerOf,
                                    std::function<void(const RemoteViewReport&)> deliver);

// A result listener that copies the four texts and runs deliver with them on the GUI thread.
ConnectResultCallback MakeConnectResultListener(
    std::function<void(const std::string& code, const std::string& gid, const std::string& uid,
                       const std::string& nid)>
        deliver);

// The error a view record shows for a view's code: "" for 0, "capture_failed" for 1 and 22,
// "capture_timeout" for 110, "hub/connect_error" for any other.
std::string ViewErrorFromCode(unsigned code);

// The frame rate sent for a stored frame-rate mode: 5, 10 or 30 for 0, 1 or 2; false (nothing to
// send) for any other mode.
bool FrameRateOfMode(int mode, uint32_t& framesPerSecond);
