#pragma once

// Records the pointer and keyboard input that reaches one X window (and its children, whose
// events travel up to it), on a connection and a thread of its own. The window gets the
// keyboard focus.
//
//   kstest::InputRecorder recorder(":5", painter.SurfaceOf(1));
//   recorder.WaitFor([](const std::vector<kstest::InputRecorder::Event>& e) { return !e.empty(); });

#include <X11/Xlib.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kstest {

class InputRecorder {
public:
    struct Event {
        int type;          // ButtonPress, ButtonRelease, KeyPress, KeyRelease or MotionNotify
        int x, y;          // in the window
        int rootX, rootY;  // on the screen
        unsigned detail;   // button number or key code; 0 for a move
    };

    InputRecorder(const std::string& display, Window window) : window_(window) {
        display_ = XOpenDisplay(display.c_str());
        if (!display_)
            return;
        XSelectInput(display_, window_,
                     ButtonPressMask | ButtonReleaseMask | KeyPressMask | KeyReleaseMask | PointerMotionMask);
        XSetInputFocus(display_, window_, RevertToPointerRoot, CurrentTime);
        XSync(display_, False);
        thread_ = std::thread([this] { Run(); });
    }
    ~InputRecorder() {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        if (display_)
            XCloseDisplay(display_);
    }
    InputRecorder(const InputRecorder&) = delete;
    InputRecorder& operator=(const InputRecorder&) = delete;

    bool ok() const { return display_ != nullptr; }

    std::vector<Event> Events() {
        std::lock_guard<std::mutex> guard(lock_);
        return events_;
    }
    // Waits until done() holds for the events recorded; false after timeoutMs.
    bool WaitFor(const std::function<bool(const std::vector<Event>&)>& done, int timeoutMs = 10000) {
        std::unique_lock<std::mutex> guard(lock_);
        return changed_.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] { return done(events_); });
    }

private:
    void Run() {
        while (!stop_) {
            if (XPending(display_) == 0) {
                pollfd p = {ConnectionNumber(display_), POLLIN, 0};
                poll(&p, 1, 50);
                continue;
            }
            XEvent e;
            XNextEvent(display_, &e);
            Event out{e.type, 0, 0, 0, 0, 0};
            switch (e.type) {
                case ButtonPress:
                case ButtonRelease:
                    out = {e.type,           e.xbutton.x,      e.xbutton.y,
                           e.xbutton.x_root, e.xbutton.y_root, e.xbutton.button};
                    break;
                case KeyPress:
                case KeyRelease:
                    out = {e.type, e.xkey.x, e.xkey.y, e.xkey.x_root, e.xkey.y_root, e.xkey.keycode};
                    break;
                case MotionNotify:
                    out = {e.type, e.xmotion.x, e.xmotion.y, e.xmotion.x_root, e.xmotion.y_root, 0};
                    break;
                default:
                    continue;
            }
            std::lock_guard<std::mutex> guard(lock_);
            events_.push_back(out);
            changed_.notify_all();
        }
    }

    Display* display_ = nullptr;
    Window window_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<Event> events_;
};

}  // namespace kstest
