#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

namespace TQ {
namespace Screen_Capture {

// One monitor. A plain record copied by value and compared byte for byte, so every constructor
// clears all of it (there is no padding between the fields).
struct Monitor {
    int32_t Id;       // Wayland registry name of the output, or Xinerama screen number
    int32_t Index;    // position in the list that GetMonitors returned
    int32_t Adapter;  // 0 for Wayland outputs, 0x7FFFFFFF when not known
    int32_t Height;
    int32_t Width;
    int32_t OriginalHeight;  // Height when the record was made
    int32_t OriginalWidth;   // Width when the record was made
    int32_t OffsetX;         // top-left corner in the global desktop
    int32_t OffsetY;
    int32_t OriginalOffsetX;  // OffsetX when the record was made
    int32_t OriginalOffsetY;  // OffsetY when the record was made
    char Name[128];           // NUL-terminated, at most 127 characters
    char FriendlyName[128];   // NUL-terminated, at most 127 characters
    float Scaling;            // output scale factor, 1.0 when not known
    uint32_t Rotation;        // degrees: 0, 90, 180 or 270

    // Id, Index and Adapter 0x7FFFFFFF, Scaling 1.0, everything else 0.
    Monitor();
};

static_assert(sizeof(Monitor) == 308, "a monitor record is 308 bytes without padding");
static_assert(std::is_trivially_copyable<Monitor>::value, "monitor records are copied as bytes");

constexpr int32_t kUnknownAdapter = 0x7FFFFFFF;

// True when the two records are equal byte for byte.
bool operator==(const Monitor& a, const Monitor& b);
bool operator!=(const Monitor& a, const Monitor& b);

// A rectangle; right and bottom are exclusive.
struct ImageBounds {
    int32_t left;
    int32_t top;
    int32_t right;
    int32_t bottom;
};

// A view of pixels owned by somebody else (blue, green, red, unused; 4 bytes each), valid only
// during the call that receives it.
struct Image {
    ImageBounds Bounds;         // in monitor coordinates (0,0 is the monitor's top-left pixel)
    int32_t BytesToNextRow;     // from the start of one row to the start of the next
    bool IsContiguous;          // rows without gaps: BytesToNextRow is the width times 4
    const unsigned char* Data;  // the pixel at left, top
};

struct Point {
    int32_t x;
    int32_t y;
};

// A pointer position on the global desktop and the hot spot inside the cursor image.
struct MousePoint {
    Point Position;
    Point HotSpot;
};

// The record with the whole of it cleared, Adapter 0x7FFFFFFF, sizes and offsets stored twice
// (current and original), names cut to 127 characters.
Monitor CreateMonitor(int index, int id, int height, int width, int offsetX, int offsetY,
                      const std::string& name, const std::string& friendlyName, uint32_t rotation,
                      float scaling);
// The same with a known adapter number.
Monitor CreateMonitor(int index, int id, int adapter, int height, int width, int offsetX, int offsetY,
                      const std::string& name, const std::string& friendlyName, uint32_t rotation,
                      float scaling);

// IsContiguous is true; callers set it themselves.
Image CreateImage(const ImageBounds& bounds, int bytesToNextRow, const unsigned char* data);

int Id(const Monitor& monitor);
int Index(const Monitor& monitor);
int Adapter(const Monitor& monitor);
int Height(const Monitor& monitor);
int Width(const Monitor& monitor);
int OffsetX(const Monitor& monitor);
int OffsetY(const Monitor& monitor);
const char* Name(const Monitor& monitor);
const char* FriendlyName(const Monitor& monitor);

int Left(const Image& image);
int Top(const Image& image);
int Width(const Image& image);
int Height(const Image& image);
// The pixel bytes of one row (width times 4), without any gap to the next row.
int RowBytes(const Image& image);
const unsigned char* FirstRow(const Image& image);
const unsigned char* NextRow(const Image& image, const unsigned char* row);
bool IsContiguous(const Image& image);

// The rectangles of the 256 by 256 tiles that differ between two views of the same size, merged
// when there are three or more; tiles are counted from the views' top-left pixel. The capture
// side finds a frame's changes with it, the viewer what a decoded picture changes on screen.
std::vector<ImageBounds> ComputeDirtyRects(const Image& oldImage, const Image& newImage);

// The 96-based DPI value of a scale factor, in steps of a quarter (1.3 gives 120); factors
// below 1.0 give the factor times 96, rounded.
int ScalingToDpi(float scaling);
// The scale factor of a DPI value from ScalingToDpi's steps; any other value gives 1.0.
float DpiToScaling(int dpi);

// The local monitors: the Wayland outputs that have a size, else the X server's Xinerama
// screens, else none. Opens and closes its own connections, the X one under XlibConnectionMutex
// (FrameProcessor.h), so any thread may call it; the argument has no effect.
std::vector<Monitor> GetMonitors(bool all);

}  // namespace Screen_Capture
}  // namespace TQ
