#pragma once

// What the settings of the page "设置" do, applied the moment they are stored: start at login, history retention,
// the start/stop tone, the microphone and the service address. The hotkey and its trigger are applied by the
// bootstrap through DesktopHotkeyService.

#include "store/desktop_prefs.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <memory>
#include <qcoro/qcorotask.h>

class LocalStore;
class ProviderContainer;
class DesktopDictateController;
class QSoundEffect;
class QTemporaryFile;
class DesktopHotkeyService;

namespace desktop_settings {

// The per-user start-at-login entry: an XDG autostart file on Linux ($XDG_CONFIG_HOME/autostart, else
// ~/.config/autostart), the Run key value "Mirelo" on Windows. The program starts hidden in the tray (--hidden).
QString autostartLocation();
void applyAutostart(bool on);
#ifndef Q_OS_WIN
// The desktop entry that starts `program` hidden, quoted so that GIO and the other readers start exactly that file.
QString autostartEntry(const QString& program);
#endif
bool autostartInstalled();

// Deletes the local records older than `days` (nothing for 0); how many went.
int applyRetention(LocalStore& store, int days);

// The hotkey of the settings made the one in force: `service` switches to the stored binding. When it cannot, the
// stored binding goes back to the one in force, and the reason is reported (DesktopPrefs::hotkeyReported); empty
// when done, else that reason.
QCoro::Task<QString> applyHotkey(DesktopHotkeyService& service, DesktopPrefs& prefs);
// After the hotkey's start: when the stored binding is not the one in force, stores the one in force and reports
// why. Only a key the host confirmed stays in the settings.
void adoptHotkeyInForce(const DesktopHotkeyService& service, DesktopPrefs& prefs);

// A short sine tone with soft edges as a 16-bit mono WAV in a private temporary file; null when it cannot be written.
std::unique_ptr<QTemporaryFile> writeTone(double hz, int ms);

} // namespace desktop_settings

// Short tones when recording starts and stops, when the setting is on. They play on their own and never hold up
// the recorder.
class DictationTones : public QObject {
    Q_OBJECT
public:
    DictationTones(DesktopDictateController& controller, QObject* parent = nullptr);
    ~DictationTones() override;

    int played() const { return m_played; } // for tests: tones started so far

private:
    void play(bool start);

    std::unique_ptr<QTemporaryFile> m_startFile;
    std::unique_ptr<QTemporaryFile> m_stopFile;
    QSoundEffect* m_start = nullptr;
    QSoundEffect* m_stop = nullptr;
    int m_played = 0;
};

// Keeps the settings applied while the program runs: reacts to every stored change and applies the retention once
// at start.
class DesktopSettingsApplier : public QObject {
    Q_OBJECT
public:
    DesktopSettingsApplier(ProviderContainer& container, DesktopPrefs& prefs, QObject* parent = nullptr);

private:
    void apply(const QString& key);

    ProviderContainer& m_container;
    DesktopPrefs& m_prefs;
};
