/*
 * Draws the pattern once into a pixmap, then scrolls it across a full-screen window by copying a
 * window-sized part of it at a growing offset. The constructor does all the setup on the calling
 * thread and starts the copying thread last, so only one thread at a time uses the display
 * connection. The destructor stops and joins that thread before it closes the connection.
 */
#include "bench/e2e/MovingPattern.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

struct MovingPattern::Impl {
    Display* display = nullptr;
    Window window = 0;
    Pixmap pixmap = 0;
    GC gc = nullptr;
    int width = 0, height = 0;
    std::atomic<bool> stop{false};
    std::thread thread;

    // Diagonal colour bands with a grid of small squares: every part of the screen changes as it moves.
    void Fill() {
        const int w = 2 * width, h = height;
        // XDestroyImage releases this buffer with free, so it has to come from malloc.
        auto* pixels = static_cast<char*>(std::malloc(static_cast<size_t>(w) * h * 4));
        for (int y = 0; y < h; ++y) {
            auto* row = reinterpret_cast<uint32_t*>(pixels + static_cast<size_t>(y) * w * 4);
            for (int x = 0; x < w; ++x)
                row[x] = MovingPattern::Pixel(x, y, width);
        }
        XImage* image = XCreateImage(display, DefaultVisual(display, DefaultScreen(display)), 24, ZPixmap, 0,
                                     pixels, static_cast<unsigned>(w), static_cast<unsigned>(h), 32, 0);
        XPutImage(display, pixmap, gc, image, 0, 0, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h));
        XDestroyImage(image);  // frees the pixels
        XSync(display, False);
    }
};

// The bands repeat after width pixels, while the squares follow the plain x. At (1930, 75) with
// width 1920 the band is (10 + 75) / 40 = 2, which gives 0x6AC23A; 120 + 4 is not a multiple of 7,
// so the colour is not inverted.
uint32_t MovingPattern::Pixel(int x, int y, int width) {
    const int band = ((x % width) + y) / 40;
    uint32_t rgb = (static_cast<uint32_t>(band * 53 % 256) << 16) | (static_cast<uint32_t>(band * 97 % 256) << 8) |
                   static_cast<uint32_t>(band * 29 % 256);
    if ((x / 16 + y / 16) % 7 == 0)
        rgb ^= 0xFFFFFF;
    return rgb;
}

MovingPattern::MovingPattern(const std::string& display, int perSecond) : impl_(new Impl) {
    Impl& d = *impl_;
    d.display = XOpenDisplay(display.c_str());
    if (!d.display)
        return;
    const int screen = DefaultScreen(d.display);
    d.width = DisplayWidth(d.display, screen);
    d.height = DisplayHeight(d.display, screen);
    XSetWindowAttributes a{};
    // Keeps a window manager from moving or framing the window.
    a.override_redirect = True;
    a.background_pixmap = None;
    d.window = XCreateWindow(d.display, RootWindow(d.display, screen), 0, 0, static_cast<unsigned>(d.width),
                             static_cast<unsigned>(d.height), 0, 24, InputOutput, CopyFromParent,
                             CWOverrideRedirect | CWBackPixmap, &a);
    d.pixmap = XCreatePixmap(d.display, d.window, static_cast<unsigned>(2 * d.width),
                             static_cast<unsigned>(d.height), 24);
    d.gc = XCreateGC(d.display, d.window, 0, nullptr);
    d.Fill();
    XMapRaised(d.display, d.window);
    XSync(d.display, False);
    const auto period = std::chrono::nanoseconds(1000000000 / perSecond);
    d.thread = std::thread([&d, period] {
        auto next = std::chrono::steady_clock::now();
        // At width 1920 the offset runs 0, 8, up to 1912 and back to 0, so offset + width stays
        // inside the double-width pixmap.
        for (int offset = 0; !d.stop; offset = (offset + 8) % d.width) {
            XCopyArea(d.display, d.pixmap, d.window, d.gc, offset, 0, static_cast<unsigned>(d.width),
                      static_cast<unsigned>(d.height), 0, 0);
            XSync(d.display, False);
            // Counting from the last deadline, not from now, keeps the time spent copying from
            // slowing the rate.
            next += period;
            std::this_thread::sleep_until(next);
        }
    });
}

MovingPattern::~MovingPattern() {
    impl_->stop = true;
    if (impl_->thread.joinable())
        impl_->thread.join();
    if (impl_->display)
        XCloseDisplay(impl_->display);
}

bool MovingPattern::ok() const {
    return impl_->display != nullptr;
}
