/*
 * Client for a JSON-over-HTTP service, built on a shared HttpClient. Request bodies are written
 * once at their exact final size, with audio Base64-encoded straight into place. Each call posts
 * or gets, then checks the status through _ensure and validates the answer before returning JSON
 * or a typed result. Calls that carry hotwords (transcribe, polish, segments) retry once without
 * them after a 400 or 422. If the peer then accepts, its base URL is remembered for the whole
 * process. Segmented dictation posts numbered segments under one id, then finishes with a count (a
 * 409 lists the missing numbers) or cancels.
 */
#include "api/api_client.h"

#include "api/api_json.h"
#include "common/coro.h"
#include "common/errors.h"
#include "common/log.h"
#include "common/off_thread.h"

#include <QSet>
#include <QtGlobal>
#include <cstring>
#include <variant>
#include <vector>

namespace {

const QByteArray kJsonContentType = QByteArrayLiteral("application/json; charset=utf-8");
// Text that _ensure looks for in error messages, and the message it uses for a bare 503.
const QString kNotConfigured = QStringLiteral("服务未配置");

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Four characters per started group of three bytes: 0 bytes give 0, 3 give 4, 4 give 8.
qsizetype base64Length(qsizetype n) {
    return (n + 2) / 3 * 4;
}

// Standard Base64 with padding and no line breaks, written straight into its place in the body so the encoded
// audio exists only once.
void base64Into(const QByteArray& in, char* out) {
    // The caller must provide base64Length(n) writable bytes. No terminator is written.
    const auto* p = reinterpret_cast<const unsigned char*>(in.constData());
    const qsizetype n = in.size();
    qsizetype i = 0;
    // Full groups only, while three bytes remain. Example: for 4 bytes the loop encodes bytes 0 to
    // 2 and stops with i = 3.
    for (; i + 2 < n; i += 3) {
        const quint32 v = (quint32(p[i]) << 16) | (quint32(p[i + 1]) << 8) | quint32(p[i + 2]);
        out[0] = kBase64Alphabet[v >> 18];
        out[1] = kBase64Alphabet[(v >> 12) & 63];
        out[2] = kBase64Alphabet[(v >> 6) & 63];
        out[3] = kBase64Alphabet[v & 63];
        out += 4;
    }
    // One remaining byte gives two characters and "=="; two remaining bytes give three characters
    // and "=".
    if (i < n) {
        const quint32 v = (quint32(p[i]) << 16) | (i + 1 < n ? quint32(p[i + 1]) << 8 : 0);
        out[0] = kBase64Alphabet[v >> 18];
        out[1] = kBase64Alphabet[(v >> 12) & 63];
        out[2] = i + 1 < n ? kBase64Alphabet[(v >> 6) & 63] : '=';
        out[3] = '=';
    }
}

// One key of a request body: a JSON value, or audio bytes to be sent as a Base64 string.
struct Field {
    // Used directly as the JSON key, so it must outlive writeBody.
    const char* key;
    // The audio pointer is not owned: the array must stay alive until writeBody returns.
    std::variant<Json, const QByteArray*> value;
};

// Compact JSON object with the keys in the given order and non-ASCII text as UTF-8. The body is allocated once at
// its final size.
QByteArray writeBody(const std::vector<Field>& fields) {
    // The first pass builds every piece except the audio and adds up the exact size. Example:
    // {"a":1} plus 4 audio bytes under "b" gives 2 braces + 5 + 5 + 8 + 2 quotes = 22 bytes.
    std::vector<std::string> pieces;
    qsizetype total = 2; // braces
    for (size_t i = 0; i < fields.size(); ++i) {
        // Every piece but the first starts with its separating comma.
        std::string piece = i ? "," : "";
        piece += dumpCompact(Json(fields[i].key));
        piece += ':';
        if (const auto* json = std::get_if<Json>(&fields[i].value))
            piece += dumpCompact(*json);
        else
            total += base64Length(std::get<const QByteArray*>(fields[i].value)->size()) + 2; // and its quotes
        total += qsizetype(piece.size());
        pieces.push_back(std::move(piece));
    }
    // The second pass writes every byte, so the uninitialized buffer is filled completely. The
    // assertion checks the count in debug builds.
    QByteArray body(total, Qt::Uninitialized);
    char* out = body.data();
    *out++ = '{';
    for (size_t i = 0; i < fields.size(); ++i) {
        std::memcpy(out, pieces[i].data(), pieces[i].size());
        out += pieces[i].size();
        if (const auto* audio = std::get_if<const QByteArray*>(&fields[i].value)) {
            *out++ = '"';
            base64Into(**audio, out);
            out += base64Length((*audio)->size());
            *out++ = '"';
        }
    }
    *out++ = '}';
    Q_ASSERT(out == body.constData() + body.size());
    return body;
}

// The text goes through toStd and is stored as a JSON string.
Json jsonStr(const QString& s) {
    return Json(toStd(s));
}

} // namespace

