#pragma once

// The system-wide key that toggles dictation from any application. The native host is asked first for a bare
// Right Alt (with its own fallback to Ctrl+Win+Space) on the hotkey channel; only when it does not confirm are
// Ctrl+Win+Space and Right Alt registered through the global-hotkey layer. Every activation calls the toggle
// callback. `label` tells the user which key is active.

#include "store/desktop_prefs.h"
#include "channel/method_channel.h"
#include "shell/global_hotkey_plugin.h"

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

// The key and trigger chosen in the settings; the default (Right Alt, toggle) is what start() asks for without any.
struct HotkeyBinding {
    HotkeyChoice key = HotkeyChoice::rightAlt;
    QString chord;
    TriggerMode trigger = TriggerMode::toggle;
    bool isDefault() const { return key == HotkeyChoice::rightAlt && trigger == TriggerMode::toggle; }
    QString label() const;
    static HotkeyBinding fromPrefs(const DesktopPrefs& prefs);
};

class DesktopHotkeyService {
public:
    using Toggle = std::function<QCoro::Task<>()>;
    using Release = std::function<QCoro::Task<>(bool cancelled)>;

    // A null plugin means the platform's own (created on first use).
    explicit DesktopHotkeyService(std::shared_ptr<GlobalHotkeyPlugin> plugin = nullptr,
                                  MethodChannel channel = MethodChannel(kDesktopHotkeyChannel));

    QCoro::Task<> start(Toggle onToggle);
    // The binding start() installs (default: Right Alt with the host's fallback, toggle).
    void setBinding(HotkeyBinding binding) { m_binding = std::move(binding); }
    const HotkeyBinding& binding() const { return m_binding; }
    // The hold trigger's handlers: the key went down, and up again.
    void setHoldHandlers(Toggle onPress, Release onRelease);
    // Switches to `binding` while running: the host takes the new key before it lets the old one go. Empty when
    // done (label and binding updated); otherwise why not, and the old key stays.
    QCoro::Task<QString> rebind(HotkeyBinding binding);
    QCoro::Task<> stop();
    QCoro::Task<bool> _tryNativeBareKey();
    QCoro::Task<> _registerPluginFallbacks();

    QString label;
    const QList<HotKey>& registered() const { return _registered; }
    // After start(): why the binding asked for is not the one in force (binding() then names the one in force),
    // or empty.
    const QString& startProblem() const { return m_startProblem; }

private:
    GlobalHotkeyPlugin& plugin();
    std::function<void()> keyDownHandler();

    std::shared_ptr<GlobalHotkeyPlugin> m_plugin;
    MethodChannel m_channel;
    QList<HotKey> _registered;
    // Shared with the channel handler and the key handlers, which outlive no service but may run after stop.
    std::shared_ptr<Toggle> _onToggle = std::make_shared<Toggle>();
    std::shared_ptr<Toggle> _onPress = std::make_shared<Toggle>();
    std::shared_ptr<Release> _onRelease = std::make_shared<Release>();
    HotkeyBinding m_binding;
    QString m_startProblem;
};
