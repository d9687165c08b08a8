#include "audio/microphone_permission.h"

#include <QProcess>
#include <QStandardPaths>
#include <QStringList>

namespace {

// Linux desktops have no microphone permission: every program of the user may open any input device. The
// status is therefore always granted; a machine without an input device is the recorder's to report, with a
// message that says so instead of asking for a permission nobody can give.
class DesktopMicrophonePermission : public MicrophonePermissionPlugin {
public:
    QCoro::Task<PermissionStatus> status() override { co_return PermissionStatus::granted; }
    QCoro::Task<PermissionStatus> request() override { co_return PermissionStatus::granted; }

    // The sound settings of the running desktop, else any sound settings program that is installed. Started
    // detached, so this never waits for it.
    QCoro::Task<bool> openAppSettings() override {
        const QString desktop = qEnvironmentVariable("XDG_CURRENT_DESKTOP").toUpper();
        QList<QStringList> candidates;
        if (desktop.contains(QLatin1String("GNOME")) || desktop.contains(QLatin1String("UNITY")))
            candidates.append({QStringLiteral("gnome-control-center"), QStringLiteral("sound")});
        if (desktop.contains(QLatin1String("KDE"))) {
            candidates.append({QStringLiteral("systemsettings"), QStringLiteral("kcm_pulseaudio")});
            candidates.append({QStringLiteral("kcmshell5"), QStringLiteral("kcm_pulseaudio")});
        }
        candidates.append({QStringLiteral("pavucontrol"), QStringLiteral("--tab=4")});
        candidates.append({QStringLiteral("gnome-control-center"), QStringLiteral("sound")});
        for (const QStringList& c : candidates) {
            const QString exe = QStandardPaths::findExecutable(c.first());
            if (exe.isEmpty())
                continue;
            if (QProcess::startDetached(exe, c.mid(1)))
                co_return true;
        }
        co_return false;
    }
};

} // namespace

std::unique_ptr<MicrophonePermissionPlugin> createPlatformMicrophonePermission() {
    return std::make_unique<DesktopMicrophonePermission>();
}
