/*
 * Shows one monitor of the sharer in a Qt window and converts points between the monitor, the
 * screen and that window. Calls come in on the session's threads; Impl turns those that change the
 * view into closures for the GUI thread, while queries are answered on the calling thread under
 * lock_. The closures that need Impl hold it by shared_ptr, so it can outlive the frontend that
 * made it. CloseWindow cuts the link to the owner, and work still queued after it finds neither
 * window nor owner and does nothing.
 */
#include "rdc/RDCClientFrontend.h"

#include <QApplication>
#include <QCoreApplication>
#include <QCursor>
#include <QImage>
#include <QMetaObject>
#include <QPixmap>
#include <QPointer>
#include <QScrollArea>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <utility>

#include "common/Core/Semaphore.h"
#include "rdc/RDCClientBackend.h"
#include "rdc/RDCWindow.h"

using corvane::rdc::utils::Image;
using orvandel::Core::Semaphore;
using TQ::Screen_Capture::Monitor;

namespace {

// Picture of a decoded rectangle without a copy; null when the pixels do not cover it. Frame
// rectangles are opaque (their fourth byte is unused); pointer shapes carry alpha.
QImage Wrap(const Image& image, QImage::Format format = QImage::Format_RGB32) {
    // The product is taken in size_t, so large sides cannot overflow int: 1920x1080 needs 8294400
    // bytes. Fewer bytes than that give a null picture rather than a read past the end.
    if (!image.Pixels || image.Width <= 0 || image.Height <= 0 ||
        image.Size < static_cast<size_t>(image.Width) * static_cast<size_t>(image.Height) * 4)
        return QImage();
    // The picture only borrows the pixels: whoever uses it must keep the Image, or another owner
    // of its pixels, alive meanwhile, or take a copy.
    return QImage(image.Pixels.get(), image.Width, image.Height, image.Width * 4, format);
}

// Halves go away from zero, 2.5 to 3 and -2.5 to -3. A plain cast would pull negative coordinates,
// as on a monitor left of the origin, towards zero.
int32_t RoundToInt(double value) {
    return static_cast<int32_t>(std::round(value));
}

}  // namespace

// The part of the frontend that queued work may keep alive. It must be owned by a shared_ptr,
// since its methods call shared_from_this.
class RDCClientFrontend::Impl : public std::enable_shared_from_this<Impl> {
public:
    Impl(uint32_t monitorId, RDCClientFrontend* owner) : monitorId_(monitorId), owner_(owner) {
        monitor_.Id = -1;
    }
    // CloseWindow captures only the window and a semaphore, not this object, so it can run from a
    // destructor, where shared_from_this would throw.
    ~Impl() { CloseWindow(); }

    // The window, or null. Windows are deleted on the GUI thread only (by whoever adopted them,
    // or by the application's end), which detaches them first: on the GUI thread the pointer
    // stays valid until the caller returns to the event loop. Any other thread uses the window
    // only under lock_ (see Attach).
    RDCWindow* Window() {
        std::lock_guard<std::mutex> guard(lock_);
        return window_.data();
    }

