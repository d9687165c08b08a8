// Both sides of the wire: the application's own ApiClient against the real mirelo-service, for every operation,
// with the default engines (mock recognition, rules polisher) and with OpenAI-compatible engines behind a
// scripted upstream. What the user would read is checked through describeApiError.

#include "service_fixture.h"

#include "common/coro.h"
#include "common/errors.h"
#include "api/api_client.h"
#include "api/api_errors.h"
#include "api/api_json.h"

#include <QDateTime>
#include <QTemporaryDir>

namespace {

// Filler words and a self-correction give both polishers work to do; cleanupTestCase searches both
// logs for fragments of this text.
const QString kUserText = QStringLiteral("嗯，那个，帮我把周报发给张三，哦不，发给李四");
// The key handed to the OpenAI-compatible engines; it must appear in neither log nor the health
// answer.
const QString kKey = QStringLiteral("sk-contract-1b2c3d");

// Runs an operation and returns the error it failed with (nullptr when it succeeded).
template <typename T>
std::exception_ptr failureOf(QCoro::Task<T>&& task) {
    // syncWait drives the task to completion; any exception is captured and returned rather than
    // failing the test, so callers can assert on it.
    try {
        syncWait(std::move(task));
        return nullptr;
    } catch (...) {
        return std::current_exception();
    }
}

// A string the caller reads from an answer; absent gives "".
QString textOf(const Json& json, const char* key) {
    // Missing and non-text values both come back empty, so comparisons fail instead of throwing.
    return optionalText(json, key).value_or(QString());
}

// Rethrowing sorts the error by type: a ServiceError yields its message, and any other
// std::exception gets a prefix, so a comparison against service wording fails visibly.
QString messageOf(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const ServiceError& e) {
        return e.message();
    } catch (const std::exception& e) {
        return QStringLiteral("not a service error: ") + QString::fromUtf8(e.what());
    }
}

} // namespace

// TestContract runs two services from one temporary folder, both driven through ApiClient. Slots
// share the upstream handlers: upstreamFailureReadsAsItsReason installs a 401 transcription reply
// and hotwordsReachTheUpstream replaces it, so slot order matters.
class TestContract : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    // One recording, made once, is reused for every upload.
    QByteArray m_capture;
    std::unique_ptr<ScriptedUpstream> m_up;
    std::unique_ptr<ServiceProcess> m_defaults; // mock + rules, no history
    std::unique_ptr<ServiceProcess> m_real;     // openai engines, history kept

    // Each call builds a fresh client for that service's URL, so a hotword source set on one copy
    // never leaks into another slot.
    ApiClient client(const ServiceProcess& s) const { return ApiClient(s.baseUrl()); }

