#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <json/value.h>

#include "chat/ChatEnvelope.h"
#include "chat/ChatInfo.h"
#include "chat/ChatSession.h"
#include "chat/HubCalls.h"
#include "protocols/sio/Client.h"

namespace corvane {
namespace ks2 {
namespace chat {

// Lock order: mutex_ before the chat model's lock; idsLock_ is taken last. Nothing is called
// out while mutex_ or idsLock_ is held - no model update, hub call, emit or close of the
// Socket.IO client: a handler decides under the lock and acts after it, on copies.
class Session::Impl {
public:
    // One monitor of a node.
    struct Display {
        int32_t index = 0;
        std::string name;
        int32_t w = 0;  // width in pixels as reported
        int32_t h = 0;  // height in pixels as reported
    };

    // One node of the client as the chat server describes it.
    struct Node {
        std::string nid;
        std::string owner;  // client id of the owner
        std::string name;
        std::string ver;   // "ver" of the node's system
        std::string os;    // "os" of the node's system
        std::string vnum;  // "vnum" of the node's system
        std::map<int32_t, Display> displays;
        std::map<std::string, RemoteRequestState> requests;  // by request id
        std::map<std::string, int64_t> rc_counts;            // "rc" reports not yet balanced, by request id
        uint8_t permit = 0xFF;                               // bit 0 viewing granted, bit 1 control granted
        RemoteRequestState rc_status = not_requested;
        bool online = false;
    };

    // The remote-access request named by the session URL.
    struct UrlRequest {
        std::string request_id;
        std::string client_id;
        std::string nid;
    };

    // The texts that say whom the session serves, copied as one piece between threads.
    struct Ids {
        std::string token;
        std::string own_nid;
        std::string request_id;
        std::string client_id;
        std::string client_nid;
        bool quick = false;
    };

    // Where the conversation stands; changed only by SetPhase. idle: before the first login, or
    // closed by the session's owner (Session::Disconnect), whose next login opens it again.
    // disconnected: failed for good (hub login or hello refused, the chat server unreachable), or
    // ended_by_server: the chat server ended the open connection in order (a namespace
    // disconnect, a close packet, its "disconnect" message); in both nothing under way opens the
    // chat again (hub_login: a hub login will).
    enum class Phase { idle, hub_login, chat_connecting, open, ready, disconnected, ended_by_server };

    using Handler =
        std::function<void(const sio::socket::ptr& socket, sio_map_t& members, const std::string& code)>;

    Impl();
    ~Impl();

    // Login and connection.
    bool Startup(const std::string& token, const std::string& request_id, const std::string& client_id,
                 const std::string& client_nid, bool quick);
    void OnHubLogin(const std::string& code, const std::string& nid, const Ids& ids);
    bool Login(const std::string& token, const std::string& own_nid, const std::string& request_id,
               const std::string& client_id, const std::string& client_nid, bool quick);
    // Closes the chat connection. after: the phase from then on: disconnected or
    // ended_by_server when nothing opens it again, idle when the owner closed it, or the phase
    // of a login that opens it anew.
    void Disconnect(bool nowait, Phase after);
    // The chat connection has ended and nothing opens it again; how: disconnected or
    // ended_by_server. login: the login whose connection ended (0: whichever is current); a
    // later login owns the chat already.
    void ClosedForGood(Phase how, uint64_t login = 0);
    bool IsConnected();
    sio::socket::ptr GetSocket();
    bool SwitchClient(const std::string& request_id, const std::string& client_id,
                      const std::string& client_nid, bool quick);
    void OnDisconnect();

    // Envelope.
    std::string MakeTag();
    void LogMessage(const sio::message::ptr& message, bool received);
    sio::socket::event_handler MakeEventListener(Handler inner);
    // Adds "_t" when missing, logs and emits; false without a socket.
    bool Emit(const sio::socket::ptr& socket, const std::string& event, const sio::message::ptr& object);

    // Hello and outgoing messages.
    void OnOpen(const Ids& ids);
    // The handler of every event the session listens to, as OnOpen registers them.
    std::vector<std::pair<std::string, Handler>> EventHandlers(const Ids& ids);
    void OnHello(const sio::socket::ptr& socket, sio_map_t& members, const std::string& code, const Ids& ids);
    bool SendMessage(const std::string& text);
    bool DeleteMessages(const std::vector<std::string>& ids);
    void OnMessagesDeleted(sio_map_t& members, const std::string& client_id);

    // Message intake and history.
    void ConvertMessage(const Ids& ids, const sio_map_t& event);
    Json::Value ParseMessage(const sio_map_t& entry, const std::string& client_id);
    void RequestHistory(const sio::socket::ptr& socket);
    void OnHistory(const sio::socket::ptr& socket, sio_map_t& reply, const std::string& code);
    void CollectHistory(const sio_map_t& reply, const std::string& code);
    void ProcessHistory(int64_t client_id, std::vector<sio_map_t> entries);

