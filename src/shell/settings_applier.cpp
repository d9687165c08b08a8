#include "shell/settings_applier.h"

#include "common/errors.h"
#include "common/log.h"
#include "common/coro.h"
#include "shell/bootstrap.h"
#include "shell/dictate_controller.h"
#include "store/box_store.h"
#include "providers/history_provider.h"
#include "providers/providers.h"
#include "api/local_service.h"
#include "audio/audio_recorder_service.h"
#include "audio/pcm_wav.h"
#include "store/local_store.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QSaveFile>
#include <QSettings>
#include <QSoundEffect>
#include <QStandardPaths>
#include <QTemporaryFile>
#include <QUrl>
#include <vector>
#include <cmath>

namespace desktop_settings {

#ifdef Q_OS_WIN
namespace {
const QString kRunKey = QStringLiteral("HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run");
const QString kRunValue = QStringLiteral("Mirelo");
QString command() {
    return u'"' + QDir::toNativeSeparators(QCoreApplication::applicationFilePath()) + QStringLiteral("\" --hidden");
}
} // namespace

QString autostartLocation() {
    return kRunKey + u'\\' + kRunValue;
}

void applyAutostart(bool on) {
    QSettings run(kRunKey, QSettings::NativeFormat);
    if (on)
        run.setValue(kRunValue, command());
    else
        run.remove(kRunValue);
    run.sync();
    if (run.status() != QSettings::NoError)
        throw StorageError(QStringLiteral("无法写入开机启动项"));
}

bool autostartInstalled() {
    return QSettings(kRunKey, QSettings::NativeFormat).contains(kRunValue);
}
#else
QString autostartEntry(const QString& program) {
    // Exec: the program in double quotes with `"`, `` ` ``, `$` and `\` escaped for the quoting, `%` doubled for the
    // field codes, then every backslash doubled again for the string escapes, which the reader undoes first.
    QString quoted;
    for (const QChar c : program) {
        if (c == u'"' || c == u'`' || c == u'$' || c == u'\\')
            quoted += u'\\';
        quoted += c;
    }
    quoted.replace(u'%', QStringLiteral("%%"));
    quoted.replace(u'\\', QStringLiteral("\\\\"));
    quoted.replace(u'\n', QStringLiteral("\\n")).replace(u'\r', QStringLiteral("\\r")).replace(u'\t', QStringLiteral("\\t"));
    // GIO looks for the first word as written, before undoing "%%": a program whose path holds a `%` is started
    // through env, which is found, and receives the path with the `%` restored.
    const QString exec = (program.contains(u'%') ? QStringLiteral("env ") : QString()) + u'"' + quoted + u'"';
    return QStringLiteral("[Desktop Entry]\nType=Application\nName=芦汐输入法\nComment=开机后在托盘待命\n"
                          "Exec=%1 --hidden\nTerminal=false\nX-GNOME-Autostart-enabled=true\n")
        .arg(exec);
}

QString autostartLocation() {
    QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (config.isEmpty())
        config = QDir::homePath() + QStringLiteral("/.config");
    return config + QStringLiteral("/autostart/mirelo.desktop");
}

void applyAutostart(bool on) {
    const QString path = autostartLocation();
    if (!on) {
        if (QFile::exists(path) && !QFile::remove(path))
            throw StorageError(QStringLiteral("无法删除开机启动项 ") + path);
        return;
    }
    QDir().mkpath(QFileInfo(path).absolutePath());
    const QString entry = autostartEntry(QCoreApplication::applicationFilePath());
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(entry.toUtf8()) < 0 || !file.commit())
        throw StorageError(QStringLiteral("无法写入开机启动项 ") + path + QStringLiteral("：") + file.errorString());
}

bool autostartInstalled() {
    return QFile::exists(autostartLocation());
}
#endif

int applyRetention(LocalStore& store, int days) {
    if (days <= 0)
        return 0;
    const qint64 cutoff = Timestamp::nowLocal().epochMicros() - qint64(days) * 24 * 3600 * 1000000;
    return store.deleteHistoryOlderThan(Timestamp::fromEpochMicros(cutoff, false));
}

} // namespace desktop_settings

namespace desktop_settings {

// The tone goes to a file of its own: a fresh name that nobody can guess or plant a link at, opened exclusively and
// readable by us alone (QTemporaryFile), removed when the object goes.
std::unique_ptr<QTemporaryFile> writeTone(double hz, int ms) {
    constexpr int rate = 22050;
    const int n = rate * ms / 1000;
    std::vector<qint16> pcm(size_t(n), 0);
    for (int i = 0; i < n; ++i) {
        const double edge = std::min(1.0, std::min(i, n - i) / (rate * 0.01)); // 10 ms fade in and out
        const auto v = qint16(std::lround(0.35 * 32767 * edge * std::sin(2 * M_PI * hz * i / rate)));
        pcm[size_t(i)] = v;
    }
    const QByteArray wav = wavFromPcm16(pcm.data(), n, rate);
    auto file = std::make_unique<QTemporaryFile>(
        QDir(QStandardPaths::writableLocation(QStandardPaths::TempLocation)).filePath(QStringLiteral("mirelo-tone-XXXXXX.wav")));
    if (!file->open() || file->write(wav) != wav.size() || !file->flush()) {
        qCWarning(lcMirelo) << "DictationTones: cannot write a tone:" << file->errorString();
        return nullptr;
    }
    file->close(); // the name stays reserved for us until the object goes
    return file;
}

} // namespace desktop_settings

