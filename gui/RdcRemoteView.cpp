/*
 * Forwards questions about one monitor to the engine's window through a weak pointer tested before
 * use, so a deleted window reads as no frame and failure 0.
 */
#include "gui/RdcRemoteView.h"

#include "rdc/RDCWindow.h"

RdcRemoteView::RdcRemoteView(RDCWindow* window) : window_(window) {}

std::shared_ptr<RemoteView> RdcRemoteView::FromReport(const void* view) {
    if (!view)
        return nullptr;
    // Unchecked cast: the pointer must come from an RDCWindow*, not from a base class pointer.
    return std::make_shared<RdcRemoteView>(static_cast<RDCWindow*>(const_cast<void*>(view)));
}

QWidget* RdcRemoteView::Widget() const {
    return window_.data();
}

bool RdcRemoteView::HasFrame() const {
    return window_ && window_->IsReceiving();
}

uint32_t RdcRemoteView::Failure() const {
    return window_ ? window_->CaptureFailure() : 0;
}

void RdcRemoteView::SetScaleMode(int mode) {
    if (window_)
        window_->SetScaleMode(mode);
}
