/*
 * Runs one dictation at a time, keyed by a run id that newRun() and cancel() move on. The usual
 * order is newRun() → startRecording() → finish(), which goes on into polishAndSave(). The current
 * run's recorder lease and live segments sit in m_lease and m_live, where newRun() and cancel()
 * can reach them while a task is still waiting. Each task keeps a QPointer to itself and checks
 * live() after every co_await, so the pipeline may be destroyed or the run replaced at any wait.
 */
#include "shell/dictation_pipeline.h"

#include "common/coro.h"
#include "common/errors.h"
#include "common/typed_read.h"
#include "providers/history_provider.h"
#include "providers/providers.h"
#include "shell/live_segments.h"
#include "store/local_store.h"

// A failed result is "undelivered"; otherwise the route is the method's name, followed by "
// unconfirmed" when the host could not confirm the text arrived.
QString deliveryRoute(const DesktopInsertResult& result) {
    if (!result.ok)
        return QStringLiteral("undelivered");
    const QString method = desktopInsertMethodName(result.method);
    return result.unconfirmed ? method + QStringLiteral(" unconfirmed") : method;
}

DictationPipeline::DictationPipeline(ProviderContainer& container, std::shared_ptr<DesktopInsertionPort> port,
                                     QObject* parent)
    : QObject(parent), m_container(&container), m_port(std::move(port)) {}

// The lease, dropped here, throws away a recording still running.
DictationPipeline::~DictationPipeline() = default;

std::shared_ptr<AudioRecorderService> DictationPipeline::recorder() const {
    if (!m_container)
        throw StateError(QStringLiteral("the service container is gone"));
    return m_container->readShared(audioRecorderProvider);
}

DictationPipeline::RunId DictationPipeline::newRun() {
    // m_last only grows, so ids start at 1 and 0 never names a run. After three runs and a cancel,
    // m_current is 0 and m_last is 3; the next call returns 4, so no earlier id matches again.
    m_current = ++m_last;
    // The members are cleared before the old recording is cancelled, so the old run's later checks
    // (m_lease == lease, m_live == segments) fail and cannot reset what a new run stores.
    if (auto segments = std::exchange(m_live, nullptr))
        segments->cancel();
    // newRun() is synchronous, so the old lease's cancel runs unawaited.
    if (auto old = std::exchange(m_lease, nullptr))
        fireAndForget(old->cancel(), QStringLiteral("DictationPipeline cancel failed: "));
    return m_current;
}

QCoro::Task<> DictationPipeline::cancel() {
    // Zeroing the id first makes every pending wait of the old run find live() false, even before
    // the lease's cancel completes.
    m_current = 0;
    if (auto segments = std::exchange(m_live, nullptr))
        segments->cancel();
    if (auto lease = std::exchange(m_lease, nullptr))
        co_await lease->cancel();
}

QCoro::Task<bool> DictationPipeline::startRecording(RunId run) {
    if (!isCurrent(run) || !m_container)
        co_return false;
    const QPointer<DictationPipeline> self(this);
    auto segments = std::make_shared<LiveSegments>(m_container->readShared(apiClientProvider), m_autoStopMs);
    // Both connections capture the run id, so segments of a replaced run emit nothing. Using
    // `this` as context drops them when the pipeline goes.
    connect(segments.get(), &LiveSegments::textChanged, this, [this, run](const QString& text) {
        if (isCurrent(run))
            Q_EMIT liveText(run, text);
    });
    connect(segments.get(), &LiveSegments::silenceReached, this, [this, run] {
        if (isCurrent(run))
            Q_EMIT silenceReached(run);
    });
    // The microphone first: the first words must not wait for the target search.
    auto lease = recorder()->startRecording(segments->tap());
    // Stored before the first wait, so a cancel or newRun during the target capture reaches this
    // lease and these segments.
    m_lease = lease;
    m_live = segments;
    try {
        if (m_port) {
            auto port = m_port;
            auto capturing = port->captureTarget();
            (void)co_await std::move(capturing);
            if (!live(self, run))
                co_return false;
        }
        co_await lease->started();
    } catch (...) {
        // A start that failed holds nothing; a capture that failed lets the microphone go.
        fireAndForget(lease->cancel(), QStringLiteral("DictationPipeline cancel failed: "));
        // Cleared only if still ours: a newer run may already have stored its own lease.
        if (self && m_lease == lease)
            m_lease.reset();
        segments->cancel();
        if (self && m_live == segments)
            m_live.reset();
        // A failure of a run that went stale is swallowed; only the current run sees it.
        if (!live(self, run))
            co_return false;
        throw;
    }
    // True only if the run is still current once the recorder has started.
    co_return live(self, run);
}

