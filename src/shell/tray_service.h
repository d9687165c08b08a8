#pragma once

// The tray icon and its menu: show the hub, start a dictation, quit. It knows nothing of windows or dictation;
// the bootstrap hands it the three callbacks.

#include "shell/tray_plugin.h"

#include <functional>
#include <memory>
#include <qcoro/qcorotask.h>

class DesktopTrayService {
public:
    using Callback = std::function<QCoro::Task<>()>;

    // A null plugin means the platform's own (created on first use).
    explicit DesktopTrayService(std::shared_ptr<TrayPlugin> plugin = nullptr);

    QCoro::Task<> start(Callback onQuit, Callback onShowHub, Callback onDictate);
    // The "设置…" item: shows the hub with the settings page.
    void setOnSettings(Callback onSettings) { _onSettings = std::move(onSettings); }
    QCoro::Task<> stop();
    void onTrayMenuItemClick(const TrayMenuItem& item);
    void onTrayMouse(TrayMouseEvent event);

    bool installed() const { return _installed; }
    static QList<TrayMenuItem> menuItems();

private:
    TrayPlugin& plugin();
    static void run(const Callback& cb);

    std::shared_ptr<TrayPlugin> m_plugin;
    Callback _onShowHub;
    Callback _onDictate;
    Callback _onQuit;
    Callback _onSettings;
    bool _installed = false;
};
