/*
 * Wraps a Qt system tray icon. The icon is created on first use by setIcon, setToolTip or
 * setContextMenu. Its left clicks and menu actions go to the current listener. setContextMenu
 * rebuilds the menu from scratch and swaps it in, and destroy hides the icon and schedules both
 * the icon and the menu for later deletion.
 */
#include "shell/qt_tray_plugin.h"

#include "common/errors.h"

#include <QFile>
#include <QMenu>
#include <QSystemTrayIcon>

QtTrayPlugin::QtTrayPlugin() = default;
QtTrayPlugin::~QtTrayPlugin() = default;

QSystemTrayIcon& QtTrayPlugin::ensureIcon() {
    if (!m_icon) {
        m_icon = std::make_unique<QSystemTrayIcon>();
        QObject::connect(m_icon.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
            // Qt reports a left click as Trigger and opens the context menu itself on a right click.
            if (r == QSystemTrayIcon::Trigger && m_listener.onMouse)
                m_listener.onMouse(TrayMouseEvent::leftDown);
        });
    }
    return *m_icon;
}

void QtTrayPlugin::setIcon(const QString& assetPath) {
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        throw StateError(QStringLiteral("no system tray is available"));
    // Asset paths name Qt resources, so "icons/tray.png" is looked up as ":/icons/tray.png".
    const QString resource = QStringLiteral(":/") + assetPath;
    if (!QFile::exists(resource))
        throw StateError(QStringLiteral("missing tray icon ") + assetPath);
    QSystemTrayIcon& icon = ensureIcon();
    icon.setIcon(QIcon(resource));
    icon.show();
}

void QtTrayPlugin::setToolTip(const QString& text) {
    ensureIcon().setToolTip(text);
}

void QtTrayPlugin::setContextMenu(const QList<TrayMenuItem>& items) {
    auto menu = std::make_unique<QMenu>();
    menu->setAccessibleName(QStringLiteral("托盘菜单"));
    for (const TrayMenuItem& item : items) {
        if (item.separator) {
            menu->addSeparator()->setEnabled(!item.disabled);
            continue;
        }
        QAction* action = menu->addAction(item.label);
        action->setObjectName(item.key);
        action->setEnabled(!item.disabled);
        // The item is captured by value, so the click still reports it after the caller's list is
        // gone.
        QObject::connect(action, &QAction::triggered, this, [this, item] {
            if (m_listener.onMenuItemClick)
                m_listener.onMenuItemClick(item);
        });
    }
    // The icon moves to the new menu before the old one is released, so it never points at a freed
    // menu.
    ensureIcon().setContextMenu(menu.get());
    if (m_menu)
        m_menu.release()->deleteLater();
    m_menu = std::move(menu);
}

void QtTrayPlugin::setListener(TrayListener listener) {
    m_listener = std::move(listener);
}

void QtTrayPlugin::removeListener() {
    // Both callbacks check for an empty function, so events after this are dropped.
    m_listener = {};
}

void QtTrayPlugin::destroy() {
    // Deleted later: the quit item destroys the icon from inside its own menu's signal.
    if (m_icon) {
        m_icon->hide();
        // Detached first, because the menu is released and deleted on its own below.
        m_icon->setContextMenu(nullptr);
        m_icon.release()->deleteLater();
    }
    if (m_menu)
        m_menu.release()->deleteLater();
}
