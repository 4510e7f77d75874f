// GIO first: its headers use "signals" as a name, which Qt's headers make a keyword.
#include <gio/gio.h>

#include "desktop/RemoteDesktopPortal.h"

#include <QByteArray>
#include <QGuiApplication>
#include <QKeySequence>
#include <QMutexLocker>
#include <QTimer>
#include <QX11Info>

#include "common/Core/Logging.h"
#include "desktop/QHotkeyPrivate.h"

// Xlib last: its macros (None, KeyPress, Bool...) clash with Qt's names.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdlib>
#include <cstring>

namespace {

// NumLock and CapsLock change the modifier state of every key event, so each shortcut is
// grabbed with all four combinations of them.
const quint32 specialModifiers[] = {0, Mod2Mask, LockMask, Mod2Mask | LockMask};

// Shift, Control, Mod1 (Alt) and Mod4 (Meta): the modifiers a shortcut is matched on.
constexpr quint32 kShortcutModifierMask = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;  // 77

constexpr uint8_t kRequestGrabKey = 33;
constexpr uint8_t kRequestUngrabKey = 34;

constexpr const char* kPortalBusName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalObjectPath = "/org/freedesktop/portal/desktop";
constexpr const char* kGlobalShortcutsInterface = "org.freedesktop.portal.GlobalShortcuts";

// XDG_SESSION_TYPE begins with "wayland" and WAYLAND_DISPLAY is set.
bool IsWaylandSession() {
    const char* type = std::getenv("XDG_SESSION_TYPE");
    return type && std::strncmp(type, "wayland", 7) == 0 && std::getenv("WAYLAND_DISPLAY");
}

// Null when Qt doesn't run on its X11 platform plugin, as in a native Wayland window system. Each
// caller here checks for it before it touches Xlib.
Display* X11Display() {
    return QX11Info::isPlatformX11() ? QX11Info::display() : nullptr;
}

// Captures the errors of key grabs while it exists; other X errors are ignored meanwhile.
class HotkeyErrorHandler {
public:
    // XSetErrorHandler works for the whole process, so the handler found here is kept and put back
    // at the end.
    HotkeyErrorHandler() { previous_ = XSetErrorHandler(&HotkeyErrorHandler::handleError); }
    // Clears the result too, so the next instance starts with no error. Whoever wants the text
    // must copy it before the object goes out of scope, and two instances must not be nested: the
    // inner one would wipe what the outer one caught.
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
        // An error counts only when both its request and its code fit. BadAccess is the usual one:
        // another client has already grabbed that key with those modifiers.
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

// Blocks for the bus connection and the proxy, but only sends off the session request, so
// sessionHandle isn't there yet when the constructor returns. After a failure X11 grabs still
// work, as bindShortcuts tests these members before it uses them. The events start out zeroed
// because handleKeyEvent compares with prevReleaseEvent before any release has come.
QHotkeyPrivateX11::QHotkeyPrivateX11() : prevReleaseEvent(), prevHandledEvent() {
    GError* error = nullptr;
    connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!connection) {
        ORV_LOGGER(log);
        log.Error("Failed to retrieve D-Bus connection: %s", error ? error->message : "");
        g_clear_error(&error);
        return;
    }
    cancellable = g_cancellable_new();
    globalShortcuts = g_dbus_proxy_new_sync(connection, G_DBUS_PROXY_FLAGS_NONE, nullptr, kPortalBusName,
                                            kPortalObjectPath, kGlobalShortcutsInterface, nullptr, &error);
    if (!globalShortcuts) {
        ORV_LOGGER(log);
        log.Error("Failed to retrieve D-Bus GlobalShortcut proxy: %s", error ? error->message : "");
        g_clear_error(&error);
        return;
    }
    createShortcutsSession();
}

QHotkeyPrivateX11::~QHotkeyPrivateX11() {
    if (sessionHandle) {
        g_dbus_connection_call(connection, kPortalBusName, sessionHandle, "org.freedesktop.portal.Session",
                               "Close", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr,
                               nullptr);
        // Not waiting for the answer, but the call must leave before the process may end.
        g_dbus_connection_flush_sync(connection, nullptr, nullptr);
        g_free(sessionHandle);
        sessionHandle = nullptr;
    }
    if (globalShortcuts) {
        if (signalHandler)
            g_signal_handler_disconnect(globalShortcuts, signalHandler);
        g_object_unref(globalShortcuts);
        globalShortcuts = nullptr;
    }
    if (cancellable) {
        // Calls still under way end with G_IO_ERROR_CANCELLED, which their completion callbacks
        // don't log. Those callbacks leave their data pointer alone, so it doesn't matter to them
        // that this object is gone by then.
        g_cancellable_cancel(cancellable);
        g_object_unref(cancellable);
        cancellable = nullptr;
    }
    if (connection) {
        g_object_unref(connection);
        connection = nullptr;
    }
    QMutexLocker lock(&portalMutex);
    portalShortcuts.clear();
}

// Starts an exchange in two stages: the method call's own reply only tells whether the portal took
// the request, while the decision comes as a Response signal to onSessionResponse.
void QHotkeyPrivateX11::createShortcutsSession() {
    char* requestPath = nullptr;
    char* requestToken = nullptr;
    char* sessionToken = nullptr;
    PortalRequestPath(connection, &requestPath, &requestToken);
    PortalSessionPath(connection, nullptr, &sessionToken);
    // Subscribed before the call is sent, or a quick Response could be missed. That works because
    // the request path is known beforehand from the token, which goes along as handle_token.
    SubscribeRequestResponse(connection, requestPath, cancellable, &QHotkeyPrivateX11::onSessionResponse,
                             this);

    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(requestToken));
    g_variant_builder_add(&options, "{sv}", "session_handle_token", g_variant_new_string(sessionToken));
    g_dbus_proxy_call(globalShortcuts, "CreateSession", g_variant_new("(a{sv})", &options),
                      G_DBUS_CALL_FLAGS_NONE, -1, cancellable, &QHotkeyPrivateX11::onCreateSessionDone, this);
    g_free(requestPath);
    g_free(requestToken);
    g_free(sessionToken);
}

