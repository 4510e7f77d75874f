#include <QByteArray>
#include <QGuiApplication>
#include <QKeySequence>
#include <QTimer>
#include <QX11Info>

#include "desktop/QHotkeyPrivate.h"

// Xlib last: its macros (None, KeyPress, Bool...) clash with Qt's names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

// NumLock and CapsLock change the modifier state of every key event, so each shortcut is
// grabbed with all four combinations of them.
const quint32 specialModifiers[] = {0, Mod2Mask, LockMask, Mod2Mask | LockMask};

// Shift, Control, Mod1 (Alt) and Mod4 (Meta): the modifiers a shortcut is matched on.
constexpr quint32 kShortcutModifierMask = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;  // 77

constexpr uint8_t kRequestGrabKey = 33;
constexpr uint8_t kRequestUngrabKey = 34;

Display* X11Display() {
    return QX11Info::isPlatformX11() ? QX11Info::display() : nullptr;
}

// Captures the errors of key grabs while it exists; other X errors are ignored meanwhile.
class HotkeyErrorHandler {
public:
    HotkeyErrorHandler() { previous_ = XSetErrorHandler(&HotkeyErrorHandler::handleError); }
    ~HotkeyErrorHandler() {
        XSetErrorHandler(previous_);
        hasError = false;
        errorString.clear();
    }
    HotkeyErrorHandler(const HotkeyErrorHandler&) = delete;
    HotkeyErrorHandler& operator=(const HotkeyErrorHandler&) = delete;

    static bool hasError;
    static QString errorString;

private:
    static int handleError(Display* display, XErrorEvent* event) {
        const bool grabError =
            event->request_code == kRequestGrabKey || event->request_code == kRequestUngrabKey;
        const bool counted =
            event->error_code == BadValue || event->error_code == BadWindow || event->error_code == BadAccess;
        if (grabError && counted) {
            char text[256] = {0};
            XGetErrorText(display, event->error_code, text, sizeof(text) - 1);
            hasError = true;
            errorString = QString::fromLatin1(text);
        }
        return 0;
    }

    XErrorHandler previous_;
};

bool HotkeyErrorHandler::hasError = false;
QString HotkeyErrorHandler::errorString;

}  // namespace

QHotkeyPrivateX11::QHotkeyPrivateX11() : prevReleaseEvent(), prevHandledEvent() {}

QHotkeyPrivateX11::~QHotkeyPrivateX11() = default;

quint32 QHotkeyPrivateX11::nativeKeycode(Qt::Key keycode, bool& ok) {
    ok = false;
    QString name;
    switch (keycode) {
        case Qt::Key_MediaLast:
        case Qt::Key_MediaPrevious:
            name = QStringLiteral("XF86AudioPrev");
            break;
        case Qt::Key_MediaNext:
            name = QStringLiteral("XF86AudioNext");
            break;
        case Qt::Key_MediaPause:
        case Qt::Key_MediaPlay:
        case Qt::Key_MediaTogglePlayPause:
            name = QStringLiteral("XF86AudioPlay");
            break;
        case Qt::Key_MediaRecord:
            name = QStringLiteral("XF86AudioRecord");
            break;
        case Qt::Key_MediaStop:
            name = QStringLiteral("XF86AudioStop");
            break;
        default:
            name = QKeySequence(keycode).toString(QKeySequence::NativeText);
            break;
    }

    KeySym symbol = XStringToKeysym(name.toLatin1().constData());
    if (symbol == NoSymbol) {
        if (static_cast<quint32>(keycode) > 0xFFFF)
            return 0;
        symbol = static_cast<KeySym>(keycode);
    }

    Display* display = X11Display();
    if (!display)
        return 0;
    const KeyCode code = XKeysymToKeycode(display, symbol);
    ok = code != 0;
    return code;
}

quint32 QHotkeyPrivateX11::nativeModifiers(Qt::KeyboardModifiers modifiers, bool& ok) {
    quint32 mask = 0;
    if (modifiers & Qt::ShiftModifier)
        mask |= ShiftMask;
    if (modifiers & Qt::ControlModifier)
        mask |= ControlMask;
    if (modifiers & Qt::AltModifier)
        mask |= Mod1Mask;
    if (modifiers & Qt::MetaModifier)
        mask |= Mod4Mask;
    ok = true;
    return mask;
}

bool QHotkeyPrivateX11::registerShortcut(QHotkey::NativeShortcut shortcut, const QString&) {
    Display* display = X11Display();
    if (!display)
        return false;

    QString grabError;
    {
        HotkeyErrorHandler handler;
        for (quint32 special : specialModifiers)
            XGrabKey(display, static_cast<int>(shortcut.key), shortcut.modifier | special,
                     DefaultRootWindow(display), True, GrabModeAsync, GrabModeAsync);
        XSync(display, False);
        if (HotkeyErrorHandler::hasError)
            grabError = HotkeyErrorHandler::errorString;
    }
    if (grabError.isNull())
        return true;
    // Leave no variant grabbed.
    unregisterShortcut(shortcut);
    error = grabError;
    return false;
}

bool QHotkeyPrivateX11::unregisterShortcut(QHotkey::NativeShortcut shortcut) {
    Display* display = X11Display();
    if (!display)
        return false;

    HotkeyErrorHandler handler;
    for (quint32 special : specialModifiers)
        XUngrabKey(display, static_cast<int>(shortcut.key), shortcut.modifier | special,
                   DefaultRootWindow(display));
    XSync(display, False);
    if (HotkeyErrorHandler::hasError) {
        error = HotkeyErrorHandler::errorString;
        return false;
    }
    return true;
}

bool QHotkeyPrivateX11::nativeEventFilter(const QByteArray& eventType, void* message, long*) {
    if (eventType != "xcb_generic_event_t" || !message)
        return false;
    const auto* generic = static_cast<const xcb_generic_event_t*>(message);
    const uint8_t type = generic->response_type & ~0x80;
    if (type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE)
        handleKeyEvent(*static_cast<const xcb_key_press_event_t*>(message));
    return false;
}

void QHotkeyPrivateX11::handleKeyEvent(const xcb_key_press_event_t& event) {
    const uint8_t type = event.response_type & ~0x80;
    const QHotkey::NativeShortcut shortcut(event.detail, event.state & kShortcutModifierMask);
    if (type == XCB_KEY_PRESS) {
        prevHandledEvent = event;
        if (prevReleaseEvent.time == event.time)
            return;  // a key repeat: release and press share their time stamp
        activateShortcut(shortcut);
        return;
    }

    prevHandledEvent = event;
    const xcb_key_press_event_t release = event;
    QTimer::singleShot(50, this, [this, release, shortcut] {
        if (prevHandledEvent.time == release.time &&
            prevHandledEvent.response_type == release.response_type &&
            prevHandledEvent.detail == release.detail)
            releaseShortcut(shortcut);
    });
    prevReleaseEvent = event;
}
