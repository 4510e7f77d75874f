#pragma once

// Known pictures on an X display: each monitor is covered by a window of its own, split into a
// grid of flat colour blocks, with a coded marker in its top-left corner that tells which
// monitor a picture shows. Blocks and marker cells are child windows with a background colour,
// so the X server keeps them painted without any client drawing. Needs a 24-bit display.
//
//   kstest::ScreenPainter painter(":5", {{0, 0, 800, 600}, {800, 0, 640, 480}});
//   painter.Blocks(1)[2].rgb ...        // what monitor 1 shows in its third block
//   painter.Repaint(1, 2, 0x102030);    // a new colour for that block

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kstest {

struct ScreenRect {
    int x = 0, y = 0, width = 0, height = 0;
};

class ScreenPainter {
public:
    static constexpr int kColumns = 4;
    static constexpr int kRows = 3;
    // The marker: kMarkerCells squares in a row, white for a set bit of the monitor's code
    // (its index + 1, lowest bit first), black otherwise, on a red strip.
    static constexpr int kMarkerCells = 4;
    static constexpr int kMarkerCell = 24;
    static constexpr int kMarkerGap = 4;

    struct Block {
        ScreenRect rect;  // in the monitor
        uint32_t rgb;     // 0xRRGGBB
    };

    ScreenPainter(const std::string& display, std::vector<ScreenRect> monitors)
        : monitors_(std::move(monitors)) {
        display_ = XOpenDisplay(display.c_str());
        if (!display_)
            return;
        const Window root = DefaultRootWindow(display_);
        for (size_t m = 0; m < monitors_.size(); ++m) {
            const ScreenRect& r = monitors_[m];
            Surface surface;
            surface.window = MakeWindow(root, {r.x, r.y, r.width, r.height}, 0x000000, true);
            for (int i = 0; i < kColumns * kRows; ++i) {
                const Block block = InitialBlock(m, i);
                surface.blocks.push_back(MakeWindow(surface.window, block.rect, block.rgb, false));
                blocks_.push_back(block);
            }
            const ScreenRect strip{0, 0, kMarkerGap + kMarkerCells * (kMarkerCell + kMarkerGap),
                                   kMarkerCell + 2 * kMarkerGap};
            MakeWindow(surface.window, strip, 0xFF0000, false);
            for (int bit = 0; bit < kMarkerCells; ++bit)
                MakeWindow(surface.window, MarkerCell(bit), ((m + 1) >> bit) & 1 ? 0xFFFFFF : 0x000000,
                           false);
            XMapSubwindows(display_, surface.window);
            XMapRaised(display_, surface.window);
            surfaces_.push_back(surface);
        }
        XSync(display_, False);
    }
    ~ScreenPainter() {
        if (display_)
            XCloseDisplay(display_);
    }
    ScreenPainter(const ScreenPainter&) = delete;
    ScreenPainter& operator=(const ScreenPainter&) = delete;

    bool ok() const { return display_ != nullptr; }
    const std::vector<ScreenRect>& Monitors() const { return monitors_; }
    // The window that covers the monitor (input over the monitor reaches it).
    Window SurfaceOf(size_t monitor) const { return surfaces_.at(monitor).window; }

    // The blocks of the monitor, as they are painted now.
    std::vector<Block> Blocks(size_t monitor) const {
        return std::vector<Block>(blocks_.begin() + static_cast<long>(monitor * kColumns * kRows),
                                  blocks_.begin() + static_cast<long>((monitor + 1) * kColumns * kRows));
    }
    // Paints a block of the monitor in a new colour; on the screen when this returns.
    void Repaint(size_t monitor, size_t block, uint32_t rgb) {
        blocks_.at(monitor * kColumns * kRows + block).rgb = rgb;
        const Window w = surfaces_.at(monitor).blocks.at(block);
        XSetWindowBackground(display_, w, rgb);
        XClearWindow(display_, w);
        XSync(display_, False);
    }

    // Where the marker's cell of that bit lies in a monitor.
    static ScreenRect MarkerCell(int bit) {
        return {kMarkerGap + bit * (kMarkerCell + kMarkerGap), kMarkerGap, kMarkerCell, kMarkerCell};
    }
    // The code a picture of a monitor shows: its index + 1, or 0 when no marker is seen.
    // pixel(x, y) gives the picture's 0xRRGGBB at a point of the monitor.
    template <typename Pixel>
    static int ReadMarker(Pixel pixel) {
        int code = 0;
        for (int bit = 0; bit < kMarkerCells; ++bit) {
            const ScreenRect c = MarkerCell(bit);
            const uint32_t rgb = pixel(c.x + c.width / 2, c.y + c.height / 2);
            const int level = (((rgb >> 16) & 0xFF) + ((rgb >> 8) & 0xFF) + (rgb & 0xFF)) / 3;
            if (level > 192)
                code |= 1 << bit;
            else if (level > 64)
                return 0;
        }
        return code;
    }

private:
    struct Surface {
        Window window = 0;
        std::vector<Window> blocks;
    };

    // Block index of the grid (rows top to bottom, each left to right): its rectangle in the
    // monitor and a colour from a palette of distinct flat colours, far apart in every channel
    // pair so that lossy codecs keep them apart.
    Block InitialBlock(size_t monitor, int index) const {
        static const uint32_t palette[] = {0xE03020, 0x20C040, 0x3050E0, 0xE0D020, 0xD030C0, 0x20C8C8,
                                           0xF08020, 0x806040, 0x40A0F0, 0xA0F060, 0x602080, 0xC0C0C0,
                                           0x208060, 0xF0A0A0, 0x404040, 0x90D0F0};
        const ScreenRect& m = monitors_[monitor];
        const int column = index % kColumns, row = index / kColumns;
        Block b;
        b.rect.x = m.width * column / kColumns;
        b.rect.y = m.height * row / kRows;
        b.rect.width = m.width * (column + 1) / kColumns - b.rect.x;
        b.rect.height = m.height * (row + 1) / kRows - b.rect.y;
        b.rgb = palette[(monitor * 5 + static_cast<size_t>(index)) % (sizeof(palette) / sizeof(palette[0]))];
        return b;
    }

    Window MakeWindow(Window parent, const ScreenRect& r, uint32_t rgb, bool topLevel) {
        XSetWindowAttributes a{};
        a.background_pixel = rgb;
        a.override_redirect = topLevel ? True : False;
        return XCreateWindow(display_, parent, r.x, r.y, static_cast<unsigned>(r.width),
                             static_cast<unsigned>(r.height), 0, CopyFromParent, InputOutput, CopyFromParent,
                             CWBackPixel | CWOverrideRedirect, &a);
    }

    Display* display_ = nullptr;
    std::vector<ScreenRect> monitors_;
    std::vector<Surface> surfaces_;
    std::vector<Block> blocks_;
};

}  // namespace kstest
