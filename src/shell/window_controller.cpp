/*
 * Moves one native window between the hub, the voice-bar overlay and the tray through a
 * WindowLayer, keeping the hubVisible and overlayActive flags. It publishes those flags into the
 * shell state after each change. init() has to run first: it shows the window once, through the
 * layer's ready callback or a timed fallback. Entering the overlay saves the hub's size and
 * position and leaving restores them; layer failures in those steps are logged, not thrown, while
 * L() throws StateError when no layer was given.
 */
#include "shell/window_controller.h"

#include "common/coro.h"
#include "common/errors.h"
#include "common/log.h"
#include "shell/shell_state.h"
#include "theme/brand.h"

#include <chrono>
#include <qcoro/qcorotimer.h>

DesktopWindowController::DesktopWindowController(std::shared_ptr<WindowLayer> layer, Timing timing, ShellState* shell)
    : m_layer(std::move(layer)), m_timing(timing), m_shell(shell) {}

void DesktopWindowController::publish() {
    if (m_shell)
        m_shell->setWindow(hubVisible, overlayActive);
}

WindowLayer& DesktopWindowController::L() {
    if (!m_layer)
        throw StateError(QStringLiteral("no window"));
    return *m_layer;
}

QCoro::Task<> DesktopWindowController::init() {
    WindowLayer& layer = L();
    co_await layer.ensureInitialized();
    // A close request becomes hideToTray; quitApp clears prevent-close before destroying the
    // window.
    layer.setCloseListener([this] { fireAndForget(onWindowClose(), QStringLiteral("DesktopWindow.onWindowClose: ")); });

    // The ready callback and the fallback below both reach showOnce; its flag is set before anything else, so
    // the window is shown exactly once.
    auto shown = std::make_shared<bool>(false);
    WindowOptions options;
    options.size = kHubSize;
    options.center = true;
    options.backgroundColor = QColor(247, 247, 248);
    options.skipTaskbar = false;
    options.titleBarHidden = false;
    options.title = productName();
    layer.waitUntilReadyToShow(options, [this, shown] { return showOnce(shown); });

    // If the layer never reports ready, the window still appears after firstShowFallbackMs.
    co_await QCoro::sleepFor(std::chrono::milliseconds(m_timing.firstShowFallbackMs));
    co_await showOnce(shown);
}

QCoro::Task<> DesktopWindowController::showOnce(std::shared_ptr<bool> shown) {
    if (*shown)
        co_return;
    *shown = true;
    try {
        WindowLayer& l = L();
        l.setPreventClose(true);
        l.show();
        l.focus();
        hubVisible = true;
    } catch (const std::exception& e) {
        debugLogError(QStringLiteral("DesktopWindow.showOnce: "), e);
    }
    publish();
}

QCoro::Task<> DesktopWindowController::enterOverlayMode() {
    try {
        WindowLayer& l = L();
        // A repeated enter keeps the geometry saved by the first one, so the hub's size is not
        // overwritten by the bar's.
        if (!overlayActive) {
            _savedSize = l.size();
            _savedPosition = l.position();
        }
        overlayActive = true;
        l.setTitleBarHidden(true);
        l.setSkipTaskbar(true);
        l.setAlwaysOnTop(true);
        // The bar must never take the keyboard focus: the target is captured after it appears.
        l.setFocusable(false);
        l.setSize(kVoiceBarSize);
        co_await _placeVoiceBarBottomCenter();
        l.show();
    } catch (const std::exception& e) {
        debugLogError(QStringLiteral("DesktopWindow.enterOverlayMode: "), e);
    }
    publish();
}

QPoint DesktopWindowController::voiceBarPosition(const DisplayInfo& display) {
    // The bar is centred horizontally in the display's visible area, kVoiceBarBottomGap above its
    // bottom; without visible-area data the full size and origin 0,0 are used.
    const QSize area = display.visibleSize.value_or(display.size);
    const QPoint origin = display.visiblePosition.value_or(QPoint(0, 0));
    return {origin.x() + (area.width() - kVoiceBarSize.width()) / 2,
            origin.y() + area.height() - kVoiceBarSize.height() - kVoiceBarBottomGap};
}

QCoro::Task<> DesktopWindowController::_placeVoiceBarBottomCenter() {
    try {
        // If the display cannot be read or the move fails, the window is centred instead, and a
        // failing centre is ignored.
        L().setPosition(voiceBarPosition(L().primaryDisplay()));
    } catch (const std::exception&) {
        try {
            L().center();
        } catch (const std::exception&) {
        }
    }
    co_return;
}

QCoro::Task<> DesktopWindowController::exitOverlayMode(bool hideAfter) {
    try {
        WindowLayer& l = L();
        l.setAlwaysOnTop(false);
        l.setSkipTaskbar(false);
        l.setTitleBarHidden(false);
        l.setFocusable(true);
        // Without saved geometry (an exit with no earlier enter) the hub size is used and the
        // window is centred.
        l.setSize(_savedSize.value_or(kHubSize));
        if (_savedPosition)
            l.setPosition(*_savedPosition);
        else
            l.center();
    } catch (const std::exception& e) {
        debugLogError(QStringLiteral("DesktopWindow.exitOverlayMode: "), e);
    }
    overlayActive = false;
    // A requested hide, or a hub that was hidden before the overlay, goes to the tray; otherwise
    // the hub window is shown again.
    if (hideAfter || !hubVisible)
        co_await hideToTray();
    else
        L().show();
    publish();
}

QCoro::Task<> DesktopWindowController::hideToTray() {
    hubVisible = false;
    overlayActive = false;
    L().hide();
    publish();
    co_return;
}

QCoro::Task<> DesktopWindowController::showHub() {
    // Leaving the overlay first restores the saved geometry, which the hub size and centring below
    // then replace.
    if (overlayActive)
        co_await exitOverlayMode(false);
    WindowLayer& l = L();
    l.setSkipTaskbar(false);
    l.setAlwaysOnTop(false);
    l.setSize(kHubSize);
    l.center();
    l.setTitleBarHidden(false);
    l.show();
    l.focus();
    hubVisible = true;
    publish();
}

QCoro::Task<> DesktopWindowController::quitApp() {
    // Prevent-close, set when the window was first shown, is lifted before the window is
    // destroyed.
    L().setPreventClose(false);
    L().destroy();
    co_return;
}

QCoro::Task<> DesktopWindowController::onWindowClose() {
    co_await hideToTray();
}
