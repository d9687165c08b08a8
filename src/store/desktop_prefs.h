#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <qcoro/qcorotask.h>

class Box;
class BoxStore;

// The dictation key chosen in the settings.
enum class HotkeyChoice { rightAlt, ctrlWinSpace, chord };
// 按一下开始、再按一下结束 (toggle) or 按住说话、松开结束 (hold).
enum class TriggerMode { toggle, hold };

// Why a chord ("Ctrl+Shift+K", portable key-sequence text) cannot be the dictation key, worded for the 设置 page;
// empty when it can. Refused: anything but one key with modifiers, Shift as the only modifier, and the keys of
// copy, paste, cut, undo and select-all.
QString hotkeyChordProblem(const QString& text);

// Desktop preferences in the box "desktop_prefs_v1": whether the first-run guide was finished, and the settings
// of the page "设置". Each setting is a key of its own next to "onboarding_done"; a missing key is the default,
// and a value this version cannot read is the default too (logged once per read, never a failure), so an old file
// loads as it is and a damaged one still starts.
class DesktopPrefs : public QObject {
    Q_OBJECT
public:
    static DesktopPrefs& instance();
    explicit DesktopPrefs(BoxStore* store);

    QCoro::Task<> init();
    // The box init() opens.
    static QString boxName();
    bool isOpen() const { return m_box != nullptr; }
    // True when no box is open (the guide is then never shown automatically).
    bool onboardingDone() const;
    QCoro::Task<> setOnboardingDone();
    // The open box; StateError "DesktopPrefs 未 init（仅桌面端）" before init.
    Box& _b() const;

    // Settings. Without a box every getter gives the default and every setter throws the StateError of _b().
    QString micDevice() const; // an input device id; empty: 系统默认 (follows the system)
    void setMicDevice(const QString& id);
    HotkeyChoice hotkey() const;
    QString hotkeyChord() const; // the captured chord in portable key-sequence text, with HotkeyChoice::chord
    void setHotkey(HotkeyChoice choice, const QString& chord = QString());
    TriggerMode trigger() const;
    void setTrigger(TriggerMode mode);
    bool sound() const;
    void setSound(bool on);
    bool autostart() const;
    void setAutostart(bool on);
    int historyRetentionDays() const; // 0 keeps everything; else 7, 30 or 90
    void setHistoryRetentionDays(int days);
    // Auto-stop: seconds of silence after speech that end a dictation; 0 (the default): off.
    int autoStopSeconds() const;
    void setAutoStopSeconds(int seconds);
    static const QList<int>& autoStopChoices(); // the values besides 0 the settings offer
    QString serviceUrl() const; // empty: the build's service address
    void setServiceUrl(const QString& url);
    // The user's own mirror for the offline speech model, tried before the catalog's; empty: none.
    QString modelMirror() const;
    void setModelMirror(const QString& url);

    // A service address the settings take: empty, or http(s) with a host and nothing after the path.
    static bool validServiceUrl(const QString& url);

    // What became of the last hotkey change (the hotkey layer applies it); shown on the settings page.
    void reportHotkey(const QString& text, bool problem) { Q_EMIT hotkeyReported(text, problem); }

Q_SIGNALS:
    // A setting was stored; `key` is its box key.
    void changed(const QString& key);
    void hotkeyReported(const QString& text, bool problem);

private:
    QString read(const char* key) const;
    void write(const char* key, const QString& value);
    void rejected(const char* key, const QString& value) const;

    BoxStore* m_store;
    Box* m_box = nullptr;
};
