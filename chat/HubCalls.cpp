/*
 * Builds the table of hub operations and shares one instance by reference, so an entry replaced
 * there is seen by later callers. The default entries capture nothing and look up their singleton
 * on each call.
 */
#include "chat/HubCalls.h"

#include "hubmodule/Nodes.h"
#include "hubmodule/Protocol.h"
#include "hubmodule/hub/Hub.h"

namespace corvane {
namespace ks2 {
namespace chat {

HubCalls HubCalls::Real() {
    HubCalls calls;
    calls.login = [](const std::string& token, bool as_client) {
        return Hub::instance().login(token, as_client);
    };
    calls.close = [] { Hub::instance().close(); };
    calls.connect = [](const std::string& req_id, const std::string& uid, const std::string& nid,
                       HubCalls::Wanted wanted) {
        return Hub::instance().connect(req_id, uid, nid, std::move(wanted));
    };
    calls.stop_connections = [] { Hub::instance().stop_connections(); };
    calls.subscribe_login = [](HubCalls::LoginListener listener) {
        return static_cast<int64_t>(Protocol::instance().subscribe_login(std::move(listener)));
    };
    // Reverses the cast made in subscribe_login, so the protocol gets back the id it issued.
    calls.unsubscribe = [](int64_t id) { Protocol::instance().unsubscribe(static_cast<uint64_t>(id)); };
    calls.local_nid = [] { return Nodes::instance().get_local_nid(); };
    return calls;
}

HubCalls& GetHubCalls() {
    // Allocated once and not deleted, so the reference stays valid even while static objects are
    // destroyed at exit.
    static HubCalls& calls = *[] {
        // Made first so that they are destroyed after every user of this table.
        Hub::instance();
        Protocol::instance();
        Nodes::instance();
        return new HubCalls(HubCalls::Real());
    }();
    return calls;
}

}  // namespace chat
}  // namespace ks2
}  // namespace corvane
