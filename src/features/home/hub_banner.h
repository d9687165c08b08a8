#pragma once

// The home page's card about hotkey dictation, with a live voice bar.

#include <QWidget>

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
    VoiceBar* voiceBar() const { return m_bar; }
    void refresh();

private:
    ShellState& m_shell;
    QLabel* m_text;
    QLabel* m_wayland;
    VoiceBar* m_bar;
};
