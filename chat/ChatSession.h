#pragma once

// The chat session: connects the console to the chat server for the client of the session
// URL, after the hub has logged the console in, and keeps the chat model up to date from the
// server's events. One per process; the GUI thread calls the facade, the Socket.IO client's
// network thread runs the event handlers and the work loop "hub" runs the login result.

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace orvandel {
namespace gui {
namespace chat {
class Info;
}
}  // namespace gui
}  // namespace orvandel

namespace corvane {
namespace ks2 {
namespace chat {

// State of one remote-access request; also the node's remote-control status.
enum RemoteRequestState : int32_t {
    not_requested = 0,
    pending = 1,
    allowed = 2,
    rc = 3,
    no_access = 4,
    // An allowed request later reported "no_access"; never a wire string.
    revoked = 5,
};

// The state of a wire string; every string it does not name is not_requested.
RemoteRequestState ParseRequestState(const std::string& word);

class Session {
public:
    static Session& Instance();

    // Starts over from the hub login for the URL's client; false when the process is stopping.
    bool Startup(const std::string& token, const std::string& request_id, const std::string& client_id,
                 const std::string& client_nid, bool quick);
    // The chat connection is being made or is up.
    bool IsConnected();
    // A new remote-access request on the current login.
    bool Connect(const std::string& request_id, const std::string& client_id, const std::string& client_nid);
    // Serves another client on the current login; false before the hub has logged in.
    bool SwitchClient(const std::string& request_id, const std::string& client_id,
                      const std::string& client_nid, bool quick);
    orvandel::gui::chat::Info* GetInfo();
    // The online nodes owned by the client.
    std::set<std::string> GetClientNodes(const std::string& client_id);
    // Closes the chat connection; waits a bounded time for its network thread to let go. Not a
    // close for good: the caller's next login opens the chat again, and nobody is told of it.
    void Disconnect();
    void SendMessage(const std::string& text);
    // Asks the server to delete own messages (decimal ids); dropped while not connected.
    void DeleteMessages(const std::vector<std::string>& ids);

    // Node accessors; each answers from a copy taken under the session's lock and never
    // creates a record. False, outputs untouched, for an unknown node.
    bool GetNodeInfo(const std::string& nid, std::string& user, std::string& name, std::string& sys);
    bool GetNodeSystem(const std::string& nid, std::string& ver, std::string& os, std::string& vnum);
    // A negative index asks for the node's lowest display index, which is written back.
    bool GetNodeDisplay(const std::string& nid, int& index, std::string& name, int& w, int& h);
    bool GetNodePermissions(const std::string& nid, bool& view, bool& ctrl);
    uint64_t GetNodeCount(const std::string& user);

    // Ends the client's session (quick connect) at once; false when the chat server could not
    // be told now (it is told after the next hello, see EndHeld).
    bool EndSession();
    // An end of this console's has not left on the chat connection up now: the chat server has
    // not been told of it yet. A new request for the same client must wait for it, since the
    // end names only the client and would end the new request's session too.
    bool EndHeld();
    // An end of this console's that the chat server has not confirmed yet, held or not.
    bool EndUnconfirmed();
    // The chat connection is closed and nothing under way opens it again: no hub login, chat
    // connection or reconnection. An unconfirmed end cannot reach the server before a new
    // session's login, and the next request of the same client drops it.
    bool ChatClosed();
    // Closed so because the chat server ended the open connection in order (as when it shuts
    // down or restarts), not because the chat failed or its owner closed it: a new login opens
    // it again.
    bool ChatEndedByServer();

    class Impl;
    Impl& impl() { return *impl_; }

private:
    Session();
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    std::unique_ptr<Impl> impl_;
};

}  // namespace chat
}  // namespace ks2
}  // namespace corvane
