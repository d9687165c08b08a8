#pragma once

#include "models/models.h"
#include "api/api_http.h"
#include "common/errors.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

// The service answered that it has no capacity now (503): the same request may succeed a moment later.
class ServiceBusyError : public ServiceError {
public:
    using ServiceError::ServiceError;
};

// The answer of polish.
struct PolishResult {
    QString polished;
    QStringList changes;
    QString provider = QStringLiteral("mock");
};

// Time limit of each operation in milliseconds, covering the whole exchange. Tests inject short ones.
struct ApiTimeouts {
    int transcribeMs = 60000;
    int polishMs = 60000;
    int translateMs = 60000;
    int speakEditMs = 60000;
    int historyMs = 15000;
    int healthMs = 8000;
    int recordingProcessMs = 90000;
    int recordingSessionMs = 20000;
    int segmentMs = 30000; // one segment of a dictation, and its finish and cancel
};

// The answer of POST /v1/dictation/segments/finish: the joined text, or the segments the service still lacks.
struct SegmentsFinish {
    std::optional<Json> answer; // raw_text, provider, duration_ms
    QList<int> missing;         // with a 409: send these again, then finish again
};

// The only client of the speech-and-language service. It holds no state besides its base URL and limits; every
// call opens its own connection. Failures leave as TimeoutError, SocketError, HttpClientError (transport, see
// HttpClient), ServiceError (a non-success status, see _ensure), FormatError or TypeError (an answer that is not
// UTF-8 JSON of the expected shape, or a read key holding a value of the wrong type). Nothing is retried or logged.
//
// Operations that return "the decoded JSON object" check the types of the keys their callers read, so callers can
// read them with optionalText() (common/typed_read.h) without further checks:
//   transcribe: raw_text, provider       translate: translated        speakEdit: result
//   recordingProcess: id                 recordingSession: status, transcript, summary, error
class ApiClient {
public:
    // Audio up to this size is encoded on the event loop (well under a millisecond); larger audio on a pool thread.
    static constexpr qsizetype kInlineEncodeLimit = 512 * 1024;

    explicit ApiClient(QString baseUrl, ApiTimeouts timeouts = {}, std::shared_ptr<HttpClient> http = nullptr);

    const QString& baseUrl() const { return m_baseUrl; }
    const ApiTimeouts& timeouts() const { return m_timeouts; }

    // Where transcribe and polish take the optional "hotwords" list from (the personal dictionary's terms); the
    // key is sent only when the list is not empty.
    // A peer that answers 400 or 422 to a body with the list and takes it without is sent none from then on (for
    // its address, while the process runs).
    void setHotwordsSource(std::function<QStringList()> source) { m_hotwords = std::move(source); }
    QStringList hotwords() const;
    bool peerRefusesHotwords() const;
    // Forgets every peer's refusal (for tests: a later server may get the same port).
    static void _forgetHotwordsRefusals();

    QCoro::Task<Json> transcribe(QByteArray audio, qint64 durationMs, QString mimeType) const;
    QCoro::Task<PolishResult> polish(QString text) const;
    QCoro::Task<Json> translate(QString text, QString sourceLang, QString targetLang) const;
    QCoro::Task<Json> speakEdit(QString instruction, QString selectedText) const;
    QCoro::Task<QList<HistoryItem>> history() const;
    // Never fails: nothing when the service is unreachable, slow, failing or answers something else than an object.
    QCoro::Task<std::optional<Json>> health() const;
    // `source` is "microphone" or "imported_file"; no duration for imports, an empty title is not sent.
    QCoro::Task<Json> recordingProcess(QByteArray audio, std::optional<qint64> durationMs, QString mimeType,
                                       QString source, std::optional<QString> title) const;
    QCoro::Task<Json> recordingSession(QString id) const;

    // The segment extension of dictation (see SegmentedDictation), used only where /health lists it.
    static bool advertisesSegments(const std::optional<Json>& health);
    // One segment (WAV, 16-bit PCM mono): the decoded answer (raw_text, provider).
    QCoro::Task<Json> dictationSegment(QString dictationId, int seq, QByteArray wav, qint64 durationMs) const;
    QCoro::Task<SegmentsFinish> finishDictationSegments(QString dictationId, int count) const;
    QCoro::Task<> cancelDictationSegments(QString dictationId) const;

    // The request address: the base URL text followed directly by the path text.
    QUrl _u(const QString& path) const;

    // Throws the ServiceError for a non-success status (or FormatError for an error body that is not valid in its
    // declared charset); returns for 200 to 299.
    static void _ensure(const HttpResponse& response);

    // Request bodies: compact JSON, keys in the service's order, audio as one standard Base64 string written
    // straight into the body.
    static QByteArray transcribeBody(const QByteArray& audio, qint64 durationMs, const QString& mimeType,
                                     const QStringList& hotwords = {});
    static QByteArray segmentBody(const QString& dictationId, int seq, const QByteArray& wav, qint64 durationMs,
                                  const QStringList& hotwords = {});
    static QByteArray polishBody(const QString& text, const QStringList& hotwords = {});
    static QByteArray recordingProcessBody(const QByteArray& audio, std::optional<qint64> durationMs,
                                           const QString& mimeType, const QString& source,
                                           const std::optional<QString>& title);

    // The `detail` rule of _ensure on its own: the message for an error body.
    static QString errorMessage(const QByteArray& body, const QByteArray& contentType);

private:
    QCoro::Task<HttpResponse> get(QString path, int timeoutMs) const;
    QCoro::Task<HttpResponse> post(QString path, QByteArray body, int timeoutMs) const;
    // post() of body(hotwords()), and once more of body({}) when a strict peer refused the list.
    QCoro::Task<HttpResponse> postWithHotwords(QString path, std::function<QByteArray(const QStringList&)> body,
                                               int timeoutMs) const;
    // The body of a successful answer as a JSON object with a text (or null) under each of `textKeys`; the
    // errors of _ensure, or FormatError/TypeError, otherwise.
    static Json answerObject(const HttpResponse& response, std::initializer_list<const char*> textKeys);

    QString m_baseUrl;
    ApiTimeouts m_timeouts;
    std::shared_ptr<HttpClient> m_http;
    std::function<QStringList()> m_hotwords;
};

// The base URL the application uses: MIRELO_API_BASE_URL from the environment when set, else the build setting.
QString configuredApiBaseUrl();

// The base URL compiled into this build (the production service), whatever the environment says. The account
// screen names it as fixed text.
QString builtInApiBaseUrl();
