#include "rdc/RDCWindow.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QOpenGLContext>
#include <QOpenGLTextureBlitter>
#include <QPainter>
#include <QResizeEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QShowEvent>
#include <QStyle>
#include <QTimer>
#include <QTimerEvent>
#include <QVBoxLayout>
#include <QWheelEvent>

#include "desktop/Input.h"
#include "desktop/InputFocus.h"
#include "desktop/ScreenCapture.h"
#include "rdc/FrameTiming.h"
#include "rdc/RDCClientBackend.h"
#include "rdc/RDCClientFrontend.h"

#include <array>
#include <cmath>

namespace {

constexpr int kRepaintDelayMs = 100;
// Beyond this many separate parts, one upload (or paint) of their bounding rectangle costs less
// than a call per part.
constexpr int kMaxUploadParts = 16;
// Desktop OpenGL names that the OpenGL ES headers of QOpenGLFunctions lack.
constexpr GLenum kUnpackRowLength = 0x0CF2;
constexpr GLenum kBgra = 0x80E1;

// Pointer-message bits of a Qt button; 0 for buttons the message does not carry.
uint16_t ButtonBits(Qt::MouseButton button) {
    switch (button) {
        case Qt::LeftButton:
            return 0x1;
        case Qt::MiddleButton:
            return 0x2;
        case Qt::RightButton:
            return 0x4;
        default:
            return 0;
    }
}

// Modifier usages released when the pointer leaves: left and right Control, Alt, Shift, GUI.
constexpr uint32_t kModifierUsages[] = {224, 228, 226, 230, 225, 229, 227, 231};

// A view of the part of a 4-byte picture at area.
TQ::Screen_Capture::Image View(const QImage& image, const QRect& area) {
    const TQ::Screen_Capture::ImageBounds bounds = {area.left(), area.top(), area.left() + area.width(),
                                                    area.top() + area.height()};
    TQ::Screen_Capture::Image view = TQ::Screen_Capture::CreateImage(
        bounds, image.bytesPerLine(), image.constScanLine(area.top()) + area.left() * 4);
    view.IsContiguous = image.bytesPerLine() == area.width() * 4;
    return view;
}

}  // namespace

// --- RDCRenderWidget ---

RDCRenderWidget::RDCRenderWidget(QWidget* parent) : QOpenGLWidget(parent) {
    // The framebuffer keeps the last paint: a paint draws only what changed since.
    setUpdateBehavior(QOpenGLWidget::PartialUpdate);
    // Stamps are only there while a timing listener is installed.
    connect(this, &QOpenGLWidget::frameSwapped, this, [this] {
        if (painted_.empty())
            return;
        corvane::rdc::timing::ReportPaint(static_cast<void*>(qobject_cast<RDCWindow*>(window())), painted_);
        painted_.clear();
    });
}

RDCRenderWidget::~RDCRenderWidget() {
    disconnect(contextEnd_);
    if (context()) {
        makeCurrent();
        ReleaseGL();
        doneCurrent();
    }
}

void RDCRenderWidget::SetImageSize(int width, int height) {
    if (width <= 0 || height <= 0 || width > kMaxImageSide || height > kMaxImageSide) {
        image_ = QImage();
        known_ = QRegion();
        damage_ = QRegion();
        shownPicture_ = 0;
        return;
    }
    if (image_.isNull() || image_.width() != width || image_.height() != height) {
        image_ = QImage(width, height, QImage::Format_RGB32);
        known_ = QRegion();
        shownPicture_ = 0;
        damage_ = QRegion(image_.rect());
        redrawAll_ = true;
    }
}

