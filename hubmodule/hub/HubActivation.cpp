// What the link does once the hub has accepted the login, and the device reports it forwards.
#include "common/Platform/Platform.h"
#include "common/Settings/Settings.h"
#include "hubmodule/ConnectionsImpl.h"
#include "hubmodule/Nodes.h"
#include "hubmodule/Protocol.h"
#include "hubmodule/hub/HubImpl.h"

void Hub::Impl::login_result(const std::string& code, const std::string& nid) {
    if (!is_error(code) && !nid.empty()) {
        activate();
        return;
    }
    // The hub already holds a session of this node: the WebSocket stays open and inactive.
    if (code == "hub/dup" || code == "hub/dejavu")
        return;
    close();
}

void Hub::Impl::activate() {
    if (halted())
        return;
    hub_loop_->Post([this] {
        orvandel::Settings::Global::Set("node_id", Nodes::instance().get_local_nid(),
                                        orvandel::Platform::IsRoot());
        active_ = true;
        orvandel::USB::Notifications::DeviceMap devices;
        orvandel::Net::Info::Interfaces interfaces;
        orvandel::Net::NATT::MappedEndpoints mapped;
        bool udp;
        {
            std::lock_guard<std::mutex> l(activation_lock_);
            devices = devices_;
            interfaces = interfaces_;
            mapped = mapped_;
            udp = udp_address_ != 0;
        }
        Protocol::instance().send_node_info(devices, interfaces, mapped, udp,
                                            Connections::instance().impl().has_quic_listener());
    });
}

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
    });
}
