#pragma once

// Repaints the whole screen of an X display with a moving pattern at a fixed rate, on a thread
// of its own: a picture twice the screen's width, kept on the server, copied at a new offset
// each time.

#include <cstdint>
#include <memory>
#include <string>

class MovingPattern {
public:
    MovingPattern(const std::string& display, int perSecond);
    ~MovingPattern();
    MovingPattern(const MovingPattern&) = delete;
    MovingPattern& operator=(const MovingPattern&) = delete;

    bool ok() const;
    // The colour (0xRRGGBB) of the picture at (x, y) for a screen of that width; the picture is
    // twice as wide as the screen.
    static uint32_t Pixel(int x, int y, int width);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
