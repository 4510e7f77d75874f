/*
 * Keeps port mappings on the local network's default gateways for registered clients and tells
 * them which external endpoints they have. Clients and interface updates only change two tables
 * and start or wake one worker thread; the worker searches gateways, makes and renews mappings
 * through an engine, calls the clients back, then sleeps until the earliest due time or a signal.
 * The tables have a lock each, never held together here, and workerLock is taken before either of
 * them. The worker ends when nothing is left to do and is started again by the next change that
 * gives it work.
 */
#include "common/Net/PortMapper.h"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <vector>

#include <json/reader.h>
#include <json/value.h>

#include <boost/thread/mutex.hpp>

#include "common/Core/JsonText.h"
#include "common/Core/Logging.h"
#include "common/Core/OwnedThreads.h"
#include "common/Core/Seam.h"
#include "common/Core/Semaphore.h"
#include "common/Core/Utils.h"
#include "common/Net/GatewayEngine.h"
#include "common/Settings/Settings.h"

namespace orvandel {
namespace Net {
namespace NATT {

namespace {

// An entry starts in Search and goes to Ok or NotFound. Ok turns to Lost when the gateway stops
// answering, and Lost goes back to Ok or ends in Dead; repeated mapping failures also lead from Ok
// to Dead. NotFound and Dead are not retried: the entry has to leave the interface list, be erased
// as Removed and turn up again to get a new search.
enum class GatewayState { None = 0, Search, NotFound, Ok, Lost, Dead, Removed };

// (local address, gateway address), network order; ordered numerically.
struct GatewayKey {
    uint32_t local_ip = 0;
    uint32_t gw_ip = 0;

    bool operator<(const GatewayKey& other) const {
        if (local_ip != other.local_ip)
            return ntohl(local_ip) < ntohl(other.local_ip);
        return ntohl(gw_ip) < ntohl(other.gw_ip);
    }
};

// What one client holds on one gateway. An expire_at of 0 means the mapping is permanent and is
// not renewed on a timer. A record with valid false is kept, so its ext_port is passed to the
// engine again at the next attempt.
struct MappingRecord {
    uint16_t ext_port = 0;
    time_t expire_at = 0;
    bool valid = true;
};

struct Client {
    ClientCallback callback;
    uint16_t local_port = 0;
    // Not covered by a lock: Restore fills it before the client enters the table, and after that
    // the worker's pass and its notification step use it, both on the worker thread.
    std::map<GatewayKey, MappingRecord> mappings;
    // Starts true so that a new client is called back even if the pass changes nothing, for
    // example when its restored mapping is still good on a gateway that is already Ok. Read and
    // cleared under clientsLock.
    bool notify = true;
};

std::string Dotted(uint32_t networkOrder) {
    return boost::asio::ip::address_v4(ntohl(networkOrder)).to_string();
}

// Leaves out untouched on failure; on success out is in network order, as inet_pton writes it.
bool ParseDotted(const Json::Value& value, uint32_t& out) {
    if (!value.isString())
        return false;
    in_addr a;
    if (inet_pton(AF_INET, value.asCString(), &a) != 1)
        return false;
    out = a.s_addr;
    return true;
}

}  // namespace

// One gateway as seen from one local address, with the engine that talks to it. Once in the table
// it is read and changed under gatewaysLock.
struct Gateway {
    uint32_t local_ip = 0;
    uint32_t gw_ip = 0;
    uint32_t ext_ip = 0;
    GatewayState state = GatewayState::None;
    std::shared_ptr<GatewayEngine> engine;
    // When true, the next client loop renews the mappings of this gateway whatever their expiry.
    // Set when an engine is installed or a lost gateway answers again, since the device may have
    // dropped its mappings meanwhile.
    bool refresh = true;
    // Time of the next recheck while the state is Lost; 0 means none is planned, which MaybeDoWork
    // takes as the sign that rechecking is over.
    time_t next_check = 0;
    // Counts rechecks while the gateway is Lost and failed mappings while it is Ok. It goes back
    // to 0 when the state changes between these two and after a successful mapping.
    int attempts = 0;
    std::string text;

