// Chat message intake ("new_msg") and the history download ("get_history").

#include <algorithm>
#include <set>

#include "chat/ChatHelpers.h"
#include "chat/ChatSessionImpl.h"
#include "common/Core/JsonText.h"
#include "common/Core/Logging.h"
#include "hubmodule/Protocol.h"

namespace corvane {
namespace ks2 {
namespace chat {

using orvandel::gui::chat::UnescapeHtml;

namespace {

// Only ConvertMessage filters by this set. Downloaded history is not checked against it, so
// ProcessHistory can still meet other types such as "service".
const std::set<std::string> kAcceptedTypes = {"session_start", "session_stop", "msg",        "demo_msg",
                                              "bot",           "instruction",  "permit",     "ra_request",
                                              "ra_granted",    "ra_denied",    "rc_connect", "rc_disconnect"};

// The text of a JSON member as jsoncpp's asString gives it, without its exceptions: objects and
// arrays, the only values it throws on, read as "".
std::string JsonText(const Json::Value& v) {
    return v.isArray() || v.isObject() ? std::string() : v.asString();
}

// Parses a chat text that carries a JSON object; false (with a log line) when it is not one.
bool ParseObjectText(const std::string& text, Json::Value& root) {
    ORV_LOGGER(log);
    if (!orvandel::Core::ReadJson(text, root, orvandel::Core::JsonRules{true, true}))
        return false;
    if (!root.isObject()) {
        log.Warning("Chat: message text is JSON but not an object; skipped");
        return false;
    }
    return true;
}

// History entries and events that the intake understands: objects with an integer
// "client_id" and a string "type".
bool IsWellFormed(const sio_map_t& m) {
    // The map may hold null pointers, so each one is tested before its flag is read.
    auto c = m.find("client_id");
    auto t = m.find("type");
    return c != m.end() && c->second && c->second->get_flag() == sio::message::flag_integer && t != m.end() &&
           t->second && t->second->get_flag() == sio::message::flag_string;
}

std::string QueuedText(const sio::message::ptr& object) {
    return GetString(MembersOf(object), "msg", "");
}

}  // namespace

bool Session::Impl::ParseRequestNid(const sio_map_t& message, std::string& req, std::string& nid) {
    Json::Value root;
    if (!ParseObjectText(GetString(message, "msg", ""), root))
        return false;
    // A missing member reads as JSON null and comes out as "", so a true result does not promise a
    // filled nid. On false, req and nid are left untouched.
    req = JsonText(root["req"]);
    nid = JsonText(root["nid"]);
    return true;
}

// Builds the JSON record that Info stores, for live events and history alike. Both paths write
// msg_id as the same decimal string, which lets Info recognise a message that arrives both ways.
// Absent numbers become 0 and absent texts "".
Json::Value Session::Impl::ParseMessage(const sio_map_t& entry, const std::string& client_id) {
    Json::Value out(Json::objectValue);
    out["client"] = client_id;
    out["author"] = std::to_string(GetInt64(entry, "author_id", 0));
    out["msg"] = UnescapeHtml(GetString(entry, "msg", ""));
    out["msg_id"] = std::to_string(GetInt64(entry, "msg_id", 0));
    out["kind"] = GetString(entry, "type", "");
    out["ts"] = static_cast<Json::Int64>(GetInt64(entry, "ts", 0));
    // The node id keeps the type it came with, integer or string; with another type, or none, the
    // record has no "nid" member.
    auto nid = entry.find("nid");
    if (nid != entry.end() && nid->second) {
        if (nid->second->get_flag() == sio::message::flag_integer)
            out["nid"] = static_cast<Json::Int64>(nid->second->get_int());
        else if (nid->second->get_flag() == sio::message::flag_string)
            out["nid"] = nid->second->get_string();
    }
    return out;
}

// Takes one live event: filters it, settles what it answers (a queued text or a remote access
// request), then stores it through info_. Events that fail a filter leave the state unchanged.
void Session::Impl::ConvertMessage(const Ids& ids, const sio_map_t& event) {
    if (!IsWellFormed(event))
        return;
    const std::string client = std::to_string(GetInt64(event, "client_id", 0));
    // An event may carry the client's id or our own user id. Either way it is filed under
    // ids.client_id below, while the record's "client" member keeps the id from the event.
    if (client != ids.client_id && client != OwnUserId())
        return;
    const std::string type = GetString(event, "type", "");
    if (!kAcceptedTypes.count(type))
        return;
    if (type == "msg") {
        // The server echoes a sent text HTML-escaped; either form releases the queued piece.
        const std::string echo = GetString(event, "msg", "");
        const std::string unescaped = UnescapeHtml(echo);
        // One lock spans search and erase, because the iterator is valid only while nobody else
        // changes send_queue_.
        std::lock_guard<std::mutex> lock(mutex_);
        // Only the first match is released, so the same text queued twice needs two echoes. A
        // queued "a < b" echoed as "a &lt; b" matches through the unescaped form.
        auto it = std::find_if(send_queue_.begin(), send_queue_.end(), [&](const sio::message::ptr& queued) {
            const std::string text = QueuedText(queued);
            return text == echo || text == unescaped;
        });
        if (it != send_queue_.end())
            send_queue_.erase(it);
    } else if (type == "ra_denied") {
        std::string req, nid;
        if (ParseRequestNid(event, req, nid)) {
            std::lock_guard<std::mutex> lock(mutex_);
            url_requests_.erase(nid);
        }
    }
    // mutex_ is free again here, which matters because AddMessage runs callbacks before it
    // returns.
    info_.AddMessage(ids.client_id, ParseMessage(event, client));
}

void Session::Impl::RequestHistory(const sio::socket::ptr& socket) {
    ORV_LOGGER(log);
    const std::string target = TargetClientId();
    // The id is converted before the request is built, so a text that is not a number ends here
    // with a log line and nothing is sent.
    auto client = MakeIntFromText(target);
    if (!client) {
        log.Error("Chat: client id '%s' is not a number; no history asked", target.c_str());
        return;
    }
    auto request = MakeRequest("get_history");
    request->get_map()["count"] = MakeInt(100);
    request->get_map()["client_id"] = client;
    Emit(socket, "get_history", request);
}

void Session::Impl::OnHistory(const sio::socket::ptr& socket, sio_map_t& reply, const std::string& code) {
    CollectHistory(reply, code);
    // Pieces stay queued until echoed; this sends again what the server has not seen yet.
    std::deque<sio::message::ptr> queued;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Copying the queue lets the emits run without mutex_. The queue itself is not emptied
        // here; ConvertMessage removes a piece when its echo arrives. The resend happens after an
        // error reply too, since CollectHistory simply returns.
        queued = send_queue_;
    }
    for (const auto& piece : queued) {
        LogMessage(piece, false);
        socket->emit("send_msg", piece);
    }
}

void Session::Impl::CollectHistory(const sio_map_t& reply, const std::string& code) {
    ORV_LOGGER(log);
    auto client = reply.find("client_id");
    // Without a valid integer client id the entries cannot be assigned, so the reply is dropped
    // together with anything held in history_. The warning is kept for replies that carry no error
    // code.
    if (is_error(code) || client == reply.end() || !client->second ||
        client->second->get_flag() != sio::message::flag_integer) {
        if (!is_error(code))
            log.Warning("Chat: history without a client id; ignored");
        std::lock_guard<std::mutex> lock(mutex_);
        history_.clear();
        return;
    }
    const auto entries = GetArray(reply, kMessagesKey);
    std::vector<sio_map_t> collected;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Walking backwards turns the reply round: entries 1, 2, 3 are collected as 3, 2, 1.
        // ProcessHistory relies on this newest-first order.
        for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
            sio_map_t entry = MembersOf(*it);
            if (IsWellFormed(entry))
                history_.push_back(std::move(entry));
        }
        // The swap takes the entries and leaves history_ empty for the next reply.
        collected.swap(history_);
    }
    // Must run after the lock is released: ProcessHistory takes mutex_ itself, and a std::mutex
    // cannot be locked twice by one thread.
    ProcessHistory(client->second->get_int(), std::move(collected));
}

