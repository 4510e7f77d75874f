// Events of the chat server, read by the Socket.IO decoder and handed to the chat session's
// handlers as its event listener does once connected (here the socket is not, so whatever a
// handler emits is dropped). The hub calls go nowhere and pictures are not fetched, so that a
// run never opens a connection.
#include <cstdint>
#include <map>
#include <string>

#include "chat/ChatEnvelope.h"
#include "chat/ChatSessionImpl.h"
#include "chat/HubCalls.h"
#include "fuzz/TextTargets.h"
#include "protocols/sio/Message.h"
#include "protocols/sio/Packet.h"

using corvane::ks2::chat::GetHubCalls;
using corvane::ks2::chat::HubCalls;
using corvane::ks2::chat::Session;
using corvane::ks2::chat::sio_map_t;

namespace {

using Handlers = std::map<std::string, Session::Impl::Handler>;

const Handlers& SessionHandlers() {
    static const Handlers handlers = [] {
        fuzz::KeepDataInTemp();
        HubCalls& hub = GetHubCalls();
        hub.login = [](const std::string&, bool) { return false; };
        hub.close = [] {};
        hub.connect = [](const std::string&, const std::string&, const std::string&, HubCalls::Wanted) {
            return true;
        };
        hub.stop_connections = [] {};
        hub.subscribe_login = [](HubCalls::LoginListener) { return int64_t(1); };
        hub.unsubscribe = [](int64_t) {};
        hub.local_nid = [] { return std::string("7001"); };
        Session::Impl& session = Session::Instance().impl();
        Session::Impl::Ids ids;
        ids.token = "token";
        ids.own_nid = "7001";
        ids.request_id = "9";
        ids.client_id = "42";
        ids.client_nid = "7002";
        {
            std::lock_guard<std::mutex> lock(session.idsLock_);
            session.ids_ = ids;
        }
        Handlers out;
        for (auto& [event, handler] : session.EventHandlers(ids)) {
            // Picture addresses in a hello would be fetched.
            out[event] = [h = std::move(handler)](const sio::socket::ptr& s, sio_map_t& members,
                                                  const std::string& code) {
                members.erase("avatar");
                members.erase("company_logo");
                h(s, members, code);
            };
        }
        return out;
    }();
    return handlers;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Handlers& handlers = SessionHandlers();
    sio::wire::packet p;
    std::string error;
    if (!sio::wire::decode(fuzz::Text(data, size), p, error) || p.type != sio::wire::packet_type::event)
        return 0;
    const sio::message::ptr payload = sio::from_json(p.data);
    const auto& args = payload->get_vector();
    auto it = handlers.find(args[0]->get_string());
    if (it == handlers.end())
        return 0;
    Session::Impl& session = Session::Instance().impl();
    const sio::message::ptr argument = args.size() > 1 ? args[1] : sio::message::make_null();
    session.LogMessage(argument, true);
    sio_map_t members = corvane::ks2::chat::MembersOf(argument);
    it->second(session.client_.socket(""), members, corvane::ks2::chat::GetError(members));
    return 0;
}
