#pragma once

// The page "设置" (/settings): 语音识别 (see speech_section.h), 麦克风, 快捷键, 触发方式, 提示音, 开机启动, 历史记录 and 服务地址. Every change is
// stored at once in "desktop_prefs_v1" and applied at once (see desktop/desktop_settings.h).

#include "widgets/titled_page.h"

#include <QPointer>
#include <qcoro/qcorotask.h>

class DesktopPrefs;
class DesktopShortcutSection;
class ProviderContainer;
class QCheckBox;
class QComboBox;
class QKeySequenceEdit;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QTimer;
class SpeechSection;

class SettingsPage : public TitledPage {
    Q_OBJECT
public:
    explicit SettingsPage(ProviderContainer& container, QWidget* parent = nullptr);
    SettingsPage(ProviderContainer& container, DesktopPrefs& prefs, QWidget* parent = nullptr);

    // Re-reads the system's input devices (also done on a timer: the system does not always say).
    void refreshDevices();
    // Checks the address in the field: its /health answer, or why not.
    QCoro::Task<> testConnection();
    // Asks for confirmation, then removes every local record.
    QCoro::Task<> clearLocalHistory();
    // The hotkey's outcome as the hotkey layer reported it (shown under the choice).
    void showHotkeyStatus(const QString& text, bool problem);

    QString serviceStatus() const;
    QString historyStatus() const;
    QString hotkeyStatus() const;
    QComboBox* autoStopBox() const { return m_autoStop; }
    SpeechSection* speech() const { return m_speech; }
    // In a Wayland session only: the desktop key binding that runs `mirelo --toggle`.
    DesktopShortcutSection* desktopShortcut() const { return m_desktopShortcut; }

private:
    void load();
    void loadHotkey();
    void storeHotkey();
    void storeServiceUrl();
    void say(QLabel* label, const QString& text, bool problem);
    void showLocalService();

    ProviderContainer& m_container;
    DesktopPrefs& m_prefs;
    bool m_loading = false;
    SpeechSection* m_speech;
    QComboBox* m_mic;
    QComboBox* m_hotkey;
    QKeySequenceEdit* m_chord;
    QLabel* m_hotkeyStatus;
    DesktopShortcutSection* m_desktopShortcut = nullptr;
    QRadioButton* m_toggle;
    QRadioButton* m_hold;
    QComboBox* m_autoStop;
    QCheckBox* m_sound;
    QCheckBox* m_autostart;
    QComboBox* m_retention;
    QPushButton* m_clear;
    QLabel* m_historyStatus;
    QLineEdit* m_url;
    QPushButton* m_test;
    QLabel* m_serviceStatus;
    QLabel* m_localService;
    QTimer* m_devicePoll;
};
