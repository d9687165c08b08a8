/*
 * Builds the tray icon with its fixed menu and routes clicks to the callbacks the caller supplied.
 * start() stores the callbacks and tears down any earlier icon through stop(). It then sets the
 * icon, tooltip, menu and listener on the plugin, which is created as the Qt tray on first use
 * when none was injected. Each callback runs detached through fireAndForget, so a click never
 * waits for it and its failure is only logged.
 */
#include "shell/tray_service.h"

#include "common/coro.h"
#include "common/log.h"
#include "shell/shell_state.h"
#include "shell/qt_tray_plugin.h"
#include "theme/brand.h"

DesktopTrayService::DesktopTrayService(std::shared_ptr<TrayPlugin> plugin) : m_plugin(std::move(plugin)) {}

TrayPlugin& DesktopTrayService::plugin() {
    // A null plugin from the constructor is replaced here on first use, and later calls reuse that
    // one.
    if (!m_plugin)
        m_plugin = std::make_shared<QtTrayPlugin>();
    return *m_plugin;
}

QList<TrayMenuItem> DesktopTrayService::menuItems() {
    // The separator entry has an empty key, so a click on it matches no branch in
    // onTrayMenuItemClick.
    return {
        {QStringLiteral("show_hub"), QStringLiteral("显示主窗口")},
        // The tray is set up before the hotkey, so the item shows the default label, not the settled one.
        {QStringLiteral("dictate"), QStringLiteral("开始口述（") + kDesktopDictateHotkeyLabel + QStringLiteral("）")},
        {QStringLiteral("settings"), QStringLiteral("设置…")},
        {QString(), QString(), true, true},
        {QStringLiteral("quit"), QStringLiteral("退出")},
    };
}

QCoro::Task<> DesktopTrayService::start(Callback onQuit, Callback onShowHub, Callback onDictate) {
    _onQuit = std::move(onQuit);
    _onShowHub = std::move(onShowHub);
    _onDictate = std::move(onDictate);
    co_await stop();
    try {
        TrayPlugin& p = plugin();
        p.setIcon(QStringLiteral("assets/brand/app_icon.png"));
        p.setToolTip(productName());
        p.setContextMenu(menuItems());
        p.setListener(TrayListener{[this](TrayMouseEvent e) { onTrayMouse(e); },
                                   [this](const TrayMenuItem& item) { onTrayMenuItemClick(item); }});
        // This is set only after every plugin call has succeeded; a throw leaves the service
        // uninstalled and the failure logged.
        _installed = true;
    } catch (const std::exception& e) {
        debugLogError(QStringLiteral("DesktopTray start failed: "), e);
    }
}

QCoro::Task<> DesktopTrayService::stop() {
    if (!_installed && !_onShowHub)
        co_return;
    try {
        TrayPlugin& p = plugin();
        p.removeListener();
        p.destroy();
    } catch (const std::exception&) {
    }
    _installed = false;
}

void DesktopTrayService::run(const Callback& cb) {
    if (cb)
        fireAndForget(cb(), QStringLiteral("DesktopTray action failed: "));
}

// Only a left press acts, and it shows the hub; the other three mouse events do nothing here.
void DesktopTrayService::onTrayMouse(TrayMouseEvent event) {
    if (event == TrayMouseEvent::leftDown)
        run(_onShowHub);
}

void DesktopTrayService::onTrayMenuItemClick(const TrayMenuItem& item) {
    if (item.key == QLatin1String("show_hub"))
        run(_onShowHub);
    else if (item.key == QLatin1String("dictate"))
        run(_onDictate);
    else if (item.key == QLatin1String("settings"))
        run(_onSettings);
    else if (item.key == QLatin1String("quit"))
        run(_onQuit);
}
