#pragma once

#include <QImage>
#include <QMainWindow>
#include <QOpenGLFunctions>
#include <QOpenGLWidget>
#include <QPoint>
#include <QPointer>
#include <QRegion>

#include <atomic>
#include <climits>
#include <cstdint>
#include <utility>
#include <vector>

class QOpenGLTextureBlitter;
class QScrollArea;
class RDCClientFrontend;

// Shows the picture of one remote monitor, scaled to its size, on the GUI thread. The picture
// lives in a backing image that rectangles are drawn into as they arrive, and in a texture of
// the same size: a paint uploads only the parts drawn since the last one and draws the texture
// as one quad.
class RDCRenderWidget : public QOpenGLWidget, protected QOpenGLFunctions {
    Q_OBJECT

public:
    // Largest picture side: a monitor announced larger gets no picture (its rectangles are
    // dropped) rather than gigabytes of memory.
    static constexpr int kMaxImageSide = 16384;

    explicit RDCRenderWidget(QWidget* parent = nullptr);
    ~RDCRenderWidget() override;

    // Makes a new (uninitialised) backing image unless it already has that size; a size with a
    // side beyond kMaxImageSide, or not positive, leaves no picture.
    void SetImageSize(int width, int height);
    // Copies the picture into the backing image at point and schedules a repaint of what it
    // changed: only the 256x256 tiles whose pixels differ from those already drawn there are
    // copied, uploaded and painted (a video decoder hands over the whole picture every frame).
    // A picture that does not fit (or comes before the backing image) is dropped. A non-zero
    // arrival stamp (rdc/FrameTiming.h) is reported once a picture that changed something has
    // been painted and shown. A picture named (non-zero name) as the one drawn last at the same
    // place, with nothing drawn over it or greyed since, is known to be there already.
    void DrawImage(const QImage& picture, QPoint point, int64_t arrival = 0, uint64_t name = 0);
    // Turns the backing image into a dimmed grey picture with lighter row pairs every four rows,
    // the look of a stopped picture; on screen at the latest 100 ms later.
    void MakeGrey();
    const QImage& Image() const { return image_; }
    // Pixels uploaded to the texture, and widget pixels painted, since the widget was made (for
    // measurements and tests).
    uint64_t UploadedPixels() const { return uploaded_; }
    uint64_t PaintedPixels() const { return paintedPixels_; }

protected:
    void timerEvent(QTimerEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void initializeGL() override;
    void resizeGL(int width, int height) override;
    void paintGL() override;

private:
    // The part of the widget that shows the given part of the picture.
    QRect WidgetArea(const QRect& picture) const;
    void Upload();
    // Lets go of the texture and the blitter while the widget's context is current.
    void ReleaseGL();

    QImage image_;
    QRegion known_;            // parts of the backing image that hold drawn pixels
    QRegion damage_;           // parts of the picture not yet in the texture
    QRegion dirty_;            // parts of the widget to draw at the next paint
    bool redrawAll_ = true;    // the widget's framebuffer holds nothing worth keeping
    unsigned texture_ = 0;     // in the widget's context
    QSize textureSize_;
    QOpenGLTextureBlitter* blitter_ = nullptr;
    // The clean-up at the end of the widget's context. Ended by the destructor: the base class
    // destroys the context after this part of the widget is gone.
    QMetaObject::Connection contextEnd_;
    int filter_ = 0;  // the texture's filter now, 0 before the first paint
    uint64_t uploaded_ = 0;
    uint64_t paintedPixels_ = 0;
    int repaintTimer_ = 0;
    std::vector<int64_t> drawn_;    // arrival stamps drawn since the last paint
    std::vector<int64_t> painted_;  // arrival stamps of the last paint, until it is shown
    int64_t lastArrival_ = 0;       // newest stamp drawn
    uint64_t shownPicture_ = 0;     // name of the picture the backing image holds at shownArea_; 0: none
    QRect shownArea_;
};

// The window of one remote monitor. It forwards pointer, wheel and keyboard input to its
// frontend while the pointer is over it, batching pointer events for 30 ms, and sizes the
// render widget by its scale mode. It holds the keyboard only while the pointer is over it: it
// lets go when the pointer leaves it or its top-level window, when it is hidden, re-parented,
// closed or deleted, and when its window loses activation; it takes the keyboard back when its
// window is activated again under the pointer.
class RDCWindow : public QMainWindow {
    Q_OBJECT

public:
    enum ScaleMode { Unscaled = 0, FitWidth = 1, FitHeight = 2, FitAspect = 3 };