    // Makes or resizes the window on the GUI thread and waits at most kMonitorWaitMs for it, so
    // that the backend's GetView right after usually finds the view. On the GUI thread itself the
    // closure runs inline and the wait ends at once.
    void OnMonitorChanged(const Monitor& monitor) {
        int width = 0, height = 0;
        WindowSize(monitor.Width, monitor.Height, width, height);
        auto posted = std::make_shared<Semaphore>();
        // Whether the caller stopped waiting before the GUI thread came to it: the window made
        // then is reported to the session afterwards. Both under lock_.
        struct Handoff {
            bool ran = false;
            bool late = false;
        };
        auto handoff = std::make_shared<Handoff>();
        auto self = shared_from_this();
        const bool runs = RunOnObjectThread([self, monitor, width, height, posted, handoff] {
            RDCWindow* window = nullptr;
            std::shared_ptr<RDCClientBackend> backend;
            bool report = false;
            {
                std::lock_guard<std::mutex> guard(self->lock_);
                self->monitor_ = monitor;
                // Without an owner the frontend has been closed, and a late announcement must not
                // open a new window.
                if (self->window_)
                    self->window_->resize(width, height);
                else if (self->owner_)
                    self->Attach(new RDCWindow(width, height, nullptr, self->owner_));
                window = self->window_.data();
                // Copied under lock_, so the backend can be used below even if the frontend goes
                // meanwhile.
                if (self->owner_)
                    backend = self->owner_->Backend;
                handoff->ran = true;
                report = handoff->late;
            }
            // The caller waits for the window to exist, not for the request below.
            posted->Post();
            if (!window)
                return;
            window->RenderWidget()->SetImageSize(monitor.Width, monitor.Height);
            if (backend)
                backend->SendFrameUpdateRequest(0, self->monitorId_, 0, 0,
                                                static_cast<uint16_t>(monitor.Width),
                                                static_cast<uint16_t>(monitor.Height));
            // Called without lock_: OnViewMade comes back through GetView, which takes lock_, and
            // the mutex is not recursive.
            if (backend && report)
                backend->OnViewMade(self->monitorId_);
        });
        if (runs && !posted->TimedWait(kMonitorWaitMs)) {
            // The wait may time out just as the closure runs. If ran is already set, the window
            // was handled in time and the caller's own GetView sees it, so late stays false;
            // otherwise the closure finds late set and reports the view itself.
            std::lock_guard<std::mutex> guard(lock_);
            handoff->late = !handoff->ran;
        }
    }

    void OnCaptureFailed(uint32_t value) {
        // Only saves posting for nothing. The window can go before the closure runs, so the
        // closure looks again.
        if (!Window())
            return;
        auto self = shared_from_this();
        RunOnObjectThread([self, value] {
            if (RDCWindow* window = self->Window()) {
                window->SetReceiving(false);
                window->SetCaptureFailed(value);
            }
        });
    }

    void OnFrameChanged(const Image& image) {
        {
            // Only flags here, off the GUI thread: under lock_, which the window's deletion
            // waits for.
            std::lock_guard<std::mutex> guard(lock_);
            if (!window_)
                return;
            // Set before the GUI thread gets to the picture, so IsReceiving answers true from the
            // moment a frame arrives.
            window_->SetReceiving(true);
            window_->SetCaptureFailed(0);
        }
        auto self = shared_from_this();
        // The closure's copy of image shares ownership of the pixels, which the picture made by
        // Wrap merely points at.
        RunOnObjectThread([self, image] {
            const QImage picture = Wrap(image);
            RDCWindow* window = self->Window();
            if (!window)
                return;
            // A failure posted before this picture ran before it too: the picture ends it.
            window->SetReceiving(true);
            window->SetCaptureFailed(0);
            if (!picture.isNull())
                window->RenderWidget()->DrawImage(picture, QPoint(image.X, image.Y), image.Arrival, image.Picture);
        });
    }

    void OnMouseImageChanged(const Image& image, uint16_t hotX, uint16_t hotY) {
        if (!Window())
            return;
        // A deep copy here; the pixmap is made on the GUI thread, which owns pixmaps.
        const QImage shape = Wrap(image, QImage::Format_ARGB32).copy();
        if (shape.isNull())
            return;
        auto self = shared_from_this();
        RunOnObjectThread([self, shape, hotX, hotY] {
            RDCWindow* window = self->Window();
            if (!window)
                return;
            const QPixmap pixmap = QPixmap::fromImage(shape);
            window->setCursor(QCursor(pixmap, hotX, hotY));
            window->update(QRect(window->PointerPosition(), pixmap.size()));
        });
    }

    void OnMousePositionChanged(int16_t x, int16_t y) {
        if (!Window())
            return;
        auto self = shared_from_this();
        RunOnObjectThread([self, x, y] {
            RDCWindow* window = self->Window();
            if (!window)
                return;
            const QCursor cursor = window->cursor();
            const QSize size = cursor.pixmap().size();
            // MapRemoteToGlobal takes lock_ itself, so it must be called with the lock free.
            const Point global = self->MapRemoteToGlobal({x, y});
            const QPoint p = QPoint(global.x, global.y) - cursor.hotSpot();
            // The old position has to be read here, before SetPointerPosition replaces it.
            window->update(QRect(window->PointerPosition(), size));
            window->SetPointerPosition(p);
            window->update(QRect(p, size));
        });
    }

