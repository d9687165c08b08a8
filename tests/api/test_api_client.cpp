#include "common/coro.h"
#include "common/errors.h"
#include "providers/providers.h"
#include "scripted_server.h"
#include "api/api_client.h"
#include "api/api_errors.h"
#include "api/api_json.h"

#include <QRandomGenerator>
#include <QTest>

namespace {

// What an operation ended with: "ok" or the kind of error, and the error's message.
struct Outcome {
    // "ok" on success, otherwise the label that kindOf gives.
    QString kind;
    QString message;
    // Kept so that describeApiError and looksLikeOffline can run on the very exception the call
    // threw; null on success.
    std::exception_ptr error;
};

// The checks run in this order and the first match wins, so if one of these classes derives from
// another, the earlier label is the one reported. Anything else, a plain std::exception included,
// is "other".
QString kindOf(const std::exception& e) {
    if (dynamic_cast<const TimeoutError*>(&e))
        return QStringLiteral("timeout");
    if (dynamic_cast<const SocketError*>(&e))
        return QStringLiteral("socket");
    if (dynamic_cast<const HttpClientError*>(&e))
        return QStringLiteral("client");
    if (dynamic_cast<const ServiceError*>(&e))
        return QStringLiteral("service");
    if (dynamic_cast<const FormatError*>(&e))
        return QStringLiteral("format");
    if (dynamic_cast<const TypeError*>(&e))
        return QStringLiteral("type");
    return QStringLiteral("other");
}

// syncWait rethrows whatever the task threw. AppError is caught first so that its message() is
// used rather than what(). A throw of something not derived from std::exception is not caught here
// and ends the test.
Outcome outcomeOf(QCoro::Task<> task) {
    try {
        syncWait(std::move(task));
        return {QStringLiteral("ok"), {}, nullptr};
    } catch (const AppError& e) {
        return {kindOf(e), e.message(), std::current_exception()};
    } catch (const std::exception& e) {
        return {kindOf(e), QString::fromUtf8(e.what()), std::current_exception()};
    }
}

// Runs one operation by name with fixed arguments, dropping its value.
QCoro::Task<> callOp(const ApiClient* c, QString op) {
    // The arguments here are fixed, and the rows of requests_data spell out the exact bodies they
    // produce, so any change here must be matched there. For "session:" the id is everything after
    // the eight-character prefix and may be empty; an unknown name aborts the run.
    if (op == QLatin1String("transcribe"))
        co_await c->transcribe(QByteArray("\x00\x01\x02\xff", 4), 1234, QStringLiteral("audio/mp4"));
    else if (op == QLatin1String("polish"))
        co_await c->polish(QStringLiteral("嗯 你好 \"引号\""));
    else if (op == QLatin1String("translate"))
        co_await c->translate(QStringLiteral("你好"), QStringLiteral("zh"), QStringLiteral("en"));
    else if (op == QLatin1String("speakEdit"))
        co_await c->speakEdit(QStringLiteral("改短一点"), QStringLiteral("原文"));
    else if (op == QLatin1String("history"))
        co_await c->history();
    else if (op == QLatin1String("health"))
        co_await c->health();
    else if (op == QLatin1String("recordingMic"))
        co_await c->recordingProcess(QByteArray("abc"), 5000, QStringLiteral("audio/mp4"), QStringLiteral("microphone"),
                                     QStringLiteral("周会"));
    else if (op == QLatin1String("recordingImport"))
        co_await c->recordingProcess(QByteArray("abcd"), std::nullopt, QStringLiteral("audio/wav"),
                                     QStringLiteral("imported_file"), QString());
    else if (op.startsWith(QLatin1String("session:")))
        co_await c->recordingSession(op.mid(8));
    else
        qFatal("unknown op");
}

// Sets all eight limits to the same value, so a case needs no knowledge of which limit an
// operation uses.
ApiTimeouts shortTimeouts(int ms) {
    return ApiTimeouts{ms, ms, ms, ms, ms, ms, ms, ms};
}

// Gives depth opening brackets, then depth closing ones; for example, 3 gives [[[]]]. Used to
// build a body nested far deeper than any real answer.
QByteArray deepList(int depth) {
    return QByteArray(depth, '[') + QByteArray(depth, ']');
}

} // namespace

class ApiClientTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Each operation's request as the server received it.
    void requests_data() {
        // op names the callOp operation, possibly with a +hotwords suffix. answer is the body of
        // the single 200 reply, shaped so that the operation accepts it: a list for history, an
        // object with an id for a recording.
        QTest::addColumn<QString>("op");
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QByteArray>("target");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArray>("answer");

        // The expected body fixes the key order as well as the values, since it is compared byte
        // for byte with what arrived.
        QTest::newRow("transcribe") << "transcribe" << QByteArray("POST") << QByteArray("/v1/dictation/transcribe")
                                    << QByteArray(
                                           "{\"language\":\"zh-CN\",\"mime_type\":\"audio/mp4\",\"duration_ms\":1234,"
                                           "\"audio_base64\":\"AAEC/w==\"}")
                                    << QByteArray("{}");
        QTest::newRow("polish") << "polish" << QByteArray("POST") << QByteArray("/v1/polish")
                                << QString("{\"text\":\"嗯 你好 \\\"引号\\\"\",\"mode\":\"dictation\"}").toUtf8()
                                << QByteArray("{}");
        // With a personal dictionary its terms go along; with an empty one (every other row) the key is absent.
        QTest::newRow("transcribe with hotwords")
            << "transcribe+hotwords" << QByteArray("POST") << QByteArray("/v1/dictation/transcribe")
            << QString("{\"language\":\"zh-CN\",\"mime_type\":\"audio/mp4\",\"duration_ms\":1234,"
                       "\"hotwords\":[\"芦汐输入法\",\"Kubernetes\"],\"audio_base64\":\"AAEC/w==\"}")
                   .toUtf8()
            << QByteArray("{}");
        QTest::newRow("polish with hotwords")
            << "polish+hotwords" << QByteArray("POST") << QByteArray("/v1/polish")
            << QString("{\"text\":\"嗯 你好 \\\"引号\\\"\",\"mode\":\"dictation\",\"hotwords\":[\"芦汐输入法\","
                       "\"Kubernetes\"]}")
                   .toUtf8()
            << QByteArray("{}");
        QTest::newRow("translate")
            << "translate" << QByteArray("POST") << QByteArray("/v1/translate")
            << QString("{\"text\":\"你好\",\"source_lang\":\"zh\",\"target_lang\":\"en\"}").toUtf8()
            << QByteArray("{}");
        QTest::newRow("speakEdit") << "speakEdit" << QByteArray("POST") << QByteArray("/v1/speak-edit")
                                   << QString("{\"selected_text\":\"原文\",\"instruction\":\"改短一点\"}").toUtf8()
                                   << QByteArray("{}");
        QTest::newRow("history") << "history" << QByteArray("GET") << QByteArray("/v1/history") << QByteArray()
                                 << QByteArray("[]");
        QTest::newRow("health") << "health" << QByteArray("GET") << QByteArray("/health") << QByteArray()
                                << QByteArray("{}");
        QTest::newRow("recording microphone")
            << "recordingMic" << QByteArray("POST") << QByteArray("/v1/recording/process")
            << QString("{\"audio_base64\":\"YWJj\",\"mime_type\":\"audio/"
                       "mp4\",\"language\":\"zh-CN\",\"source\":\"microphone\","
                       "\"want_summary\":true,\"duration_ms\":5000,\"title\":\"周会\"}")
                   .toUtf8()
            << QByteArray("{\"id\":\"s1\"}");
        QTest::newRow("recording import, empty title")
            << "recordingImport" << QByteArray("POST") << QByteArray("/v1/recording/process")
            << QByteArray("{\"audio_base64\":\"YWJjZA==\",\"mime_type\":\"audio/wav\",\"language\":\"zh-CN\","
                          "\"source\":\"imported_file\",\"want_summary\":true}")
            << QByteArray("{\"id\":\"s2\"}");
        QTest::newRow("session plain id")
            << "session:abc-123" << QByteArray("GET") << QByteArray("/v1/recording/sessions/abc-123") << QByteArray()
            << QByteArray("{}");
        // Each reserved character of the id is percent-encoded into a single path segment: the
        // slash, space, question mark, hash and percent sign, and the last character as its UTF-8
        // bytes.
        QTest::newRow("session id with reserved characters")
            << QStringLiteral("session:a/b ?#%会") << QByteArray("GET")
            << QByteArray("/v1/recording/sessions/a%2Fb%20%3F%23%25%E4%BC%9A") << QByteArray() << QByteArray("{}");
    }
    void requests() {
        QFETCH(QString, op);
        QFETCH(QByteArray, method);
        QFETCH(QByteArray, target);
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, answer);

        ScriptedServer server;
        server.script(ScriptedReply::json(answer));
        // 5000 ms everywhere, far beyond a local round trip, so a time-out here means the call
        // hung.
        ApiClient client(server.baseUrl(), shortTimeouts(5000));
        QString call = op;
        QStringList hotwords;
        if (call.endsWith(QLatin1String("+hotwords"))) {
            // Strips the nine characters of "+hotwords", leaving the callOp name.
            call.chop(9);
            hotwords = {QStringLiteral("芦汐输入法"), QStringLiteral("Kubernetes")};
        }
        // Set on every row, so the plain rows check that an empty list leaves the key out rather
        // than sending it empty.
        client.setHotwordsSource([hotwords] { return hotwords; });
        const Outcome outcome = outcomeOf(callOp(&client, call));
        QCOMPARE(outcome.kind, QStringLiteral("ok"));

        QCOMPARE(server.requests().size(), 1);
        // One connection and one request mean the client neither retried nor opened a spare
        // connection.
        QCOMPARE(server.connections(), 1);
        const ReceivedRequest& req = server.requests().first();
        QCOMPARE(req.method, method);
        QCOMPARE(req.target, target);
        QCOMPARE(req.body, body);
        // No header of ours except the content type of a body; the rest is what the HTTP layer always sends.
        const bool hasBody = method == "POST";
        // A GET must carry no Content-Type at all; header() gives an empty array when the name is
        // absent.
        QCOMPARE(req.header("Content-Type"), hasBody ? QByteArray("application/json; charset=utf-8") : QByteArray());
        QSet<QByteArray> allowed{"host",      "content-length", "connection", "accept-encoding", "accept-language",
                                 "user-agent"};
        if (hasBody)
            allowed << "content-type";
        // Any header outside the list fails the case, with that header's name as the message.
        for (const QByteArray& name : req.headerNames())
            QVERIFY2(allowed.contains(name), name.constData());
        // For a GET both sides are zero: an absent Content-Length reads as an empty array, and
        // toInt() of that is 0.
        QCOMPARE(req.header("Content-Length").toInt(), body.size());
    }

    // A strict peer of the wire contract refuses the "hotwords" key it does not know (400 or 422): the request is
    // sent once more without it and, when that is taken, that address gets no list from then on (also through a
    // client built anew for it). Other failures are not retried, and a refusal that stays is not remembered.
    void strictPeerWithoutHotwords_data() {
        // second is 0 when no retry may happen. Then nothing more is scripted, and a retry would
        // get the server's 500 fallback and show up as an extra request.
        QTest::addColumn<QString>("op");
        QTest::addColumn<bool>("dictionary");
        QTest::addColumn<int>("first");  // status of the first answer
        QTest::addColumn<int>("second"); // status of the retry, if one is expected
        QTest::addColumn<QString>("outcome");
        QTest::addColumn<bool>("remembered");
        QTest::newRow("transcribe, 400, taken without") << "transcribe" << true << 400 << 200 << "ok" << true;
        QTest::newRow("transcribe, 422, taken without") << "transcribe" << true << 422 << 200 << "ok" << true;
        QTest::newRow("polish, 422, taken without") << "polish" << true << 422 << 200 << "ok" << true;
        QTest::newRow("polish, refused without too") << "polish" << true << 400 << 400 << "service" << false;
        QTest::newRow("transcribe, 500 is no refusal") << "transcribe" << true << 500 << 0 << "service" << false;
        // Without a dictionary the first request has no hotwords key, so the 400 cannot be blamed
        // on it and is reported as it stands.
        QTest::newRow("no dictionary, nothing to leave out") << "transcribe" << false << 400 << 0 << "service" << false;
    }
    void strictPeerWithoutHotwords() {
        QFETCH(QString, op);
        QFETCH(bool, dictionary);
        QFETCH(int, first);
        QFETCH(int, second);
        QFETCH(QString, outcome);
        QFETCH(bool, remembered);
        // What an address refuses is kept beyond a single client, as the second half of the case
        // shows, so it is cleared before and after to keep rows from leaking into one another.
        ApiClient::_forgetHotwordsRefusals();
        const QByteArray answer = op == QLatin1String("polish")
                                      ? QByteArray(R"({"original":"x","polished":"x。","provider":"p"})")
                                      : QByteArray(R"({"raw_text":"x","provider":"p"})");
        // Success bodies fit the operation; every other status gets the same body, naming hotwords
        // as the field at fault.
        auto reply = [&](int status) {
            return status == 200 ? ScriptedReply::json(answer)
                                 : ScriptedReply::http(status, R"({"detail":[{"loc":["body","hotwords"]}]})");
        };
        ScriptedServer server;
        server.script(reply(first));
        if (second)
            server.script(reply(second));
        const QStringList terms = dictionary ? QStringList{QStringLiteral("芦汐输入法")} : QStringList();
        // Held in a unique_ptr so that it can be replaced below by a fresh client for the same
        // address.
        auto client = std::make_unique<ApiClient>(server.baseUrl(), shortTimeouts(5000));
        client->setHotwordsSource([terms] { return terms; });
        QCOMPARE(outcomeOf(callOp(client.get(), op)).kind, outcome);
        // Two requests are expected only when a retry was scripted, so a retry after a 500, or
        // after a refusal with no dictionary, would fail here.
        QCOMPARE(server.requests().size(), second ? 2 : 1);
        QCOMPARE(server.requests()[0].body.contains("\"hotwords\""), dictionary);
        if (second)
            QVERIFY(!server.requests()[1].body.contains("\"hotwords\""));
        // Remembered only when the retry without the key was taken; a refusal that repeats leaves
        // nothing stored.
        QCOMPARE(client->peerRefusesHotwords(), remembered);

        // The next request, from a client built anew for the same address as after a change of 服务地址.
        client = std::make_unique<ApiClient>(server.baseUrl(), shortTimeouts(5000));
        client->setHotwordsSource([terms] { return terms; });
        server.script(ScriptedReply::json(answer));
        QCOMPARE(outcomeOf(callOp(client.get(), op)).kind, QStringLiteral("ok"));
        // The rebuilt client sends the list again unless the refusal was remembered for this
        // address.
        QCOMPARE(server.requests().last().body.contains("\"hotwords\""), dictionary && !remembered);
        // Another address is not affected.
        ScriptedServer other;
        other.script(ScriptedReply::json(answer));
        // A second server listens on another port, so its URL is a different address with no
        // refusal recorded.
        ApiClient elsewhere(other.baseUrl(), shortTimeouts(5000));
        elsewhere.setHotwordsSource([terms] { return terms; });
        QCOMPARE(outcomeOf(callOp(&elsewhere, op)).kind, QStringLiteral("ok"));
        QCOMPARE(other.requests().first().body.contains("\"hotwords\""), dictionary);
        ApiClient::_forgetHotwordsRefusals();
    }

    // The audio goes out as standard Base64 (padding, no line breaks) of exactly its bytes, at every length
    // remainder.
    void base64Body_data() {
        QTest::addColumn<int>("size");
        // Sizes 0 to 5 cover every remainder modulo 3, hence no, one and two padding characters.
        // 57 bytes make exactly 76 Base64 characters, the usual MIME line length, and 58 go one
        // past it; 100001 checks a large body.
        for (int n : {0, 1, 2, 3, 4, 5, 57, 58, 1000, 100001})
            QTest::addRow("%d bytes", n) << n;
    }
    void base64Body() {
        QFETCH(int, size);
        QByteArray audio(size, Qt::Uninitialized);
        // Seeded with the size, so each row gets the same bytes on every run.
        QRandomGenerator gen{quint32(size)};
        for (char& c : audio)
            c = char(gen.bounded(256));
        // The static body builders are called directly; no server is involved.
        const Json body = Json::parse(ApiClient::transcribeBody(audio, 7, QStringLiteral("audio/wav")).toStdString());
        QCOMPARE(QByteArray::fromStdString(body["audio_base64"].get<std::string>()), audio.toBase64());
        const Json rec = Json::parse(ApiClient::recordingProcessBody(audio, std::nullopt, QStringLiteral("audio/mp4"),
                                                                     QStringLiteral("imported_file"), std::nullopt)
                                         .toStdString());
        QCOMPARE(QByteArray::fromStdString(rec["audio_base64"].get<std::string>()), audio.toBase64());
    }

    // A call never shares a connection with an earlier one, even when the server would keep it open.
    void eachCallOpensItsOwnConnection() {
        ScriptedServer server;
        for (int i = 0; i < 2; ++i) {
            // Without Connection: close, and with a Hold end, the socket stays open after a
            // complete answer, which invites reuse. The server stops reading a socket after its
            // first request, so a request sent on a reused connection would never be answered and
            // the call would run into its 3000 ms limit.
            ScriptedReply keepAlive{"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n[]",
                                    0, ScriptedReply::End::Hold};
            server.script(keepAlive);
        }
        ApiClient client(server.baseUrl(), shortTimeouts(3000));
        QCOMPARE(outcomeOf(callOp(&client, QStringLiteral("history"))).kind, QStringLiteral("ok"));
        QCOMPARE(outcomeOf(callOp(&client, QStringLiteral("history"))).kind, QStringLiteral("ok"));
        // Two connections for two calls show that the second call opened a fresh one.
        QCOMPARE(server.connections(), 2);
        QCOMPARE(server.requests().size(), 2);
    }

    // Calls run side by side, each on its own connection: a slow answer does not hold up a quick one.
    void concurrentCalls() {
        ScriptedServer server;
        ScriptedReply slow = ScriptedReply::json("{\"translated\":\"slow\"}");
        slow.delayMs = 400;
        // Replies are handed out in arrival order, so whichever request arrives first gets the 400
        // ms reply.
        server.script(slow);
        server.script(ScriptedReply::json("{\"translated\":\"quick\"}"));
        ApiClient client(server.baseUrl(), shortTimeouts(5000));
        QStringList finished;
        auto run = [&client, &finished](QString text) -> QCoro::Task<> {
            const Json answer = co_await client.translate(text, QStringLiteral("zh"), QStringLiteral("en"));
            finished << optionalText(answer, "translated").value_or(QString());
        };
        QCoro::Task<> first = run(QStringLiteral("一"));
        // QTRY_COMPARE spins the event loop until the first request is recorded, which makes sure
        // the slow reply goes to the first call.
        QTRY_COMPARE(server.requests().size(), 1); // the first request is in before the second starts
        QCoro::Task<> second = run(QStringLiteral("二"));
        syncWait(std::move(first));
        syncWait(std::move(second));
        // The quick answer finishes first although its call started second, which could not happen
        // if calls ran one after another.
        QCOMPARE(finished, (QStringList{QStringLiteral("quick"), QStringLiteral("slow")}));
        QCOMPARE(server.connections(), 2);
    }

    // Non-success answers: the message rules and the charset of the error body.
    void ensure_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("contentType");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("message");

        const QByteArray json("application/json");
        // A 503 keeps its detail only when that detail contains the fixed wording the next two
        // rows get instead, whether or not the body is JSON.
        QTest::newRow("503 with the phrase")
            << 503 << json << QString("{\"detail\":\"ASR 服务未配置：缺少密钥\"}").toUtf8() << "service"
            << QStringLiteral("ASR 服务未配置：缺少密钥");
        QTest::newRow("503 other detail")
            << 503 << json << QByteArray("{\"detail\":\"maintenance\"}") << "service" << QStringLiteral("服务未配置");
        QTest::newRow("503 not JSON") << 503 << QByteArray("text/html") << QByteArray("<h1>down</h1>") << "service"
                                      << QStringLiteral("服务未配置");
        // The same rule applies to a 400: its detail is kept whole, without the API prefix.
        QTest::newRow("400 with the phrase") << 400 << json << QString("{\"detail\":\"LLM 服务未配置\"}").toUtf8()
                                             << "service" << QStringLiteral("LLM 服务未配置");
        // Otherwise the message is "API <status>: " plus the detail in a text form: objects as
        // {key: value}, strings without quotes, lists in brackets.
        QTest::newRow("422 array detail")
            << 422 << json
            << QByteArray("{\"detail\":[{\"loc\":[\"body\",\"text\"],\"msg\":\"field "
                          "required\",\"type\":\"value_error.missing\"}]}")
            << "service"
            << QStringLiteral("API 422: [{loc: [body, text], msg: field required, type: value_error.missing}]");
        QTest::newRow("500 not JSON") << 500 << QByteArray("text/plain") << QByteArray("Internal Server Error")
                                      << "service" << QStringLiteral("API 500: Internal Server Error");
        QTest::newRow("404 number detail")
            << 404 << json << QByteArray("{\"detail\":42}") << "service" << QStringLiteral("API 404: 42");
        // Booleans, decimals, null and empty lists print as shown, and a large number prints in
        // exponent form: 1e21 becomes 1e+21.
        QTest::newRow("409 values in a detail object")
            << 409 << json
            << QByteArray("{\"detail\":{\"ok\":false,\"ratio\":1.5,\"big\":1e21,\"none\":null,\"e\":[]}}") << "service"
            << QStringLiteral("API 409: {ok: false, ratio: 1.5, big: 1e+21, none: null, e: []}");
        // With detail null or absent, the whole raw body follows the prefix.
        QTest::newRow("null detail keeps the body") << 418 << json << QByteArray("{\"detail\":null}") << "service"
                                                    << QStringLiteral("API 418: {\"detail\":null}");
        QTest::newRow("no detail keeps the body") << 400 << json << QByteArray("{\"error\":\"x\"}") << "service"
                                                  << QStringLiteral("API 400: {\"error\":\"x\"}");
        // The body is decoded by its declared charset. Text without one, and an unknown charset,
        // fall back to Latin-1, so UTF-8 bytes show up as two characters; JSON without a charset
        // is read as UTF-8.
        QTest::newRow("declared Latin-1") << 500 << QByteArray("text/plain; charset=ISO-8859-1")
                                          << QByteArray("caf\xe9") << "service" << QStringLiteral("API 500: café");
        QTest::newRow("no charset reads Latin-1")
            << 500 << QByteArray("text/plain") << QByteArray("\xc3\xa9") << "service" << QStringLiteral("API 500: Ã©");
        QTest::newRow("JSON without charset reads UTF-8")
            << 500 << json << QString("内部错误").toUtf8() << "service" << QStringLiteral("API 500: 内部错误");
        QTest::newRow("quoted UTF-8 charset")
            << 502 << QByteArray("text/plain; charset=\"UTF-8\"") << QString("网关").toUtf8() << "service"
            << QStringLiteral("API 502: 网关");
        QTest::newRow("declared GBK") << 500 << QByteArray("text/plain; charset=GBK") << QByteArray("\xb4\xed\xce\xf3")
                                      << "service" << QStringLiteral("API 500: 错误");
        QTest::newRow("unknown charset reads Latin-1")
            << 500 << QByteArray("text/plain; charset=x-nonsense") << QByteArray("a\xe9") << "service"
            << QStringLiteral("API 500: aé");
        // Bytes that are not valid UTF-8 where UTF-8 applies give a format error instead of a
        // service error.
        QTest::newRow("malformed UTF-8 JSON error body")
            << 500 << json << QByteArray("{\"detail\":\"\xff\xfe\"}") << "format" << QString();
        QTest::newRow("malformed declared UTF-8")
            << 400 << QByteArray("text/plain; charset=utf-8") << QByteArray("bad \xc3") << "format" << QString();
        // The redirect is not followed: it is one request, reported as a failure, and its Location
        // is never fetched.
        QTest::newRow("redirects are answers")
            << 302 << QByteArray("text/plain") << QByteArray("moved") << "service" << QStringLiteral("API 302: moved");
        // Deep nesting must still end as a service error rather than a crash; with a null expected
        // message, ensure() checks only the start of the text.
        QTest::newRow("deeply nested detail") << 500 << json << "{\"detail\":" + deepList(200000) + "}"
                                              << "service" << QString();
    }
    void ensure() {
        QFETCH(int, status);
        QFETCH(QByteArray, contentType);
        QFETCH(QByteArray, body);
        QFETCH(QString, kind);
        QFETCH(QString, message);

        ScriptedServer server;
        QList<QByteArray> extra;
        // Gives the 302 a Location, so that a client that followed redirects would be seen making
        // a second request.
        if (status == 302)
            extra << "Location: /elsewhere";
        // The status line, content type and body are sent exactly as the row gives them.
        server.script(ScriptedReply::http(status, body, contentType, extra));
        ApiClient client(server.baseUrl(), shortTimeouts(5000));
        const Outcome outcome = outcomeOf(callOp(&client, QStringLiteral("translate")));
        QCOMPARE(outcome.kind, kind);
        // A null expected string skips the exact comparison; that is how the rows whose text is
        // not pinned are marked.
        if (!message.isNull())
            QCOMPARE(outcome.message, message);
        else if (kind == QLatin1String("service"))
            QVERIFY(outcome.message.startsWith(QStringLiteral("API 500: [[[[")));
        // Exactly one request: no error status is retried.
        QCOMPARE(server.requests().size(), 1);
    }

    // Successful status, unusable body: format or type errors, never a silent default.
    void successBodyFailures_data() {
        QTest::addColumn<QString>("op");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("kind");

        // "format" marks bodies that cannot be read as JSON; "type" marks JSON of the wrong shape
        // for the operation.
        QTest::newRow("not JSON") << "transcribe" << QByteArray("<html>ok</html>") << "format";
        QTest::newRow("empty body") << "translate" << QByteArray() << "format";
        QTest::newRow("bad UTF-8 inside a string")
            << "transcribe" << QByteArray("{\"raw_text\":\"\xc3(\"}") << "format";
        QTest::newRow("not an object") << "transcribe" << QByteArray("[1,2]") << "type";
        // A wrong type in any known field fails the call instead of being read as missing.
        QTest::newRow("raw_text a number") << "transcribe" << QByteArray("{\"raw_text\":5}") << "type";
        QTest::newRow("provider a list") << "transcribe" << QByteArray("{\"raw_text\":\"x\",\"provider\":[]}")
                                         << "type";
        QTest::newRow("polished a bool") << "polish" << QByteArray("{\"polished\":true}") << "type";
        QTest::newRow("original an object") << "polish" << QByteArray("{\"original\":{}}") << "type";
        QTest::newRow("non-string in changes") << "polish" << QByteArray("{\"changes\":[\"去掉语气词\",1]}") << "type";
        QTest::newRow("changes a string") << "polish" << QByteArray("{\"changes\":\"x\"}") << "type";
        QTest::newRow("translated a number") << "translate" << QByteArray("{\"translated\":1}") << "type";
        QTest::newRow("result a list") << "speakEdit" << QByteArray("{\"result\":[\"a\"]}") << "type";
        // history must be a list of objects whose keys have the right types; a single bad element
        // fails the whole answer.
        QTest::newRow("history not a list") << "history" << QByteArray("{\"items\":[]}") << "type";
        QTest::newRow("history element not an object") << "history" << QByteArray("[{\"id\":\"a\"},\"b\"]") << "type";
        QTest::newRow("history element with a bad key") << "history" << QByteArray("[{\"id\":7}]") << "type";
        QTest::newRow("session id a number") << "recordingMic" << QByteArray("{\"id\":12}") << "type";
        QTest::newRow("session status a number") << "session:s1" << QByteArray("{\"status\":3}") << "type";
        // These ids would be path segments meaning the current level, the parent level or nothing,
        // so they are refused before any request is made.
        QTest::newRow("session id of dots is refused") << "session:.." << QByteArray("{}") << "format";
        QTest::newRow("session id of one dot is refused") << "session:." << QByteArray("{}") << "format";
        QTest::newRow("empty session id is refused") << "session:" << QByteArray("{}") << "format";
        QTest::newRow("session error an object") << "session:s1" << QByteArray("{\"error\":{}}") << "type";
    }
    void successBodyFailures() {
        QFETCH(QString, op);
        QFETCH(QByteArray, body);
        QFETCH(QString, kind);

        ScriptedServer server;
        server.script(ScriptedReply::json(body));
        ApiClient client(server.baseUrl(), shortTimeouts(5000));
        QCOMPARE(outcomeOf(callOp(&client, op)).kind, kind);
        // A refused session id never reaches the wire.
        const bool refused =
            op == QLatin1String("session:") || op == QLatin1String("session:.") || op == QLatin1String("session:..");
        // The refused ids leave their scripted reply untaken; every other row uses it once.
        QCOMPARE(server.requests().size(), refused ? 0 : 1);
    }

    void successValues() {
        // The four replies are taken in order by the four calls below: polish, polish, transcribe,
        // history.
        ScriptedServer server;
        server.script(ScriptedReply::json("{\"original\":null,\"polished\":null}"));
        server.script(ScriptedReply::json(
            QString("{\"original\":\"嗯 好\",\"polished\":\"好。\",\"changes\":[\"去掉语气词\"],\"provider\":\"qwen\"}")
                .toUtf8()));
        server.script(
            ScriptedReply::json(QString("{\"raw_text\":null,\"provider\":\"whisper\",\"extra\":[1]}").toUtf8()));
        server.script(ScriptedReply::json(QString("[{\"id\":\"r1\",\"mode\":\"translate\",\"raw_text\":\"a\",\"result_"
                                                  "text\":\"b\",\"created_at\":\"2026-01-02T03:04:05Z\"},{}]")
                                              .toUtf8()));
        ApiClient client(server.baseUrl(), shortTimeouts(5000));

        const PolishResult defaults = syncWait(client.polish(QStringLiteral("x")));
        QCOMPARE(defaults.polished, QString());
        QCOMPARE(defaults.changes, QStringList());
        // null fields read as empty, and the missing provider takes the default "mock".
        QCOMPARE(defaults.provider, QStringLiteral("mock"));

        const PolishResult full = syncWait(client.polish(QStringLiteral("x")));
        QCOMPARE(full.polished, QStringLiteral("好。"));
        QCOMPARE(full.changes, QStringList{QStringLiteral("去掉语气词")});
        QCOMPARE(full.provider, QStringLiteral("qwen"));

        const Json t = syncWait(client.transcribe(QByteArray("a"), 1, QStringLiteral("audio/wav")));
        // A null raw_text gives no value at all, and the unknown "extra" key is ignored.
        QCOMPARE(optionalText(t, "raw_text").value_or(QString()), QString());
        QCOMPARE(optionalText(t, "provider").value_or(QString()), QStringLiteral("whisper"));

        const QList<HistoryItem> items = syncWait(client.history());
        QCOMPARE(items.size(), 2);
        QCOMPARE(items[0].id, QStringLiteral("r1"));
        QCOMPARE(items[0].mode, QStringLiteral("translate"));
        // The timestamp is parsed as UTC and prints with milliseconds added.
        QCOMPARE(items[0].createdAt.toIso8601(), QStringLiteral("2026-01-02T03:04:05.000Z"));
        // The empty element still becomes an item, with its mode defaulting to dictation.
        QCOMPARE(items[1].mode, QStringLiteral("dictation"));
    }

    // Transport failures and service errors, end to end through the user wording.
    void errorKinds_data() {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QString>("op");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("wording");
        // offline is the expected looksLikeOffline result; a null wording means only the format
        // prefix is checked.
        QTest::addColumn<bool>("offline");

        const QString retry = QStringLiteral("\n若持续失败，请刷新页面或检查网络。");
        QTest::newRow("time-out") << "slow"
                                  << "polish"
                                  << "timeout" << QStringLiteral("请求超时，请检查网络后重试。") << false;
        // The refused and unknown-host rows need no script: either nothing is listening at the
        // address, or the name never resolves.
        QTest::newRow("refused") << "refused"
                                 << "transcribe"
                                 << "socket" << QStringLiteral("当前无网络连接，请连上 Wi\u2011Fi / 蜂窝数据后再试。")
                                 << true;
        QTest::newRow("unknown host") << "unknownHost"
                                      << "history"
                                      << "socket"
                                      << QStringLiteral("当前无网络连接，请连上 Wi\u2011Fi / 蜂窝数据后再试。") << true;
        QTest::newRow("dropped before the headers (POST)")
            << "drop"
            << "polish"
            << "socket" << QStringLiteral("当前无网络连接，请连上 Wi\u2011Fi / 蜂窝数据后再试。") << true;
        QTest::newRow("dropped before the headers (GET)")
            << "drop"
            << "history"
            << "socket" << QStringLiteral("当前无网络连接，请连上 Wi\u2011Fi / 蜂窝数据后再试。") << true;
        QTest::newRow("reset before the headers")
            << "reset"
            << "polish"
            << "socket" << QStringLiteral("当前无网络连接，请连上 Wi\u2011Fi / 蜂窝数据后再试。") << true;
        // A Content-Length of 50 with only a few body bytes before the close fails as a client
        // error, not as offline.
        QTest::newRow("closed inside the body")
            << "partial"
            << "translate"
            << "client" << QStringLiteral("网络请求失败：Connection closed while receiving data") << false;
        QTest::newRow("service error") << "503"
                                       << "polish"
                                       << "service" << QStringLiteral("请求失败：Exception: 服务未配置") + retry
                                       << false;
        // A service error whose detail speaks of a time-out gets the time-out wording, although
        // its kind stays service.
        QTest::newRow("timed out inside a message") << "timedOutDetail"
                                                    << "speakEdit"
                                                    << "service" << QStringLiteral("请求超时，请稍后重试。") << false;
        // A detail containing the phrase in the row's name counts as offline, though the wording
        // stays the generic failure.
        QTest::newRow("无法连接 inside a message")
            << "cannotConnectDetail"
            << "speakEdit"
            << "service" << QStringLiteral("请求失败：Exception: API 502: 上游无法连接") + retry << true;
        QTest::newRow("format error") << "notJson"
                                      << "translate"
                                      << "format" << QString() << false;
    }
    void errorKinds() {
        QFETCH(QString, setup);
        QFETCH(QString, op);
        QFETCH(QString, kind);
        QFETCH(QString, wording);
        QFETCH(bool, offline);

        ScriptedServer server;
        QString base = server.baseUrl();
        // Each setup does one of three things: it scripts replies, points the client at a dead
        // address, or shortens the limit.
        int timeout = 5000;
        if (setup == QLatin1String("slow")) {
            ScriptedReply late = ScriptedReply::json("{\"polished\":\"late\"}");
            // A 1500 ms delay against a 200 ms limit; the case later waits past the delay.
            late.delayMs = 1500;
            server.script(late);
            timeout = 200;
        } else if (setup == QLatin1String("refused")) {
            QTcpServer closed;
            // Listening and then closing frees a local port that nothing accepts on, so the
            // connection is refused.
            closed.listen(QHostAddress::LocalHost);
            base = QStringLiteral("http://127.0.0.1:%1").arg(closed.serverPort());
            closed.close();
        } else if (setup == QLatin1String("unknownHost")) {
            // The .invalid top-level domain is reserved and never resolves.
            base = QStringLiteral("http://no-such-host.invalid");
        } else if (setup == QLatin1String("drop")) {
            server.script(ScriptedReply::drop());
            // The second reply is there so that a resend, by the client or its HTTP layer, would
            // succeed and be counted as a second request.
            server.script(ScriptedReply::json("{}")); // a resend would get a success
        } else if (setup == QLatin1String("reset")) {
            server.script(ScriptedReply::reset());
            server.script(ScriptedReply::json("{}"));
        } else if (setup == QLatin1String("partial")) {
            server.script(
                ScriptedReply{"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 50\r\n\r\n{\"tr"});
        } else if (setup == QLatin1String("503")) {
            server.script(ScriptedReply::http(503, "{}"));
        } else if (setup == QLatin1String("timedOutDetail")) {
            server.script(ScriptedReply::http(504, "{\"detail\":\"upstream timed out\"}"));
        } else if (setup == QLatin1String("cannotConnectDetail")) {
            server.script(ScriptedReply::http(502, QString("{\"detail\":\"上游无法连接\"}").toUtf8()));
        } else if (setup == QLatin1String("notJson")) {
            server.script(ScriptedReply::json("nope"));
        }

        ApiClient client(base, shortTimeouts(timeout));
        const Outcome outcome = outcomeOf(callOp(&client, op));
        QCOMPARE(outcome.kind, kind);
        const QString described = describeApiError(outcome.error);
        if (!wording.isNull())
            QCOMPARE(described, wording);
        else
            QVERIFY(described.startsWith(QStringLiteral("请求失败：FormatException: ")));
        // describeApiError and looksLikeOffline take the stored exception, so the same error goes
        // through the user wording as the app would show it.
        QCOMPARE(looksLikeOffline(outcome.error), offline);
        // Nothing is sent twice: not by us, and not by the HTTP layer behind our back.
        if (setup == QLatin1String("drop") || setup == QLatin1String("reset"))
            QCOMPARE(server.requests().size(), 1);
        if (setup == QLatin1String("slow")) {
            // The late answer arrives after the failure and changes nothing.
            QTest::qWait(1600);
            QCOMPARE(server.requests().size(), 1);
        }
    }

    // describeApiError and looksLikeOffline over errors of every origin.
    void wording_data() {
        // which selects the exception built in the switch in wording(), one case per row, in the
        // same order.
        QTest::addColumn<int>("which");
        QTest::addColumn<QString>("wording");
        QTest::addColumn<bool>("offline");
        const QString retry = QStringLiteral("\n若持续失败，请刷新页面或检查网络。");
        const QString cannot = QStringLiteral("无法连接服务器（无网或 API 未启动）。请检查网络与 API_BASE_URL。");
        QTest::newRow("timeout") << 0 << QStringLiteral("请求超时，请检查网络后重试。") << false;
        QTest::newRow("socket") << 1 << QStringLiteral("当前无网络连接，请连上 Wi\u2011Fi / 蜂窝数据后再试。") << true;
        // Client errors are matched by their text without regard to case, as the upper-case
        // refusal shows. A text with no known pattern keeps its own message behind the network
        // prefix.
        QTest::newRow("client: refused, any case") << 2 << cannot << true;
        QTest::newRow("client: reset") << 3 << cannot << true;
        QTest::newRow("client: host lookup") << 4 << cannot << true;
        QTest::newRow("client: unreachable") << 5 << cannot << true;
        QTest::newRow("client: client exception") << 6 << cannot << true;
        QTest::newRow("client: other") << 7 << QStringLiteral("网络请求失败：Handshake Failed") << false;
        QTest::newRow("service 服务未配置") << 8 << QStringLiteral("请求失败：Exception: 服务未配置") + retry << false;
        // Plain exceptions and service errors are matched by text too, with a different offline
        // wording. These text matches are case-sensitive, as the last row shows.
        QTest::newRow("text SocketException") << 9 << QStringLiteral("当前无网络连接，请连上网络后重试。") << true;
        QTest::newRow("text Failed host lookup") << 10 << QStringLiteral("当前无网络连接，请连上网络后重试。") << true;
        QTest::newRow("text Network is unreachable")
            << 11 << QStringLiteral("当前无网络连接，请连上网络后重试。") << true;
        QTest::newRow("text ClientException") << 12 << QStringLiteral("当前无网络连接，请连上网络后重试。") << true;
        QTest::newRow("text TimeoutException") << 13 << QStringLiteral("请求超时，请稍后重试。") << false;
        QTest::newRow("text LateInitializationError")
            << 14 << QStringLiteral("本地组件未就绪（常见于网页选文件）。请刷新页面后重试，或换 Chrome 再导入。")
            << false;
        QTest::newRow("format error") << 15 << QStringLiteral("请求失败：FormatException: bad") + retry << false;
        QTest::newRow("state error") << 16 << QStringLiteral("请求失败：Bad state: no") + retry << false;
        // An exception that is not a std::exception still gets a description.
        QTest::newRow("not a std::exception") << 17 << QStringLiteral("请求失败：unknown error") + retry << false;
        QTest::newRow("lower-case socketexception is no match")
            << 18 << QStringLiteral("请求失败：socketexception") + retry << false;
    }
    void wording() {
        QFETCH(int, which);
        QFETCH(QString, wording);
        QFETCH(bool, offline);
        std::exception_ptr e;
        switch (which) {
        case 0:
            e = std::make_exception_ptr(TimeoutError(QStringLiteral("Future not completed"), 60000));
            break;
        case 1:
            e = std::make_exception_ptr(SocketError(QStringLiteral("Failed host lookup: 'x'")));
            break;
        case 2:
            e = std::make_exception_ptr(HttpClientError(QStringLiteral("CONNECTION REFUSED by peer")));
            break;
        case 3:
            e = std::make_exception_ptr(HttpClientError(QStringLiteral("Connection reset by peer")));
            break;
        case 4:
            e = std::make_exception_ptr(HttpClientError(QStringLiteral("Failed host lookup: 'a'")));
            break;
        case 5:
            e = std::make_exception_ptr(HttpClientError(QStringLiteral("Network is unreachable")));
            break;
        case 6:
            e = std::make_exception_ptr(HttpClientError(QStringLiteral("Client Exception: x")));
            break;
        case 7:
            e = std::make_exception_ptr(HttpClientError(QStringLiteral("Handshake Failed")));
            break;
        case 8:
            e = std::make_exception_ptr(ServiceError(QStringLiteral("服务未配置")));
            break;
        case 9:
            e = std::make_exception_ptr(std::runtime_error("SocketException: OS Error"));
            break;
        case 10:
            e = std::make_exception_ptr(ServiceError(QStringLiteral("Failed host lookup: 'api'")));
            break;
        case 11:
            e = std::make_exception_ptr(std::runtime_error("Network is unreachable"));
            break;
        case 12:
            e = std::make_exception_ptr(std::runtime_error("ClientException: x"));
            break;
        case 13:
            e = std::make_exception_ptr(std::runtime_error("TimeoutException after 0:00:01"));
            break;
        case 14:
            e = std::make_exception_ptr(std::runtime_error("LateInitializationError: Field"));
            break;
        case 15:
            e = std::make_exception_ptr(FormatError(QStringLiteral("bad")));
            break;
        case 16:
            e = std::make_exception_ptr(StateError(QStringLiteral("no")));
            break;
        case 17:
            // An int is thrown here, the one case outside any exception class.
            e = std::make_exception_ptr(42);
            break;
        case 18:
            e = std::make_exception_ptr(std::runtime_error("socketexception"));
            break;
        }
        QCOMPARE(describeApiError(e), wording);
        QCOMPARE(looksLikeOffline(e), offline);
    }

    // health never fails: every problem gives nothing.
    void health_data() {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<bool>("hasValue");
        QTest::newRow("object") << "ok" << true;
        // Transport faults, error statuses and unreadable bodies all count as no value.
        QTest::newRow("refused") << "refused" << false;
        QTest::newRow("time-out") << "slow" << false;
        QTest::newRow("not an object") << "list" << false;
        QTest::newRow("status 500") << "500" << false;
        QTest::newRow("status 503 with an object") << "503" << false;
        QTest::newRow("not JSON") << "text" << false;
        QTest::newRow("bad UTF-8") << "badUtf8" << false;
        QTest::newRow("dropped") << "drop" << false;
    }
    void health() {
        QFETCH(QString, setup);
        QFETCH(bool, hasValue);
        ScriptedServer server;
        QString base = server.baseUrl();
        if (setup == QLatin1String("ok"))
            server.script(ScriptedReply::json("{\"asr_provider\":\"mock\",\"llm_provider\":{\"name\":\"qwen\"}}"));
        else if (setup == QLatin1String("refused")) {
            // The listener goes out of scope at the end of this block, which closes it, so the
            // port refuses by the time the call runs.
            QTcpServer closed;
            closed.listen(QHostAddress::LocalHost);
            base = QStringLiteral("http://127.0.0.1:%1").arg(closed.serverPort());
        } else if (setup == QLatin1String("slow")) {
            ScriptedReply late = ScriptedReply::json("{}");
            late.delayMs = 1000;
            server.script(late);
        } else if (setup == QLatin1String("list"))
            server.script(ScriptedReply::json("[]"));
        else if (setup == QLatin1String("500"))
            server.script(ScriptedReply::http(500, "{}"));
        else if (setup == QLatin1String("503"))
            server.script(ScriptedReply::http(503, "{\"detail\":\"服务未配置\"}"));
        else if (setup == QLatin1String("text"))
            server.script(ScriptedReply::json("ok"));
        else if (setup == QLatin1String("badUtf8"))
            server.script(ScriptedReply::json("{\"a\":\"\xff\"}"));
        else if (setup == QLatin1String("drop"))
            server.script(ScriptedReply::drop());
        // Every limit is 5000 ms, so that only the slow row can time out.
        ApiTimeouts t = shortTimeouts(5000);
        // Only the health limit is shortened, to 150 ms against a 1000 ms delay.
        t.healthMs = setup == QLatin1String("slow") ? 150 : 5000;
        ApiClient client(base, t);
        // health returns an optional instead of throwing, so every fault shows up as an empty
        // value.
        const std::optional<Json> value = syncWait(client.health());
        QCOMPARE(value.has_value(), hasValue);
        if (hasValue)
            QCOMPARE(jsonTextForm((*value)["llm_provider"]), QStringLiteral("{name: qwen}"));
    }

    void baseUrlSetting() {
        // The environment variable takes precedence over the compiled default while it is set.
        qputenv("MIRELO_API_BASE_URL", "http://10.0.0.1:9000");
        QCOMPARE(configuredApiBaseUrl(), QStringLiteral("http://10.0.0.1:9000"));
        {
            ProviderContainer container;
            QCOMPARE(container.read(apiClientProvider).baseUrl(), QStringLiteral("http://10.0.0.1:9000"));
            // Two reads give the same shared instance.
            QCOMPARE(container.readShared(apiClientProvider), container.readShared(apiClientProvider));
        }
        qunsetenv("MIRELO_API_BASE_URL");
        // With the variable unset, the build-time default from the test's compile definition
        // applies.
        QCOMPARE(configuredApiBaseUrl(), QStringLiteral(MIRELO_TEST_API_BASE_URL_DEFAULT));
        const ApiClient client(QStringLiteral("http://h:1/api"));
        // The base's own path is kept, and the operation path is appended after it.
        QCOMPARE(client._u(QStringLiteral("/v1/polish")).toString(), QStringLiteral("http://h:1/api/v1/polish"));
        // The specified limits are the defaults.
        QCOMPARE(client.timeouts().transcribeMs, 60000);
        QCOMPARE(client.timeouts().historyMs, 15000);
        QCOMPARE(client.timeouts().healthMs, 8000);
        QCOMPARE(client.timeouts().recordingProcessMs, 90000);
        QCOMPARE(client.timeouts().recordingSessionMs, 20000);
    }
};

// Runs without a GUI application; the event loop it provides is what the sockets and timers need.
QTEST_GUILESS_MAIN(ApiClientTest)
#include "test_api_client.moc"
