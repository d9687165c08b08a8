/*
 * Runs hotkey dictation as a state machine over DesktopDictateState. startListening captures the
 * insertion target, then starts the recorder. stopAndCommit stops it, transcribes, polishes, saves
 * history and inserts the text, publishing a status at each step. _busy rejects re-entry while a
 * commit runs, and _cancelRequested lets cancel() stop a start or a commit between awaits. After
 * each await a QPointer check returns if the controller has been destroyed, and services are read
 * from the container on each run.
 */
#include "desktop/desktop_dictate_controller.h"

#include "common/errors.h"
#include "desktop/desktop_insertion_port.h"
#include "providers/history_provider.h"
#include "providers/providers.h"
#include "services/api_client.h"
#include "services/api_errors.h"
#include "services/audio_recorder_service.h"
#include "services/local_store.h"

#include <QPointer>
#include <QTimer>

DesktopDictateState DesktopDictateState::copyWith(QString newStatus, std::optional<DesktopDictatePhase> newPhase,
                                                  std::optional<QString> newResultText, bool clearError,
                                                  bool clearInsert) const {
    // Starts from a copy, so fields that are not mentioned keep their values while the status is
    // always replaced. copyWith("x") keeps phase, result, error and note.
    DesktopDictateState s = *this;
    s.status = std::move(newStatus);
    if (newPhase)
        s.phase = *newPhase;
    if (newResultText)
        s.resultText = std::move(*newResultText);
    if (clearError)
        s.error.reset();
    if (clearInsert)
        s.insertNote.reset();
    return s;
}

DesktopDictateController::DesktopDictateController(ProviderContainer& ref, Timing timing)
    : _ref(ref), m_timing(timing) {}

void DesktopDictateController::setState(DesktopDictateState next) {
    const DesktopDictateState previous = m_state;
    m_state = std::move(next);
    // previous is taken before the move, so stateChanged receives both states.
    Q_EMIT stateChanged(previous, m_state);
    Q_EMIT changed();
}

DesktopDictateState DesktopDictateController::idleState(const QString& status) {
    // Idle and error states both clear the result text and the insert note.
    return {DesktopDictatePhase::idle, status, std::nullopt, QString(), std::nullopt};
}

DesktopDictateState DesktopDictateController::errorState(const QString& status, const QString& error) {
    return {DesktopDictatePhase::error, status, error, QString(), std::nullopt};
}

QCoro::Task<> DesktopDictateController::toggle() {
    // A toggle during a commit or while processing is dropped, not queued.
    if (_busy)
        co_return;
    if (m_state.phase == DesktopDictatePhase::processing)
        co_return;
    if (m_state.phase == DesktopDictatePhase::listening)
        co_await stopAndCommit();
    else
        co_await startListening();
}

QCoro::Task<> DesktopDictateController::startListening() {
    if (_busy || m_state.phase == DesktopDictatePhase::listening)
        co_return;
    QPointer<DesktopDictateController> self(this);
    // Resetting the flag stops a cancel from an earlier run from aborting this one.
    _cancelRequested = false;
    // The result text, error and insert note from any earlier run are cleared.
    setState(m_state.copyWith(QStringLiteral("聆听中…再按快捷键结束"), DesktopDictatePhase::listening, QString(), true,
                              true));
    try {
        // The target first: the voice bar is already up and must not have taken the focus.
        auto port = _ref.readShared(desktopInsertionPortProvider);
        (void)co_await port->captureTarget();
        // The controller may be gone after the target capture; every await below is followed by
        // the same check.
        if (!self)
            co_return;
        auto recorder = _ref.readShared(audioRecorderProvider);
        co_await recorder->start();
        if (!self)
            co_return;
        // cancel() arrived while the target was captured or the recorder started; the recorder is
        // running, so it is cancelled here and the state goes idle.
        if (_cancelRequested) {
            co_await recorder->cancel();
            if (self)
                setState(idleState(QStringLiteral("已取消")));
            co_return;
        }
    } catch (const AudioPermissionException& e) {
        // A permission message is shown as it is; other failures get a prefix before errorText.
        if (self)
            setState(errorState(QStringLiteral("无法录音"), e.message()));
    } catch (const std::exception& e) {
        if (self)
            setState(errorState(QStringLiteral("无法录音"), QStringLiteral("启动录音失败：") + errorText(e)));
    }
}

