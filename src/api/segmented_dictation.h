#pragma once

// One dictation recognised segment by segment while it is recorded (the service's "dictation_segments"
// extension): each finished segment goes to the service at once under the dictation's id and the next sequence
// number, and its text comes back while the user goes on speaking. The requests are independent and idempotent,
// so a request that failed in transport is simply sent again with the same number and the same audio; texts are
// kept by number, so answers in any order, or twice, still give each text once and in its place.
//
// finish() waits for the segments still under way, asks the service for the joined text and, when the service
// says it lacks some (a lost request, a restarted service), sends those again and asks once more. Any other
// failure is thrown: the caller then uploads the whole recording instead. cancel() tells the service to drop
// everything and makes every later answer meaningless here.

#include "api/api_client.h"

#include <QMap>
#include <QObject>
#include <memory>
#include <qcoro/qcorotask.h>

class Latch;

struct SegmentRetry {
    int attempts = 4;       // of one request, on transport failures (no answer, a timeout, a reset) or "busy"
    int firstDelayMs = 250; // before the second attempt; doubled for each next one
    int finishRounds = 3;   // finish, resend the missing ones, finish again: at most this many times
};

class SegmentedDictation : public QObject, public std::enable_shared_from_this<SegmentedDictation> {
    Q_OBJECT
public:
    explicit SegmentedDictation(std::shared_ptr<const ApiClient> api, SegmentRetry retry = {});
    ~SegmentedDictation() override;

    // A fresh id: 128 random bits, URL-safe Base64 without padding (22 characters).
    static QString newDictationId();
    // Texts in order, empty ones skipped, one ASCII space only between a letter or digit and a letter or digit
    // (as the service joins them: nothing between Chinese texts).
    static QString joinTexts(const QStringList& texts);

    const QString& id() const { return m_id; }
    int count() const { return int(m_audio.size()); }
    // Every text received so far, joined in order.
    QString textSoFar() const;
    // A segment failed for good (an answer other than success): the whole recording has to go instead.
    bool failed() const { return m_failed; }
    bool cancelled() const { return m_cancelled; }

    // Sends a segment (WAV bytes) as the next sequence number, at once, without waiting for its answer.
    void send(QByteArray wav, qint64 durationMs);
    // The joined text of all segments sent: the service's answer to finish (raw_text, provider).
    QCoro::Task<Json> finish();
    // Tells the service to drop the dictation (without waiting); answers that come later are ignored.
    void cancel();

Q_SIGNALS:
    // textSoFar() changed: a segment's text came back.
    void textChanged(const QString& text);

private:
    static QCoro::Task<> sendSegment(std::shared_ptr<SegmentedDictation> self, int seq);
    template <typename T>
    static QCoro::Task<T> withRetries(std::shared_ptr<SegmentedDictation> self, std::function<QCoro::Task<T>()> request,
                                      bool evenIfCancelled = false);

    std::shared_ptr<const ApiClient> m_api;
    SegmentRetry m_retry;
    QString m_id;
    std::vector<QByteArray> m_audio;
    std::vector<qint64> m_durationMs;
    QMap<int, QString> m_texts;
    QMap<int, std::shared_ptr<Latch>> m_inFlight;
    bool m_failed = false;
    bool m_cancelled = false;
};
