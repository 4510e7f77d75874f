#pragma once

#include <cstdint>
#include <memory>

#include "desktop/ScreenCapture.h"
#include "rdc/RDCUtils.h"

class RDCClientBackend;

// A rectangle in pixels: top-left corner and size.
struct RDCRect {
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0;
    int32_t height = 0;
};

// The view of one remote monitor as a viewing session sees it. The session tells the view what
// changed and asks it about its geometry, from its receive, decoder and renderer threads; an
// implementation moves widget work to the GUI thread itself. The base also carries the way
// back: the forwarders through which the view's pointer and keyboard input reaches the session.
class RDCClientFrontendBase {
public:
    using Point = TQ::Screen_Capture::Point;

    RDCClientFrontendBase(uint32_t monitorId, std::shared_ptr<RDCClientBackend> backend);
    virtual ~RDCClientFrontendBase() = default;
    RDCClientFrontendBase(const RDCClientFrontendBase&) = delete;
    RDCClientFrontendBase& operator=(const RDCClientFrontendBase&) = delete;

    // The monitor appeared or its geometry changed; returns once the view exists (or after a
    // bounded wait).
    virtual void OnMonitorChanged(const TQ::Screen_Capture::Monitor& monitor) = 0;
    // Pictures stopped with an errno-style value.
    virtual void OnCaptureFailed(uint32_t value) = 0;
    // A decoded rectangle to paint; the pixels are shared, the frontend may keep them.
    virtual void OnFrameChanged(const corvane::rdc::utils::Image& image) = 0;
    virtual void OnMouseImageChanged(const corvane::rdc::utils::Image& image, uint16_t hotX,
                                     uint16_t hotY) = 0;
    // In the sharer's desktop coordinates.
    virtual void OnMousePositionChanged(int16_t x, int16_t y) = 0;
    virtual uint32_t GetMonitorId() = 0;
    // True after OnFrameChanged has returned, false before the first picture and after a
    // failure was shown.
    virtual bool IsReceivingFrames() = 0;
    virtual bool IsKeyboardActive() = 0;
    // The monitor's rectangle in the sharer's desktop.
    virtual void GetMonitorRect(RDCRect& rect) = 0;
    // The view's rectangle and its visible part in global screen coordinates; false (outputs
    // untouched) when no view is visible.
    virtual bool GetVisibleRect(RDCRect& view, RDCRect& visible) = 0;
    virtual Point MapFromGlobal(Point point) = 0;
    virtual Point MapToGlobal(Point point) = 0;
    virtual Point MapRemoteToGlobal(Point point) = 0;
    virtual Point MapGlobalToRemote(Point point) = 0;
    // The opaque view object handed on with the session's monitor reports; null when none.
    virtual void* GetView() = 0;
    virtual void HideWindow() = 0;
    // Closes the view for good; returns when it is closed.
    virtual void CloseWindow() = 0;
    virtual void OnFileTransferStarted() = 0;
    virtual void OnFileTransferFinished() = 0;

    // Input forwarders, called by the view on the GUI thread. A failure (no session, or the
    // session could not send) prints one line to standard output and changes nothing else.
    void SendMouseEvent(Point point);
    // Adds the bits to the buttons held, then sends them without a position.
    void SendMousePress(uint16_t bits);
    // Takes the bits off the buttons held, then sends them without a position.
    void SendMouseRelease(uint16_t bits);
    // Sends exactly that mask without a position (the double-click marker travels this way).
    void SendMouseButtons(uint16_t mask);
    void SendMouseWheel(int delta);
    void SendMouseHWheel(int delta);
    void SendKeyboardEvent(uint32_t usage, bool down);

    // Pointer buttons held, in the bits of the pointer message.
    uint16_t Buttons = 0;
    // The session that sends the input; may be empty.
    std::shared_ptr<RDCClientBackend> Backend;

private:
    bool SendPointer(int x, int y, uint16_t mask);
};