    uint32_t MonitorId() const { return monitorId_; }

    void GetMonitorRect(RDCRect& rect) {
        std::lock_guard<std::mutex> guard(lock_);
        rect = RDCRect{monitor_.OffsetX, monitor_.OffsetY, monitor_.Width, monitor_.Height};
    }

    // Gives both rectangles in screen coordinates: view is the whole render widget, visible the
    // part inside the window. With an 800x600 window at (100,100) and a 1920x1080 widget whose
    // origin is (-200,0), view starts at (-100,100) in full size and visible is the window's own
    // rectangle. GlobalToRemote tests against visible but scales by view.
    bool GetVisibleRect(RDCRect& view, RDCRect& visible) {
        std::lock_guard<std::mutex> guard(lock_);
        if (!window_ || !window_->isVisible())
            return false;
        const RDCRenderWidget* render = window_->RenderWidget();
        const QRect viewRect(window_->mapToGlobal(window_->RenderOrigin()), render->size());
        const QRect visibleRect = viewRect & QRect(window_->mapToGlobal(QPoint(0, 0)), window_->size());
        view = RDCRect{viewRect.x(), viewRect.y(), viewRect.width(), viewRect.height()};
        visible = RDCRect{visibleRect.x(), visibleRect.y(), visibleRect.width(), visibleRect.height()};
        return true;
    }

    // The mappings are asked from the session's threads too: the window is used under lock_.
    Point MapFromGlobal(Point p) {
        // The result is relative to the render widget and not scaled to the monitor. Without a
        // window it is (-1,-1), which a point just outside the widget can also yield.
        std::lock_guard<std::mutex> guard(lock_);
        if (!window_)
            return Point{-1, -1};
        const QPoint q = window_->mapFromGlobal(QPoint(p.x, p.y)) - window_->RenderOrigin();
        return Point{q.x(), q.y()};
    }

    Point MapToGlobal(Point p) {
        std::lock_guard<std::mutex> guard(lock_);
        if (!window_)
            return Point{-1, -1};
        const QPoint q = window_->mapToGlobal(QPoint(p.x, p.y) + window_->RenderOrigin());
        return Point{q.x(), q.y()};
    }

    // Takes off the monitor's offset, scales to the widget and adds the widget's place on the
    // screen. For a 1920x1080 monitor at (1920,0) shown at 960x540, the point (2020,100) lands 50
    // right of and 50 below the widget's corner.
    Point MapRemoteToGlobal(Point p) {
        std::lock_guard<std::mutex> guard(lock_);
        const Monitor& record = monitor_;
        if (!window_)
            return Point{-1, -1};
        const RDCRenderWidget* render = window_->RenderWidget();
        if (record.Width <= 0 || record.Height <= 0)
            return Point{-1, -1};  // no scale before the monitor's size is known
        const QPoint origin = window_->mapToGlobal(window_->RenderOrigin());
        const double sx = static_cast<double>(render->width()) / record.Width;
        const double sy = static_cast<double>(render->height()) / record.Height;
        return Point{origin.x() + RoundToInt(sx * (static_cast<double>(p.x) - record.OffsetX)),
                     origin.y() + RoundToInt(sy * (static_cast<double>(p.y) - record.OffsetY))};
    }

    // Takes p in the window's coordinates, as only RenderOrigin is subtracted. With that same
    // monitor and an origin of (0,0), p (50,50) gives (2020,100). The result is not clamped: a
    // point beyond the widget maps beyond the monitor.
    Point MapGlobalToRemote(Point p) {
        std::lock_guard<std::mutex> guard(lock_);
        const Monitor& record = monitor_;
        if (!window_)
            return Point{-1, -1};
        const RDCRenderWidget* render = window_->RenderWidget();
        if (render->width() <= 0 || render->height() <= 0)
            return Point{-1, -1};  // an empty view shows no point of the monitor
        const QPoint origin = window_->RenderOrigin();
        const double sx = static_cast<double>(record.Width) / render->width();
        const double sy = static_cast<double>(record.Height) / render->height();
        return Point{record.OffsetX + RoundToInt(sx * (static_cast<double>(p.x) - origin.x())),
                     record.OffsetY + RoundToInt(sy * (static_cast<double>(p.y) - origin.y()))};
    }

