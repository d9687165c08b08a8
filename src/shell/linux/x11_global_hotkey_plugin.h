#pragma once

// Global hotkeys on X11: a passive key grab on the root window of the toolkit's own connection, once for each
// combination of the Lock and NumLock states (a grab matches the modifier state exactly), caught by a native
// event filter. A grab that another client already holds fails with an error, reported by registerHotKey.
//
// A bare modifier key (Right Alt) is refused: a grab on it would take every chord made with it (AltGr) away
// from the applications. The native host reads it passively instead.

#include "shell/global_hotkey_plugin.h"

#include <QAbstractNativeEventFilter>
#include <QList>
#include <memory>

class X11GlobalHotkeyPlugin : public GlobalHotkeyPlugin, public QAbstractNativeEventFilter {
public:
    X11GlobalHotkeyPlugin();
    ~X11GlobalHotkeyPlugin() override;

    void registerHotKey(const HotKey& hotKey, std::function<void()> onKeyDown) override;
    void unregisterHotKey(const HotKey& hotKey) override;

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

private:
    struct Grab {
        QString identifier;
        quint8 keycode = 0;
        quint16 modifiers = 0;
        std::function<void()> onKeyDown;
    };
    void ungrab(const Grab& grab);

    QList<Grab> m_grabs;
    bool m_filterInstalled = false;
};