    const char* Text();
    bool Search();
    bool CheckStatus();
    bool Recheck();
    void SetEngine(std::shared_ptr<GatewayEngine> e);
    void ListMappings();
};

namespace {

// The mapper's process-wide state. Made on first use and never destroyed, so a worker still
// running at process exit never meets freed tables.
struct State {
    // Guards the client table and the notify flags. It is released before a client's callback
    // runs, so a callback may add or remove clients.
    boost::mutex clientsLock;
    std::map<int, std::shared_ptr<Client>> clients;
    bool firstRegistration = true;  // under clientsLock

    // Guards the gateway table and the records in it. The worker holds it through a whole pass,
    // engine calls included, so an interface update or HasWork on another thread waits until that
    // pass is over.
    boost::mutex gatewaysLock;
    std::map<GatewayKey, Gateway> gateways;

    // Makes the decision to end the worker and the decision to start or wake it exclude each
    // other.
    boost::mutex workerLock;
    bool running = false;
    // The worker. One that has gone idle hands itself over, under workerLock, to be joined
    // once it has ended (at the latest when the process ends).
    Core::OwnedThreads worker;

    // Posted to cut the worker's sleep short. Posts add up, so one that arrives during a pass
    // makes the next wait return at once instead of being lost.
    Core::Semaphore wake;
    // Posted once by each new worker; LaunchWorker waits for it.
    Core::Semaphore start;
    // The first id handed out is 2, and 0 is never a client, which is why removing id 0 does
    // nothing.
    std::atomic<int> lastId{1};

