/*
 * Holds the shell's view state and relays two things to the dictation controller: the hold-to-talk
 * mode, and settle requests, which are dropped while a dictation runs. Each setter emits changed()
 * so views redraw.
 */
#include "shell/shell_state.h"

void ShellState::setHotkey(QString label, bool unavailable, bool holdToTalk) {
    m_hotkeyLabel = std::move(label);
    m_hotkeyUnavailable = unavailable;
    m_holdToTalk = holdToTalk;
    // The controller is a QPointer, so a destroyed controller reads as null and the mode is then
    // only kept here.
    if (m_controller)
        m_controller->setHoldToTalk(holdToTalk);
    Q_EMIT changed();
}

void ShellState::setWindow(bool hubVisible, bool overlayActive) {
    m_hubVisible = hubVisible;
    m_overlayActive = overlayActive;
    Q_EMIT changed();
}

bool ShellState::dictationRunning() const {
    return m_controller && ::dictationRunning(m_controller->state().phase);
}

quint64 ShellState::currentRun() const {
    return m_controller ? m_controller->currentRun() : 0;
}

QCoro::Task<> ShellState::settle(bool hideAfter) {
    if (dictationRunning())
        co_return;
    // A copy: the action may be replaced while it runs.
    auto action = m_settle;
    if (action)
        co_await action(hideAfter);
}

const Provider<ShellState> shellStateProvider{[](ProviderContainer&) { return std::make_shared<ShellState>(); }};
