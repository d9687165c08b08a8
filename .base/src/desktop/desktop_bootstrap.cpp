/*
 * Brings up the desktop shell once: prepareWindow initialises the window layer, and startShell
 * records the container, starts the tray and the global hotkey, and copies window and hotkey state
 * into DesktopShellBridge's static fields. The hotkey and the tray's dictate action both run
 * _toggleDictate, which shows the overlay, toggles the dictate controller and leaves the overlay
 * once dictation has ended. Toggles do nothing until startShell has set the container.
 */
#include "desktop/desktop_bootstrap.h"

#include "common/log.h"
#include "desktop/desktop_dictate_controller.h"
#include "desktop/desktop_shell_bridge.h"
#include "providers/provider_container.h"

#include <chrono>
#include <qcoro/qcorotimer.h>

DesktopBootstrap& DesktopBootstrap::instance() {
    // The shared instance is built with null plugin pointers and the default timing and hotkey
    // channel.
    static DesktopBootstrap bootstrap(nullptr, nullptr, nullptr);
    return bootstrap;
}

DesktopBootstrap::DesktopBootstrap(std::shared_ptr<WindowLayer> windowLayer, std::shared_ptr<TrayPlugin> trayPlugin,
                                   std::shared_ptr<GlobalHotkeyPlugin> hotkeyPlugin, Timing timing,
                                   MethodChannel hotkeyChannel)
    : window(std::move(windowLayer)), tray(std::move(trayPlugin)),
      hotkey(std::move(hotkeyPlugin), std::move(hotkeyChannel)), m_timing(timing) {}

QCoro::Task<> DesktopBootstrap::prepareWindow() {
    // The flag is set before the await, so a second call made during init returns at once.
    if (_windowPrepared)
        co_return;
    _windowPrepared = true;
    co_await window.init();
    _syncBridgeWindow();
}

QCoro::Task<> DesktopBootstrap::startShell(ProviderContainer& container) {
    // _shellStarted is set before any await, so an overlapping call returns early.
    if (_shellStarted)
        co_return;
    _container = &container;
    m_containerGuard = &container;
    _shellStarted = true;
    // The bridge is wired before the tray and hotkey start, so it has a label and a settle
    // callback meanwhile. It is wired again at the end to pick up the label the hotkey reports.
    _wireBridge();
    if (!_windowPrepared)
        co_await prepareWindow();

    try {
        // The quit action stops the hotkey, then the tray, then quits. A tray failure is only
        // logged, so the hotkey still starts.
        co_await tray.start(
            [this]() -> QCoro::Task<> {
                co_await hotkey.stop();
                co_await tray.stop();
                co_await window.quitApp();
            },
            [this]() -> QCoro::Task<> { co_await window.showHub(); },
            [this]() -> QCoro::Task<> { co_await _toggleDictate(); });
    } catch (const std::exception& e) {
        debugLogError(QStringLiteral("DesktopBootstrap tray failed: "), e);
    }

    try {
        // A hotkey failure is logged and the shell still finishes starting.
        co_await hotkey.start([this]() -> QCoro::Task<> { co_await _toggleDictate(); });
    } catch (const std::exception& e) {
        debugLogError(QStringLiteral("DesktopBootstrap hotkey failed: "), e);
    }

    _wireBridge();
    debugLog(QStringLiteral("DesktopBootstrap ready · hotkey=") + hotkey.label);
}

QString DesktopBootstrap::hotkeyLabel() const {
    // Until the hotkey has reported a label, the default dictate label is shown.
    return hotkey.label.isEmpty() ? kDesktopDictateHotkeyLabel : hotkey.label;
}

void DesktopBootstrap::_wireBridge() {
    DesktopShellBridge::hotkeyLabel = hotkeyLabel();
    // Global keys are read only from X11 applications; in a Wayland session the user binds `mirelo --toggle`.
    DesktopShellBridge::hotkeyUnavailable =
        hotkey.label == kHotkeyLabelNone ||
        qEnvironmentVariable("XDG_SESSION_TYPE").compare(QLatin1String("wayland"), Qt::CaseInsensitive) == 0;
    DesktopShellBridge::onSettle = [this](bool hideAfter) { return onDictateSettled(hideAfter); };
    _syncBridgeWindow();
}

void DesktopBootstrap::_syncBridgeWindow() {
    DesktopShellBridge::hubVisible = window.hubVisible;
    DesktopShellBridge::overlayActive = window.overlayActive;
    // One notification after both fields, so listeners read a matching pair.
    Q_EMIT DesktopShellBridge::notifier().changed();
}

QCoro::Task<> DesktopBootstrap::onDictateSettled(bool hideAfter) {
    // The overlay is left only when it is active, so a repeated settle does not exit twice.
    if (window.overlayActive)
        co_await window.exitOverlayMode(hideAfter);
    _syncBridgeWindow();
}

QCoro::Task<> DesktopBootstrap::_toggleDictate() {
    // Does nothing before startShell and once m_containerGuard no longer holds the container.
    if (!_container || !m_containerGuard)
        co_return;
    DesktopDictateController& controller = _container->read(desktopDictateControllerProvider);
    QPointer<DesktopDictateController> guard(&controller);
    // Whether the hub was away in the tray when the press came, before the window is touched.
    const bool hideAfter = !window.hubVisible;
    // The overlay is entered only when this press starts dictation; a stopping press keeps the
    // overlay that is already up.
    if (controller.state().phase != DesktopDictatePhase::listening) {
        co_await window.enterOverlayMode();
        _syncBridgeWindow();
    }
    co_await controller.toggle();
    // The controller may be destroyed while toggle is suspended.
    if (!guard)
        co_return;
    const DesktopDictatePhase phase = controller.state().phase;
    // While listening or processing the overlay stays. After another phase it is left after
    // settleAfterToggleMs, and hidden again when the hub was in the tray before the press.
    if (phase == DesktopDictatePhase::listening || phase == DesktopDictatePhase::processing)
        co_return;
    co_await QCoro::sleepFor(std::chrono::milliseconds(m_timing.settleAfterToggleMs));
    co_await window.exitOverlayMode(hideAfter);
    _syncBridgeWindow();
}