    // What a test stands in for.
    Core::Seam<Testing::EngineFactory> upnp;
    Core::Seam<Testing::EngineFactory> natpmp;
    Core::Seam<std::function<time_t()>> clock;
    Core::Seam<std::function<void(Core::Semaphore&, int64_t)>> wait;
};

State& S() {
    static State* const state = new State;
    return *state;
}

time_t Now() {
    const std::function<time_t()> clock = S().clock.Get();
    return clock ? clock() : time(nullptr);
}

// Sleeps on the wake semaphore, so a Post ends the wait early. A test's wait function replaces
// timed sleeps but not the untimed wait in Worker.
void WaitFor(int64_t ms) {
    const std::function<void(Core::Semaphore&, int64_t)> wait = S().wait.Get();
    if (wait)
        wait(S().wake, ms);
    else
        S().wake.TimedWait(ms);
}

// Returns null when no device of that kind was found, which Search takes as a cue to go on. The
// addresses are turned to host order because address_v4 takes its number that way.
std::shared_ptr<GatewayEngine> MakeEngine(bool upnp, uint32_t gw, uint32_t local) {
    const Testing::EngineFactory factory = upnp ? S().upnp.Get() : S().natpmp.Get();
    const boost::asio::ip::address_v4 gateway(ntohl(gw)), address(ntohl(local));
    if (factory)
        return factory(gateway, address);
    return upnp ? GatewayEngine_upnp::Create(gateway, address)
                : GatewayEngine_natpmp::Create(gateway, address);
}

// Guarded parse of a saved text: bounded size and depth, no exception.
bool ParseSaved(const std::string& text, Json::Value& root) {
    if (text.size() > (1u << 20))
        return false;
    // The reader throws rather than returning false when nesting goes beyond stackLimit, so the
    // catch turns that case into an ordinary parse failure.
    try {
        Json::CharReaderBuilder builder;
        builder["collectComments"] = false;
        builder["stackLimit"] = 64;
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        std::string errors;
        return reader->parse(text.data(), text.data() + text.size(), &root, &errors);
    } catch (const std::exception&) {
        return false;
    }
}

// Restores one saved element into the client's records (the client is not yet visible).
void Restore(const Json::Value& element, Client& client) {
    ORV_LOGGER(log);
    const std::string text = Core::WriteCompactJson(element);
    // Must come before the member lookups below, because looking up a name in a JSON value that is
    // neither an object nor null is an error. A missing member reads as null.
    if (!element.isObject()) {
        log.Warning("#upnp Skipped invalid port mapping: %s", text.c_str());
        return;
    }
    const Json::Value& expireValue = element["expire_at"];
    if (!expireValue.isNull() && !expireValue.isInt()) {
        log.Warning("#upnp Skipped invalid port mapping: %s", text.c_str());
        return;
    }
    // A missing time counts as 0, a permanent mapping, and so passes the expiry test.
    const time_t expire = expireValue.isNull() ? 0 : expireValue.asInt();
    if (expire != 0 && expire < Now()) {
        log.Warning("#upnp Skipped expired port mapping: %s", text.c_str());
        return;
    }
    const Json::Value& portValue = element["local_port"];
    if (!portValue.isNull() && !portValue.isUInt()) {
        log.Warning("#upnp Skipped invalid port mapping: %s", text.c_str());
        return;
    }
    // A saved mapping leads to the port it was made for, so it is of no use to a client listening
    // elsewhere. A missing port counts as 0.
    if (static_cast<uint16_t>(portValue.isNull() ? 0 : portValue.asUInt()) != client.local_port) {
        log.Warning("#upnp Skipped mapping because we're listening on another port %d: %s", client.local_port,
                    text.c_str());
        return;
    }
    GatewayKey key;
    const Json::Value& extPortValue = element["ext_port"];
    if (!ParseDotted(element["local_ip"], key.local_ip) || !ParseDotted(element["gw_ip"], key.gw_ip) ||
        (!extPortValue.isNull() && !extPortValue.isUInt())) {
        log.Warning("#upnp Skipped invalid port mapping: %s", text.c_str());
        return;
    }
    // A client has one record per gateway; with duplicates in the saved list the first one stays.
    if (client.mappings.count(key)) {
        log.Warning("#upnp Skipped mapping because we're already have mapping on that gateway: %s",
                    text.c_str());
        return;
    }
    MappingRecord& record = client.mappings[key];
    // The old external port is kept so that the first update on this gateway passes it to the
    // engine again.
    record.ext_port = static_cast<uint16_t>(extPortValue.isNull() ? 0 : extPortValue.asUInt());
    record.expire_at = expire;
    record.valid = true;
    const Json::Value& extIp = element["ext_ip"];
    log.Debug("#upnp Restored external endpoint '%s:%d'", extIp.isString() ? extIp.asCString() : "",
              record.ext_port);
}

}  // namespace

bool MappedEndpoint::operator<(const MappedEndpoint& other) const {
    if (ext_ip != other.ext_ip)
        return ntohl(ext_ip) < ntohl(other.ext_ip);
    return ext_port < other.ext_port;
}

bool MappedEndpoint::operator==(const MappedEndpoint& other) const {
    return ext_ip == other.ext_ip && ext_port == other.ext_port;
}

// ---------------------------------------------------------------------------------------------
// Gateway records

const char* Gateway::Text() {
    if (local_ip == 0 || gw_ip == 0)
        return "???";
    if (text.empty())
        text = Dotted(gw_ip) + " (local IP: " + Dotted(local_ip) + ")";
    return text.c_str();
}

// Tries UPnP first (bit 0x01 of the setting) and then NAT-PMP (bit 0x02); the default of 255
// allows both. The first engine found is installed and ends the search. On failure the state is
// left for the caller to set.
bool Gateway::Search() {
    ORV_LOGGER(log);
    const int flags = Settings::Global::GetInt("upnp_flags", 255, false);
    log.Debug("#upnp flags 0x%02x", flags);
    if (flags & 0x01) {
        log.Debug("#upnp try to find UPnP device for gateway %s", Text());
        if (auto e = MakeEngine(true, gw_ip, local_ip)) {
            log.Debug("#upnp found UPnP device for gateway %s", Text());
            SetEngine(e);
            return true;
        }
        log.Debug("#upnp NO UPnP device for gateway %s", Text());
    } else {
        log.Debug("#upnp skip searching for UPnP device for gateway %s", Text());
    }
    if (flags & 0x02) {
        log.Debug("#upnp try to find NAT-PMP device for gateway %s", Text());
        if (auto e = MakeEngine(false, gw_ip, local_ip)) {
            log.Debug("#upnp found NAT-PMP device for gateway %s", Text());
            SetEngine(e);
            return true;
        }
        log.Debug("#upnp NO NAT-PMP device for gateway %s", Text());
        return false;
    }
    log.Debug("#upnp skip searching for NAT-PMP device for gateway %s", Text());
    return false;
}

// Needs a non-null engine. The old one is reset before it is replaced, and setting refresh makes
// the following client loop map the ports again through the new engine.
void Gateway::SetEngine(std::shared_ptr<GatewayEngine> e) {
    if (engine)
        engine->Reset();
    engine = std::move(e);
    ext_ip = engine->ext_ip;
    state = GatewayState::Ok;
    refresh = true;
    next_check = 0;
    attempts = 0;
}

// Asks the engine whether the gateway still answers. The first failure in Ok makes it Lost with a
// recheck one second later, or Dead at once if upnp_rechecks is 0. In other states a failure
// changes nothing.
bool Gateway::CheckStatus() {
    ORV_LOGGER(log);
    if (!engine)
        return false;
    if (engine->CheckStatus())
        return true;
    if (state == GatewayState::Ok) {
        state = GatewayState::Lost;
        attempts = 0;
        if (Settings::Global::GetInt("upnp_rechecks", 100, false) != 0) {
            next_check = Now() + 1;
        } else {
            log.Debug("#upnp recheck disabled");
            next_check = 0;
            state = GatewayState::Dead;
        }
    }
    return false;
}

// Tries the known engine first, as that is quicker than a search, and then searches afresh. It
// returns false either with a new next_check or, once the attempts are used up, with Dead and
// next_check 0.
bool Gateway::Recheck() {
    ORV_LOGGER(log);
    ++attempts;
    log.Debug("#upnp attempt %d to re-check previously found gateway %s", attempts, Text());
    if (engine) {
        log.Debug("#upnp trying fast check");
        if (engine->CheckStatus()) {
            log.Debug("#upnp gateway %s is responding again", Text());
            state = GatewayState::Ok;
            refresh = true;
            next_check = 0;
            attempts = 0;
            return true;
        }
    }
    if (Search())
        return true;
    const int rechecks = Settings::Global::GetInt("upnp_rechecks", 100, false);
    if (attempts >= rechecks) {
        log.Debug("#upnp failed after %d attempts", attempts);
        next_check = 0;
        state = GatewayState::Dead;
        return false;
    }
    // The wait doubles with each attempt up to a minute: attempts was already raised above, so the
    // waits are 2, 4, 8, 16 and 32 seconds, then 60 because 64 is capped. The test against 30
    // keeps the shift within range for large counts.
    next_check = Now() + std::min<time_t>(attempts < 30 ? (time_t(1) << attempts) : 60, 60);
    return false;
}

void Gateway::ListMappings() {
    if (engine && state == GatewayState::Ok)
        engine->ListMappings();
}

// ---------------------------------------------------------------------------------------------
// Public operations

int AddPortMapperClient(uint16_t local_port, const std::string& saved_json, ClientCallback callback) {
    ORV_LOGGER(log);
    State& s = S();
    const int id = s.lastId.fetch_add(1) + 1;
    {
        boost::lock_guard<boost::mutex> lock(s.clientsLock);
        auto client = std::make_shared<Client>();
        client->callback = std::move(callback);
        client->local_port = local_port;
        Json::Value root;
        // An empty list, "[]", has two characters, so shorter texts have nothing to restore. A
        // text that does not parse or is not an array is ignored and the client still registers.
        if (saved_json.size() >= 3 && ParseSaved(saved_json, root) && root.isArray())
            for (const Json::Value& element : root)
                Restore(element, *client);
        s.clients[id] = client;
        // Clears the status left in the settings by an earlier run, once per process, and writes
        // only if there is something to clear.
        if (s.firstRegistration) {
            s.firstRegistration = false;
            if (!Settings::Global::GetString("upnp_status", "", false).empty())
                Settings::Global::SetString("upnp_status", "", false);
        }
    }
    log.Debug("#upnp Registered client #%d", id);
    // Called after clientsLock is released, because LaunchWorker takes that lock again through
    // HasWork. If no gateway is known yet nothing starts, and the interface update that brings one
    // launches the worker.
    LaunchWorker();
    return id;
}

void RemovePortMapperClient(int id) {
    ORV_LOGGER(log);
    if (id == 0)
        return;
    State& s = S();
    size_t erased;
    {
        boost::lock_guard<boost::mutex> lock(s.clientsLock);
        erased = s.clients.erase(id);
    }
    if (erased) {
        log.Debug("#upnp Unregistered client #%d; knocking to Worker...", id);
        // Wakes the worker so that it can end if this was the last client, instead of sleeping on
        // until the next renewal.
        s.wake.Post();
    } else {
        log.Warning("#upnp Client #%d was not registered", id);
    }
}

// Expects the complete list of interfaces: a gateway that is absent from it is marked Removed. The
// entries are not erased here; the worker first marks the clients' mappings invalid and resets the
// engine.
void OnNetworkInterfacesUpdated(const Info::Interfaces& interfaces) {
    ORV_LOGGER(log);
    std::set<GatewayKey> keys;
    // Interfaces without an IPv4 address or a default gateway have nothing to map through, and the
    // set merges equal pairs.
    for (const Info::Interface& itf : interfaces)
        if (itf.ipv4 != 0 && itf.gateway != 0)
            keys.insert(GatewayKey{itf.ipv4, itf.gateway});
    State& s = S();
    bool touched = false;
    {
        boost::lock_guard<boost::mutex> lock(s.gatewaysLock);
        for (const GatewayKey& key : keys) {
            // A known pair keeps its state and engine, so a repeated update does not start a new
            // search.
            if (s.gateways.count(key))
                continue;
            Gateway& gw = s.gateways[key];
            gw.local_ip = key.local_ip;
            gw.gw_ip = key.gw_ip;
            gw.state = GatewayState::Search;
            log.Debug("#upnp add gateway %s to search queue", gw.Text());
            touched = true;
        }
        for (auto& entry : s.gateways) {
            if (keys.count(entry.first) || entry.second.state == GatewayState::Removed)
                continue;
            entry.second.state = GatewayState::Removed;
            log.Debug("#upnp remove gateway %s from active set.", entry.second.Text());
            touched = true;
        }
    }
    // The launch has to follow the release of gatewaysLock, since HasWork locks the same
    // non-recursive mutex.
    if (touched) {
        log.Debug("#upnp network interfaces were changed - we should launch worker");
        LaunchWorker();
    }
}

// ---------------------------------------------------------------------------------------------
// Worker

bool HasWork() {
    State& s = S();
    size_t clients;
    {
        boost::lock_guard<boost::mutex> lock(s.clientsLock);
        clients = s.clients.size();
    }
    boost::lock_guard<boost::mutex> lock(s.gatewaysLock);
    for (const auto& entry : s.gateways) {
        const GatewayState state = entry.second.state;
        if (state == GatewayState::Search || state == GatewayState::Lost || state == GatewayState::Removed ||
            (state == GatewayState::Ok && clients > 0))
            return true;
    }
    return false;
}

// Starts the worker or wakes the running one. The caller must hold none of the three locks. When
// it starts a thread it returns after that thread has begun to run; from a callback on the worker
// itself it just posts, so it does not wait for itself.
void LaunchWorker() {
    ORV_LOGGER(log);
    if (!HasWork())
        return;
    State& s = S();
    {
        boost::lock_guard<boost::mutex> lock(s.workerLock);
        if (s.running) {
            log.Debug("#upnp Wake up worker thread");
            s.wake.Post();
            return;
        }
        log.Debug("#upnp Launching Worker thread...");
        // The flag is set before the thread starts, so a second call made meanwhile wakes
        // this thread instead of starting another one.
        s.running = true;
        s.worker.Start(&Worker);
    }
    s.start.Wait();
    log.Debug("#upnp Worker thread was launched.");
}

// Each round makes a pass, notifies clients if needed, sleeps, and then decides whether to end. A
// failed pass is logged and the loop goes on, with any time already put in next still setting the
// sleep.
void Worker() {
    ORV_LOGGER(log);
    State& s = S();
    Core::SetThreadName("natt:mapper");
    log.Debug("#upnp Thread started");
    s.start.Post();
    for (;;) {
        time_t next = 0;
        try {
            bool changed = MaybeDoWork(next);
            if (!changed) {
                boost::lock_guard<boost::mutex> lock(s.clientsLock);
                for (const auto& entry : s.clients)
                    changed = changed || entry.second->notify;
            }
            if (changed) {
                log.Debug("#upnp Notifying clients with list of external endpoints...");
                DoNotifyClients();
                log.Debug("#upnp Clients were notified.");
            }
        } catch (const std::exception& e) {
            log.Error("#upnp pass failed: %s", e.what());
        }
        // No timed task is due, so only a signal can bring new work.
        if (next == 0) {
            log.Debug("#upnp Sleeping until signal...");
            s.wake.Wait();
        } else {
            const long long left = static_cast<long long>(next - Now());
            if (left <= 0) {
                log.Debug("#upnp No time to sleep. Keep working...");
                continue;
            }
            log.Debug("#upnp Sleeping for %lld seconds...", left);
            WaitFor(left * 1000);
        }
        {
            // LaunchWorker posts under this same lock. A post made before this point shows in the
            // semaphore's value or has already ended the wait, and a caller that comes later finds
            // running false and starts a new thread, so no request falls between the two.
            boost::lock_guard<boost::mutex> lock(s.workerLock);
            if (!HasWork() && s.wake.Value() == 0) {
                log.Debug("#upnp Woke up. No more clients and no active tasks left. Going down...");
                s.running = false;
                s.worker.Release();
                break;
            }
        }
        log.Debug("#upnp Woke up. Checking for work...");
    }
    log.Debug("#upnp Thread stopped");
}

// Makes one pass over all gateways. Returns true if a mapping was made, renewed or became invalid,
// and sets next to the earliest time something is due, with 0 for nothing.
bool MaybeDoWork(time_t& next) {
    ORV_LOGGER(log);
    State& s = S();
    next = 0;
    bool changed = false;
    std::vector<GatewayKey> erase;
    std::map<int, std::shared_ptr<Client>> clients;
    {
        boost::lock_guard<boost::mutex> lock(s.clientsLock);
        // Working on a copy keeps clientsLock free during slow engine calls. The shared pointers
        // keep a client alive to the end of the pass even if it is removed meanwhile.
        clients = s.clients;
    }
    // Keeps the earliest of the times offered. A time of 0 means there is no plan and is ignored,
    // so a gateway that has just gone Dead does not hide the others' times.
    auto offer = [&next](time_t t) {
        if (t > 0 && (next == 0 || t < next))
            next = t;
    };

    // Makes or renews R; false when the rest of this gateway's clients must wait.
    auto update = [&](int id, const Client& client, Gateway& gw, MappingRecord& record) {
        log.Info("#upnp Updating client #%d maping of port %u using gateway '%s'", id, client.local_port,
                 Dotted(gw.gw_ip).c_str());
        const std::string description =
            "ks2-hubmodule at " + Dotted(gw.local_ip) + ":" + std::to_string(client.local_port);
        const int lease = Settings::Global::GetInt("upnp_lease_time", 3600, false);
        const bool ok = gw.engine && gw.engine->UpdateMapping(description, client.local_port, record.ext_port,
                                                              lease, record.expire_at);
        if (ok) {
            record.valid = true;
            log.Debug("#upnp External port mapped");
            // A lease shorter than the refresh margin is renewed once a second at most.
            if (record.expire_at > 0)
                offer(std::max<time_t>(record.expire_at - 30, Now() + 1));
            gw.attempts = 0;
            changed = true;
            return true;
        }
        log.Warning("#upnp Failed to update clients #%d mapping of port %u using gateway '%s'", id,
                    client.local_port, Dotted(gw.gw_ip).c_str());
        // Clients are notified only on the step from valid to invalid, not for each further failed
        // attempt.
        if (record.valid) {
            record.valid = false;
            changed = true;
        }
        // Tells a gateway that has gone silent from one that answers but refuses the mapping. In
        // the first case the other clients would fail too, so the loop stops.
        if (!gw.CheckStatus()) {
            log.Debug("#upnp gateway %s is lost, will try to recheck it later.", gw.Text());
            log.Debug("#upnp have to stop the work with gateway %s for now.", gw.Text());
            offer(gw.next_check);
            return false;
        }
        ++gw.attempts;
        // A gateway that answers gets two more chances: with one client, failures at T, T+60 and
        // T+120 bring the count to 3 and the gateway to Dead. The count belongs to the gateway,
        // not to the client.
        if (gw.attempts < 3) {
            log.Debug("#upnp gateway %s seems ok, try to remap port again later.", gw.Text());
            record.expire_at = Now() + 60;
            offer(record.expire_at);
            return true;
        }
        log.Debug("#upnp gateway %s seems ok but we're unable to map port after %d attempts. sorry",
                  gw.Text(), gw.attempts);
        gw.state = GatewayState::Dead;
        return false;
    };

    auto clientLoop = [&](const GatewayKey& key, Gateway& gw) {
        for (const auto& entry : clients) {
            const int id = entry.first;
            Client& client = *entry.second;
            log.Debug("#upnp Checking Client #%d against gateway '%s' at local '%s' with external '%s'...",
                      id, Dotted(gw.gw_ip).c_str(), Dotted(gw.local_ip).c_str(), Dotted(gw.ext_ip).c_str());
            auto found = client.mappings.find(key);
            if (found == client.mappings.end()) {
                // A gateway on its way out gets no new records.
                if (gw.state == GatewayState::Removed)
                    continue;
                log.Debug("#upnp Found not yet mapped port: %d", client.local_port);
                MappingRecord& record = client.mappings[key];
                log.Debug("#upnp Created new client #%d mapping record of port %d via gateway '%s'", id,
                          client.local_port, Dotted(gw.gw_ip).c_str());
                if (!update(id, client, gw, record))
                    break;
                continue;
            }
            MappingRecord& record = found->second;
            if (gw.state == GatewayState::Removed) {
                log.Debug("#upnp gateway %s is removed - try to remove mapping", gw.Text());
                log.Debug("#upnp mark mappings of removed gateway %s as invalid", gw.Text());
                // The record stays in the client's map; if the same gateway comes back, it is
                // found again and updated with its former external port.
                if (record.valid) {
                    record.valid = false;
                    changed = true;
                }
                continue;
            }
            bool due = false;
            if (gw.refresh) {
                log.Debug("#upnp refresh mapped port as we (re)start working with that gateway");
                due = true;
            } else if (!record.valid) {
                log.Debug("#upnp mapping is marked as invalid - force to update it now");
                due = true;
            } else if (record.expire_at == 0) {
                log.Debug("#upnp skip permanent mapping");
                continue;
            } else {
                // The renewal is planned for 30 seconds before expiry, while up to 59 seconds left
                // already counts as due, so the planned wake-up always falls inside the window. A
                // 3600 second lease made at T is offered for T+3570, when 30 seconds remain.
                const time_t now = Now();
                if (now >= record.expire_at) {
                    log.Debug("#upnp expired mapping: %d -> %d", record.ext_port, client.local_port);
                    due = true;
                } else if (record.expire_at <= now + 59) {
                    log.Debug("#upnp mapping is about to expire in next 60 seconds: %d -> %d",
                              record.ext_port, client.local_port);
                    due = true;
                } else {
                    offer(record.expire_at - 30);
                }
            }
            if (due && !update(id, client, gw, record))
                break;
        }
        // Cleared even if the loop stopped early on a lost gateway, because recovery sets it
        // again.
        gw.refresh = false;
        gw.ListMappings();
    };

    boost::lock_guard<boost::mutex> lock(s.gatewaysLock);
    log.Debug("#upnp Looking for work tasks...");
    for (auto& entry : s.gateways) {
        const GatewayKey& key = entry.first;
        Gateway& gw = entry.second;
        switch (gw.state) {
            case GatewayState::None:
            case GatewayState::NotFound:
            case GatewayState::Dead:
                break;
            case GatewayState::Search:
                log.Debug("#upnp searching gateway %s ...", gw.Text());
                if (gw.Search()) {
                    log.Info("#upnp successfully found gateway %s ...", gw.Text());
                    gw.ListMappings();
                    clientLoop(key, gw);
                } else {
                    log.Debug("#upnp gateway %s not found. skip that entry.", gw.Text());
                    gw.state = GatewayState::NotFound;
                }
                break;
            case GatewayState::Ok:
                clientLoop(key, gw);
                break;
            case GatewayState::Lost:
                // The worker may have been woken for another reason, so the recheck keeps its time
                // and is offered again.
                if (gw.next_check > Now()) {
                    offer(gw.next_check);
                    break;
                }
                log.Debug("#upnp it's time to recheck lost gateway %s", gw.Text());
                if (gw.Recheck()) {
                    log.Debug("#upnp successfully re-discovered gateway %s", gw.Text());
                    gw.ListMappings();
                    clientLoop(key, gw);
                } else if (gw.next_check == 0) {
                    log.Info("#upnp gateway %s was lost forever.", gw.Text());
                    gw.state = GatewayState::Dead;
                } else {
                    log.Debug("#upnp gateway %s is lost now but we will try to find it again later.",
                              gw.Text());
                    offer(gw.next_check);
                }
                break;
            case GatewayState::Removed:
                // Only noted here, since erasing from the map inside the loop would invalidate the
                // iterator in use.
                erase.push_back(key);
                clientLoop(key, gw);
                break;
        }
    }
    for (const GatewayKey& key : erase) {
        auto found = s.gateways.find(key);
        if (found->second.engine)
            found->second.engine->Reset();
        s.gateways.erase(found);
    }
    return changed;
}

// Hands each client its set of valid endpoints and a JSON text with one object per mapping, which
// the client can pass back as saved_json when it registers again.
void DoNotifyClients() {
    ORV_LOGGER(log);
    State& s = S();
    std::map<int, std::shared_ptr<Client>> clients;
    {
        boost::lock_guard<boost::mutex> lock(s.clientsLock);
        clients = s.clients;
    }
    for (const auto& entry : clients) {
        const int id = entry.first;
        Client& client = *entry.second;
        std::set<MappedEndpoint> endpoints;
        Json::Value array(Json::arrayValue);
        {
            // Cleared before the endpoints are gathered, so the next pass does not notify again
            // for the same reason.
            boost::lock_guard<boost::mutex> lock(s.clientsLock);
            client.notify = false;
        }
        for (const auto& mapping : client.mappings) {
            if (!mapping.second.valid)
                continue;
            // Locked for one mapping at a time and released before the callback, which may itself
            // call functions that take this lock.
            boost::lock_guard<boost::mutex> lock(s.gatewaysLock);
            auto found = s.gateways.find(mapping.first);
            // A restored record can name a gateway the machine is not connected to at present; it
            // is left out of both the endpoints and the text.
            if (found == s.gateways.end()) {
                log.Warning("#upnp Client has mapping with unknown gateway: '%s' via '%s'",
                            Dotted(mapping.first.gw_ip).c_str(), Dotted(mapping.first.local_ip).c_str());
                continue;
            }
            endpoints.insert(MappedEndpoint{found->second.ext_ip, mapping.second.ext_port});
            Json::Value object(Json::objectValue);
            object["expire_at"] = static_cast<Json::Int>(static_cast<uint32_t>(mapping.second.expire_at));
            object["ext_ip"] = Dotted(found->second.ext_ip);
            object["ext_port"] = mapping.second.ext_port;
            object["gw_ip"] = Dotted(mapping.first.gw_ip);
            object["local_ip"] = Dotted(mapping.first.local_ip);
            object["local_port"] = client.local_port;
            array.append(object);
        }
        if (endpoints.empty()) {
            log.Debug("#upnp Client #%d has no mapped external endpoints", id);
            continue;
        }
        log.Debug("#upnp Notifying Client #%d about %lu mapped external endpoints", id,
                  static_cast<unsigned long>(endpoints.size()));
        {
            // The table is looked at again because the client may have been removed since the copy
            // was made. Removal does not wait for a callback that is already past this check; the
            // copied pointer keeps the client alive for it.
            boost::lock_guard<boost::mutex> lock(s.clientsLock);
            if (!s.clients.count(id))
                continue;
        }
        // Exceptions are caught per client, so one failing callback does not keep the rest from
        // being notified.
        try {
            client.callback(endpoints, Core::WriteCompactJson(array));
        } catch (const std::exception& e) {
            log.Error("#upnp Client #%d failed: %s", id, e.what());
        } catch (...) {
            log.Error("#upnp Client #%d failed", id);
        }
    }
}

// ---------------------------------------------------------------------------------------------

namespace Testing {

// An empty function brings back the real engine for that kind, as MakeEngine uses a factory only
// if one is set. The same holds for the clock and the wait below.
void SetEngineFactories(EngineFactory upnp, EngineFactory natpmp) {
    S().upnp.Swap(std::move(upnp));
    S().natpmp.Swap(std::move(natpmp));
}

void SetClock(std::function<time_t()> clock) {
    S().clock.Swap(std::move(clock));
}

void SetWait(std::function<void(Core::Semaphore& wake, int64_t ms)> wait) {
    S().wait.Swap(std::move(wait));
}

// Reports the flag, not the thread: it turns true just before the thread is started and false
// shortly before it ends.
bool IsWorkerRunning() {
    boost::lock_guard<boost::mutex> lock(S().workerLock);
    return S().running;
}

}  // namespace Testing

}  // namespace NATT
}  // namespace Net
}  // namespace orvandel
