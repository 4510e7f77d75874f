#include "desktop/RemoteDesktopPortal.h"

RemoteDesktopPortal& RemoteDesktopPortal::Instance() {
    static RemoteDesktopPortal portal;
    return portal;
}

bool RemoteDesktopPortal::NotifyPointerMotionAbsolute(int, int) {
    return false;
}

bool RemoteDesktopPortal::NotifyPointerAxis(int, int) {
    return false;
}

bool RemoteDesktopPortal::NotifyPointerButton(int, int) {
    return false;
}

bool RemoteDesktopPortal::NotifyKeyboardKeycode(int, int) {
    return false;
}

bool IsPortalSession() {
    return false;
}