void QHotkeyPrivateX11::onCreateSessionDone(GObject* source, GAsyncResult* result, void*) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_proxy_call_finish(G_DBUS_PROXY(source), result, &error);
    if (reply)
        g_variant_unref(reply);
    if (error && !g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
        ORV_LOGGER(log);
        log.Error("Failed to create global shortcuts session: %s", error->message);
    }
    g_clear_error(&error);
}

void QHotkeyPrivateX11::onBindShortcutsDone(GObject* source, GAsyncResult* result, void*) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_proxy_call_finish(G_DBUS_PROXY(source), result, &error);
    if (reply)
        g_variant_unref(reply);
    if (error && !g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
        ORV_LOGGER(log);
        log.Error("Failed to bind shortcut: %s", error->message);
    }
    g_clear_error(&error);
}

void QHotkeyPrivateX11::onSessionResponse(GVariant* parameters, void* data) {
    auto* self = static_cast<QHotkeyPrivateX11*>(data);
    // Starts as a refusal, so a missing or oddly typed response takes the failure path.
    guint32 code = 1;
    GVariant* results = nullptr;
    if (parameters && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})")))
        g_variant_get(parameters, "(u@a{sv})", &code, &results);
    // g_variant_lookup fails when the type differs, so the handle is tried as a string and then as
    // an object path. Both formats return a copy, which outlives results and must be freed with
    // g_free.
    char* handle = nullptr;
    if (code == 0 && results && !g_variant_lookup(results, "session_handle", "s", &handle))
        g_variant_lookup(results, "session_handle", "o", &handle);
    if (results)
        g_variant_unref(results);
    if (code != 0 || !handle) {
        ORV_LOGGER(log);
        log.Warning("%s", "Global shortcuts session denied or cancelled");
        g_free(handle);
        return;
    }

    g_free(self->sessionHandle);
    self->sessionHandle = handle;
    // Connected once only: a second handler would deliver each key event twice.
    if (!self->signalHandler)
        self->signalHandler = g_signal_connect(self->globalShortcuts, "g-signal",
                                               G_CALLBACK(&QHotkeyPrivateX11::onShortcutSignal), self);
    // bindShortcuts locks portalMutex itself and writes to portalShortcuts, so the loop runs over
    // a copy with the lock released.
    QMap<QString, PortalShortcut> waiting;
    {
        QMutexLocker lock(&self->portalMutex);
        waiting = self->portalShortcuts;
    }
    for (const PortalShortcut& entry : waiting)
        self->bindShortcuts(entry.shortcut, entry.description);
}

