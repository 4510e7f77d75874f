// One console node for tests: its hub link logs in to a test hub; the line "connect REQ_ID UID
// NID" on standard input requests a remote-control channel to node NID. A line on standard
// output for each login and result event; ends when its standard input closes.
//
//   ks-test-node DATA_ROOT HUB_PORT P2P_PORT TOKEN
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>

#include "common/Platform/Platform.h"
#include "common/Settings/Settings.h"
#include "hubmodule/Protocol.h"
#include "hubmodule/hub/Hub.h"

namespace {

std::mutex out_lock;

void Line(const std::string& text) {
    std::lock_guard<std::mutex> l(out_lock);
    std::fputs((text + "\n").c_str(), stdout);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fputs("usage: ks-test-node DATA_ROOT HUB_PORT P2P_PORT TOKEN\n", stderr);
        return 2;
    }
    setenv("KS_DATA_ROOT", argv[1], 1);
    const bool root = orvandel::Platform::IsRoot();
    orvandel::Settings::Global::Set("server_host", "localhost", root);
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
        std::string command, req_id, uid, nid;
        if (in >> command >> req_id >> uid >> nid && command == "connect")
            Hub::instance().connect(req_id, uid, nid);
    }
    Hub::instance().close();
    Line("closed");
    // The link's threads are not joined: the process ends here.
    std::fflush(stdout);
    _exit(0);
}
