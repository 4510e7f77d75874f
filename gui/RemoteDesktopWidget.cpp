/*
 * Wraps a borrowed view in a margin-free layout and floats an error page over it. The overlay is a
 * child of the view and outside the layout, so it is placed by hand after each new error and each
 * resize. All pointers to the view, its earlier parent and the overlay are weak, since any of them
 * may be deleted first.
 */
#include "gui/RemoteDesktopWidget.h"

#include <QHBoxLayout>

#include <algorithm>

#include "gui/chat/StatePage.h"

using orvandel::gui::chat::CStatePage;

CRemoteDesktopWidget::CRemoteDesktopWidget(QWidget* view, QWidget* parent)
    : QWidget(parent), view_(view), view_parent_(view ? view->parentWidget() : nullptr) {
    layout_ = new QHBoxLayout(this);
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(0);
    if (view) {
        // view_parent_ was read in the initialiser list, before this call replaces the parent.
        view->setParent(this);
        layout_->addWidget(view);
    }
}

CRemoteDesktopWidget::~CRemoteDesktopWidget() {
    // The overlay is the view's child: it goes first, so that the view keeps nothing of ours.
    delete overlay_.data();
    // A view still parented here would be deleted with this widget, though the engine owns it.
    if (view_) {
        layout_->removeWidget(view_);
        view_->hide();
        view_->setParent(view_parent_);
    }
}

void CRemoteDesktopWidget::SetError(const std::string& code) {
    if (!overlay_) {
        if (!view_)
            return;
        overlay_ = new CStatePage(view_);
        overlay_->setGeometry(0, 0, kOverlayWidth, kOverlayHeight);
        overlay_->SetColors(QColor(0, 0, 0), QColor(0x89, 0x89, 0x89), 10);
        overlay_->SetTextColors(QColor(0xFF, 0xFF, 0xFF), QColor(0xD7, 0xD7, 0xD7));
    }
    overlay_->SetError(code);
    if (width() > 0)
        PlaceOverlay();
}

void CRemoteDesktopWidget::SetErrorVisible(bool visible) {
    if (overlay_)
        overlay_->setVisible(visible);
}

void CRemoteDesktopWidget::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    PlaceOverlay();
}

void CRemoteDesktopWidget::PlaceOverlay() {
    if (!overlay_)
        return;
    // At a width of 300, w is 260 and x is 20; from 454 up, w stays 414.
    const int w = std::min(width() - 40, kOverlayWidth);
    const int h = std::max(overlay_->heightForWidth(w + 40), kOverlayHeight);
    overlay_->resize(w, h);
    overlay_->move((width() - w) / 2, (height() - h) / 2);
}