QRect RDCRenderWidget::WidgetArea(const QRect& picture) const {
    if (image_.isNull())
        return rect();
    const double sx = double(width()) / image_.width(), sy = double(height()) / image_.height();
    // One pixel more on each side: a scaled picture blends its neighbours in.
    const int left = static_cast<int>(std::floor(picture.left() * sx)) - 1;
    const int top = static_cast<int>(std::floor(picture.top() * sy)) - 1;
    const int right = static_cast<int>(std::ceil((picture.left() + picture.width()) * sx)) + 1;
    const int bottom = static_cast<int>(std::ceil((picture.top() + picture.height()) * sy)) + 1;
    return QRect(QPoint(left, top), QPoint(right - 1, bottom - 1)) & rect();
}

void RDCRenderWidget::DrawImage(const QImage& picture, QPoint point, int64_t arrival, uint64_t name) {
    if (image_.isNull() || point.x() < 0 || point.y() < 0 || point.x() + picture.width() > image_.width() ||
        point.y() + picture.height() > image_.height())
        return;
    const QRect target(point, picture.size());
    // The very picture drawn last at the same place, with nothing drawn over it since: a still
    // video stream costs no comparison.
    if (name != 0 && name == shownPicture_ && target == shownArea_)
        return;
    // The fourth byte of a captured picture carries no coverage (it is often 0): the pixels are
    // copied as opaque ones.
    const QImage opaque = picture.format() == QImage::Format_ARGB32
                              ? QImage(picture.constBits(), picture.width(), picture.height(),
                                       picture.bytesPerLine(), QImage::Format_RGB32)
                              : picture;
    // Where the backing image already holds drawn pixels, only the tiles that differ from them
    // change the picture: a video frame comes whole even when little or nothing moved.
    std::vector<QRect> changed;
    if (opaque.format() == QImage::Format_RGB32 && (QRegion(target) - known_).isEmpty()) {
        for (const auto& part :
             TQ::Screen_Capture::ComputeDirtyRects(View(image_, target), View(opaque, opaque.rect())))
            changed.emplace_back(QPoint(part.left, part.top), QPoint(part.right - 1, part.bottom - 1));
    } else {
        changed.push_back(opaque.rect());
        known_ += target;
    }
    if (name != 0) {
        shownPicture_ = name;
        shownArea_ = target;
    } else if (shownArea_.intersects(target)) {
        shownPicture_ = 0;
    }
    if (changed.empty())
        return;  // the same pixels: nothing to copy, upload or paint
    QPainter painter(&image_);
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    for (const QRect& part : changed)
        painter.drawImage(point + part.topLeft(), opaque, part);
    painter.end();
    // The rectangles of one frame update share its stamp; a frame already shown (some of its
    // rectangles came with an earlier paint) is not reported again.
    if (arrival > lastArrival_) {
        drawn_.push_back(arrival);
        lastArrival_ = arrival;
    }
    for (const QRect& part : changed) {
        const QRect moved = part.translated(point);
        damage_ += moved;
        const QRect area = WidgetArea(moved);
        dirty_ += area;
        update(area);
    }
}

void RDCRenderWidget::MakeGrey() {
    if (image_.isNull())
        return;
    // The grey of each luminance, for dim rows and for the lighter row pairs, worked out once:
    // the picture may be hundreds of megapixels, and this runs on the GUI thread.
    static const auto shades = [] {
        std::array<std::array<uint32_t, 256>, 2> table{};
        for (uint32_t lum = 0; lum < 256; ++lum) {
            const uint32_t grey = static_cast<uint32_t>(lum * 0.6);
            const uint32_t light = static_cast<uint32_t>(grey * 0.88 + 30.6);
            table[0][lum] = 0xFF000000u | grey * 0x010101u;
            table[1][lum] = 0xFF000000u | light * 0x010101u;
        }
        return table;
    }();
    const int width = image_.width();
    for (int y = 0; y < image_.height(); ++y) {
        auto* row = reinterpret_cast<uint32_t*>(image_.scanLine(y));
        const auto& shade = shades[y % 4 < 2 ? 1 : 0];
        for (int x = 0; x < width; ++x) {
            const uint32_t pixel = row[x];
            const uint32_t blue = pixel & 0xFF, green = (pixel >> 8) & 0xFF, red = (pixel >> 16) & 0xFF;
            row[x] = shade[(16 * green + 11 * red + 5 * blue) >> 5];
        }
    }
    damage_ = QRegion(image_.rect());
    redrawAll_ = true;
    shownPicture_ = 0;
    if (repaintTimer_)
        killTimer(repaintTimer_);
    repaintTimer_ = startTimer(kRepaintDelayMs, Qt::CoarseTimer);
}

