// What the link does once the hub has accepted the login: the node information, the interface
// and port-mapping reports, and the device reports it forwards.
#include <algorithm>

#include "common/Net/InterfaceState.h"
#include "common/Platform/Platform.h"
#include "common/Settings/Settings.h"
#include "desktop/FrameProcessor.h"
#include "hubmodule/ConnectionsImpl.h"
#include "hubmodule/Nodes.h"
#include "hubmodule/Protocol.h"
#include "hubmodule/hub/HubImpl.h"
#include "rdc/RDCServer.h"

using orvandel::Net::Info::Interface;
using orvandel::Net::Info::Interfaces;
using orvandel::Net::NATT::MappedEndpoints;

// ---- the real services ----

void HubServices::StartInterfaces() {
    orvandel::Net::Info::Initialize();
}
void HubServices::StopInterfaces() {
    orvandel::Net::Info::Uninitialize();
}
int HubServices::AddInterfaceClient(orvandel::Net::Info::ClientCallback callback) {
    return orvandel::Net::Info::AddClient(std::move(callback));
}
void HubServices::RemoveInterfaceClient(int id) {
    orvandel::Net::Info::RemoveClient(id);
}
int HubServices::AddPortMapperClient(uint16_t port, const std::string& saved,
                                     orvandel::Net::NATT::ClientCallback callback) {
    return orvandel::Net::NATT::AddPortMapperClient(port, saved, std::move(callback));
}
void HubServices::RemovePortMapperClient(int id) {
    orvandel::Net::NATT::RemovePortMapperClient(id);
}
void HubServices::InterfacesUpdated(const Interfaces& interfaces) {
    orvandel::Net::NATT::OnNetworkInterfacesUpdated(interfaces);
}
// Returns whether the outside port matches the local one and hands out the external address either
// way, so external is filled in even when the result is false.
bool HubServices::Traversal(const boost::asio::ip::address_v4& local, boost::asio::ip::address_v4& external) {
    const orvandel::Net::NATT::InterfaceState& state = orvandel::Net::NATT::LocalInterfaceState(local);
    external = state.external_ip;
    return state.same_port;
}
std::vector<TQ::Screen_Capture::Monitor> HubServices::Monitors() {
    return TQ::Screen_Capture::GetMonitors(false);
}

namespace {

// Both arguments must be sorted containers with the same ordering, as set_difference needs.
// Swapping them gives the other half of a change: with new {1, 2} and old {2, 3}, Minus(new, old)
// is {1}, the added part, and Minus(old, new) is {3}, the removed part.
template <class T>
T Minus(const T& a, const T& b) {
    T out;
    std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::inserter(out, out.end()));
    return out;
}

}  // namespace

// Creates the real services on first use unless set_services put others in place. Callers get a
// shared_ptr, so the object they work with outlives a replacement made meanwhile.
std::shared_ptr<HubServices> Hub::Impl::services() {
    std::lock_guard<std::mutex> l(activation_lock_);
    if (!services_)
        services_ = std::make_shared<HubServices>();
    return services_;
}

// Takes effect at the next services() call; an activation already running keeps the object it
// fetched. A null pointer brings the real services back on that next call.
void Hub::Impl::set_services(std::shared_ptr<HubServices> services) {
    std::lock_guard<std::mutex> l(activation_lock_);
    services_ = std::move(services);
}

// ---- login and activation ----

void Hub::Impl::login_result(const std::string& code, const std::string& nid) {
    // Success needs both a code that is no error and a node id. A good code with an empty nid
    // falls through to close() below.
    if (!is_error(code) && !nid.empty()) {
        activate();
        return;
    }
    // The hub already holds a session of this node: the WebSocket stays open and inactive.
    if (code == "hub/dup" || code == "hub/dejavu")
        return;
    close();
}

