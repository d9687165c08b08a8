// The OpenAI-compatible engines against a scripted upstream on 127.0.0.1: what they send, how long audio is cut
// and joined, and how every kind of upstream failure reaches the client.

#include "service_fixture.h"

#include "core/api_error.h"
#include "media/audio.h"
#include "core/config.h"
#include "engines/engines.h"
#include "core/temp_file.h"
#include "engines/upstream.h"

#include <QTemporaryDir>

namespace {
// The key both engines send as their Bearer token. Every failure row also checks that it never
// appears in an error detail, and the 401 row has the upstream repeat it word for word.
const std::string kKey = "sk-test-8c1f0e5d-secret";

// Writes the bytes to `dir/name` and returns that path for the engine calls. Truncate matters
// because several tests write the same name (`short.m4a`) in one temporary folder, and each must
// start from its own bytes rather than what an earlier test left.
std::filesystem::path writeFixture(const QString& dir, const QByteArray& bytes, const QString& name) {
    const QString path = dir + "/" + name;
    QFile f(path);
    f.open(QIODevice::WriteOnly | QIODevice::Truncate);
    f.write(bytes);
    return path.toStdString();
}
} // namespace

// Runs the engines in this process against a scripted HTTP server. `init` gives each test a fresh
// server and a fresh Config, and `asr()`/`llm()` build a new engine from `m_config` on every call.
// A test can therefore change `m_config` (upload limit, base URL) after `init` and before its
// first engine call, and the engine picks up the change.
class TestEngines : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    // Created in `init` and destroyed in `cleanup`, so `received()` only holds what the current
    // test sent.
    std::unique_ptr<ScriptedUpstream> m_up;
    Config m_config;

    // Builds a new engine at each call, so the engine always reads the current `m_config`, not the
    // values from when the test started.
    std::unique_ptr<AsrEngine> asr() { return makeAsrEngine(m_config); }
    std::unique_ptr<LlmEngine> llm() { return makeLlmEngine(m_config); }

    // Probes the file first and passes the result to `transcribe`, which needs it to decide
    // whether and how to cut. The tag "zh-CN" goes in unchanged; the multipart checks expect the
    // shortened "zh".
    std::string transcribeFile(const std::filesystem::path& file, int timeoutMs = 5000) {
        const AudioInfo info = probeAudio(file);
        return asr()->transcribe(file, info, "zh-CN", timeoutMs);
    }

