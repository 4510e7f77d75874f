#include "desktop/InputFocus.h"

#include <QX11Info>

// Last: its macros clash with names in Qt's headers.
#include <X11/Xlib.h>

bool InputFocusWithin(unsigned long window) {
    if (!QX11Info::isPlatformX11())
        return true;
    Display* display = QX11Info::display();
    if (!display || window == 0)
        return false;
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(display, &focus, &revert);
    // PointerRoot and None name no window; a focus inside the window is found among its parents.
    for (int depth = 0; focus > PointerRoot && depth < 32; ++depth) {
        if (focus == window)
            return true;
        Window root = 0, parent = 0, *children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(display, focus, &root, &parent, &children, &count))
            return false;
        if (children)
            XFree(children);
        if (parent == root)
            return false;
        focus = parent;
    }
    return false;
}
