#pragma once

// The system-wide key that toggles dictation from any application. The native host is asked first for a bare
// Right Alt (with its own fallback to Ctrl+Win+Space) on the hotkey channel; only when it does not confirm are
// Ctrl+Win+Space and Right Alt registered through the global-hotkey layer. Every activation calls the toggle
// callback. `label` tells the user which key is active.

#include "platform/channel/method_channel.h"
#include "platform/desktop/global_hotkey_plugin.h"

#include <QList>
#include <QString>
#include <functional>
#include <memory>
#include <qcoro/qcorotask.h>

inline const QString kDesktopHotkeyChannel = QStringLiteral("com.mirelo.dezoravuri/desktop_hotkey");

inline const QString kHotkeyLabelNative = QStringLiteral("Right Alt");
inline const QString kHotkeyLabelBothPlugin = QStringLiteral("Right Alt / Ctrl+Win+Space");
inline const QString kHotkeyLabelCtrlWinSpace = QStringLiteral("Ctrl+Win+Space");
inline const QString kHotkeyLabelNone = QStringLiteral("未注册（请检查辅助功能权限）");

class DesktopHotkeyService {
public:
    using Toggle = std::function<QCoro::Task<>()>;

    // A null plugin means the platform's own (created on first use).
    explicit DesktopHotkeyService(std::shared_ptr<GlobalHotkeyPlugin> plugin = nullptr,
                                  MethodChannel channel = MethodChannel(kDesktopHotkeyChannel));

    QCoro::Task<> start(Toggle onToggle);
    QCoro::Task<> stop();
    QCoro::Task<bool> _tryNativeBareKey();
    QCoro::Task<> _registerPluginFallbacks();

    QString label;
    const QList<HotKey>& registered() const { return _registered; }

private:
    GlobalHotkeyPlugin& plugin();
    std::function<void()> keyDownHandler();

    std::shared_ptr<GlobalHotkeyPlugin> m_plugin;
    MethodChannel m_channel;
    QList<HotKey> _registered;
    // Shared with the channel handler and the key handlers, which outlive no service but may run after stop.
    std::shared_ptr<Toggle> _onToggle = std::make_shared<Toggle>();
};