    // Client nodes.
    void OnClientInfo(sio_map_t& reply);
    void OnNodesInfo(sio_map_t& reply, const std::string& code);
    void OnNodeChanged(sio_map_t& event);
    void ProcessNodeInfo(const sio_map_t& description, const sio_map_t& identity);
    bool GetNodeInfo(const std::string& nid, std::string& user, std::string& name, std::string& sys);

    // Remote-access requests and session end.
    void ApplyStatuses(const std::string& client_id, const std::string& nid, const sio_map_t& statuses);
    void OnStatusChanged(sio_map_t& event);
    void OnRemoteRequestChoice(sio_map_t& event);
    static bool ParseRequestNid(const sio_map_t& message, std::string& req, std::string& nid);
    // Ends the session at once; true when the chat server was told now, false when it is told
    // once the chat is connected again.
    bool EndSession();
    void OnSessionStatus(sio_map_t& event);
    // A new handover of the request for the client (the session URL processed again, a new
    // request on the login): its end is forgotten, also one the server has not been told of,
    // and so is an unconfirmed end of an earlier request of the same client, which from now on
    // would end this request's session.
    void ReopenRequest(const std::string& request_id, const std::string& client_id);
    // An end of this console's for the session's client that has not left on the connection up
    // now, or that the server has not confirmed.
    bool EndHeld();
    bool EndUnconfirmed();
    bool ChatClosed();
    bool ChatEndedByServer();
    // Sends the client's unconfirmed end, if any (again: after a hello, with a log line); true
    // when it was emitted.
    bool SendPendingEnd(const sio::socket::ptr& socket, const std::string& client_id, bool again);
    // The chat connection up now is lost, or a new one is up.
    void NextConnection();
    // Under mutex_: the session's request ended.
    bool EndedLocked(const Ids& ids) const { return ended_requests_.count(ids.request_id) != 0; }
    // For a connect request decided for the session of request_id: asked on the hub's work loop
    // right before the request is queued there, false once that session has ended.
    HubCalls::Wanted UntilEnded(const std::string& request_id);

    // Copies of the shared texts.
    Ids CurrentIds();
    std::string OwnUserId();
    // The client that requests are about: the session's client, or the own user when the
    // session has none.
    std::string TargetClientId();

    const std::string tag_prefix_;
    orvandel::gui::chat::Info info_;

    std::mutex idsLock_;       // guards the texts below; a leaf lock
    std::string own_user_id_;  // from the hello reply; empty until the first
    Ids ids_;

    std::atomic<int64_t> login_listener_{-1};
    std::atomic<int64_t> tag_counter_{0};
    std::atomic<int64_t> connect_start_ms_{0};  // monotonic, taken by Login

    std::mutex mutex_;                                // guards the maps, the queue and the buffer below
    std::map<std::string, UrlRequest> url_requests_;  // by the client's node id
    std::map<std::string, Node> nodes_;
    // Requests whose session ended, and who ended it: reports, reconnections and new logins ask
    // nothing more for them, neither of the client nor of the hub. A new handover of the
    // request forgets the mark; the server's "start" for the session's client forgets a mark
    // the server made.
    enum class EndedBy { console, server };
    std::map<std::string, EndedBy> ended_requests_;
    // Ends of this console that the chat server has not confirmed ("session_status" "end"), by
    // client id. Each goes to the server right after the next hello for its client, before
    // anything else is asked for it, until the server confirms it or a later request of the same
    // client begins (ReopenRequest): an end that left on a connection that then went away may
    // never have arrived, and goes again on the next one.
    struct PendingEnd {
        std::string request_id;
        uint64_t sent_on = 0;  // the connection it left on; 0 while not sent on the one up now
    };
    std::map<std::string, PendingEnd> pending_ends_;
    // Numbers the chat connections: a new one, and each loss of the one up, take the next.
    uint64_t connection_ = 1;
    std::deque<sio::message::ptr> send_queue_;  // sent chat pieces not yet echoed
    std::vector<sio_map_t> history_;            // entries of the history being processed

    std::mutex phaseLock_;
    Phase phase_ = Phase::idle;
    uint64_t login_ = 0;  // numbers the chat logins (Login); guarded by phaseLock_
    // login: the login the change comes from; refused (false) once a later login has begun.
    bool SetPhase(Phase next, uint64_t login = 0);
    // The next login's number.
    uint64_t NextLogin();

    // Declared last: destroyed first, so that no handler runs on a half-destroyed session.
    sio::client client_;

private:
    // Marks the session's request on the node pending and makes the "remote_request" to send
    // once mutex_ is released; null (and nothing marked) when the ids are not numbers. mutex_ held.
    sio::message::ptr MakeRemoteRequestLocked(Node& node, const Ids& ids);
    // Sends "end_session" for the client.
    bool SendEndSession(const sio::socket::ptr& socket, const std::string& client_id);
};

}  // namespace chat
}  // namespace ks2
}  // namespace corvane
