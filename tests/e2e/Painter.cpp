// Paints the sharer's monitors of the end-to-end scenario on $DISPLAY (the demo's sharing node
// shares that display): flat colour blocks and a marker per monitor. Prints one line per block,
// "block MONITOR INDEX X Y W H RRGGBB" (X, Y on the screen), then "READY"; keeps the picture
// until its standard input closes or SIGTERM comes. A line "repaint MONITOR INDEX RRGGBB" on
// standard input gives a block a new colour, answered by "repainted MONITOR INDEX".
//
//   screen_painter
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/e2e/Scenario.h"

int main() {
    const char* display = std::getenv("DISPLAY");
    if (!display) {
        std::fputs("screen_painter: DISPLAY is not set\n", stderr);
        return 2;
    }
    kstest::ScreenPainter painter(display, e2e::SharerMonitors());
    if (!painter.ok()) {
        std::fprintf(stderr, "screen_painter: cannot open %s\n", display);
        return 1;
    }
    for (size_t m = 0; m < painter.Monitors().size(); ++m) {
        const kstest::ScreenRect& monitor = painter.Monitors()[m];
        const auto blocks = painter.Blocks(m);
        for (size_t i = 0; i < blocks.size(); ++i) {
            const kstest::ScreenRect& r = blocks[i].rect;
            std::printf("block %zu %zu %d %d %d %d %06X\n", m, i, monitor.x + r.x, monitor.y + r.y, r.width,
                        r.height, blocks[i].rgb);
        }
    }
    std::printf("READY\n");
    std::fflush(stdout);

    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, SIGTERM);
    sigaddset(&ending, SIGINT);
    pthread_sigmask(SIG_BLOCK, &ending, nullptr);
    const int fd = signalfd(-1, &ending, 0);
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {fd, POLLIN, 0}};
    std::string pending;
    for (;;) {
        if (poll(fds, 2, -1) < 0)
            continue;
        if (fds[1].revents)
            break;
        if (!fds[0].revents)
            continue;
        char buffer[256];
        const ssize_t got = read(STDIN_FILENO, buffer, sizeof(buffer));
        if (got <= 0)
            break;
        pending.append(buffer, static_cast<size_t>(got));
        for (size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
            size_t monitor = 0, block = 0;
            unsigned rgb = 0;
            if (std::sscanf(pending.substr(0, end).c_str(), "repaint %zu %zu %x", &monitor, &block, &rgb) !=
                    3 ||
                monitor >= painter.Monitors().size() || block >= painter.Blocks(monitor).size()) {
                std::fprintf(stderr, "screen_painter: not a command: %s\n", pending.substr(0, end).c_str());
                continue;
            }
            painter.Repaint(monitor, block, rgb);
            std::printf("repainted %zu %zu\n", monitor, block);
            std::fflush(stdout);
        }
    }
    return 0;
}
