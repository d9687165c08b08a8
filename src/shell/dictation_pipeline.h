#pragma once

// One dictation from the microphone to delivered text: record (with the insertion target captured beside the
// recorder's start), stop, transcribe, polish, save to history and, for the desktop shell, insert. While it
// records, a service with the segment extension recognises it in segments (LiveSegments): the ending press then
// waits only for the last one, and the whole-file upload remains for every other case. The hotkey
// controller and the hub's dictation screen both run their dictations through it and only choose what to show.
//
// Every run has an identity. Starting a new run or cancelling makes the run before it stale: after each of its
// waits a run checks that it is still the current one, and a stale run ends quietly, with nothing saved,
// inserted or reported. The run holds the microphone through a recorder lease, which a cancel (or the pipeline's
// end) gives back, deleting the recording.

#include "insert/insertion_port.h"
#include "api/api_client.h"
#include "audio/audio_recorder_service.h"

#include <QObject>
#include <QPointer>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

class LiveSegments;
class ProviderContainer;

// What the owner shows between the waits; called only while the run is current.
struct DictationSteps {
    std::function<void(const AudioCapture&)> stopped;
    std::function<void(const QString& rawText, const QString& asrProvider)> transcribed;
    std::function<void(const PolishResult&)> polished;
};

struct DictationOutcome {
    QString rawText;
    QString asrProvider;
    std::optional<PolishResult> polish;           // absent: the transcript was empty, nothing was polished or saved
    std::optional<DesktopInsertResult> delivery;  // with an insertion port: how the text reached its target

    bool emptyTranscript() const { return !polish; }
};

// The route of a delivery as the history record keeps it (HistoryItem::delivery).
QString deliveryRoute(const DesktopInsertResult& result);

class DictationPipeline : public QObject {
    Q_OBJECT
public:
    using RunId = quint64;

    // With a port, the target is captured when recording starts and the text is inserted at the end.
    explicit DictationPipeline(ProviderContainer& container, std::shared_ptr<DesktopInsertionPort> port = nullptr,
                               QObject* parent = nullptr);
    ~DictationPipeline() override;

    std::shared_ptr<AudioRecorderService> recorder() const;

    // A new current run; the one before it becomes stale and a recording it still holds is thrown away.
    RunId newRun();
    RunId currentRun() const { return m_current; }
    bool isCurrent(RunId run) const { return run != 0 && run == m_current; }
    // The current run holds the microphone (starting or recording).
    bool recording() const { return m_lease && m_lease->holdsMicrophone(); }

    // Starts the microphone for the run and, with a port, captures the target meanwhile. True once recording;
    // false when the run went stale during the waits (its recording is then already thrown away). Failures of a
    // current run are thrown (permission, device, a microphone held elsewhere).
    QCoro::Task<bool> startRecording(RunId run);

    // Stop → transcribe → polish → save → insert. Nothing (std::nullopt) when the run went stale at some wait;
    // failures of a current run are thrown.
    QCoro::Task<std::optional<DictationOutcome>> finish(RunId run, DictationSteps steps = {});

    // Polish → save (→ insert) on a transcript already at hand: the hub's retry.
    QCoro::Task<std::optional<DictationOutcome>> polishAndSave(RunId run, QString rawText, QString asrProvider,
                                                               DictationSteps steps = {});

    // No run is current any more; the recording of the last one, if any, is thrown away (file included). The
    // run ends at once; the task ends when the microphone is free.
    QCoro::Task<> cancel();

    // Silence after speech that ends a recording (silenceReached); 0: never. Read when a recording starts.
    void setAutoStopMs(int ms) { m_autoStopMs = ms; }
    int autoStopMs() const { return m_autoStopMs; }

Q_SIGNALS:
    // While a run records: the text of its segments recognised so far (services with the segment extension).
    void liveText(quint64 run, const QString& text);
    // The auto-stop silence has passed in the run's recording: its owner ends it.
    void silenceReached(quint64 run);

private:
    // Static: after a wait `this` may be gone, and only `self` may be asked about it.
    static bool live(const QPointer<DictationPipeline>& self, RunId run) { return self && self->isCurrent(run); }

    QPointer<ProviderContainer> m_container;
    std::shared_ptr<DesktopInsertionPort> m_port;
    std::shared_ptr<RecordingLease> m_lease;
    // The segments of the current run's recording (see LiveSegments).
    std::shared_ptr<LiveSegments> m_live;
    int m_autoStopMs = 0;
    RunId m_current = 0;
    RunId m_last = 0;
};