void QHotkeyPrivateX11::onBindResponse(GVariant* parameters, void*) {
    guint32 code = 1;
    if (parameters && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})")))
        g_variant_get(parameters, "(ua{sv})", &code, nullptr);
    if (code != 0) {
        ORV_LOGGER(log);
        log.Warning("%s", "Bind shortcut denied or cancelled by user");
    }
}

// Returns false when there is no key name or no session, and registerShortcut then falls back to
// an X11 grab. True means that the request was sent, not that it was granted; the answer comes to
// onBindResponse.
bool QHotkeyPrivateX11::bindShortcuts(QHotkey::NativeShortcut shortcut, const QString& description) {
    Display* display = X11Display();
    if (!display)
        return false;
    const KeySym symbol = XkbKeycodeToKeysym(display, static_cast<KeyCode>(shortcut.key), 0, 0);
    const char* symbolName = symbol != NoSymbol ? XKeysymToString(symbol) : nullptr;
    if (!symbolName || !*symbolName)
        return false;

    // Modifier 5 (Shift 1 + Control 4) on a key whose bare symbol is a gives CTRL+SHIFT+a. The
    // order of the prefixes is fixed, so equal shortcuts yield equal text, which matters because
    // the text is also the map's key.
    QString trigger;
    if (shortcut.modifier & ControlMask)
        trigger += QStringLiteral("CTRL+");
    if (shortcut.modifier & Mod1Mask)
        trigger += QStringLiteral("ALT+");
    if (shortcut.modifier & Mod4Mask)
        trigger += QStringLiteral("META+");
    if (shortcut.modifier & ShiftMask)
        trigger += QStringLiteral("SHIFT+");
    trigger += QString::fromLatin1(symbolName);
    {
        // Stored before the session is tested, so that onSessionResponse finds the shortcut later.
        // The trigger doubles as the id sent to the portal, by which onShortcutSignal looks the
        // entry up; the same trigger again replaces its entry.
        QMutexLocker lock(&portalMutex);
        portalShortcuts[trigger] = PortalShortcut{shortcut, description};
    }
    if (!connection || !globalShortcuts || !sessionHandle)
        return false;  // bound once the session is open

    char* requestPath = nullptr;
    char* requestToken = nullptr;
    PortalRequestPath(connection, &requestPath, &requestToken);
    SubscribeRequestResponse(connection, requestPath, cancellable, &QHotkeyPrivateX11::onBindResponse, this);

    const QByteArray triggerText = trigger.toUtf8();
    const QByteArray descriptionText = description.toUtf8();
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&properties, "{sv}", "description",
                          g_variant_new_string(descriptionText.constData()));
    g_variant_builder_add(&properties, "{sv}", "preferred_trigger",
                          g_variant_new_string(triggerText.constData()));
    GVariantBuilder shortcuts;
    g_variant_builder_init(&shortcuts, G_VARIANT_TYPE("a(sa{sv})"));
    g_variant_builder_add(&shortcuts, "(s@a{sv})", triggerText.constData(),
                          g_variant_builder_end(&properties));
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(requestToken));
    g_dbus_proxy_call(globalShortcuts, "BindShortcuts",
                      g_variant_new("(oa(sa{sv})sa{sv})", sessionHandle, &shortcuts, "", &options),
                      G_DBUS_CALL_FLAGS_NONE, -1, cancellable, &QHotkeyPrivateX11::onBindShortcutsDone, this);
    g_free(requestPath);
    g_free(requestToken);
    return true;
}

