#pragma once

// The state machine of hotkey dictation: one toggle starts listening (capturing the insertion target first),
// the next stops and runs stop → transcribe → polish → save history → insert, and the outcome is published as
// a DesktopDictateState for the voice bar and the bootstrap.

#include "providers/provider_container.h"

#include <QObject>
#include <QString>
#include <optional>
#include <qcoro/qcorotask.h>

enum class DesktopDictatePhase { idle, listening, processing, success, error };

struct DesktopDictateState {
    DesktopDictatePhase phase = DesktopDictatePhase::idle;
    QString status;
    std::optional<QString> error;
    QString resultText;
    std::optional<QString> insertNote;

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

    const DesktopDictateState& state() const { return m_state; }
    void setTiming(Timing timing) { m_timing = timing; }
    bool busy() const { return _busy; }

    QCoro::Task<> toggle();
    QCoro::Task<> startListening();
    QCoro::Task<> stopAndCommit();
    QCoro::Task<> cancel();

Q_SIGNALS:
    // Every new state, with the one before it.
    void stateChanged(const DesktopDictateState& previous, const DesktopDictateState& next);
    void changed();

private:
    void setState(DesktopDictateState next);
    static DesktopDictateState idleState(const QString& status);
    static DesktopDictateState errorState(const QString& status, const QString& error);

    ProviderContainer& _ref;
    Timing m_timing;
    DesktopDictateState m_state;
    bool _busy = false;
    bool _cancelRequested = false;
};

extern const StateNotifierProvider<DesktopDictateController> desktopDictateControllerProvider;
