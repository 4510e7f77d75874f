// A person's look at the remote side: the sharing node on an Xvfb of its own (two monitors of
// painted blocks), the console node on $DISPLAY, the test hub joining them. Lines on standard
// input go to the console node (see ConsoleNode.cpp); its output is shown. Ends with standard
// input or Ctrl-C.
//
//   e2e_demo SHARING_NODE CONSOLE_NODE       (scripts/demo-remote.sh runs it)
#include <signal.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "tests/e2e/Scenario.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: e2e_demo SHARING_NODE CONSOLE_NODE\n", stderr);
        return 2;
    }
    if (!kstest::PrivateNetwork())
        std::fputs("note: no private network namespace; the nodes use loopback addresses only\n", stderr);
    kstest::TempDir dir;
    kstest::TestCA ca;
    ca.Trust(dir / "trusted-ca.pem");
    kstest::XServer sharerX("1440x600x24");
    if (!sharerX.ok() || sharerX.Run({"xrandr", "--setmonitor", "A", "800/211x600/159+0+0", "none"}) != 0 ||
        sharerX.Run({"xrandr", "--setmonitor", "B", "640/169x480/127+800+0", "none"}) != 0) {
        std::fputs("the sharer's Xvfb did not start\n", stderr);
        return 1;
    }
    kstest::ScreenPainter painter(sharerX.name(), e2e::SharerMonitors());
    e2e::ScriptedHub hub(ca);
    const int sharerPort = kstest::FreeTcpPort();
    auto sharer = e2e::StartNode(argv[1], sharerX, dir / "sharer", hub.Port(), sharerPort, "sharer");
    std::vector<std::string> console = {argv[2], dir / "console", std::to_string(hub.Port()),
                                        std::to_string(kstest::FreeTcpPort()), "console"};
    mkdir((dir / "console").c_str(), 0700);
    kstest::Process consoleNode(console);
    if (!sharer->WaitForOutput("login ok", e2e::kWaitMs) ||
        !consoleNode.WaitForOutput("login ok", e2e::kWaitMs)) {
        std::fprintf(stderr, "no login:\n%s\n%s\n", sharer->Output().c_str(), consoleNode.Output().c_str());
        return 1;
    }
    kstest::WaitForPort("127.0.0.1", sharerPort);
    hub.AnnounceSharer(sharerPort);
    consoleNode.Write(std::string("connect demo 7 ") + e2e::kSharerNid + "\n");
    std::string why;
    if (hub.Join(1, "501", sharerPort, &why).empty()) {
        std::fprintf(stderr, "no channel: %s\n", why.c_str());
        return 1;
    }
    std::printf("sharer on %s; the console shows its monitors on $DISPLAY\n", sharerX.name().c_str());
    std::fflush(stdout);
    std::thread echo([&consoleNode] {
        std::string line;
        while (consoleNode.ReadLine(line, 3600 * 1000)) {
            std::printf("console: %s\n", line.c_str());
            std::fflush(stdout);
        }
    });
    for (std::string line; std::getline(std::cin, line);)
        consoleNode.Write(line + "\n");
    e2e::EndNodes(&consoleNode, sharer.get());
    echo.join();
    // How each node ended: a fault shows in the exit status.
    int code = 0;
    for (const auto& node :
         {std::make_pair("console node", &consoleNode), std::make_pair("sharing node", sharer.get())}) {
        const int status = node.second->Wait(0);
        const std::string faults = e2e::FaultLines(node.second->Output());
        if (status != 0 || !faults.empty()) {
            std::fprintf(stderr, "the %s did not end cleanly (status %d)\n%s", node.first, status,
                         faults.c_str());
            code = 1;
        }
    }
    return code;
}
