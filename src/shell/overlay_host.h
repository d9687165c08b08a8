#pragma once

// Sits above every page of the hub window. In overlay mode it replaces the page with the bare voice bar, so the
// 360 × 72 window shows only the bar; and shortly after a dictation ends it asks the shell to leave overlay
// mode, whatever way the dictation ended.

#include "shell/dictate_controller.h"

#include <QWidget>

class ProviderContainer;
class ShellState;
class VoiceBar;

class DesktopOverlayHost : public QWidget {
    Q_OBJECT
public:
    struct Timing {
        int settleAfterEndMs = 900;
    };

    DesktopOverlayHost(ProviderContainer& container, QWidget* child, QWidget* parent = nullptr);

    QWidget* child() const { return m_child; }
    VoiceBar* voiceBar() const { return m_bar; }
    QWidget* overlaySurface() const { return m_surface; }
    bool showingOverlay() const { return m_showingOverlay; }
    void setTiming(Timing timing) { m_timing = timing; }

    void rebuild();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void updateWindowShape();
    void onStateChanged(const DesktopDictateState& previous, const DesktopDictateState& next);

    Timing m_timing;
    ShellState& m_shell;
    QWidget* m_child;
    QWidget* m_surface;
    VoiceBar* m_bar;
    bool m_showingOverlay = false;
};
