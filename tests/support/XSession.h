#pragma once

// A desktop of its own for tests that need a window manager: an Xvfb (on the first free display
// number, tests/support/XDisplay.h, so test programs and suites run side by side), openbox on it
// and a private D-Bus session bus.
// Made before the application object; every process is ended by its id when the object goes.
// The helpers drive and read the desktop through the usual X tools: xdotool (keys, clicks,
// windows), xprop (window state), xclip (clipboard) and ImageMagick's import (screenshots).

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/Eventually.h"
#include "tests/support/Process.h"
#include "tests/support/XDisplay.h"

namespace kstest {

class XSession {
public:
    explicit XSession(const std::string& screen = "1600x1000x24") {
        xvfb_ = StartXvfb(number_, {"-screen", "0", screen, "-nolisten", "tcp", "-noreset"});
        if (!xvfb_)
            return;
        display_ = number_.name();
        dbus_.reset(new Process({"dbus-daemon", "--session", "--nofork", "--print-address=1"}, std::string(),
                                "/dev/null"));
        if (!dbus_->ReadLine(bus_, 30000) || bus_.empty())
            return;
        wm_.reset(new Process(
            {"env", "DISPLAY=" + display_, "DBUS_SESSION_BUS_ADDRESS=" + bus_, "openbox", "--sm-disable"},
            std::string(), "/dev/null"));
        // openbox announces itself on the root window once it manages the screen.
        ok_ = WaitFor([this] {
            std::string out;
            return Run({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}, &out) == 0 &&
                   out.find("window id") != std::string::npos;
        });
    }
    XSession(const XSession&) = delete;
    XSession& operator=(const XSession&) = delete;

    bool ok() const { return ok_; }
    const std::string& display() const { return display_; }
    const std::string& bus() const { return bus_; }

    // Points this process's X and D-Bus clients at the session.
    void Export() const {
        setenv("DISPLAY", display_.c_str(), 1);
        setenv("DBUS_SESSION_BUS_ADDRESS", bus_.c_str(), 1);
    }

    // Runs an X client on the session to its end; its exit status (-1 when it did not end in
    // time), its output in *output when given.
    int Run(std::vector<std::string> argv, std::string* output = nullptr, int timeoutMs = 20000) const {
        argv.insert(argv.begin(), {"env", "DISPLAY=" + display_, "DBUS_SESSION_BUS_ADDRESS=" + bus_});
        Process p(argv);
        const int status = p.Wait(timeoutMs);
        if (output)
            *output = p.Output();
        return status;
    }

    // Starts an X client on the session and returns at once (for clients that wait for this
    // process, such as xclip reading our clipboard).
    std::unique_ptr<Process> Start(std::vector<std::string> argv) const {
        argv.insert(argv.begin(), {"env", "DISPLAY=" + display_, "DBUS_SESSION_BUS_ADDRESS=" + bus_});
        return std::unique_ptr<Process>(new Process(argv));
    }

    // xdotool key, e.g. "ctrl+q", to the window with the focus.
    int Key(const std::string& keys) const { return Run({"xdotool", "key", "--clearmodifiers", keys}); }
    // A left click at screen position (x, y).
    int Click(int x, int y) const {
        return Run({"xdotool", "mousemove", "--sync", std::to_string(x), std::to_string(y), "click", "1"});
    }
    // The _NET_WM_STATE atoms of window id (as xprop prints them).
    std::string WindowState(unsigned long id) const {
        std::string out;
        Run({"xprop", "-id", std::to_string(id), "_NET_WM_STATE"}, &out);
        return out;
    }
    // The text on the clipboard selection; empty when none.
    std::string Clipboard() const {
        std::string out;
        if (Run({"xclip", "-o", "-selection", "clipboard"}, &out, 5000) != 0)
            return std::string();
        return out;
    }
    // A picture of the whole screen in path (PNG), kept as a test artefact.
    int Screenshot(const std::string& path) const { return Run({"import", "-window", "root", path}); }

    // Runs pred until it holds or timeoutMs has passed; returns pred().
    template <typename Pred>
    static bool WaitFor(Pred pred, int timeoutMs = 20000) {
        return Eventually(pred, timeoutMs);
    }

    ~XSession() {
        // The window manager first, the server last.
        wm_.reset();
        dbus_.reset();
        xvfb_.reset();
    }

private:
    DisplayNumber number_;  // held until the server is gone
    std::unique_ptr<Process> xvfb_;
    std::unique_ptr<Process> dbus_;
    std::unique_ptr<Process> wm_;
    std::string display_;
    std::string bus_;
    bool ok_ = false;
};

}  // namespace kstest
