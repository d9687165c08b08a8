#pragma once

// The AI recording workbench at /workbench: record with the microphone or import an audio file, upload it in one
// request, poll the processing session until it is ready, failed or too late, and show the transcript and the
// minutes with copy buttons. Nothing is written to the local history.

#include "features/common/page_state.h"
#include "models/models.h"
#include "providers/provider_container.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QWidget>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

class ApiClient;
class AudioRecorderService;
class FilePicker;

// The page's timers. Tests inject short ones so nothing waits for seconds.
struct WorkbenchTimings {
    int tickMs = 1000;          // elapsed-time refresh while recording
    int pollIntervalMs = 2000;  // pause before each session poll
    int pollDeadlineMs = 180000; // no new poll is started after this much time
};

// The page's timers and its file picker come from the container, so tests can shorten the one and drive the other.
extern const Provider<WorkbenchTimings> workbenchTimingsProvider;
extern const Provider<FilePicker> filePickerProvider;

// "mm:ss" for a duration: whole minutes padded to two digits and not wrapped into hours (75:03).
QString formatWorkbenchElapsed(qint64 ms);

// The progress fraction shown while busy with the given status text.
double workbenchBusyProgress(const QString& status);

// The MIME type sent for an imported file, chosen from its name.
QString workbenchMimeTypeForFileName(const QString& fileName);

// The status text for a session status.
QString workbenchStatusText(const QString& status);

// The state of one visit to the workbench. It ends when the page is left; every flow started by a tap checks
// after each wait that the state still exists and otherwise ends quietly.
class WorkbenchPageState : public PageState {
    Q_OBJECT
public:
    static constexpr int kMaxDurationMs = 1800000;

    WorkbenchPageState(ProviderContainer& container, std::shared_ptr<FilePicker> picker, WorkbenchTimings timings,
                       QWidget* view);
    ~WorkbenchPageState() override;

    bool recording() const { return _recording; }
    bool busy() const { return _busy; }
    // The recorder is being started or a file is being picked and read: neither flag is on yet, but no other run
    // may begin.
    bool starting() const { return _pending; }
    const QString& status() const { return _status; }
    const std::optional<QString>& error() const { return _error; }
    const std::optional<QString>& sessionId() const { return _sessionId; }
    const QString& transcript() const { return _transcript; }
    const QString& summary() const { return _summary; }
    const QString& importName() const { return _importName; }
    const WorkbenchTimings& timings() const { return m_timings; }
    bool tickRunning() const { return _tick.isActive(); }

    // "mm:ss" since recording started; minutes are not wrapped into hours.
    QString _elapsed() const;
    double _busyProgress() const;

    // Taps. Each starts its flow and returns; the flow runs on the event loop.
    void _startRec();
    void _stopRecAndProcess();
    void _cancelRec();
    void _importFile();

Q_SIGNALS:
    // Every second while recording: only the elapsed time moved.
    void ticked();

private:
    QCoro::Task<> startRecFlow();
    QCoro::Task<> stopRecFlow();
    QCoro::Task<> cancelRecFlow();
    QCoro::Task<> importFlow();

    // One run's audio and how it is labelled for the service.
    struct Upload {
        QByteArray bytes;
        std::optional<qint64> durationMs;
        QString mimeType;
        QString source;
        std::optional<QString> title;
    };
    // Where a run's audio comes from. Nothing when there is none to send (the picker was cancelled, the file was
    // empty) or the state went away meanwhile; failures are thrown.
    using AudioSource = QCoro::Task<std::optional<Upload>> (WorkbenchPageState::*)();
    QCoro::Task<std::optional<Upload>> _recordedAudio();
    QCoro::Task<std::optional<Upload>> _pickedAudio();

    // Clears the last run's results and holds the page for a new run whose audio is not there yet; false while
    // another run is on.
    bool _beginRun();
    // The run after its start, whichever the source: gets the audio, uploads it and follows its session, shows a
    // failure (a service failure under `failedStatus`) and leaves the page idle again.
    QCoro::Task<> _processFlow(AudioSource source, QString failedStatus);
    // Returns false when the state was destroyed meanwhile.
    QCoro::Task<bool> _uploadAndWait(Upload upload);
    void _ensureTick();

    std::shared_ptr<ApiClient> m_api;
    std::shared_ptr<AudioRecorderService> m_recorder;
    std::shared_ptr<FilePicker> m_picker;
    WorkbenchTimings m_timings;
    QPointer<QWidget> m_view;

    bool _recording = false;
    bool _busy = false;
    bool _pending = false;
    bool m_cancelling = false;
    QString _status = QStringLiteral("空闲 · 点击开始或导入音频");
    std::optional<QString> _error;
    std::optional<QString> _sessionId;
    QString _transcript;
    QString _summary;
    QString _importName;
    std::optional<QElapsedTimer> _startedAt;
    QTimer _tick;
};

class ActionCard;
class StatusCard;
class ResultCard;
class AppBar;
class QScrollArea;

class WorkbenchPage : public QWidget {
    Q_OBJECT
public:
    explicit WorkbenchPage(ProviderContainer& container, QWidget* parent = nullptr);
    ~WorkbenchPage() override;

    WorkbenchPageState* state() const { return m_state; }
    AppBar* appBar() const { return m_appBar; }

    // Puts the text on the clipboard and confirms with a snack bar; blank texts do nothing.
    void _copy(const QString& label, const QString& text);

private:
    void redraw();

    WorkbenchPageState* m_state;
    AppBar* m_appBar;
    QScrollArea* m_scroll;
    ActionCard* m_startCard;
    ActionCard* m_importCard;
    StatusCard* m_statusCard;
    ResultCard* m_transcriptCard;
    ResultCard* m_summaryCard;
};
