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
// link and the hub protocol reach it through Connections::Impl (hubmodule/ConnectionsImpl.h).
class Connections {
public:
    static Connections& instance();

    // Monitor listeners; ids come from a counter starting at 0. An unknown id is ignored.
    uint64_t subscribe(MonitorListener listener);
    void unsubscribe(uint64_t id);
    // Viewer options for the viewing session of group gid; ~0 leaves a value unchanged, a null
    // monitors set leaves the monitor list. 0 when the group has no viewing session or the
    // message was not sent, else non-zero.
    int set_options(const std::string& gid, uint32_t frame_rate, uint32_t encoding, uint32_t quality,
                    uint32_t disable_ui_effects, uint32_t adjust_resolution,
                    const std::set<uint32_t>* monitors);
    // Whether a channel to node nid exists; adds its ids and kinds to the sets (either may be null).
    bool has_connection(const std::string& nid, std::set<std::string>* chids, std::set<std::string>* kinds);

    class Impl;
    Impl& impl() { return *impl_; }

private:
    Connections();
    ~Connections();
    std::shared_ptr<Impl> impl_;
};