void RDCRenderWidget::timerEvent(QTimerEvent* event) {
    if (event->timerId() == repaintTimer_)
        update();
}

void RDCRenderWidget::showEvent(QShowEvent* event) {
    QOpenGLWidget::showEvent(event);
    // Qt drops the paint asked of a widget drawn through a texture when the widget is hidden
    // (the console hides a view whenever it rebuilds its pages), and showing it again paints
    // nothing: what was drawn since the last paint is asked for again.
    if (redrawAll_ || !dirty_.isEmpty() || !damage_.isEmpty())
        update();
}

void RDCRenderWidget::mouseMoveEvent(QMouseEvent* event) {
    event->ignore();  // the window maps the pointer
}

void RDCRenderWidget::initializeGL() {
    initializeOpenGLFunctions();
    glClearColor(0.5058824f, 0.49019608f, 0.5058824f, 1.0f);
    // A new context (the widget moved to another window) holds none of the old objects.
    texture_ = 0;
    textureSize_ = QSize();
    filter_ = 0;
    blitter_ = nullptr;
    redrawAll_ = true;
    if (!image_.isNull())
        damage_ = QRegion(image_.rect());
    disconnect(contextEnd_);
    contextEnd_ = connect(context(), &QOpenGLContext::aboutToBeDestroyed, this, [this] {
        makeCurrent();
        ReleaseGL();
        doneCurrent();
    });
}

void RDCRenderWidget::ReleaseGL() {
    if (texture_) {
        glDeleteTextures(1, &texture_);
        texture_ = 0;
    }
    textureSize_ = QSize();
    if (blitter_) {
        blitter_->destroy();
        delete blitter_;
        blitter_ = nullptr;
    }
}

void RDCRenderWidget::resizeGL(int, int) {
    redrawAll_ = true;  // a new framebuffer
}

void RDCRenderWidget::Upload() {
    if (!texture_) {
        glGenTextures(1, &texture_);
        textureSize_ = QSize();
    }
    glBindTexture(GL_TEXTURE_2D, texture_);
    const bool es = context()->isOpenGLES();
    if (textureSize_ != image_.size()) {
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, image_.width(), image_.height(), 0, es ? GL_RGBA : kBgra,
                     GL_UNSIGNED_BYTE, nullptr);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        textureSize_ = image_.size();
        filter_ = 0;
        damage_ = QRegion(image_.rect());
    }
    // Linear filtering only where the picture is scaled; at 1:1 each pixel is shown as it is.
    const qreal ratio = devicePixelRatioF();
    const bool unscaled = qRound(width() * ratio) == image_.width() && qRound(height() * ratio) == image_.height();
    const int filter = unscaled ? GL_NEAREST : GL_LINEAR;
    if (filter != filter_) {
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
        filter_ = filter;
    }
    damage_ &= QRegion(image_.rect());
    if (damage_.isEmpty())
        return;
    QVector<QRect> parts;
    if (damage_.rectCount() > kMaxUploadParts)
        parts.append(damage_.boundingRect());
    else
        for (const QRect& part : damage_)
            parts.append(part);
    damage_ = QRegion();
    if (!es)
        glPixelStorei(kUnpackRowLength, image_.bytesPerLine() / 4);
    for (const QRect& part : parts) {
        if (es) {
            // No row length to skip by, and no blue-first order: the part goes as a copy.
            const QImage copy = image_.copy(part).convertToFormat(QImage::Format_RGBA8888);
            glTexSubImage2D(GL_TEXTURE_2D, 0, part.x(), part.y(), part.width(), part.height(), GL_RGBA,
                            GL_UNSIGNED_BYTE, copy.constBits());
        } else {
            glTexSubImage2D(GL_TEXTURE_2D, 0, part.x(), part.y(), part.width(), part.height(), kBgra,
                            GL_UNSIGNED_BYTE, image_.constScanLine(part.y()) + part.x() * 4);
        }
        uploaded_ += uint64_t(part.width()) * uint64_t(part.height());
    }
    if (!es)
        glPixelStorei(kUnpackRowLength, 0);
}

