#pragma once

// 设置 → 快捷键 in a Wayland session. No application may read global keys there, so dictation is started by a key
// binding of the desktop that runs `<this executable> --toggle`. The section shows that exact command and, per
// desktop (XDG_CURRENT_DESKTOP): on GNOME a button that adds the custom shortcut through its settings schema, on KDE
// where its global shortcuts are set, on sway the line for its config.

#include <QString>
#include <QWidget>
#include <qcoro/qcorotask.h>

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

// How long adding the shortcut may take in all (gsettings waits for dconf, which can hang).
inline constexpr int kGsettingsMs = 5000;

// Adds (or updates) our custom shortcut in GNOME's settings through `gsettings`: the relocatable custom-keybinding
// schema at a path of our own, then that path in the media-keys list. Each run of gsettings is waited for in the
// event loop, all of them within `deadlineMs`. Empty on success, else what failed.
QCoro::Task<QString> addGnomeShortcut(QString executable, int deadlineMs = kGsettingsMs);

} // namespace desktop_shortcut

class DesktopShortcutSection : public QWidget {
    Q_OBJECT
public:
    DesktopShortcutSection(const QString& currentDesktop, const QString& executable, QWidget* parent = nullptr);

    QLabel* command() const { return m_command; }
    QLabel* hint() const { return m_hint; }
    QPushButton* addButton() const { return m_add; } // GNOME only; null elsewhere
    QLabel* status() const { return m_status; }
    // The time adding the shortcut may take (tests shorten it).
    void setDeadlineMs(int ms) { m_deadlineMs = ms; }

Q_SIGNALS:
    // Adding the shortcut came to an end (the status says how).
    void addFinished(bool ok);

private:
    QCoro::Task<> addShortcut();

    QString m_executable;
    int m_deadlineMs = desktop_shortcut::kGsettingsMs;
    QLabel* m_command;
    QLabel* m_hint;
    QPushButton* m_add = nullptr;
    QLabel* m_status;
};