    static constexpr int kResizeDelayMs = 100;
    static constexpr int kPressSyncDelayMs = 100;
    static constexpr int kReleaseAllDelayMs = 100;
    static constexpr int kFlushDelayMs = 30;
    // Marker bit of a double click in a button mask.
    static constexpr uint16_t kDoubleClick = 0x8000;

    RDCWindow(int width, int height, QWidget* parent, RDCClientFrontend* frontend);
    // Emits Deleting first, while the window is still whole.
    ~RDCWindow() override;

    // Stores the mode and lays the picture out again on the next pass of the event loop.
    void SetScaleMode(int mode);
    int ScaleMode() const { return scaleMode_; }
    // Greys the picture when a failure follows a live picture; 0 marks the picture live.
    void SetCaptureFailed(uint32_t value);
    // Last value given to SetCaptureFailed: 0 while pictures arrive.
    uint32_t CaptureFailure() const { return captureFailure_.load(); }
    // Whether a picture has been drawn since the last failure.
    bool IsReceiving() const { return receiving_.load(); }
    void SetReceiving(bool receiving) { receiving_.store(receiving); }
    bool IsInputActive() const { return inputActive_; }
    // Makes the input state follow where the pointer is now: active while the pointer is over
    // the visible window, inside its top-level window, and inactive otherwise, as an enter or a
    // leave would. Runs after each show, once the layouts have placed the window, and after each
    // activation of its window: a window moved, shown or activated while the pointer stood still
    // gets no enter or leave from Qt.
    void FollowPointer();

    RDCRenderWidget* RenderWidget() const { return render_; }
    // Top-left corner of the render widget in the window's coordinates (inside the scroll
    // area's frame).
    QPoint RenderOrigin() const;
    QScrollArea* ScrollArea() const { return scroll_; }
    // Remembered position of the remote pointer.
    QPoint PointerPosition() const { return pointer_; }
    void SetPointerPosition(QPoint position) { pointer_ = position; }

signals:
    // The window is being deleted (by whoever owns it now, e.g. a parent widget): whoever keeps
    // a pointer to it lets go of it here, before any of its parts goes.
    void Deleting(RDCWindow* window);

protected:
    void timerEvent(QTimerEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void enterEvent(QEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    // Hiding, re-parenting and the loss of activation let go of the input; showing and the
    // activation make it follow the pointer.
    bool event(QEvent* event) override;
    // The top-level window's leave lets go of the input too: its views may have missed theirs.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // Input active: the keyboard grabbed and, 100 ms later, the held buttons told.
    void Activate();
    // Input inactive: the keyboard let go and, 100 ms later, every button and modifier released
    // at the sharer; with now, at once (the window is closing or going).
    void Deactivate(bool now = false);
    // Watches the leave of the window's current top-level window.
    void WatchTopLevel();
    void QueueButton(Qt::MouseButton button, bool press, bool doubleClick);
    void StartFlush();
    void Flush();
    void SyncPressedButtons();
    void ReleaseAll();
    void FitRenderWidget();
    void Stop(int& timer);

    QPoint pointer_{-1, -1};
    bool inputActive_ = false;
    int resizeTimer_ = 0;
    int pressSyncTimer_ = 0;
    int releaseAllTimer_ = 0;
    int flushTimer_ = 0;
    QPoint pending_{INT_MIN, INT_MIN};
    std::vector<std::pair<uint16_t, uint8_t>> queued_;
    QScrollArea* scroll_ = nullptr;
    RDCRenderWidget* render_ = nullptr;
    int scaleMode_ = FitAspect;
    std::atomic<bool> receiving_{false};
    std::atomic<uint32_t> captureFailure_{0};
    RDCClientFrontend* frontend_;
    QPointer<QWidget> watchedTopLevel_;  // the top-level widget whose leave this window watches
};
