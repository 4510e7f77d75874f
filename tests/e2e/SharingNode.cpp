// The sharing node of the end-to-end tests: a client's node without any GUI that logs in to the
// test hub and shares its own X display ($DISPLAY) with the viewers the hub joins it to. One line
// on standard output for each event; ends in order on SIGTERM (or SIGINT): the hub link, the
// channel table, the sharing server, and then the process with status 0, reporting the threads
// left once the process-wide objects are destroyed ("threads-left none").
//
//   sharing_node DATA_ROOT HUB_PORT P2P_PORT TOKEN
//
// Trusts the authority that $SSL_CERT_FILE names.
#include <X11/Xlib.h>
#include <signal.h>

#include <cstdio>
#include <string>

#include "common/Core/OwnedThreads.h"
#include "hubmodule/Connections.h"
#include "hubmodule/Protocol.h"
#include "hubmodule/hub/Hub.h"
#include "rdc/RDCServer.h"
#include "tests/e2e/NodeSupport.h"

namespace {

// An X error is reported and survived: the display under test may drop windows at any time.
int OnXError(Display* display, XErrorEvent* event) {
    char text[256] = {};
    XGetErrorText(display, event->error_code, text, sizeof(text));
    e2e::Line("x-error " + std::to_string(event->error_code) + " " + std::to_string(event->request_code) +
              " " + text);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fputs("usage: sharing_node DATA_ROOT HUB_PORT P2P_PORT TOKEN\n", stderr);
        return 2;
    }
    e2e::ReportThreadsLeftAtExit();
    // The signals that end the node are taken by the main thread only; every thread started
    // from here on inherits the mask.
    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, SIGTERM);
    sigaddset(&ending, SIGINT);
    pthread_sigmask(SIG_BLOCK, &ending, nullptr);

    XInitThreads();
    XSetErrorHandler(OnXError);
    e2e::Configure(argv[1], argv[2], argv[3]);

    Protocol::instance().subscribe_login(
        [](const std::string& code, const std::string& nid) { e2e::Line("login " + code + " " + nid); });
    Hub::instance().start();
    Hub::instance().login(argv[4], true);  // as a client's node
    // What the console never does: this node captures its own display for its viewers.
    RDCServer::instance()->Launch(corvane::rdc::protocol::EncodingType::VP8, 70, false, 10);
    e2e::Line("launched");

    int signal = 0;
    sigwait(&ending, &signal);
    e2e::Line("ending");
    Hub::instance().close();
    IoContextSingleton::stop();
    Hub::instance().join();
    e2e::Line(EndChannelsAndSharing() ? "ended" : "ended, still held");
    orvandel::Core::OwnedThreads::JoinHandedOver();
    return 0;
}