// Works in two halves. The posted half marks the link active and sends the node information on the
// work loop "hub"; the rest, on the calling thread, replaces the interface and port-mapper
// clients. The post comes first, so changes posted by the new clients' callbacks queue behind the
// node information.
void Hub::Impl::activate() {
    if (halted())
        return;
    std::shared_ptr<HubServices> svc = services();
    hub_loop_->Post([this, svc] {
        bool root = orvandel::Platform::IsRoot();
        orvandel::Settings::Global::Set("node_id", Nodes::instance().get_local_nid(), root);
        // Set on the loop that also tests it. Reports handled there earlier only updated the
        // stored sets, and the node information below carries those sets in full.
        active_ = true;
        std::map<int32_t, TQ::Screen_Capture::Monitor> monitors;
        for (const TQ::Screen_Capture::Monitor& m : svc->Monitors())
            monitors.emplace(m.Id, m);  // the first record of an id wins
        orvandel::USB::Notifications::DeviceMap devices;
        Interfaces interfaces;
        MappedEndpoints mapped;
        bool udp;
        {
            // The lock covers just the swap and the copies; the send below works on the copies
            // with the lock released.
            std::lock_guard<std::mutex> l(activation_lock_);
            monitors_ = std::move(monitors);
            devices = devices_;
            interfaces = interfaces_;
            mapped = mapped_;
            udp = udp_address_ != 0;
        }
        std::shared_ptr<Connections::Impl> table = Connections::table();
        // Without a connection table the node is reported as having no QUIC listener.
        Protocol::instance().send_node_info(devices, interfaces, mapped, udp,
                                            table && table->has_quic_listener());
    });

    int old_info, old_mapper;
    uint64_t teardowns;
    {
        std::lock_guard<std::mutex> l(activation_lock_);
        // Remembers how many teardowns there have been, to be compared once the new clients are
        // registered.
        teardowns = teardowns_;
        old_info = info_client_;
        old_mapper = mapper_client_;
        // Taking the ids and zeroing them under one lock lets a single thread remove each client;
        // 0 stands for no client. The removals follow outside the lock, because on_interfaces
        // itself takes activation_lock_ through services().
        info_client_ = mapper_client_ = 0;
    }
    if (old_info)
        svc->RemoveInterfaceClient(old_info);
    if (old_mapper)
        svc->RemovePortMapperClient(old_mapper);

    // The callback holds a bare this, so the registration must be removed before the Impl goes
    // away.
    int info = svc->AddInterfaceClient([this](const Interfaces& interfaces) { on_interfaces(interfaces); });
    int mapper = 0;
    std::shared_ptr<Connections::Impl> table = Connections::table();
    std::string port = table ? table->get_p2p_port() : std::string();
    // With no P2P port there is nothing to map: mapper stays 0, and later removals skip it.
    if (!port.empty() && port != "0") {
        std::string saved =
            orvandel::Settings::Global::GetString("mappings", "", orvandel::Platform::IsRoot());
        mapper =
            svc->AddPortMapperClient(static_cast<uint16_t>(std::strtoul(port.c_str(), nullptr, 10)), saved,
                                     [this](const MappedEndpoints& endpoints, const std::string& json) {
                                         on_mappings(endpoints, json);
                                     });
    }
    {
        std::lock_guard<std::mutex> l(activation_lock_);
        // The ids are stored only if the count has not moved. If it was 4 at the start and is 5
        // now, a teardown ran while the fields still held 0 and could not have removed these
        // clients, so they are removed below.
        if (teardowns == teardowns_) {
            info_client_ = info;
            mapper_client_ = mapper;
            return;
        }
    }
    // A teardown on another thread came meanwhile: nothing of this activation stays.
    svc->RemoveInterfaceClient(info);
    if (mapper)
        svc->RemovePortMapperClient(mapper);
}

// ---- reports ----

void Hub::Impl::on_interfaces(const Interfaces& interfaces) {
    if (halted())
        return;
    std::shared_ptr<HubServices> svc = services();
    InterfaceReport report;
    report.interfaces = interfaces;
    for (const Interface& i : interfaces) {
        const bool allow = orvandel::Settings::Global::GetInt("allow_external_mappings", 0,
                                                              orvandel::Platform::IsRoot()) != 0;
        bool seen = false;
        for (const boost::asio::ip::address& a : i.addresses) {
            if (!a.is_v4() || a.to_v4().is_unspecified())
                continue;
            boost::asio::ip::address_v4 external;
            bool traversal = svc->Traversal(a.to_v4(), external);
            // The first traversal-capable address of an interface counts, and a later interface
            // that has one overwrites it, so the last such interface supplies report.udp. When
            // external mappings are allowed the loop runs on to collect the remaining external
            // addresses.
            if (!seen && traversal) {
                seen = true;
                report.found = true;
                report.udp = htonl(a.to_v4().to_uint());
                if (!allow)
                    break;
            }
            if (allow && !external.is_unspecified())
                report.external.push_back(htonl(external.to_uint()));
        }
    }
    // The differences against the stored set are taken on the work loop "hub", which alone
    // reads and writes that set.
    hub_loop_->Post([this, report] { apply_interfaces(report); });
    svc->InterfacesUpdated(interfaces);
}

