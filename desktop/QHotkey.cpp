/*
 * Lets hotkeys share system-wide key registrations. A QHotkey stores a shortcut in Qt and native
 * form and asks the single QHotkeyPrivate to map, add or remove it. The back-end does this on its
 * own thread, through blocking calls from elsewhere, so its shortcuts hash needs no lock. The
 * first hotkey holding a native shortcut registers it and the last one to leave unregisters it.
 * Key events travel the other way, as queued signals to every holder.
 */
#include "desktop/QHotkey.h"

#include <QCoreApplication>
#include <QDebug>
#include <QMetaObject>
#include <QThread>

#include "desktop/QHotkeyPrivate.h"

Q_LOGGING_CATEGORY(logQHotkey, "QHotkey")

namespace {

// A key combination keeps its key in the low 25 bits, the modifiers above.
constexpr int kKeyBits = 0x01FFFFFF;

void RegisterMetaTypes() {
    qRegisterMetaType<QHotkey*>("QHotkey*");
    qRegisterMetaType<Qt::Key>("Qt::Key");
    qRegisterMetaType<Qt::KeyboardModifiers>("Qt::KeyboardModifiers");
    qRegisterMetaType<QHotkey::NativeShortcut>("QHotkey::NativeShortcut");
}

}  // namespace

// ---- QHotkey::NativeShortcut ----

QHotkey::NativeShortcut::NativeShortcut() : key(0), modifier(0), valid(false) {}

QHotkey::NativeShortcut::NativeShortcut(quint32 key, quint32 modifier)
    : key(key), modifier(modifier), valid(true) {}

// valid counts too: NativeShortcut(0, 0) and NativeShortcut() hold the same numbers but differ.
bool QHotkey::NativeShortcut::operator==(const NativeShortcut& other) const {
    return key == other.key && modifier == other.modifier && valid == other.valid;
}

// Different shortcuts may share a hash: key 38 with modifier 4 gives 34, as does key 34 with
// modifier 0. Equality then tells them apart.
uint qHash(QHotkey::NativeShortcut key) {
    return key.key ^ key.modifier;
}

// ---- QHotkey ----

QHotkey::QHotkey(QObject* parent)
    : QObject(parent), keyCode_(Qt::Key_unknown), modifiers_(Qt::NoModifier), registered_(false) {}

// Takes the pointer out of the back-end's hash, where a later key press would otherwise still find
// it. The instance is null once the global back-end is gone.
QHotkey::~QHotkey() {
    if (registered_) {
        if (QHotkeyPrivate* backEnd = QHotkeyPrivate::instance())
            backEnd->removeShortcut(this);
    }
}

QKeySequence QHotkey::shortcut() const {
    if (keyCode_ == Qt::Key_unknown)
        return QKeySequence();
    return QKeySequence(static_cast<int>(keyCode_) | static_cast<int>(modifiers_));
}

// Touches neither registered_ nor the back-end, so callers unregister first.
void QHotkey::clearShortcut() {
    keyCode_ = Qt::Key_unknown;
    modifiers_ = Qt::NoModifier;
    nativeShortcut_ = NativeShortcut();
}

bool QHotkey::setRegistered(bool registered) {
    // Asking for the current state succeeds without reaching the back-end, even when no shortcut
    // is set.
    if (registered_ == registered)
        return true;
    QHotkeyPrivate* backEnd = QHotkeyPrivate::instance();
    if (!backEnd)
        return false;
    if (registered_)
        return backEnd->removeShortcut(this);
    if (!nativeShortcut_.isValid())
        return false;
    return backEnd->addShortcut(this);
}

bool QHotkey::setShortcut(const QKeySequence& shortcut, bool autoRegister, const QString& description) {
    // This unregisters a registered hotkey even without autoRegister, unlike Qt::Key_unknown in
    // the overload below.
    if (shortcut.isEmpty())
        return resetShortcut();
    if (shortcut.count() > 1)
        qCWarning(logQHotkey,
                  "Keysequences with multiple shortcuts are not allowed! "
                  "Only the first shortcut will be used!");
    // Ctrl+A is 0x04000041: the mask leaves 0x41, the key A, and its complement leaves 0x04000000,
    // the Ctrl modifier.
    const int combination = shortcut[0];
    return setShortcut(Qt::Key(combination & kKeyBits), Qt::KeyboardModifiers(combination & ~kKeyBits),
                       autoRegister, description);
}

