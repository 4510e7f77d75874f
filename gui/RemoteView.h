#pragma once

#include <QWidget>

#include <cstdint>
#include <memory>
#include <string>

// What the main window needs of one remote monitor's view window. The viewing engine owns the
// window; an implementation holds it weakly, so Widget() is null once the engine deleted it.
class RemoteView {
public:
    virtual ~RemoteView() = default;

    // The view window; null once it is gone.
    virtual QWidget* Widget() const = 0;
    // Whether a frame has been drawn since the view came up or since the last capture failure.
    virtual bool HasFrame() const = 0;
    // The last failure reported for the monitor; 0 when none or after a drawn frame, 107 when the
    // connection was shut down.
    virtual uint32_t Failure() const = 0;
    // 0 original size, 1 fit width, 2 fit height, 3 fit keeping the aspect ratio.
    virtual void SetScaleMode(int mode) = 0;
};

// One remote monitor known to the main window, kept by node id and monitor id.
struct ViewRecord {
    uint32_t Id = 0;    // the monitor's id on its node
    int32_t Width = 0;  // in pixels, 0 until known
    int32_t Height = 0;
    int32_t Index = 0;                 // the monitor's position on its node, counted from 0
    std::string Name;                  // the monitor's friendly name
    std::shared_ptr<RemoteView> View;  // empty for a record made from node information alone
    bool FrameSeen = false;            // the view's frame flag at the last report
    std::string Error;                 // "" while healthy, else a view error code or a hub result code

    // The view window, when there is a view and it still exists.
    QWidget* ViewWidget() const { return View ? View->Widget() : nullptr; }
};
