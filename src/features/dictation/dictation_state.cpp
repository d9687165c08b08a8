#include "features/dictation/dictation_state.h"

#include "common/coro.h"
#include "shell/dictation_pipeline.h"
#include "common/typed_read.h"
#include "common/errors.h"
#include "providers/history_provider.h"
#include "providers/providers.h"
#include "api/api_client.h"
#include "api/api_errors.h"
#include "api/api_json.h"
#include "audio/audio_recorder_service.h"
#include "insert/ime_channel.h"
#include "store/local_store.h"

DictationState::DictationState(ProviderContainer& container, QObject* parent)
    : PageState(parent), m_pipeline(new DictationPipeline(container, nullptr, this)),
      m_ime(container.readShared(imeChannelProvider)) {
    // The words recognised so far, while this page's dictation records or is processed; the transcript of the
    // whole replaces them when it comes.
    connect(m_pipeline, &DictationPipeline::liveText, this, [this](quint64 run, const QString& text) {
        if (run == m_pipeline->currentRun() && (recording || busy || pressing) && rawText != text) {
            rawText = text;
            notifyChanged();
        }
    });
}

// The pipeline goes with the page: a recording still running (or starting) is cancelled and its file deleted.
DictationState::~DictationState() = default;

void DictationState::_onMicPointerDown() {
    if (!busy)
        launch(_onPressStart());
}

void DictationState::_onMicPointerUp() {
    _onPressEnd();
}

void DictationState::_onMicPointerCancel() {
    // A press made while the screen is processing started nothing, so its cancel (Escape, the button hidden or
    // losing focus) has nothing to stop: the dictation being processed goes on to its result.
    if (busy)
        return;
    launch(_onCancel());
}

QCoro::Task<> DictationState::_onPressStart() {
    // A second press while the recorder is still starting (a quick double click) must not start it twice.
    if (busy || recording || m_starting)
        co_return;
    const auto self = guard();
    Q_EMIT snackBarsCleared();
    errorText.reset();
    retryOffered = false;
    pressing = true;
    released = false;
    statusText = QStringLiteral("正在请求麦克风…");
    rawText.clear();
    polishedText.clear();
    changes.clear();
    notifyChanged();
    m_starting = true;
    DictationPipeline* pipe = m_pipeline;
    const auto run = pipe->newRun();
    bool started = false;
    try {
        started = co_await pipe->startRecording(run);
    } catch (const AudioPermissionException& e) {
        if (!self)
            co_return;
        m_starting = false;
        pressing = recording = released = false;
        errorText = e.message();
        statusText = QStringLiteral("无法录音");
        retryOffered = false;
        notifyChanged();
        if (e.permanent())
            Q_EMIT settingsDialogRequested();
        co_return;
    } catch (const std::exception& e) {
        if (!self)
            co_return;
        m_starting = false;
        pressing = recording = released = false;
        errorText = QStringLiteral("启动录音失败：") + ::errorText(e);
        statusText = QStringLiteral("无法录音");
        notifyChanged();
        co_return;
    }
    // The page went, or a cancel came while the recorder was starting: the recording is already thrown away.
    if (!self)
        co_return;
    m_starting = false;
    if (!started)
        co_return;
    if (released) {
        // Let go while the recorder was starting: run the pipeline now that there is something to stop.
        pressing = false;
        recording = true;
        notifyChanged();
        co_await _finishPipeline();
        co_return;
    }
    recording = true;
    statusText = QStringLiteral("聆听中…松开结束");
    notifyChanged();
}

void DictationState::_onPressEnd() {
    if (busy)
        return;
    pressing = false;
    released = true;
    notifyChanged();
    if (recording)
        launch(_finishPipeline());
}

