// One console node for tests: its hub link logs in to a test hub. Lines on standard input:
//   connect REQ_ID UID NID   requests a remote-control channel to node NID
//   channel CHID             answers "channel CHID 1" when the channel exists, else 0
//   handles                  answers "handles N", the QUIC endpoint's live handles
// A line on standard output for each login and result event; ends in order when its standard
// input closes.
//
//   ks-test-node DATA_ROOT HUB_PORT P2P_PORT TOKEN [HUB_HOST STUN_ADDR PROBE_SERVER]
//
// HUB_HOST replaces "localhost", STUN_ADDR is the stun_addr setting, and PROBE_SERVER the host
// of the external-address probe server.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>

#include "common/Core/OwnedThreads.h"
#include "common/Net/InterfaceState.h"
#include "common/Platform/Platform.h"
#include "common/Settings/Settings.h"
#include "hubmodule/ConnectionsImpl.h"
#include "hubmodule/Protocol.h"
#include "hubmodule/hub/Hub.h"
#include "hubmodule/hub/HubImpl.h"
#include "protocols/quic/Diagnostics.h"

namespace {

std::mutex out_lock;

void Line(const std::string& text) {
    std::lock_guard<std::mutex> l(out_lock);
    std::fputs((text + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// The link's services, with the address probe asking the given server.
class ProbeServices : public HubServices {
public:
    explicit ProbeServices(std::string server) : server_(std::move(server)) {}
    bool Traversal(const boost::asio::ip::address_v4& local, boost::asio::ip::address_v4& external) override {
        const orvandel::Net::NATT::InterfaceState& state =
            orvandel::Net::NATT::LocalInterfaceState(local, server_);
        external = state.external_ip;
        return state.same_port;
    }

private:
    std::string server_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5 && argc != 8) {
        std::fputs(
            "usage: ks-test-node DATA_ROOT HUB_PORT P2P_PORT TOKEN [HUB_HOST STUN_ADDR PROBE_SERVER]\n",
            stderr);
        return 2;
    }
    setenv("KS_DATA_ROOT", argv[1], 1);
    const bool root = orvandel::Platform::IsRoot();
    orvandel::Settings::Global::Set("server_host", argc == 8 ? argv[5] : "localhost", root);
    if (argc == 8) {
        orvandel::Settings::Global::Set("stun_addr", argv[6], root);
        Hub::instance().impl().set_services(std::make_shared<ProbeServices>(argv[7]));
    }
    orvandel::Settings::Global::Set("hub_port", argv[2], root);
    orvandel::Settings::Global::Set("p2p_port", argv[3], root);
    orvandel::Settings::Global::Set("upnp_flags", "0", root);

    Protocol::instance().subscribe_login(
        [](const std::string& code, const std::string& local) { Line("login " + code + " " + local); });
    Protocol::instance().subscribe(
        [](const std::string& code, const std::string& gid, const std::string& u, const std::string& n) {
            Line("result " + code + " " + gid + " " + u + " " + n);
        });
    Hub::instance().start();
    Hub::instance().login(argv[4], false);

    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string command, req_id, uid, nid, chid;
        in >> command;
        if (command == "connect" && in >> req_id >> uid >> nid) {
            Hub::instance().connect(req_id, uid, nid);
        } else if (command == "channel" && in >> chid) {
            const bool known = Connections::table()->get_channel(chid, nullptr, nullptr, nullptr);
            Line("channel " + chid + (known ? " 1" : " 0"));
        } else if (command == "handles") {
            Line("handles " + std::to_string(ksquic::LiveHandleCount()));
        }
    }
    Hub::instance().close();
    Line("closed");
    // Ended in order: the link's threads, then the channel table and the sharing server.
    IoContextSingleton::stop();
    Hub::instance().join();
    EndChannelsAndSharing();
    orvandel::Core::OwnedThreads::JoinHandedOver();
    return 0;
}