private Q_SLOTS:
    // The upstream client is set up once for the process, before any engine makes a request.
    void initTestCase() {
        initUpstreamClient();
        QVERIFY(m_dir.isValid());
    }
    // Both engines point at the same scripted server with the same key. The model names set here
    // are the ones the request checks compare against.
    void init() {
        m_up = std::make_unique<ScriptedUpstream>();
        m_config = Config{};
        m_config.asr = "openai";
        m_config.asrBaseUrl = m_up->baseUrl().toStdString();
        m_config.asrApiKey = kKey;
        m_config.asrModel = "whisper-large-v3";
        m_config.llm = "openai";
        m_config.llmBaseUrl = m_up->baseUrl().toStdString();
        m_config.llmApiKey = kKey;
        m_config.llmModel = "qwen-test";
    }
    // Destroying the server here stops it between tests, so requests and handlers never carry
    // over.
    void cleanup() { m_up.reset(); }

    // A recorder capture goes up as it is: multipart with the file, model, language and the key.
    void transcribeSendsMultipart_data() {
        // One row per container a recorder produces. The row's file name and MIME type are what
        // the engine must put on the uploaded file part.
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("fileName");
        QTest::addColumn<QString>("fileType");
        QTest::newRow("AAC in MP4") << "m4a" << "audio-1.m4a" << "audio/mp4";
        QTest::newRow("Opus in WebM") << "webm" << "audio-1.webm" << "audio/webm";
        QTest::newRow("PCM WAV") << "wav" << "audio-1.wav" << "audio/wav";
    }
    void transcribeSendsMultipart() {
        QFETCH(QString, kind);
        QFETCH(QString, fileName);
        QFETCH(QString, fileType);
        // Two seconds of audio in the row's container. An empty result means the encoder could not
        // make it, and the test stops there.
        const QByteArray audio = makeAudio(m_dir.path(), kind, 2);
        QVERIFY(!audio.isEmpty());
        // Named without an extension: the container is recognised from the bytes.
        const auto file = writeFixture(m_dir.path(), audio, "capture-" + kind);
        // The reply pads the text with spaces and a newline; the comparison below expects them
        // trimmed.
        m_up->onTranscribe([](const ScriptedUpstream::Received&, httplib::Response& res) {
            res.set_content(R"({"text":"  明天下午四点开会 \n"})", "application/json");
        });
        QCOMPARE(QString::fromStdString(transcribeFile(file)), QStringLiteral("明天下午四点开会"));
        const auto got = m_up->received();
        // A 2-second clip is under the default upload limit, so exactly one request goes up,
        // uncut.
        QCOMPARE(got.size(), size_t(1));
        QCOMPARE(got[0].path, std::string("/v1/audio/transcriptions"));
        QCOMPARE(got[0].authorization, "Bearer " + kKey);
        QCOMPARE(got[0].fields.at("model"), std::string("whisper-large-v3"));
        // "zh-CN" goes up as "zh", the primary subtag only (see `languageCode` in
        // `joinAndLanguage`).
        QCOMPARE(got[0].fields.at("language"), std::string("zh"));
        QCOMPARE(got[0].fields.at("response_format"), std::string("json"));
        // The upload is named after the detected container (`audio-1.m4a` and so on), not after
        // the extension-less file on disk.
        QCOMPARE(QString::fromStdString(got[0].fileName), fileName);
        QCOMPARE(QString::fromStdString(got[0].fileType), fileType);
        // The uploaded bytes equal the recording byte for byte: nothing is re-encoded when no
        // cutting is needed.
        QVERIFY(got[0].fileBytes == audio.toStdString());
    }

    // Audio over the upstream's size limit is cut into pieces within it, sent one after another, and the texts are
    // joined in the order of the audio.
    void longAudioIsSplitInOrder() {
        // Twelve seconds of samples that count upward, one value per 160 samples. At 16000 samples
        // a second and 2 bytes a sample, that is 16000×2×12 = 384,000 bytes.
        const QByteArray wav = countingWav(12); // 384 KB
        const auto file = writeFixture(m_dir.path(), wav, "long.wav");
        // With 65,536 bytes per piece, 384,000 bytes need at least 384000/65536 ≈ 5.9, so six or
        // more pieces.
        m_config.asrMaxUploadBytes = 64 * 1024;
        // Each reply names the first and last counting value in the piece it got. The joined text
        // therefore records which stretch of audio every piece carried and in what order.
        m_up->onTranscribe([](const ScriptedUpstream::Received& r, httplib::Response& res) {
            const auto [first, last] = countingRange(r.fileBytes);
            res.set_content(nlohmann::json{{"text", "[" + std::to_string(first) + "-" + std::to_string(last) + "]"}}.dump(),
                            "application/json");
        });
        const std::string text = transcribeFile(file);
        const auto got = m_up->received();
        // At least six pieces, as worked out from the limit above. The count is printed when the
        // check fails.
        QVERIFY2(got.size() >= 6, qPrintable(QString::number(got.size())));
        int expectedFirst = 0;
        std::string expectedText;
        for (const auto& r : got) {
            // The limit holds for the whole uploaded file, WAV header included.
            QVERIFY2(r.fileBytes.size() <= size_t(64 * 1024), qPrintable(QString::number(r.fileBytes.size())));
            // Every piece is a WAV file of its own, starting with its RIFF header, not a raw slice
            // of the original.
            QCOMPARE(r.fileBytes.substr(0, 4), std::string("RIFF"));
            const auto [first, last] = countingRange(r.fileBytes);
            // Each piece starts where the previous ended (a value spans 160 samples, so it may repeat once).
            QVERIFY2(first == expectedFirst || first == expectedFirst - 1,
                     qPrintable(QStringLiteral("piece starts at %1, expected %2").arg(first).arg(expectedFirst)));
            // A piece is never empty or reversed.
            QVERIFY(last >= first);
            // The next piece should start one value after this one ended. A start one lower still
            // passes (see the comment above).
            expectedFirst = last + 1;
            // Rebuilt in the order the requests arrived. Equality with `text` shows the engine
            // joins the pieces in that same order, adding nothing between "]" and "[".
            expectedText += "[" + std::to_string(first) + "-" + std::to_string(last) + "]";
        }
        // 16000×12/160 = 1200 counting values, so the last one received must be 1199.
        QCOMPARE(expectedFirst - 1, 16000 * 12 / 160 - 1); // the whole recording arrived
        QCOMPARE(text, expectedText);
    }

    // The time-out is for the whole recording: pieces answered well inside it each still fail the transcription
    // once their sum passes it, with the worded reason, and no further piece is sent.
    void timeoutCoversAllPieces() {
        // The same 12-second WAV and 64 KiB limit, so six or more pieces are needed.
        const auto file = writeFixture(m_dir.path(), countingWav(12), "slow.wav");
        m_config.asrMaxUploadBytes = 64 * 1024;
        // Each piece takes 400 ms. Against a 1500 ms budget, three pieces end at 1200 ms and the
        // fourth would end at 1600 ms, past the budget.
        m_up->onTranscribe([this](const ScriptedUpstream::Received&, httplib::Response& res) {
            m_up->sleepMs(400);
            res.set_content(R"({"text":"片段"})", "application/json");
        });
        try {
            transcribeFile(file, 1500);
            QFAIL("a transcription longer than its time-out succeeded");
        } catch (const ApiError& e) {
            // A time-out surfaces as 504, not as the 200 each piece got.
            QCOMPARE(e.status(), 504);
            // The 1500 ms budget is worded as 2 seconds; the 1000 ms budget in `upstreamFailures`
            // is worded as 1.
            QVERIFY2(QString::fromUtf8(e.detail()).contains("2 秒内没有转写完"), e.detail());
        }
        // At 400 ms each, four pieces already pass 1500 ms, so a fifth is never sent.
        QVERIFY2(m_up->received().size() <= 4, qPrintable(QString::number(m_up->received().size())));
    }

    // Compressed audio is cut too, into pieces that are whole files of the same kind.
    void longAacIsSplitIntoM4aPieces() {
        // Twenty seconds of AAC in an MP4 container.
        const QByteArray audio = makeAudio(m_dir.path(), "m4a", 20);
        const auto file = writeFixture(m_dir.path(), audio, "long.m4a");
        // A 40 KiB limit makes the 20-second file need at least three pieces.
        m_config.asrMaxUploadBytes = 40 * 1024;
        // Atomic because the handler runs on the scripted server's thread, not the test's.
        std::atomic<int> n{0};
        m_up->onTranscribe([&n](const ScriptedUpstream::Received&, httplib::Response& res) {
            // Replies are numbered in the order they arrive, so the joined text shows the order
            // the engine sent the pieces.
            res.set_content(nlohmann::json{{"text", "第" + std::to_string(++n) + "段"}}.dump(), "application/json");
        });
        const std::string text = transcribeFile(file);
        const auto got = m_up->received();
        QVERIFY2(got.size() >= 3, qPrintable(QString::number(got.size())));
        int64_t totalMs = 0;
        for (size_t i = 0; i < got.size(); ++i) {
            QVERIFY(got[i].fileBytes.size() <= size_t(40 * 1024));
            // Bytes 4 to 7 of an MP4 file are the type of its first box, "ftyp". Each piece is
            // therefore a complete MP4 file, not a cut mid-stream.
            QCOMPARE(got[i].fileBytes.substr(4, 4), std::string("ftyp"));
            // Pieces are named `audio-N.m4a` with N counting from 1 in sending order.
            QCOMPARE(got[i].fileName, "audio-" + std::to_string(i + 1) + ".m4a");
            // Each piece is written back to disk and probed, to show it decodes on its own as AAC.
            const auto piece = writeFixture(m_dir.path(), QByteArray::fromStdString(got[i].fileBytes),
                                            QStringLiteral("piece-%1.m4a").arg(i));
            const AudioInfo info = probeAudio(piece);
            QCOMPARE(info.codec, std::string("aac"));
            // The sum of the pieces' own durations, to check that nothing is lost or doubled at
            // the cuts.
            totalMs += info.durationMs;
        }
        // Within 300 ms of the 20,000 ms recording, which leaves room for the cut points.
        QVERIFY2(std::abs(totalMs - 20000) < 300, qPrintable(QString::number(totalMs)));
        std::string expected;
        for (size_t i = 1; i <= got.size(); ++i)
            expected += "第" + std::to_string(i) + "段";
        // "第1段第2段…", one per piece in arrival order, with nothing added between them.
        QCOMPARE(text, expected);
    }

    // Every way the upstream can fail becomes a 502 or 504 with a detail the user can act on, and never shows the
    // key, even when the upstream repeats it.
    void upstreamFailures_data() {
        // `status`, `body` and `delayMs` script the upstream's answer; `expectedStatus` and
        // `detailContains` are what the caller must see.
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("delayMs");
        QTest::addColumn<int>("expectedStatus");
        QTest::addColumn<QString>("detailContains");
        // A 401 body that repeats the key, as some services do, so the redaction of the detail is
        // tested.
        const QByteArray keyEcho = QByteArray(R"({"error":{"message":"Incorrect API key provided: )") +
                                   QByteArray::fromStdString(kKey) + "\"}}";
        // A refused key is the upstream's problem, not the caller's, so it becomes 502 rather than
        // 401.
        QTest::newRow("key refused") << 401 << keyEcho << 0 << 502 << "密钥无效";
        QTest::newRow("rate limited") << 429 << QByteArray(R"({"error":{"message":"quota"}})") << 0 << 502 << "请求太多";
        QTest::newRow("server error, text body") << 500 << QByteArray("boom") << 0 << 502 << "返回 HTTP 500";
        // The upstream's own gateway time-out is passed on as 504, the same status as a local
        // time-out.
        QTest::newRow("gateway time-out") << 504 << QByteArray() << 0 << 504 << "超时";
        // A 3000 ms answer against the 1000 ms budget given in `upstreamFailures`.
        QTest::newRow("slower than our limit") << 200 << QByteArray(R"({"text":"迟到"})") << 3000 << 504
                                               << "1 秒内没有转写完";
        QTest::newRow("not JSON") << 200 << QByteArray("<html>hi</html>") << 0 << 502 << "不是 JSON";
        QTest::newRow("no text key") << 200 << QByteArray(R"({"txt":"x"})") << 0 << 502 << "缺少 text";
        // A `text` of the wrong type is reported the same way as a missing one.
        QTest::newRow("text not a string") << 200 << QByteArray(R"({"text":5})") << 0 << 502 << "缺少 text";
    }
    void upstreamFailures() {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(int, delayMs);
        QFETCH(int, expectedStatus);
        QFETCH(QString, detailContains);
        // One second of m4a, well under the limit, so each row sends exactly one request.
        const auto file = writeFixture(m_dir.path(), makeAudio(m_dir.path(), "m4a", 1), "short.m4a");
        // A plain pointer, so the `[=]` lambda below copies the row's values and the pointer, not
        // `this`.
        ScriptedUpstream* up = m_up.get();
        m_up->onTranscribe([=](const ScriptedUpstream::Received&, httplib::Response& res) {
            up->sleepMs(delayMs);
            res.status = status;
            res.set_content(body.toStdString(), "application/json");
        });
        try {
            transcribeFile(file, 1000);
            QFAIL("no error");
        } catch (const ApiError& e) {
            // Only 502 and 504 appear: the client never sees the upstream's own status code.
            QCOMPARE(e.status(), expectedStatus);
            const QString detail = QString::fromUtf8(e.detail());
            QVERIFY2(detail.contains(detailContains), qPrintable(detail));
            // Checked for every row, not only the one that echoes the key.
            QVERIFY2(!detail.contains(QString::fromStdString(kKey)), qPrintable(detail));
        }
    }

    // The port stays known but nothing listens on it, so the connection itself fails.
    void upstreamUnreachable() {
        const auto file = writeFixture(m_dir.path(), makeAudio(m_dir.path(), "m4a", 1), "short.m4a");
        const int port = m_up->port();
        // Destroying the server closes its listening socket.
        m_up.reset(); // nothing listens there any more
        // The base URL keeps the `/v1` path. The engine is built inside `transcribeFile`, after
        // this change, so it dials the closed port.
        m_config.asrBaseUrl = QStringLiteral("http://127.0.0.1:%1/v1").arg(port).toStdString();
        try {
            transcribeFile(file);
            QFAIL("no error");
        } catch (const ApiError& e) {
            // An unreachable upstream is 502, worded as "cannot connect to the speech service".
            QCOMPARE(e.status(), 502);
            QVERIFY2(QString::fromUtf8(e.detail()).contains(QStringLiteral("连不上语音识别服务")), e.detail());
        }
    }

    // Bytes that are no audio never reach the upstream.
    void notAudioIsRefused() {
        // Text bytes under an `.m4a` name: the name and extension are not trusted.
        const auto file = writeFixture(m_dir.path(), QByteArray("这不是音频，只是一段文字。").repeated(50), "text.m4a");
        try {
            transcribeFile(file);
            QFAIL("no error");
        } catch (const ApiError& e) {
            // 415 comes from the probe of the bytes, before any request is made.
            QCOMPARE(e.status(), 415);
        }
        // Checked after the throw: the refusal happens without contacting the upstream.
        QVERIFY(m_up->received().empty());
    }

    // Chat completions: the request shape, and a reply read strictly.
    void polishRequestAndReply() {
        // The model wraps its JSON in a fenced block with a language tag. The expected `polished`
        // value shows the engine takes the JSON out of the fence before parsing it.
        m_up->onChat([](const ScriptedUpstream::Received&, httplib::Response& res) {
            res.set_content(ScriptedUpstream::chatReply(
                                "```json\n{\"polished\":\"我们明天四点开会。\",\"changes\":[\"去掉语气词\",\"口误更正\"]}\n```"),
                            "application/json");
        });
        // The transcript contains a spoken correction; the scripted reply supplies the corrected
        // sentence.
        const PolishOutcome out = llm()->polish("嗯我们明天三点不对四点开会", 5000);
        QCOMPARE(out.polished, std::string("我们明天四点开会。"));
        // Both `changes` entries are kept as given.
        QCOMPARE(out.changes.size(), size_t(2));
        const auto got = m_up->received();
        QCOMPARE(got.size(), size_t(1));
        QCOMPARE(got[0].path, std::string("/v1/chat/completions"));
        QCOMPARE(got[0].authorization, "Bearer " + kKey);
        // The request body is JSON, parsed here to check its fields.
        const auto body = nlohmann::json::parse(got[0].body);
        QCOMPARE(body["model"].get<std::string>(), std::string("qwen-test"));
        // Exactly two messages: a system prompt first, then the user text.
        QCOMPARE(body["messages"].size(), size_t(2));
        QCOMPARE(body["messages"][0]["role"].get<std::string>(), std::string("system"));
        // The text to polish goes up unchanged as the second message.
        QCOMPARE(body["messages"][1]["content"].get<std::string>(), std::string("嗯我们明天三点不对四点开会"));
    }

    // Each row is a chat reply that must be refused with 502, and the piece of the detail that
    // names what was wrong.
    void chatMalformedReplies_data() {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<QString>("detailContains");
        QTest::newRow("not JSON") << QByteArray("oops") << "不是 JSON";
        // An empty `choices` array counts as no answer.
        QTest::newRow("no choices") << QByteArray(R"({"choices":[]})") << "没有 choices";
        QTest::newRow("content not a string")
            << QByteArray(R"({"choices":[{"message":{"content":7}}]})") << "没有文字内容";
        // The message is plain prose where polishing expects the agreed JSON object.
        QTest::newRow("polish content not JSON")
            << QByteArray::fromStdString(ScriptedUpstream::chatReply("我们明天开会。")) << "不是约定的 JSON";
        QTest::newRow("polished missing")
            << QByteArray::fromStdString(ScriptedUpstream::chatReply(R"({"text":"x"})")) << "缺少 polished";
        // A non-string entry in `changes` fails the whole reply, not just that entry.
        QTest::newRow("changes with a number")
            << QByteArray::fromStdString(ScriptedUpstream::chatReply(R"({"polished":"x","changes":[1]})"))
            << "非文字项";
        // The second argument to `chatReply` is the finish reason. A reply stopped at the length
        // limit is refused as cut off, even though its content parses.
        QTest::newRow("cut off at the length limit")
            << QByteArray::fromStdString(ScriptedUpstream::chatReply(R"({"polished":"x"})", "length")) << "被截断";
    }
    void chatMalformedReplies() {
        QFETCH(QByteArray, reply);
        QFETCH(QString, detailContains);
        // The row's bytes are copied into the handler.
        m_up->onChat([reply](const ScriptedUpstream::Received&, httplib::Response& res) {
            res.set_content(reply.toStdString(), "application/json");
        });
        try {
            llm()->polish("你好", 5000);
            QFAIL("no error");
        } catch (const ApiError& e) {
            // Every malformed reply is 502: the fault is the upstream's.
            QCOMPARE(e.status(), 502);
            QVERIFY2(QString::fromUtf8(e.detail()).contains(detailContains), e.detail());
        }
    }

    void translateEditAndMinutes() {
        // One handler serves three calls and picks its answer by a word in the system prompt. The
        // expected results show that the translate prompt contains the first word checked, the
        // minutes prompt the second, and the edit prompt neither.
        m_up->onChat([](const ScriptedUpstream::Received& r, httplib::Response& res) {
            const auto body = nlohmann::json::parse(r.body);
            const std::string system = body["messages"][0]["content"];
            std::string answer = system.find("翻译") != std::string::npos   ? "\n See you tomorrow. \n"
                                 : system.find("纪要") != std::string::npos ? "## 要点\n- 明天开会"
                                                                            : "改写后的文字";
            res.set_content(ScriptedUpstream::chatReply(answer), "application/json");
        });
        auto engine = llm();
        // The translation reply is padded with a newline and spaces, and the result comes back
        // trimmed.
        QCOMPARE(engine->translate("明天见", "zh", "en", 5000), std::string("See you tomorrow."));
        QCOMPARE(engine->speakEdit("原文", "改得正式一点", 5000), std::string("改写后的文字"));
        // Minutes come back as given, with the newline inside the Markdown kept.
        QCOMPARE(engine->minutes("明天开会", "周会", 5000), std::string("## 要点\n- 明天开会"));
        const auto got = m_up->received();
        // One request per call, in call order: translate, edit, minutes.
        QCOMPARE(got.size(), size_t(3));
        // The edit call sends its user message as JSON carrying the instruction and the text, so
        // that content is parsed a second time.
        const auto edit = nlohmann::json::parse(nlohmann::json::parse(got[1].body)["messages"][1]["content"].get<std::string>());
        QCOMPARE(edit["instruction"].get<std::string>(), std::string("改得正式一点"));
        QCOMPARE(edit["text"].get<std::string>(), std::string("原文"));
        // The meeting title passed to `minutes` appears in the system prompt.
        QVERIFY(nlohmann::json::parse(got[2].body)["messages"][0]["content"].get<std::string>().find("周会") !=
                std::string::npos);
    }

    // The defaults: mock recognition and the rules polisher answer "not configured" for what they cannot do.
    void defaultsAreNotConfigured() {
        // A default Config selects the mock recogniser and the rules polisher, and no upstream.
        const Config defaults;
        auto mock = makeAsrEngine(defaults);
        auto rules = makeLlmEngine(defaults);
        QCOMPARE(mock->name(), std::string("mock"));
        QCOMPARE(rules->name(), std::string("rules"));
        // The rules polisher works without an upstream: it drops the leading filler word and its
        // comma and ends the sentence with a full stop.
        QCOMPARE(QString::fromStdString(rules->polish("嗯，好的", 1000).polished), QStringLiteral("好的。"));
        // Each call the defaults cannot serve must throw 503 with a detail starting with "service
        // not configured".
        for (auto call : std::vector<std::function<void()>>{
                 [&] { mock->transcribe("x", AudioInfo{}, "zh-CN", 1000); },
                 [&] { rules->translate("你好", "zh", "en", 1000); },
                 [&] { rules->speakEdit("你好", "改短", 1000); }, [&] { rules->minutes("你好", "", 1000); }}) {
            try {
                call();
                QFAIL("no error");
            } catch (const ApiError& e) {
                QCOMPARE(e.status(), 503);
                QVERIFY(QString::fromUtf8(e.detail()).startsWith(QStringLiteral("服务未配置")));
            }
        }
        // No call from the defaults reaches the scripted server.
        QVERIFY(m_up->received().empty());
    }

    void joinAndLanguage() {
        // CJK pieces are joined directly, while Latin words get one space between them.
        QCOMPARE(joinTranscripts("你好", "世界"), std::string("你好世界"));
        QCOMPARE(joinTranscripts("hello", "world"), std::string("hello world"));
        // An empty left side yields the right side with no leading space.
        QCOMPARE(joinTranscripts("", "世界"), std::string("世界"));
        // Only the primary subtag is kept, in lower case: "zh-CN" becomes "zh" and "EN" becomes
        // "en".
        QCOMPARE(languageCode("zh-CN"), std::string("zh"));
        QCOMPARE(languageCode("EN"), std::string("en"));
    }
};

QTEST_GUILESS_MAIN(TestEngines)
#include "test_engines.moc"
