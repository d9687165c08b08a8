#pragma once

// The system-tray layer: one icon with a tooltip and a context menu. QtTrayPlugin is the real one
// (QSystemTrayIcon); tests use a fake. Operations throw on a platform failure.

#include <QList>
#include <QString>
#include <functional>

struct TrayMenuItem {
    QString key;
    QString label;
    bool separator = false;
    bool disabled = false;
};

enum class TrayMouseEvent { leftDown, leftUp, rightDown, rightUp };

struct TrayListener {
    std::function<void(TrayMouseEvent)> onMouse;
    std::function<void(const TrayMenuItem&)> onMenuItemClick;
};

class TrayPlugin {
public:
    virtual ~TrayPlugin() = default;
    // `assetPath` is relative to the application's resources ("assets/brand/app_icon.png").
    virtual void setIcon(const QString& assetPath) = 0;
    virtual void setToolTip(const QString& text) = 0;
    virtual void setContextMenu(const QList<TrayMenuItem>& items) = 0;
    virtual void setListener(TrayListener listener) = 0;
    virtual void removeListener() = 0;
    virtual void destroy() = 0;
};
