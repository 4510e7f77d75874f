#pragma once

// Everything the main window calls outside the GUI: the hub link, the stop signal, the channel
// manager, the hub protocol, the table of peer nodes, the chat session and the quick-connect
// backend, gathered in one table. Real() forwards to the process-wide objects, which the window
// of MainWindow::instance() uses; tests build windows with tables of their own.

#include <cstdint>
#include <functional>
#include <set>
#include <string>

#include "chat/QuickBackend.h"

namespace TQ {
namespace Screen_Capture {
struct Monitor;
}
}  // namespace TQ

namespace orvandel {
namespace gui {
namespace chat {
class Info;
}
}  // namespace gui
}  // namespace orvandel

struct WindowCalls {
    using MonitorListener =
        std::function<void(const std::string& nid, const std::string& gid,
                           const TQ::Screen_Capture::Monitor& monitor, const void* view, unsigned code)>;
    using ResultListener = std::function<void(const std::string& code, const std::string& gid,
                                              const std::string& uid, const std::string& nid)>;
    using BackendCallback = corvane::ks2::chat::Backend::Callback;

    // An id that names no listener.
    static constexpr uint64_t kNoListener = ~uint64_t(0);
    // An option value that leaves the option unchanged.
    static constexpr uint32_t kUnchanged = 0xFFFFFFFFu;

    // Hub link.
    std::function<void()> hub_start;
    std::function<void()> hub_close;
    std::function<void()> hub_join;
    std::function<void()> stop_connections;
    // The process-wide stop signal: every hub handler returns at once afterwards.
    std::function<void()> stop;
    // Once the link's threads are joined: the channel manager and the sharing server are ended
    // and destroyed, in that order.
    std::function<void()> end_channels;

    // Channel manager.
    std::function<uint64_t(MonitorListener listener)> subscribe_views;
    std::function<void(uint64_t id)> unsubscribe_views;
    // Viewer options for channel group gid; kUnchanged leaves one as it is, null monitors leaves
    // the watched monitors. Non-zero when the options were sent.
    std::function<int(const std::string& gid, uint32_t frame_rate, uint32_t encoding, uint32_t quality,
                      uint32_t disable_effects, uint32_t adjust_resolution,
                      const std::set<uint32_t>* monitors)>
        set_options;
    std::function<bool(const std::string& nid, std::set<std::string>* chids, std::set<std::string>* kinds)>
        has_connection;

    // Hub protocol.
    std::function<uint64_t(ResultListener listener)> subscribe_results;
    std::function<void(uint64_t id)> unsubscribe;

    // Table of peer nodes.
    std::function<bool(const std::string& nid, const std::string& name)> has_func;

    // Chat session.
    std::function<orvandel::gui::chat::Info*()> info;
    std::function<bool(const std::string& token, const std::string& request_id, const std::string& client_id,
                       const std::string& client_nid, bool quick)>
        startup;
    std::function<bool()> is_connected;
    std::function<bool(const std::string& request_id, const std::string& client_id,
                       const std::string& client_nid)>
        connect;
    std::function<bool(const std::string& request_id, const std::string& client_id,
                       const std::string& client_nid, bool quick)>
        switch_client;
    std::function<void()> disconnect;
    std::function<std::set<std::string>(const std::string& client_id)> client_nodes;
    std::function<bool(const std::string& nid, std::string& user, std::string& name, std::string& sys)>
        node_info;
    std::function<bool(const std::string& nid, int& index, std::string& name, int& w, int& h)> node_display;
    std::function<bool(const std::string& nid, bool& view, bool& ctrl)> node_permissions;
    std::function<bool()> end_session;
    // An end of the session has not reached the chat connection up now, or the chat server has
    // not confirmed it (unset: never).
    std::function<bool()> end_held;
    std::function<bool()> end_unconfirmed;
    // The chat connection is closed and nothing under way opens it again, so that an unconfirmed
    // end cannot be told before a new login (unset: never).
    std::function<bool()> chat_closed;
    // Closed so because the chat server ended the open connection in order (unset: never).
    std::function<bool()> chat_ended_by_server;

    // Quick-connect backend.
    std::function<void(const BackendCallback& callback)> backend_start;
    std::function<void()> refresh_token;
    std::function<std::string()> link;
    std::function<std::string()> token;
    std::function<int64_t()> client_id;

    // Session URL intake: the URL the console was started with and the path of the
    // single-instance socket (empty: no hand-over). Without startup_url the window takes no
    // start-up URL: it neither hands one over nor listens nor processes one.
    std::function<std::string()> startup_url;
    std::function<std::string()> handover_path;

    // The table that forwards to the process-wide objects.
    static WindowCalls Real();
    // Real() with the intake of the console program: the process's command line or start-up
    // block, and the per-user single-instance socket.
    static WindowCalls Program();
};
