#pragma once

// Where the window system's keyboard focus lies, for the application's own windows.

// Whether the X server's input focus is the native window or lies inside it. Qt counts the
// focus events of a keyboard grab as an activation of the grabbing window: this tells a window
// that was really activated from one that only grabbed the keyboard. True where the platform is
// not X11 (the window system's activation stands).
bool InputFocusWithin(unsigned long window);
