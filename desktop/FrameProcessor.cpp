/*
 * Captures a monitor's part of the X11 screen into shared memory and hands the frames, along with
 * the areas that changed, to callbacks. X11FrameProcessor::Init opens a connection and sets up the
 * segment; ProcessFrame has the server fill it and passes the pixels to ProcessCapture. That
 * function compares them in tiles with the previous frame, kept in the processor's ImageBuffer,
 * and then stores the new frame there. Init must have returned 0 before ProcessFrame is called.
 * Connections are opened and closed under one process-wide mutex, and X errors on them are noted
 * in a shared map that TakeError reads.
 */
#include "desktop/FrameProcessor.h"

#include "common/Core/Logging.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

namespace TQ {
namespace Screen_Capture {

namespace {

constexpr int kTile = 256;

// X errors on the processors' own connections (a read outside the screen after a layout change)
// are not fatal; every other connection keeps the handler that was installed before.
std::mutex errorMutex;
// Guarded by errorMutex, like the two variables below.
std::map<Display*, bool> ownDisplays;  // true once an error arrived
XErrorHandler previousHandler = nullptr;
bool handlerInstalled = false;

// For a processor's connection the error is just recorded. For others the earlier handler runs
// after the lock is released, because it may take long or not return at all: Xlib's default
// handler ends the process.
int OnXError(Display* display, XErrorEvent* event) {
    XErrorHandler previous;
    {
        std::lock_guard<std::mutex> lock(errorMutex);
        auto own = ownDisplays.find(display);
        if (own != ownDisplays.end()) {
            own->second = true;
            return 0;
        }
        previous = previousHandler;
    }
    return previous ? previous(display, event) : 0;
}

void AddOwnDisplay(Display* display) {
    std::lock_guard<std::mutex> lock(errorMutex);
    // Xlib has one error handler per process. Installing it a second time would store OnXError as
    // its own predecessor, and an error on a foreign connection would then recurse without end.
    if (!handlerInstalled) {
        previousHandler = XSetErrorHandler(OnXError);
        handlerInstalled = true;
    }
    ownDisplays[display] = false;
}

// Whether an error arrived on the connection since the last call.
bool TakeError(Display* display) {
    // X errors arrive asynchronously, so the caller needs a round trip to the server, such as
    // XSync, before the answer covers its latest request.
    std::lock_guard<std::mutex> lock(errorMutex);
    auto own = ownDisplays.find(display);
    if (own == ownDisplays.end())
        return false;
    const bool errored = own->second;
    own->second = false;
    return errored;
}

void RemoveOwnDisplay(Display* display) {
    std::lock_guard<std::mutex> lock(errorMutex);
    ownDisplays.erase(display);
}

bool SameRecord(const Monitor& a, const Monitor& b) {
    return a.Height == b.Height && a.Id == b.Id && a.Index == b.Index && a.OffsetX == b.OffsetX &&
           a.OffsetY == b.OffsetY && a.Width == b.Width && a.Scaling == b.Scaling && a.Rotation == b.Rotation;
}

}  // namespace

void PrepareXlibThreads() {
    static std::once_flag once;
    std::call_once(once, [] { XInitThreads(); });
}

// Recursive, so that a thread already holding it can call a function that locks it again.
std::recursive_mutex& XlibConnectionMutex() {
    static std::recursive_mutex mutex;
    return mutex;
}

std::vector<Monitor> CaptureMonitors() {
    std::lock_guard<std::recursive_mutex> lock(XlibConnectionMutex());
    return GetMonitors(true);
}

// Compares position by position: the same monitors in a different order count as a different
// layout.
bool SameLayout(const std::vector<Monitor>& a, const std::vector<Monitor>& b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (!SameRecord(a[i], b[i]))
            return false;
    return true;
}

// Both images must have the same size, as the old one is read with the new one's width and height.
// The result has whole tiles joined into larger rectangles, so it can include pixels that didn't
// change.
std::vector<ImageBounds> ComputeDirtyRects(const Image& oldImage, const Image& newImage) {
    const int width = Width(newImage);
    const int height = Height(newImage);
    // A width of 1920 gives 8 columns, the last with 128 pixels. A width of 2560 divides evenly
    // and gives 11, the last with no pixels, which the check below skips.
    const int columns = width / kTile + 1;
    const int rows = height / kTile + 1;
    std::vector<char> changed(static_cast<size_t>(columns) * rows, 0);

    const unsigned char* oldRow = FirstRow(oldImage);
    const unsigned char* newRow = FirstRow(newImage);
    for (int y = 0; y < height; ++y) {
        char* tiles = &changed[static_cast<size_t>(y / kTile) * columns];
        for (int c = 0; c < columns; ++c) {
            // One difference is enough, so the remaining rows of a changed tile are not compared.
            if (tiles[c])
                continue;
            const int pixels = std::min(kTile, width - c * kTile);
            if (pixels <= 0)
                continue;
            const size_t at = static_cast<size_t>(c) * kTile * 4;
            if (memcmp(oldRow + at, newRow + at, static_cast<size_t>(pixels) * 4) != 0)
                tiles[c] = 1;
        }
        oldRow = NextRow(oldImage, oldRow);
        newRow = NextRow(newImage, newRow);
    }

    std::vector<ImageBounds> tiles;
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < columns; ++c)
            if (changed[static_cast<size_t>(r) * columns + c])
                tiles.push_back({c * kTile, r * kTile, c * kTile + kTile, r * kTile + kTile});