// Without an HttpClient the client makes its own. The pointer is shared so that several clients
// can use one transport.
ApiClient::ApiClient(QString baseUrl, ApiTimeouts timeouts, std::shared_ptr<HttpClient> http)
    : m_baseUrl(std::move(baseUrl)), m_timeouts(timeouts),
      m_http(http ? std::move(http) : std::make_shared<HttpClient>()) {}

// Plain concatenation with no slash handling: the paths passed here begin with "/", so the base
// URL should not end with one.
QUrl ApiClient::_u(const QString& path) const {
    return QUrl(m_baseUrl + path);
}

QCoro::Task<HttpResponse> ApiClient::get(QString path, int timeoutMs) const {
    HttpRequest request;
    request.method = QByteArrayLiteral("GET");
    request.url = _u(path);
    request.timeoutMs = timeoutMs;
    co_return co_await m_http->send(std::move(request));
}

QCoro::Task<HttpResponse> ApiClient::post(QString path, QByteArray body, int timeoutMs) const {
    HttpRequest request;
    request.method = QByteArrayLiteral("POST");
    request.url = _u(path);
    request.headers.append({QByteArrayLiteral("Content-Type"), kJsonContentType});
    request.body = std::move(body);
    request.timeoutMs = timeoutMs;
    co_return co_await m_http->send(std::move(request));
}

// The message starts as the body decoded by content type. A JSON object with a non-null "detail"
// replaces it with that detail's text form.
QString ApiClient::errorMessage(const QByteArray& body, const QByteArray& contentType) {
    QString message = decodeBodyText(body, contentType);
    try {
        const Json json = parseJsonStrict(body);
        if (json.is_object()) {
            const auto detail = json.find("detail");
            if (detail != json.end() && !detail->is_null())
                message = jsonTextForm(*detail);
        }
    } catch (const std::exception&) {
        // Not JSON, or no usable detail: the body text stays the message.
    }
    return message;
}

// Only 2xx passes. A 503 whose message lacks kNotConfigured throws ServiceBusyError; a message
// containing it throws ServiceError with that message. Anything else becomes "API <status>:
// <message>", for example "API 404: no".
void ApiClient::_ensure(const HttpResponse& response) {
    if (response.statusCode >= 200 && response.statusCode <= 299)
        return;
    const QString message = errorMessage(response.body, response.header(QByteArrayLiteral("Content-Type")));
    const bool mentionsNotConfigured = message.contains(kNotConfigured);
    if (response.statusCode == 503 && !mentionsNotConfigured)
        throw ServiceBusyError(kNotConfigured);
    if (response.statusCode == 503 || mentionsNotConfigured)
        throw ServiceError(mentionsNotConfigured ? message : kNotConfigured);
    throw ServiceError(QStringLiteral("API %1: %2").arg(response.statusCode).arg(message));
}

// Each listed key is passed through optionalText and the result discarded, so whatever that check
// throws surfaces here, before the caller reads the object.
Json ApiClient::answerObject(const HttpResponse& response, std::initializer_list<const char*> textKeys) {
    _ensure(response);
    Json json = parseJsonStrict(response.body);
    if (!json.is_object())
        throw TypeError(QStringLiteral("the answer is not a JSON object"));
    for (const char* key : textKeys)
        (void)optionalText(json, key);
    return json;
}

namespace {
// The personal dictionary's terms, only when there are any: a service that does not know the key never sees it
// from a user without a dictionary.
void addHotwords(std::vector<Field>& fields, const QStringList& hotwords) {
    // An empty list adds no key at all.
    if (hotwords.isEmpty())
        return;
    Json list = Json::array();
    for (const QString& w : hotwords)
        list.push_back(toStd(w));
    fields.push_back({"hotwords", std::move(list)});
}
} // namespace

QByteArray ApiClient::transcribeBody(const QByteArray& audio, qint64 durationMs, const QString& mimeType,
                                     const QStringList& hotwords) {
    // Key order is language, mime_type, duration_ms, then hotwords if any, and audio_base64 last.
    std::vector<Field> fields{
        {"language", Json("zh-CN")}, {"mime_type", jsonStr(mimeType)}, {"duration_ms", Json(durationMs)}};
    addHotwords(fields, hotwords);
    // The audio last: the service reads the large value in place when it ends the body.
    fields.push_back({"audio_base64", &audio});
    return writeBody(fields);
}

