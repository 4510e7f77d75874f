#pragma once

// Shared pieces of the viewer window tests: the X server of the test environment, waiting
// while the GUI thread runs, and monitor records.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QScrollArea>
#include <QWindow>

#include <functional>
#include <string>
#include <vector>

#include "desktop/ScreenCapture.h"
#include "rdc/RDCWindow.h"

namespace rdcgui {

// Runs an X client (xdotool) on the environment's X server; its exit status.
int RunOnDisplay(const std::vector<std::string>& argv);

// Runs the GUI thread's events until done() holds; false after timeoutMs.
inline bool SpinUntil(const std::function<bool()>& done, int timeoutMs = 10000) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QCoreApplication::sendPostedEvents();
    }
    return true;
}

// Runs the GUI thread's events for ms milliseconds (to show that nothing happens meanwhile).
inline void SpinFor(int ms) {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

// Shows the window with a viewport of that size, the monitor's shape, and waits until it is on
// the screen and the
// picture was fitted to the viewport (a fit keeping the aspect ratio then fills the viewport exactly, so
// later fits change nothing).
inline bool ShowFitted(RDCWindow* window, QSize viewport) {
    const int frame = 2 * window->ScrollArea()->frameWidth();
    window->resize(viewport + QSize(frame, frame));
    window->show();
    RDCRenderWidget* render = window->RenderWidget();
    return SpinUntil([&] {
        return window->isVisible() && window->windowHandle() && window->windowHandle()->isExposed() &&
               window->ScrollArea()->viewport()->size() == viewport && render->minimumSize() == viewport &&
               render->size() == viewport;
    });
}

inline TQ::Screen_Capture::Monitor Screen(int id, int width, int height, int x = 0, int y = 0) {
    return TQ::Screen_Capture::CreateMonitor(0, id, height, width, x, y, "", "screen " + std::to_string(id),
                                             0, 1.0f);
}

}  // namespace rdcgui

#include <memory>
#include <mutex>

#include "rdc/RDCClientBackend.h"
#include "rdc/RDCMessages.h"
#include "tests/rdc/SessionSupport.h"

namespace rdcgui {

// A real viewing session with the default frontends (windows) and one scripted sharer; the
// session's reports are kept in order.
struct ViewedSession {
    struct Report {
        int32_t monitor;
        void* view;
        unsigned value;
        int32_t x, y, width, height;
    };

    ~ViewedSession() {
        session->Terminate();
        // Windows are closed on threads of the session that wait for the GUI thread.
        SpinUntil([this] { return session.use_count() == 1; }, 5000);
    }

    void Connect() {
        session->Launch(
            corvane::rdc::protocol::EncodingType::JPEG, 70, false, 10,
            [this](const TQ::Screen_Capture::Monitor& m, void* view, unsigned value) {
                std::lock_guard<std::mutex> guard(lock);
                reports.push_back(Report{m.Id, view, value, m.OffsetX, m.OffsetY, m.Width, m.Height});
            },
            [this] { ++disconnects; });
        session->AddTransport(sharer.MakeTransport(), 10);
    }
    std::vector<Report> Reports() {
        std::lock_guard<std::mutex> guard(lock);
        return reports;
    }
    // Announces the monitors and runs the GUI thread until each has its view; the views.
    std::vector<void*> Announce(const std::vector<TQ::Screen_Capture::Monitor>& monitors) {
        const size_t before = Reports().size();
        sharer.Send(corvane::rdc::protocol::MonitorsMessage::Build(monitors));
        SpinUntil([&] { return Reports().size() >= before + monitors.size(); });
        std::vector<void*> views;
        for (size_t i = before; i < Reports().size(); ++i)
            views.push_back(Reports()[i].view);
        return views;
    }
    // n bytes the viewer sent, while the GUI thread runs; fewer after timeoutMs.
    std::vector<uint8_t> Receive(size_t n, int timeoutMs = 10000) {
        std::vector<uint8_t> out;
        SpinUntil(
            [&] {
                const auto got = sharer.Receive(n - out.size(), 5);
                out.insert(out.end(), got.begin(), got.end());
                return out.size() >= n;
            },
            timeoutMs);
        return out;
    }

    std::mutex lock;
    std::vector<Report> reports;
    std::atomic<int> disconnects{0};
    rdctest::ScriptedSharer sharer{"sharer"};
    std::shared_ptr<RDCClientBackend> session = std::make_shared<RDCClientBackend>();
};

}  // namespace rdcgui

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>

#include "tests/support/TempDir.h"

namespace rdcgui {

// Standard output into a file for as long as the object lives: the failure lines that the
// input forwarders print when a view has no session record what the window sent.
class StdoutRecorder {
public:
    StdoutRecorder() : path_(dir_ / "stdout") {
        std::fflush(stdout);
        saved_ = dup(1);
        const int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        dup2(fd, 1);
        close(fd);
    }
    // Hands on what was not a forwarder's line (test failures, for one).
    ~StdoutRecorder() {
        const auto lines = Lines();
        dup2(saved_, 1);
        close(saved_);
        const std::string suffix = ") failed";
        for (const auto& line : lines)
            if (line.size() < suffix.size() ||
                line.compare(line.size() - suffix.size(), suffix.size(), suffix) != 0)
                std::printf("%s\n", line.c_str());
        std::fflush(stdout);
    }
    StdoutRecorder(const StdoutRecorder&) = delete;
    StdoutRecorder& operator=(const StdoutRecorder&) = delete;

    std::vector<std::string> Lines() {
        std::fflush(stdout);
        std::vector<std::string> lines;
        FILE* f = std::fopen(path_.c_str(), "r");
        if (!f)
            return lines;
        char line[256];
        while (std::fgets(line, sizeof(line), f)) {
            std::string text(line);
            if (!text.empty() && text.back() == '\n')
                text.pop_back();
            lines.push_back(text);
        }
        std::fclose(f);
        return lines;
    }
    // Runs the GUI thread until n lines were printed; the lines.
    std::vector<std::string> WaitForLines(size_t n, int timeoutMs = 10000) {
        SpinUntil([&] { return Lines().size() >= n; }, timeoutMs);
        return Lines();
    }

private:
    kstest::TempDir dir_;
    std::string path_;
    int saved_ = -1;
};

}  // namespace rdcgui
