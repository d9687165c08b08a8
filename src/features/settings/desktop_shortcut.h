#pragma once

// 设置 → 快捷键 in a Wayland session. No application may read global keys there, so dictation is started by a key
// binding of the desktop that runs `<this executable> --toggle`. The section shows that exact command and, per
// desktop (XDG_CURRENT_DESKTOP): on GNOME a button that adds the custom shortcut through its settings schema, on KDE
// where its global shortcuts are set, on sway the line for its config.

#include <QString>
#include <QWidget>

class QLabel;
class QPushButton;

namespace desktop_shortcut {

enum class Desktop { gnome, kde, sway, other };

// From XDG_CURRENT_DESKTOP, a colon-separated list ("ubuntu:GNOME", "KDE", "sway").
Desktop desktopOf(const QString& currentDesktop);

// The command the binding runs: the executable's path (quoted for a shell when it needs to be) and --toggle.
QString toggleCommand(const QString& executable);
// sway's config line for the binding.
QString swayLine(const QString& executable);

// The key the GNOME shortcut is added with (GNOME's own notation), and its label.
inline constexpr const char kGnomeBinding[] = "<Control><Super>space";

// Adds (or updates) our custom shortcut in GNOME's settings through `gsettings`: the relocatable custom-keybinding
// schema at a path of our own, then that path in the media-keys list. Empty on success, else what failed.
QString addGnomeShortcut(const QString& executable);

} // namespace desktop_shortcut

class DesktopShortcutSection : public QWidget {
    Q_OBJECT
public:
    DesktopShortcutSection(const QString& currentDesktop, const QString& executable, QWidget* parent = nullptr);

    QLabel* command() const { return m_command; }
    QLabel* hint() const { return m_hint; }
    QPushButton* addButton() const { return m_add; } // GNOME only; null elsewhere
    QLabel* status() const { return m_status; }

private:
    QString m_executable;
    QLabel* m_command;
    QLabel* m_hint;
    QPushButton* m_add = nullptr;
    QLabel* m_status;
};
