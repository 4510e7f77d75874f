/*
 * Fills the table of functions through which the main window reaches the hub, the peer nodes, the
 * chat session and the quick-connect backend. The lambdas capture nothing and look up their target
 * when they are called, so building or copying a table starts nothing and copies behave alike.
 * Real builds the forwarding part, and Program adds the two start-up entries on top of it.
 */
#include "gui/WindowCalls.h"

#include <QCoreApplication>
#include <QStringList>

#include "chat/ChatSession.h"
#include "gui/Handover.h"
#include "gui/SessionUrl.h"
#include "hubmodule/Connections.h"
#include "hubmodule/ConnectionsImpl.h"
#include "hubmodule/Nodes.h"
#include "hubmodule/Protocol.h"
#include "hubmodule/hub/Hub.h"

// startup_url and handover_path stay unset here, which is how a window built on this table does
// without the start-up URL.
WindowCalls WindowCalls::Real() {
    using corvane::ks2::chat::Backend;
    using corvane::ks2::chat::Session;
    // Calling an unset std::function throws std::bad_function_call, so an entry added to
    // WindowCalls must be filled in here too, unless its callers test it first.
    WindowCalls calls;
    calls.hub_start = [] { Hub::instance().start(); };
    calls.hub_close = [] { Hub::instance().close(); };
    calls.hub_join = [] { Hub::instance().join(); };
    calls.stop_connections = [] { Hub::instance().stop_connections(); };
    calls.stop = [] { IoContextSingleton::stop(); };
    calls.end_channels = [] { EndChannelsAndSharing(); };

    // The number returned is the id that unsubscribe_views expects. Ids from subscribe_results
    // belong to the hub protocol and go to unsubscribe instead, so the two kinds must not be
    // mixed.
    calls.subscribe_views = [](MonitorListener listener) {
        return Connections::subscribe(std::move(listener));
    };
    calls.unsubscribe_views = [](uint64_t id) { Connections::unsubscribe(id); };
    // monitors is handed on as a pointer, so null and an empty set reach the channel manager as
    // different values.
    calls.set_options = [](const std::string& gid, uint32_t frame_rate, uint32_t encoding, uint32_t quality,
                           uint32_t disable_effects, uint32_t adjust_resolution,
                           const std::set<uint32_t>* monitors) {
        return Connections::set_options(gid, frame_rate, encoding, quality, disable_effects,
                                        adjust_resolution, monitors);
    };
    calls.has_connection = [](const std::string& nid, std::set<std::string>* chids,
                              std::set<std::string>* kinds) {
        return Connections::has_connection(nid, chids, kinds);
    };

    calls.subscribe_results = [](ResultListener listener) {
        return Protocol::instance().subscribe(std::move(listener));
    };
    calls.unsubscribe = [](uint64_t id) { Protocol::instance().unsubscribe(id); };
    calls.has_func = [](const std::string& nid, const std::string& name) {
        return Nodes::instance().has_func(nid, name);
    };

    calls.info = [] { return Session::Instance().GetInfo(); };
    calls.startup = [](const std::string& token, const std::string& request_id, const std::string& client_id,
                       const std::string& client_nid, bool quick) {
        return Session::Instance().Startup(token, request_id, client_id, client_nid, quick);
    };
    calls.is_connected = [] { return Session::Instance().IsConnected(); };
    calls.connect = [](const std::string& request_id, const std::string& client_id,
                       const std::string& client_nid) {
        return Session::Instance().Connect(request_id, client_id, client_nid);
    };
    calls.switch_client = [](const std::string& request_id, const std::string& client_id,
                             const std::string& client_nid, bool quick) {
        return Session::Instance().SwitchClient(request_id, client_id, client_nid, quick);
    };
    calls.disconnect = [] { Session::Instance().Disconnect(); };
    calls.client_nodes = [](const std::string& client_id) {
        return Session::Instance().GetClientNodes(client_id);
    };
    // The answers are written straight into the caller's strings, and the session's own result
    // says whether the call succeeded.
    calls.node_info = [](const std::string& nid, std::string& user, std::string& name, std::string& sys) {
        return Session::Instance().GetNodeInfo(nid, user, name, sys);
    };
    calls.node_display = [](const std::string& nid, int& index, std::string& name, int& w, int& h) {
        return Session::Instance().GetNodeDisplay(nid, index, name, w, h);
    };
    calls.node_permissions = [](const std::string& nid, bool& view, bool& ctrl) {
        return Session::Instance().GetNodePermissions(nid, view, ctrl);
    };
    calls.end_session = [] { return Session::Instance().EndSession(); };
    // A table may leave this entry and the next three out, which stands for "never"; here the
    // session is asked each time.
    calls.end_held = [] { return Session::Instance().EndHeld(); };
    calls.end_unconfirmed = [] { return Session::Instance().EndUnconfirmed(); };
    calls.chat_closed = [] { return Session::Instance().ChatClosed(); };
    calls.chat_ended_by_server = [] { return Session::Instance().ChatEndedByServer(); };

    calls.backend_start = [](const BackendCallback& callback) { Backend::Instance().Start(callback); };
    calls.refresh_token = [] { Backend::Instance().RefreshToken(); };
    calls.link = [] { return Backend::Instance().GetLink(); };
    calls.token = [] { return Backend::Instance().GetToken(); };
    // This id is a number, while startup, connect and switch_client take client_id as text, so a
    // caller that passes it on has to convert it.
    calls.client_id = [] { return Backend::Instance().GetClientId(); };
    return calls;
}

WindowCalls WindowCalls::Program() {
    WindowCalls calls = Real();
    // The command line is read when the entry is called, which needs the application object; the
    // table itself can be built before that object exists.
    calls.startup_url = [] { return StartupUrl(QCoreApplication::arguments()); };
    calls.handover_path = [] { return SingleInstanceSocketPath(); };
    return calls;
}