QByteArray ApiClient::polishBody(const QString& text, const QStringList& hotwords) {
    // Mode is always "dictation"; hotwords follow when present.
    std::vector<Field> fields{{"text", jsonStr(text)}, {"mode", Json("dictation")}};
    addHotwords(fields, hotwords);
    return writeBody(fields);
}

namespace {
// The service addresses whose peer refused a body with "hotwords" and took it without: a peer that keeps strictly to
// the keys it knows. Kept for the process, per address, so a client built anew for the same address remembers.
QSet<QString>& peersWithoutHotwords() {
    // A function-local static, shared by every ApiClient in the process and keyed by base URL.
    static QSet<QString> peers;
    return peers;
}

// A strict peer answers a key it does not know with "bad request" or "unprocessable".
bool refusedTheBody(const HttpResponse& response) {
    return response.statusCode == 400 || response.statusCode == 422;
}
} // namespace

// Empty when this base URL is recorded as refusing the key, or when no hotwords callback is set.
QStringList ApiClient::hotwords() const {
    if (peersWithoutHotwords().contains(m_baseUrl))
        return {};
    return m_hotwords ? m_hotwords() : QStringList();
}

// Clears the record for every address, not just this client's.
void ApiClient::_forgetHotwordsRefusals() {
    peersWithoutHotwords().clear();
}

bool ApiClient::peerRefusesHotwords() const {
    return peersWithoutHotwords().contains(m_baseUrl);
}

QCoro::Task<HttpResponse> ApiClient::postWithHotwords(QString path, std::function<QByteArray(const QStringList&)> body,
                                                      int timeoutMs) const {
    // At most two requests. The retry happens only when words were sent and the first answer was
    // 400 or 422, so `body` must still work on its second call.
    const QStringList words = hotwords();
    HttpResponse response = co_await post(path, body(words), timeoutMs);
    if (words.isEmpty() || !refusedTheBody(response))
        co_return response;
    // Once without the list: when that is taken, the peer does not know the key, and it is not sent to it again.
    HttpResponse again = co_await post(path, body({}), timeoutMs);
    // Only a 2xx on the retry records the peer. A second refusal is returned as it is, and later
    // requests send hotwords again.
    if (again.statusCode >= 200 && again.statusCode < 300) {
        qCInfo(lcMirelo) << "ApiClient:" << m_baseUrl << "refuses \"hotwords\": sent without them from now on";
        peersWithoutHotwords().insert(m_baseUrl);
    }
    co_return again;
}

// The audio goes first here and want_summary is always true. duration_ms is added only when known,
// title only when present and non-empty.
QByteArray ApiClient::recordingProcessBody(const QByteArray& audio, std::optional<qint64> durationMs,
                                           const QString& mimeType, const QString& source,
                                           const std::optional<QString>& title) {
    std::vector<Field> fields{{"audio_base64", &audio},
                              {"mime_type", jsonStr(mimeType)},
                              {"language", Json("zh-CN")},
                              {"source", jsonStr(source)},
                              {"want_summary", Json(true)}};
    if (durationMs)
        fields.push_back({"duration_ms", Json(*durationMs)});
    if (title && !title->isEmpty())
        fields.push_back({"title", jsonStr(*title)});
    return writeBody(fields);
}

QCoro::Task<Json> ApiClient::transcribe(QByteArray audio, qint64 durationMs, QString mimeType) const {
    // The audio stays until the answer: a peer that refuses "hotwords" gets the body again without them.
    auto body = [&audio, durationMs, &mimeType](const QStringList& words) {
        return transcribeBody(audio, durationMs, mimeType, words);
    };
    const HttpResponse response =
        co_await postWithHotwords(QStringLiteral("/v1/dictation/transcribe"), body, m_timeouts.transcribeMs);
    Json json = answerObject(response, {"raw_text", "provider"});
    co_return json;
}

QCoro::Task<PolishResult> ApiClient::polish(QString text) const {
    auto body = [&text](const QStringList& words) { return polishBody(text, words); };
    // The polish request goes through the same hotwords retry as transcribe.
    const HttpResponse response = co_await postWithHotwords(QStringLiteral("/v1/polish"), body, m_timeouts.polishMs);
    const Json json = answerObject(response, {"original", "polished", "provider"});
    PolishResult result;
    result.polished = optionalText(json, "polished").value_or(QString());
    // A missing "polished" reads as empty text; a missing provider reads as "mock".
    result.provider = optionalText(json, "provider").value_or(QStringLiteral("mock"));
    const auto changes = json.find("changes");
    // A null or missing "changes" means no changes. Otherwise every element must be a string, or
    // TypeError is thrown.
    if (changes != json.end() && !changes->is_null()) {
        if (!changes->is_array())
            throw TypeError(QStringLiteral("\"changes\" is not a list"));
        for (const Json& change : *changes) {
            if (!change.is_string())
                throw TypeError(QStringLiteral("an element of \"changes\" is not a String"));
            result.changes << fromStd(change.get_ref<const std::string&>());
        }
    }
    co_return result;
}