    std::vector<ImageBounds> result;
    if (tiles.size() < 3) {
        result = std::move(tiles);
    } else {
        // First joins neighbours within a row of tiles. The bottom edges must match as well, so
        // that a tile never joins one from another row.
        std::vector<ImageBounds> merged;
        merged.push_back(tiles[0]);
        for (size_t i = 1; i < tiles.size(); ++i) {
            ImageBounds& last = merged.back();
            if (last.right == tiles[i].left && last.bottom == tiles[i].bottom)
                last.right = tiles[i].right;
            else
                merged.push_back(tiles[i]);
        }
        if (merged.size() < 3) {
            result = std::move(merged);
        } else {
            // Then joins runs of equal width that lie directly below each other. Three rows with
            // the run 0 to 512 become one rectangle from 0 to 768 in height. The rows come from
            // top to bottom, so the upper part is already in result.
            for (const ImageBounds& b : merged) {
                auto found = std::find_if(result.rbegin(), result.rend(), [&](const ImageBounds& r) {
                    return r.bottom == b.top && r.left == b.left && r.right == b.right;
                });
                if (found != result.rend())
                    found->bottom = b.bottom;
                else
                    result.push_back(b);
            }
        }
    }
    // Tiles at the edge reach past the image: on a width of 1920 the last column ends at 2048 and
    // is cut back to 1920.
    for (ImageBounds& b : result) {
        b.right = std::min(b.right, width);
        b.bottom = std::min(b.bottom, height);
    }
    return result;
}

void ProcessCapture(const Thread_Data& data, BaseFrameProcessor& processor, const Monitor& monitor,
                    const unsigned char* pixels, int srcStride) {
    const ImageBounds whole = {0, 0, monitor.Width, monitor.Height};
    const int dstStride = monitor.Width * 4;
    unsigned char* buffer = processor.ImageBuffer.get();
    // If the caller captured straight into the buffer, the previous frame is gone already: there
    // is nothing to compare with and nothing to copy.
    const bool pixelsAreBuffer = pixels == buffer;

    Image wholeImage = CreateImage(whole, srcStride, pixels);
    wholeImage.IsContiguous = srcStride == dstStride;

    if (data.onFrameChanged) {
        if (processor.FirstFrame) {
            data.onFrameChanged(wholeImage, monitor, true);
            processor.FirstFrame = false;
        } else if (!pixelsAreBuffer && buffer) {
            const Image oldImage = CreateImage(whole, dstStride, buffer);
            for (const ImageBounds& r : ComputeDirtyRects(oldImage, wholeImage)) {
                // The part shares the frame's memory and keeps its stride. With a stride of 7680,
                // a rectangle at 256, 256 starts 256 * 4 + 256 * 7680 = 1967104 bytes in.
                Image part = CreateImage(
                    r, srcStride,
                    pixels + static_cast<size_t>(r.left) * 4 + static_cast<size_t>(r.top) * srcStride);
                part.IsContiguous = false;
                data.onFrameChanged(part, monitor, true);
            }
        }
    }
    if (data.onNewFrame)
        data.onNewFrame(wholeImage, monitor, true);

    // The copy comes last, because the comparison above needs the old frame in the buffer.
    if (!buffer || pixelsAreBuffer)
        return;
    if (srcStride == dstStride) {
        memcpy(buffer, pixels, static_cast<size_t>(dstStride) * monitor.Height);
        return;
    }
    // The strides differ, so each row is copied alone and the padding at its end is left out.
    for (int y = 0; y < monitor.Height; ++y)
        memcpy(buffer + static_cast<size_t>(y) * dstStride, pixels + static_cast<size_t>(y) * srcStride,
               dstStride);
}

// Returns 0 on success and 1 on failure. What was set up before a failure stays in the members,
// and the destructor releases it.
int X11FrameProcessor::Init(const std::shared_ptr<Thread_Data>& data, const Monitor& monitor) {
    Data = data;
    monitor_ = monitor;
    std::lock_guard<std::recursive_mutex> lock(XlibConnectionMutex());
    display_ = XOpenDisplay(nullptr);
    if (!display_)
        return 1;
    AddOwnDisplay(display_);
    if (!XShmQueryExtension(display_))
        return 1;
    const int screen = DefaultScreen(display_);
    // Created without pixel memory: the segment's size follows from bytes_per_line, which is known
    // only once the image exists.
    image_ = XShmCreateImage(display_, DefaultVisual(display_, screen), DefaultDepth(display_, screen),
                             ZPixmap, nullptr, &segment_, monitor.Width, monitor.Height);
    if (!image_)
        return 1;
    // The comparison and the copy count 4 bytes per pixel.
    if (image_->bits_per_pixel != 32) {
        ORV_LOGGER(log);
        log.Error("X11FrameProcessor: %d bits per pixel is not supported", image_->bits_per_pixel);
        return 1;
    }
    // Readable by this user only: the segment holds the screen.
    segment_.shmid =
        shmget(IPC_PRIVATE, static_cast<size_t>(image_->bytes_per_line) * image_->height, IPC_CREAT | 0600);
    if (segment_.shmid < 0)
        return 1;
    segment_.shmaddr = image_->data = static_cast<char*>(shmat(segment_.shmid, nullptr, 0));
    if (segment_.shmaddr == reinterpret_cast<char*>(-1)) {
        image_->data = nullptr;
        return 1;
    }
    segment_.readOnly = False;
    if (!XShmAttach(display_, &segment_))
        return 1;
    // XShmAttach only queues the request. The round trip brings in a refusal by the server, for
    // instance one on another machine, so that TakeError can report it.
    XSync(display_, False);
    if (TakeError(display_))
        return 1;
    serverAttached_ = true;
    // Both sides are attached: the segment goes away with the last of them.
    shmctl(segment_.shmid, IPC_RMID, nullptr);
    return 0;
}

int X11FrameProcessor::ProcessFrame(const Monitor&) {
    // Reads the area of the monitor given to Init, not of the parameter, since the image was
    // created with that monitor's size.
    if (!XShmGetImage(display_, RootWindow(display_, DefaultScreen(display_)), image_, monitor_.OffsetX,
                      monitor_.OffsetY, AllPlanes) ||
        TakeError(display_))
        return 1;
    ProcessCapture(*Data, *this, monitor_, reinterpret_cast<const unsigned char*>(image_->data),
                   image_->bytes_per_line);
    return 0;
}

X11FrameProcessor::~X11FrameProcessor() {
    std::lock_guard<std::recursive_mutex> lock(XlibConnectionMutex());
    if (serverAttached_) {
        // The server lets go first, and XSync waits until it has, before this side detaches.
        XShmDetach(display_, &segment_);
        XSync(display_, False);
    }
    if (segment_.shmaddr != reinterpret_cast<char*>(-1))
        shmdt(segment_.shmaddr);
    if (segment_.shmid >= 0)
        shmctl(segment_.shmid, IPC_RMID, nullptr);
    if (image_) {
        // XDestroyImage would otherwise free the pixels with free(), but they were in the shared
        // segment and not on the heap.
        image_->data = nullptr;
        XDestroyImage(image_);
    }
    if (display_) {
        // Closing still talks to the server and can bring in late errors, so the connection stays
        // registered until it is closed. Afterwards the pointer serves only as a map key.
        XCloseDisplay(display_);
        RemoveOwnDisplay(display_);
    }
}

}  // namespace Screen_Capture
}  // namespace TQ
