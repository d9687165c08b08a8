#pragma once

// What the settings of the page "设置" do, applied the moment they are stored: start at login, history retention,
// the start/stop tone, the microphone and the service address. The hotkey and its trigger are applied by the
// bootstrap through DesktopHotkeyService.

#include "store/desktop_prefs.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <memory>

class LocalStore;
class ProviderContainer;
class DesktopDictateController;
class QSoundEffect;

namespace desktop_settings {

// The per-user start-at-login entry: an XDG autostart file on Linux ($XDG_CONFIG_HOME/autostart, else
// ~/.config/autostart), the Run key value "Mirelo" on Windows. The program starts hidden in the tray (--hidden).
QString autostartLocation();
void applyAutostart(bool on);
bool autostartInstalled();

// Deletes the local records older than `days` (nothing for 0); how many went.
int applyRetention(LocalStore& store, int days);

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
