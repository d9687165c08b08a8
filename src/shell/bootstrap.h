#pragma once

// The one coordinator of the desktop shell: prepares the hub window before the first frame, starts the tray and
// the hotkey after it, and turns every toggle (hotkey press, tray item, `mirelo --toggle`) into a call on the
// dictation controller, switching the window into the voice-bar overlay and back around it.

#include "shell/hotkey_service.h"
#include "shell/tray_service.h"
#include "shell/window_controller.h"
#include "shell/shell_state.h"

#include <QPointer>
#include <qcoro/qcorotask.h>

class ProviderContainer;

struct DesktopBootstrapTiming {
    int settleAfterToggleMs = 1200;
};

class DesktopBootstrap {
    // First: the window controller publishes into it from its construction on.
    std::shared_ptr<ShellState> m_state = std::make_shared<ShellState>();

public:
    using Timing = DesktopBootstrapTiming;

    static DesktopBootstrap& instance();
    // A bootstrap of its own (tests): null plugins mean the platform's own.
    DesktopBootstrap(std::shared_ptr<WindowLayer> window, std::shared_ptr<TrayPlugin> tray,
                     std::shared_ptr<GlobalHotkeyPlugin> hotkey, Timing timing = {},
                     MethodChannel hotkeyChannel = MethodChannel(kDesktopHotkeyChannel));

    DesktopWindowController window;
    DesktopTrayService tray;
    DesktopHotkeyService hotkey;

    // The shell's state, which the views read; shared with the container that hands it to them.
    ShellState& state() const { return *m_state; }
    std::shared_ptr<ShellState> sharedState() const { return m_state; }

    QCoro::Task<> prepareWindow();
    QCoro::Task<> startShell(ProviderContainer& container);
    QString hotkeyLabel() const;
    QCoro::Task<> onDictateSettled(bool hideAfter);

    QCoro::Task<> _toggleDictate();
    // Publishes the hotkey's label and whether global keys can be read (at start, and after the key is bound anew).
    void _publishHotkey();

    bool windowPrepared() const { return _windowPrepared; }
    bool shellStarted() const { return _shellStarted; }
    void setTiming(Timing timing) { m_timing = timing; }

private:
    Timing m_timing;
    ProviderContainer* _container = nullptr;
    QPointer<QObject> m_containerGuard;
    bool _windowPrepared = false;
    bool _shellStarted = false;
};
