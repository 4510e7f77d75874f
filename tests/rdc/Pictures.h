#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace rdctest {

using Bytes = std::vector<uint8_t>;

// A desktop-like picture of 4-byte pixels (blue, green, red, unused): a gradient wallpaper, a
// window with a title bar and lines of "text", and a moving cursor-sized block whose place
// depends on the step, so that consecutive steps differ like consecutive screen frames.
inline Bytes DesktopPicture(int width, int height, int step = 0, uint8_t fourth = 0xFF) {
    Bytes p(static_cast<size_t>(width) * height * 4);
    auto put = [&](int x, int y, uint8_t b, uint8_t g, uint8_t r) {
        uint8_t* px = &p[(static_cast<size_t>(y) * width + x) * 4];
        px[0] = b;
        px[1] = g;
        px[2] = r;
        px[3] = fourth;
    };
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            put(x, y, static_cast<uint8_t>(90 + y * 100 / height), static_cast<uint8_t>(60 + x * 80 / width),
                40);
    const int wx = width / 8, wy = height / 8, ww = width * 3 / 4, wh = height * 3 / 4;
    for (int y = wy; y < wy + wh; ++y)
        for (int x = wx; x < wx + ww; ++x) {
            if (y < wy + 12) {
                put(x, y, 160, 90, 50);
            } else {
                // Text lines of dark glyph strokes on white.
                const int row = (y - wy - 12) % 14, col = (x - wx) % 7;
                const bool ink = row >= 3 && row < 11 && col < 4 && ((x * 7 + (y - wy) / 14 * 13) % 5 != 0) &&
                                 (row == 3 || row == 10 || col == 0 || col == 3);
                put(x, y, ink ? 30 : 250, ink ? 30 : 250, ink ? 30 : 250);
            }
        }
    // Even offsets: a sharp red edge inside a 2x2 chroma block is a loss of every 4:2:0 codec,
    // not a fault of ours.
    const int cx = ((step * 13) % std::max(1, width - 16)) & ~1,
              cy = ((step * 7) % std::max(1, height - 16)) & ~1;
    for (int y = cy; y < std::min(height, cy + 16); ++y)
        for (int x = cx; x < std::min(width, cx + 16); ++x)
            put(x, y, 0, 0, 255);
    return p;
}

inline Bytes NoisePicture(int width, int height, uint32_t seed) {
    std::mt19937 gen(seed);
    Bytes p(static_cast<size_t>(width) * height * 4);
    for (auto& b : p)
        b = static_cast<uint8_t>(gen());
    return p;
}

// Peak signal-to-noise ratio over the blue, green and red bytes of the top-left w x h of two
// pictures with the given row lengths in pixels.
inline double Psnr(const uint8_t* a, int strideA, const uint8_t* b, int strideB, int w, int h) {
    double sum = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c) {
                const double d =
                    double(a[(size_t(y) * strideA + x) * 4 + c]) - b[(size_t(y) * strideB + x) * 4 + c];
                sum += d * d;
            }
    const double mse = sum / (double(w) * h * 3);
    return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

// Runs a shell command; true when it exited with 0.
inline bool Run(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace rdctest
