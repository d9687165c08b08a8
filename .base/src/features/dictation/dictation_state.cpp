/*
 * Runs the dictation screen's pipeline as coroutines: press starts the recorder, release stops it,
 * the audio is transcribed, and the transcript is polished and saved to history. Each step writes
 * the public fields and calls notifyChanged so the page redraws. After every await, the guard
 * pointer `self` is checked, and the step stops if the object has gone. m_starting,
 * m_cancelledWhileStarting and released let a release or cancel that arrives while the recorder is
 * still starting take effect once the start completes. busy blocks new presses, second pipelines
 * and retries until a pipeline or retry ends.
 */
#include "features/dictation/dictation_state.h"

#include "common/coro.h"
#include "common/typed_read.h"
#include "common/errors.h"
#include "providers/history_provider.h"
#include "providers/providers.h"
#include "services/api_client.h"
#include "services/api_errors.h"
#include "services/api_json.h"
#include "services/audio_recorder_service.h"
#include "services/ime_channel.h"
#include "services/local_store.h"

DictationState::DictationState(ProviderContainer& container, QObject* parent)
    : PageState(parent), m_container(&container), m_audio(container.readShared(audioRecorderProvider)),
      m_api(container.readShared(apiClientProvider)), m_store(container.readShared(localStoreProvider)),
      m_ime(container.readShared(imeChannelProvider)) {}

DictationState::~DictationState() {
    // A recording this page started and nobody will stop: let the microphone go rather than leave it on for
    // good. (A recording still starting is cancelled by _onPressStart when the start completes.)
    if (recording)
        fireAndForget(m_audio->cancel(), QStringLiteral("DictationPage cancel failed: "));
}

void DictationState::_onMicPointerDown() {
    // A press during a pipeline is dropped here; _onPressStart checks again because it may run
    // later.
    if (!busy)
        launch(_onPressStart());
}

void DictationState::_onMicPointerUp() {
    _onPressEnd();
}

void DictationState::_onMicPointerCancel() {
    launch(_onCancel());
}