void RDCRenderWidget::paintGL() {
    if (repaintTimer_) {
        killTimer(repaintTimer_);
        repaintTimer_ = 0;
    }
    if (image_.isNull()) {
        glClear(GL_COLOR_BUFFER_BIT);
        redrawAll_ = true;
        return;
    }
    Upload();
    // Only the changed parts of the framebuffer are drawn, each on its own while they are few;
    // the rest keeps the last paint.
    QVector<QRect> areas;
    if (redrawAll_)
        areas.append(rect());
    else if (dirty_.rectCount() > kMaxUploadParts)
        areas.append(dirty_.boundingRect() & rect());
    else
        for (const QRect& part : dirty_)
            areas.append(part & rect());
    dirty_ = QRegion();
    redrawAll_ = false;
    if (!areas.isEmpty()) {
        if (!blitter_) {
            blitter_ = new QOpenGLTextureBlitter;
            blitter_->create();
        }
        const qreal ratio = devicePixelRatioF();
        const int framebufferHeight = qRound(height() * ratio);
        glEnable(GL_SCISSOR_TEST);
        glDisable(GL_BLEND);
        blitter_->bind();
        for (const QRect& area : areas) {
            if (area.isEmpty())
                continue;
            glScissor(qRound(area.x() * ratio), framebufferHeight - qRound((area.y() + area.height()) * ratio),
                      qRound(area.width() * ratio), qRound(area.height() * ratio));
            blitter_->blit(texture_, QMatrix4x4(), QOpenGLTextureBlitter::OriginTopLeft);
            paintedPixels_ += uint64_t(area.width()) * uint64_t(area.height());
        }
        blitter_->release();
        glDisable(GL_SCISSOR_TEST);
    }
    if (!drawn_.empty()) {
        painted_.insert(painted_.end(), drawn_.begin(), drawn_.end());
        drawn_.clear();
    }
}

// --- RDCWindow ---

RDCWindow::RDCWindow(int width, int height, QWidget* parent, RDCClientFrontend* frontend)
    : QMainWindow(parent), frontend_(frontend) {
    setGeometry(0, 0, width, height);
    setAttribute(Qt::WA_MouseTracking);
    auto* central = new QWidget(this);
    central->setStyleSheet("background-color: #817D81");
    central->setMouseTracking(true);
    render_ = new RDCRenderWidget(central);
    render_->setMouseTracking(true);
    scroll_ = new QScrollArea(central);
    scroll_->setContentsMargins(0, 0, 0, 0);
    scroll_->setMouseTracking(true);
    scroll_->viewport()->setMouseTracking(true);
    scroll_->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
    scroll_->setWidgetResizable(true);
    scroll_->setWidget(render_);
    auto* layout = new QVBoxLayout(central);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(scroll_);
    setCentralWidget(central);
    WatchTopLevel();
}

RDCWindow::~RDCWindow() {
    // Deleted without a close (by a parent, say): the sharer still learns that nothing is held.
    if (inputActive_ || releaseAllTimer_)
        Deactivate(true);
    if (watchedTopLevel_ && watchedTopLevel_ != this)
        watchedTopLevel_->removeEventFilter(this);
    emit Deleting(this);
}

