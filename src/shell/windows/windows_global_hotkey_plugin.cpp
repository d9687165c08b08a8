#include "common/errors.h"
#include "channel/method_channel.h"
#include "shell/global_hotkey_plugin.h"

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QList>

#include <windows.h>

namespace {

// Global hotkeys on Windows: RegisterHotKey on the GUI thread (no window: WM_HOTKEY arrives as a thread message,
// which Qt's event dispatcher hands to native event filters). A combination that another program registered
// first is refused by the system and reported by registerHotKey.
//
// A bare modifier key (Right Alt) cannot be registered at all; the native host's keyboard hook reads it instead.
class WindowsGlobalHotkeyPlugin : public GlobalHotkeyPlugin, public QAbstractNativeEventFilter {
public:
    ~WindowsGlobalHotkeyPlugin() override {
        if (m_filterInstalled && QCoreApplication::instance())
            QCoreApplication::instance()->removeNativeEventFilter(this);
        for (const Registration& r : m_registrations)
            UnregisterHotKey(nullptr, r.id);
    }

    void registerHotKey(const HotKey& hotKey, std::function<void()> onKeyDown) override {
        if (hotKey.key == kKeyRightAlt)
            throw StateError(QStringLiteral("a bare modifier key cannot be registered as a hotkey"));
        UINT vk = 0;
        if (hotKey.key == Qt::Key_Space)
            vk = VK_SPACE;
        else if (hotKey.key >= Qt::Key_A && hotKey.key <= Qt::Key_Z)
            vk = UINT('A' + (hotKey.key - Qt::Key_A));
        else
            throw StateError(QStringLiteral("unsupported hotkey"));
        UINT mods = MOD_NOREPEAT;
        if (hotKey.modifiers & Qt::ControlModifier)
            mods |= MOD_CONTROL;
        if (hotKey.modifiers & Qt::ShiftModifier)
            mods |= MOD_SHIFT;
        if (hotKey.modifiers & Qt::AltModifier)
            mods |= MOD_ALT;
        if (hotKey.modifiers & Qt::MetaModifier)
            mods |= MOD_WIN;
        const int id = m_nextId++;
        if (!RegisterHotKey(nullptr, id, mods, vk))
            throw PlatformException(QStringLiteral("register_failed"),
                                    QStringLiteral("the key combination is held by another application (error %1)")
                                        .arg(GetLastError()));
        if (!m_filterInstalled) {
            QCoreApplication::instance()->installNativeEventFilter(this);
            m_filterInstalled = true;
        }
        m_registrations.append({hotKey.identifier, id, std::move(onKeyDown)});
    }

    void unregisterHotKey(const HotKey& hotKey) override {
        for (qsizetype i = 0; i < m_registrations.size(); ++i) {
            if (m_registrations[i].identifier == hotKey.identifier) {
                UnregisterHotKey(nullptr, m_registrations.takeAt(i).id);
                return;
            }
        }
    }

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override {
        if (eventType != "windows_generic_MSG")
            return false;
        const MSG* msg = static_cast<const MSG*>(message);
        if (msg->message != WM_HOTKEY || msg->hwnd)
            return false;
        for (const Registration& r : m_registrations) {
            if (r.id == int(msg->wParam)) {
                if (r.onKeyDown)
                    r.onKeyDown();
                return true;
            }
        }
        return false;
    }

private:
    struct Registration {
        QString identifier;
        int id = 0;
        std::function<void()> onKeyDown;
    };
    QList<Registration> m_registrations;
    int m_nextId = 0x4D00; // ids of this process's thread hotkeys
    bool m_filterInstalled = false;
};

} // namespace

std::shared_ptr<GlobalHotkeyPlugin> createPlatformGlobalHotkeyPlugin() {
    return std::make_shared<WindowsGlobalHotkeyPlugin>();
}
