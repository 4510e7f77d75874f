#pragma once

#include <QPointer>

#include <memory>

#include "gui/RemoteView.h"

class RDCWindow;

// A viewer window of the remote-desktop engine as the main window's view of a monitor. The
// engine owns the window; once it deletes it, Widget() is null and nothing else reaches it.
class RdcRemoteView : public RemoteView {
public:
    explicit RdcRemoteView(RDCWindow* window);
    // The view of the opaque pointer that the channel manager reports (an RDCWindow); empty for
    // a null pointer. GUI thread only, while the window exists.
    static std::shared_ptr<RemoteView> FromReport(const void* view);

    QWidget* Widget() const override;
    bool HasFrame() const override;
    uint32_t Failure() const override;
    void SetScaleMode(int mode) override;

private:
    QPointer<RDCWindow> window_;
};