    bool IsReceiving() {
        std::lock_guard<std::mutex> guard(lock_);
        return window_ && window_->IsReceiving();
    }

    bool IsInputActive() {
        std::lock_guard<std::mutex> guard(lock_);
        return window_ && window_->IsInputActive();
    }

    void HideWindow() {
        std::lock_guard<std::mutex> guard(lock_);
        if (!window_)
            return;
        // The closure does not keep the window alive; the QPointer turns null if it is deleted
        // first.
        QPointer<RDCWindow> window(window_);
        RunOnObjectThread([window] {
            if (window)
                window->hide();
        });
    }

    // Can be called repeatedly: the first call takes the window out, later ones find none and
    // return.
    void CloseWindow() {
        QPointer<RDCWindow> window;
        {
            std::lock_guard<std::mutex> guard(lock_);
            // Detached and released before the wait below. Waiting with lock_ held would block the
            // GUI thread as soon as other queued work asked for the lock.
            std::swap(window, window_);
            owner_ = nullptr;
        }
        if (!window)
            return;
        auto closed = std::make_shared<Semaphore>();
        // A closed window is done with: it goes once the GUI thread is back in its loop (its
        // picture and textures with it), whoever adopted it.
        if (RunOnObjectThread([window, closed] {
                if (window) {
                    window->close();
                    window->deleteLater();
                }
                closed->Post();
            }))
            closed->Wait();
    }

private:
    // Takes a new window, under lock_: its deletion detaches it, whoever deletes it.
    void Attach(RDCWindow* window) {
        window_ = window;
        std::weak_ptr<Impl> weak = weak_from_this();
        QObject::connect(
            window, &RDCWindow::Deleting, window,
            [weak](RDCWindow* deleted) {
                // Waits for a session thread that is using the window under lock_; posted
                // work finds no window from here on.
                if (std::shared_ptr<Impl> self = weak.lock()) {
                    std::lock_guard<std::mutex> guard(self->lock_);
                    if (self->window_.data() == deleted)
                        self->window_ = nullptr;
                }
            },
            Qt::DirectConnection);
    }

    const uint32_t monitorId_;
    std::mutex lock_;
    // Cleared when the window is deleted (Attach), or detached by CloseWindow.
    QPointer<RDCWindow> window_;
    // Written on the GUI thread, so it can lag behind the backend's own record of the monitor.
    Monitor monitor_;
    // Not owned. The frontend's destructor clears it through CloseWindow under lock_, so under
    // that lock a non-null pointer is still usable.
    RDCClientFrontend* owner_;
};

RDCClientFrontend::RDCClientFrontend(uint32_t monitorId, std::shared_ptr<RDCClientBackend> backend)
    : RDCClientFrontendBase(monitorId, std::move(backend)), impl_(std::make_shared<Impl>(monitorId, this)) {}

RDCClientFrontend::~RDCClientFrontend() {
    // Closed while this object is whole: the window's close handling still reaches it.
    impl_->CloseWindow();
}

// Widgets need a QApplication; with a lesser application object or none the result is null, and
// UpdateMonitor then logs it and goes without a frontend.
std::shared_ptr<RDCClientFrontend> RDCClientFrontend::Create(uint32_t monitorId,
                                                             std::shared_ptr<RDCClientBackend> backend) {
    if (!qobject_cast<QApplication*>(QCoreApplication::instance()))
        return nullptr;
    return std::make_shared<RDCClientFrontend>(monitorId, std::move(backend));
}