DictationTones::DictationTones(DesktopDictateController& controller, QObject* parent) : QObject(parent) {
    connect(&controller, &DesktopDictateController::stateChanged, this,
            [this](const DesktopDictateState& previous, const DesktopDictateState& next) {
                const bool was = previous.phase == DesktopDictatePhase::listening;
                const bool is = next.phase == DesktopDictatePhase::listening;
                if (was != is)
                    play(is);
            });
}

DictationTones::~DictationTones() = default;

void DictationTones::play(bool start) {
    if (!DesktopPrefs::instance().sound())
        return;
    QSoundEffect*& effect = start ? m_start : m_stop;
    if (!effect) {
        auto& file = start ? m_startFile : m_stopFile;
        file = start ? desktop_settings::writeTone(880, 110) : desktop_settings::writeTone(587, 140);
        effect = new QSoundEffect(this);
        if (file)
            effect->setSource(QUrl::fromLocalFile(file->fileName()));
        effect->setVolume(0.6f);
    }
    // play() only queues the sound: nothing here waits for the audio device.
    effect->play();
    ++m_played;
}

namespace {
// Set while the binding in force is written back into the settings: that write is no request for a new key.
bool g_storingHotkeyInForce = false;

void storeHotkeyInForce(DesktopPrefs& prefs, const HotkeyBinding& inForce) {
    g_storingHotkeyInForce = true;
    try {
        if (prefs.hotkey() != inForce.key || prefs.hotkeyChord() != inForce.chord)
            prefs.setHotkey(inForce.key, inForce.chord);
        if (prefs.trigger() != inForce.trigger)
            prefs.setTrigger(inForce.trigger);
    } catch (...) {
        g_storingHotkeyInForce = false;
        throw;
    }
    g_storingHotkeyInForce = false;
}

QCoro::Task<> rebindHotkey(DesktopPrefs& prefs) {
    DesktopBootstrap& shell = DesktopBootstrap::instance();
    const QString problem = co_await desktop_settings::applyHotkey(shell.hotkey, prefs);
    if (problem.isEmpty())
        shell._publishHotkey(); // the voice bar and the banner name the new key
}
} // namespace

namespace desktop_settings {

QCoro::Task<QString> applyHotkey(DesktopHotkeyService& service, DesktopPrefs& prefs) {
    const HotkeyBinding binding = HotkeyBinding::fromPrefs(prefs);
    const QString problem = co_await service.rebind(binding);
    if (problem.isEmpty()) {
        prefs.reportHotkey(QStringLiteral("已生效：") + binding.label() +
                               (binding.trigger == TriggerMode::hold ? QStringLiteral("（按住说话）")
                                                                     : QStringLiteral("（按一下开始、再按一下结束）")),
                           false);
        co_return QString();
    }
    // The key asked for is not in force: the settings show the one that is, and why.
    storeHotkeyInForce(prefs, service.binding());
    prefs.reportHotkey(problem, true);
    co_return problem;
}

void adoptHotkeyInForce(const DesktopHotkeyService& service, DesktopPrefs& prefs) {
    if (service.startProblem().isEmpty())
        return;
    storeHotkeyInForce(prefs, service.binding());
    prefs.reportHotkey(service.startProblem(), true);
}

} // namespace desktop_settings

DesktopSettingsApplier::DesktopSettingsApplier(ProviderContainer& container, DesktopPrefs& prefs, QObject* parent)
    : QObject(parent), m_container(container), m_prefs(prefs) {
    connect(&prefs, &DesktopPrefs::changed, this, &DesktopSettingsApplier::apply);
    m_container.readShared(audioRecorderProvider)->setInputDeviceSource([p = &m_prefs] { return p->micDevice(); });
    apply(QStringLiteral("history_retention_days"));
}

void DesktopSettingsApplier::apply(const QString& key) {
    try {
        if (key == QLatin1String("autostart")) {
            desktop_settings::applyAutostart(m_prefs.autostart());
        } else if (key == QLatin1String("history_retention_days")) {
            if (desktop_settings::applyRetention(*m_container.readShared(localStoreProvider),
                                                 m_prefs.historyRetentionDays()) > 0)
                m_container.invalidate(historyProvider);
        } else if ((key == QLatin1String("hotkey") || key == QLatin1String("trigger")) && !g_storingHotkeyInForce) {
            fireAndForget(rebindHotkey(m_prefs), QStringLiteral("DesktopSettings hotkey failed: "));
        } else if (key == QLatin1String("service_url")) {
            // Pages opened from now on, and every dictation, use the new address.
            m_container.invalidate(apiClientProvider);
            // Our own service follows the address: started on a new local one, stopped when it moves away.
            if (LocalService& service = m_container.read(localServiceProvider); service.active())
                fireAndForget(service.ensure(), QStringLiteral("LocalService.ensure failed: "));
        }
    } catch (const std::exception& e) {
        debugLogError(QStringLiteral("DesktopSettings apply failed: "), e);
    }
}
