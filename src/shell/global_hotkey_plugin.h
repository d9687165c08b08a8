#pragma once

// The global-hotkey layer of the application (the path used when the native host does not install the key):
// system-wide key combinations with a key-down handler. X11GlobalHotkeyPlugin is the real one; tests use a fake.
// register throws when the combination cannot be taken (another client holds it, no X server).

#include <QString>
#include <Qt>
#include <functional>
#include <memory>

struct HotKey {
    Qt::Key key = Qt::Key_unknown;
    Qt::KeyboardModifiers modifiers;
    bool systemWide = true;
    QString identifier;
};

// Right Alt as a key of its own (Qt has no key code for one side of a modifier).
inline constexpr Qt::Key kKeyRightAlt = Qt::Key_AltGr;

class GlobalHotkeyPlugin {
public:
    virtual ~GlobalHotkeyPlugin() = default;
    virtual void registerHotKey(const HotKey& hotKey, std::function<void()> onKeyDown) = 0;
    virtual void unregisterHotKey(const HotKey& hotKey) = 0;
};

// The real plugin of this platform (X11 grabs, or RegisterHotKey on Windows).
std::shared_ptr<GlobalHotkeyPlugin> createPlatformGlobalHotkeyPlugin();