QCoro::Task<Json> ApiClient::translate(QString text, QString sourceLang, QString targetLang) const {
    // Plain post with no hotwords and no retry.
    const QByteArray body = writeBody(
        {{"text", jsonStr(text)}, {"source_lang", jsonStr(sourceLang)}, {"target_lang", jsonStr(targetLang)}});
    const HttpResponse response = co_await post(QStringLiteral("/v1/translate"), body, m_timeouts.translateMs);
    Json json = answerObject(response, {"translated"});
    co_return json;
}

QCoro::Task<Json> ApiClient::speakEdit(QString instruction, QString selectedText) const {
    const QByteArray body =
        writeBody({{"selected_text", jsonStr(selectedText)}, {"instruction", jsonStr(instruction)}});
    const HttpResponse response = co_await post(QStringLiteral("/v1/speak-edit"), body, m_timeouts.speakEditMs);
    Json json = answerObject(response, {"result"});
    co_return json;
}

QCoro::Task<QList<HistoryItem>> ApiClient::history() const {
    const HttpResponse response = co_await get(QStringLiteral("/v1/history"), m_timeouts.historyMs);
    // Checked by hand rather than through answerObject because the answer is a list, not an
    // object.
    _ensure(response);
    const Json json = parseJsonStrict(response.body);
    if (!json.is_array())
        throw TypeError(QStringLiteral("the history answer is not a JSON list"));
    QList<HistoryItem> items;
    items.reserve(qsizetype(json.size()));
    for (const Json& element : json) {
        if (!element.is_object())
            throw TypeError(QStringLiteral("a history element is not a JSON object"));
        items.append(HistoryItem::fromJson(element));
    }
    co_return items;
}

QCoro::Task<std::optional<Json>> ApiClient::health() const {
    // Never throws a std::exception: a transport failure, a non-2xx status, bad JSON or a
    // non-object all give nullopt.
    try {
        const HttpResponse response = co_await get(QStringLiteral("/health"), m_timeouts.healthMs);
        if (response.statusCode < 200 || response.statusCode > 299)
            co_return std::nullopt;
        Json json = parseJsonStrict(response.body);
        if (!json.is_object())
            co_return std::nullopt;
        co_return json;
    } catch (const std::exception&) {
        co_return std::nullopt;
    }
}

QCoro::Task<Json> ApiClient::recordingProcess(QByteArray audio, std::optional<qint64> durationMs, QString mimeType,
                                              QString source, std::optional<QString> title) const {
    // A long recording or a large file takes longer than a frame to encode: build its body on a pool thread.
    QByteArray body;
    // Bodies up to kInlineEncodeLimit bytes are built here. Larger ones are built on a pool thread
    // while this coroutine waits, so the captured references stay valid.
    if (audio.size() <= kInlineEncodeLimit) {
        body = recordingProcessBody(audio, durationMs, mimeType, source, title);
    } else {
        auto encode = [&audio, &durationMs, &mimeType, &source, &title] {
            return recordingProcessBody(audio, durationMs, mimeType, source, title);
        };
        body = co_await runOffEventLoop(std::move(encode));
    }
    // The encoded copy in the body is all that is needed from here on. Unmapping a buffer of a hundred megabytes
    // costs the kernel a frame's time: a large one is released on a pool thread.
    if (audio.size() > kInlineEncodeLimit) {
        // The buffer is moved into the task, and its release happens when the pool thread assigns
        // an empty array. The task is not awaited.
        auto release = [dropped = std::move(audio)]() mutable { dropped = QByteArray(); };
        fireAndForget(runOffEventLoop(std::move(release)));
    }
    audio = QByteArray();
    const HttpResponse response =
        co_await post(QStringLiteral("/v1/recording/process"), std::move(body), m_timeouts.recordingProcessMs);
    Json json = answerObject(response, {"id"});
    co_return json;
}