// Expects entries newest first. It finds the session state, then records the client's nodes and
// asks for details of unknown ones, and last hands the messages to info_.
void Session::Impl::ProcessHistory(int64_t client_id, std::vector<sio_map_t> entries) {
    ORV_LOGGER(log);
    const std::string client_text = std::to_string(client_id);

    // The newest boundary decides whether the client's session still runs.
    bool ended = false;
    // The first boundary met is the newest, so the loop stops there: msg, session_stop,
    // session_start gives ended = true. With no boundary at all the session counts as running.
    for (const auto& entry : entries) {
        const std::string type = GetString(entry, "type", "");
        // A boundary can be the entry's type or the text of a "service" entry. Other types leave
        // the text empty, so a user who types "session_stop" in a chat message does not end the
        // session.
        const std::string text = type == "service" ? GetString(entry, "msg", "") : std::string();
        if (type == "session_start" || text == "session_start")
            break;
        if (type == "session_stop" || text == "session_stop") {
            ended = true;
            break;
        }
    }

    // As a set it asks for each node once, however many entries name it.
    std::set<std::string> unknown;
    for (const auto& entry : entries) {
        const std::string type = GetString(entry, "type", "");
        std::string nid;
        bool named = false;
        if (type == "msg" || type == "bot") {
            // Only messages written by the client itself tell which nodes belong to it. Empty
            // fields are filled and existing values kept, so history does not overwrite what is
            // already known.
            if (GetInt64(entry, "author_id", 0) == client_id) {
                const std::string node_id = std::to_string(GetInt64(entry, "nid", 0));
                std::lock_guard<std::mutex> lock(mutex_);
                Node& node = nodes_[node_id];
                if (node.nid.empty())
                    node.nid = node_id;
                if (node.owner.empty())
                    node.owner = client_text;
            }
        } else if (type == "instruction" || type == "permit") {
            Json::Value root;
            if (ParseObjectText(GetString(entry, "msg", ""), root)) {
                nid = JsonText(root["nid"]);
                named = true;
            }
        } else if (type == "ra_request" || type == "ra_granted" || type == "ra_denied") {
            std::string req;
            named = ParseRequestNid(entry, req, nid);
        }
        if (named) {
            std::string user, name, sys;
            // A node that is known but has no name yet is asked for again.
            if (!GetNodeInfo(nid, user, name, sys) || name.empty())
                unknown.insert(nid);
        }
    }
    unknown.erase("null");
    // Without a socket the node request is skipped, but the messages below are still stored.
    if (auto socket = GetSocket()) {
        auto request = MakeRequest("get_nodes_info");
        auto& m = request->get_map();
        m["client_id"] = MakeInt(client_id);
        auto nodes = sio::message::make_array();
        for (const auto& nid : unknown)
            nodes->get_vector().push_back(sio::message::make_string(nid));
        m["nodes"] = nodes;
        m["node_info"] = sio::message::make_string("short");
        Emit(socket, "get_nodes_info", request);
    }

    Json::Value messages(Json::arrayValue);
    long long bytes = 0;
    // The second reversal restores oldest first, the order in which Info appends messages to its
    // list.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        Json::Value message = ParseMessage(*it, client_text);
        bytes += static_cast<long long>(message["msg"].asString().size());
        messages.append(std::move(message));
    }
    const Ids ids = CurrentIds();
    // In a quick session the downloaded messages are not stored; the node records and the node
    // request above still take effect. Otherwise the session state goes along as one of the words
    // ParseStatus knows.
    if (!ids.quick)
        info_.SetHistory(ids.client_id, ended ? "away" : "ready", messages);
    log.Info("Chat: History downloaded (%lld)", bytes);
}

}  // namespace chat
}  // namespace ks2
}  // namespace corvane
