#pragma once

#include <cstdint>

// Input from a remote viewer, injected into the local desktop: through the desktop portal's
// session when there is one and it takes the event, else through the X server's XTest
// extension over a display connection opened for the one event. Without either the event is
// dropped. Keys travel as USB HID keyboard usages (page 0x07).

struct InputKeyEvent {
    uint8_t pressed;  // 0 release, anything else press
    uint8_t key;      // USB HID keyboard usage
};

struct InputButtonEvent {
    uint32_t action;  // 0 release, anything else press
    uint8_t button;   // 0 left, 1 middle, 2 right, 3 forward, 4 back
};

struct InputScrollEvent {
    int32_t horizontal;  // wheel steps, positive to the right
    int32_t vertical;    // wheel steps, positive up
};

struct InputMotionEvent {
    int32_t x;  // desktop coordinates, as in the monitor records
    int32_t y;
};

// A usage without an X11 keycode is dropped.
void InjectKeyEvent(const InputKeyEvent& event);
// A button above 4 is dropped.
void InjectButtonEvent(const InputButtonEvent& event);
// Over XTest at most 5 clicks per axis, vertical first.
void InjectScrollEvent(const InputScrollEvent& event);
void InjectAbsoluteMotion(const InputMotionEvent& event);

// USB HID usage to X11 keycode; 255 when the usage has none.
uint8_t HidToX11Keycode(uint8_t usage);
// X11 keycode to USB HID usage; 255 when the keycode has none.
uint8_t X11KeycodeToHid(uint8_t keycode);
// X11 keycode to Linux evdev key code; 255 when the keycode has none.
uint8_t X11KeycodeToEvdev(uint8_t keycode);