void RDCWindow::SetScaleMode(int mode) {
    scaleMode_ = mode;
    QCoreApplication::postEvent(this, new QResizeEvent(size(), size()));
}

void RDCWindow::SetCaptureFailed(uint32_t value) {
    // Non-zero values come on the GUI thread only; 0 may come from the session's threads.
    const uint32_t before = captureFailure_.exchange(value);
    if (before == value)
        return;
    if (before == 0 && value != 0 && render_)
        render_->MakeGrey();
}

void RDCWindow::Stop(int& timer) {
    if (timer)
        killTimer(timer);
    timer = 0;
}

void RDCWindow::timerEvent(QTimerEvent* event) {
    const int id = event->timerId();
    if (id == flushTimer_) {
        Stop(flushTimer_);
        Flush();
    } else if (id == pressSyncTimer_) {
        Stop(pressSyncTimer_);
        SyncPressedButtons();
    } else if (id == releaseAllTimer_) {
        Stop(releaseAllTimer_);
        ReleaseAll();
    } else if (id == resizeTimer_) {
        Stop(resizeTimer_);
        FitRenderWidget();
    } else {
        QMainWindow::timerEvent(event);
    }
}

void RDCWindow::StartFlush() {
    if (!flushTimer_)
        flushTimer_ = startTimer(kFlushDelayMs, Qt::CoarseTimer);
}

void RDCWindow::QueueButton(Qt::MouseButton button, bool press, bool doubleClick) {
    const uint16_t bits = ButtonBits(button);
    if (!bits || !frontend_ || !inputActive_)
        return;
    if (doubleClick) {
        for (int i = 0; i < 2; ++i) {
            queued_.emplace_back(bits, 1);
            queued_.emplace_back(bits, 0);
        }
        queued_.emplace_back(static_cast<uint16_t>(kDoubleClick | bits), 1);
    } else {
        queued_.emplace_back(bits, press ? 1 : 0);
    }
    StartFlush();
}

void RDCWindow::mousePressEvent(QMouseEvent* event) {
    QueueButton(event->button(), true, false);
}

void RDCWindow::mouseReleaseEvent(QMouseEvent* event) {
    QueueButton(event->button(), false, false);
}

void RDCWindow::mouseDoubleClickEvent(QMouseEvent* event) {
    QueueButton(event->button(), true, true);
}

QPoint RDCWindow::RenderOrigin() const {
    return render_->mapTo(this, QPoint(0, 0));
}

void RDCWindow::mouseMoveEvent(QMouseEvent* event) {
    if (!frontend_)
        return;
    // Both in the window's coordinates: the picture, cut to the part the scroll area shows.
    QWidget* viewport = scroll_->viewport();
    const QRect visible =
        QRect(RenderOrigin(), render_->size()) & QRect(viewport->mapTo(this, QPoint(0, 0)), viewport->size());
    const QPoint p(qRound(event->localPos().x()), qRound(event->localPos().y()));
    TQ::Screen_Capture::Point remote;
    if (visible.contains(p)) {
        remote = frontend_->MapGlobalToRemote({p.x(), p.y()});
    } else {
        if (!frontend_->Backend)
            return;
        const QPoint global = mapToGlobal(p);
        if (!frontend_->Backend->GlobalToRemote({global.x(), global.y()}, remote))
            return;
    }
    pending_ = QPoint(remote.x, remote.y);
    StartFlush();
}

void RDCWindow::Flush() {
    if (!frontend_)
        return;
    if (pending_.x() != INT_MIN && pending_.y() != INT_MIN) {
        frontend_->SendMouseEvent({pending_.x(), pending_.y()});
        pending_ = QPoint(INT_MIN, INT_MIN);
    }
    const auto queued = std::move(queued_);
    queued_.clear();
    for (const auto& entry : queued) {
        if (!frontend_)
            break;
        if (entry.first & kDoubleClick)
            frontend_->SendMouseButtons(entry.first);
        else if (entry.second)
            frontend_->SendMousePress(entry.first);
        else
            frontend_->SendMouseRelease(entry.first);
    }
}

