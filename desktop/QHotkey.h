#pragma once

// A system-wide keyboard shortcut of the Qt application. A press of the shortcut anywhere on
// the desktop emits activated(), its release released().

#include <QKeySequence>
#include <QMetaType>
#include <QObject>
#include <QString>

class QHotkeyPrivate;

class QHotkey : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool registered READ isRegistered WRITE setRegistered NOTIFY registeredChanged)

public:
    // The shortcut in X terms: an X key code and an X modifier mask.
    class NativeShortcut {
    public:
        NativeShortcut();                                   // all zero and invalid
        NativeShortcut(quint32 key, quint32 modifier = 0);  // valid

        bool isValid() const { return valid; }
        bool operator==(const NativeShortcut& other) const;
        bool operator!=(const NativeShortcut& other) const { return !(*this == other); }

        quint32 key;
        quint32 modifier;
        bool valid;
    };

    explicit QHotkey(QObject* parent = nullptr);
    // Unregisters the shortcut while the back-end still exists.
    ~QHotkey() override;

    bool isRegistered() const { return registered_; }
    // The key with its modifiers; empty without a key.
    QKeySequence shortcut() const;
    Qt::Key keyCode() const { return keyCode_; }
    Qt::KeyboardModifiers modifiers() const { return modifiers_; }
    NativeShortcut currentNativeShortcut() const { return nativeShortcut_; }

public slots:
    // Registers or unregisters the current shortcut.
    bool setRegistered(bool registered);

    // An empty sequence resets the shortcut; a sequence of several combinations uses the first.
    bool setShortcut(const QKeySequence& shortcut, bool autoRegister = false,
                     const QString& description = QString());
    // Fails (changing nothing) on a registered hotkey unless autoRegister, which unregisters
    // it first and registers the new shortcut.
    bool setShortcut(Qt::Key keyCode, Qt::KeyboardModifiers modifiers, bool autoRegister = false,
                     const QString& description = QString());
    bool resetShortcut();
    // A shortcut given in X terms; keyCode() is then Qt::Key_unknown.
    bool setNativeShortcut(QHotkey::NativeShortcut nativeShortcut, bool autoRegister = false,
                           const QString& description = QString());

signals:
    void activated();
    void released();
    void registeredChanged(bool registered);

private:
    friend class QHotkeyPrivate;

    void clearShortcut();

    Qt::Key keyCode_;
    Qt::KeyboardModifiers modifiers_;
    NativeShortcut nativeShortcut_;
    bool registered_;
    QString description_;
};

// key XOR modifier.
uint qHash(QHotkey::NativeShortcut key);

Q_DECLARE_METATYPE(QHotkey::NativeShortcut)
