#include "api/segmented_dictation.h"

#include "common/coro.h"
#include "common/errors.h"
#include "common/latch.h"
#include "common/log.h"
#include "common/typed_read.h"

#include <QRandomGenerator>
#include <qcoro/qcorotimer.h>

namespace {

bool asciiAlnum(QChar c) {
    return c.unicode() < 128 && c.isLetterOrNumber();
}

} // namespace

SegmentedDictation::SegmentedDictation(std::shared_ptr<const ApiClient> api, SegmentRetry retry)
    : m_api(std::move(api)), m_retry(retry), m_id(newDictationId()) {}

SegmentedDictation::~SegmentedDictation() = default;

QString SegmentedDictation::newDictationId() {
    quint32 words[4];
    QRandomGenerator::system()->fillRange(words);
    const QByteArray bytes(reinterpret_cast<const char*>(words), sizeof words);
    return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

QString SegmentedDictation::joinTexts(const QStringList& texts) {
    QString joined;
    for (const QString& text : texts) {
        if (text.isEmpty())
            continue;
        if (!joined.isEmpty() && asciiAlnum(joined.back()) && asciiAlnum(text.front()))
            joined += QLatin1Char(' ');
        joined += text;
    }
    return joined;
}

QString SegmentedDictation::textSoFar() const {
    return joinTexts(m_texts.values());
}

void SegmentedDictation::send(QByteArray wav, qint64 durationMs) {
    // After a failure the whole recording goes anyway: more segments would be recognised for nothing.
    if (m_cancelled || m_failed)
        return;
    const int seq = count();
    m_audio.push_back(std::move(wav));
    m_durationMs.push_back(durationMs);
    fireAndForget(sendSegment(shared_from_this(), seq), QStringLiteral("SegmentedDictation send failed: "));
}

template <typename T>
QCoro::Task<T> SegmentedDictation::withRetries(std::shared_ptr<SegmentedDictation> self,
                                               std::function<QCoro::Task<T>()> request, bool evenIfCancelled) {
    int delayMs = self->m_retry.firstDelayMs;
    for (int attempt = 1;; ++attempt) {
        try {
            co_return co_await request();
        } catch (const AppError& e) {
            // Only a request that got no answer, or whose answer was "no capacity now" (a burst of segments after a
            // stall), is sent again: any other answer, even an error, is the service's word.
            const bool transport = dynamic_cast<const TimeoutError*>(&e) || dynamic_cast<const SocketError*>(&e) ||
                                   dynamic_cast<const HttpClientError*>(&e) ||
                                   dynamic_cast<const ServiceBusyError*>(&e);
            if (!transport || attempt >= self->m_retry.attempts || (self->m_cancelled && !evenIfCancelled))
                throw;
            debugLogError(QStringLiteral("SegmentedDictation: again after: "), e);
        }
        co_await QCoro::sleepFor(std::chrono::milliseconds(delayMs));
        delayMs *= 2;
    }
}

QCoro::Task<> SegmentedDictation::sendSegment(std::shared_ptr<SegmentedDictation> self, int seq) {
    auto done = std::make_shared<Latch>();
    self->m_inFlight.insert(seq, done);
    try {
        std::function<QCoro::Task<Json>()> request = [self, seq] {
            return self->m_api->dictationSegment(self->m_id, seq, self->m_audio[size_t(seq)],
                                                 self->m_durationMs[size_t(seq)]);
        };
        const Json answer = co_await withRetries(self, std::move(request));
        if (!self->m_cancelled) {
            // A segment sent again answers its text again: said once.
            const QString before = self->textSoFar();
            self->m_texts.insert(seq, optionalText(answer, "raw_text").value_or(QString()));
            const QString after = self->textSoFar();
            if (after != before)
                Q_EMIT self->textChanged(after);
        }
    } catch (const std::exception& e) {
        if (!self->m_cancelled) {
            debugLogError(QStringLiteral("SegmentedDictation: segment %1 failed: ").arg(seq), e);
            self->m_failed = true;
        }
    }
    if (self->m_inFlight.value(seq) == done)
        self->m_inFlight.remove(seq);
    done->open();
}

QCoro::Task<Json> SegmentedDictation::finish() {
    auto self = shared_from_this();
    if (count() == 0)
        throw StateError(QStringLiteral("no segment was sent"));
    for (int round = 0; round < m_retry.finishRounds; ++round) {
        // Every segment under way has its answer (or has failed) before the service is asked for the whole.
        while (!self->m_inFlight.isEmpty()) {
            const auto waiting = self->m_inFlight.first();
            co_await Latch::wait(waiting);
        }
        if (self->m_cancelled)
            throw StateError(QStringLiteral("the dictation was cancelled"));
        if (self->m_failed)
            throw ServiceError(QStringLiteral("a segment of the dictation was not recognised"));
        const int n = self->count();
        std::function<QCoro::Task<SegmentsFinish>()> request = [self, n] {
            return self->m_api->finishDictationSegments(self->m_id, n);
        };
        const SegmentsFinish result = co_await withRetries(self, std::move(request));
        if (self->m_cancelled)
            throw StateError(QStringLiteral("the dictation was cancelled"));
        if (result.answer)
            co_return *result.answer;
        // The service lost them (a request it never saw, a restart): the same audio under the same numbers.
        for (int seq : result.missing) {
            if (!self->m_inFlight.contains(seq))
                fireAndForget(sendSegment(self, seq), QStringLiteral("SegmentedDictation send failed: "));
        }
    }
    throw ServiceError(QStringLiteral("the service still lacks segments of the dictation"));
}

void SegmentedDictation::cancel() {
    if (m_cancelled)
        return;
    m_cancelled = true;
    if (count() == 0)
        return; // the service never heard of it
    auto self = shared_from_this();
    auto cancelling = [](std::shared_ptr<SegmentedDictation> self) -> QCoro::Task<> {
        std::function<QCoro::Task<>()> request = [self] { return self->m_api->cancelDictationSegments(self->m_id); };
        // A cancel that never arrives is forgotten by the service after its idle time anyway.
        co_await withRetries(self, std::move(request), true);
    };
    fireAndForget(cancelling(self), QStringLiteral("SegmentedDictation cancel failed: "));
}
