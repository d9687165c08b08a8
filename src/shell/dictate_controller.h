#pragma once

// The state machine of hotkey dictation: one toggle starts listening (the microphone starts at once and the
// insertion target is captured beside it), the next stops and runs stop → transcribe → polish → save history →
// insert through the dictation pipeline, and the outcome is published as a DesktopDictateState for the voice bar
// and the bootstrap. Presses (hotkey, tray, `mirelo --toggle`) are handled one after the other through one queue;
// a cancel acts at once and makes the running dictation stale, so nothing of it is shown, saved or inserted.
// While listening, the text recognised so far is published too (liveText), and with auto-stop set in the
// settings a silence after speech ends the dictation as a press would (a release that comes after it, with
// hold-to-talk, finds nothing to end).

#include "common/latch.h"
#include "providers/provider_container.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

class DictationPipeline;

enum class DesktopDictatePhase { idle, listening, processing, success, error };

struct DesktopDictateState {
    DesktopDictatePhase phase = DesktopDictatePhase::idle;
    QString status;
    std::optional<QString> error;
    QString resultText;
    std::optional<QString> insertNote;
    // While listening and processing: the text of the segments recognised so far (services that take segments).
    QString liveText = QString();

    DesktopDictateState copyWith(QString newStatus, std::optional<DesktopDictatePhase> newPhase = std::nullopt,
                                 std::optional<QString> newResultText = std::nullopt, bool clearError = false,
                                 bool clearInsert = false) const;
    bool operator==(const DesktopDictateState&) const = default;
};

struct DesktopDictateTiming {
    int successToIdleMs = 2000;
};

class DesktopDictateController : public QObject {
    Q_OBJECT
public:
    using Timing = DesktopDictateTiming;

    explicit DesktopDictateController(ProviderContainer& ref, Timing timing = {});
    ~DesktopDictateController() override;

    const DesktopDictateState& state() const { return m_state; }
    void setTiming(Timing timing) { m_timing = timing; }
    // The hotkey in force is held to talk: listening says to let go of it rather than to press it again.
    void setHoldToTalk(bool hold) { m_holdToTalk = hold; }
    // What auto-stop does: the shell's own press (which also moves the overlay); toggle() when unset.
    void setAutoStopPress(std::function<QCoro::Task<>()> press) { m_autoStopPress = std::move(press); }
    bool busy() const { return _busy; }
    // The dictation shown now (0 before the first); a new dictation or a cancel changes it.
    quint64 currentRun() const;
    // The current dictation holds the microphone.
    bool recording() const;
    // A press is queued or being handled.
    bool pressesPending() const { return m_presses.busy(); }

    // One press, queued behind the presses before it; ends when the press and the dictation it ended are done.
    QCoro::Task<> toggle();
    // Runs `press` in the press queue (the bootstrap wraps the overlay switch and _handlePress in one press).
    QCoro::Task<> queuePress(std::function<QCoro::Task<>()> press);
    // What one press does, unqueued: starts listening, or stops and launches the pipeline (whose end the returned
    // latch reports), or nothing (processing).
    QCoro::Task<std::shared_ptr<Latch>> _handlePress();

    QCoro::Task<> startListening();
    QCoro::Task<> stopAndCommit();
    // Ends the dictation at once (state idle "已取消", nothing of it shown, saved or inserted later); the task
    // ends when the microphone is free again and its recording deleted.
    QCoro::Task<> cancel();

Q_SIGNALS:
    // Every new state, with the one before it.
    void stateChanged(const DesktopDictateState& previous, const DesktopDictateState& next);
    void changed();

private:
    void setState(DesktopDictateState next);
    static DesktopDictateState idleState(const QString& status);
    static DesktopDictateState errorState(const QString& status, const QString& error);

    DictationPipeline& pipeline();

    ProviderContainer& _ref;
    Timing m_timing;
    DesktopDictateState m_state;
    bool _busy = false;
    QPointer<DictationPipeline> m_pipeline;
    SerialQueue m_presses;
    bool m_holdToTalk = false;
    std::function<QCoro::Task<>()> m_autoStopPress;
};

extern const StateNotifierProvider<DesktopDictateController> desktopDictateControllerProvider;
