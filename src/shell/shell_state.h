#pragma once

// The desktop shell's state as its views see it: the hotkey's label and whether global keys can be read at all,
// the window's two flags, and the way back from the voice bar. The bootstrap owns one and keeps it current (the
// window controller publishes its flags into it); the views read it from the container and redraw on changed().

#include "shell/dictate_controller.h"
#include "providers/provider_container.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <qcoro/qcorotask.h>

inline const QString kDesktopDictateHotkeyLabel = QStringLiteral("Right Alt（备选：Ctrl+Win+Space）");

// Listening or processing: the voice bar stays up.
inline bool dictationRunning(DesktopDictatePhase phase) {
    return phase == DesktopDictatePhase::listening || phase == DesktopDictatePhase::processing;
}

class ShellState : public QObject {
    Q_OBJECT
public:
    // Ends overlay mode; hideAfter sends the window to the tray instead of back to the hub.
    using SettleAction = std::function<QCoro::Task<>(bool hideAfter)>;

    explicit ShellState(QObject* parent = nullptr) : QObject(parent) {}

    const QString& hotkeyLabel() const { return m_hotkeyLabel; }
    // True when global keys cannot be read in this session (Wayland without X11): the user binds
    // `mirelo --toggle` to a desktop shortcut instead.
    bool hotkeyUnavailable() const { return m_hotkeyUnavailable; }
    // The key in force is held to talk (released to end) rather than pressed once to start and once to end: the
    // bar, the hub banner and the guide word it so.
    bool holdToTalk() const { return m_holdToTalk; }
    bool hubVisible() const { return m_hubVisible; }
    bool overlayActive() const { return m_overlayActive; }

    // Both emit changed() even when nothing differs, so that views showing the label or depending on the overlay
    // flag redraw after each report of the shell, whether or not a dictation state change follows.
    void setHotkey(QString label, bool unavailable, bool holdToTalk = false);
    void setWindow(bool hubVisible, bool overlayActive);

    void setSettleAction(SettleAction action) { m_settle = std::move(action); }
    // The dictation controller whose phase the timers that leave the voice bar look at.
    void setController(DesktopDictateController* controller) { m_controller = controller; }
    // The controller listens or processes now (false without one).
    bool dictationRunning() const;
    // The controller's current dictation (0 before the first, or without a controller); a new dictation or a
    // cancel changes it.
    quint64 currentRun() const;

    // Leaves the voice bar through the settle action: asked for by the timer after a dictation ended or by the
    // bar's cancel button. Nothing happens while a dictation runs: the timer of one that has ended fires late
    // when a new one has begun meanwhile (a retry right after an error), and the bar stays while that one runs.
    QCoro::Task<> settle(bool hideAfter);

Q_SIGNALS:
    void changed();

private:
    QString m_hotkeyLabel = kDesktopDictateHotkeyLabel;
    bool m_hotkeyUnavailable = false;
    bool m_holdToTalk = false;
    bool m_hubVisible = true;
    bool m_overlayActive = false;
    SettleAction m_settle;
    QPointer<DesktopDictateController> m_controller;
};

// The shell state the views read. The application overrides it with the bootstrap's own; without an override
// (tests) each container has a state of its own, with the initial values and no settle action.
extern const Provider<ShellState> shellStateProvider;
