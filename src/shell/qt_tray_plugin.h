#pragma once

// The tray icon on QSystemTrayIcon (StatusNotifierItem or the XEmbed tray). Without a tray host the icon cannot
// be shown and setIcon throws.

#include "shell/tray_plugin.h"

#include <QObject>
#include <memory>

class QMenu;
class QSystemTrayIcon;

class QtTrayPlugin : public QObject, public TrayPlugin {
public:
    QtTrayPlugin();
    ~QtTrayPlugin() override;

    void setIcon(const QString& assetPath) override;
    void setToolTip(const QString& text) override;
    void setContextMenu(const QList<TrayMenuItem>& items) override;
    void setListener(TrayListener listener) override;
    void removeListener() override;
    void destroy() override;

    QSystemTrayIcon* icon() const { return m_icon.get(); }
    QMenu* menu() const { return m_menu.get(); }

private:
    QSystemTrayIcon& ensureIcon();

    std::unique_ptr<QSystemTrayIcon> m_icon;
    std::unique_ptr<QMenu> m_menu;
    TrayListener m_listener;
};
