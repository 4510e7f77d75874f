// The console node of the end-to-end tests: the console's road below its main window. A widget
// application on $DISPLAY logs in to the test hub; every remote monitor window that a viewing
// session reports is adopted on the GUI thread and shown, side by side from the left. Commands
// come as lines on standard input; one line on standard output for each event. Ends when its
// standard input closes, in order: the hub link, the channel table with its viewing sessions,
// the application object, and then the process with status 0, reporting the threads left once
// the process-wide objects are destroyed ("threads-left none").
//
//   console_node DATA_ROOT HUB_PORT P2P_PORT TOKEN
//
// Commands:
//   connect REQ_ID UID NID     asks the hub for a remote-control channel to node NID
//   scale MODE                 the scale mode of every window (0 unscaled ... 3 fit keeping aspect)
//   close MONITOR              closes that monitor's window
//   options RATE ENC QUALITY   viewer options for the group last reported (~0: unchanged)
//   timing                     reports each frame's arrival-to-paint time ("paint VIEW_XID NS")
// Output:
//   login CODE NID; result CODE GID UID NID; options RESULT
//   monitor NID GID ID X Y W H VALUE XID       each monitor report (XID 0 without a window)
//   shown ID X Y W H                           a window's picture on the screen, once laid out
#include <QApplication>
#include <QPointer>
#include <QScrollArea>
#include <QTimer>
#include <QWindow>

#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "common/Core/OwnedThreads.h"
#include "common/Core/Semaphore.h"
#include "desktop/ScreenCapture.h"
#include "hubmodule/Connections.h"
#include "hubmodule/Protocol.h"
#include "hubmodule/hub/Hub.h"
#include "rdc/FrameTiming.h"
#include "rdc/RDCClientFrontend.h"
#include "rdc/RDCWindow.h"
#include "tests/e2e/NodeSupport.h"

namespace {

// The windows shown, by monitor id; on the GUI thread only.
struct Views {
    std::map<int, QPointer<RDCWindow>> windows;
    std::map<int, std::string> groups;  // the group of each window's session
    int scaleMode = RDCWindow::FitAspect;
    std::string gid;  // of the last report
};

// Prints "shown" once the window is on the screen and its picture laid out: unchanged over
// three looks 100 ms apart, longer than the window's own delay before it lays the picture out.
void ReportWhenLaidOut(int id, QPointer<RDCWindow> window) {
    auto last = std::make_shared<QRect>();
    auto same = std::make_shared<int>(0);
    // A child of the window: it goes with the window, also when the node ends first.
    auto* timer = new QTimer(window.data());
    timer->setInterval(RDCWindow::kResizeDelayMs);
    QObject::connect(timer, &QTimer::timeout, [id, window, last, same, timer] {
        if (!window) {
            timer->deleteLater();
            return;
        }
        if (!window->windowHandle() || !window->windowHandle()->isExposed())
            return;
        RDCRenderWidget* render = window->RenderWidget();
        const QRect now(render->mapToGlobal(QPoint(0, 0)), render->size());
        if (now != *last) {
            *last = now;
            *same = 0;
            return;
        }
        if (++*same < 2)
            return;
        e2e::Line("shown " + std::to_string(id) + " " + std::to_string(now.x()) + " " +
                  std::to_string(now.y()) + " " + std::to_string(now.width()) + " " +
                  std::to_string(now.height()));
        timer->stop();
        timer->deleteLater();
    });
    timer->start();
}

// The monitors of the windows shown.
std::set<uint32_t> Watched(const Views& views) {
    std::set<uint32_t> watched;
    for (const auto& entry : views.windows)
        watched.insert(static_cast<uint32_t>(entry.first));
    return watched;
}

// A monitor report on the GUI thread: a new window goes right of the windows of the monitors
// before it, so that the window of a later session takes the place of the one it replaces.
void Adopt(Views& views, const std::string& nid, const std::string& gid,
           const TQ::Screen_Capture::Monitor& monitor, const void* view, unsigned code) {
    auto* window = static_cast<RDCWindow*>(const_cast<void*>(view));
    std::ostringstream line;
    line << "monitor " << nid << " " << gid << " " << monitor.Id << " " << monitor.OffsetX << " "
         << monitor.OffsetY << " " << monitor.Width << " " << monitor.Height << " " << code << " "
         << (window ? window->winId() : 0);
    e2e::Line(line.str());
    views.gid = gid;
    if (!window) {
        // A window of an ended session may close after its successor's window came.
        if (views.groups[monitor.Id] == gid) {
            views.windows.erase(monitor.Id);
            views.groups.erase(monitor.Id);
        }
        return;
    }
    // A failure of a window that a later session's window replaced is not shown again.
    const bool known = views.windows.count(monitor.Id) && views.windows[monitor.Id] == window;
    if (!known && code != 0)
        return;
    window->SetScaleMode(views.scaleMode);
    if (known)
        return;
    int left = 0;
    for (const auto& entry : views.windows)
        if (entry.first < monitor.Id && entry.second)
            left += entry.second->width();
    views.windows[monitor.Id] = window;
    views.groups[monitor.Id] = gid;
    window->move(left, 0);
    window->show();
    ReportWhenLaidOut(monitor.Id, window);
    // Every monitor shown is watched, as the main window selects them; asked once the
    // session's report has returned.
    const std::set<uint32_t> watched = Watched(views);
    QTimer::singleShot(0,
                       [gid, watched] { Connections::set_options(gid, ~0u, ~0u, ~0u, ~0u, ~0u, &watched); });
}

void Command(Views& views, const std::string& line) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    if (command == "connect") {
        std::string req, uid, nid;
        if (in >> req >> uid >> nid)
            Hub::instance().connect(req, uid, nid);
    } else if (command == "scale") {
        in >> views.scaleMode;
        for (auto& entry : views.windows)
            if (entry.second) {
                entry.second->SetScaleMode(views.scaleMode);
                ReportWhenLaidOut(entry.first, entry.second);
            }
    } else if (command == "close") {
        int id = -1;
        in >> id;
        auto found = views.windows.find(id);
        if (found != views.windows.end() && found->second)
            found->second->close();
    } else if (command == "options") {
        uint32_t rate = ~0u, encoding = ~0u, quality = ~0u;
        in >> rate >> encoding >> quality;
        // With the monitors watched, so that each is asked for afresh in the new settings.
        const std::set<uint32_t> watched = Watched(views);
        e2e::Line("options " + std::to_string(Connections::set_options(views.gid, rate, encoding, quality,
                                                                       ~0u, ~0u, &watched)));
    } else if (command == "timing") {
        corvane::rdc::timing::SetPaintListener([](void* view, corvane::rdc::timing::Clock::time_point arrival,
                                                  corvane::rdc::timing::Clock::time_point painted) {
            auto* window = static_cast<RDCWindow*>(view);
            e2e::Line("paint " + std::to_string(window ? window->winId() : 0) + " " +
                      std::to_string(
                          std::chrono::duration_cast<std::chrono::nanoseconds>(painted - arrival).count()));
        });
    }
}

