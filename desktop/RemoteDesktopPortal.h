#pragma once

// The process-wide desktop-portal session through which a Wayland session receives input. No
// portal session is set up yet: every notification reports that it sent nothing, so callers
// fall back to the X server.
class RemoteDesktopPortal {
public:
    static RemoteDesktopPortal& Instance();

    // Each returns true only when it sent the event to the portal.
    bool NotifyPointerMotionAbsolute(int x, int y);
    bool NotifyPointerAxis(int dx, int dy);
    bool NotifyPointerButton(int evdevButton, int pressed);
    bool NotifyKeyboardKeycode(int evdevKeycode, int pressed);

private:
    RemoteDesktopPortal() = default;
};

// Whether input and capture go through the desktop portal; false until the portal session is
// available.
bool IsPortalSession();
