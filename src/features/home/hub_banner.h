#pragma once

// The home page's card about hotkey dictation, with a live voice bar. When the speech service answers with no
// engine (no offline model, no cloud), it says so and leads to 设置 (语音识别) in one click; it asks the service
// again each time it is shown and whenever the application's own service changes, once that is looked after.

#include <QWidget>
#include <qcoro/qcorotask.h>

class LocalService;
class ProviderContainer;
class QLabel;
class QPushButton;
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
    QLabel* engineHint() const { return m_engine; }
    QPushButton* engineButton() const { return m_toSettings; }
    void refresh();
    // Reads /health and shows or hides the line about the missing engine; resolves when done.
    QCoro::Task<> refreshEngine();

protected:
    void showEvent(QShowEvent* event) override;

private:
    ProviderContainer& m_container;
    ShellState& m_shell;
    QLabel* m_engine;
    QPushButton* m_toSettings;
    LocalService& m_local;
    QLabel* m_text;
    QLabel* m_wayland;
    QLabel* m_service;
    VoiceBar* m_bar;
};
