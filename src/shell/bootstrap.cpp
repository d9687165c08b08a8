#include "shell/bootstrap.h"

#include "common/desktop_session.h"
#include "common/log.h"
#include "providers/provider_container.h"
#include "providers/providers.h"
#include "shell/dictate_controller.h"
#include "shell/settings_applier.h"

#include <chrono>
#include <qcoro/qcorotimer.h>

DesktopBootstrap& DesktopBootstrap::instance() {
    static DesktopBootstrap bootstrap(nullptr, nullptr, nullptr);
    return bootstrap;
}

DesktopBootstrap::DesktopBootstrap(std::shared_ptr<WindowLayer> windowLayer, std::shared_ptr<TrayPlugin> trayPlugin,
                                   std::shared_ptr<GlobalHotkeyPlugin> hotkeyPlugin, Timing timing,
                                   MethodChannel hotkeyChannel)
    : window(std::move(windowLayer), {}, m_state.get()), tray(std::move(trayPlugin)),
      hotkey(std::move(hotkeyPlugin), std::move(hotkeyChannel)), m_timing(timing) {}

QCoro::Task<> DesktopBootstrap::prepareWindow() {
    if (_windowPrepared)
        co_return;
    _windowPrepared = true;
    co_await window.init();
}

QCoro::Task<> DesktopBootstrap::startShell(ProviderContainer& container) {
    if (_shellStarted)
        co_return;
    _container = &container;
    m_containerGuard = &container;
    _shellStarted = true;
    m_state->setController(&container.read(desktopDictateControllerProvider));
    m_state->setSettleAction([this](bool hideAfter) { return onDictateSettled(hideAfter); });
    container.read(desktopDictateControllerProvider).setAutoStopPress([this]() -> QCoro::Task<> {
        co_await _toggleDictate();
    });
    _publishHotkey();
    if (!_windowPrepared)
        co_await prepareWindow();

    try {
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

    // The key and trigger from the settings. Held: down starts a dictation, up ends it; a chord (AltGr) cancels.
    hotkey.setBinding(HotkeyBinding::fromPrefs(DesktopPrefs::instance()));
    hotkey.setHoldHandlers(
        [this]() -> QCoro::Task<> {
            if (!_container || !m_containerGuard)
                co_return;
            const DesktopDictatePhase phase = _container->read(desktopDictateControllerProvider).state().phase;
            if (phase != DesktopDictatePhase::listening && phase != DesktopDictatePhase::processing)
                co_await _toggleDictate();
        },
        [this](bool cancelled) -> QCoro::Task<> {
            if (!_container || !m_containerGuard)
                co_return;
            DesktopDictateController& controller = _container->read(desktopDictateControllerProvider);
            if (controller.state().phase != DesktopDictatePhase::listening)
                co_return;
            if (cancelled)
                co_await controller.cancel(); // the overlay leaves on its own once the phase has changed
            else
                co_await _toggleDictate();
        });
    try {
        co_await hotkey.start([this]() -> QCoro::Task<> { co_await _toggleDictate(); });
        if (DesktopPrefs::instance().isOpen())
            desktop_settings::adoptHotkeyInForce(hotkey, DesktopPrefs::instance());
    } catch (const std::exception& e) {
        debugLogError(QStringLiteral("DesktopBootstrap hotkey failed: "), e);
    }

    _publishHotkey();
    debugLog(QStringLiteral("DesktopBootstrap ready · hotkey=") + hotkey.label);
}

QString DesktopBootstrap::hotkeyLabel() const {
    return hotkey.label.isEmpty() ? kDesktopDictateHotkeyLabel : hotkey.label;
}

void DesktopBootstrap::_publishHotkey() {
    // Global keys are read only from X11 applications; in a Wayland session (through XWayland too, where the grab
    // sees keys only while an X window has the focus) the user binds `mirelo --toggle`.
    const bool unavailable = hotkey.label == kHotkeyLabelNone || waylandSession();
    m_state->setHotkey(hotkeyLabel(), unavailable, hotkey.binding().trigger == TriggerMode::hold);
}

// Reached through the shell state, which lets no settle through while a dictation runs.
QCoro::Task<> DesktopBootstrap::onDictateSettled(bool hideAfter) {
    if (window.overlayActive)
        co_await window.exitOverlayMode(hideAfter);
}

QCoro::Task<> DesktopBootstrap::_toggleDictate() {
    if (!_container || !m_containerGuard)
        co_return;
    DesktopDictateController& controller = _container->read(desktopDictateControllerProvider);
    QPointer<DesktopDictateController> guard(&controller);
    bool hideAfter = false;
    std::shared_ptr<Latch> ended;
    // One press after the other: the overlay switch and the controller's step are one press in its queue.
    // Named first: GCC 12 destroys a lambda temporary inside a co_await expression twice.
    std::function<QCoro::Task<>()> press = [this, guard, &hideAfter, &ended]() -> QCoro::Task<> {
        if (!guard)
            co_return;
        // Whether the hub was away in the tray when the press came, before the window is touched.
        hideAfter = !window.hubVisible;
        const bool entering = guard->state().phase != DesktopDictatePhase::listening;
        // The press is handled first, up to its first wait: a starting press has the microphone opening and the
        // target capture asked for on the host thread while the window becomes the bar (which never takes the
        // focus, so the capture sees the same target either way). No first word waits for the window.
        auto handling = guard->_handlePress();
        if (entering)
            co_await window.enterOverlayMode();
        ended = co_await std::move(handling);
    };
    auto queued = controller.queuePress(std::move(press));
    co_await std::move(queued);
    co_await Latch::wait(ended);
    if (!guard || m_state->dictationRunning())
        co_return;
    const quint64 run = m_state->currentRun();
    co_await QCoro::sleepFor(std::chrono::milliseconds(m_timing.settleAfterToggleMs));
    // The leave timer looks at the present: a dictation begun meanwhile keeps the bar (and sets its own timer).
    if (!guard || m_state->dictationRunning() || m_state->currentRun() != run)
        co_return;
    co_await window.exitOverlayMode(hideAfter);
}
