#pragma once

// An Xvfb of its own for tests, on the first free display number (tests/support/XDisplay.h).
// The object's own connection stays open for the server's lifetime, so the server never resets
// between the short clients (xrandr, xdotool, xclip, the code under test). At the object's end
// that connection closes first and the server ends by itself once its last client has gone: a
// thread of the code under test that still uses its own connection (an object of it that ends
// on that thread, after the fixture let go of it) is never cut off, which would end the test
// process through Xlib's fatal IO error.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/Process.h"
#include "tests/support/XDisplay.h"

namespace kstest {

class XServer {
public:
    explicit XServer(const std::string& screen = "1440x600x24")
        : process_(StartXvfb(number_, {"-screen", "0", screen, "-nolisten", "tcp", "-terminate"})) {
        if (process_) {
            name_ = number_.name();
            display_ = XOpenDisplay(name_.c_str());
        }
    }
    // Waits (at most kProcessWaitMs) until every other client has closed its connection and
    // the server has ended; one still connected then is cut off as the server is stopped.
    ~XServer() {
        if (!display_)
            return;
        XCloseDisplay(display_);
        if (process_->Wait() < 0)
            std::fprintf(stderr, "X server %s still has clients after %d s; stopping it\n", name_.c_str(),
                         kProcessWaitMs / 1000);
    }
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;

    bool ok() const { return display_ != nullptr; }
    const std::string& name() const { return name_; }
    Display* display() const { return display_; }

    // The command run as a client of this server.
    std::vector<std::string> Client(std::vector<std::string> argv) const {
        argv.insert(argv.begin(), {"env", "DISPLAY=" + name_});
        return argv;
    }
    // Runs an X client (xrandr, xdotool) on this server to its end: its exit status (-1 when it
    // did not end within timeoutMs), its output in *output when given.
    int Run(std::vector<std::string> argv, std::string* output = nullptr, int timeoutMs = kProcessWaitMs) const {
        Process p(Client(std::move(argv)));
        const int status = p.Wait(timeoutMs);
        if (output)
            *output = p.Output();
        return status;
    }

    // The next event of the object's connection, waiting at most timeoutMs; false without one.
    bool NextEvent(XEvent& event, int timeoutMs = 10000) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (XPending(display_) == 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            pollfd p = {ConnectionNumber(display_), POLLIN, 0};
            poll(&p, 1, static_cast<int>(left.count()));
        }
        XNextEvent(display_, &event);
        return true;
    }

    // Maps a window over the whole screen that reports the events of eventMask (and its own
    // mapping) on the object's connection, and gives it the focus; 0 when it was not mapped
    // within 10 s.
    Window FocusedWindow(long eventMask) {
        const int screen = DefaultScreen(display_);
        XSetWindowAttributes attributes = {};
        attributes.override_redirect = True;
        attributes.event_mask = eventMask | StructureNotifyMask;
        const Window window = XCreateWindow(
            display_, RootWindow(display_, screen), 0, 0, DisplayWidth(display_, screen),
            DisplayHeight(display_, screen), 0, CopyFromParent, InputOutput, CopyFromParent,
            CWOverrideRedirect | CWEventMask, &attributes);
        XMapWindow(display_, window);
        XEvent e;
        do {
            if (!NextEvent(e))
                return 0;
        } while (e.type != MapNotify);
        XSetInputFocus(display_, window, RevertToPointerRoot, CurrentTime);
        XSync(display_, False);
        return window;
    }

    // Key and button events of the object's connection as "key+N", "key-N", "button+N",
    // "button-N", up to the release of Escape (key code 9), which the caller makes last; the list
    // ends with "no Escape" when no event came for 10 s.
    std::vector<std::string> EventsUntilEscape() {
        std::vector<std::string> seen;
        XEvent e;
        while (NextEvent(e)) {
            if ((e.type == KeyPress || e.type == KeyRelease) && e.xkey.keycode == 9) {
                if (e.type == KeyRelease)
                    return seen;
            } else if (e.type == KeyPress || e.type == KeyRelease) {
                seen.push_back((e.type == KeyPress ? "key+" : "key-") + std::to_string(e.xkey.keycode));
            } else if (e.type == ButtonPress || e.type == ButtonRelease) {
                seen.push_back((e.type == ButtonPress ? "button+" : "button-") + std::to_string(e.xbutton.button));
            }
        }
        seen.push_back("no Escape");
        return seen;
    }

    // Paints the root window, width x height from its corner, with the colour bgrAt gives each
    // point (blue, green, red), and waits until the server has it.
    void PaintRoot(int width, int height, const std::function<void(int x, int y, unsigned char bgr[3])>& bgrAt) {
        const int screen = DefaultScreen(display_);
        std::vector<char> pixels(static_cast<size_t>(width) * height * 4);
        XImage* image = XCreateImage(display_, DefaultVisual(display_, screen), DefaultDepth(display_, screen),
                                     ZPixmap, 0, pixels.data(), width, height, 32, width * 4);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                unsigned char c[3];
                bgrAt(x, y, c);
                XPutPixel(image, x, y, (static_cast<unsigned long>(c[2]) << 16) | (c[1] << 8) | c[0]);
            }
        const Window root = RootWindow(display_, screen);
        GC gc = XCreateGC(display_, root, 0, nullptr);
        XPutImage(display_, root, gc, image, 0, 0, 0, 0, width, height);
        XFreeGC(display_, gc);
        image->data = nullptr;
        XDestroyImage(image);
        XSync(display_, False);
    }

private:
    DisplayNumber number_;  // held until the server is gone
    std::unique_ptr<Process> process_;
    std::string name_;
    Display* display_ = nullptr;
};

}  // namespace kstest