bool QHotkey::setShortcut(Qt::Key keyCode, Qt::KeyboardModifiers modifiers, bool autoRegister,
                          const QString& description) {
    QHotkeyPrivate* backEnd = QHotkeyPrivate::instance();
    // The old shortcut must go before the fields change, because the back-end finds the hash entry
    // through nativeShortcut_. Overwriting that first would strand the old entry.
    if (registered_) {
        if (!autoRegister || !backEnd || !backEnd->removeShortcut(this))
            return false;
    }
    if (keyCode == Qt::Key_unknown) {
        clearShortcut();
        return true;
    }

    keyCode_ = keyCode;
    modifiers_ = modifiers;
    nativeShortcut_ = backEnd ? backEnd->nativeShortcut(keyCode, modifiers) : NativeShortcut();
    description_ = description;
    // A valid result also proves that backEnd is not null. If the registration fails, the shortcut
    // stays set and setRegistered(true) can try again.
    if (nativeShortcut_.isValid())
        return autoRegister ? backEnd->addShortcut(this) : true;

    qCWarning(logQHotkey) << "Unable to map shortcut to native keys. Key:" << keyCode
                          << "Modifiers:" << modifiers;
    clearShortcut();
    return false;
}

bool QHotkey::resetShortcut() {
    if (registered_) {
        QHotkeyPrivate* backEnd = QHotkeyPrivate::instance();
        // A failed removal returns before the clear and keeps the stored shortcut.
        if (!backEnd || !backEnd->removeShortcut(this))
            return false;
    }
    clearShortcut();
    return true;
}

bool QHotkey::setNativeShortcut(QHotkey::NativeShortcut nativeShortcut, bool autoRegister, const QString&) {
    QHotkeyPrivate* backEnd = QHotkeyPrivate::instance();
    if (registered_) {
        if (!autoRegister || !backEnd || !backEnd->removeShortcut(this))
            return false;
    }
    if (!nativeShortcut.isValid()) {
        clearShortcut();
        return true;
    }
    // No Qt key is known for a native shortcut, so shortcut() returns an empty sequence for it.
    keyCode_ = Qt::Key_unknown;
    modifiers_ = Qt::NoModifier;
    nativeShortcut_ = nativeShortcut;
    if (!autoRegister)
        return true;
    return backEnd && backEnd->addShortcut(this);
}

// ---- QHotkeyPrivate ----

QHotkeyPrivate::QHotkeyPrivate() {
    RegisterMetaTypes();
    // The filter is installed only here, so the application object must exist before the first use
    // of instance(); otherwise native key events do not arrive through it.
    if (QCoreApplication* app = QCoreApplication::instance())
        app->installNativeEventFilter(this);
}

QHotkeyPrivate::~QHotkeyPrivate() {
    if (!shortcuts.isEmpty())
        qCWarning(logQHotkey, "QHotkeyPrivate destroyed with registered shortcuts!");
    if (QCoreApplication* app = QCoreApplication::instance())
        app->removeNativeEventFilter(this);
}

Q_GLOBAL_STATIC(QHotkeyPrivateX11, hotkeyPrivate)

QHotkeyPrivate* QHotkeyPrivate::instance() {
    QHotkeyPrivate* backEnd = hotkeyPrivate();
    // Made first from a thread other than the application's, the back-end would live where no
    // event loop may run: calls from other threads and its release timers would never run.
    QCoreApplication* app = QCoreApplication::instance();
    // Qt lets an object be pushed to another thread only from the thread it lives in, hence the
    // first thread comparison.
    if (backEnd && app && backEnd->thread() == QThread::currentThread() && backEnd->thread() != app->thread())
        backEnd->moveToThread(app->thread());
    return backEnd;
}

QHotkey::NativeShortcut QHotkeyPrivate::nativeShortcut(Qt::Key keycode, Qt::KeyboardModifiers modifiers) {
    // A blocking queued call to the caller's own thread would deadlock, so that case is called
    // directly. From other threads the caller waits until the back-end's event loop runs the
    // method.
    if (QThread::currentThread() == thread())
        return nativeShortcutInvoked(keycode, modifiers);
    QHotkey::NativeShortcut result;
    if (!QMetaObject::invokeMethod(this, "nativeShortcutInvoked", Qt::BlockingQueuedConnection,
                                   Q_RETURN_ARG(QHotkey::NativeShortcut, result), Q_ARG(Qt::Key, keycode),
                                   Q_ARG(Qt::KeyboardModifiers, modifiers)))
        return QHotkey::NativeShortcut();
    return result;
}

