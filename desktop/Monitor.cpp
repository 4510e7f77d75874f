/*
 * Builds, compares and reads the plain records for monitors and captured images, and converts
 * between scale factors and DPI. The monitor functions lean on each other: equality compares raw
 * bytes, which works because the constructor clears the whole record and CreateMonitor starts from
 * such a cleared one. Image functions only do arithmetic on bounds and row pointers.
 */
#include <cmath>
#include <cstring>

#include "desktop/ScreenCapture.h"

namespace TQ {
namespace Screen_Capture {

namespace {

// Copies at most 127 characters and always terminates.
void CopyName(char (&dst)[128], const std::string& src) {
    // One byte is kept for the terminator, so a 200-character name is cut to 127. Bytes behind the
    // terminator are not touched; in a fresh Monitor they are zero, so equal names also compare
    // equal bytewise.
    const size_t n = src.size() < sizeof(dst) - 1 ? src.size() : sizeof(dst) - 1;
    std::memcpy(dst, src.data(), n);
    dst[n] = '\0';
}

// Scale factors from 1.0 up, a quarter apart, and their DPI values.
struct DpiStep {
    // Each DPI is the factor times 96, as in 1.25 * 96 = 120. ScalingToDpi lets the last match
    // win, so the steps must stay in ascending order.
    float scaling;
    int dpi;
};
constexpr DpiStep kDpiSteps[] = {{1.0f, 96},   {1.25f, 120}, {1.5f, 144},  {1.75f, 168}, {2.0f, 192},
                                 {2.25f, 216}, {2.5f, 240},  {2.75f, 264}, {3.0f, 288}};

}  // namespace

Monitor::Monitor() {
    // Clears padding and unused name bytes too, which operator== would otherwise compare as
    // garbage. This allows only plain data members: a std::string in Monitor would be destroyed by
    // it.
    std::memset(static_cast<void*>(this), 0, sizeof(*this));
    Id = Index = Adapter = kUnknownAdapter;
    Scaling = 1.0f;
}

bool operator==(const Monitor& a, const Monitor& b) {
    // Stricter than SameLayout: names, adapter and the original sizes and offsets count as well.
    return std::memcmp(&a, &b, sizeof(Monitor)) == 0;
}

bool operator!=(const Monitor& a, const Monitor& b) {
    return !(a == b);
}

Monitor CreateMonitor(int index, int id, int height, int width, int offsetX, int offsetY,
                      const std::string& name, const std::string& friendlyName, uint32_t rotation,
                      float scaling) {
    return CreateMonitor(index, id, kUnknownAdapter, height, width, offsetX, offsetY, name, friendlyName,
                         rotation, scaling);
}

Monitor CreateMonitor(int index, int id, int adapter, int height, int width, int offsetX, int offsetY,
                      const std::string& name, const std::string& friendlyName, uint32_t rotation,
                      float scaling) {
    Monitor m;
    m.Index = index;
    m.Id = id;
    m.Adapter = adapter;
    // The Original fields start equal to the current ones and keep these values when only the
    // current ones are changed later.
    m.Height = m.OriginalHeight = height;
    m.Width = m.OriginalWidth = width;
    m.OffsetX = m.OriginalOffsetX = offsetX;
    m.OffsetY = m.OriginalOffsetY = offsetY;
    CopyName(m.Name, name);
    CopyName(m.FriendlyName, friendlyName);
    m.Rotation = rotation;
    m.Scaling = scaling;
    return m;
}

Image CreateImage(const ImageBounds& bounds, int bytesToNextRow, const unsigned char* data) {
    Image image;
    image.Bounds = bounds;
    image.BytesToNextRow = bytesToNextRow;
    image.IsContiguous = true;
    image.Data = data;
    return image;
}

int Id(const Monitor& monitor) {
    return monitor.Id;
}
int Index(const Monitor& monitor) {
    return monitor.Index;
}
int Adapter(const Monitor& monitor) {
    return monitor.Adapter;
}
int Height(const Monitor& monitor) {
    return monitor.Height;
}
int Width(const Monitor& monitor) {
    return monitor.Width;
}
int OffsetX(const Monitor& monitor) {
    return monitor.OffsetX;
}
int OffsetY(const Monitor& monitor) {
    return monitor.OffsetY;
}
const char* Name(const Monitor& monitor) {
    return monitor.Name;
}
const char* FriendlyName(const Monitor& monitor) {
    return monitor.FriendlyName;
}

int Left(const Image& image) {
    return image.Bounds.left;
}
int Top(const Image& image) {
    return image.Bounds.top;
}
// The right and bottom bounds are exclusive: left 10 and right 110 make 100 pixels, and so 400 in
// RowBytes.
int Width(const Image& image) {
    return image.Bounds.right - image.Bounds.left;
}
int Height(const Image& image) {
    return image.Bounds.bottom - image.Bounds.top;
}
int RowBytes(const Image& image) {
    return Width(image) * 4;
}
const unsigned char* FirstRow(const Image& image) {
    return image.Data;
}
// Steps by the stride, not by RowBytes, and does not check for the end; the caller has to stop
// after Height(image) rows.
const unsigned char* NextRow(const Image& image, const unsigned char* row) {
    return row + image.BytesToNextRow;
}
bool IsContiguous(const Image& image) {
    return image.IsContiguous;
}

// From 1.0 up the factor is rounded down to a step, so 1.6 gives 144 and anything above 3.0 gives
// 288. Below 1.0 it is computed directly: 0.5 gives 48.
int ScalingToDpi(float scaling) {
    if (scaling >= 1.0f) {
        int dpi = kDpiSteps[0].dpi;
        for (const DpiStep& step : kDpiSteps)
            if (scaling >= step.scaling)
                dpi = step.dpi;
        return dpi;
    }
    return static_cast<int>(std::lround(scaling * 96.0f));
}

// Only exact table values are recognized; any other DPI, such as 100 or 48, gives 1.0.
float DpiToScaling(int dpi) {
    for (const DpiStep& step : kDpiSteps)
        if (step.dpi == dpi)
            return step.scaling;
    return 1.0f;
}

}  // namespace Screen_Capture
}  // namespace TQ