void RDCWindow::wheelEvent(QWheelEvent* event) {
    if (!frontend_ || !inputActive_)
        return;
    const QPoint delta = event->angleDelta();
    if (delta.y() != 0)
        frontend_->SendMouseWheel(delta.y());
    if (delta.x() != 0)
        frontend_->SendMouseHWheel(delta.x());
}

void RDCWindow::keyPressEvent(QKeyEvent* event) {
    if (frontend_ && inputActive_)
        frontend_->SendKeyboardEvent(X11KeycodeToHid(static_cast<uint8_t>(event->nativeScanCode() & 0xFF)),
                                     true);
}

void RDCWindow::keyReleaseEvent(QKeyEvent* event) {
    if (frontend_ && inputActive_)
        frontend_->SendKeyboardEvent(X11KeycodeToHid(static_cast<uint8_t>(event->nativeScanCode() & 0xFF)),
                                     false);
}

void RDCWindow::enterEvent(QEvent*) {
    Activate();
}

void RDCWindow::leaveEvent(QEvent*) {
    Deactivate();
}

void RDCWindow::Activate() {
    // Active without the keyboard (another window took it while this one missed its leave, after
    // its page was rebuilt, say), the keyboard is taken back.
    if (inputActive_ && QWidget::keyboardGrabber() == this)
        return;
    inputActive_ = true;
    grabKeyboard();
    Stop(pressSyncTimer_);
    Stop(releaseAllTimer_);
    pressSyncTimer_ = startTimer(kPressSyncDelayMs, Qt::CoarseTimer);
}

void RDCWindow::Deactivate(bool now) {
    if (inputActive_) {
        inputActive_ = false;
        releaseKeyboard();
    }
    Stop(pressSyncTimer_);
    Stop(releaseAllTimer_);
    if (now)
        ReleaseAll();
    else
        releaseAllTimer_ = startTimer(kReleaseAllDelayMs, Qt::CoarseTimer);
}

void RDCWindow::FollowPointer() {
    QWidget* top = window();
    const QPoint global = QCursor::pos();
    // Qt keeps the top-level window's under-mouse state from the window system's own enter and
    // leave; inside it, the widget at the pointer must be this window or one of its parts.
    bool over = isVisible() && top->underMouse() && rect().contains(mapFromGlobal(global));
    if (over && top != this) {
        QWidget* at = top->childAt(top->mapFromGlobal(global));
        over = at && (at == this || isAncestorOf(at));
    }
    if (over)
        Activate();
    else if (inputActive_)
        Deactivate();
}

void RDCWindow::WatchTopLevel() {
    QWidget* top = window();
    if (top == watchedTopLevel_)
        return;
    if (watchedTopLevel_ && watchedTopLevel_ != this)
        watchedTopLevel_->removeEventFilter(this);
    watchedTopLevel_ = top;
    if (top != this)
        top->installEventFilter(this);
}

bool RDCWindow::event(QEvent* event) {
    switch (event->type()) {
        case QEvent::Hide:
        case QEvent::ParentAboutToChange:
        case QEvent::WindowDeactivate:
            // Before the window system's grab moves with the window, or keys go to another window.
            if (inputActive_)
                Deactivate();
            break;
        case QEvent::ParentChange:
            WatchTopLevel();
            break;
        case QEvent::Show:
            // A parent may have moved to another top-level window. Shown again (its page rebuilt,
            // say), the window may now lie under a pointer that did not move, or not any more:
            // once the layouts have placed it, its input follows the pointer.
            WatchTopLevel();
            QTimer::singleShot(0, this, &RDCWindow::FollowPointer);
            break;
        case QEvent::WindowActivate:
            // Active again (a click, the window manager) under a pointer that rested on it since
            // the deactivation let go: Qt tells no enter, so the input follows the pointer. Not
            // when the activation only came from a keyboard grab's focus events while another
            // window has the focus: taking the keyboard then would take it from that window.
            if (InputFocusWithin(window()->effectiveWinId()))
                FollowPointer();
            break;
        default:
            break;
    }
    return QMainWindow::event(event);
}