QCoro::Task<std::optional<DictationOutcome>> DictationPipeline::finish(RunId run, DictationSteps steps) {
    if (!isCurrent(run) || !m_container)
        co_return std::nullopt;
    const QPointer<DictationPipeline> self(this);
    // finish() takes the lease for itself. A second finish for the same run finds it null and
    // throws the capture error below.
    auto lease = std::exchange(m_lease, nullptr);
    // Kept in m_live until its text is in: a cancel meanwhile reaches the service too.
    auto segments = m_live;
    auto api = m_container->readShared(apiClientProvider);
    try {
        if (!lease)
            throw AudioCaptureException(QStringLiteral("录音失败：未得到音频文件。请重试。"));
        auto stopping = lease->stop();
        const AudioCapture capture = co_await std::move(stopping);
        if (!live(self, run))
            co_return std::nullopt;
        if (steps.stopped)
            steps.stopped(capture);

        // The segments recognised while recording, when the service takes them; else (or when they failed) the
        // whole recording, as it always went.
        std::optional<Json> joined;
        // Without segments, or when their finish gives nothing back, joined stays empty and the
        // whole recording is uploaded.
        if (segments) {
            auto joining = segments->finish();
            joined = co_await std::move(joining);
            if (!live(self, run))
                co_return std::nullopt;
            // Reset only if no newer run or cancel has replaced m_live in the meantime.
            if (m_live == segments)
                m_live.reset();
        }
        if (!joined) {
            auto sending = api->transcribe(capture.bytes, capture.durationMs, capture.mimeType);
            joined = co_await std::move(sending);
            if (!live(self, run))
                co_return std::nullopt;
        }
        const Json& answer = *joined;
        // Missing fields read as empty. A raw text of only whitespace yields an outcome without
        // polish, which emptyTranscript() reports; nothing is polished or saved.
        const QString raw = optionalText(answer, "raw_text").value_or(QString());
        const QString provider = optionalText(answer, "provider").value_or(QString());
        if (steps.transcribed)
            steps.transcribed(raw, provider);
        if (raw.trimmed().isEmpty())
            co_return DictationOutcome{raw, provider, std::nullopt, std::nullopt};
        co_return co_await polishAndSave(run, raw, provider, std::move(steps));
    } catch (...) {
        if (segments)
            segments->cancel();
        if (self && m_live == segments)
            m_live.reset();
        if (!live(self, run))
            co_return std::nullopt;
        throw;
    }
}

QCoro::Task<std::optional<DictationOutcome>> DictationPipeline::polishAndSave(RunId run, QString rawText,
                                                                             QString asrProvider,
                                                                             DictationSteps steps) {
    if (!isCurrent(run) || !m_container)
        co_return std::nullopt;
    const QPointer<DictationPipeline> self(this);
    // A local QPointer, because `this` may be gone after a wait while the container still needs
    // checking before each invalidate.
    const QPointer<ProviderContainer> container = m_container;
    auto api = container->readShared(apiClientProvider);
    auto store = container->readShared(localStoreProvider);
    auto port = m_port;
    try {
        auto polishing = api->polish(rawText);
        PolishResult result = co_await std::move(polishing);
        if (!live(self, run))
            co_return std::nullopt;
        // The personal dictionary has the last word, whatever service answered.
        result.polished = finalDictationText(container.data(), result.polished);
        if (steps.polished)
            steps.polished(result);

        // History before the insertion: the record exists even if the insertion fails.
        HistoryItem record = store->createLocalHistory(QStringLiteral("dictation"), rawText, result.polished);
        auto saving = store->saveHistoryItem(record);
        co_await std::move(saving);
        // Saved is saved: the history list learns of it whatever became of the run.
        if (container)
            container->invalidate(historyProvider);
        // A stale run still leaves its saved record; it only skips the insertion.
        if (!live(self, run))
            co_return std::nullopt;

        DictationOutcome outcome{rawText, asrProvider, result, std::nullopt};
        if (port) {
            // The target is validated before inserting; a validation that throws aborts the
            // insertion and reaches the catch below.
            auto validating = port->validateTarget();
            (void)co_await std::move(validating);
            if (!live(self, run))
                co_return std::nullopt;
            auto inserting = port->insertText(result.polished);
            outcome.delivery = co_await std::move(inserting);
            // The route goes into the record with the text: support can tell how a dictation arrived, or why not.
            record.delivery = deliveryRoute(*outcome.delivery);
            // The same record is saved again, now carrying its delivery route.
            auto noting = store->saveHistoryItem(record);
            co_await std::move(noting);
            if (container)
                container->invalidate(historyProvider);
            if (!live(self, run))
                co_return std::nullopt;
        }
        co_return outcome;
    } catch (...) {
        // As in finish(), errors of a stale run end quietly with nothing.
        if (!live(self, run))
            co_return std::nullopt;
        throw;
    }
}