QCoro::Task<Json> ApiClient::recordingSession(QString id) const {
    // The id is one path segment: everything outside letters, digits and -._~ is percent-encoded. An empty id or
    // a dot segment would address another resource (the HTTP layer resolves "." and ".." in paths, even encoded),
    // so such ids are refused before anything is sent.
    if (id.isEmpty() || id == QLatin1String(".") || id == QLatin1String(".."))
        throw FormatError(QStringLiteral("Invalid session id: \"%1\"").arg(id));
    // Percent-encoding keeps the id in one segment: "a/b" becomes "a%2Fb".
    const QByteArray segment = QUrl::toPercentEncoding(id);
    const HttpResponse response = co_await get(QStringLiteral("/v1/recording/sessions/") + QString::fromLatin1(segment),
                                               m_timeouts.recordingSessionMs);
    Json json = answerObject(response, {"status", "transcript", "summary", "error"});
    co_return json;
}

// True only when "extensions" is a list containing the string "dictation_segments"; elements of
// other types are skipped.
bool ApiClient::advertisesSegments(const std::optional<Json>& health) {
    if (!health || !health->is_object())
        return false;
    const auto extensions = health->find("extensions");
    if (extensions == health->end() || !extensions->is_array())
        return false;
    for (const Json& name : *extensions) {
        if (name.is_string() && name.get_ref<const std::string&>() == "dictation_segments")
            return true;
    }
    return false;
}

QByteArray ApiClient::segmentBody(const QString& dictationId, int seq, const QByteArray& wav, qint64 durationMs,
                                  const QStringList& hotwords) {
    // mime_type is always "audio/wav"; the audio comes last, after any hotwords.
    std::vector<Field> fields{{"dictation_id", jsonStr(dictationId)},
                              {"seq", Json(seq)},
                              {"language", Json("zh-CN")},
                              {"mime_type", Json("audio/wav")},
                              {"duration_ms", Json(durationMs)}};
    addHotwords(fields, hotwords);
    fields.push_back({"audio_base64", &wav});
    return writeBody(fields);
}

QCoro::Task<Json> ApiClient::dictationSegment(QString dictationId, int seq, QByteArray wav, qint64 durationMs) const {
    auto body = [&dictationId, seq, &wav, durationMs](const QStringList& words) {
        return segmentBody(dictationId, seq, wav, durationMs, words);
    };
    const HttpResponse response =
        co_await postWithHotwords(QStringLiteral("/v1/dictation/segments"), body, m_timeouts.segmentMs);
    Json json = answerObject(response, {"raw_text", "provider"});
    co_return json;
}

QCoro::Task<SegmentsFinish> ApiClient::finishDictationSegments(QString dictationId, int count) const {
    const QByteArray body = writeBody({{"dictation_id", jsonStr(dictationId)}, {"count", Json(count)}});
    const HttpResponse response =
        co_await post(QStringLiteral("/v1/dictation/segments/finish"), body, m_timeouts.segmentMs);
    SegmentsFinish result;
    // A 409 is read before answerObject, which would throw on it. Each missing number must be an
    // integer in [0, count): with count 5, [1,3] gives {1,3} and leaves the answer unset, while
    // [5] throws TypeError.
    if (response.statusCode == 409) {
        const Json json = parseJsonStrict(response.body);
        const auto missing = json.is_object() ? json.find("missing") : json.end();
        if (missing == json.end() || !missing->is_array())
            throw TypeError(QStringLiteral("a 409 of finish without \"missing\""));
        for (const Json& seq : *missing) {
            if (!seq.is_number_integer() || seq.get<qint64>() < 0 || seq.get<qint64>() >= count)
                throw TypeError(QStringLiteral("an element of \"missing\" is not a sequence number below the count"));
            result.missing << int(seq.get<qint64>());
        }
        co_return result;
    }
    result.answer = answerObject(response, {"raw_text", "provider"});
    co_return result;
}

QCoro::Task<> ApiClient::cancelDictationSegments(QString dictationId) const {
    const QByteArray body = writeBody({{"dictation_id", jsonStr(dictationId)}});
    const HttpResponse response =
        co_await post(QStringLiteral("/v1/dictation/segments/cancel"), body, m_timeouts.segmentMs);
    // Only the status is checked; the body is ignored.
    _ensure(response);
}

QString configuredApiBaseUrl() {
    // A non-empty environment value wins; an empty or unset one falls back to the built-in
    // default.
    const QString fromEnv = qEnvironmentVariable("MIRELO_API_BASE_URL");
    return fromEnv.isEmpty() ? QStringLiteral(MIRELO_API_BASE_URL_DEFAULT) : fromEnv;
}

QString builtInApiBaseUrl() {
    // The compile-time default, whatever the environment says.
    return QStringLiteral(MIRELO_API_BASE_URL_DEFAULT);
}