QCoro::Task<> DictationState::_onPressStart() {
    // A second press while the recorder is still starting (a quick double click) must not start it twice.
    if (busy || recording || m_starting)
        co_return;
    // The local shared pointer keeps the recorder reachable for the cancel below even after this
    // object is destroyed.
    const auto self = guard();
    const auto audio = m_audio;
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
    // Set just before the await, so a second press returns early and _onCancel can mark
    // m_cancelledWhileStarting.
    m_starting = true;
    try {
        co_await audio->start();
    } catch (const AudioPermissionException& e) {
        if (!self)
            co_return;
        m_starting = false;
        pressing = recording = released = false;
        errorText = e.message();
        statusText = QStringLiteral("无法录音");
        retryOffered = false;
        notifyChanged();
        // Only a permanent refusal leads to the settings dialog; a temporary one just shows the
        // message.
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
    if (!self) {
        // The page went while the microphone was starting: nobody is left to stop it.
        co_await audio->cancel();
        co_return;
    }
    m_starting = false;
    if (m_cancelledWhileStarting) {
        // Cancelled before the recorder was up: what it has started is discarded too.
        m_cancelledWhileStarting = false;
        co_await audio->cancel();
        co_return;
    }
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
    // While the recorder is still starting, recording is false, so only released is noted;
    // _onPressStart runs the pipeline after the start completes.
    if (recording)
        launch(_finishPipeline());
}

QCoro::Task<> DictationState::_onCancel() {
    const auto self = guard();
    const auto audio = m_audio;
    pressing = false;
    released = true;
    recording = false;
    errorText.reset();
    // A start in flight is only marked here; _onPressStart cancels what it started once start
    // returns.
    if (m_starting)
        m_cancelledWhileStarting = true;
    notifyChanged();
    co_await audio->cancel();
    if (!self)
        co_return;
    statusText = QStringLiteral("已取消");
    released = false;
    notifyChanged();
}

void DictationState::showServiceFailure(const std::exception& e) {
    errorText = describeApiError(e);
    statusText = looksLikeOffline(e) ? QStringLiteral("无网络") : QStringLiteral("失败");
    // Only service failures offer a retry; recorder failures and empty transcripts set
    // retryOffered to false.
    retryOffered = true;
}

QCoro::Task<> DictationState::polishAndSave(QPointer<PageState> self) {
    const auto api = m_api;
    const auto store = m_store;
    const QPointer<ProviderContainer> container = m_container;
    // Copied before the await, so the saved record holds the transcript that was actually
    // polished.
    const QString raw = rawText;
    // A failed polish throws out of here; both callers catch it and show a service failure.
    const PolishResult result = co_await api->polish(raw);
    if (!self)
        co_return;
    polishedText = result.polished;
    changes = result.changes;
    statusText = QStringLiteral("完成 · 引擎 ") + result.provider;
    notifyChanged();
    // GCC 12 mishandles temporaries inside a co_await expression: tasks are named before they are awaited.
    const HistoryItem record = store->createLocalHistory(QStringLiteral("dictation"), raw, result.polished);
    auto saving = store->saveHistoryItem(record);
    co_await std::move(saving);
    // The record is saved whether or not the page is still there; the history list has to learn of it.
    if (container)
        container->invalidate(historyProvider);
}

QCoro::Task<> DictationState::_finishPipeline() {
    if (busy)
        co_return;
    const auto self = guard();
    const auto audio = m_audio;
    const auto api = m_api;
    // Set before the first await and cleared only at the end, so presses and retries wait for this
    // run.
    busy = true;
    recording = false;
    released = false;
    statusText = QStringLiteral("正在处理录音…");
    errorText.reset();
    retryOffered = false;
    notifyChanged();
    try {
        const AudioCapture capture = co_await audio->stop();
        if (!self)
            co_return;
        // For example, a 32000-byte capture shows "正在上传并识别…（32000 字节）".
        statusText = QStringLiteral("正在上传并识别…（") + QString::number(capture.bytes.size()) + QStringLiteral(" 字节）");
        notifyChanged();
        auto sending = api->transcribe(capture.bytes, capture.durationMs, capture.mimeType);
        const Json answer = co_await std::move(sending);
        if (!self)
            co_return;
        // A missing raw_text or provider gives an empty string rather than a failure.
        rawText = optionalText(answer, "raw_text").value_or(QString());
        const QString backend = optionalText(answer, "provider").value_or(QString());
        statusText = QStringLiteral("正在润色…（ASR: ") + backend + QStringLiteral("）");
        notifyChanged();
        // A whitespace-only transcript counts as empty: nothing is polished or saved, and no retry
        // is offered because there is nothing to polish.
        if (rawText.trimmed().isEmpty()) {
            statusText = QStringLiteral("识别结果为空");
            errorText = QStringLiteral("未识别到有效语音，请靠近麦克风再说一遍。");
            retryOffered = false;
        } else {
            co_await polishAndSave(self);
            if (!self)
                co_return;
        }
    } catch (const AudioCaptureException& e) {
        if (!self)
            co_return;
        errorText = e.message();
        statusText = QStringLiteral("录音失败");
        retryOffered = false;
    } catch (const std::exception& e) {
        if (!self)
            co_return;
        showServiceFailure(e);
    }
    // Reached only while the object exists; every early return above leaves a destroyed object
    // untouched.
    busy = false;
    notifyChanged();
}

QCoro::Task<> DictationState::_retryPolishOnly() {
    // Repeats only the polish of the transcript already held; nothing is recorded or uploaded
    // again.
    if (busy || rawText.trimmed().isEmpty())
        co_return;
    const auto self = guard();
    busy = true;
    errorText.reset();
    retryOffered = false;
    statusText = QStringLiteral("正在重试润色…");
    notifyChanged();
    try {
        co_await polishAndSave(self);
        if (!self)
            co_return;
    } catch (const std::exception& e) {
        if (!self)
            co_return;
        showServiceFailure(e);
    }
    busy = false;
    notifyChanged();
}

QCoro::Task<> DictationState::_copy() {
    // Before a polish succeeds there is nothing to copy.
    if (polishedText.isEmpty())
        co_return;
    auto copying = commitText(m_ime, polishedText, QStringLiteral("已复制，可粘贴到其他 App"));
    co_await std::move(copying);
}

void DictationState::openAppSettings() {
    const auto audio = m_audio;
    // The lambda takes the recorder by value so that the launched task holds its own reference;
    // the result of openAppSettings is discarded.
    launch([](std::shared_ptr<AudioRecorderService> a) -> QCoro::Task<> {
        (void)co_await a->permission()->openAppSettings();
    }(audio));
}
