#pragma once

// The process-wide back-end of QHotkey: it maps Qt shortcuts to native ones, registers each
// native shortcut once however many hotkeys share it, and turns native key events into the
// hotkeys' signals.

#include <QAbstractNativeEventFilter>
#include <QLoggingCategory>
#include <QMap>
#include <QMultiHash>
#include <QMutex>
#include <QObject>
#include <QString>

#include <xcb/xcb.h>

// GIO's types, declared here: its headers use "signals" as a name, which Qt reserves.
typedef struct _GObject GObject;
typedef struct _GAsyncResult GAsyncResult;
typedef struct _GVariant GVariant;
typedef struct _GDBusConnection GDBusConnection;
typedef struct _GDBusProxy GDBusProxy;
typedef struct _GCancellable GCancellable;

#include "desktop/QHotkey.h"

Q_DECLARE_LOGGING_CATEGORY(logQHotkey)

class QHotkeyPrivate : public QObject, public QAbstractNativeEventFilter {
    Q_OBJECT

public:
    QHotkeyPrivate();
    ~QHotkeyPrivate() override;

    // The back-end, made on first use on the calling thread; null once destroyed at exit.
    static QHotkeyPrivate* instance();

    // These run on the back-end's thread: directly when called there, else as blocking queued
    // calls.
    QHotkey::NativeShortcut nativeShortcut(Qt::Key keycode, Qt::KeyboardModifiers modifiers);
    bool addShortcut(QHotkey* hotkey);
    bool removeShortcut(QHotkey* hotkey);

protected:
    // Queue the activated or released signal of every hotkey holding the shortcut.
    void activateShortcut(QHotkey::NativeShortcut shortcut);
    void releaseShortcut(QHotkey::NativeShortcut shortcut);

    virtual quint32 nativeKeycode(Qt::Key keycode, bool& ok) = 0;
    virtual quint32 nativeModifiers(Qt::KeyboardModifiers modifiers, bool& ok) = 0;
    virtual bool registerShortcut(QHotkey::NativeShortcut shortcut, const QString& description) = 0;
    virtual bool unregisterShortcut(QHotkey::NativeShortcut shortcut) = 0;

    // The text of the last failure of the back-end.
    QString error;

private:
    Q_INVOKABLE bool addShortcutInvoked(QHotkey* hotkey);
    Q_INVOKABLE bool removeShortcutInvoked(QHotkey* hotkey);
    Q_INVOKABLE QHotkey::NativeShortcut nativeShortcutInvoked(Qt::Key keycode,
                                                              Qt::KeyboardModifiers modifiers);

    QMultiHash<QHotkey::NativeShortcut, QHotkey*> shortcuts;
};

// Key grabs on the X server's root window; in a Wayland session, with Qt on XWayland, shortcuts
// are also bound through the desktop portal's GlobalShortcuts interface.
class QHotkeyPrivateX11 : public QHotkeyPrivate {
    Q_OBJECT

public:
    QHotkeyPrivateX11();
    ~QHotkeyPrivateX11() override;

    // Key presses and releases of the xcb platform (never consumed). A press whose time stamp
    // equals the last release's is a key repeat and ignored; a release counts once no other
    // key event followed it within 50 ms.
    bool nativeEventFilter(const QByteArray& eventType, void* message, long* result) override;

protected:
    quint32 nativeKeycode(Qt::Key keycode, bool& ok) override;
    quint32 nativeModifiers(Qt::KeyboardModifiers modifiers, bool& ok) override;
    bool registerShortcut(QHotkey::NativeShortcut shortcut, const QString& description) override;
    bool unregisterShortcut(QHotkey::NativeShortcut shortcut) override;

private:
    struct PortalShortcut {
        QHotkey::NativeShortcut shortcut;
        QString description;
    };

    void handleKeyEvent(const xcb_key_press_event_t& event);

    // The portal path: the session is asked for when the back-end is made; shortcuts are kept
    // by trigger text and bound once the session is open.
    void createShortcutsSession();
    bool bindShortcuts(QHotkey::NativeShortcut shortcut, const QString& description);
    static void onCreateSessionDone(GObject* source, GAsyncResult* result, void* self);
    static void onBindShortcutsDone(GObject* source, GAsyncResult* result, void* self);
    static void onSessionResponse(GVariant* parameters, void* self);
    static void onBindResponse(GVariant* parameters, void* self);
    static void onShortcutSignal(GDBusProxy* proxy, char* sender, char* signal, GVariant* parameters,
                                 void* self);

    xcb_key_press_event_t prevReleaseEvent;
    xcb_key_press_event_t prevHandledEvent;
    GDBusConnection* connection = nullptr;
    GCancellable* cancellable = nullptr;
    GDBusProxy* globalShortcuts = nullptr;
    char* sessionHandle = nullptr;
    unsigned long signalHandler = 0;
    QMap<QString, PortalShortcut> portalShortcuts;
    QMutex portalMutex;
};