QCoro::Task<> DictationState::_onCancel() {
    const auto self = guard();
    pressing = false;
    released = true;
    recording = false;
    m_starting = false;
    // A run being processed ends too: nothing more of it is shown or saved.
    busy = false;
    errorText.reset();
    notifyChanged();
    auto cancelling = m_pipeline->cancel();
    co_await std::move(cancelling);
    if (!self)
        co_return;
    statusText = QStringLiteral("已取消");
    released = false;
    notifyChanged();
}

void DictationState::showServiceFailure(const std::exception& e) {
    errorText = describeApiError(e);
    statusText = looksLikeOffline(e) ? QStringLiteral("无网络") : QStringLiteral("失败");
    retryOffered = true;
}

void DictationState::showPolished(const PolishResult& result) {
    polishedText = result.polished;
    changes = result.changes;
    statusText = QStringLiteral("完成 · 引擎 ") + result.provider;
    notifyChanged();
}

QCoro::Task<> DictationState::_finishPipeline() {
    if (busy)
        co_return;
    recording = false;
    released = false;
    DictationSteps steps;
    steps.stopped = [this](const AudioCapture& capture) {
        statusText = QStringLiteral("正在上传并识别…（") + QString::number(capture.bytes.size()) + QStringLiteral(" 字节）");
        notifyChanged();
    };
    steps.transcribed = [this](const QString& raw, const QString& backend) {
        rawText = raw;
        statusText = QStringLiteral("正在润色…（ASR: ") + backend + QStringLiteral("）");
        notifyChanged();
    };
    const auto run = m_pipeline->currentRun();
    PipelineStep finishing = [pipe = m_pipeline, run](DictationSteps shown) {
        return pipe->finish(run, std::move(shown));
    };
    auto processing = process(QStringLiteral("正在处理录音…"), std::move(steps), std::move(finishing));
    co_await std::move(processing);
}

QCoro::Task<> DictationState::_retryPolishOnly() {
    if (busy || rawText.trimmed().isEmpty())
        co_return;
    const auto run = m_pipeline->newRun();
    PipelineStep polishing = [pipe = m_pipeline, run, raw = rawText](DictationSteps shown) {
        return pipe->polishAndSave(run, raw, QString(), std::move(shown));
    };
    auto processing = process(QStringLiteral("正在重试润色…"), DictationSteps(), std::move(polishing));
    co_await std::move(processing);
}

QCoro::Task<> DictationState::process(QString status, DictationSteps steps, PipelineStep step) {
    const auto self = guard();
    DictationPipeline* pipe = m_pipeline;
    const auto run = pipe->currentRun();
    busy = true;
    statusText = status;
    errorText.reset();
    retryOffered = false;
    notifyChanged();
    steps.polished = [this](const PolishResult& result) { showPolished(result); };
    try {
        auto running = step(std::move(steps));
        const std::optional<DictationOutcome> outcome = co_await std::move(running);
        // Gone, or cancelled meanwhile: the cancel owns the screen now.
        if (!self || !outcome)
            co_return;
        if (outcome->emptyTranscript()) {
            statusText = QStringLiteral("识别结果为空");
            errorText = QStringLiteral("未识别到有效语音，请靠近麦克风再说一遍。");
            retryOffered = false;
        }
    } catch (const AudioCaptureException& e) {
        if (!self || !pipe->isCurrent(run))
            co_return;
        errorText = e.message();
        statusText = QStringLiteral("录音失败");
        retryOffered = false;
    } catch (const std::exception& e) {
        if (!self || !pipe->isCurrent(run))
            co_return;
        showServiceFailure(e);
    }
    busy = false;
    notifyChanged();
}

QCoro::Task<> DictationState::_copy() {
    if (polishedText.isEmpty())
        co_return;
    auto copying = commitText(m_ime, polishedText, QStringLiteral("已复制，可粘贴到其他 App"));
    co_await std::move(copying);
}

void DictationState::openAppSettings() {
    const auto audio = m_pipeline->recorder();
    launch([](std::shared_ptr<AudioRecorderService> a) -> QCoro::Task<> {
        (void)co_await a->permission()->openAppSettings();
    }(audio));
}
