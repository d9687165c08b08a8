// Bad input through real HTTP: every mistake of a client gets a 4xx answer with a JSON detail that names the
// problem, nothing crashes, slow or stalled clients are dropped, and no user text reaches the log.

#include "service_fixture.h"

#include <QTemporaryDir>

using nlohmann::json;

namespace {
// A marker that must never appear in the log, whatever the request.
const QByteArray kSecretText = "口令提示-私密内容-7f3a";
}

// TestBadInput starts one service for the whole case, pointed at a scripted upstream. Qt runs the
// slots in declaration order, so aliveAndLogClean inspects the log and data directory only after
// every other request has been sent.
class TestBadInput : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    // The scripted upstream stands in for the recognition engine; badRequests checks it has
    // received nothing, so no bad row may ever reach an engine.
    std::unique_ptr<ScriptedUpstream> m_up;
    std::unique_ptr<ServiceProcess> m_service;

private Q_SLOTS:
    void initTestCase() {
        QVERIFY(m_dir.isValid());
        // The limits below drive later rows: the 1048576-byte body cap is what the 1100 KiB row
        // exceeds, and slowClients is timed against the 400 ms read and 1500 ms body time-outs.
        m_up = std::make_unique<ScriptedUpstream>();
        // Engines are set up, so that audio checks are reached; the upstream itself is never the subject here.
        m_service = std::make_unique<ServiceProcess>(
            m_dir.path() + "/data", QMap<QString, QString>{{"MIRELO_ASR", "openai"},
                                                           {"MIRELO_ASR_BASE_URL", m_up->baseUrl()},
                                                           {"MIRELO_ASR_API_KEY", "sk-bad-input"},
                                                           {"MIRELO_MAX_BODY_BYTES", "1048576"},
                                                           {"MIRELO_READ_TIMEOUT_MS", "400"},
                                                           {"MIRELO_BODY_TIMEOUT_MS", "1500"}});
        // The process log is the failure message, so a service that fails to start shows why.
        QVERIFY2(m_service->start(), m_service->log().constData());
    }
    void cleanupTestCase() {
        // The service is stopped first, while the upstream it was pointed at still exists.
        m_service.reset();
        m_up.reset();
    }

    // Each row is a complete raw HTTP request, so framing, headers and path encoding reach the
    // service exactly as written here.
    void badRequests_data() {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("detailContains");

        // This lambda only shortens postRequest to two arguments; the gzip row calls postRequest
        // directly to add its header.
        auto post = [](const QByteArray& path, const QByteArray& body) { return postRequest(path, body); };
        // The fragment puts the marker in a valid text field, so a later field is what fails,
        // while the marker still passes through the service for the log check at the end.
        const QByteArray text = "\"text\":\"" + kSecretText + "\"";
        // The bare marker is not JSON, and it is also user text that must stay out of the log.
        QTest::newRow("not JSON") << post("/v1/polish", kSecretText) << 400 << "不是有效的 UTF-8 JSON";
        QTest::newRow("JSON but a list") << post("/v1/polish", "[1,2]") << 400 << "应为 JSON 对象";
        QTest::newRow("JSON but a string") << post("/v1/polish", "\"" + kSecretText + "\"") << 400 << "应为 JSON 对象";
        // E5 opens a three-byte UTF-8 sequence, but only one continuation byte follows before the
        // closing quote.
        QTest::newRow("malformed UTF-8") << post("/v1/polish", "{\"text\":\"\xE5\x97\"}") << 400 << "UTF-8";
        QTest::newRow("empty body") << post("/v1/polish", "") << 400 << "JSON";
        // 1e999999 overflows a double; it must be refused as bad JSON rather than read as
        // infinity.
        QTest::newRow("number beyond any type") << post("/v1/polish", "{\"text\":\"x\",\"n\":1e999999}") << 400 << "JSON";
        // The same overflow sits on the audio route, ahead of a valid audio key, so it must be
        // rejected there too.
        QTest::newRow("number beyond any type beside audio")
            << post("/v1/dictation/transcribe", "{\"n\":777e7777777,\"audio_base64\":\"AAAA\"}") << 400 << "JSON";
        // A missing text field and a null one give the same detail. 422 is for parseable JSON with
        // wrong content; 400 is for a body that cannot be read at all.
        QTest::newRow("missing text") << post("/v1/polish", "{\"mode\":\"dictation\"}") << 422 << "缺少字段 text";
        QTest::newRow("text null") << post("/v1/polish", "{\"text\":null}") << 422 << "缺少字段 text";
        QTest::newRow("text a number") << post("/v1/polish", "{\"text\":42}") << 422 << "字段 text 应为字符串";
        QTest::newRow("mode a list") << post("/v1/polish", "{" + text + ",\"mode\":[]}") << 422 << "字段 mode";
        // 20001 characters are expected to exceed the text length the service accepts.
        QTest::newRow("text too long") << post("/v1/polish", "{\"text\":\"" + QByteArray(20001, 'a') + "\"}") << 422
                                       << "太长";
        // A language code shaped like a relative path must be refused by its field name.
        QTest::newRow("translate language")
            << post("/v1/translate", "{" + text + ",\"source_lang\":\"zh\",\"target_lang\":\"../en\"}") << 422
            << "target_lang";
        QTest::newRow("translate missing target")
            << post("/v1/translate", "{" + text + ",\"source_lang\":\"zh\"}") << 422 << "缺少字段 target_lang";
        // An instruction made only of spaces counts as empty.
        QTest::newRow("speak-edit empty instruction")
            << post("/v1/speak-edit", "{\"selected_text\":\"x\",\"instruction\":\"  \"}") << 422 << "instruction";

        // audioStart opens an object with valid metadata and leaves audio_base64 as the last key;
        // transcribe closes it, so only the Base64 value differs between rows.
        const QByteArray audioStart = "{\"language\":\"zh-CN\",\"mime_type\":\"audio/mp4\",\"duration_ms\":1000,";
        auto transcribe = [&](const QByteArray& b64) {
            return post("/v1/dictation/transcribe", audioStart + "\"audio_base64\":\"" + b64 + "\"}");
        };
        // In C++ the two characters backslash and n reach the JSON text, which decodes them to a
        // real line break inside the value.
        QTest::newRow("base64 with a line break") << transcribe("AAAA\\nAAAA") << 422 << "不是标准 Base64";
        // Three characters are not a multiple of four.
        QTest::newRow("base64 without padding") << transcribe("AAA") << 422 << "不是标准 Base64";
        // '-' and '_' belong to the URL-safe alphabet, not the standard one.
        QTest::newRow("base64 URL alphabet") << transcribe("ab-_") << 422 << "不是标准 Base64";
        // A is 000000 and B is 000001. With "==" only 8 of the 12 bits form the byte, so the
        // leftover bits 0001 are non-zero.
        QTest::newRow("base64 stray bits") << transcribe("AB==") << 422 << "不是标准 Base64";
        // Padding is only allowed at the very end.
        QTest::newRow("base64 padding inside") << transcribe("AA==AAAA") << 422 << "不是标准 Base64";
        // An empty value gets its own "no audio" detail, not a Base64 error.
        QTest::newRow("base64 empty") << transcribe("") << 422 << "没有音频";
        // Duplicate keys: the last one counts, as the JSON reader says, whichever way the body is read.
        QTest::newRow("duplicate audio key, the last empty")
            << transcribe(makeAudio(m_dir.path(), QStringLiteral("m4a"), 1).toBase64() + "\",\"audio_base64\":\"") << 422
            << "没有音频";
        // Twenty copies of the marker, Base64-encoded, are valid Base64 but not audio; 415
        // separates wrong content from wrong encoding.
        QTest::newRow("base64 of text, not audio") << transcribe(kSecretText.repeated(20).toBase64()) << 415
                                                   << "音频";
        // A number in place of the audio string is a type error.
        QTest::newRow("audio a number")
            << post("/v1/dictation/transcribe", audioStart + "\"audio_base64\":12}") << 422 << "audio_base64 应为字符串";
        // A negative duration is refused by the field's name.
        QTest::newRow("duration negative")
            << post("/v1/dictation/transcribe", "{\"duration_ms\":-5,\"audio_base64\":\"AAAA\"}") << 422
            << "duration_ms";
        // 1.5 is a valid JSON number, but the duration must be an integer.
        QTest::newRow("duration fraction")
            << post("/v1/dictation/transcribe", "{\"duration_ms\":1.5,\"audio_base64\":\"AAAA\"}") << 422
            << "duration_ms 应为整数";
        // "x" is not an accepted recording source.
        QTest::newRow("recording source")
            << post("/v1/recording/process", "{\"audio_base64\":\"AAAA\",\"mime_type\":\"audio/mp4\",\"source\":\"x\"}")
            << 422 << "source";
        // want_summary must be a boolean; the string "yes" is refused.
        QTest::newRow("recording want_summary text")
            << post("/v1/recording/process", "{\"audio_base64\":\"AAAA\",\"mime_type\":\"audio/mp4\","
                                             "\"source\":\"microphone\",\"want_summary\":\"yes\"}")
            << 422 << "want_summary";
        // Recordings run the same content check as dictation and answer 415.
        QTest::newRow("recording not audio")
            << post("/v1/recording/process", "{\"audio_base64\":\"" + kSecretText.repeated(20).toBase64() +
                                                 "\",\"mime_type\":\"audio/mp4\",\"source\":\"imported_file\"}")
            << 415 << "音频";

        // A well-formed, UUID-shaped id that the service does not know.
        QTest::newRow("unknown session") << getRequest("/v1/recording/sessions/3f2b6a1e-0000-4000-8000-000000000000")
                                         << 404 << "没有这个录音会话";
        // An id in a foreign format gets the same 404 and detail as an unknown one.
        QTest::newRow("session id not ours") << getRequest("/v1/recording/sessions/abc") << 404 << "没有这个录音会话";
        // Percent-encoded ../ segments must give 404; aliveAndLogClean also checks that neither
        // the encoded nor the decoded path was logged.
        QTest::newRow("session id path-like") << getRequest("/v1/recording/sessions/..%2F..%2Fetc%2Fpasswd") << 404
                                              << "没有这个";
        // %2e%2e is an encoded "..".
        QTest::newRow("session id dot-dot") << getRequest("/v1/recording/sessions/%2e%2e") << 404 << "没有这个";
        // A 3000-character id is still answered as an unknown session.
        QTest::newRow("session id very long")
            << getRequest("/v1/recording/sessions/" + QByteArray(3000, 'a')) << 404 << "没有这个录音会话";
        QTest::newRow("unknown route") << getRequest("/v2/anything") << 404 << "没有这个接口";
        // The route exists, so the wrong method gives 405 rather than 404.
        QTest::newRow("GET on a POST route") << getRequest("/v1/polish") << 405 << "只接受 POST";
        // The two leading bytes of a gzip stream, with a header declaring gzip; compressed bodies
        // are refused with 415.
        QTest::newRow("compressed body")
            << postRequest("/v1/polish", "\x1f\x8b", "Content-Encoding: gzip\r\n") << 415 << "压缩";
        // 1100 × 1024 = 1126400 bytes of text alone, above the 1048576-byte cap, so the answer is
        // 413.
        QTest::newRow("body over the limit")
            << post("/v1/polish", "{\"text\":\"" + QByteArray(1100 * 1024, 'x') + "\"}") << 413 << "请求体";
        // The download path, with no folder configured, answers like an unknown route.
        QTest::newRow("download folder not set") << getRequest("/download/version.json") << 404 << "没有这个接口";
    }

    void badRequests() {
        QFETCH(QByteArray, request);
        QFETCH(int, status);
        QFETCH(QString, detailContains);
        // Each row opens its own connection.
        const RawExchange ex = rawExchange(m_service->port(), request);
        QCOMPARE(ex.status(), status);
        // The parse runs with exceptions off, so a body that is not JSON becomes a discarded value
        // and fails the next check, which prints the first 400 bytes of the response.
        const json body = json::parse(ex.body().toStdString(), nullptr, false);
        QVERIFY2(body.is_object() && body.contains("detail") && body["detail"].is_string(), ex.response.left(400));
        const QString detail = QString::fromStdString(body["detail"].get<std::string>());
        QVERIFY2(detail.contains(detailContains), qPrintable(detail));
        // This is a literal header match, so header spelling and casing matter.
        QVERIFY(ex.response.contains("Content-Type: application/json"));
        // No reset happens between rows, so this check covers every row seen so far.
        QVERIFY(m_up->received().empty());
    }


    // Unusual but valid bodies: the audio is read the same whether it can stay in the body buffer or the body
    // has to be parsed in full (escaped slashes), and text that merely looks like the key is not taken for it.
    void unusualValidAudioBodies_data() {
        QTest::addColumn<QByteArray>("body");
        // The fixture's audio must contain a '/' for the escaped row to differ from the plain one.
        const QByteArray audio = makeAudio(m_dir.path(), QStringLiteral("m4a"), 1).toBase64();
        QVERIFY(audio.contains('/'));
        QByteArray escaped = audio;
        // JSON allows "\/" for '/', so the service has to unescape the value rather than copy raw
        // bytes.
        escaped.replace("/", "\\/");
        QTest::newRow("plain") << "{\"language\":\"zh-CN\",\"mime_type\":\"audio/mp4\",\"audio_base64\":\"" + audio + "\"}";
        QTest::newRow("escaped slashes") << "{\"audio_base64\":\"" + escaped + "\"}";
        QTest::newRow("spaces around the colon") << "{ \"audio_base64\" :\n \"" + audio + "\" , \"duration_ms\": 1000 }";
        // The first key is the key name with a leading escaped quote and a short decoy value, and
        // the title's value holds the same text; only the third key carries the audio, so a plain
        // text search for the key would land on a decoy.
        QTest::newRow("key text inside another value")
            << "{\"\\\"audio_base64\":\"QUFB\",\"title\":\"\\\"audio_base64\",\"audio_base64\":\"" + audio + "\"}";
    }
    void unusualValidAudioBodies() {
        QFETCH(QByteArray, body);
        // The upstream record is cleared so received() holds only this row's upload.
        m_up->clear();
        const RawExchange ex = rawExchange(m_service->port(), postRequest("/v1/dictation/transcribe", body));
        // The expected raw_text is what the scripted upstream answers in this case.
        QCOMPARE(ex.status(), 200);
        QCOMPARE(QString::fromStdString(json::parse(ex.body().toStdString())["raw_text"].get<std::string>()),
                 QStringLiteral("你好"));
        const auto got = m_up->received();
        QCOMPARE(got.size(), size_t(1));
        // The forwarded bytes must equal freshly generated audio, so no JSON escape survives into
        // the upload.
        QVERIFY(got[0].fileBytes == makeAudio(m_dir.path(), QStringLiteral("m4a"), 1).toStdString());
    }

    // A client that sends part of its body and then nothing is dropped after the read time-out; one that trickles
    // its body is dropped at the body deadline. The service keeps answering others meanwhile.
    void slowClients_data() {
        // Each step sends chunk bytes, then pauses pauseMs.
        QTest::addColumn<int>("chunk");
        QTest::addColumn<int>("pauseMs");
        // A 5000 ms silence is far past the 400 ms read time-out.
        QTest::newRow("stalls after ten bytes") << 10 << 5000;
        // A 150 ms gap stays under the 400 ms read time-out, but 1500 / 150 means only about ten
        // bytes arrive before the body deadline.
        QTest::newRow("trickles a byte at a time") << 1 << 150;
    }
    void slowClients() {
        QFETCH(int, chunk);
        QFETCH(int, pauseMs);
        const QByteArray request = postRequest("/v1/polish", "{\"text\":\"" + kSecretText + "\"}");
        // The offset just past the blank line that ends the headers.
        const int headerEnd = request.indexOf("\r\n\r\n") + 4;
        // The first step sends the whole header block with no pause, so only the body is paced.
        std::vector<std::pair<int, int>> pace{{headerEnd, 0}};
        for (int i = 0; i < 40; ++i)
            pace.push_back({chunk, pauseMs});
        RawExchange ex;
        // The slow client runs on its own thread so this thread can reach the service meanwhile.
        std::thread slow([&] { ex = rawExchange(m_service->port(), request, 20000, pace); });
        // Meanwhile the service serves others.
        QTest::qWait(100);
        // A prompt /health answer during the stall shows one slow connection does not block the
        // others.
        const RawExchange health = rawExchange(m_service->port(), getRequest("/health"));
        QCOMPARE(health.status(), 200);
        // Joining first is required: ex is written by the other thread.
        slow.join();
        QVERIFY(ex.closedByServer);
        // The service may close without an answer (status 0 here) or answer 400 or 408.
        QVERIFY2(ex.status() == 0 || ex.status() == 400 || ex.status() == 408, ex.response.constData());
    }

    // After all of it: still alive, and the log holds routes and statuses but no user text and no key.
    void aliveAndLogClean() {
        QCOMPARE(rawExchange(m_service->port(), getRequest("/health")).status(), 200);
        const QByteArray log = m_service->log();
        // A rejected polish row appears as method, path and status, which proves the log is being
        // written at all.
        QVERIFY(log.contains("POST /v1/polish 422"));
        QVERIFY(!log.contains(kSecretText));
        // The API key given in the environment.
        QVERIFY(!log.contains("sk-bad-input"));
        QVERIFY(!log.contains("etc%2Fpasswd") && !log.contains("etc/passwd"));
        // Nothing of the rejected audio stays on disk.
        for (const auto& e : std::filesystem::directory_iterator((m_service->dataDir() + "/mirelo-service-tmp").toStdString()))
            QCOMPARE(QString::fromStdString(e.path().filename().string()), QStringLiteral(".mirelo-service-tmp"));
        // The temporary folder may hold only its own marker file, and the audio folder must be
        // empty, even after the accepted uploads in unusualValidAudioBodies.
        QVERIFY(std::filesystem::is_empty((m_service->dataDir() + "/audio").toStdString()));
    }
};

// Runs the test with a non-GUI Qt application.
QTEST_GUILESS_MAIN(TestBadInput)
#include "test_bad_input.moc"
