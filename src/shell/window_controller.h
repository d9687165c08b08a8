#pragma once

// The application's one native window in its two shapes: the 980 × 720 hub with title bar and taskbar button,
// and the 360 × 72 voice bar without either, always on top, at the bottom centre of the primary display's work
// area. Closing the hub hides it to the tray; only quitApp ends the process.

#include "shell/window_layer.h"

#include <QPoint>
#include <QSize>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

class ShellState;

struct DesktopWindowTiming {
    int firstShowFallbackMs = 800;
};

class DesktopWindowController {
public:
    static constexpr QSize kHubSize{980, 720};
    static constexpr QSize kVoiceBarSize{360, 72};
    static constexpr int kVoiceBarBottomGap = 48;

    using Timing = DesktopWindowTiming;

    // `shell`, when given, gets the window's flags every time they change.
    explicit DesktopWindowController(std::shared_ptr<WindowLayer> layer = nullptr, Timing timing = {},
                                     ShellState* shell = nullptr);

    // The window layer is set once the window exists (before init).
    void setLayer(std::shared_ptr<WindowLayer> layer) { m_layer = std::move(layer); }
    WindowLayer* layer() const { return m_layer.get(); }
    void setTiming(Timing timing) { m_timing = timing; }

    bool hubVisible = true;
    bool overlayActive = false;

    QCoro::Task<> init();
    QCoro::Task<> enterOverlayMode();
    QCoro::Task<> exitOverlayMode(bool hideAfter);
    QCoro::Task<> hideToTray();
    QCoro::Task<> showHub();
    QCoro::Task<> quitApp();
    QCoro::Task<> onWindowClose();
    QCoro::Task<> _placeVoiceBarBottomCenter();

    const std::optional<QSize>& savedSize() const { return _savedSize; }
    const std::optional<QPoint>& savedPosition() const { return _savedPosition; }

    // Where the voice bar goes on a display: bottom centre of the work area (or of the whole display when the
    // system reports no work area).
    static QPoint voiceBarPosition(const DisplayInfo& display);

private:
    WindowLayer& L();
    QCoro::Task<> showOnce(std::shared_ptr<bool> shown);
    void publish();

    std::shared_ptr<WindowLayer> m_layer;
    Timing m_timing;
    ShellState* m_shell;
    std::optional<QSize> _savedSize;
    std::optional<QPoint> _savedPosition;
};