bool RDCWindow::eventFilter(QObject* watched, QEvent* event) {
    // The pointer left the top-level window: whatever Qt told the widgets inside, this one is not
    // under it.
    if (watched == watchedTopLevel_ && event->type() == QEvent::Leave && inputActive_)
        Deactivate();
    return QMainWindow::eventFilter(watched, event);
}

void RDCWindow::SyncPressedButtons() {
    if (!frontend_)
        return;
    const Qt::MouseButtons held = QGuiApplication::mouseButtons();
    for (const Qt::MouseButton button : {Qt::LeftButton, Qt::MiddleButton, Qt::RightButton})
        if (frontend_ && (held & button))
            frontend_->SendMousePress(ButtonBits(button));
}

void RDCWindow::ReleaseAll() {
    if (!frontend_)
        return;
    for (const uint16_t bits : {0x1, 0x2, 0x4})
        frontend_->SendMouseRelease(bits);
    for (const uint32_t usage : kModifierUsages)
        frontend_->SendKeyboardEvent(usage, false);
}

void RDCWindow::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    Stop(resizeTimer_);
    resizeTimer_ = startTimer(kResizeDelayMs, Qt::CoarseTimer);
}

void RDCWindow::FitRenderWidget() {
    if (!frontend_)
        return;
    RDCRect monitor;
    frontend_->GetMonitorRect(monitor);
    if (monitor.width <= 0 || monitor.height <= 0)
        return;  // nothing to lay out before the monitor's size is known
    const int mw = monitor.width, mh = monitor.height;
    const double aspect = static_cast<double>(mw) / mh;
    const int vw = scroll_->viewport()->width(), vh = scroll_->viewport()->height();
    const int extent = QApplication::style()->pixelMetric(QStyle::PM_ScrollBarExtent);
    int w = vw, h = vh;
    switch (scaleMode_) {
        case Unscaled:
            w = mw;
            h = mh;
            break;
        case FitWidth:
            w = vw;
            h = static_cast<int>(vw / aspect);
            if (vh < h && !scroll_->verticalScrollBar()->isVisible()) {
                w = vw - extent;
                h = static_cast<int>(w / aspect);
            }
            break;
        case FitHeight:
            h = vh;
            w = static_cast<int>(vh * aspect);
            if (w > vw && !scroll_->horizontalScrollBar()->isVisible()) {
                h = vh - extent;
                w = static_cast<int>(h * aspect);
            }
            break;
        case FitAspect:
            if (vh > vw / aspect) {
                w = vw;
                h = static_cast<int>(vw / aspect);
            } else if (vw > vh * aspect) {
                w = static_cast<int>(vh * aspect);
                h = vh;
            }
            break;
        default:
            break;
    }
    render_->setFixedSize(w, h);
    update();
}

void RDCWindow::closeEvent(QCloseEvent* event) {
    // The keyboard goes with the window, and the sharer learns at once that nothing is held.
    if (inputActive_ || releaseAllTimer_)
        Deactivate(true);
    Stop(resizeTimer_);
    Stop(pressSyncTimer_);
    Stop(releaseAllTimer_);
    Stop(flushTimer_);
    if (!frontend_) {
        event->accept();
        return;
    }
    // The session may let go of the frontend (and the frontend of the session) while it handles
    // the closing: both are taken off the window first.
    const std::shared_ptr<RDCClientBackend> backend = frontend_->Backend;
    const uint32_t monitor = frontend_->GetMonitorId();
    frontend_ = nullptr;
    if (backend)
        backend->OnWindowClosed(monitor);
    event->accept();
}
