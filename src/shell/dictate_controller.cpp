#include "shell/dictate_controller.h"

#include "common/errors.h"
#include "shell/dictation_pipeline.h"
#include "common/coro.h"
#include "insert/insertion_port.h"
#include "providers/history_provider.h"
#include "providers/providers.h"
#include "api/api_client.h"
#include "api/api_errors.h"
#include "audio/audio_recorder_service.h"
#include "store/desktop_prefs.h"
#include "store/local_store.h"

#include <QPointer>
#include <QTimer>

DesktopDictateState DesktopDictateState::copyWith(QString newStatus, std::optional<DesktopDictatePhase> newPhase,
                                                  std::optional<QString> newResultText, bool clearError,
                                                  bool clearInsert) const {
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

DesktopDictateController::~DesktopDictateController() = default;

DictationPipeline& DesktopDictateController::pipeline() {
    if (!m_pipeline) {
        m_pipeline = new DictationPipeline(_ref, _ref.readShared(desktopInsertionPortProvider), this);
        connect(m_pipeline, &DictationPipeline::liveText, this, [this](quint64 run, const QString& text) {
            const bool shown =
                m_state.phase == DesktopDictatePhase::listening || m_state.phase == DesktopDictatePhase::processing;
            if (run != currentRun() || !shown || m_state.liveText == text)
                return;
            DesktopDictateState next = m_state;
            next.liveText = text;
            setState(std::move(next));
        });
        connect(m_pipeline, &DictationPipeline::silenceReached, this, [this](quint64 run) {
            // As if the key were pressed: the press queue keeps it in order with real presses.
            if (run != currentRun() || m_state.phase != DesktopDictatePhase::listening)
                return;
            fireAndForget(m_autoStopPress ? m_autoStopPress() : toggle(),
                          QStringLiteral("DesktopDictateController auto-stop failed: "));
        });
    }
    return *m_pipeline;
}

quint64 DesktopDictateController::currentRun() const {
    return m_pipeline ? m_pipeline->currentRun() : 0;
}

bool DesktopDictateController::recording() const {
    return m_pipeline && m_pipeline->recording();
}

void DesktopDictateController::setState(DesktopDictateState next) {
    const DesktopDictateState previous = m_state;
    m_state = std::move(next);
    Q_EMIT stateChanged(previous, m_state);
    Q_EMIT changed();
}

DesktopDictateState DesktopDictateController::idleState(const QString& status) {
    return {DesktopDictatePhase::idle, status, std::nullopt, QString(), std::nullopt};
}

DesktopDictateState DesktopDictateController::errorState(const QString& status, const QString& error) {
    return {DesktopDictatePhase::error, status, error, QString(), std::nullopt};
}

QCoro::Task<> DesktopDictateController::queuePress(std::function<QCoro::Task<>()> press) {
    co_await m_presses.run(std::move(press));
}

QCoro::Task<> DesktopDictateController::toggle() {
    std::shared_ptr<Latch> ended;
    const QPointer<DesktopDictateController> self(this);
    // Named first: GCC 12 destroys a lambda temporary inside a co_await expression twice.
    std::function<QCoro::Task<>()> press = [&ended, self]() -> QCoro::Task<> {
        if (self)
            ended = co_await self->_handlePress();
    };
    auto queued = queuePress(std::move(press));
    co_await std::move(queued);
    // The ending press covers its dictation, outside the queue: presses that come meanwhile are handled (and
    // ignored while processing) instead of waiting for the service.
    co_await Latch::wait(ended);
}

QCoro::Task<std::shared_ptr<Latch>> DesktopDictateController::_handlePress() {
    if (_busy || m_state.phase == DesktopDictatePhase::processing)
        co_return std::shared_ptr<Latch>();
    if (m_state.phase == DesktopDictatePhase::listening) {
        auto ended = std::make_shared<Latch>();
        fireAndForget([](QPointer<DesktopDictateController> self, std::shared_ptr<Latch> done) -> QCoro::Task<> {
            try {
                if (self)
                    co_await self->stopAndCommit();
            } catch (...) {
                done->open();
                throw;
            }
            done->open();
        }(this, ended), QStringLiteral("DesktopDictateController stop failed: "));
        co_return ended;
    }
    co_await startListening();
    co_return std::shared_ptr<Latch>();
}

QCoro::Task<> DesktopDictateController::startListening() {
    if (_busy || m_state.phase == DesktopDictatePhase::listening || m_state.phase == DesktopDictatePhase::processing)
        co_return;
    QPointer<DesktopDictateController> self(this);
    DictationPipeline& pipe = pipeline();
    pipe.setAutoStopMs(DesktopPrefs::instance().autoStopSeconds() * 1000);
    const auto run = pipe.newRun();
    // The microphone starts at once (it opens on a thread of its own) and the target is captured beside it,
    // while the state below is shown; the voice bar never takes the focus. Whatever the start throws comes out
    // of the wait below, after the listening state, as it always has.
    auto starting = pipe.startRecording(run);
    DesktopDictateState listening = m_state;
    listening.liveText.clear();
    setState(listening.copyWith(m_holdToTalk ? QStringLiteral("聆听中…松开快捷键结束")
                                             : QStringLiteral("聆听中…再按快捷键结束"),
                                DesktopDictatePhase::listening, QString(), true, true));
    try {
        (void)co_await std::move(starting);
        // Stale (cancelled meanwhile): the cancel has set the state and let the microphone go.
    } catch (const AudioPermissionException& e) {
        if (self && pipe.isCurrent(run))
            setState(errorState(QStringLiteral("无法录音"), e.message()));
    } catch (const std::exception& e) {
        if (self && pipe.isCurrent(run))
            setState(errorState(QStringLiteral("无法录音"), QStringLiteral("启动录音失败：") + errorText(e)));
    }
}

namespace {

// What the bar says once the host has answered. "Inserted" only where the host saw the text arrive; when nothing
// confirms it either way, the user is asked to look before pasting, so the text does not end up there twice.
QString deliveryMessage(const DesktopInsertResult& result) {
    QString message;
    if (result.unconfirmed) {
        message = QStringLiteral("已复制，可能未插入（请先查看输入框，没有再粘贴）");
    } else {
        switch (result.method) {
        case DesktopInsertMethod::accessibility:
        case DesktopInsertMethod::uia:
        case DesktopInsertMethod::inputMethod:
            message = QStringLiteral("已插入到当前输入框");
            break;
        case DesktopInsertMethod::clipboardPaste:
            message = QStringLiteral("已通过粘贴插入");
            break;
        case DesktopInsertMethod::virtualKeyboard:
            message = QStringLiteral("已通过虚拟键盘输入");
            break;
        case DesktopInsertMethod::clipboardOnly:
            message = QStringLiteral("已复制到剪贴板（请手动粘贴）");
            break;
        }
    }
    if (result.clipboardLost)
        message += QStringLiteral("；原剪贴板内容未能保存，已被本次文字替换");
    return message;
}

// The host could neither insert nor copy: the text is not anywhere the user can paste from, but the record is
// in the history, where it can be copied.
QString undeliveredDetail(const DesktopInsertResult& result, const QString& text) {
    QString detail = text.isEmpty()       ? QStringLiteral("润色结果为空，没有可插入的文字。")
                     : result.unconfirmed ? QStringLiteral("文字可能未插入，也未能复制到剪贴板。")
                                          : QStringLiteral("文字未能插入，也未能复制到剪贴板。");
    if (!text.isEmpty() && result.message && !result.message->isEmpty())
        detail += QStringLiteral("（") + *result.message + QStringLiteral("）");
    return detail + QStringLiteral("本次结果已保存，可在「历史」中查看并复制。");
}

} // namespace

QCoro::Task<> DesktopDictateController::stopAndCommit() {
    if (m_state.phase != DesktopDictatePhase::listening || _busy)
        co_return;
    QPointer<DesktopDictateController> self(this);
    DictationPipeline& pipe = pipeline();
    const auto run = pipe.currentRun();
    _busy = true;
    setState(m_state.copyWith(QStringLiteral("正在识别…"), DesktopDictatePhase::processing, std::nullopt, true));
    // Each step's state is shown only while this dictation is the current one.
    DictationSteps steps;
    steps.stopped = [this](const AudioCapture&) { setState(m_state.copyWith(QStringLiteral("正在上传并识别…"))); };
    steps.transcribed = [this](const QString& raw, const QString&) {
        if (!raw.trimmed().isEmpty())
            setState(m_state.copyWith(QStringLiteral("正在润色…")));
    };
    try {
        const std::optional<DictationOutcome> outcome = co_await pipe.finish(run, steps);
        if (!self || !outcome || !pipe.isCurrent(run))
            co_return; // stale: a cancel or a newer dictation owns the state now
        if (outcome->emptyTranscript()) {
            setState(errorState(QStringLiteral("识别结果为空"), QStringLiteral("未识别到有效语音，请靠近麦克风再说一遍。")));
        } else {
            const QString text = outcome->polish->polished;
            const DesktopInsertResult result = outcome->delivery.value_or(DesktopInsertResult::emptyText());
            if (!result.ok) {
                setState(errorState(QStringLiteral("未能插入"), undeliveredDetail(result, text)));
            } else {
                const QString message = deliveryMessage(result);
                setState({DesktopDictatePhase::success, message, std::nullopt, text, message});
                QTimer::singleShot(m_timing.successToIdleMs, this, [this, run] {
                    if (m_state.phase == DesktopDictatePhase::success && currentRun() == run)
                        setState(idleState(QString()));
                });
            }
        }
    } catch (const AudioCaptureException& e) {
        if (self && pipe.isCurrent(run))
            setState(errorState(QStringLiteral("录音失败"), e.message()));
    } catch (const std::exception& e) {
        if (self && pipe.isCurrent(run)) {
            try {
                setState(errorState(looksLikeOffline(e) ? QStringLiteral("无网络") : QStringLiteral("失败"),
                                    describeApiError(e)));
            } catch (...) {
                _busy = false;
                throw;
            }
        }
    }
    if (self && pipe.isCurrent(run))
        _busy = false;
}

QCoro::Task<> DesktopDictateController::cancel() {
    // Everything visible happens before the first wait: the bar that asked for the cancel settles right after.
    _busy = false;
    setState(idleState(QStringLiteral("已取消")));
    auto cancelling = pipeline().cancel();
    co_await std::move(cancelling);
}

const StateNotifierProvider<DesktopDictateController> desktopDictateControllerProvider{
    [](ProviderContainer& c) { return std::make_shared<DesktopDictateController>(c); }};