// The node until its standard input closes, ended in order while the application object exists:
// the views of the sessions are its widgets.
void Run(int& argc, char** argv) {
    QApplication app(argc, argv);
    e2e::Configure(argv[1], argv[2], argv[3]);
    Views views;

    Protocol::instance().subscribe_login(
        [](const std::string& code, const std::string& nid) { e2e::Line("login " + code + " " + nid); });
    Protocol::instance().subscribe(
        [](const std::string& code, const std::string& gid, const std::string& uid, const std::string& nid) {
            e2e::Line("result " + code + " " + gid + " " + uid + " " + nid);
        });
    // Each report waits until the GUI thread has adopted the window, as the main window's does.
    const uint64_t reports = Connections::subscribe([&views](const std::string& nid, const std::string& gid,
                                                             const TQ::Screen_Capture::Monitor& monitor,
                                                             const void* view, unsigned code) {
        auto done = std::make_shared<orvandel::Core::Semaphore>();
        if (RDCClientFrontend::RunOnObjectThread([&views, nid, gid, monitor, view, code, done] {
                Adopt(views, nid, gid, monitor, view, code);
                done->Post();
            }))
            done->Wait();
    });
    Hub::instance().start();
    Hub::instance().login(argv[4], false);

    // Standard input on a thread of its own; each line runs on the GUI thread.
    std::thread input([&views, reports] {
        std::string line;
        while (std::getline(std::cin, line))
            RDCClientFrontend::RunOnObjectThread([&views, line] { Command(views, line); });
        // The link closes while the GUI thread still runs: ending the sessions reports to the
        // listener, which waits for the GUI thread. Nothing reports to it afterwards.
        Hub::instance().close();
        Connections::unsubscribe(reports);
        RDCClientFrontend::RunOnObjectThread([] { QCoreApplication::quit(); });
    });
    app.setQuitOnLastWindowClosed(false);
    app.exec();
    input.join();
    e2e::Line("closed");
    IoContextSingleton::stop();
    Hub::instance().join();
    e2e::Line(EndChannelsAndSharing() ? "ended" : "ended, still held");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fputs("usage: console_node DATA_ROOT HUB_PORT P2P_PORT TOKEN\n", stderr);
        return 2;
    }
    e2e::ReportThreadsLeftAtExit();
    Run(argc, argv);
    orvandel::Core::OwnedThreads::JoinHandedOver();
    return 0;
}
