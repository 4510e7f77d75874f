#pragma once

// A picture of an X screen (XGetImage of the root window), read pixel by pixel and saved as PNG
// so that a person can look at what a failed test saw.
//
//   kstest::Screenshot shot = kstest::Screenshot::Of(":5");
//   shot.Pixel(10, 20);                        // 0xRRGGBB
//   if (HasFailure()) shot.SavePng(dir / "console.png");

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <png.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace kstest {

class Screenshot {
public:
    // The whole screen of the display; empty when it cannot be read.
    static Screenshot Of(const std::string& display) {
        Screenshot shot;
        Display* d = XOpenDisplay(display.c_str());
        if (!d)
            return shot;
        const Window root = DefaultRootWindow(d);
        XWindowAttributes a;
        XGetWindowAttributes(d, root, &a);
        XImage* image = XGetImage(d, root, 0, 0, static_cast<unsigned>(a.width),
                                  static_cast<unsigned>(a.height), AllPlanes, ZPixmap);
        if (image) {
            shot.width_ = a.width;
            shot.height_ = a.height;
            shot.pixels_.resize(static_cast<size_t>(a.width) * static_cast<size_t>(a.height));
            for (int y = 0; y < a.height; ++y)
                for (int x = 0; x < a.width; ++x)
                    shot.pixels_[static_cast<size_t>(y) * static_cast<size_t>(a.width) +
                                 static_cast<size_t>(x)] =
                        static_cast<uint32_t>(XGetPixel(image, x, y)) & 0xFFFFFF;
            XDestroyImage(image);
        }
        XCloseDisplay(d);
        return shot;
    }

    bool empty() const { return pixels_.empty(); }
    int width() const { return width_; }
    int height() const { return height_; }
    // 0xRRGGBB at the point; 0 outside the screen.
    uint32_t Pixel(int x, int y) const {
        if (x < 0 || y < 0 || x >= width_ || y >= height_)
            return 0;
        return pixels_[static_cast<size_t>(y) * static_cast<size_t>(width_) + static_cast<size_t>(x)];
    }

    // Writes the picture as an 8-bit RGB PNG; false when it could not be written.
    bool SavePng(const std::string& path) const {
        if (empty())
            return false;
        FILE* file = std::fopen(path.c_str(), "wb");
        if (!file)
            return false;
        png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
        png_infop info = png ? png_create_info_struct(png) : nullptr;
        bool written = false;
        if (info && setjmp(png_jmpbuf(png)) == 0) {
            png_init_io(png, file);
            png_set_IHDR(png, info, static_cast<png_uint_32>(width_), static_cast<png_uint_32>(height_), 8,
                         PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                         PNG_FILTER_TYPE_DEFAULT);
            png_write_info(png, info);
            std::vector<png_byte> row(static_cast<size_t>(width_) * 3);
            for (int y = 0; y < height_; ++y) {
                for (int x = 0; x < width_; ++x) {
                    const uint32_t p = Pixel(x, y);
                    row[static_cast<size_t>(x) * 3] = static_cast<png_byte>(p >> 16);
                    row[static_cast<size_t>(x) * 3 + 1] = static_cast<png_byte>(p >> 8);
                    row[static_cast<size_t>(x) * 3 + 2] = static_cast<png_byte>(p);
                }
                png_write_row(png, row.data());
            }
            png_write_end(png, nullptr);
            written = true;
        }
        png_destroy_write_struct(&png, info ? &info : nullptr);
        return std::fclose(file) == 0 && written;
    }

private:
    int width_ = 0, height_ = 0;
    std::vector<uint32_t> pixels_;
};

// Whether two 0xRRGGBB colours differ by at most tolerance in each channel.
inline bool ColourNear(uint32_t a, uint32_t b, int tolerance) {
    for (int shift = 0; shift <= 16; shift += 8) {
        const int d = static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF);
        if (d > tolerance || d < -tolerance)
            return false;
    }
    return true;
}

}  // namespace kstest
