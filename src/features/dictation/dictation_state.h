#pragma once

// The state and operations of the dictation screen: press and hold to record, release to transcribe, polish
// and save; a failed polish can be retried on the same transcript; the copy button hands the polished text on.

#include "features/common/page_state.h"
#include "api/api_client.h"

#include <QPointer>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>

class DictationPipeline;
class ImeChannel;
class ProviderContainer;
struct DictationOutcome;
struct DictationSteps;

class DictationState : public PageState {
    Q_OBJECT
public:
    explicit DictationState(ProviderContainer& container, QObject* parent = nullptr);
    ~DictationState() override;

    bool pressing = false;
    bool busy = false;
    bool recording = false;
    bool released = false;
    QString rawText;
    QString polishedText;
    QStringList changes;
    QString statusText = QStringLiteral("按住下方按钮开始口述");
    std::optional<QString> errorText;
    bool retryOffered = false;

    // Pointer handling of the microphone button.
    void _onMicPointerDown();
    void _onMicPointerUp();
    void _onMicPointerCancel();

    QCoro::Task<> _onPressStart();
    void _onPressEnd();
    QCoro::Task<> _onCancel();
    QCoro::Task<> _finishPipeline();
    QCoro::Task<> _retryPolishOnly();
    QCoro::Task<> _copy();

    // The permission dialog's "打开设置".
    void openAppSettings();

    // The recording of this page and its processing (owned by the page: when the page goes, its recording is
    // thrown away and its runs end quietly).
    DictationPipeline& pipeline() const { return *m_pipeline; }

Q_SIGNALS:
    // Every snack bar shown by the page goes (a new press started).
    void snackBarsCleared();
    // The microphone was refused for good: the page shows the dialog that leads to the system settings.
    void settingsDialogRequested();

private:
    // One part of the pipeline's current run, given what to show between its waits: the whole of it after a
    // recording, or the polish of a kept transcript.
    using PipelineStep = std::function<QCoro::Task<std::optional<DictationOutcome>>(DictationSteps)>;
    // Runs `step` with the page busy under `status`, shows its steps (the polished text always), an empty
    // transcript or a failure, and leaves the page idle; a run that went stale ends without a word.
    QCoro::Task<> process(QString status, DictationSteps steps, PipelineStep step);
    void showServiceFailure(const std::exception& e);
    void showPolished(const PolishResult& result);

    bool m_starting = false;
    DictationPipeline* m_pipeline;
    std::shared_ptr<ImeChannel> m_ime;
};