// Runs fn at once on the GUI thread, otherwise queues it there. True means accepted, not finished:
// a caller that needs the result has to wait for a signal from fn. Because of the inline case, a
// caller must not hold a lock that fn takes.
bool RDCClientFrontend::RunOnObjectThread(std::function<void()> fn) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app)
        return false;
    if (QThread::currentThread() == app->thread()) {
        fn();
        return true;
    }
    auto* timer = new QTimer;
    // A timer can be started only from the thread it lives in, hence the move and the queued call
    // to start.
    timer->moveToThread(app->thread());
    timer->setSingleShot(true);
    QObject::connect(
        timer, &QTimer::timeout, timer,
        [timer, fn = std::move(fn)] {
            fn();
            // Deleted later because its own signal is still being delivered. What fn captured is
            // released with the timer, so the last reference to an Impl or a picture may go on the
            // GUI thread.
            timer->deleteLater();
        },
        Qt::DirectConnection);
    QMetaObject::invokeMethod(timer, "start", Qt::QueuedConnection, Q_ARG(int, 0));
    return true;
}

// Sizes within both limits are kept. Otherwise the longer side is limited and the other follows
// from the ratio, fractions cut off: if kMaxWindowWidth were 1000, 4000x2000 has ratio 2 and
// becomes 1000x500.
void RDCClientFrontend::WindowSize(int width, int height, int& windowWidth, int& windowHeight) {
    if (width <= kMaxWindowWidth && height <= kMaxWindowHeight) {
        windowWidth = width;
        windowHeight = height;
        return;
    }
    const float ratio = static_cast<float>(width) / static_cast<float>(height);
    if (width > height) {
        windowWidth = std::min(width, kMaxWindowWidth);
        windowHeight = static_cast<int>(static_cast<float>(windowWidth) / ratio);
    } else {
        windowHeight = kMaxWindowHeight;
        windowWidth = static_cast<int>(ratio * static_cast<float>(kMaxWindowHeight));
    }
}

void RDCClientFrontend::OnMonitorChanged(const Monitor& monitor) {
    impl_->OnMonitorChanged(monitor);
}
void RDCClientFrontend::OnCaptureFailed(uint32_t value) {
    impl_->OnCaptureFailed(value);
}
void RDCClientFrontend::OnFrameChanged(const Image& image) {
    impl_->OnFrameChanged(image);
}
void RDCClientFrontend::OnMouseImageChanged(const Image& image, uint16_t hotX, uint16_t hotY) {
    impl_->OnMouseImageChanged(image, hotX, hotY);
}
void RDCClientFrontend::OnMousePositionChanged(int16_t x, int16_t y) {
    impl_->OnMousePositionChanged(x, y);
}
uint32_t RDCClientFrontend::GetMonitorId() {
    return impl_->MonitorId();
}
bool RDCClientFrontend::IsReceivingFrames() {
    return impl_->IsReceiving();
}
bool RDCClientFrontend::IsKeyboardActive() {
    return impl_->IsInputActive();
}
void RDCClientFrontend::GetMonitorRect(RDCRect& rect) {
    impl_->GetMonitorRect(rect);
}
bool RDCClientFrontend::GetVisibleRect(RDCRect& view, RDCRect& visible) {
    return impl_->GetVisibleRect(view, visible);
}
RDCClientFrontend::Point RDCClientFrontend::MapFromGlobal(Point point) {
    return impl_->MapFromGlobal(point);
}
RDCClientFrontend::Point RDCClientFrontend::MapToGlobal(Point point) {
    return impl_->MapToGlobal(point);
}
RDCClientFrontend::Point RDCClientFrontend::MapRemoteToGlobal(Point point) {
    return impl_->MapRemoteToGlobal(point);
}
RDCClientFrontend::Point RDCClientFrontend::MapGlobalToRemote(Point point) {
    return impl_->MapGlobalToRemote(point);
}
// The void pointer holds an RDCWindow*, so it must be cast back to exactly that type. It is null
// before the GUI thread has made the window and after it is closed or deleted.
void* RDCClientFrontend::GetView() {
    return impl_->Window();
}
void RDCClientFrontend::HideWindow() {
    impl_->HideWindow();
}
void RDCClientFrontend::CloseWindow() {
    impl_->CloseWindow();
}
void RDCClientFrontend::OnFileTransferStarted() {}
void RDCClientFrontend::OnFileTransferFinished() {}