// Turns the portal's signal into an X key event, so that both sources go through handleKeyEvent.
// Signals other than Activated and Deactivated are skipped, as is an id that isn't in
// portalShortcuts.
void QHotkeyPrivateX11::onShortcutSignal(GDBusProxy*, char*, char* signal, GVariant* parameters, void* data) {
    auto* self = static_cast<QHotkeyPrivateX11*>(data);
    const bool activated = std::strcmp(signal, "Activated") == 0;
    if (!activated && std::strcmp(signal, "Deactivated") != 0)
        return;
    if (!parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(osta{sv})")))
        return;
    const char* id = nullptr;
    guint64 timestamp = 0;
    // With & the id points into parameters and isn't freed; a null argument skips the session
    // handle and the options.
    g_variant_get(parameters, "(o&st@a{sv})", nullptr, &id, &timestamp, nullptr);

    QHotkey::NativeShortcut shortcut;
    {
        QMutexLocker lock(&self->portalMutex);
        const auto it = self->portalShortcuts.constFind(QString::fromUtf8(id));
        if (it == self->portalShortcuts.constEnd())
            return;
        shortcut = it->shortcut;
    }
    xcb_key_press_event_t event{};
    event.response_type = activated ? XCB_KEY_PRESS : XCB_KEY_RELEASE;
    event.detail = static_cast<xcb_keycode_t>(shortcut.key);
    event.state = static_cast<uint16_t>(shortcut.modifier);
    // X time stamps have 32 bits, so the upper half is cut off: 0x100000005 becomes 5.
    // handleKeyEvent only compares them for equality.
    event.time = static_cast<xcb_timestamp_t>(timestamp & 0xFFFFFFFFu);
    self->handleKeyEvent(event);
}

// Goes from Qt's key to a name, from the name to a keysym and from there to a keycode of the
// current keyboard map. ok stays false on each early return.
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
        // For a name X doesn't know, Qt's value itself serves as the keysym, since the two agree
        // for printable Latin-1 characters: the text of Qt::Key_Comma is ",", which is no keysym
        // name, but its value 0x2C is the comma's keysym. Qt's codes for keys without a character
        // start at 0x01000000 and are turned down here.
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

// Control with Alt gives 4 | 8 = 12. Other Qt modifiers, such as the keypad's, are dropped without
// clearing ok.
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

// In a Wayland session the portal comes first, and the X11 grab follows only when bindShortcuts
// returns false, which includes a portal session that isn't open yet.
bool QHotkeyPrivateX11::registerShortcut(QHotkey::NativeShortcut shortcut, const QString& description) {
    if (IsWaylandSession() && bindShortcuts(shortcut, description))
        return true;
    Display* display = X11Display();
    if (!display)
        return false;

    QString grabError;
    {
        HotkeyErrorHandler handler;
        // Control alone, mask 4, is grabbed as 4, 20, 6 and 22, with NumLock being 16 and CapsLock
        // 2.
        for (quint32 special : specialModifiers)
            XGrabKey(display, static_cast<int>(shortcut.key), shortcut.modifier | special,
                     DefaultRootWindow(display), True, GrabModeAsync, GrabModeAsync);
        // Xlib only queues the grabs. XSync waits until the server has handled them, so their
        // errors arrive while the handler is still installed.
        XSync(display, False);
        if (HotkeyErrorHandler::hasError)
            grabError = HotkeyErrorHandler::errorString;
    }
    // Null, not empty, marks success: a caught error with an empty text still counts.
    if (grabError.isNull())
        return true;
    // Leave no variant grabbed.
    unregisterShortcut(shortcut);
    // Set last because unregisterShortcut may have written its own failure there.
    error = grabError;
    return false;
}

// The server matches an ungrab by its exact modifiers, so this must go through the same
// specialModifiers as registerShortcut.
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
    // The top bit marks an event that a client sent with SendEvent; it is masked off to get the
    // bare type.
    const uint8_t type = generic->response_type & ~0x80;
    if (type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE)
        handleKeyEvent(*static_cast<const xcb_key_press_event_t*>(message));
    return false;
}

// X reports a held key as pairs of release and press with one time stamp. A release is therefore
// put off for 50 ms and dropped if another event has come in. Say press at 1000, release and press
// at 1500, release at 1530: the press at 1500 activates nothing and cancels the release of 1500,
// and only the release of 1530 reaches releaseShortcut.
void QHotkeyPrivateX11::handleKeyEvent(const xcb_key_press_event_t& event) {
    const uint8_t type = event.response_type & ~0x80;
    // With NumLock on, Control arrives as state 20, and 20 & 77 leaves 4, the value the shortcut
    // was registered with.
    const QHotkey::NativeShortcut shortcut(event.detail, event.state & kShortcutModifierMask);
    if (type == XCB_KEY_PRESS) {
        // Recorded before the repeat check: this is what makes the waiting timer see that the key
        // is down again.
        prevHandledEvent = event;
        if (prevReleaseEvent.time == event.time)
            return;  // a key repeat: release and press share their time stamp
        activateShortcut(shortcut);
        return;
    }

    prevHandledEvent = event;
    const xcb_key_press_event_t release = event;
    // With this as context the timer is dropped if the object is destroyed first. The release is
    // captured by value because the event's reference ends with the call.
    QTimer::singleShot(50, this, [this, release, shortcut] {
        if (prevHandledEvent.time == release.time &&
            prevHandledEvent.response_type == release.response_type &&
            prevHandledEvent.detail == release.detail)
            releaseShortcut(shortcut);
    });
    prevReleaseEvent = event;
}