bool QHotkeyPrivate::addShortcut(QHotkey* hotkey) {
    if (hotkey->registered_)
        return false;
    bool ok = false;
    if (QThread::currentThread() == thread())
        ok = addShortcutInvoked(hotkey);
    else if (!QMetaObject::invokeMethod(this, "addShortcutInvoked", Qt::BlockingQueuedConnection,
                                        Q_RETURN_ARG(bool, ok), Q_ARG(QHotkey*, hotkey)))
        ok = false;
    // Emitted on the calling thread, after the back-end has updated its hash and registered_.
    if (ok)
        emit hotkey->registeredChanged(true);
    return ok;
}

// The call blocks, so the destructor of a hotkey can rely on the back-end being done with the
// pointer when this returns.
bool QHotkeyPrivate::removeShortcut(QHotkey* hotkey) {
    if (!hotkey->registered_)
        return false;
    bool ok = false;
    if (QThread::currentThread() == thread())
        ok = removeShortcutInvoked(hotkey);
    else if (!QMetaObject::invokeMethod(this, "removeShortcutInvoked", Qt::BlockingQueuedConnection,
                                        Q_RETURN_ARG(bool, ok), Q_ARG(QHotkey*, hotkey)))
        ok = false;
    if (ok)
        emit hotkey->registeredChanged(false);
    return ok;
}

void QHotkeyPrivate::activateShortcut(QHotkey::NativeShortcut shortcut) {
    // Queued delivery runs the slots later, in each hotkey's own thread, so they may change
    // shortcuts without disturbing this loop. Qt drops the event if the hotkey is destroyed first.
    for (QHotkey* hotkey : shortcuts.values(shortcut))
        QMetaObject::invokeMethod(hotkey, "activated", Qt::QueuedConnection);
}

void QHotkeyPrivate::releaseShortcut(QHotkey::NativeShortcut shortcut) {
    for (QHotkey* hotkey : shortcuts.values(shortcut))
        QMetaObject::invokeMethod(hotkey, "released", Qt::QueuedConnection);
}

bool QHotkeyPrivate::addShortcutInvoked(QHotkey* hotkey) {
    const QHotkey::NativeShortcut shortcut = hotkey->nativeShortcut_;
    // With two hotkeys on one shortcut, the first registers it and the second finds it in the hash
    // and skips that. A failure leaves the hash and registered_ as they were.
    if (!shortcuts.contains(shortcut) && !registerShortcut(shortcut, hotkey->description_)) {
        qCWarning(logQHotkey).noquote()
            << QHotkey::tr("Failed to register %1. Error: %2").arg(hotkey->shortcut().toString(), error);
        return false;
    }
    shortcuts.insert(shortcut, hotkey);
    hotkey->registered_ = true;
    return true;
}

bool QHotkeyPrivate::removeShortcutInvoked(QHotkey* hotkey) {
    const QHotkey::NativeShortcut shortcut = hotkey->nativeShortcut_;
    if (shortcuts.remove(shortcut, hotkey) == 0)
        return false;
    hotkey->registered_ = false;
    // Checked after this hotkey's entry is gone: while another hotkey still holds the shortcut,
    // the native registration stays.
    if (!shortcuts.contains(shortcut) && !unregisterShortcut(shortcut)) {
        qCWarning(logQHotkey).noquote()
            << QHotkey::tr("Failed to unregister %1. Error: %2").arg(hotkey->shortcut().toString(), error);
        return false;
    }
    return true;
}

QHotkey::NativeShortcut QHotkeyPrivate::nativeShortcutInvoked(Qt::Key keycode,
                                                              Qt::KeyboardModifiers modifiers) {
    bool keyOk = false;
    bool modifiersOk = false;
    const quint32 key = nativeKeycode(keycode, keyOk);
    const quint32 modifier = nativeModifiers(modifiers, modifiersOk);
    // Both parts must map; a key without its modifiers would be a different shortcut.
    if (keyOk && modifiersOk)
        return QHotkey::NativeShortcut(key, modifier);
    return QHotkey::NativeShortcut();
}