private Q_SLOTS:
    void initTestCase() {
        QVERIFY(m_dir.isValid());
        m_capture = makeAudio(m_dir.path(), QStringLiteral("m4a"), 2);
        QVERIFY(!m_capture.isEmpty());
        m_up = std::make_unique<ScriptedUpstream>();
        // The default transcription reply; later slots replace it.
        m_up->onTranscribe([](const ScriptedUpstream::Received&, httplib::Response& res) {
            res.set_content(R"({"text":"帮我把周报发给李四"})", "application/json");
        });
        // The reply is chosen by searching the first message (the system prompt) for the task's
        // words: polish, translate, minutes. The first match wins, and speak-edit falls through to
        // the last branch.
        m_up->onChat([](const ScriptedUpstream::Received& r, httplib::Response& res) {
            const std::string system = nlohmann::json::parse(r.body)["messages"][0]["content"];
            std::string answer;
            if (system.find("润色") != std::string::npos)
                answer = R"({"polished":"帮我把周报发给李四。","changes":["去掉语气词","口误更正"]})";
            else if (system.find("翻译") != std::string::npos)
                answer = "Send the weekly report to Li Si.";
            else if (system.find("纪要") != std::string::npos)
                answer = "- 周报发给李四";
            else
                answer = "请把周报发给李四。";
            // For polishing, the answer is itself JSON text that the service must parse out of the
            // chat reply.
            res.set_content(ScriptedUpstream::chatReply(answer), "application/json");
        });
        // With no environment, this service uses the mock and rules engines.
        m_defaults = std::make_unique<ServiceProcess>(m_dir.path() + "/defaults");
        QVERIFY2(m_defaults->start(), m_defaults->log().constData());
        // Both engines point at the same upstream with the same key, and history is kept.
        m_real = std::make_unique<ServiceProcess>(m_dir.path() + "/real",
                                                  QMap<QString, QString>{{"MIRELO_ASR", "openai"},
                                                                         {"MIRELO_ASR_BASE_URL", m_up->baseUrl()},
                                                                         {"MIRELO_ASR_API_KEY", kKey},
                                                                         {"MIRELO_LLM", "openai"},
                                                                         {"MIRELO_LLM_BASE_URL", m_up->baseUrl()},
                                                                         {"MIRELO_LLM_API_KEY", kKey},
                                                                         {"MIRELO_LLM_MODEL", "test-model"},
                                                                         {"MIRELO_KEEP_HISTORY", "1"}});
        QVERIFY2(m_real->start(), m_real->log().constData());
    }

    void cleanupTestCase() {
        // Neither service wrote what the user said, nor a key, to its log.
        for (ServiceProcess* s : {m_defaults.get(), m_real.get()}) {
            const QString log = QString::fromUtf8(s->log());
            QVERIFY(!log.contains(QStringLiteral("周报")));
            QVERIFY(!log.contains(QStringLiteral("李四")));
            QVERIFY(!log.contains(kKey));
        }
        m_defaults.reset();
        m_real.reset();
        m_up.reset();
    }

    void healthNamesTheEngines() {
        const auto defaults = syncWait(client(*m_defaults).health());
        QVERIFY(defaults.has_value());
        QCOMPARE(jsonTextForm((*defaults)["asr_provider"]), QStringLiteral("mock"));
        QCOMPARE(jsonTextForm((*defaults)["llm_provider"]), QStringLiteral("rules"));
        // Only a non-empty version is required, not a particular one.
        QVERIFY(!jsonTextForm((*defaults)["version"]).isEmpty());
        const auto real = syncWait(client(*m_real).health());
        QVERIFY(real.has_value());
        QCOMPARE(jsonTextForm((*real)["asr_provider"]), QStringLiteral("openai"));
        // The whole health answer is searched for the key, not just known fields.
        QVERIFY(!QString::fromStdString(real->dump()).contains(kKey));
    }

    // With the default engines, everything that needs a real engine reads "服务未配置" with what to set, in the
    // application's own wording; polishing works offline.
    void defaultsSayNotConfigured() {
        const ApiClient api = client(*m_defaults);
        // Each failure is paired with a name, which becomes the message when an operation
        // unexpectedly succeeds.
        const std::vector<std::pair<const char*, std::exception_ptr>> failures{
            {"transcribe", failureOf(api.transcribe(m_capture, 2000, QStringLiteral("audio/mp4")))},
            {"translate", failureOf(api.translate(kUserText, QStringLiteral("zh"), QStringLiteral("en")))},
            {"speakEdit", failureOf(api.speakEdit(QStringLiteral("改正式一点"), kUserText))},
            {"recordingProcess", failureOf(api.recordingProcess(m_capture, 2000, QStringLiteral("audio/mp4"),
                                                                QStringLiteral("microphone"), QStringLiteral("周会")))}};
        for (const auto& [name, error] : failures) {
            // A null pointer here means the operation did not throw.
            QVERIFY2(error, name);
            const QString message = messageOf(error);
            QVERIFY2(message.startsWith(QStringLiteral("服务未配置：")), qPrintable(message));
            QVERIFY2(message.contains(QStringLiteral("MIRELO_")), qPrintable(message));
            // The exact user wording is asserted: a fixed prefix, the service message, then a
            // fixed advice line.
            const QString wording = describeApiError(error);
            QCOMPARE(wording, QStringLiteral("请求失败：Exception: ") + message +
                                  QStringLiteral("\n若持续失败，请刷新页面或检查网络。"));
            // A "not configured" error must not be mistaken for the client being offline.
            QVERIFY(!looksLikeOffline(error));
        }
        // The rules polisher needs no engine: it drops the filler word and applies the spoken
        // correction.
        const PolishResult polished = syncWait(api.polish(kUserText));
        QCOMPARE(polished.polished, QStringLiteral("帮我把周报发给李四。"));
        QCOMPARE(polished.provider, QStringLiteral("rules"));
        QVERIFY(polished.changes.contains(QStringLiteral("去掉语气词「嗯」")));
        QVERIFY(std::any_of(polished.changes.begin(), polished.changes.end(),
                            [](const QString& c) { return c.startsWith(QStringLiteral("按口误更正")); }));
        // Without MIRELO_KEEP_HISTORY the history stays empty, even after a successful polish.
        QVERIFY(syncWait(api.history()).isEmpty()); // no user text kept by default
    }

    // A malformed upload is the client's mistake even while no engine is set up: it is not hidden behind
    // "not configured".
    void badAudioBeforeNotConfigured() {
        // "AB==" has non-zero leftover bits, so the 422 must come before any engine check on the
        // default service.
        const RawExchange ex = rawExchange(
            m_defaults->port(), postRequest("/v1/dictation/transcribe", R"({"duration_ms":1,"audio_base64":"AB=="})"));
        QCOMPARE(ex.status(), 422);
        QVERIFY(QString::fromUtf8(ex.body()).contains(QStringLiteral("Base64")));
    }

    void unknownSessionIsA404() {
        const auto error = failureOf(client(*m_defaults).recordingSession(QStringLiteral("no-such-session")));
        // The client's message is "API", the status, then the service's detail verbatim.
        QCOMPARE(messageOf(error), QStringLiteral("API 404: 没有这个录音会话（可能已过保留期被删除）"));
    }

    // Real engines: transcribe, polish, translate, speak-edit, then the history holds the three results.
    void dictationRoundTrip() {
        const ApiClient api = client(*m_real);
        const Json transcript = syncWait(api.transcribe(m_capture, 2000, QStringLiteral("audio/mp4")));
        QCOMPARE(textOf(transcript, "raw_text"), QStringLiteral("帮我把周报发给李四"));
        QCOMPARE(textOf(transcript, "provider"), QStringLiteral("openai"));
        const PolishResult polished = syncWait(api.polish(kUserText));
        QCOMPARE(polished.polished, QStringLiteral("帮我把周报发给李四。"));
        // The changes list is taken from the upstream's JSON unchanged and in order.
        QCOMPARE(polished.changes, (QStringList{QStringLiteral("去掉语气词"), QStringLiteral("口误更正")}));
        QCOMPARE(polished.provider, QStringLiteral("openai"));
        const Json translated = syncWait(api.translate(QStringLiteral("把周报发给李四"), QStringLiteral("zh"),
                                                       QStringLiteral("en")));
        QCOMPARE(textOf(translated, "translated"), QStringLiteral("Send the weekly report to Li Si."));
        const Json edited = syncWait(api.speakEdit(QStringLiteral("改正式一点"), QStringLiteral("把周报发给李四")));
        QCOMPARE(textOf(edited, "result"), QStringLiteral("请把周报发给李四。"));

        // Three items are expected. The transcription adds none of its own, and the polish is
        // stored under mode dictation, as the check on the polished item relies on.
        const QList<HistoryItem> history = syncWait(api.history());
        QCOMPARE(history.size(), 3);
        QStringList modes;
        for (const auto& item : history) {
            modes << item.mode;
            QVERIFY(item.id.startsWith(QStringLiteral("svc-")));
            // epochMicros / 1000 gives milliseconds. The age must fall within ten minutes, so a
            // shift of whole hours fails.
            const qint64 age = QDateTime::currentMSecsSinceEpoch() - item.createdAt.epochMicros() / 1000;
            QVERIFY2(age >= 0 && age < 600000, qPrintable(QString::number(age))); // read as a real UTC time
        }
        // Sorting makes the check independent of the order history returns.
        modes.sort();
        QCOMPARE(modes, (QStringList{QStringLiteral("dictation"), QStringLiteral("speak_edit"),
                                     QStringLiteral("translate")}));
        // The polish entry is the one stored under mode dictation.
        const auto polishedItem = std::find_if(history.begin(), history.end(),
                                               [](const HistoryItem& i) { return i.mode == QLatin1String("dictation"); });
        QCOMPARE(polishedItem->rawText, kUserText);
        QCOMPARE(polishedItem->resultText, QStringLiteral("帮我把周报发给李四。"));
    }

    // The workbench's flow: upload, then poll the session the way it does until ready.
    void recordingRoundTrip_data() {
        QTest::addColumn<QString>("source");
        QTest::addColumn<bool>("withDuration");
        QTest::addColumn<QString>("title");
        QTest::newRow("microphone recording") << "microphone" << true << "周会";
        QTest::newRow("imported file, no duration, empty title") << "imported_file" << false << "";
    }
    void recordingRoundTrip() {
        QFETCH(QString, source);
        QFETCH(bool, withDuration);
        QFETCH(QString, title);
        const ApiClient api = client(*m_real);
        // A duration of 2000 ms or none, and a title, or none when the row's title is empty.
        const Json accepted = syncWait(api.recordingProcess(
            m_capture, withDuration ? std::optional<qint64>(2000) : std::nullopt, QStringLiteral("audio/ogg"), source,
            title.isEmpty() ? std::nullopt : std::optional<QString>(title)));
        const QString id = textOf(accepted, "id");
        QVERIFY(!id.isEmpty());
        Json session;
        QString status;
        // Up to 500 polls, each followed by a 20 ms wait, stopping at ready. failed or
        // partial_ready end the test with the session's error text.
        for (int i = 0; i < 500 && status != QLatin1String("ready"); ++i) {
            session = syncWait(api.recordingSession(id));
            status = textOf(session, "status");
            QVERIFY2(status != QLatin1String("failed") && status != QLatin1String("partial_ready"),
                     qPrintable(textOf(session, "error")));
            QTest::qWait(20);
        }
        // Reached also when the polls run out, so a stuck session fails here.
        QCOMPARE(status, QStringLiteral("ready"));
        QCOMPARE(textOf(session, "transcript"), QStringLiteral("帮我把周报发给李四"));
        // The summary comes from the minutes branch of the chat handler.
        QCOMPARE(textOf(session, "summary"), QStringLiteral("- 周报发给李四"));
        QVERIFY(!optionalText(session, "error").has_value());
    }

    // An upstream failure reaches the user as the service's reason, not as a bare time-out or "not configured".
    void upstreamFailureReadsAsItsReason() {
        // This replacement stays in place for later slots until another handler is installed.
        m_up->onTranscribe([](const ScriptedUpstream::Received&, httplib::Response& res) {
            res.status = 401;
            res.set_content(R"({"error":{"message":"invalid key"}})", "application/json");
        });
        const auto error = failureOf(client(*m_real).transcribe(m_capture, 2000, QStringLiteral("audio/mp4")));
        const QString message = messageOf(error);
        // An upstream 401 reaches the client as a service 502 carrying a readable reason.
        QVERIFY2(message.startsWith(QStringLiteral("API 502: 语音识别服务返回 HTTP 401：密钥无效")), qPrintable(message));
        QVERIFY(describeApiError(error).startsWith(QStringLiteral("请求失败：Exception: API 502: ")));
    }

    // The personal dictionary's terms: from the client through the service to the upstream (the transcription
    // prompt, the language model's instructions), kept intact by the rules polisher, and absent without any.
    void hotwordsReachTheUpstream_data() {
        QTest::addColumn<QStringList>("hotwords");
        QTest::addColumn<QString>("prompt"); // "-" for no prompt field
        QTest::addColumn<QString>("rulesPolished");
        // The transcription prompt joins the terms with "、".
        QTest::newRow("dictionary") << QStringList{QStringLiteral("芦汐输入法"), QStringLiteral("K8s集群")}
                                    << QStringLiteral("芦汐输入法、K8s集群") << QStringLiteral("芦汐输入法部署到 K8s集群上。");
        // With no dictionary the rules polisher inserts a space between K8s and the following
        // word; with the dictionary term it leaves the term intact.
        QTest::newRow("no dictionary") << QStringList{} << QStringLiteral("-")
                                       << QStringLiteral("芦汐输入法部署到 K8s 集群上。");
    }
    void hotwordsReachTheUpstream() {
        QFETCH(QStringList, hotwords);
        QFETCH(QString, prompt);
        QFETCH(QString, rulesPolished);
        // The transcription reply is the unspaced sentence the polishers then receive.
        m_up->onTranscribe([](const ScriptedUpstream::Received&, httplib::Response& res) {
            res.set_content(R"({"text":"芦汐输入法部署到K8s集群上"})", "application/json");
        });
        // The upstream record is cleared so only this row's two requests are counted.
        m_up->clear();
        ApiClient api = client(*m_real);
        // The lambda holds its own copy of the row's list.
        api.setHotwordsSource([hotwords] { return hotwords; });
        (void)syncWait(api.transcribe(m_capture, 2000, QStringLiteral("audio/mp4")));
        (void)syncWait(api.polish(QStringLiteral("芦汐输入法部署到K8s集群上")));
        const auto got = m_up->received();
        // Two requests: the transcription upload first, then the chat call for polishing.
        QCOMPARE(got.size(), size_t(2));
        // "-" stands for a missing prompt field, matching the data column.
        const auto field = got[0].fields.find("prompt");
        QCOMPARE(field == got[0].fields.end() ? QStringLiteral("-") : QString::fromStdString(field->second), prompt);
        const std::string system = nlohmann::json::parse(got[1].body)["messages"][0]["content"];
        // The dumped JSON array must appear in the system prompt exactly when the row has terms.
        const std::string listed = nlohmann::json(std::vector<std::string>{"芦汐输入法", "K8s集群"}).dump();
        QCOMPARE(system.find(listed) != std::string::npos, !hotwords.isEmpty());

        ApiClient rules = client(*m_defaults);
        rules.setHotwordsSource([hotwords] { return hotwords; });
        // The leading filler is dropped and a full stop added; the spacing depends on the
        // dictionary.
        QCOMPARE(syncWait(rules.polish(QStringLiteral("嗯，芦汐输入法部署到K8s集群上"))).polished, rulesPolished);
    }

    void badHotwordsAreRefused_data() {
        QTest::addColumn<QByteArray>("body");
        // hotwords must be a list.
        QTest::newRow("not a list") << QByteArray(R"({"text":"好","hotwords":"k8s"})");
        // Each term must be a string.
        QTest::newRow("not strings") << QByteArray(R"({"text":"好","hotwords":["k8s",3]})");
        // A 65-character term is expected to exceed the per-term length limit.
        QTest::newRow("a term too long") << (QByteArray(R"({"text":"好","hotwords":[")") + QByteArray(65, 'a') + "\"]}");
    }
    void badHotwordsAreRefused() {
        QFETCH(QByteArray, body);
        const RawExchange ex = rawExchange(m_defaults->port(), postRequest("/v1/polish", body));
        QCOMPARE(ex.status(), 422);
        // The detail must name the hotwords field.
        QVERIFY2(QString::fromUtf8(ex.body()).contains(QStringLiteral("hotwords")), ex.body().constData());
    }
};

// Runs the test with a non-GUI Qt application.
QTEST_GUILESS_MAIN(TestContract)
#include "test_contract.moc"