QCoro::Task<> DesktopDictateController::stopAndCommit() {
    if (m_state.phase != DesktopDictatePhase::listening || _busy)
        co_return;
    QPointer<DesktopDictateController> self(this);
    // _busy is set before the first await, so toggle and startListening return early meanwhile.
    _busy = true;
    // No result text is passed and the error is cleared, but the insert note is kept.
    setState(m_state.copyWith(QStringLiteral("正在识别…"), DesktopDictatePhase::processing, std::nullopt, true));
    try {
        auto api = _ref.readShared(apiClientProvider);
        auto store = _ref.readShared(localStoreProvider);
        auto recorder = _ref.readShared(audioRecorderProvider);
        const AudioCapture capture = co_await recorder->stop();
        if (!self)
            co_return;
        // cancel() arrived while the recorder was stopping, so nothing is uploaded.
        if (_cancelRequested) {
            setState(idleState(QStringLiteral("已取消")));
            _busy = false;
            co_return;
        }
        setState(m_state.copyWith(QStringLiteral("正在上传并识别…")));

        const Json answer = co_await api->transcribe(capture.bytes, capture.durationMs, capture.mimeType);
        if (!self)
            co_return;
        QString transcript;
        // The transcript comes only from a string raw_text in an object answer; anything else
        // leaves it empty.
        if (answer.is_object() && answer.contains("raw_text") && answer["raw_text"].is_string())
            transcript = QString::fromStdString(answer["raw_text"].get<std::string>());
        // A whitespace-only transcript counts as empty and ends in an error without calling
        // polish.
        if (transcript.trimmed().isEmpty()) {
            setState(errorState(QStringLiteral("识别结果为空"), QStringLiteral("未识别到有效语音，请靠近麦克风再说一遍。")));
            _busy = false;
            co_return;
        }
        setState(m_state.copyWith(QStringLiteral("正在润色…")));

        const PolishResult polished = co_await api->polish(transcript);
        if (!self)
            co_return;
        const QString text = polished.polished;

        // History first: the record exists even if the insertion fails.
        const HistoryItem item = store->createLocalHistory(QStringLiteral("dictation"), transcript, text);
        co_await store->saveHistoryItem(item);
        if (!self)
            co_return;
        _ref.invalidate(historyProvider);

        auto port = _ref.readShared(desktopInsertionPortProvider);
        (void)co_await port->validateTarget();
        const DesktopInsertResult result = co_await port->insertText(text);
        if (!self)
            co_return;
        QString message;
        // The status depends on the insertion method, and the same message becomes the insertNote.
        switch (result.method) {
        case DesktopInsertMethod::accessibility:
        case DesktopInsertMethod::uia:
            message = QStringLiteral("已插入到当前输入框");
            break;
        case DesktopInsertMethod::clipboardPaste:
            message = QStringLiteral("已通过粘贴插入");
            break;
        case DesktopInsertMethod::clipboardOnly:
            message = QStringLiteral("已复制到剪贴板（请手动粘贴）");
            break;
        }
        setState({DesktopDictatePhase::success, message, std::nullopt, text, message});
        // After successToIdleMs (2000 by default) it returns to idle only if the state is still
        // success, so a newer run is not overwritten. Tying the timer to this prevents a call
        // after destruction.
        QTimer::singleShot(m_timing.successToIdleMs, this, [this] {
            if (m_state.phase == DesktopDictatePhase::success)
                setState(idleState(QString()));
        });
    } catch (const AudioCaptureException& e) {
        if (self)
            setState(errorState(QStringLiteral("录音失败"), e.message()));
    } catch (const std::exception& e) {
        // describeApiError may itself throw; _busy is cleared before rethrowing so later toggles
        // are not refused.
        if (self) {
            try {
                setState(errorState(looksLikeOffline(e) ? QStringLiteral("无网络") : QStringLiteral("失败"),
                                    describeApiError(e)));
            } catch (...) {
                _busy = false;
                throw;
            }
        }
    }
    // Both a normal finish and a caught error release _busy here.
    if (self)
        _busy = false;
}

QCoro::Task<> DesktopDictateController::cancel() {
    QPointer<DesktopDictateController> self(this);
    // The flag is set first, so a start or commit that is suspended sees it after its await.
    _cancelRequested = true;
    try {
        // A failure from the recorder's cancel is ignored, and the state still goes idle.
        co_await _ref.readShared(audioRecorderProvider)->cancel();
    } catch (const std::exception&) {
    }
    if (!self)
        co_return;
    // Clears _busy even while a stopAndCommit is suspended, so the next toggle is accepted.
    _busy = false;
    setState(idleState(QStringLiteral("已取消")));
}

const StateNotifierProvider<DesktopDictateController> desktopDictateControllerProvider{
    [](ProviderContainer& c) { return std::make_shared<DesktopDictateController>(c); }};
