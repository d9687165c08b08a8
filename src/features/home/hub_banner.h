#pragma once

// The home page's card about hotkey dictation, with a live voice bar.

#include <QWidget>

class LocalService;
class ProviderContainer;
class QLabel;
class ShellState;
class VoiceBar;

class DesktopHubBanner : public QWidget {
    Q_OBJECT
public:
    explicit DesktopHubBanner(ProviderContainer& container, QWidget* parent = nullptr);

    QLabel* explanation() const { return m_text; }
    QLabel* waylandHint() const { return m_wayland; }
    // Why our own speech service is not there (hidden when it is, or when the address is not local).
    QLabel* serviceProblem() const { return m_service; }
    VoiceBar* voiceBar() const { return m_bar; }
    void refresh();

private:
    ShellState& m_shell;
    LocalService& m_local;
    QLabel* m_text;
    QLabel* m_wayland;
    QLabel* m_service;
    VoiceBar* m_bar;
};
