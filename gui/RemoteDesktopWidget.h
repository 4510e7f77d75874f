#pragma once

#include <QPointer>
#include <QWidget>

#include <string>

class QHBoxLayout;

namespace orvandel {
namespace gui {
namespace chat {
class CStatePage;
}
}  // namespace gui
}  // namespace orvandel

// Holds one remote view in the remote-content widget for one page rebuild. It borrows the view
// and gives it back to its earlier parent, hidden, when it goes; a view that the engine deleted
// meanwhile is not touched. An error shows as a dark overlay floating over the view.
class CRemoteDesktopWidget : public QWidget {
public:
    // Widest and lowest overlay.
    static constexpr int kOverlayWidth = 414;
    static constexpr int kOverlayHeight = 229;

    CRemoteDesktopWidget(QWidget* view, QWidget* parent);
    ~CRemoteDesktopWidget() override;

    // Shows code on the overlay, made on first use.
    void SetError(const std::string& code);
    // Shows or hides the overlay; nothing without one.
    void SetErrorVisible(bool visible);

    QWidget* View() const { return view_; }
    orvandel::gui::chat::CStatePage* Overlay() const { return overlay_; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void PlaceOverlay();

    QHBoxLayout* layout_ = nullptr;
    QPointer<QWidget> view_;
    QPointer<QWidget> view_parent_;
    QPointer<orvandel::gui::chat::CStatePage> overlay_;
};
