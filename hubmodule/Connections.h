#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include <boost/function.hpp>

namespace TQ {
namespace Screen_Capture {
struct Monitor;
}
}  // namespace TQ

// Hears of the remote monitors that viewing sessions show: (controlled node, group, monitor,
// its view or null when the view is gone, 0 when the view appeared or changed, else the
// failure value). Called on a viewing session's thread.
using MonitorListener =
    boost::function<void(const std::string& nid, const std::string& gid,
                         const TQ::Screen_Capture::Monitor& monitor, const void* view, unsigned code)>;

// The process-wide channel manager: peer listeners, channel set-up and channel groups. The hub
// link and the hub protocol reach it through table() (hubmodule/ConnectionsImpl.h).
class Connections {
public:
    class Impl;

    // The process-wide channel table, made on first use; null once end() has run.
    static std::shared_ptr<Impl> table();
    // At process end, once the hub link's threads are joined: ends the process-wide table (its
    // listeners, probes, channels, viewing sessions and served connections) and lets it go.
    // True when it is destroyed on return or was never made.
    static bool end();

    // Monitor listeners; ids come from a counter starting at 0. An unknown id is ignored. Once
    // the table has ended, subscribe gives kNoListener.
    static constexpr uint64_t kNoListener = ~uint64_t(0);
    static uint64_t subscribe(MonitorListener listener);
    static void unsubscribe(uint64_t id);
    // Viewer options for the viewing session of group gid; ~0 leaves a value unchanged, a null
    // monitors set leaves the monitor list. 0 when the group has no viewing session or the
    // message was not sent, else non-zero.
    static int set_options(const std::string& gid, uint32_t frame_rate, uint32_t encoding, uint32_t quality,
                           uint32_t disable_ui_effects, uint32_t adjust_resolution,
                           const std::set<uint32_t>* monitors);
    // Whether a channel to node nid exists outside the groups already told ended at the hub; adds
    // its ids and kinds to the sets (either may be null).
    static bool has_connection(const std::string& nid, std::set<std::string>* chids,
                               std::set<std::string>* kinds);

    Connections() = delete;
};

// At process end, once the hub link's threads are joined: ends and destroys the channel table,
// then the sharing server with its capture and clipboard. Nothing for one that has ended
// already. True when both are destroyed on return.
bool EndChannelsAndSharing();
