#include "desktop/Input.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <array>
#include <cstdint>
#include <cstdlib>

#include "desktop/RemoteDesktopPortal.h"

namespace {

using Table = std::array<uint8_t, 256>;
constexpr uint8_t kNone = 255;

// Runs of consecutive usages and their keycodes.
struct UsageRun {
    uint8_t first;
    uint8_t count;
    uint8_t keycodes[26];
};

constexpr UsageRun kUsageRuns[] = {
    // a to z
    {0x04, 26, {38, 56, 54, 40, 26, 41, 42, 43, 31, 44, 45, 46, 58,
                57, 32, 33, 24, 27, 39, 28, 30, 55, 25, 53, 29, 52}},
    // 1 to 9, 0
    {0x1E, 10, {10, 11, 12, 13, 14, 15, 16, 17, 18, 19}},
    // Enter, Escape, Backspace, Tab, Space, minus, equal, brackets, backslash
    {0x28, 10, {36, 9, 22, 23, 65, 20, 21, 34, 35, 51}},
    // semicolon, apostrophe, grave, comma, period, slash, Caps Lock
    {0x33, 7, {47, 48, 49, 59, 60, 61, 66}},
    // F1 to F10
    {0x3A, 10, {67, 68, 69, 70, 71, 72, 73, 74, 75, 76}},
    // F11, F12, Print Screen, Scroll Lock, Pause, Insert, Home, Page Up, Delete, End, Page Down
    {0x44, 11, {95, 96, 107, 78, 127, 118, 110, 112, 119, 115, 117}},
    // Right, Left, Down, Up
    {0x4F, 4, {114, 113, 116, 111}},
    // Num Lock, keypad slash, asterisk, minus, plus, Enter
    {0x53, 6, {77, 106, 63, 82, 86, 104}},
    // keypad 1 to 9, 0, period
    {0x59, 11, {87, 88, 89, 83, 84, 85, 79, 80, 81, 90, 91}},
    // F13 to F24
    {0x68, 12, {191, 192, 193, 194, 195, 196, 197, 198, 199, 200, 201, 202}},
    // Help, Menu
    {0x75, 2, {146, 135}},
    // left Ctrl, Shift, Alt, GUI, right Ctrl, Shift, Alt, GUI
    {0xE0, 8, {37, 50, 64, 133, 105, 62, 108, 134}},
};

constexpr Table MakeHidToX11() {
    Table t{};
    for (auto& v : t)
        v = kNone;
    for (const UsageRun& run : kUsageRuns)
        for (int i = 0; i < run.count; ++i)
            t[run.first + i] = run.keycodes[i];
    return t;
}

// The inverse, plus the non-US backslash and keypad equal keys that only the viewer sends.
constexpr Table MakeX11ToHid() {
    Table t{};
    for (auto& v : t)
        v = kNone;
    for (const UsageRun& run : kUsageRuns)
        for (int i = 0; i < run.count; ++i)
            t[run.keycodes[i]] = static_cast<uint8_t>(run.first + i);
    t[94] = 0x64;
    t[125] = 0x67;
    return t;
}

// X11 keycodes are evdev codes plus 8, except the two keys the X server numbers its own way.
constexpr Table MakeX11ToEvdev() {
    struct Range {
        int first, last;
    };
    constexpr Range ranges[] = {{9, 91},    {95, 96},   {104, 108}, {110, 119}, {125, 125},
                                {127, 127}, {133, 134}, {146, 146}, {191, 202}};
    Table t{};
    for (auto& v : t)
        v = kNone;
    for (const Range& r : ranges)
        for (int k = r.first; k <= r.last; ++k)
            t[k] = static_cast<uint8_t>(k - 8);
    t[94] = 100;
    t[135] = 139;
    return t;
}

constexpr Table kHidToX11 = MakeHidToX11();
constexpr Table kX11ToHid = MakeX11ToHid();
constexpr Table kX11ToEvdev = MakeX11ToEvdev();

struct ButtonCodes {
    int evdev;
    unsigned int x11;
};
// left, middle, right, forward, back
constexpr ButtonCodes kButtons[] = {{272, 1}, {274, 2}, {273, 3}, {277, 9}, {278, 8}};

constexpr int kMaxClicks = 5;

// -v, kept in range for the lowest value.
int32_t Negated(int32_t v) {
    return v == INT32_MIN ? INT32_MAX : -v;
}

// The display named by the environment for one event, closed (and so flushed) at the end.
class EventDisplay {
public:
    EventDisplay() : display_(XOpenDisplay(nullptr)) {}
    ~EventDisplay() {
        if (display_)
            XCloseDisplay(display_);
    }
    EventDisplay(const EventDisplay&) = delete;
    EventDisplay& operator=(const EventDisplay&) = delete;
    Display* get() const { return display_; }

private:
    Display* display_;
};

void Click(Display* display, unsigned int button, int32_t steps) {
    const int64_t magnitude = std::abs(static_cast<int64_t>(steps));
    const int clicks = magnitude < kMaxClicks ? static_cast<int>(magnitude) : kMaxClicks;
    for (int i = 0; i < clicks; ++i) {
        XTestFakeButtonEvent(display, button, True, 0);
        XTestFakeButtonEvent(display, button, False, 0);
    }
}

}  // namespace

uint8_t HidToX11Keycode(uint8_t usage) {
    return kHidToX11[usage];
}

uint8_t X11KeycodeToHid(uint8_t keycode) {
    return kX11ToHid[keycode];
}

uint8_t X11KeycodeToEvdev(uint8_t keycode) {
    return kX11ToEvdev[keycode];
}

void InjectKeyEvent(const InputKeyEvent& event) {
    const uint8_t keycode = HidToX11Keycode(event.key);
    if (keycode == kNone)
        return;
    if (IsPortalSession() &&
        RemoteDesktopPortal::Instance().NotifyKeyboardKeycode(X11KeycodeToEvdev(keycode), event.pressed))
        return;
    EventDisplay display;
    if (display.get())
        XTestFakeKeyEvent(display.get(), keycode, event.pressed ? True : False, 0);
}

void InjectButtonEvent(const InputButtonEvent& event) {
    if (event.button >= sizeof(kButtons) / sizeof(kButtons[0]))
        return;
    const ButtonCodes& codes = kButtons[event.button];
    const bool pressed = event.action != 0;
    if (IsPortalSession() && RemoteDesktopPortal::Instance().NotifyPointerButton(codes.evdev, pressed))
        return;
    EventDisplay display;
    if (!display.get())
        return;
    XTestFakeButtonEvent(display.get(), codes.x11, pressed ? True : False, 0);
    XSync(display.get(), False);
}

void InjectScrollEvent(const InputScrollEvent& event) {
    if (IsPortalSession() &&
        RemoteDesktopPortal::Instance().NotifyPointerAxis(event.horizontal, Negated(event.vertical)))
        return;
    EventDisplay display;
    if (!display.get())
        return;
    if (event.vertical != 0)
        Click(display.get(), event.vertical > 0 ? 4 : 5, event.vertical);
    if (event.horizontal != 0)
        Click(display.get(), event.horizontal > 0 ? 7 : 6, event.horizontal);
    XSync(display.get(), False);
}

void InjectAbsoluteMotion(const InputMotionEvent& event) {
    if (IsPortalSession() && RemoteDesktopPortal::Instance().NotifyPointerMotionAbsolute(event.x, event.y))
        return;
    EventDisplay display;
    if (!display.get())
        return;
    XTestFakeMotionEvent(display.get(), -1, event.x, event.y, 0);
    XSync(display.get(), False);
}