// Updates the stored state under the lock and sends after releasing it. While the link is inactive
// the changes are just stored, and the next activation sends them with the node information.
void Hub::Impl::apply_interfaces(const InterfaceReport& report) {
    if (halted())
        return;
    Interfaces added, removed;
    std::vector<Interface> synthetic;
    bool udp_set = false, udp_changed = false;
    {
        std::lock_guard<std::mutex> l(activation_lock_);
        // Both differences must be taken before interfaces_ is overwritten. The stored set also
        // holds the external records added below, which a new report lacks: with {A, X} stored and
        // {A} reported, X counts as removed.
        added = Minus(report.interfaces, interfaces_);
        removed = Minus(interfaces_, report.interfaces);
        interfaces_ = report.interfaces;
        // No traversal-capable address leaves the stored one as it was.
        if (report.found && report.udp != udp_address_) {
            udp_set = true;
            // True only when the node goes from having no address to having one or back. A change
            // from one address to another reaches Nodes through set_udp but sends no message to
            // the hub.
            udp_changed = (udp_address_ == 0) != (report.udp == 0);
            udp_address_ = report.udp;
        }
        for (uint32_t address : report.external) {
            Interface record;
            record.addresses.insert(boost::asio::ip::address_v4(ntohl(address)));
            interfaces_.insert(record);
            synthetic.push_back(record);
        }
    }
    Protocol& protocol = Protocol::instance();
    if (active_ && (!added.empty() || !removed.empty()))
        protocol.send_local_addr(added, removed);
    if (udp_set)
        Nodes::instance().set_udp(report.udp);
    if (udp_changed && active_)
        protocol.send_udp(report.udp != 0);
    // Must follow the difference message above, which may have just withdrawn the same external
    // address; sent in this order, the address ends up announced. Each record goes out in a
    // message of its own.
    if (active_)
        for (const Interface& record : synthetic)
            protocol.send_local_addr({record}, {});
}

void Hub::Impl::on_mappings(const MappedEndpoints& endpoints, const std::string& json) {
    hub_loop_->Post([this, endpoints, json] {
        if (halted())
            return;
        MappedEndpoints added, removed;
        {
            std::lock_guard<std::mutex> l(activation_lock_);
            added = Minus(endpoints, mapped_);
            removed = Minus(mapped_, endpoints);
            mapped_ = endpoints;
        }
        // Saved even when the link is inactive or nothing changed; activate() passes this text
        // back to the port mapper as its starting point.
        orvandel::Settings::Global::Set("mappings", json, orvandel::Platform::IsRoot());
        if (active_ && (!added.empty() || !removed.empty()))
            Protocol::instance().send_mapped_addr(added, removed);
    });
}

// Compares keys alone: a device whose key stays while its details change is stored but not
// announced to the hub.
void Hub::Impl::on_devices(const orvandel::USB::Notifications::DeviceMap& devices) {
    hub_loop_->Post([this, devices] {
        orvandel::USB::Notifications::DeviceMap added, removed;
        {
            std::lock_guard<std::mutex> l(activation_lock_);
            for (const auto& d : devices)
                if (!devices_.count(d.first))
                    added.insert(d);
            for (const auto& d : devices_)
                if (!devices.count(d.first))
                    removed.insert(d);
            devices_ = devices;
        }
        if (active_ && (!added.empty() || !removed.empty()))
            Protocol::instance().send_devs(added, removed);
        // Whatever the link's state: the sharing side keeps the local monitors for its viewers.
        if (std::shared_ptr<RDCServer> server = RDCServer::instance())
            server->UpdateMonitors(TQ::Screen_Capture::CaptureMonitors());
    });
}
